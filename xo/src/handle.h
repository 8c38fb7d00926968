// The state behind an xo_handle_t, shared by the library's sources.
#pragma once

#include "xo.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xo {

// One construct open in the output hierarchy. Frame 0 is the top level.
enum class Kind : uint8_t { top, container, list, instance, leaf_list, marker };

struct Frame {
    Kind kind = Kind::top;
    bool first = true;        // nothing written inside yet
    bool values_seen = false; // an ordinary value was written (instances)
    bool leafy = false;       // a list holding leaf-list values directly
    std::string name;
    std::string predicates; // HTML xpath key predicates of an instance
};

// The open constructs, innermost last. Popped frames keep their storage for
// the next push, so opening and closing costs no allocation.
class FrameStack {
public:
    FrameStack() { frames_.emplace_back(); }
    size_t size() const { return depth_; }
    Frame& back() { return frames_[depth_ - 1]; }
    const Frame& back() const { return frames_[depth_ - 1]; }
    Frame& operator[](size_t i) { return frames_[i]; }
    const Frame& operator[](size_t i) const { return frames_[i]; }
    const Frame* begin() const { return frames_.data(); }
    const Frame* end() const { return frames_.data() + depth_; }
    void pop_back() { depth_--; }
    Frame& push(Kind kind, std::string_view name)
    {
        if (depth_ == frames_.size())
            frames_.emplace_back();
        Frame& f = frames_[depth_++];
        f.kind = kind;
        f.first = true;
        f.values_seen = false;
        f.leafy = false;
        if (std::string_view(f.name) != name)
            f.name.assign(name.data(), name.size());
        f.predicates.clear();
        return f;
    }

private:
    std::vector<Frame> frames_;
    size_t depth_ = 1;
};

// Modifier bits of a field.
enum : uint32_t {
    MOD_ARGUMENT = 1u << 0,  // a
    MOD_COLON = 1u << 1,     // c
    MOD_DISPLAY = 1u << 2,   // d
    MOD_ENCODE = 1u << 3,    // e
    MOD_GETTEXT = 1u << 4,   // g
    MOD_HUMANIZE = 1u << 5,  // h
    MOD_KEY = 1u << 6,       // k
    MOD_LEAF_LIST = 1u << 7, // l
    MOD_NO_QUOTES = 1u << 8, // n
    MOD_PLURAL = 1u << 9,    // p
    MOD_QUOTES = 1u << 10,   // q
    MOD_TRIM = 1u << 11,     // t
    MOD_WHITE = 1u << 12,    // w
    MOD_HN_SPACE = 1u << 13,
    MOD_HN_DECIMAL = 1u << 14,
    MOD_HN_1000 = 1u << 15,
};

enum class Length : uint8_t { none, hh, h, l, ll, j, z, t, L };

// One printf conversion: flags, the MIN.SIZE.MAX groups, length, letter.
struct Spec {
    bool minus = false, plus = false, space = false, alt = false, zero = false, group = false;
    int width = -1;          // minimum width; -1: none
    int size = -1;           // first '.' group (precision / bytes); -1: none
    int max = -1;            // second '.' group (columns); -1: none
    bool size_given = false; // a '.' was written (printf: empty means 0)
    bool max_given = false;
    uint8_t stars = 0; // groups given as '*' (STAR_*)
    Length length = Length::none;
    char conv = 0;
};

enum : uint8_t { STAR_WIDTH = 1, STAR_SIZE = 2, STAR_MAX = 4 };

// A compiled field format: literal text (escapes resolved) and conversions.
struct Piece {
    bool conv = false;
    int columns = 0; // of the literal
    std::string literal;
    Spec spec;
};
using Program = std::vector<Piece>;

enum class TokenType : uint8_t { text, newline, field };

// One piece of a parsed format string. Views point into the caller's format.
struct Token {
    TokenType type = TokenType::text;
    char role = 'V';
    bool has_format = false;
    bool has_eformat = false;
    uint32_t mods = 0;
    std::string_view content; // raw: backslash escapes still in place
    std::string_view format;
    std::string_view eformat;
    // Filled by compile_token:
    std::string text;          // the content with escapes resolved
    Program display;           // the field format ("%s" for values without one)
    Program encode;            // the encoding format
    bool json_bare = false;    // JSON writes the value without quotes
    bool encode_empty = false; // an empty format: JSON true
    int columns = 0;           // plain text: its width in text output
    bool json_trusted = false; // bare output is always a valid JSON number
    bool plain_string = false; // the display format is a bare %s or %hs
    std::string json_key;      // "name": with the name escaped
};

// Arguments of one call; wrapped so that they can be passed by reference.
struct Args {
    va_list ap;
};

// A parsed format kept for its next use. The tokens point into `text`, the
// library's own copy, so they stay valid whatever the caller does with its
// string.
struct CachedFormat {
    bool used = false;
    uint64_t hash = 0;
    std::string text;
    std::vector<Token> tokens;
};

// A string literal seen before: its address alone finds its parsed form.
struct LiteralFormat {
    const char* ptr = nullptr;
    uint64_t hash = 0;
    uint8_t slot = 0;
    bool fixed = false; // in the program's read-only image: its text cannot change
};

