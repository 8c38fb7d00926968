// A test child that waits until it is killed. Options, in any order:
//   -n NAME  rename its command
//   -z       leave a zombie child behind
//   -s       spin on the CPU instead of waiting
//   -t       start a small tree: children "kid1" (with a child "grandkid")
//            and "kid2", all ending with it
#include <csignal>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

void child_named(const char* name, bool with_grandchild)
{
    if (fork() != 0)
        return;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, name);
    if (with_grandchild)
        child_named("grandkid", false);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    bool spin = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            prctl(PR_SET_NAME, argv[++i]);
        else if (strcmp(argv[i], "-z") == 0 && fork() == 0)
            _exit(0);
        else if (strcmp(argv[i], "-s") == 0)
            spin = true;
        else if (strcmp(argv[i], "-t") == 0) {
            child_named("kid1", true);
            child_named("kid2", false);
        }
    }
    volatile unsigned long turns = 0;
    while (spin)
        turns = turns + 1;
    for (;;)
        pause();
}
