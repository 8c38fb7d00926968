// The saved-state line: "gfmt1:" and name=value fields, read back as an
// argument. Flag words are this host's raw words and speeds are rates.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <string_view>

#include "host/termspeed.h"
#include "termset.h"

namespace termset {

SavedStateLine saved_state_line(const termios& settings)
{
    SavedStateLine line;
    char* p = line.text;
    char* end = line.text + sizeof line.text;
    p += std::snprintf(p, static_cast<size_t>(end - p),
                       "gfmt1:cflag=%lx:iflag=%lx:lflag=%lx:oflag=%lx:", static_cast<unsigned long>(settings.c_cflag),
                       static_cast<unsigned long>(settings.c_iflag), static_cast<unsigned long>(settings.c_lflag),
                       static_cast<unsigned long>(settings.c_oflag));
    for (int i = 0; i < control_char_count; ++i)
        p += std::snprintf(p, static_cast<size_t>(end - p), "%s=%x:", control_chars[i].name,
                           settings.c_cc[control_chars[i].slot]);
    std::snprintf(p, static_cast<size_t>(end - p), "ispeed=%lu:ospeed=%lu\n",
                  static_cast<unsigned long>(host::cfgetispeed(&settings)),
                  static_cast<unsigned long>(host::cfgetospeed(&settings)));
    return line;
}

void print_saved_state(const termios& settings) { std::fputs(saved_state_line(settings).text, stdout); }

namespace {

// Reads a number the way a scanning conversion does (leading blanks, a
// sign, for base 16 an optional 0x) and stops at the first character that
// cannot continue it, such as the ':' after the field. False when the text
// does not begin with a number.
bool scan_number(const char* text, int base, unsigned long* value)
{
    char* end = nullptr;
    unsigned long number = std::strtoul(text, &end, base);
    if (end == text)
        return false;
    *value = number;
    return true;
}

int bad_field(std::string_view text)
{
    warnx("illegal gfmt1 option -- %.*s", static_cast<int>(text.size()), text.data());
    return FAILED;
}

// One name=value field; the value runs to the next ':' or the end.
int apply_field(termios& settings, std::string_view field)
{
    size_t equals = field.find('=');
    if (equals == std::string_view::npos)
        return bad_field(field);
    std::string_view name = field.substr(0, equals);
    const char* value = field.data() + equals + 1;

    // Every value is read as hexadecimal; min, time and the speeds are read
    // again as decimal, and where that finds no number the hexadecimal
    // value stands (so "min=a", as written for ten, reads back as ten). A
    // value that is not a number at all is rejected once the name is known.
    unsigned long number = 0;
    bool is_number = scan_number(value, 16, &number);

    tcflag_t* word = name == "cflag"   ? &settings.c_cflag
                     : name == "iflag" ? &settings.c_iflag
                     : name == "lflag" ? &settings.c_lflag
                     : name == "oflag" ? &settings.c_oflag
                                       : nullptr;
    if (word != nullptr) {
        if (!is_number)
            return bad_field(field);
        *word = static_cast<tcflag_t>(number);
        return 0;
    }
    if (name == "ispeed" || name == "ospeed") {
        if (!is_number)
            return bad_field(field);
        scan_number(value, 10, &number);
        (name == "ispeed" ? settings.c_ispeed : settings.c_ospeed) = static_cast<speed_t>(number);
        return 0;
    }
    for (int i = 0; i < control_char_count; ++i) {
        const ControlChar& row = control_chars[i];
        if (name != row.name)
            continue;
        if (!is_number)
            return bad_field(field);
        if (row.slot == VMIN || row.slot == VTIME)
            scan_number(value, 10, &number);
        settings.c_cc[row.slot] = static_cast<cc_t>(number);
        return 0;
    }
    return bad_field(name);
}

} // namespace

int read_saved_state(termios& settings, const char* text)
{
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr) {
        warnx("illegal gfmt1 option");
        return FAILED;
    }
    // Fields up to the end or the first empty one.
    const char* field = colon + 1;
    while (*field != '\0' && *field != ':') {
        const char* end = std::strchr(field, ':');
        size_t length = end ? static_cast<size_t>(end - field) : std::strlen(field);
        if (apply_field(settings, std::string_view(field, length)) == FAILED)
            return FAILED;
        if (end == nullptr)
            break;
        field = end + 1;
    }
    return 0;
}

} // namespace termset
