// The first process of a test sandbox's pid namespace. It only keeps the
// namespace alive, under a fixed name, and leaves the orphans it inherits to
// the kernel to reap.
#include <csignal>
#include <unistd.h>

int main()
{
    signal(SIGCHLD, SIG_IGN);
    for (;;)
        pause();
}
