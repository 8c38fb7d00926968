// Floor for showing a terminal's settings: open it, read its attributes,
// discipline and window size, and write one display-sized block.
//
//   floor-termset_show hold SECONDS LINK   opens a pseudo-terminal, points LINK
//                                          at its slave, keeps it SECONDS, exits
//   floor-termset_show show TTY            the floor itself
//   floor-termset_show repeat N PROG ARGS  runs PROG N times, one after another,
//                                          output to /dev/null (single runs of
//                                          a millisecond drown in noise)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/termspeed.h"

static int hold(int seconds, const char* link)
{
    int master, slave;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    if (openpty(&master, &slave, nullptr, nullptr, &size) < 0)
        return 1;
    char name[128];
    if (ttyname_r(slave, name, sizeof name) != 0)
        return 1;
    unlink(link);
    if (symlink(name, link) < 0)
        return 1;
    if (fork() != 0)
        return 0; // the child keeps the terminal open
    setsid();
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    sleep(static_cast<unsigned>(seconds));
    return 0;
}

static int show(const char* path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK);
    termios t;
    int discipline;
    winsize size;
    if (fd < 0 || host::tcgetattr(fd, &t) < 0 || ioctl(fd, TIOCGETD, &discipline) < 0 ||
        ioctl(fd, TIOCGWINSZ, &size) < 0)
        return 1;
    static char block[720];
    std::memset(block, 'x', sizeof block);
    return write(1, block, sizeof block) == static_cast<ssize_t>(sizeof block) ? 0 : 1;
}

static int repeat(int times, char** argv)
{
    for (int i = 0; i < times; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execv(argv[0], argv);
            _exit(127);
        }
        int status;
        if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return 1;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 4 && std::strcmp(argv[1], "repeat") == 0)
        return repeat(std::atoi(argv[2]), argv + 3);
    if (argc == 4 && std::strcmp(argv[1], "hold") == 0)
        return hold(std::atoi(argv[2]), argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "show") == 0)
        return show(argv[2]);
    std::fputs("usage: floor-termset_show hold SECONDS LINK | show TTY | repeat N PROG [ARGS]\n", stderr);
    return 2;
}
