// The format language: plain text, newlines, escaped braces and fields.
#include "handle.h"

#include <cstring>

namespace xo {

namespace {

// Cuts a format string into the token list of a handle. parse_format walks the string once and
// pushes a newline, text or field token for each stretch. For a field, parse_roles reads the part
// before ':', scan_to finds where content and format end, and compile_token turns the result into
// compiled display and encoding formats. The first error is reported through failure and ends the
// walk with false, leaving the tokens gathered so far in the handle, so the list is complete only
// after true.
constexpr std::string_view ROLE_LETTERS = "CDEGLNPTUVW[]";

struct Name {
    std::string_view name;
    char role;     // a role, or 0
    uint32_t mods; // modifier bits
};

// An entry carries either a role or modifier bits. "comma" has neither, so it is accepted and
// changes nothing; several bits have more than one name, such as "list" and "leaf-list".
constexpr Name long_names[] = {
    {"color", 'C', 0},
    {"decoration", 'D', 0},
    {"error", 'E', 0},
    {"label", 'L', 0},
    {"note", 'N', 0},
    {"padding", 'P', 0},
    {"title", 'T', 0},
    {"units", 'U', 0},
    {"value", 'V', 0},
    {"warning", 'W', 0},
    {"start-anchor", '[', 0},
    {"stop-anchor", ']', 0},
    {"argument", 0, MOD_ARGUMENT},
    {"colon", 0, MOD_COLON},
    {"comma", 0, 0},
    {"display", 0, MOD_DISPLAY},
    {"encoding", 0, MOD_ENCODE},
    {"gettext", 0, MOD_GETTEXT},
    {"humanize", 0, MOD_HUMANIZE},
    {"hn", 0, MOD_HUMANIZE},
    {"hn-space", 0, MOD_HN_SPACE},
    {"hn-decimal", 0, MOD_HN_DECIMAL},
    {"hn-1000", 0, MOD_HN_1000},
    {"key", 0, MOD_KEY},
    {"leaf-list", 0, MOD_LEAF_LIST},
    {"list", 0, MOD_LEAF_LIST},
    {"no-quotes", 0, MOD_NO_QUOTES},
    {"no-quote", 0, MOD_NO_QUOTES},
    {"plural", 0, MOD_PLURAL},
    {"quotes", 0, MOD_QUOTES},
    {"quote", 0, MOD_QUOTES},
    {"trim", 0, MOD_TRIM},
    {"white", 0, MOD_WHITE},
};

// Returns 0 for a letter that is no modifier, which parse_roles uses as its test, so a letter
// whose bit were 0 would be refused.
uint32_t modifier_bit(char c)
{
    switch (c) {
    case 'a': return MOD_ARGUMENT;
    case 'c': return MOD_COLON;
    case 'd': return MOD_DISPLAY;
    case 'e': return MOD_ENCODE;
    case 'g': return MOD_GETTEXT;
    case 'h': return MOD_HUMANIZE;
    case 'k': return MOD_KEY;
    case 'l': return MOD_LEAF_LIST;
    case 'n': return MOD_NO_QUOTES;
    case 'p': return MOD_PLURAL;
    case 'q': return MOD_QUOTES;
    case 't': return MOD_TRIM;
    case 'w': return MOD_WHITE;
    default: return 0;
    }
}

// A field takes one role, whether by letter or by long name. Even a repeat of the same one fails,
// as in "VV" or "V,value".
bool set_role(xo_handle_t* h, Token& token, bool& have_role, char role)
{
    if (have_role) {
        failure(h, "field descriptor uses multiple types");
        return false;
    }
    have_role = true;
    token.role = role;
    return true;
}

// Applies one comma-introduced long name; unknown names are only reported.
bool apply_long_name(xo_handle_t* h, Token& token, bool& have_role, std::string_view name)
{
    for (const Name& n : long_names) {
        if (n.name == name) {
            if (n.role != 0)
                return set_role(h, token, have_role, n.role);
            token.mods |= n.mods;
            return true;
        }
    }
    // The name is a view into the format with no terminator of its own, so its length is passed
    // along.
    failure(h, "unknown long name: '%.*s'", static_cast<int>(name.size()), name.data());
    return true;
}

// Scans up to the next '/' or '}', honouring backslash escapes.
// Returns the position of the stop character, or npos.
size_t scan_to(std::string_view f, size_t i)
{
    for (; i < f.size(); i++) {
        char c = f[i];
        if (c == '\\') {
            // Skips the escaped character, so "a\/b" is one stretch. The backslash itself stays in
            // the text. One at the very end leaves nothing to skip and counts as a missing stop.
            i++;
            if (i >= f.size())
                return std::string_view::npos;
            continue;
        }
        if (c == '/' || c == '}')
            return i;
    }
    return std::string_view::npos;
}

// Returns false so that callers can report and leave in one statement.
bool fail_closing(xo_handle_t* h)
{
    failure(h, "missing closing '}'");
    return false;
}

// The encoding format when none is given: the field format with the digits
// right after each '%' removed (so "%5..2048s" encodes as "%..2048s").
std::string derive_encoding(std::string_view fmt)
{
    std::string b;
    for (size_t i = 0; i < fmt.size(); i++) {
        b += fmt[i];
        // Copies an escaped pair whole, so the '%' in "\%5" does not start a conversion and the 5
        // stays.
        if (fmt[i] == '\\' && i + 1 < fmt.size()) {
            b += fmt[++i];
        } else if (fmt[i] == '%') {
            // "%%" is a literal percent sign, so digits after it are text and are kept.
            if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
                b += fmt[++i];
                continue;
            }
            // Stops at the first character that is no digit: "%05d" becomes "%d", but "%-5d" keeps
            // its width because the '-' comes first.
            while (i + 1 < fmt.size() && fmt[i + 1] >= '0' && fmt[i + 1] <= '9')
                i++;
        }
    }
    return b;
}

} // namespace

