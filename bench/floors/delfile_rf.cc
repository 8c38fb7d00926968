// Floor for removing a tree: getdents64 and unlinkat of every entry through
// directory descriptors, directories after their contents.
//   floor-delfile_rf build DIR   makes the fixture: 20 x 50 directories of
//                                200 files each (200,000 files) below DIR
//   floor-delfile_rf DIR         removes DIR and everything in it
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char buf[1 << 16];

int remove_contents(int dir)
{
    for (;;) {
        ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n <= 0)
            return n < 0 ? -1 : 0;
        // Each batch is handled before the next read; unlinking while
        // reading is safe, the directory offset moves past removed names.
        char local[sizeof buf];
        memcpy(local, buf, static_cast<size_t>(n));
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent64*>(local + off);
            off += d->d_reclen;
            if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
                continue;
            if (d->d_type == DT_DIR) {
                int sub = openat(dir, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0 || remove_contents(sub) < 0)
                    return -1;
                close(sub);
                if (unlinkat(dir, d->d_name, AT_REMOVEDIR) < 0)
                    return -1;
            } else if (unlinkat(dir, d->d_name, 0) < 0) {
                return -1;
            }
        }
    }
}

int build(const std::string& top)
{
    if (mkdir(top.c_str(), 0755) < 0)
        return perror(top.c_str()), 1;
    for (int a = 0; a < 20; ++a) {
        std::string da = top + "/a" + std::to_string(a);
        mkdir(da.c_str(), 0755);
        for (int b = 0; b < 50; ++b) {
            std::string db = da + "/b" + std::to_string(b);
            mkdir(db.c_str(), 0755);
            int fd = open(db.c_str(), O_RDONLY | O_DIRECTORY);
            for (int f = 0; f < 200; ++f) {
                std::string name = "file" + std::to_string(f);
                int file = openat(fd, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (file < 0)
                    return perror(name.c_str()), 1;
                close(file);
            }
            close(fd);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && !strcmp(argv[1], "build"))
        return build(argv[2]);
    if (argc != 2)
        return 2;
    int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (dir < 0 || remove_contents(dir) < 0 || rmdir(argv[1]) < 0)
        return perror(argv[1]), 1;
    return 0;
}
