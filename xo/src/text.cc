// Character widths, UTF-8 handling and the escaping of each encoding.
#include "handle.h"

#include <algorithm>
#include <cstring>

namespace xo {

namespace {

struct Range {
    char32_t first, last;
};

// Characters that take no column: combining marks, joiners, variation selectors.
constexpr Range zero_width[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A},   {0x064B, 0x065F},   {0x0670, 0x0670}, {0x06D6, 0x06DC}, {0x06DF, 0x06E4},
    {0x06E7, 0x06E8}, {0x06EA, 0x06ED},   {0x0711, 0x0711},   {0x0730, 0x074A}, {0x0900, 0x0902}, {0x093A, 0x093A},
    {0x093C, 0x093C}, {0x0941, 0x0948},   {0x094D, 0x094D},   {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x20D0, 0x20FF},   {0x302A, 0x302D},   {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0x1F3FB, 0x1F3FF}, {0xE0000, 0xE0FFF},
};

// Characters shown two columns wide: CJK, Hangul, full-width forms, emoji.
constexpr Range double_width[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA4CF},   {0xA960, 0xA97F},
    {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251}, {0x1F300, 0x1F64F},
    {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD},
};

template <size_t N>
bool in_table(const Range (&table)[N], char32_t c)
{
    const Range* end = table + N;
    const Range* r = std::upper_bound(table, end, c, [](char32_t v, const Range& x) { return v < x.first; });
    return r != table && c <= (r - 1)->last;
}

void append_hex4(std::string& dest, unsigned v)
{
    static constexpr char hex[] = "0123456789abcdef";
    dest += "\\u00";
    dest += hex[(v >> 4) & 0xF];
    dest += hex[v & 0xF];
}

// Copies text while replacing each byte that does not start a valid UTF-8
// sequence by '?', calling emit for every valid character.
template <typename Emit>
void each_char(std::string_view text, Emit emit)
{
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            emit(static_cast<char32_t>(b), text.substr(i, 1));
            i++;
            continue;
        }
        char32_t c;
        int n = utf8_decode(text.data() + i, text.size() - i, &c);
        if (n <= 0) {
            emit(U'?', std::string_view("?"));
            i++;
        } else {
            emit(c, text.substr(i, static_cast<size_t>(n)));
            i += static_cast<size_t>(n);
        }
    }
}

} // namespace

int char_width(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c < 0xA0))
        return 0;
    if (c < 0x300)
        return 1;
    if (in_table(zero_width, c))
        return 0;
    if (in_table(double_width, c))
        return 2;
    return 1;
}

// Decodes one UTF-8 sequence; returns its length, or -1 when it is not valid
// (overlong forms, surrogates and values past U+10FFFF included).
int utf8_decode(const char* p, size_t n, char32_t* out)
{
    auto b0 = static_cast<unsigned char>(p[0]);
    int len;
    char32_t c;
    if (b0 < 0x80) {
        *out = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        c = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        c = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        c = b0 & 0x07;
    } else {
        return -1;
    }
    if (n < static_cast<size_t>(len))
        return -1;
    for (int i = 1; i < len; i++) {
        auto b = static_cast<unsigned char>(p[i]);
        if ((b & 0xC0) != 0x80)
            return -1;
        c = (c << 6) | (b & 0x3F);
    }
    if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) || (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
        return -1;
    *out = c;
    return len;
}

void append_utf8(std::string& dest, char32_t c)
{
    if (c < 0x80) {
        dest += static_cast<char>(c);
    } else if (c < 0x800) {
        dest += static_cast<char>(0xC0 | (c >> 6));
        dest += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        dest += static_cast<char>(0xE0 | (c >> 12));
        dest += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        dest += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        dest += static_cast<char>(0xF0 | (c >> 18));
        dest += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        dest += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        dest += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Display columns of UTF-8 text; a byte that is not valid UTF-8 counts one.
int utf8_columns(std::string_view text)
{
    int cols = 0;
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            cols += (b >= 0x20 && b != 0x7F);
            i++;
            continue;
        }
        char32_t c;
        int n = utf8_decode(text.data() + i, text.size() - i, &c);
        if (n <= 0) {
            cols++;
            i++;
        } else {
            cols += char_width(c);
            i += static_cast<size_t>(n);
        }
    }
    return cols;
}

// JSON string contents: quotes, backslashes and every control character are
// escaped, invalid UTF-8 becomes '?', so the result always parses.
void escape_json(std::string& dest, std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        size_t start = i;
        while (i < text.size()) {
            auto b = static_cast<unsigned char>(text[i]);
            if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80)
                break;
            i++;
        }
        dest.append(text.data() + start, i - start);
        if (i == text.size())
            break;
        auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x80) {
            char32_t c;
            int n = utf8_decode(text.data() + i, text.size() - i, &c);
            if (n <= 0) {
                dest += '?';
                i++;
            } else {
                dest.append(text.data() + i, static_cast<size_t>(n));
                i += static_cast<size_t>(n);
            }
            continue;
        }
        switch (b) {
        case '"': dest += "\\\""; break;
        case '\\': dest += "\\\\"; break;
        case '\n': dest += "\\n"; break;
        case '\r': dest += "\\r"; break;
        case '\t': dest += "\\t"; break;
        case '\b': dest += "\\b"; break;
        case '\f': dest += "\\f"; break;
        default: append_hex4(dest, b); break;
        }
        i++;
    }
}

