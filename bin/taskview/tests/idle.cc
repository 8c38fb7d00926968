// A test child that waits for a signal; with "-n NAME" first it renames its
// command and with "-z" it leaves a zombie child behind.
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "-n") == 0 && i + 1 < argc)
            prctl(PR_SET_NAME, argv[++i]);
        else if (strcmp(argv[i], "-z") == 0 && fork() == 0)
            _exit(0);
    }
    for (;;)
        pause();
}
