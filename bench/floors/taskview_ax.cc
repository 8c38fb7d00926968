// Floor for listing every process: read /proc/PID/stat and /proc/PID/cmdline
// of each process found by getdents64, nothing else.
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Bytes read from all files, printed at the end.
long total = 0;

// A process may exit after being listed; its file then fails to open and adds nothing. A single
// read counts at most 4096 bytes per file.
void read_one(int proc, const char* path)
{
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        total += n;
    close(fd);
}

} // namespace

int main()
{
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 1;
    // Aligned because dirent64 records with 64-bit fields are read in place.
    alignas(8) static char buf[65536];
    for (;;) {
        long n = syscall(SYS_getdents64, proc, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto* e = reinterpret_cast<dirent64*>(buf + off);
            // Advances before the filter below, so skipped entries cannot stall the loop.
            off += e->d_reclen;
            // Process directories start with a digit; names such as "self" are passed over.
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            char path[300];
            snprintf(path, sizeof path, "%s/stat", e->d_name);
            read_one(proc, path);
            snprintf(path, sizeof path, "%s/cmdline", e->d_name);
            read_one(proc, path);
        }
    }
    printf("%ld\n", total);
    return 0;
}
