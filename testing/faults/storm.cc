// storm SECONDS: forks short-lived children (named "fzstormkid") for that
// long, at most 64 alive at once, so that process lists taken meanwhile see
// processes appear and vanish. Itself named "fzstorm"; exits 0.
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? std::atof(argv[1]) : 1;
    prctl(PR_SET_NAME, "fzstorm");
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int alive = 0;
    for (unsigned n = 0;; ++n) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9 > seconds)
            break;
        while (alive > 0 && waitpid(-1, nullptr, alive >= 64 ? 0 : WNOHANG) > 0)
            --alive;
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_NAME, "fzstormkid");
            usleep(n % 7 * 300);
            _exit(0);
        }
        if (pid > 0)
            ++alive;
    }
    while (waitpid(-1, nullptr, 0) > 0) { }
    return 0;
}
