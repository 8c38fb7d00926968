// Numbers in a few characters with a unit prefix ("1.5K", "118M").
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// humanize_number flags.
inline constexpr int HN_DECIMAL = 0x01;      // one decimal for scaled values below 10
inline constexpr int HN_NOSPACE = 0x02;      // no blank between number and prefix
inline constexpr int HN_B = 0x04;            // "B" as the prefix of unscaled numbers
inline constexpr int HN_DIVISOR_1000 = 0x08; // powers of 1000 instead of 1024
inline constexpr int HN_IEC_PREFIXES = 0x10; // "Ki", "Mi", ... (with powers of 1024)

// The scale argument: a fixed power (0 = none, 1 = K, ...) or one of these.
inline constexpr int HN_GETSCALE = 0x10;  // return the scale that would be used
inline constexpr int HN_AUTOSCALE = 0x20; // the largest scale whose text fits

// Writes `number` with its prefix and `suffix` into buf (at most len - 1
// characters and a NUL). Returns the characters written (or the scale with
// HN_GETSCALE), or -1 when it cannot fit or the arguments are invalid.
int humanize_number(char* buf, size_t len, int64_t number, const char* suffix, int scale, int flags);

} // namespace host
