// Keywords: settings arguments that do more than switch one flag.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <iterator>
#include <string_view>

#include "host/termspeed.h"
#include "termset.h"

namespace termset {

namespace {

// Bits for Keyword::flags. A row with 0 takes no value and refuses a leading '-'.
enum : unsigned { NEEDS_VALUE = 1, ALLOWS_NEGATION = 2 };

// One row of the keyword table. find_keyword checks the flags before it calls the action, so an
// action can rely on value_argument when its row has NEEDS_VALUE, and has to look at negated only
// when its row has ALLOWS_NEGATION.
struct Keyword {
    const char* name;
    void (*action)(TermState&);
    unsigned flags;
};

// A number as the C library's atoi reads it, wrapped to an int.
int value_number(const char* text)
{
    // Text that does not start with a number gives 0, and anything after the digits is ignored.
    return static_cast<int>(static_cast<unsigned long long>(std::strtoll(text, nullptr, 10)));
}

// Prints at once from the working state, so it shows changes made by earlier arguments but not by
// later ones.
void do_all(TermState& s) { print_settings(s.settings, s.window, s.line_discipline, FORMAT_COLUMNS); }

void do_cbreak(TermState& s)
{
    // "-cbreak" does not bring back the earlier settings; it goes to the same sane state as
    // "sane". "-raw" does likewise.
    if (s.negated) {
        reset_to_sane(s);
        return;
    }
    s.settings.c_iflag |= BRKINT | IXON | IMAXBEL;
    s.settings.c_oflag |= OPOST;
    s.settings.c_lflag &= ~ICANON;
    s.settings.c_lflag |= ISIG | IEXTEN;
    s.termios_changed = true;
}

void do_cols(TermState& s)
{
    // The window size has a changed flag of its own, apart from termios_changed, as it is not part
    // of termios.
    s.window.ws_col = static_cast<unsigned short>(value_number(s.value_argument));
    s.window_changed = true;
}

void do_rows(TermState& s)
{
    s.window.ws_row = static_cast<unsigned short>(value_number(s.value_argument));
    s.window_changed = true;
}

void do_sane(TermState& s) { reset_to_sane(s); }

void do_dec(TermState& s)
{
    // The same three values as the defaults in control_chars; keep them in step, or the brief
    // display will list them after "dec".
    s.settings.c_cc[VERASE] = 0x7f;
    s.settings.c_cc[VKILL] = 0x15;
    s.settings.c_cc[VINTR] = 0x03;
    s.settings.c_lflag &= ~ECHOPRT;
    s.settings.c_lflag |= ECHOE | ECHOKE | ECHOCTL;
    s.settings.c_iflag &= ~IXANY;
    s.termios_changed = true;
}

void do_ek(TermState& s)
{
    s.settings.c_cc[VERASE] = 0x7f;
    s.settings.c_cc[VKILL] = 0x15;
    s.termios_changed = true;
}

// External processing is a local flag here, written with the rest.
void do_extproc(TermState& s)
{
    if (s.negated)
        s.settings.c_lflag &= ~EXTPROC;
    else
        s.settings.c_lflag |= EXTPROC;
    s.termios_changed = true;
}

void do_ispeed(TermState& s)
{
    // The number is passed on as a rate, not as a Bxxx code, which is why the host:: version is
    // called.
    host::cfsetispeed(&s.settings, static_cast<speed_t>(value_number(s.value_argument)));
    s.termios_changed = true;
}

void do_ospeed(TermState& s)
{
    host::cfsetospeed(&s.settings, static_cast<speed_t>(value_number(s.value_argument)));
    s.termios_changed = true;
}

void do_nl(TermState& s)
{
    // "nl" means the terminal itself uses plain newlines, so it switches the CR/NL translation
    // off, and "-nl" switches it on. INLCR, IGNCR and OCRNL are not touched.
    if (s.negated) {
        s.settings.c_iflag |= ICRNL;
        s.settings.c_oflag |= ONLCR;
    } else {
        s.settings.c_iflag &= ~ICRNL;
        s.settings.c_oflag &= ~ONLCR;
    }
    s.termios_changed = true;
}

void do_raw(TermState& s)
{
    if (s.negated) {
        reset_to_sane(s);
        return;
    }
    // The two lines after this set eight bits without parity whatever cfmakeraw leaves in the
    // control word. CSIZE is a field of several bits, so it is emptied before CS8 goes in.
    cfmakeraw(&s.settings);
    s.settings.c_cflag &= ~(CSIZE | PARENB);
    s.settings.c_cflag |= CS8;
    s.termios_changed = true;
}

void do_size(TermState& s) { std::printf("%d %d\n", s.window.ws_row, s.window.ws_col); }

void do_speed(TermState& s) { std::printf("%lu\n", static_cast<unsigned long>(host::cfgetospeed(&s.settings))); }

// The switch to the terminal discipline waits for the write-back, so that a
// run that fails later changes nothing.
void do_tty(TermState& s) { s.discipline_requested = true; }

// Sorted by name for the binary search.
constexpr Keyword keywords[] = {
    {"all", do_all, 0},
    {"cbreak", do_cbreak, ALLOWS_NEGATION},
    {"cols", do_cols, NEEDS_VALUE},
    {"columns", do_cols, NEEDS_VALUE},
    {"cooked", do_sane, 0},
    {"dec", do_dec, 0},
    {"ek", do_ek, 0},
    {"everything", do_all, 0},
    {"extproc", do_extproc, ALLOWS_NEGATION},
    {"ispeed", do_ispeed, NEEDS_VALUE},
    {"new", do_tty, 0},
    {"nl", do_nl, ALLOWS_NEGATION},
    {"old", do_tty, 0},
    {"ospeed", do_ospeed, NEEDS_VALUE},
    {"raw", do_raw, ALLOWS_NEGATION},
    {"rows", do_rows, NEEDS_VALUE},
    {"sane", do_sane, 0},
    {"size", do_size, 0},
    {"speed", do_speed, 0},
    {"tty", do_tty, 0},
};

} // namespace

// Rebuilds the four flag words from the host's defaults plus a few bits carried over from the
// current settings. Control characters are left as they are, so "sane" does not undo an earlier
// "erase" or "intr".
void reset_to_sane(TermState& state)
{
    termios defaults;
    // defaults starts uninitialised, so this call has to fill in the four flag words read below.
    host::cfmakesane(&defaults);
    termios& t = state.settings;
    // The speed fields of the control word belong to the speeds, which stay.
    constexpr tcflag_t speed_bits = CBAUD | CIBAUD;
    t.c_cflag = defaults.c_cflag | (t.c_cflag & (CLOCAL | speed_bits));
    // The character encoding of the terminal (UTF-8 erase) is a property of
    // the terminal, not a mode to reset.
    t.c_iflag = defaults.c_iflag | (t.c_iflag & IUTF8);
    // The masked flags are or-ed in, so each ends up on if it was on before or is on in the
    // defaults. Local flags outside the mask, such as ECHONL, take the default value.
    t.c_lflag = defaults.c_lflag | (t.c_lflag & (ECHOKE | ECHOE | ECHOK | ECHOPRT | ECHOCTL | TOSTOP | NOFLSH));
    t.c_oflag = defaults.c_oflag;
    state.termios_changed = true;
}

// Looks up the word without its '-', then checks negation and value before running the action. For
// a row with NEEDS_VALUE the cursor ends on the value; otherwise it stays on the keyword.
int find_keyword(char**& cursor, TermState& state)
{
    std::string_view name = *cursor;
    // Set for each word looked up, even one that is not a keyword, so no action sees the sign of
    // an earlier argument.
    state.negated = name.starts_with('-');
    if (state.negated)
        name.remove_prefix(1);

    auto row = std::lower_bound(std::begin(keywords), std::end(keywords), name,
                                [](const Keyword& k, std::string_view n) { return std::string_view(k.name) < n; });
    if (row == std::end(keywords) || std::string_view(row->name) != name)
        return NOT_FOUND;

    // A known keyword with a '-' it does not allow, such as "-size", ends in FAILED here instead
    // of NOT_FOUND.
    if (state.negated && !(row->flags & ALLOWS_NEGATION)) {
        warnx("illegal option -- -%s", row->name);
        print_usage();
        return FAILED;
    }
    if (row->flags & NEEDS_VALUE) {
        if (cursor[1] == nullptr) {
            warnx("option requires an argument -- %s", row->name);
            print_usage();
            return FAILED;
        }
        state.value_argument = *++cursor;
    }
    row->action(state);
    return FOUND;
}

} // namespace termset
