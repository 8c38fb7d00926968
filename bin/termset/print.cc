// The settings display: header, flag groups and control characters.
#include <cstdio>
#include <cstring>

#include "host/termspeed.h"
#include "termset.h"

namespace termset {

namespace {

// Line disciplines with names of their own.
constexpr int TTYDISC = 0;
// These match the Linux discipline numbers; print_settings shows other nonzero ones by number.
constexpr int SLIPDISC = 1; // N_SLIP
constexpr int PPPDISC = 3;  // N_PPP

// Characters on the current output line, where 0 means that the next item starts a line. Shared by
// start_group and put_item; output that bypasses them must first end the open line, as the column
// display does.
int output_column = 0;
// Printed before the first item of a group, then not again on its continuation lines.
const char* group_label = nullptr;

enum Default { CLEAR, SET };

// normal is the state that the brief display leaves out, so changing it alters what is listed
// there, not any setting.
struct FlagItem {
    const char* word;
    tcflag_t flag;
    Default normal;
};

// Flags this host lacks (alternate word erase, status key, the separate
// flow-control directions, DSR/DTR/carrier flow control) have no items.
constexpr FlagItem local_items[] = {
    {"icanon", ICANON, SET},     {"isig", ISIG, SET},         {"iexten", IEXTEN, SET},     {"echo", ECHO, SET},
    {"echoe", ECHOE, CLEAR},     {"echok", ECHOK, CLEAR},     {"echoke", ECHOKE, CLEAR},   {"echonl", ECHONL, CLEAR},
    {"echoctl", ECHOCTL, CLEAR}, {"echoprt", ECHOPRT, CLEAR}, {"noflsh", NOFLSH, CLEAR},   {"tostop", TOSTOP, CLEAR},
    {"flusho", FLUSHO, CLEAR},   {"pendin", PENDIN, CLEAR},   {"extproc", EXTPROC, CLEAR},
};

constexpr FlagItem input_items[] = {
    {"istrip", ISTRIP, CLEAR}, {"icrnl", ICRNL, SET},   {"inlcr", INLCR, CLEAR}, {"igncr", IGNCR, CLEAR},
    {"ixon", IXON, SET},       {"ixoff", IXOFF, CLEAR}, {"ixany", IXANY, SET},   {"imaxbel", IMAXBEL, SET},
    {"ignbrk", IGNBRK, CLEAR}, {"brkint", BRKINT, SET}, {"inpck", INPCK, CLEAR}, {"ignpar", IGNPAR, CLEAR},
    {"parmrk", PARMRK, CLEAR},
};

// The output and control tables are split because the tab and size words, which come from fields
// of several bits, are printed between the parts.
constexpr FlagItem output_items_before_tabs[] = {
    {"opost", OPOST, SET},
    {"onlcr", ONLCR, SET},
    {"ocrnl", OCRNL, CLEAR},
};
constexpr FlagItem output_items_after_tabs[] = {
    {"onocr", ONOCR, CLEAR},
    {"onlret", ONLRET, CLEAR},
};

constexpr FlagItem control_items_before_size[] = {{"cread", CREAD, SET}};
constexpr FlagItem control_items_after_parenb[] = {
    {"parodd", PARODD, CLEAR},
    {"hupcl", HUPCL, SET},
    {"clocal", CLOCAL, CLEAR},
    {"cstopb", CSTOPB, CLEAR},
};

// Only records the label; put_item prints it with the first item. A group whose flags are all at
// their normal state therefore leaves no line at all.
void start_group(const char* label)
{
    if (output_column != 0) {
        std::putchar('\n');
        output_column = 0;
    }
    group_label = label;
}

void put_item(const char* text)
{
    int length = static_cast<int>(std::strlen(text));
    if (output_column == 0) {
        // Counts the label too: "lflags: icanon" sets the column to 14.
        output_column = std::printf("%s: %s", group_label ? group_label : "", text);
    } else if (output_column + length < 73) {
        // With the leading space the line reaches column 73 at most. From column 66 a six-letter
        // word still fits (72 < 73), while a seven-letter one moves to the next line.
        output_column += std::printf(" %s", text);
    } else {
        std::printf("\n\t%s", text);
        // The tab counts as eight columns.
        output_column = length + 8;
    }
}

// An item's word, or the word with a leading '-' when the flag is clear.
void put_flag(const char* word, bool set)
{
    if (set) {
        put_item(word);
    } else {
        // The size passed to strncat leaves room for the '-' already there and the terminating
        // null.
        char negated[32] = "-";
        std::strncat(negated, word, sizeof negated - 2);
        put_item(negated);
    }
}

template <size_t N>
void put_flags(const FlagItem (&items)[N], tcflag_t flags, bool everything)
{
    for (const FlagItem& item : items) {
        // In the brief display an item appears only when it differs from its normal state: a clear
        // ICANON gives "-icanon", a set ECHOE gives "echoe".
        bool set = (flags & item.flag) != 0;
        if (everything || set != (item.normal == SET))
            put_flag(item.word, set);
    }
}

const char* size_word(tcflag_t cflag)
{
    // CSIZE holds just four values, so the default case is CS8.
    switch (cflag & CSIZE) {
    case CS5: return "cs5";
    case CS6: return "cs6";
    case CS7: return "cs7";
    default: return "cs8";
    }
}

const char* tab_word(tcflag_t oflag)
{
    switch (oflag & TABDLY) {
    case TAB0: return "tab0";
    case TAB1: return "tab1";
    case TAB2: return "tab2";
    default: return "tab3";
    }
}

// Shows the characters as a labelled list, or as pairs of lines with names above values. The list
// shows every character; the paired form leaves out those at their default unless the format is
// FORMAT_COLUMNS.
void print_control_chars(const termios& settings, int format)
{
    if (format == FORMAT_LIST) {
        start_group("cchars");
        char item[100];
        for (int i = 0; i < control_char_count; ++i) {
            const ControlChar& row = control_chars[i];
            // Copies the rendered text into item before the next call can reuse the static buffer.
            std::snprintf(item, sizeof item, "%s = %s;", row.name, render_control_char(row, settings.c_cc[row.slot]));
            put_item(item);
        }
        // No later group follows to end this line, and the column must be back at 0 in case the
        // settings are printed again in the same run.
        if (output_column != 0) {
            std::putchar('\n');
            output_column = 0;
        }
        group_label = nullptr;
        return;
    }

    // Ends the open cflags line, because the puts calls below do not go through put_item.
    start_group(nullptr);
    // Nine cells of eight characters and a terminating null.
    char names[9 * 8 + 1] = "";
    char values[9 * 8 + 1] = "";
    int pending = 0;
    for (int i = 0; i < control_char_count; ++i) {
        const ControlChar& row = control_chars[i];
        unsigned char value = settings.c_cc[row.slot];
        if (format != FORMAT_COLUMNS && value == row.default_value)
            continue;
        // A size of 9 writes eight characters and a null, and the next cell starts on that null,
        // so the cells join into one string. The last cell starts at 64 and ends exactly at the
        // buffer's 73 bytes.
        std::snprintf(names + pending * 8, 9, "%-8s", row.name);
        std::snprintf(values + pending * 8, 9, "%-8s", render_control_char(row, value));
        // With all 16 characters shown, the first pair of lines holds nine and the second the
        // other seven.
        if (++pending == 9) {
            std::puts(names);
            std::puts(values);
            pending = 0;
            names[0] = values[0] = '\0';
        }
    }
    if (pending != 0) {
        std::puts(names);
        std::puts(values);
    }
}

} // namespace

void print_settings(const termios& settings, const winsize& window, int line_discipline, int format)
{
    // Relies on the numeric order of the format constants: those from FORMAT_COLUMNS up show each
    // flag and the window size.
    bool everything = format >= FORMAT_COLUMNS;

    // The ordinary terminal discipline is not mentioned; number 2, for instance, gives "#2 disc;
    // ".
    if (line_discipline != TTYDISC) {
        if (line_discipline == PPPDISC)
            std::printf("ppp disc; ");
        else if (line_discipline == SLIPDISC)
            std::printf("slip disc; ");
        else
            std::printf("#%d disc; ", line_discipline);
    }
    speed_t ispeed = host::cfgetispeed(&settings);
    speed_t ospeed = host::cfgetospeed(&settings);
    if (ispeed == ospeed)
        std::printf("speed %u baud;", ispeed);
    else
        std::printf("ispeed %u baud; ospeed %u baud;", ispeed, ospeed);
    if (everything)
        std::printf(" %d rows; %d columns;", window.ws_row, window.ws_col);
    std::putchar('\n');

    start_group("lflags");
    put_flags(local_items, settings.c_lflag, everything);

    start_group("iflags");
    put_flags(input_items, settings.c_iflag, everything);

    start_group("oflags");
    put_flags(output_items_before_tabs, settings.c_oflag, everything);
    // Printed in every format, so the oflags line is present even when the other output flags are
    // normal. The size and parenb words do the same for cflags.
    put_item(tab_word(settings.c_oflag));
    put_flags(output_items_after_tabs, settings.c_oflag, everything);

    start_group("cflags");
    tcflag_t cflag = settings.c_cflag;
    put_flags(control_items_before_size, cflag, everything);
    put_item(size_word(cflag));
    put_flag("parenb", cflag & PARENB);
    put_flags(control_items_after_parenb, cflag, everything);
    // One flag covers both directions of hardware flow control here.
    if (cflag & CRTSCTS)
        put_item("crtscts");
    else if (everything)
        put_item("-crtscts");

    print_control_chars(settings, format);
}

} // namespace termset
