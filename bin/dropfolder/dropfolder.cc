// dropfolder: remove empty directories and, with -p, the directories named
// above them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

#include "host/flush.h"
#include "host/getopt.h"

namespace {

bool verbose = false; // -v

[[noreturn]] void usage()
{
    std::fputs("usage: dropfolder [-pv] directory ...\n", stderr);
    std::exit(1);
}

void print_removed(const char* name)
{
    if (verbose)
        std::printf("%s\n", name);
}

// Removes each parent named in `path`, innermost first, cutting the text in
// place. Stops at the first failure (returns 1) or at the root.
int remove_parents(char* path)
{
    size_t end = std::strlen(path);
    while (end > 1 && path[end - 1] == '/')
        end--;
    path[end] = '\0';
    for (;;) {
        char* slash = std::strrchr(path, '/');
        if (slash == nullptr)
            return 0;
        size_t cut = static_cast<size_t>(slash - path);
        while (cut > 0 && path[cut - 1] == '/')
            cut--;
        path[cut] = '\0';
        if (cut == 0)
            return 0; // only the root is left
        if (rmdir(path) < 0) {
            warn("%s", path);
            return 1;
        }
        print_removed(path);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    bool parents = false;
    int ch;
    while ((ch = host::getopt(argc, argv, "pv")) != -1) {
        switch (ch) {
        case 'p': parents = true; break;
        case 'v': verbose = true; break;
        default: usage();
        }
    }
    argc -= host::optind;
    argv += host::optind;
    if (argc <= 0) // also an empty argument vector
        usage();

    int status = 0;
    for (int i = 0; i < argc; i++) {
        if (rmdir(argv[i]) < 0) {
            warn("%s", argv[i]);
            status = 1;
            continue;
        }
        print_removed(argv[i]);
        if (parents)
            status |= remove_parents(argv[i]);
    }
    return host::finish_stdout(status);
}
