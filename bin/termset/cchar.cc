// Control characters: their names, defaults, values and text forms.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <iterator>
#include <string_view>
#include <unistd.h>

#include "termset.h"

namespace termset {

// The host marks an unused slot with this value ("<undef>").
static_assert(_POSIX_VDISABLE == 0);
// A stored byte of 0 means the function is off, whichever way it was entered: "^@" masks to 0 and
// so disables the character too.
constexpr unsigned char DISABLED = _POSIX_VDISABLE;

// Sorted by name; the saved-state line and the displays use this order. This
// host has no delayed-suspend, status or second erase character.
const ControlChar control_chars[] = {
    {"discard", VDISCARD, 0x0f}, {"eof", VEOF, 0x04},         {"eol", VEOL, DISABLED},
    {"eol2", VEOL2, DISABLED},   {"erase", VERASE, 0x7f},     {"intr", VINTR, 0x03},
    {"kill", VKILL, 0x15},       {"lnext", VLNEXT, 0x16},     {"min", VMIN, 1},
    {"quit", VQUIT, 0x1c},       {"reprint", VREPRINT, 0x12}, {"start", VSTART, 0x11},
    {"stop", VSTOP, 0x13},       {"susp", VSUSP, 0x1a},       {"time", VTIME, 0},
    {"werase", VWERASE, 0x17},
};
// Bounds the loops over control_chars in the saved-state line and the display, so a new row
// reaches both.
const int control_char_count = std::size(control_chars);

// Other names accepted on the command line only.
static const ControlChar alternate_chars[] = {
    {"brk", VEOL, DISABLED},
    {"flush", VDISCARD, 0x0f},
    {"rprnt", VREPRINT, 0x12},
};

// VMIN and VTIME hold counts, not characters, so they are read and shown as decimal numbers.
static bool is_number_slot(int slot) { return slot == VMIN || slot == VTIME; }

// Binary search, so a table passed here must stay sorted by name. lower_bound gives the first row
// not less than name, which may be another word or the end, hence both checks: "eo" stops at "eof"
// and yields null.
template <size_t N>
static const ControlChar* search(const ControlChar (&table)[N], std::string_view name)
{
    auto row = std::lower_bound(std::begin(table), std::end(table), name,
                                [](const ControlChar& c, std::string_view n) { return std::string_view(c.name) < n; });
    return row != std::end(table) && std::string_view(row->name) == name ? row : nullptr;
}

// On success cursor is left on the value, the last argument consumed; on NOT_FOUND it has not
// moved. The state is written only after the value has passed its checks.
int find_control_char(char**& cursor, TermState& state)
{
    const ControlChar* row = search(control_chars, *cursor);
    if (row == nullptr)
        row = search(alternate_chars, *cursor);
    if (row == nullptr)
        return NOT_FOUND;

    const char* name = *cursor;
    if (cursor[1] == nullptr) {
        warnx("option requires an argument -- %s", name);
        print_usage();
        return FAILED;
    }
    const char* value = *++cursor;

    unsigned char stored;
    // Tested before the number branch, so min and time accept it too and get 0.
    if (std::strcmp(value, "<undef>") == 0 || std::strcmp(value, "undef") == 0) {
        stored = DISABLED;
    } else if (is_number_slot(row->slot)) {
        char* end = nullptr;
        long number = std::strtol(value, &end, 10);
        // The range is tested before trailing text, so "300x" is reported as too large, not as
        // non-numeric.
        if (number >= 256) {
            warnx("maximum option value is %d -- %s", 255, name);
            print_usage();
            return FAILED;
        }
        if (*end != '\0') {
            warnx("option requires a numeric argument -- %s", name);
            print_usage();
            return FAILED;
        }
        stored = static_cast<unsigned char>(number);
    } else if (value[0] == '^') {
        // These two need cases of their own, because the mask below would turn '?' (0x3f) into
        // 0x1f and '-' (0x2d) into 0x0d. Otherwise the low five bits count: 'C' (0x43) and 'c'
        // (0x63) both give 0x03.
        if (value[1] == '?')
            stored = 0x7f;
        else if (value[1] == '-')
            stored = DISABLED;
        else
            stored = static_cast<unsigned char>(value[1]) & 0x1f;
    } else {
        stored = static_cast<unsigned char>(value[0]);
    }
    state.settings.c_cc[row->slot] = stored;
    state.termios_changed = true;
    return FOUND;
}

// Returns a literal or the one static buffer, which the next call may overwrite, so copy or print
// the text before calling again.
const char* render_control_char(const ControlChar& row, unsigned char value)
{
    static char text[8];
    // Must come before the DISABLED test, or a min or time of 0 would show as "<undef>".
    if (is_number_slot(row.slot)) {
        std::snprintf(text, sizeof text, "%d", value);
        return text;
    }
    if (value == DISABLED)
        return "<undef>";
    char* p = text;
    // 0x83 becomes "M-^C": the high bit gives "M-", and the remaining 0x03 plus 0x40 is 'C'. The
    // longest form, "M-^?", needs five of the eight bytes.
    if (value & 0x80) {
        *p++ = 'M';
        *p++ = '-';
        value &= 0x7f;
    }
    if (value == 0x7f) {
        *p++ = '^';
        *p++ = '?';
    } else if (value < 0x20) {
        *p++ = '^';
        *p++ = static_cast<char>(value + 0x40);
    } else {
        *p++ = static_cast<char>(value);
    }
    *p = '\0';
    return text;
}

} // namespace termset
