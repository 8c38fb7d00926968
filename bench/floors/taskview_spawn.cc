// Fixture for the process-listing benchmarks: `floor-taskview_spawn COUNT
// PIDFILE` starts a holder in the background with COUNT sleeping children,
// each with an argument list of about 1 KB, and writes the holder's pid to
// PIDFILE once all are running. The children end with the holder, which
// ends when killed or after ten minutes.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "child") == 0) {
        // Tell the holder this child runs with its final argument list.
        if (write(3, "x", 1) != 1)
            return 1;
        close(3);
        for (;;)
            pause();
    }
    if (argc != 3) {
        fprintf(stderr, "usage: %s COUNT PIDFILE\n", argv[0]);
        return 2;
    }
    int count = atoi(argv[1]);
    const char* pidfile = argv[2];
    int ready[2];
    if (pipe(ready) != 0)
        return 1;
    pid_t holder = fork();
    if (holder < 0)
        return 1;
    if (holder > 0) {
        close(ready[1]);
        char c;
        if (read(ready[0], &c, 1) != 1)
            return 1;
        FILE* f = fopen(pidfile, "w");
        if (!f)
            return 1;
        fprintf(f, "%d\n", holder);
        return fclose(f) == 0 ? 0 : 1;
    }
    close(ready[0]);
    setsid();
    int up[2];
    if (pipe(up) != 0)
        return 1;
    std::string payload(1000, 'a');
    for (int i = 0; i < count; ++i) {
        pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() == 1)
                _exit(0);
            dup2(up[1], 3);
            std::string arg = std::to_string(i) + "-" + payload;
            execl("/proc/self/exe", "taskview-bench-child", "child", arg.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    close(up[1]);
    // Ready once every child has reported from its own program.
    for (int started = 0; started < count;) {
        char buf[512];
        ssize_t n = read(up[0], buf, sizeof buf);
        if (n <= 0)
            return 1;
        started += static_cast<int>(n);
    }
    close(up[0]);
    if (write(ready[1], "x", 1) != 1)
        return 1;
    close(ready[1]);
    signal(SIGCHLD, SIG_IGN);
    alarm(600);
    for (;;)
        pause();
}
