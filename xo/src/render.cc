// printf-style conversions of field formats, with column-aware strings.
#include "handle.h"

#include <cerrno>
#include <cstddef>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <cwchar>

namespace xo {

namespace {

// Widths and precisions beyond this are taken as this (a guard against
// formats that would ask for gigabytes of padding).
constexpr int WIDTH_LIMIT = 65536;

// Caps large values only; a negative one passes through, so callers deal with the sign.
int limit(long v) { return v > WIDTH_LIMIT ? WIDTH_LIMIT : static_cast<int>(v); }

// Parses the conversion that starts after the '%' at f[i]; leaves i past it.
// Returns false for conversions this library does not accept.
bool parse_spec(std::string_view f, size_t& i, Spec& sp)
{
    // Flags may come in any order and repeat. A leading 0 is taken here, so "%05d" sets the zero
    // flag and leaves 5 as the width.
    for (; i < f.size(); i++) {
        char c = f[i];
        if (c == '-')
            sp.minus = true;
        else if (c == '+')
            sp.plus = true;
        else if (c == ' ')
            sp.space = true;
        else if (c == '#')
            sp.alt = true;
        else if (c == '0')
            sp.zero = true;
        else if (c == '\'')
            sp.group = true;
        else
            break;
    }
    // Reads one of the three numbers. A '*' only leaves a bit in stars, and render fetches the
    // value later.
    auto number = [&](int* dest, uint8_t star) {
        if (i < f.size() && f[i] == '*') {
            i++;
            sp.stars |= star;
            return;
        }
        // Starts at -1 so that a missing number can be told from a written 0.
        long v = -1;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
            v = (v < 0 ? 0 : v) * 10 + (f[i] - '0');
            // Holding v just above the limit keeps the next multiplication in range, however many
            // digits follow; limit then brings it down to WIDTH_LIMIT.
            if (v > WIDTH_LIMIT)
                v = WIDTH_LIMIT + 1;
            i++;
        }
        *dest = v < 0 ? -1 : limit(v);
    };
    number(&sp.width, STAR_WIDTH);
    if (i < f.size() && f[i] == '.') {
        i++;
        sp.size_given = true;
        number(&sp.size, STAR_SIZE);
        // Strings may have a third number: "%5.10.20s" gives width 5, size 10 and max 20. With
        // "%5..2048s" the size stays -1, though size_given is set.
        if (i < f.size() && f[i] == '.') {
            i++;
            sp.max_given = true;
            number(&sp.max, STAR_MAX);
        }
    }
    if (i < f.size()) {
        switch (f[i]) {
        case 'h':
            i++;
            sp.length = Length::h;
            // A second h or l narrows or widens the type once more, so it has to be looked for
            // before the conversion letter is read.
            if (i < f.size() && f[i] == 'h') {
                i++;
                sp.length = Length::hh;
            }
            break;
        case 'l':
            i++;
            sp.length = Length::l;
            if (i < f.size() && f[i] == 'l') {
                i++;
                sp.length = Length::ll;
            }
            break;
        // clang-format off
        case 'q': i++; sp.length = Length::ll; break;
        case 'j': i++; sp.length = Length::j; break;
        case 'z': i++; sp.length = Length::z; break;
        case 't': i++; sp.length = Length::t; break;
        case 'L': i++; sp.length = Length::L; break;
        // clang-format on
        default: break;
        }
    }
    // A thousands flag may also follow the length letter ("%7j'd").
    while (i < f.size() && f[i] == '\'') {
        sp.group = true;
        i++;
    }
    // The format ended before a conversion letter, as in "%" or "%5".
    if (i >= f.size())
        return false;
    sp.conv = f[i++];
    // D, O and U are the long forms of d, o and u.
    if (sp.conv == 'D' || sp.conv == 'O' || sp.conv == 'U') {
        // Lowers the letter, so later code sees just d, o or u. The length becomes l whatever was
        // written before it.
        sp.conv = static_cast<char>(sp.conv - 'A' + 'a');
        sp.length = Length::l;
    }
    // clang-format off
    switch (sp.conv) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'D': case 'O': case 'U':
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
    case 'c': case 'C': case 's': case 'S': case 'p': case 'm':
        return true;
    // Positional arguments end here: in "%1$s" the 1 is read as a width and '$' then stands where
    // the conversion letter should be.
    default:
        return false;
    }
    // clang-format on
}

