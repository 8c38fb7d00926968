// Mode words: one flag, or a small group of flags, of one flag word each.
#include <cstring>

#include "termset.h"

namespace termset {

namespace {

// One accepted word and its effect on a single flag word. A leading '-' is part of the word, not
// an operator, so each negated form needs its own row; this lets "decctlq" clear IXANY and
// "-decctlq" set it, and lets "-evenp" choose eight bits rather than just reverse "evenp".
struct ModeWord {
    const char* word;
    // Bits to turn on, applied after clear, so a bit named in both masks ends up on.
    tcflag_t set;
    // Bits to turn off first. A field of several bits, such as CSIZE or TABDLY, must be named
    // whole, or the old value mixes with the new. With CS6 as 0x10 and CS8 as 0x30, as on Linux
    // for x86, or-ing CS6 into a cs8 word would leave it at cs8.
    tcflag_t clear;
};

// This host has one flag for both directions of hardware flow control, so
// ctsflow and rtsflow name it too; it has no DSR, DTR or carrier flow
// control, no alternate word erase and no status key, and their words are
// not accepted.
// clang-format off
constexpr ModeWord control_modes[] = {
    {"cs5", CS5, CSIZE},
    {"cs6", CS6, CSIZE},
    {"cs7", CS7, CSIZE},
    {"cs8", CS8, CSIZE},
    {"cstopb", CSTOPB, 0},
    {"-cstopb", 0, CSTOPB},
    {"cread", CREAD, 0},
    {"-cread", 0, CREAD},
    {"parenb", PARENB, 0},
    {"-parenb", 0, PARENB},
    {"parodd", PARODD, 0},
    {"-parodd", 0, PARODD},
    {"parity", PARENB | CS7, PARODD | CSIZE},
    {"-parity", CS8, PARENB | PARODD | CSIZE},
    {"evenp", PARENB | CS7, PARODD | CSIZE},
    {"-evenp", CS8, PARENB | PARODD | CSIZE},
    {"oddp", PARENB | PARODD | CS7, CSIZE},
    {"-oddp", CS8, PARENB | PARODD | CSIZE},
    {"pass8", CS8, PARENB | PARODD | CSIZE},
    {"-pass8", PARENB | CS7, PARODD | CSIZE},
    {"hupcl", HUPCL, 0},
    {"-hupcl", 0, HUPCL},
    {"hup", HUPCL, 0},
    {"-hup", 0, HUPCL},
    {"clocal", CLOCAL, 0},
    {"-clocal", 0, CLOCAL},
    {"crtscts", CRTSCTS, 0},
    {"-crtscts", 0, CRTSCTS},
    {"ctsflow", CRTSCTS, 0},
    {"-ctsflow", 0, CRTSCTS},
    {"rtsflow", CRTSCTS, 0},
    {"-rtsflow", 0, CRTSCTS},
};
// clang-format on

// clang-format off
constexpr ModeWord input_modes[] = {
    {"ignbrk", IGNBRK, 0},
    {"-ignbrk", 0, IGNBRK},
    {"brkint", BRKINT, 0},
    {"-brkint", 0, BRKINT},
    {"ignpar", IGNPAR, 0},
    {"-ignpar", 0, IGNPAR},
    {"parmrk", PARMRK, 0},
    {"-parmrk", 0, PARMRK},
    {"inpck", INPCK, 0},
    {"-inpck", 0, INPCK},
    {"istrip", ISTRIP, 0},
    {"-istrip", 0, ISTRIP},
    {"inlcr", INLCR, 0},
    {"-inlcr", 0, INLCR},
    {"igncr", IGNCR, 0},
    {"-igncr", 0, IGNCR},
    {"icrnl", ICRNL, 0},
    {"-icrnl", 0, ICRNL},
    {"ixon", IXON, 0},
    {"-ixon", 0, IXON},
    {"flow", IXON, 0},
    {"-flow", 0, IXON},
    {"ixoff", IXOFF, 0},
    {"-ixoff", 0, IXOFF},
    {"tandem", IXOFF, 0},
    {"-tandem", 0, IXOFF},
    {"ixany", IXANY, 0},
    {"-ixany", 0, IXANY},
    {"decctlq", 0, IXANY},
    {"-decctlq", IXANY, 0},
    {"imaxbel", IMAXBEL, 0},
    {"-imaxbel", 0, IMAXBEL},
};
// clang-format on

// clang-format off
constexpr ModeWord local_modes[] = {
    {"echo", ECHO, 0},
    {"-echo", 0, ECHO},
    {"echoe", ECHOE, 0},
    {"-echoe", 0, ECHOE},
    {"crterase", ECHOE, 0},
    {"-crterase", 0, ECHOE},
    {"crtbs", ECHOE, 0},
    {"-crtbs", 0, ECHOE},
    {"echok", ECHOK, 0},
    {"-echok", 0, ECHOK},
    {"echoke", ECHOKE, 0},
    {"-echoke", 0, ECHOKE},
    {"crtkill", ECHOKE, 0},
    {"-crtkill", 0, ECHOKE},
    {"iexten", IEXTEN, 0},
    {"-iexten", 0, IEXTEN},
    {"echonl", ECHONL, 0},
    {"-echonl", 0, ECHONL},
    {"echoctl", ECHOCTL, 0},
    {"-echoctl", 0, ECHOCTL},
    {"ctlecho", ECHOCTL, 0},
    {"-ctlecho", 0, ECHOCTL},
    {"echoprt", ECHOPRT, 0},
    {"-echoprt", 0, ECHOPRT},
    {"prterase", ECHOPRT, 0},
    {"-prterase", 0, ECHOPRT},
    {"isig", ISIG, 0},
    {"-isig", 0, ISIG},
    {"icanon", ICANON, 0},
    {"-icanon", 0, ICANON},
    {"noflsh", NOFLSH, 0},
    {"-noflsh", 0, NOFLSH},
    {"tostop", TOSTOP, 0},
    {"-tostop", 0, TOSTOP},
    {"flusho", FLUSHO, 0},
    {"-flusho", 0, FLUSHO},
    {"pendin", PENDIN, 0},
    {"-pendin", 0, PENDIN},
    {"crt", ECHOE | ECHOKE | ECHOCTL, ECHOK | ECHOPRT},
    {"-crt", ECHOK, ECHOE | ECHOKE | ECHOCTL},
    {"newcrt", ECHOE | ECHOKE | ECHOCTL, ECHOK | ECHOPRT},
    {"-newcrt", ECHOK, ECHOE | ECHOKE | ECHOCTL},
};
// clang-format on

// The tab field has four values here; tab expansion is TAB3.
// clang-format off
constexpr ModeWord output_modes[] = {
    {"opost", OPOST, 0},
    {"-opost", 0, OPOST},
    {"litout", 0, OPOST},
    {"-litout", OPOST, 0},
    {"onlcr", ONLCR, 0},
    {"-onlcr", 0, ONLCR},
    {"ocrnl", OCRNL, 0},
    {"-ocrnl", 0, OCRNL},
    {"tabs", 0, TABDLY},
    {"-tabs", TAB3, TABDLY},
    {"oxtabs", TAB3, TABDLY},
    {"-oxtabs", 0, TABDLY},
    {"tab0", 0, TABDLY},
    {"tab3", TAB3, TABDLY},
    {"onocr", ONOCR, 0},
    {"-onocr", 0, ONOCR},
    {"onlret", ONLRET, 0},
    {"-onlret", 0, ONLRET},
};
// clang-format on

template <size_t N>
bool apply(const ModeWord (&table)[N], const char* word, tcflag_t& flags)
{
    // A linear scan, so unlike the keyword and control character tables these need no sorting, and
    // related words can stay together.
    for (const ModeWord& row : table) {
        // Comparing the first character spares most strcmp calls. An empty word matches nothing,
        // since no row's word is empty.
        if (row.word[0] == word[0] && std::strcmp(row.word, word) == 0) {
            // Bits in neither mask keep their value. For "parity" on a word with CS8 and PARODD,
            // clearing PARODD and CSIZE removes both, and PARENB with CS7 then goes in; CREAD,
            // HUPCL and the rest stay as they were.
            flags = (flags & ~row.clear) | row.set;
            return true;
        }
    }
    return false;
}

} // namespace

// Mode words take no value, so cursor is only read and stays on the word in either outcome.
int find_mode_word(char**& cursor, TermState& state)
{
    termios& t = state.settings;
    const char* word = *cursor;
    // Each table is tied to its own flag word, so a row placed in the wrong table would change
    // unrelated bits. The || stops at the first match, so one argument alters at most one flag
    // word.
    if (apply(control_modes, word, t.c_cflag) || apply(input_modes, word, t.c_iflag) ||
        apply(local_modes, word, t.c_lflag) || apply(output_modes, word, t.c_oflag)) {
        // Set on any match, even when the flags already had the requested value.
        state.termios_changed = true;
        return FOUND;
    }
    return NOT_FOUND;
}

} // namespace termset
