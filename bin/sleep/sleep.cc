// sleep: wait for the given number of seconds (fractions allowed). An
// information request reports the time left and the wait goes on.

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <err.h>
#include <unistd.h>

#include "host/signals.h"
#include "host/stream_sandbox.h"

namespace {

volatile sig_atomic_t report_requested = 0;

void on_information_request(int) { report_requested = 1; }

[[noreturn]] void usage()
{
    std::fputs("usage: sleep seconds\n", stderr);
    std::exit(1);
}

// The operand as a number: one double and nothing after it but blanks.
// "nan" converts too but names no length of time, so it is refused.
bool parse_seconds(const char* text, double* seconds)
{
    char rest[2];
    return std::sscanf(text, "%lf%1s", seconds, rest) == 1 && !std::isnan(*seconds);
}

} // namespace

int main(int argc, char* argv[])
{
    if (host::enter_stream_sandbox() < 0)
        err(1, "capsicum");

    double seconds = 0;
    if (argc != 2 || !parse_seconds(argv[1], &seconds))
        usage();
    if (seconds > 2147483647.0)
        usage();
    if (seconds <= 0)
        return 0;

    timespec left;
    left.tv_sec = static_cast<time_t>(seconds);
    left.tv_nsec = static_cast<long>((seconds - static_cast<double>(left.tv_sec)) * 1e9);
    const int asked = static_cast<int>(left.tv_sec);

    struct sigaction action = {};
    action.sa_handler = on_information_request;
    sigemptyset(&action.sa_mask);
    if (sigaction(host::SIGINFO, &action, nullptr) < 0)
        err(1, "sigaction");

    while (nanosleep(&left, &left) < 0) {
        if (report_requested) {
            warnx("about %d second(s) left out of the original %d", static_cast<int>(left.tv_sec), asked);
            report_requested = 0;
        } else if (errno != EINTR) {
            err(1, "nanosleep");
        }
    }
    return 0;
}