// Fetches an integer argument of the conversion's size; signed conversions sign-extend.
uintmax_t fetch_unsigned(Args& a, Length len)
{
    // The type named in va_arg must match what the caller passed. Types smaller than int arrive
    // promoted, so they are fetched whole and then cut down: 300 read with hh gives 44.
    switch (len) {
    case Length::hh: return static_cast<unsigned char>(va_arg(a.ap, unsigned));
    case Length::h: return static_cast<unsigned short>(va_arg(a.ap, unsigned));
    case Length::l: return va_arg(a.ap, unsigned long);
    case Length::ll: return va_arg(a.ap, unsigned long long);
    case Length::j: return va_arg(a.ap, uintmax_t);
    case Length::z: return va_arg(a.ap, size_t);
    case Length::t: return static_cast<uintmax_t>(va_arg(a.ap, std::ptrdiff_t));
    default: return va_arg(a.ap, unsigned);
    }
}

// The cast back to the small type brings the sign with it: 200 read with hh gives -56.
intmax_t fetch_signed(Args& a, Length len)
{
    switch (len) {
    case Length::hh: return static_cast<signed char>(va_arg(a.ap, int));
    case Length::h: return static_cast<short>(va_arg(a.ap, int));
    case Length::l: return va_arg(a.ap, long);
    case Length::ll: return va_arg(a.ap, long long);
    case Length::j: return va_arg(a.ap, intmax_t);
    case Length::z: return va_arg(a.ap, ssize_t);
    case Length::t: return va_arg(a.ap, std::ptrdiff_t);
    default: return va_arg(a.ap, int);
    }
}

// A zero or negative count adds nothing, so callers need not test it.
void pad(std::string& dest, int n, char c)
{
    if (n > 0)
        dest.append(static_cast<size_t>(n), c);
}

// The common case of decimal integers: no precision, no sign flags.
int format_decimal(std::string& dest, uintmax_t mag, bool negative, const Spec& sp)
{
    static constexpr char pairs[] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                                    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                                    "8081828384858687888990919293949596979899";
    // Room for the 20 digits of the largest 64-bit value and a sign.
    char buf[24];
    char* end = buf + sizeof buf;
    char* p = end;
    // Fills the buffer from its end, two digits a round. For 7305 the first round writes "05" and
    // leaves 73, which the step after the loop writes as one more pair.
    while (mag >= 100) {
        unsigned r = static_cast<unsigned>(mag % 100);
        mag /= 100;
        p -= 2;
        p[0] = pairs[r * 2];
        p[1] = pairs[r * 2 + 1];
    }
    // One or two digits remain. Zero takes the other branch and prints "0".
    if (mag >= 10) {
        p -= 2;
        p[0] = pairs[mag * 2];
        p[1] = pairs[mag * 2 + 1];
    } else {
        *--p = static_cast<char>('0' + mag);
    }
    // The sign counts towards the width, as negative adds 1.
    int n = static_cast<int>(end - p) + negative;
    int fill = sp.width > n ? sp.width - n : 0;
    // Left alignment is tested before the zero flag and so overrides it.
    if (fill == 0 || sp.minus) {
        if (negative)
            dest += '-';
        dest.append(p, static_cast<size_t>(end - p));
        if (fill)
            dest.append(static_cast<size_t>(fill), ' ');
    } else if (sp.zero) {
        // The sign goes ahead of the zeros: -42 in width 6 becomes "-00042".
        if (negative)
            dest += '-';
        dest.append(static_cast<size_t>(fill), '0');
        dest.append(p, static_cast<size_t>(end - p));
    } else {
        // The sign fits in the free byte before the digits, so the spaces go in first and sign and
        // digits follow in one append.
        if (negative)
            *--p = '-';
        dest.append(static_cast<size_t>(fill), ' ');
        dest.append(p, static_cast<size_t>(end - p));
    }
    return n + fill;
}