// Pending anchor of a "{[:N}" ... "{]:}" group.
struct Anchor {
    bool open = false;
    int width = 0;
    size_t offset = 0;
    int columns = 0;
};

} // namespace xo

struct xo_handle_s {
    xo_style_t style = XO_STYLE_TEXT;
    xo_xof_flags_t flags = 0;
    int indent_step = 2;
    bool is_default = false;

    // Output.
    std::string out;
    FILE* fp = nullptr;
    void* opaque = nullptr;
    xo_write_func_t write_func = nullptr;
    xo_close_func_t close_func = nullptr;
    xo_flush_func_t flush_func = nullptr;
    uint64_t flushes = 0; // counts writes, so stale buffer offsets are noticed

    // Document state.
    xo::FrameStack stack;
    bool top_open = false;     // JSON: the enclosing '{' is written
    bool wrote_member = false; // JSON/XML: a member or element was written
    bool line_open = false;    // HTML: a line div is open
    bool finished = false;     // xo_finish has run
    std::string version;
    std::string attrs; // XML attributes for the next element
    xo_info_t* info = nullptr;
    int info_count = 0;

    // Units attach to the value written just before them.
    size_t units_at = std::string::npos;
    uint64_t units_flushes = 0;

    // Colour state (effects and colours in effect, and what was last written).
    unsigned effects = 0;
    int fg = 0, bg = 0;
    std::string color_classes; // HTML classes for the following divs

    // Per call.
    std::vector<xo::Token> tokens;
    std::array<xo::CachedFormat, 64> formats;
    std::array<xo::LiteralFormat, 32> literals;
    std::string scratch;     // a rendered value
    std::string scratch2;    // converted string arguments
    std::string content_buf; // unescaped field content
    std::string name_buf;
    int columns = 0;
    int saved_errno = 0;
    long long last_number = -1;
    xo::Anchor anchor;
    uint64_t anchor_flushes = 0;
};

namespace xo {

xo_handle_t* resolve(xo_handle_t* h);
const char* program_name();
void set_program(const char* name);
bool in_readonly_image(const void* p);
void disable_setlocale();
bool is_utf8_locale();

// Output buffer.
// Output is collected in blocks of this size and written one block at a time.
constexpr size_t BLOCK = 64 * 1024;
void write_full_block(xo_handle_t* h);
inline void flush_if_full(xo_handle_t* h)
{
    if (h->out.size() >= BLOCK - BLOCK / 16)
        write_full_block(h);
}
int write_out(xo_handle_t* h);

std::string vformat(const char* fmt, va_list ap);

// Library self-warnings, shown with the warn flag only.
void failure(xo_handle_t* h, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Messages of option parsing, always shown.
void complain(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Format parsing: fills h->tokens; false (after a warning) on a malformed format.
bool parse_format(xo_handle_t* h, std::string_view fmt);
const std::vector<Token>* find_format(xo_handle_t* h, const char* fmt);
bool parse_roles(xo_handle_t* h, std::string_view rolmod, Token& token);
int emit_tokens(xo_handle_t* h, const std::vector<Token>& tokens, Args& args);

// Rendering of a field format with its arguments; returns the columns.
enum class Target : uint8_t { display, encode, skip };
int render(xo_handle_t* h, std::string& dest, const Program& program, Args& args, Target target,
           bool* was_null = nullptr);
// render for a display format that is one bare %s or %hs (plain_string):
// the common value of text output, without the general conversion loop.
int render_plain_string(xo_handle_t* h, std::string& dest, const Spec& sp, Args& args);
bool compile(std::string_view format, Program& program);
bool compile_token(xo_handle_t* h, Token& token);
std::string_view unescape(std::string_view raw, std::string& dest);

// Text measurement and escaping.
int utf8_columns(std::string_view text);
int char_width(char32_t c);
int utf8_decode(const char* p, size_t n, char32_t* out);
void append_utf8(std::string& dest, char32_t c);
void escape_json(std::string& dest, std::string_view text);
void escape_xml(std::string& dest, std::string_view text, bool attribute);
void append_xml_name(std::string& dest, std::string_view name);
void append_json_name(xo_handle_t* h, std::string& dest, std::string_view name);
bool json_bare_format(std::string_view eformat);
void append_json_bare(std::string& dest, std::string_view text);

// Hierarchy and encodings.
void json_member_start(xo_handle_t* h, bool structural);
int xml_depth(const xo_handle_t* h);
void xml_start_tag(xo_handle_t* h, std::string_view name);
void prepare_value(xo_handle_t* h, std::string_view name, bool leaf, const std::string* key = nullptr);
void html_line_open(xo_handle_t* h);
void html_line_close(xo_handle_t* h);
void html_div_start(xo_handle_t* h, const char* cls);
void html_div_end(xo_handle_t* h);
int open_frame(xo_handle_t* h, Kind kind, std::string_view name);
int close_frame(xo_handle_t* h, Kind kind, const char* name);
void close_all(xo_handle_t* h);

// Writes an encoded "message" member (error and warning containers).
void emit_message_value(xo_handle_t* h, std::string_view text);

// Humanized numbers and colours.
bool humanize(std::string& text, uint32_t mods);
void apply_colors(xo_handle_t* h, std::string_view spec);

} // namespace xo