// Resolves a field's content and compiles its formats.
bool compile_token(xo_handle_t* h, Token& t)
{
    std::string buf;
    // The text is copied into the token, so it does not depend on the local buf.
    t.text = std::string(unescape(t.content, buf));
    bool value = t.role == 'V';
    // "{:name}" means "{:name/%s}"; "{:}" has nothing to show.
    bool wants_default = value && !t.has_format && (!t.text.empty() || (t.mods & MOD_ARGUMENT));
    std::string_view display = wants_default ? std::string_view("%s") : t.format;
    // A given encoding format is used as written, even when it is empty, as in "{:a/%d/}".
    std::string derived = t.has_eformat ? std::string(t.eformat) : derive_encoding(display);
    if (!compile(display, t.display) || !compile(derived, t.encode)) {
        failure(h, "unsupported format: '%.*s'", static_cast<int>(display.size()), display.data());
        return false;
    }
    if (t.display.size() == 1 && t.display[0].conv) {
        const Spec& sp = t.display[0].spec;
        // True only for a bare "%s" or "%hs" that is the whole format. A width, a precision, a
        // flag or a star, as in "%-10s", makes it false.
        t.plain_string = sp.conv == 's' && (sp.length == Length::none || sp.length == Length::h) && !sp.minus &&
                         !sp.plus && !sp.space && !sp.alt && !sp.zero && !sp.group && sp.width < 0 && !sp.size_given &&
                         !sp.max_given && sp.stars == 0;
    }
    // Set for a value whose encoding format has no characters, as "{:a/%d/}" and "{:}" give.
    t.encode_empty = value && derived.empty();
    t.json_bare = json_bare_format(derived);
    if (t.json_bare && t.encode.size() == 1) {
        // Plain decimal conversions always print a valid JSON number.
        const Spec& sp = t.encode[0].spec;
        // JSON allows neither "+5" nor "007", so a plus flag, zero fill or a precision rules the
        // format out.
        t.json_trusted = std::strchr("diuDU", sp.conv) != nullptr && !sp.plus && !sp.zero && !sp.size_given;
    }
    if (value) {
        // Builds the key once, with quotes and colon: a field named id gets "id": here. The name
        // is escaped, and an empty one is replaced by a fixed text.
        t.json_key = '"';
        if (t.text.empty())
            t.json_key += "missing-field-name";
        else
            escape_json(t.json_key, t.text);
        t.json_key += "\":";
    }
    return true;
}