// Integers as printf writes them (flags, width, precision, base prefixes).
int format_integer(std::string& dest, uintmax_t mag, bool negative, const Spec& sp, bool is_signed)
{
    // A precision or a forced sign needs the longer path below, as do octal and hex.
    if (!sp.size_given && !sp.plus && !sp.space && (sp.conv == 'd' || sp.conv == 'i' || sp.conv == 'u'))
        return format_decimal(dest, mag, negative, sp);
    char digits[72];
    int n = 0;
    unsigned base = 10;
    const char* set = "0123456789abcdef";
    if (sp.conv == 'o' || sp.conv == 'O')
        base = 8;
    else if (sp.conv == 'x')
        base = 16;
    else if (sp.conv == 'X') {
        base = 16;
        set = "0123456789ABCDEF";
    }
    // -1 stands for no precision. A bare "." counts as 0, as in printf.
    int precision = sp.size_given ? (sp.size < 0 ? 0 : sp.size) : -1;
    uintmax_t v = mag;
    // With precision 0 the value 0 prints no digits at all; any other value prints in full.
    if (!(precision == 0 && v == 0)) {
        if (base == 10) {
            // Digits come out lowest first and are copied in reverse further down.
            do {
                digits[n++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v != 0);
        } else {
            unsigned shift = base == 8 ? 3 : 4;
            do {
                digits[n++] = set[v & (base - 1)];
                v >>= shift;
            } while (v != 0);
        }
    }
    int zeros = precision > n ? precision - n : 0;
    // The '#' flag gives octal a leading zero if it has none: 8 prints as "010", and 0 stays "0".
    if (base == 8 && sp.alt && zeros == 0 && (n == 0 || digits[n - 1] != '0'))
        zeros = 1;
    char prefix[3];
    int plen = 0;
    if (is_signed) {
        if (negative)
            prefix[plen++] = '-';
        else if (sp.plus)
            prefix[plen++] = '+';
        else if (sp.space)
            prefix[plen++] = ' ';
    }
    // Zero gets no base prefix. The conversion letter is used as it stands, so 'X' gives "0X".
    if (base == 16 && sp.alt && mag != 0) {
        prefix[plen++] = '0';
        prefix[plen++] = sp.conv;
    }
    // For 7 with "%+.3d" the prefix is 1, the zeros 2 and the digits 1, so the total is 4: "+007".
    int total = plen + zeros + n;
    int fill = sp.width > total ? sp.width - total : 0;
    char small[128];
    size_t len = static_cast<size_t>(total + fill);
    size_t at = 0;
    char* p = small;
    // Results over 128 bytes are written straight into dest, which is grown first; shorter ones
    // are built on the stack and appended once.
    if (len > sizeof small) {
        at = dest.size();
        dest.resize(at + len);
        p = dest.data() + at;
    }
    // p moves with each write, so the start is kept to tell at the end which buffer was used.
    char* const begin = p;
    auto put = [&p](int count, char c) {
        for (int k = 0; k < count; k++)
            *p++ = c;
    };
    // Padding with spaces comes before the prefix, zero fill after it. A precision switches the
    // zero flag off, so "%05.3d" pads with spaces.
    if (!sp.minus && !(sp.zero && precision < 0))
        put(fill, ' ');
    for (int k = 0; k < plen; k++)
        *p++ = prefix[k];
    if (!sp.minus && sp.zero && precision < 0)
        put(fill, '0');
    put(zeros, '0');
    for (int k = n - 1; k >= 0; k--)
        *p++ = digits[k];
    if (sp.minus)
        put(fill, ' ');
    if (begin == small)
        dest.append(small, len);
    return total + fill;
}

// Rebuilds the conversion for the C library's printf (floats, pointers and
// grouped integers); widths are passed as numbers, never as '*'.
template <typename T>
int format_with_libc(std::string& dest, const Spec& sp, const char* length, T value)
{
    // Large enough for the '%', six flags, two numbers of bounded length, a one-letter length, the
    // conversion and the terminator.
    char fmt[48];
    int k = 0;
    fmt[k++] = '%';
    if (sp.minus)
        fmt[k++] = '-';
    if (sp.plus)
        fmt[k++] = '+';
    if (sp.space)
        fmt[k++] = ' ';
    if (sp.alt)
        fmt[k++] = '#';
    if (sp.zero)
        fmt[k++] = '0';
    if (sp.group)
        fmt[k++] = '\'';
    if (sp.width >= 0)
        k += std::snprintf(fmt + k, 12, "%d", sp.width);
    // A precision without digits is written as 0, so "%.f" acts like "%.0f".
    if (sp.size_given)
        k += std::snprintf(fmt + k, 13, ".%d", sp.size < 0 ? 0 : sp.size);
    for (const char* p = length; *p != '\0'; p++)
        fmt[k++] = *p;
    fmt[k++] = sp.conv;
    fmt[k] = '\0';
    char buf[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // snprintf returns the full length even when the buffer is too small, which tells whether a
    // second pass is needed.
    int n = std::snprintf(buf, sizeof buf, fmt, value);
    if (n < 0)
        return 0;
    if (static_cast<size_t>(n) < sizeof buf) {
        dest.append(buf, static_cast<size_t>(n));
    } else {
        size_t at = dest.size();
        // One extra byte for the terminator that snprintf writes; the last resize takes it off
        // again.
        dest.resize(at + static_cast<size_t>(n) + 1);
        std::snprintf(dest.data() + at, static_cast<size_t>(n) + 1, fmt, value);
        dest.resize(at + static_cast<size_t>(n));
    }
#pragma GCC diagnostic pop
    return n;
}

// Without a separator in the locale the quote flag has no effect, and render can use its own
// integer code.
bool locale_groups()
{
    const lconv* lc = std::localeconv();
    return lc != nullptr && lc->thousands_sep != nullptr && lc->thousands_sep[0] != '\0';
}

// Converts a string in the locale's multibyte encoding to UTF-8; characters
// that do not convert become '?'.
void locale_to_utf8(std::string& dest, const char* s, size_t n)
{
    std::mbstate_t st{};
    size_t i = 0;
    while (i < n) {
        auto b = static_cast<unsigned char>(s[i]);
        // ASCII bytes are copied directly and do not go through mbrtowc.
        if (b < 0x80) {
            dest += static_cast<char>(b);
            i++;
            continue;
        }
        wchar_t wc;
        size_t r = std::mbrtowc(&wc, s + i, n - i, &st);
        // Covers an invalid sequence, an incomplete one and a null character. Each costs one byte
        // and gives one '?'. The state is reset because it cannot be relied on after an error, and
        // stepping one byte makes sure the loop ends.
        if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || r == 0) {
            dest += '?';
            st = std::mbstate_t{};
            i++;
        } else {
            append_utf8(dest, static_cast<char32_t>(wc));
            i += r;
        }
    }
}

// The byte limit is checked against the whole of dest, so callers must pass it empty; a negative
// limit means none.
void wide_to_utf8(std::string& dest, const wchar_t* s, int max_bytes)
{
    for (; *s != L'\0'; s++) {
        size_t before = dest.size();
        auto c = static_cast<char32_t>(*s);
        // Surrogates and values past the end of Unicode have no UTF-8 form.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            c = U'?';
        append_utf8(dest, c);
        // A character that would pass the limit is taken out whole. With a limit of 4 and two
        // characters of three bytes each, the second brings the size to 6 and is cut back to 3.
        if (max_bytes >= 0 && dest.size() > static_cast<size_t>(max_bytes)) {
            dest.resize(before);
            break;
        }
    }
}

// Appends a UTF-8 string with the MIN.SIZE.MAX rules: at most `size` bytes
// are read (never half a character), at most `max` columns are shown, and the
// result is padded to `width` columns.
// No byte of `s` is above 0x7F: eight bytes are tested at once.
bool all_ascii(std::string_view s)
{
    constexpr uint64_t highs = 0x8080808080808080;
    size_t i = 0;
    uint64_t seen = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t x;
        // Copied with memcpy because the string need not be aligned for a 64-bit read.
        std::memcpy(&x, s.data() + i, 8);
        seen |= x;
    }
    // The last bytes, fewer than eight, join the same mask, so one test of the high bits settles
    // the whole string.
    for (; i < s.size(); i++)
        seen |= static_cast<unsigned char>(s[i]);
    return (seen & highs) == 0;
}

