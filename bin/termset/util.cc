#include <cstdio>
#include <err.h>
#include <sys/stat.h>
#include <unistd.h>

#include "termset.h"

namespace termset {

// Output going to another terminal than the diagnostics usually means the
// user redirected it and is changing the wrong terminal.
void warn_if_redirected()
{
    struct stat out, error;
    if (isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
        fstat(STDERR_FILENO, &error) == 0 && out.st_rdev != error.st_rdev)
        warnx("stdout appears redirected, but stdin is the control descriptor");
}

void print_usage() { std::fputs("usage: termset [-a | -e | -g] [-f file] [arguments]\n", stderr); }

} // namespace termset