// Role and modifier letters, field numbers and long names, up to the end.
bool parse_roles(xo_handle_t* h, std::string_view r, Token& token)
{
    bool have_role = false;
    size_t i = 0;
    while (i < r.size()) {
        char c = r[i];
        // A long name runs to the next comma or the end, so single letters must come before the
        // first comma: "Vk,trim" works, while in "trim,k" the k would be looked up as a name.
        if (c == ',') {
            size_t end = r.find(',', i + 1);
            if (end == std::string_view::npos)
                end = r.size();
            if (!apply_long_name(h, token, have_role, r.substr(i + 1, end - i - 1)))
                return false;
            i = end;
            continue;
        }
        if (c != '\0' && ROLE_LETTERS.find(c) != std::string_view::npos) {
            if (!set_role(h, token, have_role, c))
                return false;
        } else if (uint32_t bit = modifier_bit(c)) {
            token.mods |= bit;
        } else if (!(c >= '0' && c <= '9')) {
            // Digits get past this test and are stepped over without any effect.
            failure(h, "field descriptor uses unknown modifier");
            return false;
        }
        i++;
    }
    return true;
}

bool parse_format(xo_handle_t* h, std::string_view f)
{
    auto& tokens = h->tokens;
    // Tokens of an earlier format are dropped first, even if this one then fails.
    tokens.clear();
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        if (c == '\n') {
            tokens.push_back(Token{TokenType::newline});
            i++;
            continue;
        }
        if (c != '{') {
            size_t start = i;
            // Text ends at '{' or a newline. A '}' here is an ordinary character.
            while (i < f.size() && f[i] != '{' && f[i] != '\n') {
                // Takes the next character along, so "\{" stays text and does not open a field.
                if (f[i] == '\\') {
                    if (i + 1 >= f.size()) {
                        failure(h, "backslash at the end of string");
                        return false;
                    }
                    i++;
                }
                i++;
            }
            Token t{TokenType::text};
            t.content = f.substr(start, i - start);
            bool ascii = true;
            for (char ch : t.content)
                ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
            t.columns = ascii ? static_cast<int>(t.content.size()) : utf8_columns(t.content);
            tokens.push_back(t);
            continue;
        }
        if (i + 1 < f.size() && f[i + 1] == '{') {
            // Looks for the first "}}" with no regard to backslashes. For "{{x}}" at 0, end is 3,
            // the content is the three characters "{x}", and parsing resumes at 5.
            size_t end = f.find("}}", i + 2);
            if (end == std::string_view::npos) {
                failure(h, "missing closing '}}'");
                return false;
            }
            Token t{TokenType::text};
            t.role = '{';                         // literal: no escapes to interpret
            t.content = f.substr(i + 1, end - i); // "{...}"
            t.columns = utf8_columns(t.content);
            tokens.push_back(t);
            i = end + 2;
            continue;
        }
        // A field: roles and modifiers up to ':', content, format, encoding format.
        Token t{TokenType::field};
        size_t colon = i + 1;
        // Meeting '}' first means the field has no ':', as in "{name}"; running off the end means
        // it was never closed. The two get different messages.
        while (colon < f.size() && f[colon] != ':' && f[colon] != '}')
            colon++;
        if (colon >= f.size())
            return fail_closing(h);
        if (f[colon] == '}') {
            failure(h, "missing content (':')");
            return false;
        }
        if (!parse_roles(h, f.substr(i + 1, colon - i - 1), t))
            return false;
        // For "{k:name/%-10s/%s}" the content is "name", the format "%-10s" and the encoding
        // format "%s".
        size_t p = scan_to(f, colon + 1);
        if (p == std::string_view::npos)
            return fail_closing(h);
        t.content = f.substr(colon + 1, p - colon - 1);
        if (f[p] == '/') {
            size_t q = scan_to(f, p + 1);
            if (q == std::string_view::npos)
                return fail_closing(h);
            t.has_format = true;
            t.format = f.substr(p + 1, q - p - 1);
            p = q;
            if (f[p] == '/') {
                // The encoding format runs to the next '}', so further slashes belong to it.
                size_t e = f.find('}', p + 1);
                if (e == std::string_view::npos)
                    return fail_closing(h);
                t.has_eformat = true;
                t.eformat = f.substr(p + 1, e - p - 1);
                p = e;
            }
        }
        // Compiled before it is pushed, so a refused field never enters the list.
        if (!compile_token(h, t))
            return false;
        tokens.push_back(std::move(t));
        // On each path p now stands on the closing '}'.
        i = p + 1;
    }
    return true;
}

} // namespace xo