int format_string(std::string& dest, std::string_view s, const Spec& sp, bool cut_columns)
{
    int size = sp.size_given ? sp.size : -1;
    // Without a third number SIZE also limits the columns, so "%.3s" shows at most three bytes and
    // three columns.
    int max = sp.max_given ? sp.max : size;
    if (size >= 0 && s.size() > static_cast<size_t>(size)) {
        size_t end = static_cast<size_t>(size);
        // Back off to the start of a character cut in the middle.
        size_t k = end;
        // Bytes of the form 10xxxxxx continue a character, so this walks back to its first byte.
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
            k--;
        if (k < end) {
            char32_t c;
            int len = utf8_decode(s.data() + k, s.size() - k, &c);
            // For the bytes 61 C3 A9 with size 2, k goes back to 1, where a two-byte character
            // starts. It would end at 3, past the cut, so end becomes 1 and only the first letter
            // stays.
            if (len > 0 && k + static_cast<size_t>(len) > end)
                end = k;
        }
        s = s.substr(0, end);
    }
    // When not cutting, the columns are still counted for padding and the return value.
    if (!cut_columns)
        max = -1;
    int cols = 0;
    size_t i = 0;
    if (max < 0) {
        // Printable ASCII, the usual case, is one column per byte; eight
        // bytes are tested at once while none is below 0x20 or above 0x7E.
        constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
        while (i + 8 <= s.size()) {
            uint64_t x;
            std::memcpy(&x, s.data() + i, 8);
            // A byte below 0x20 borrows into its top bit when 0x20 is taken off, 0x7F gets its top
            // bit by adding 1, and higher bytes have it already. Borrows and carries only leave a
            // byte that is itself refused, so they cannot hide one.
            if ((((x - ones * 0x20) & ~x) | ((x + ones * (0x7F - 0x7E)) | x)) & highs)
                break;
            i += 8;
        }
        // One comparison covers 0x20 to 0x7E, as smaller values wrap round to large unsigned ones.
        // The loop below goes on from the first other byte, with cols already right for what was
        // passed.
        while (i < s.size() && static_cast<unsigned char>(s[i] - 0x20) < 0x5F)
            i++;
        cols = static_cast<int>(i);
    }
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        int w, len = 1;
        if (b < 0x80) {
            // Control characters are kept but take no columns.
            w = b >= 0x20 && b != 0x7F;
        } else {
            char32_t c;
            len = utf8_decode(s.data() + i, s.size() - i, &c);
            // A byte that does not decode is kept as it is and counted as one column, which also
            // moves the loop on.
            if (len <= 0) {
                len = 1;
                w = 1;
            } else {
                w = char_width(c);
            }
        }
        // Stops before a character that does not fit: with one column left, a character two
        // columns wide is dropped and the padding can fill the gap. One of width 0 still passes at
        // the limit.
        if (max >= 0 && cols + w > max)
            break;
        cols += w;
        i += static_cast<size_t>(len);
    }
    s = s.substr(0, i);
    int fill = sp.width > cols ? sp.width - cols : 0;
    if (sp.minus) {
        dest += s;
        pad(dest, fill, ' ');
    } else {
        // The zero flag applies to strings as well, on the left side only.
        pad(dest, fill, sp.zero ? '0' : ' ');
        dest += s;
    }
    return cols + fill;
}

} // namespace