// XML and HTML contents: & < > escaped ('"' too inside attribute values);
// control characters that XML cannot carry and invalid UTF-8 become '?'.
void escape_xml(std::string& dest, std::string_view text, bool attribute)
{
    each_char(text, [&](char32_t c, std::string_view bytes) {
        switch (c) {
        case '&': dest += "&amp;"; break;
        case '<': dest += "&lt;"; break;
        case '>': dest += "&gt;"; break;
        case '"':
            if (attribute)
                dest += "&quot;";
            else
                dest += '"';
            break;
        case '\r': dest += "&#13;"; break; // a raw one would be read back as a line feed
        case '\t':
        case '\n': dest += bytes; break;
        default:
            if (c < 0x20 || c == 0xFFFE || c == 0xFFFF)
                dest += '?';
            else
                dest += bytes;
        }
    });
}

// An element name: a name that does not start with a letter or '_' gets a
// leading '_'; characters no XML name may hold become '_'.
void append_xml_name(std::string& dest, std::string_view name)
{
    if (name.empty()) {
        dest += "missing-field-name";
        return;
    }
    auto letter = [](unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80; };
    if (!letter(static_cast<unsigned char>(name[0])) && name[0] != '_')
        dest += '_';
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        if (letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.')
            dest += ch;
        else
            dest += '_';
    }
}

void append_json_name(xo_handle_t* h, std::string& dest, std::string_view name)
{
    dest += '"';
    if (name.empty()) {
        dest += "missing-field-name";
    } else if (h->flags & XOF_UNDERSCORES) {
        size_t start = dest.size();
        escape_json(dest, name);
        std::replace(dest.begin() + static_cast<long>(start), dest.end(), '-', '_');
    } else {
        escape_json(dest, name);
    }
    dest += '"';
}

// Whether a JSON value with this encoding format is written without quotes:
// exactly one numeric conversion and nothing else.
bool json_bare_format(std::string_view f)
{
    if (f.size() < 2 || f[0] != '%')
        return false;
    size_t i = 1;
    while (i < f.size() && f[i] != '\0' && std::strchr("0123456789.*+ -", f[i]) != nullptr)
        i++;
    while (i < f.size() && f[i] != '\0' && std::strchr("hljtqz", f[i]) != nullptr)
        i++;
    return i + 1 == f.size() && std::strchr("diouDOUeEfFgG", f[i]) != nullptr;
}

namespace {

// A JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool json_number(std::string_view s)
{
    size_t i = 0, n = s.size();
    auto digits = [&]() {
        size_t start = i;
        while (i < n && s[i] >= '0' && s[i] <= '9')
            i++;
        return i - start;
    };
    if (i < n && s[i] == '-')
        i++;
    if (i < n && s[i] == '0')
        i++;
    else if (digits() == 0)
        return false;
    if (i < n && s[i] == '.') {
        i++;
        if (digits() == 0)
            return false;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            i++;
        if (digits() == 0)
            return false;
    }
    return i == n;
}

} // namespace

// Writes printf output meant as a bare JSON value. Blanks around it are kept
// (JSON allows them) and a '+' sign is dropped; anything that is still not a
// number, true, false or null (inf, nan, "010", "3.") is written quoted.
void append_json_bare(std::string& dest, std::string_view text)
{
    size_t b = 0, e = text.size();
    while (b < e && text[b] == ' ')
        b++;
    while (e > b && text[e - 1] == ' ')
        e--;
    std::string_view core = text.substr(b, e - b);
    if (core == "true" || core == "false" || core == "null" || json_number(core)) {
        dest += text;
        return;
    }
    if (core.size() > 1 && core[0] == '+' && json_number(core.substr(1))) {
        dest += core.substr(1);
        return;
    }
    dest += '"';
    escape_json(dest, core);
    dest += '"';
}

// Removes backslash escapes and turns "%%" into "%".
std::string_view unescape(std::string_view raw, std::string& dest)
{
    if (raw.find_first_of("\\%") == std::string_view::npos)
        return raw;
    dest.clear();
    for (size_t i = 0; i < raw.size(); i++) {
        if ((raw[i] == '\\' || (raw[i] == '%' && i + 1 < raw.size() && raw[i + 1] == '%')) && i + 1 < raw.size())
            i++;
        dest += raw[i];
    }
    return dest;
}

} // namespace xo
