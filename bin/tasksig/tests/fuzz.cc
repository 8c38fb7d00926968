// Fuzz target: tasksig's criterion lists (-U, -G, -u, -P, -g, -t, -s, -j,
// -c), its pidfile (-F) and the signal named by a first argument. The first
// byte picks which; the rest is the option's value or the pidfile's
// contents. The program's file is built in with its main function renamed,
// and every way it can end (err, errx, exit) throws instead, so that the
// steps can be called again.
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <regex.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/ask.h"
#include "host/flush.h"
#include "host/getopt.h"
#include "host/procinfo.h"
#include "host/progname.h"
#include "host/signals.h"

namespace {
// Carries the status of an ending run up the stack, from end_run to the catch in
// LLVMFuzzerTestOneInput, which checks it.
struct Ended {
    int status;
};
[[noreturn]] void end_run(int status) { throw Ended{status}; }
} // namespace

// These macros come after the system headers above, so the declarations of exit and err there keep
// their names and only calls in the included program are rewritten.
#define exit(status) end_run(status)
// The message is printed before the throw, while errno still holds the cause. The do-while makes
// the macro one statement, so it also works in an if without braces.
#define err(status, ...)                                                                                               \
    do {                                                                                                               \
        warn(__VA_ARGS__);                                                                                             \
        end_run(status);                                                                                               \
    } while (0)
#define errx(status, ...)                                                                                              \
    do {                                                                                                               \
        warnx(__VA_ARGS__);                                                                                            \
        end_run(status);                                                                                               \
    } while (0)
#define main tasksig_main
#include "../tasksig.cc"
#undef main
#undef exit
#undef err
#undef errx

namespace {

// Empty until the first pidfile input. It lives outside the function because settings and the exit
// handler use it after the block that fills it.
std::string pidfile_path;

void remove_pidfile() { unlink(pidfile_path.c_str()); }

// Takes the head by reference and leaves it null, so the next input starts with an empty list.
void free_list(MatchItem*& list)
{
    while (list) {
        MatchItem* next = list->next;
        free(list->name);
        free(list);
        list = next;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    struct Choice {
        MatchItem** list;
        ListKind kind;
    };
    const Choice choices[] = {
        {&real_user_list, KIND_USER}, {&real_group_list, KIND_GROUP}, {&effective_user_list, KIND_USER},
        {&parent_list, KIND_GENERIC}, {&pgrp_list, KIND_PGRP},        {&tty_list, KIND_TTY},
        {&session_list, KIND_SID},    {&jail_list, KIND_JAIL},        {&class_list, KIND_CLASS},
    };
    constexpr unsigned CHOICES = sizeof choices / sizeof choices[0];
    // With nine lists this is a remainder by 11: 0 to 8 pick a list, 9 the pidfile and 10 the
    // signal. Byte 20 gives 9, the pidfile.
    unsigned pick = data[0] % (CHOICES + 2);
    try {
        if (pick < CHOICES) {
            // An option's value is a C string, so bytes after a NUL would never be parsed.
            if (text.find('\0') != std::string::npos)
                return 0;
            parse_match_list(*choices[pick].list, choices[pick].kind, text.c_str());
        } else if (pick == CHOICES) {
            if (pidfile_path.empty()) {
                const char* tmp = getenv("TMPDIR");
                // The pid in the name keeps fuzzers running side by side off each other's file.
                pidfile_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tasksig-fuzz." + std::to_string(getpid());
                atexit(remove_pidfile);
            }
            int fd = open(pidfile_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                std::abort();
            close(fd);
            settings.pidfile_path = pidfile_path.c_str();
            read_pidfile();
            // Reached only when read_pidfile accepted the contents; a file holding "3" has to end
            // in a throw instead.
            if (settings.pid_from_file < 5)
                std::abort();
        } else {
            if (text.find('\0') != std::string::npos)
                return 0;
            int sig = signal_from_text(text.c_str());
            if (sig < -1)
                std::abort();
        }
    } catch (const Ended& ended) {
        // Refusing bad input is a normal result, but only with these two statuses; another one
        // counts as a crash.
        if (ended.status != STATUS_BADUSAGE && ended.status != STATUS_ERROR)
            std::abort();
    }
    // Runs after a throw too, which frees lists left half built.
    for (const Choice& c : choices)
        free_list(*c.list);
    settings = Settings{};
    return 0;
}
