// termset: print and change the settings of a terminal.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/flush.h"
#include "host/getopt.h"
#include "host/strtonum.h"
#include "host/termspeed.h"
#include "termset.h"

namespace termset {

namespace {

// True for an argument made only of option letters, such as -e or -ag:
// -echo or -extproc end the options.
bool looks_like_options(const char* arg) { return std::strspn(arg, "-aefg") == std::strlen(arg); }

// A bare number sets both speeds.
int set_speed(const char* arg, TermState& state)
{
    const char* problem = nullptr;
    long long rate = host::strtonum(arg, 0, 4294967295LL, &problem);
    if (problem != nullptr) {
        warn("speed");
        return FAILED;
    }
    host::cfsetospeed(&state.settings, static_cast<speed_t>(rate));
    host::cfsetispeed(&state.settings, static_cast<speed_t>(rate));
    state.termios_changed = true;
    return FOUND;
}

int apply_argument(char**& cursor, TermState& state)
{
    int found;
    if ((found = find_keyword(cursor, state)) != NOT_FOUND)
        return found;
    if ((found = find_control_char(cursor, state)) != NOT_FOUND)
        return found;
    if ((found = find_mode_word(cursor, state)) != NOT_FOUND)
        return found;
    const char* arg = *cursor;
    if (std::isdigit(static_cast<unsigned char>(arg[0])))
        return set_speed(arg, state);
    if (std::strncmp(arg, "gfmt1", 5) == 0) {
        if (read_saved_state(state.settings, arg + 5) == FAILED)
            return FAILED;
        state.termios_changed = true;
        return FOUND;
    }
    warnx("illegal option -- %s", arg);
    print_usage();
    return FAILED;
}

// Writes back what the arguments changed: the line discipline, then the
// attributes, then the window size.
int write_back(const TermState& state)
{
    if (state.discipline_requested) {
        int discipline = 0; // the terminal discipline
        if (ioctl(state.fd, TIOCSETD, &discipline) < 0) {
            warn("TIOCSETD");
            return 1;
        }
    }
    if (state.termios_changed && host::tcsetattr(state.fd, TCSANOW, &state.settings) < 0) {
        warn("tcsetattr");
        return 1;
    }
    if (state.window_changed && ioctl(state.fd, TIOCSWINSZ, &state.window) < 0)
        warn("TIOCSWINSZ");
    return 0;
}

} // namespace

int apply_arguments(char** args, TermState& state)
{
    state.termios_changed = false;
    state.window_changed = false;
    for (char** cursor = args; *cursor != nullptr; ++cursor)
        if (apply_argument(cursor, state) == FAILED)
            return 1;
    return 0;
}

int termset_main(int argc, char** argv)
{
    TermState state;
    const char* label = "stdin";
    int display_format = FORMAT_UNSET;

    host::opterr = 0;
    while (host::optind < argc && looks_like_options(argv[host::optind])) {
        int ch = host::getopt(argc, argv, "aef:g");
        if (ch == 'a') {
            display_format = FORMAT_LIST;
        } else if (ch == 'e') {
            display_format = FORMAT_COLUMNS;
        } else if (ch == 'g') {
            display_format = FORMAT_SAVED;
        } else if (ch == 'f') {
            // Never the caller's controlling terminal: a session leader
            // that gained one would hang it up for everyone when it exits.
            int fd = open(host::optarg, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (fd < 0)
                err(1, "%s", host::optarg);
            if (state.fd != 0)
                close(state.fd);
            state.fd = fd;
            label = host::optarg;
        } else {
            break;
        }
    }
    char** args = argv + host::optind;

    if (host::tcgetattr(state.fd, &state.settings) < 0)
        errx(1, "%s isn't a terminal", label);
    if (ioctl(state.fd, TIOCGETD, &state.line_discipline) < 0)
        err(1, "TIOCGETD");
    if (ioctl(state.fd, TIOCGWINSZ, &state.window) < 0)
        warn("TIOCGWINSZ");
    warn_if_redirected();

    if (display_format == FORMAT_SAVED)
        print_saved_state(state.settings);
    else if (display_format != FORMAT_UNSET || *args == nullptr)
        print_settings(state.settings, state.window, state.line_discipline, display_format);

    if (apply_arguments(args, state) != 0)
        return 1;
    // Everything printed must have reached its reader before the terminal
    // is changed: a run that fails changes nothing.
    if (host::finish_stdout(0) != 0)
        return 1;
    return write_back(state);
}

} // namespace termset
