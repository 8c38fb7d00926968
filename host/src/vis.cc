/*
 * Turns arbitrary bytes into printable text with backslash escapes. strvisx copies runs of
 * ordinary characters directly and hands each other byte to encode, along with its successor. No
 * buffer size is passed, so dst needs room for four characters per source byte plus the NUL.
 */
#include "host/vis.h"

#include <cctype>
#include <cstring>

namespace host {

namespace {

bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// Encodes c (followed by next) at dst; returns the new end.
char* encode(char* dst, unsigned char c, unsigned char next, int flags)
{
    // This test comes before the C-style names, so a newline is written as \n only when VIS_NL is
    // set too.
    bool plain = (c > ' ' && c < 0x7f) || (c == ' ' && !(flags & VIS_SP)) || (c == '\t' && !(flags & VIS_TAB)) ||
                 (c == '\n' && !(flags & VIS_NL)) || ((flags & VIS_SAFE) && (c == '\b' || c == '\a' || c == '\r'));
    if (plain) {
        if (c == '\\' && !(flags & VIS_NOSLASH))
            *dst++ = '\\';
        *dst++ = static_cast<char>(c);
        return dst;
    }
    if (flags & VIS_CSTYLE) {
        const char* named = nullptr;
        switch (c) {
        case '\n': named = "n"; break;
        case '\r': named = "r"; break;
        case '\b': named = "b"; break;
        case '\a': named = "a"; break;
        case '\v': named = "v"; break;
        case '\t': named = "t"; break;
        case '\f': named = "f"; break;
        case ' ': named = "s"; break;
        // A following octal digit would be read as part of a short \0, so NUL before '1' becomes
        // \0001.
        case '\0': named = is_octal(next) ? "000" : "0"; break;
        default: break;
        }
        if (named) {
            *dst++ = '\\';
            while (*named)
                *dst++ = *named++;
            return dst;
        }
    }
    // Blank and 0xa0 are forced to octal because the forms below would end in a bare blank; 0xa0
    // becomes \240.
    if ((flags & VIS_OCTAL) || c == ' ' || (c & 0x7f) == ' ') {
        *dst++ = '\\';
        *dst++ = static_cast<char>('0' + ((c >> 6) & 07));
        *dst++ = static_cast<char>('0' + ((c >> 3) & 07));
        *dst++ = static_cast<char>('0' + (c & 07));
        return dst;
    }
    if (!(flags & VIS_NOSLASH))
        *dst++ = '\\';
    // The high bit is shown as M and the rest encoded as seven bits: 0xe9 gives \M-i, 0x81 gives
    // \M^A and 0x01 gives \^A.
    if (c & 0x80) {
        c &= 0x7f;
        *dst++ = 'M';
    }
    if (iscntrl(c)) {
        *dst++ = '^';
        *dst++ = c == 0x7f ? '?' : static_cast<char>(c + '@');
    } else {
        *dst++ = '-';
        *dst++ = static_cast<char>(c);
    }
    return dst;
}

} // namespace

int strvisx(char* dst, const char* src, size_t length, int flags)
{
    char* start = dst;
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    for (size_t i = 0; i < length;) {
        // Runs of graphic characters and blanks are copied as they are.
        size_t run = i;
        // Backslash ends a run because encode may have to double it.
        while (run < length &&
               ((s[run] > ' ' && s[run] < 0x7f && s[run] != '\\') || (s[run] == ' ' && !(flags & VIS_SP))))
            ++run;
        if (run > i) {
            memcpy(dst, s + i, run - i);
            dst += run - i;
            i = run;
            continue;
        }
        // Past the end the successor counts as 0, which is no octal digit, so a final NUL can use
        // the short form.
        dst = encode(dst, s[i], i + 1 < length ? s[i + 1] : 0, flags);
        ++i;
    }
    *dst = '\0';
    return static_cast<int>(dst - start);
}

// strlen stops at the first NUL, so data containing NULs needs strvisx.
int strvis(char* dst, const char* src, int flags) { return strvisx(dst, src, strlen(src), flags); }

} // namespace host
