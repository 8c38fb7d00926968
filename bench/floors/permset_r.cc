// Floor for changing the modes of a tree: getdents64 and fchmodat of every
// entry through directory descriptors.
//   floor-permset_r DIR MODE      sets MODE (octal) on DIR and everything in it
//   floor-permset_r files DIR MODE   sets MODE on the regular files only
//                                 (resets the fixture between runs)
//   floor-permset_r status DIR MODE  takes each entry's status first and
//                                 changes only entries whose bits differ
//                                 (the least a mode change that leaves
//                                 unchanged files alone can do)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

mode_t mode;
bool files_only;
bool with_status;

int change(int dir, const char* name)
{
    if (with_status) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) < 0)
            return -1;
        if ((st.st_mode & 07777) == mode)
            return 0;
    }
    return fchmodat(dir, name, mode, 0);
}

int change_contents(int dir)
{
    char buf[1 << 15];
    for (;;) {
        ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0)
            return n < 0 ? -1 : 0;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent64*>(buf + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            if (d->d_type == DT_DIR) {
                if (!files_only && change(dir, d->d_name) < 0)
                    return -1;
                int sub = openat(dir, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0 || change_contents(sub) < 0)
                    return -1;
                close(sub);
            } else if (d->d_type == DT_REG && change(dir, d->d_name) < 0) {
                return -1;
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && (!strcmp(argv[1], "files") || !strcmp(argv[1], "status"))) {
        files_only = !strcmp(argv[1], "files");
        with_status = !files_only;
        ++argv;
        --argc;
    }
    if (argc != 3)
        return 2;
    mode = static_cast<mode_t>(strtol(argv[2], nullptr, 8));
    if (!files_only && chmod(argv[1], mode) < 0)
        return perror(argv[1]), 1;
    int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir < 0 || change_contents(dir) < 0)
        return perror(argv[1]), 1;
    return 0;
}
