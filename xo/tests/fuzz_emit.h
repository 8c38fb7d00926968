// Feeds an arbitrary format to xo_emit with arguments that every conversion
// can read safely: each one points to zeroed memory, so strings (narrow or
// wide) are empty and numbers are whatever the pointer's bits say.
#pragma once

#include <string>

#include "xo.h"

namespace xofuzz {

constexpr int ARG_COUNT = 64;

// Whether the format can use more arguments than are passed. Every '%' and
// '*' may take one, an 'a' modifier takes the field's content, and a value
// field without a format takes one for its default "%s" ("{a:}" takes two).
// The display and encoding formats of a field read the same arguments, so
// counting the conversions of both errs only on the safe side.
inline bool too_many_arguments(const std::string& fmt)
{
    int n = 0;
    for (char c : fmt)
        n += c == '%' || c == '*' || c == 'a' || c == '{';
    return n >= ARG_COUNT - 4;
}

inline int emit(xo_handle_t* h, const std::string& fmt)
{
    static wchar_t zeros[256];
    const void* z = zeros;
    if (too_many_arguments(fmt))
        return 0;
#define XO_FUZZ_8 z, z, z, z, z, z, z, z
    return xo_emit_h(h, fmt.c_str(), XO_FUZZ_8, XO_FUZZ_8, XO_FUZZ_8, XO_FUZZ_8, XO_FUZZ_8, XO_FUZZ_8, XO_FUZZ_8,
                     XO_FUZZ_8);
#undef XO_FUZZ_8
}

} // namespace xofuzz
