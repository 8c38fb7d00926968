// Visible encoding of bytes: graphic characters stay as they are, others
// become backslash escapes (C style, octal, or control/meta notation).
#pragma once

#include <cstddef>

namespace host {

inline constexpr int VIS_OCTAL = 0x01;   // \ooo for every encoded byte
inline constexpr int VIS_CSTYLE = 0x02;  // \n \t \a ... where C has a name
inline constexpr int VIS_SP = 0x04;      // also encode space
inline constexpr int VIS_TAB = 0x08;     // also encode tab
inline constexpr int VIS_NL = 0x10;      // also encode newline
inline constexpr int VIS_SAFE = 0x20;    // leave backspace, bell and return as they are
inline constexpr int VIS_NOSLASH = 0x40; // do not double backslashes

// Encodes `length` bytes of `src` into `dst` (room for 4 bytes per byte plus
// the NUL); returns the length of the result.
int strvisx(char* dst, const char* src, size_t length, int flags);
// The same for a NUL-terminated text.
int strvis(char* dst, const char* src, int flags);

} // namespace host
