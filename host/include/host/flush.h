// Checking buffered output before exit.
#pragma once

#include <cstdio>

namespace host {

// Flushes `stream`; returns 0 when everything written so far reached the
// system, or -1 with errno set (EIO when an earlier write had failed).
int flush_stream(std::FILE* stream);

} // namespace host
