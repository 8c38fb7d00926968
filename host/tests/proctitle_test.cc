// The process title, set in a child so the test's own command line stays.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/proctitle.h"

namespace {

std::string read_self(const char* name)
{
    std::string path = std::string("/proc/self/") + name, text;
    int fd = open(path.c_str(), O_RDONLY);
    char buffer[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return text;
}

// Runs `check` in a child; its failures come back as the exit status
// (the number of the first check that failed).
int in_child(int (*check)())
{
    pid_t pid = fork();
    if (pid == 0)
        _exit(check());
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int long_title()
{
    // Longer than the arguments: it runs on into the environment's room.
    std::string title(300, 't');
    std::string path_before = getenv("PATH") != nullptr ? getenv("PATH") : "";
    std::string name_before = program_invocation_short_name;
    if (host::setproctitle("-%s", title.c_str()) != 0)
        return 1;
    std::string cmdline = read_self("cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) != title)
        return 2;
    const char* path_after = getenv("PATH");
    if (path_after == nullptr || path_before != path_after)
        return 3; // the environment moved intact
    if (name_before != program_invocation_short_name)
        return 4;
    if (read_self("comm") != std::string(15, 't') + "\n")
        return 5;
    // A second, shorter title replaces the first completely.
    if (host::setproctitle("%s@%s", "u1", "10.0.0.1") != 0)
        return 6;
    cmdline = read_self("cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) != name_before + ": u1@10.0.0.1")
        return 7;
    if (read_self("comm") != "u1@10.0.0.1\n")
        return 8;
    return 0;
}

} // namespace

TEST(Proctitle, TitleEnvironmentAndThreadName) { EXPECT_EQ(in_child(long_title), 0); }
