// A test child that waits until a signal ends it. Options, in this order:
//   -n NAME        rename its command
//   -p FILE        hold FILE locked and write its pid into it (a daemon's pidfile)
//   -e PROGRAM ... start PROGRAM with the remaining arguments as its child,
//                  wait for it and end the way it ended
// Any other argument is only part of its argument list.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
            prctl(PR_SET_NAME, argv[++i]);
        } else if (strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            int fd = open(argv[++i], O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || flock(fd, LOCK_EX) != 0 || dprintf(fd, "%d\n", getpid()) < 0)
                return 1;
        } else if (strcmp(argv[i], "-e") == 0 && i + 1 < argc) {
            pid_t child = fork();
            if (child == 0) {
                execv(argv[i + 1], argv + i + 1);
                _exit(127);
            }
            int status;
            if (child < 0 || waitpid(child, &status, 0) != child)
                return 1;
            if (WIFSIGNALED(status)) {
                signal(WTERMSIG(status), SIG_DFL);
                raise(WTERMSIG(status));
            }
            return WEXITSTATUS(status);
        }
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;)
        pause();
}
