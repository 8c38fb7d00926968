// Checking buffered output before exit.
#pragma once

#include <cstdio>

namespace host {

// Flushes `stream`; returns 0 when everything written so far reached the
// system, or -1 with errno set (EIO when an earlier write had failed).
int flush_stream(std::FILE* stream);

// The end of a program that wrote to standard output: flushes it and
// returns `status`, or, when a write was lost, reports "PROG: stdout: ERROR"
// on standard error and returns 1. A lost write is never a silent success.
int finish_stdout(int status);

} // namespace host
