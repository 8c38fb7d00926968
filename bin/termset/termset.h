// termset: the terminal record one run works on, and the steps that read,
// change and show it.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

namespace termset {

// Display forms, ordered: FORMAT_COLUMNS and above show every flag.
enum DisplayFormat { FORMAT_UNSET = 0, FORMAT_SAVED = 1, FORMAT_COLUMNS = 2, FORMAT_LIST = 3 };

// Results of a lookup step.
enum { NOT_FOUND = 0, FOUND = 1, FAILED = -1 };

struct TermState {
    int fd = 0;
    int line_discipline = 0;
    bool negated = false;
    bool termios_changed = false;
    bool window_changed = false;
    bool discipline_requested = false; // switch back to the terminal discipline at write-back
    const char* value_argument = nullptr;
    termios settings{}; // speeds in c_ispeed/c_ospeed are rates (host/termspeed.h)
    winsize window{};
};

// A control-character name, its slot and the value it normally holds.
struct ControlChar {
    const char* name;
    int slot;
    unsigned char default_value;
};

extern const ControlChar control_chars[];
extern const int control_char_count;

// The lookups of the dispatcher. Each takes the cursor into the argument
// vector (a step that needs a value moves it onto the value) and returns
// FOUND, NOT_FOUND, or FAILED once it has reported the problem.
int find_keyword(char**& cursor, TermState& state);
int find_control_char(char**& cursor, TermState& state);
int find_mode_word(char**& cursor, TermState& state);

// Applies every settings argument of the null-terminated vector to the
// state in memory. Returns 0, or 1 after reporting the first rejected one.
int apply_arguments(char** args, TermState& state);

void reset_to_sane(TermState& state);

// The saved-state line.
// The line with its newline; the buffer holds any record's line.
struct SavedStateLine {
    char text[512];
};
SavedStateLine saved_state_line(const termios& settings);
void print_saved_state(const termios& settings);
int read_saved_state(termios& settings, const char* text);

// Renders a slot value; the text stays valid until the next call.
const char* render_control_char(const ControlChar& row, unsigned char value);

void print_settings(const termios& settings, const winsize& window, int line_discipline, int format);

void warn_if_redirected();
// Writes the usage line; the caller ends the run with status 1.
void print_usage();

// The whole program: options, the terminal, the arguments, the write-back.
int termset_main(int argc, char** argv);

} // namespace termset
