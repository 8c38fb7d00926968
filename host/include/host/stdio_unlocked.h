// Stream output without the stream's lock, for single-threaded programs
// writing many short pieces.
#pragma once

#include <cstdio>

namespace host {

// As fputs, without locking the stream. Returns a non-negative number, or
// EOF on error.
inline int fputs_unlocked(const char* text, std::FILE* stream) { return ::fputs_unlocked(text, stream); }

} // namespace host