// Compiles a field format; false when it holds a conversion this library
// refuses (%n, %v, positional arguments, a '%' at the end).
bool compile(std::string_view f, Program& program)
{
    program.clear();
    Piece lit;
    // Ends the current literal before a conversion and at the end of the format. Its columns are
    // counted once here, so render only has to add them.
    auto flush_literal = [&]() {
        if (!lit.literal.empty()) {
            lit.columns = utf8_columns(lit.literal);
            program.push_back(std::move(lit));
            lit = Piece{};
        }
    };
    for (size_t i = 0; i < f.size(); i++) {
        char c = f[i];
        // An escaped character and "%%" both yield the second character alone: "100%%" becomes
        // "100%".
        if ((c == '\\' || (c == '%' && i + 1 < f.size() && f[i + 1] == '%')) && i + 1 < f.size()) {
            lit.literal += f[++i];
            continue;
        }
        // Reached only for a backslash at the very end, which is dropped.
        if (c == '\\')
            continue;
        if (c != '%') {
            lit.literal += c;
            continue;
        }
        flush_literal();
        Piece conv;
        conv.conv = true;
        size_t j = i + 1;
        if (!parse_spec(f, j, conv.spec))
            return false;
        program.push_back(std::move(conv));
        // j is already past the conversion, and the loop adds 1. "%d/%s" thus becomes three
        // pieces: a conversion, the literal "/" and a conversion.
        i = j - 1;
    }
    flush_literal();
    return true;
}

