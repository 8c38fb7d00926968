// dirlist: the printed form of names, and the usage text.
#include "dirlist.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>
#include <xo.h>

namespace dirlist {

namespace {

// Bytes of one character at most.
constexpr size_t CHAR_MAX_BYTES = 6;

// The renderers write here; the text lives until the next rendering.
std::string rendered;

// Printable ASCII is printable in every locale this program runs in, so
// such names need no decoding.
bool plain_ascii(const char* s, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) < 0x20 || static_cast<unsigned char>(s[i]) > 0x7e)
            return false;
    return true;
}

size_t limit(size_t left) { return left < CHAR_MAX_BYTES ? left : CHAR_MAX_BYTES; }

// -q: every character that cannot be printed becomes one "?".
const char* render_printable(const char* text)
{
    size_t n = strlen(text);
    if (plain_ascii(text, n))
        return text;
    rendered.clear();
    mbstate_t state{};
    const char* s = text;
    size_t left = n;
    while (left > 0) {
        wchar_t wc;
        size_t len = mbrtowc(&wc, s, limit(left), &state);
        if (len == static_cast<size_t>(-1)) {
            rendered.push_back('?');
            ++s, --left;
            state = mbstate_t{};
        } else if (len == static_cast<size_t>(-2)) {
            if (left <= CHAR_MAX_BYTES) {
                rendered.push_back('?');
                break;
            }
            // Longer than any character: an invalid byte.
            rendered.push_back('?');
            ++s, --left;
            state = mbstate_t{};
        } else {
            if (len == 0)
                len = 1;
            if (iswprint(static_cast<wint_t>(wc)))
                rendered.append(s, len);
            else
                rendered.push_back('?');
            s += len, left -= len;
        }
    }
    return rendered.c_str();
}

// Pairs of a character and the letter written after the backslash by -b.
constexpr char ESCAPE_TABLE[] = "\\\\\"\"\aa\bb\ff\nn\rr\tt\vv";

void put_octal(unsigned char c)
{
    rendered.push_back('\\');
    rendered.push_back(static_cast<char>('0' + ((c >> 6) & 3)));
    rendered.push_back(static_cast<char>('0' + ((c >> 3) & 7)));
    rendered.push_back(static_cast<char>('0' + (c & 7)));
}

// -B and -b: non-printable characters as escapes.
const char* render_escaped(const char* text)
{
    size_t n = strlen(text);
    rendered.clear();
    mbstate_t state{};
    const char* s = text;
    size_t left = n;
    while (left > 0) {
        wchar_t wc;
        size_t len = mbrtowc(&wc, s, limit(left), &state);
        if (len == static_cast<size_t>(-1) || (len == static_cast<size_t>(-2) && left > CHAR_MAX_BYTES)) {
            put_octal(static_cast<unsigned char>(*s));
            ++s, --left;
            state = mbstate_t{};
            continue;
        }
        if (len == static_cast<size_t>(-2)) {
            while (left > 0) {
                put_octal(static_cast<unsigned char>(*s));
                ++s, --left;
            }
            break;
        }
        if (len == 0)
            len = 1;
        if (iswprint(static_cast<wint_t>(wc)) && wc != L'"' && wc != L'\\') {
            rendered.append(s, len);
        } else {
            const char* hit = nullptr;
            if (opt.c_escapes && wc >= 0 && wc <= 255) {
                // The table is searched over its terminator too, as stored.
                for (size_t i = 0; i + 1 < sizeof ESCAPE_TABLE; i += 2)
                    if (static_cast<unsigned char>(ESCAPE_TABLE[i]) == static_cast<unsigned>(wc)) {
                        hit = &ESCAPE_TABLE[i];
                        break;
                    }
            }
            if (hit) {
                rendered.push_back('\\');
                rendered.push_back(hit[1]);
            } else {
                for (size_t i = 0; i < len; ++i)
                    put_octal(static_cast<unsigned char>(s[i]));
            }
        }
        s += len, left -= len;
    }
    return rendered.c_str();
}

} // namespace

const char* render_name(const char* text)
{
    if (opt.octal_escapes || opt.c_escapes)
        return render_escaped(text);
    if (opt.question_marks)
        return render_printable(text);
    return text;
}

int escaped_length(const char* name, size_t length)
{
    mbstate_t state{};
    int width = 0;
    size_t left = length;
    while (left > 0) {
        wchar_t wc;
        size_t len = mbrtowc(&wc, name, left, &state);
        if (len == 0)
            break; // the end of the name
        if (len == static_cast<size_t>(-1)) {
            width += 4;
            ++name, --left;
            state = mbstate_t{};
        } else if (len == static_cast<size_t>(-2)) {
            width += 4 * static_cast<int>(left);
            break;
        } else {
            width += iswprint(static_cast<wint_t>(wc)) ? 1 : 4 * static_cast<int>(len);
            name += len, left -= len;
        }
    }
    return width;
}

void usage()
{
    xo_error("usage: dirlist [-ABCFGHILPRSTUWZabcdfghiklmnopqrstuwxy1,] [-D format] [file ...]\n");
    xo_finish();
    exit(1);
}

} // namespace dirlist
