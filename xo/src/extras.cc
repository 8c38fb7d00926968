// Humanized numbers and colour changes.
#include "handle.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace xo {

// Replaces a rendered number by its short form ("121K"): scaled by 1024 (1000
// with hn-1000) to the largest unit not above the value, rounded half up, one
// decimal below 9.95 with hn-decimal.
bool humanize(std::string& text, uint32_t mods)
{
    size_t b = text.find_first_not_of(' ');
    if (b == std::string::npos)
        return false;
    const char* start = text.c_str() + b;
    // Signed numbers are left alone. Each false return leaves the text as it was, while success
    // replaces all of it, padding included.
    if (*start == '-' || *start == '+')
        return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(start, &end, 0);
    if (end == start)
        return false;
    const unsigned long long base = (mods & MOD_HN_1000) ? 1000 : 1024;
    static constexpr char suffixes_1024[] = " KMGTPE";
    static constexpr char suffixes_1000[] = " kMGTPE";
    int scale = 0;
    unsigned long long unit = 1;
    // Dividing v instead of multiplying unit avoids overflow. The limit of 6 matches the last
    // suffix, E; 1024 to the sixth is 2^60 and still fits, one more step would not.
    while (scale < 6 && v / unit >= base) {
        unit *= base;
        scale++;
    }
    char buf[48];
    if (scale == 0) {
        std::snprintf(buf, sizeof buf, "%llu", v);
    } else {
        char suffix = ((mods & MOD_HN_1000) ? suffixes_1000 : suffixes_1024)[scale];
        const char* space = (mods & MOD_HN_SPACE) ? " " : "";
        // Tenths of the scaled value, rounded half up, without overflow.
        unsigned long long whole = v / unit, rest = v % unit;
        // 1536 has whole 1 and rest 512: 10 + (5120 + 512) / 1024 = 15, shown as "1.5K". rest is
        // below 2^60, so ten times it still fits in 64 bits.
        unsigned long long tenths = whole * 10 + (rest * 10 + unit / 2) / unit;
        // The limit is tested after rounding: 10188 gives 99 tenths and "9.9K", while 10189 gives
        // 100 and falls through to "10K" instead of "10.0K".
        if ((mods & MOD_HN_DECIMAL) && tenths < 100) {
            std::snprintf(buf, sizeof buf, "%llu.%llu%s%c", tenths / 10, tenths % 10, space, suffix);
        } else {
            // 123456 has whole 120 and rest 576; since 576 is at least 512 it rounds up to "121K".
            unsigned long long rounded = whole + (rest >= unit - unit / 2 ? 1 : 0);
            std::snprintf(buf, sizeof buf, "%llu%s%c", rounded, space, suffix);
        }
    }
    text = buf;
    return true;
}

namespace {

// The order carries meaning: apply_colors computes the terminal code from the index, and index 0
// also stands for no colour set. color_index relies on there being nine names.
constexpr const char* color_names[] = {"default", "black",   "red",  "green", "yellow",
                                       "blue",    "magenta", "cyan", "white"};

// Separate bits, so that effects can be combined in h->effects and compared with masks.
enum : unsigned { EFFECT_BOLD = 1, EFFECT_UNDERLINE = 2, EFFECT_INVERSE = 4 };

int color_index(std::string_view name)
{
    for (int i = 0; i < 9; i++)
        if (name == color_names[i])
            return i;
    return -1;
}

// Joins codes with semicolons, so 1 and 31 become "1;31" in a single sequence.
void add_code(std::string& codes, int code)
{
    if (!codes.empty())
        codes += ';';
    codes += std::to_string(code);
}

} // namespace

