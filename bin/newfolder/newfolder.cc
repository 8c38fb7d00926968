// newfolder: make directories, optionally with their missing parents and an
// explicit mode.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <libgen.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "host/flush.h"
#include "host/getopt.h"
#include "host/mode.h"

namespace {

constexpr mode_t ALL_ACCESS = S_IRWXU | S_IRWXG | S_IRWXO;

struct Settings {
    const char* mode_expression = nullptr; // -m, the last one counts
    bool parents = false;                  // -p
    bool verbose = false;                  // -v
    mode_t mode = ALL_ACCESS;              // mode of each operand's directory
};

Settings settings;

[[noreturn]] void usage()
{
    std::fputs("usage: newfolder [-pv] [-m mode] directory_name ...\n", stderr);
    std::exit(64);
}

void print_created(const char* name)
{
    if (settings.verbose)
        std::printf("%s\n", name);
}

// How a walk over an operand's components ended.
enum WalkResult { WALK_FAILED, WALK_CREATED, WALK_EXISTED };

// Creates every missing component of `path` (which is cut in place at each
// slash while its prefix is made). Intermediate directories are made with
// owner write and search permission whatever the umask, so the walk can go
// on inside them; the last one gets `last_mode` under the caller's umask.
WalkResult build_path(char* path, mode_t last_mode)
{
    WalkResult result = WALK_CREATED;
    mode_t saved_umask = 0;
    bool first = true;
    bool last = false;
    char* p = path;
    if (*p == '/')
        p++;
    for (; !last; p++) {
        if (*p == '\0')
            last = true;
        else if (*p != '/')
            continue;
        *p = '\0';
        if (!last && p[1 + std::strspn(p + 1, "/")] == '\0')
            last = true; // trailing slashes end the walk here
        if (first) {
            saved_umask = umask(0);
            umask(saved_umask & ~(S_IWUSR | S_IXUSR));
            first = false;
        }
        if (last)
            umask(saved_umask);
        if (mkdir(path, last ? last_mode : ALL_ACCESS) < 0) {
            int error = errno;
            struct stat st;
            if (error != EEXIST && error != EISDIR) {
                result = WALK_FAILED;
            } else if (stat(path, &st) < 0) {
                error = errno;
                result = WALK_FAILED;
            } else if (!S_ISDIR(st.st_mode)) {
                error = last ? EEXIST : ENOTDIR;
                result = WALK_FAILED;
            } else if (last) {
                result = WALK_EXISTED;
            }
            if (result == WALK_FAILED) {
                errno = error;
                warn("%s", path);
                break;
            }
        } else {
            print_created(path);
        }
        if (!last)
            *p = '/';
    }
    if (!first && !last)
        umask(saved_umask);
    return result;
}

// Makes one operand; returns 0, or 1 after reporting a failure.
int make_directory(char* name)
{
    if (settings.parents) {
        switch (build_path(name, settings.mode)) {
        case WALK_FAILED: return 1;
        case WALK_EXISTED: return 0;
        case WALK_CREATED: break;
        }
    } else {
        if (mkdir(name, settings.mode) < 0) {
            int error = errno;
            if (error == ENOTDIR || error == ENOENT) {
                std::string parent = name;
                const char* parent_name = dirname(parent.data());
                errno = error;
                warn("%s", parent_name);
            } else {
                warn("%s", name);
            }
            return 1;
        }
        print_created(name);
    }
    // The umask must not narrow an explicit mode.
    if (settings.mode_expression != nullptr && chmod(name, settings.mode) < 0) {
        warn("%s", name);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    int ch;
    while ((ch = host::getopt(argc, argv, "m:pv")) != -1) {
        switch (ch) {
        case 'm': settings.mode_expression = host::optarg; break;
        case 'p': settings.parents = true; break;
        case 'v': settings.verbose = true; break;
        default: usage();
        }
    }
    argc -= host::optind;
    argv += host::optind;
    if (argc <= 0) // also an empty argument vector
        usage();

    if (settings.mode_expression != nullptr) {
        auto change = host::setmode(settings.mode_expression);
        if (!change)
            errx(1, "invalid file mode: %s", settings.mode_expression);
        settings.mode = host::getmode(*change, ALL_ACCESS);
    }

    int status = 0;
    for (int i = 0; i < argc; i++)
        status |= make_directory(argv[i]);
    return host::finish_stdout(status);
}
