// herepath: print the name of the working directory, physical by default or
// the shell's logical PWD with -L when it really names this directory.

#include <cstdio>
#include <cstdlib>
#include <err.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/flush.h"
#include "host/getopt.h"
#include "host/samefile.h"

namespace {

[[noreturn]] void usage()
{
    std::fputs("usage: herepath [-L | -P]\n", stderr);
    std::exit(1);
}

// PWD when it is absolute and names the same directory as ".", else nullptr.
const char* logical_name()
{
    const char* pwd = std::getenv("PWD");
    struct stat named, here;
    if (pwd == nullptr || pwd[0] != '/' || stat(pwd, &named) < 0 || stat(".", &here) < 0)
        return nullptr;
    if (!host::same_file(named, here))
        return nullptr;
    return pwd;
}

int print_name(const char* name)
{
    std::printf("%s\n", name);
    return host::finish_stdout(0);
}

} // namespace

int main(int argc, char* argv[])
{
    bool logical = false;
    int ch;
    while ((ch = host::getopt(argc, argv, "LP")) != -1) {
        switch (ch) {
        case 'L': logical = true; break;
        case 'P': logical = false; break;
        default: usage();
        }
    }
    if (host::optind != argc)
        usage();

    if (logical) {
        if (const char* name = logical_name())
            return print_name(name);
    }
    char* physical = getcwd(nullptr, 0);
    if (physical == nullptr)
        err(1, ".");
    return print_name(physical);
}