// Applies a colour list ("fg-red,bold"; empty means reset): an SGR sequence
// in text, classes for the following divs in HTML.
void apply_colors(xo_handle_t* h, std::string_view spec)
{
    // Changes are collected in local copies, because the text branch needs the previous state in h
    // to work out what differs.
    unsigned effects = h->effects;
    int fg = h->fg, bg = h->bg;
    if (spec.empty()) {
        effects = 0;
        fg = bg = 0;
    }
    while (!spec.empty()) {
        size_t comma = spec.find(',');
        std::string_view word = spec.substr(0, comma);
        spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
        int idx;
        // substr(3) is reached only after the prefix has matched, so the word has at least three
        // characters. An unknown colour name falls through to the warning, and the remaining words
        // still apply.
        if (word.substr(0, 3) == "fg-" && (idx = color_index(word.substr(3))) >= 0)
            fg = idx;
        else if (word.substr(0, 3) == "bg-" && (idx = color_index(word.substr(3))) >= 0)
            bg = idx;
        else if (word == "bold")
            effects |= EFFECT_BOLD;
        else if (word == "underline")
            effects |= EFFECT_UNDERLINE;
        else if (word == "inverse")
            effects |= EFFECT_INVERSE;
        else if (word == "no-bold")
            effects &= ~EFFECT_BOLD;
        else if (word == "no-underline")
            effects &= ~EFFECT_UNDERLINE;
        else if (word == "no-inverse")
            effects &= ~EFFECT_INVERSE;
        else if (word == "normal" || word == "reset") {
            effects = 0;
            fg = bg = 0;
        } else
            failure(h, "unknown color/effect string: '%.*s'", static_cast<int>(word.size()), word.data());
    }
    if (h->style == XO_STYLE_TEXT) {
        std::string codes;
        // True if an effect or colour that was on is now off. There is no single code used for
        // that here, so everything is reset with 0 and what remains is set again: going from bold
        // red to plain red writes "0;31".
        bool dropped = (h->effects & ~effects) != 0 || (h->fg != 0 && fg == 0) || (h->bg != 0 && bg == 0);
        if (effects == 0 && fg == 0 && bg == 0) {
            if (h->effects == 0 && h->fg == 0 && h->bg == 0 && !spec.empty())
                return;
            codes = "0";
        } else if (dropped) {
            codes = "0";
            if (effects & EFFECT_BOLD)
                add_code(codes, 1);
            if (effects & EFFECT_UNDERLINE)
                add_code(codes, 4);
            if (effects & EFFECT_INVERSE)
                add_code(codes, 7);
            // Black has index 1 and code 30, hence 29 + fg: red is 2 and gives 31. Backgrounds lie
            // ten higher, so red gives 41.
            if (fg != 0)
                add_code(codes, 29 + fg);
            if (bg != 0)
                add_code(codes, 39 + bg);
        } else {
            // Nothing was switched off, so only the differences are sent: adding bold to red
            // writes "1". With no difference, codes stays empty and no sequence is written.
            unsigned added = effects & ~h->effects;
            if (added & EFFECT_BOLD)
                add_code(codes, 1);
            if (added & EFFECT_UNDERLINE)
                add_code(codes, 4);
            if (added & EFFECT_INVERSE)
                add_code(codes, 7);
            if (fg != h->fg)
                add_code(codes, 29 + fg);
            if (bg != h->bg)
                add_code(codes, 39 + bg);
        }
        if (!codes.empty()) {
            h->out += "\033[";
            h->out += codes;
            h->out += 'm';
        }
    } else if (h->style == XO_STYLE_HTML) {
        // The class list is rebuilt from the complete state, not amended, so classes no longer
        // wanted disappear.
        std::string& c = h->color_classes;
        c.clear();
        if (effects & EFFECT_BOLD)
            c += " effect-bold";
        if (effects & EFFECT_UNDERLINE)
            c += " effect-underline";
        if (effects & EFFECT_INVERSE)
            c += " effect-inverse";
        if (fg != 0) {
            c += " color-fg-";
            c += color_names[fg];
        }
        if (bg != 0) {
            c += " color-bg-";
            c += color_names[bg];
        }
    }
    // Stored last, once the comparison with the old state is done; the next call starts from here.
    h->effects = effects;
    h->fg = fg;
    h->bg = bg;
}

} // namespace xo