// Renders a field format with its arguments into dest; returns the columns.
// With Target::skip the arguments are consumed and nothing is written.
int render_plain_string(xo_handle_t* h, std::string& dest, const Spec& sp, Args& args)
{
    const char* s = va_arg(args.ap, const char*);
    if (s == nullptr)
        return format_string(dest, "(null)", sp, true);
    std::string_view text(s);
    // The h length marks text in the locale's encoding. It needs converting only if it has bytes
    // above 0x7F and the locale is not UTF-8.
    if (sp.length == Length::h && !all_ascii(text) && !is_utf8_locale()) {
        std::string& conv = h->scratch2;
        conv.clear();
        locale_to_utf8(conv, s, text.size());
        // text now points into scratch2, so dest must be a different string.
        text = conv;
    }
    return format_string(dest, text, sp, true);
}

// Walks the pieces in order and returns the columns they took. Arguments are fetched even for
// output that is thrown away, because the list can only be read forward and later fields must find
// their own values.
int render(xo_handle_t* h, std::string& dest, const Program& program, Args& args, Target target, bool* was_null)
{
    std::string discard;
    std::string& out = target == Target::skip ? discard : dest;
    // The column limit applies to display output only; other targets still obey the byte limit.
    bool display = target == Target::display;
    int cols = 0;
    for (const Piece& piece : program) {
        if (!piece.conv) {
            out += piece.literal;
            cols += piece.columns;
            continue;
        }
        // '*' groups take their values from the arguments, in order.
        const Spec* spec = &piece.spec;
        Spec starred;
        if (piece.spec.stars != 0) {
            // The stars are filled in on a copy, as the compiled program is const and its stars
            // must remain for another rendering.
            starred = piece.spec;
            if (starred.stars & STAR_WIDTH) {
                int v = va_arg(args.ap, int);
                // A negative width means left alignment, as in printf: -8 gives the minus flag and
                // width 8.
                if (v < 0) {
                    starred.minus = true;
                    // The smallest int has no positive counterpart, so negating it would overflow.
                    v = v == INT32_MIN ? WIDTH_LIMIT : -v;
                }
                starred.width = limit(v);
            }
            if (starred.stars & STAR_SIZE) {
                int v = va_arg(args.ap, int);
                starred.size = v < 0 ? -1 : limit(v);
                // A negative precision counts as none given.
                starred.size_given = v >= 0;
            }
            if (starred.stars & STAR_MAX) {
                int v = va_arg(args.ap, int);
                starred.max = v < 0 ? -1 : limit(v);
            }
            spec = &starred;
        }
        const Spec& sp = *spec;
        switch (sp.conv) {
        case 'd':
        case 'i': {
            // The magnitude below is computed in unsigned arithmetic, so even the smallest
            // intmax_t, which cannot be negated as a signed value, prints correctly.
            intmax_t v = fetch_signed(args, sp.length);
            // Kept for skipped output too; with several integers in a format the last one remains.
            h->last_number = v;
            if (sp.group && locale_groups())
                cols += format_with_libc(out, sp, "j", v);
            else
                cols += format_integer(out, v < 0 ? 0 - static_cast<uintmax_t>(v) : static_cast<uintmax_t>(v), v < 0,
                                       sp, true);
            break;
        }
        case 'o':
        case 'u':
        case 'x':
        case 'X': {
            uintmax_t v = fetch_unsigned(args, sp.length);
            h->last_number = static_cast<long long>(v);
            // Octal and hex ignore the quote flag and use format_integer in any locale.
            if (sp.group && sp.conv == 'u' && locale_groups())
                cols += format_with_libc(out, sp, "j", v);
            else
                cols += format_integer(out, v, false, sp, false);
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            // The L length changes the argument's type, so the fetch has to change with it.
            if (sp.length == Length::L)
                cols += format_with_libc(out, sp, "L", va_arg(args.ap, long double));
            else
                cols += format_with_libc(out, sp, "", va_arg(args.ap, double));
            break;
        case 'p': {
            // The quote flag is taken off a copy, since grouping has no meaning for a pointer.
            Spec ps = sp;
            ps.group = false;
            cols += format_with_libc(out, ps, "", va_arg(args.ap, void*));
            break;
        }
        case 'c':
        case 'C': {
            std::string one;
            if (sp.conv == 'C' || sp.length == Length::l) {
                // A wide character arrives as wint_t and is turned into UTF-8; without l a single
                // byte is taken as it is.
                auto c = static_cast<char32_t>(va_arg(args.ap, wint_t));
                if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
                    c = U'?';
                append_utf8(one, c);
            } else {
                one += static_cast<char>(va_arg(args.ap, int));
            }
            Spec cs = sp;
            // Size and maximum do not apply to a character, so "%.0c" still prints it.
            cs.size_given = cs.max_given = false;
            cols += format_string(out, one, cs, display);
            break;
        }
        case 's':
        case 'S':
        case 'm': {
            std::string& conv = h->scratch2;
            std::string_view text;
            if (sp.conv == 'm') {
                // "%m" takes no argument. It uses the errno saved in the handle, as the live one
                // may have changed since.
                text = std::strerror(h->saved_errno);
            } else if (sp.conv == 'S' || sp.length == Length::l) {
                const wchar_t* ws = va_arg(args.ap, const wchar_t*);
                conv.clear();
                if (ws == nullptr) {
                    conv = "(null)";
                    // Lets a caller that passed the pointer tell a null argument from a string
                    // that reads "(null)".
                    if (was_null != nullptr)
                        *was_null = true;
                } else {
                    // The size limits the UTF-8 bytes produced, not the number of wide characters.
                    wide_to_utf8(conv, ws, sp.size_given ? sp.size : -1);
                }
                text = conv;
            } else {
                const char* s = va_arg(args.ap, const char*);
                if (s == nullptr) {
                    text = "(null)";
                    if (was_null != nullptr)
                        *was_null = true;
                } else {
                    size_t n =
                        sp.size_given && sp.size >= 0 ? strnlen(s, static_cast<size_t>(sp.size) + 4) : std::strlen(s);
                    text = std::string_view(s, n);
                    // ASCII reads the same in every codeset: only other
                    // text asks the locale.
                    if (sp.length == Length::h && !all_ascii(text) && !is_utf8_locale()) {
                        conv.clear();
                        locale_to_utf8(conv, s, n);
                        text = conv;
                    }
                }
            }
            // The argument has been fetched by now, so skipping only saves the formatting.
            if (target != Target::skip)
                cols += format_string(out, text, sp, display);
            break;
        }
        // parse_spec has already refused unknown letters and lowered D, O and U, so a compiled
        // conversion has its case above.
        default: break;
        }
    }
    return target == Target::skip ? 0 : cols;
}

} // namespace xo
