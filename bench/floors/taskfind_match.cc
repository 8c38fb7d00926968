// Floor for finding processes: `floor-taskfind_match [-f] PATTERN` reads, for
// each process found by getdents64, only /proc/PID/stat (its command name)
// or with -f only /proc/PID/cmdline (its arguments, joined by blanks),
// matches the text with regexec and prints the pids that match.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    bool args = argc == 3 && strcmp(argv[1], "-f") == 0;
    if (argc != 2 + args)
        return 2;
    regex_t re;
    if (regcomp(&re, argv[argc - 1], REG_EXTENDED) != 0)
        return 2;
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0)
        return 1;
    alignas(8) static char buf[65536];
    static char text[4097];
    for (;;) {
        long n = syscall(SYS_getdents64, proc, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto* e = reinterpret_cast<dirent64*>(buf + off);
            off += e->d_reclen;
            if (e->d_name[0] < '1' || e->d_name[0] > '9')
                continue;
            char path[300];
            snprintf(path, sizeof path, "%s/%s", e->d_name, args ? "cmdline" : "stat");
            int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                continue;
            ssize_t len = read(fd, text, sizeof text - 1);
            close(fd);
            if (len <= 0)
                continue;
            text[len] = '\0';
            const char* subject = text;
            if (args) {
                for (ssize_t i = 0; i < len - 1; ++i)
                    if (text[i] == '\0')
                        text[i] = ' ';
            } else {
                char* open_paren = strchr(text, '(');
                char* close_paren = strrchr(text, ')');
                if (!open_paren || !close_paren)
                    continue;
                *close_paren = '\0';
                subject = open_paren + 1;
            }
            if (regexec(&re, subject, 0, nullptr, 0) == 0)
                printf("%s\n", e->d_name);
        }
    }
    return 0;
}
