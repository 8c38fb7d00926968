// Floors for listing directories: getdents64 through directory descriptors,
// the names written in 64 KiB blocks.
//   floor-dirlist_walk build DIR N      makes the fixture: N empty files of
//                                       varied names in DIR
//   floor-dirlist_walk flat DIR         the names of DIR in directory order
//   floor-dirlist_walk flat-sort DIR    the same sorted by bytes
//   floor-dirlist_walk flat-stat DIR    sorted, with statx of every entry
//   floor-dirlist_walk tree DIR         DIR and every directory below it,
//                                       each with a header line, walked
//                                       through descriptors
//   floor-dirlist_walk tree-sort DIR    the same, each directory sorted
//   floor-dirlist_walk tree-stat DIR    sorted, with fstatat of every entry
//                                       and readlinkat of every link
//   floor-dirlist_walk flat-long DIR    flat-stat writing a long line per
//   floor-dirlist_walk tree-long DIR    entry (and tree-stat likewise):
//                                       mode, links, owner and group names
//                                       (cached), size, time, name, target
//   floor-dirlist_walk flat-long-acl DIR  flat-long and tree-long reading
//   floor-dirlist_walk tree-long-acl DIR  the access-list attribute of every
//                                       entry that is not a link (and the
//                                       default list of every directory), as
//                                       the long format's "+" marker needs
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

bool sorted, with_stat, use_statx, long_lines, read_acl;

// getxattrat (Linux 6.13), which the C library here does not wrap: one
// attribute of an entry relative to its directory, links not followed.
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

bool has_attr(int dir, const char* name, const char* attr)
{
    char value[512];
    XattrArgs args{reinterpret_cast<uintptr_t>(value), sizeof value, 0};
    return syscall(464, dir, name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args) > 0;
}

void put(const char* s, size_t n);

// The last owner and group looked up, and their names.
const char* name_of_uid(uid_t uid)
{
    static uid_t last = static_cast<uid_t>(-1);
    static std::string name;
    if (uid != last) {
        last = uid;
        const passwd* pw = getpwuid(uid);
        name = pw ? pw->pw_name : std::to_string(uid);
    }
    return name.c_str();
}

const char* name_of_gid(gid_t gid)
{
    static gid_t last = static_cast<gid_t>(-1);
    static std::string name;
    if (gid != last) {
        last = gid;
        const group* gr = getgrgid(gid);
        name = gr ? gr->gr_name : std::to_string(gid);
    }
    return name.c_str();
}

void put_long(mode_t mode, unsigned long links, uid_t uid, gid_t gid, long long size, time_t mtime, const char* name,
              const char* target)
{
    char modes[11] = "----------";
    modes[0] = S_ISDIR(mode) ? 'd' : S_ISLNK(mode) ? 'l' : '-';
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i)
        if (mode & (0400 >> i))
            modes[i + 1] = rwx[i];
    struct tm tm;
    localtime_r(&mtime, &tm);
    char when[32];
    strftime(when, sizeof when, "%b %e %H:%M", &tm);
    char line[2048];
    int n = snprintf(line, sizeof line, "%s  %lu %s  %s  %lld %s %s%s%s\n", modes, links, name_of_uid(uid),
                     name_of_gid(gid), size, when, name, target ? " -> " : "", target ? target : "");
    put(line, static_cast<size_t>(n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1));
}

char out[1 << 16];
size_t used;

void put(const char* s, size_t n)
{
    if (used + n > sizeof out) {
        if (write(1, out, used) != static_cast<ssize_t>(used))
            exit(1);
        used = 0;
    }
    if (n > sizeof out) {
        if (write(1, s, n) != static_cast<ssize_t>(n))
            exit(1);
        return;
    }
    memcpy(out + used, s, n);
    used += n;
}

struct Entry {
    const char* name;
    unsigned char type;
};

// Lists one directory (its descriptor), then goes into its subdirectories.
int list(int dir, std::string& path, bool recurse, bool header)
{
    std::vector<char> names;
    std::vector<size_t> offsets;
    std::vector<unsigned char> types;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = getdents64(dir, buf, sizeof buf);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<dirent64*>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] == '.' && (d->d_name[1] == '\0' || (d->d_name[1] == '.' && d->d_name[2] == '\0')))
                continue;
            offsets.push_back(names.size());
            types.push_back(d->d_type);
            names.insert(names.end(), d->d_name, d->d_name + strlen(d->d_name) + 1);
        }
    }
    std::vector<Entry> entries(offsets.size());
    for (size_t i = 0; i < offsets.size(); ++i)
        entries[i] = {names.data() + offsets[i], types[i]};
    if (sorted)
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& a, const Entry& b) { return strcmp(a.name, b.name) < 0; });
    if (header) {
        put("\n", 1);
        put(path.data(), path.size());
        put(":\n", 2);
    }
    for (const Entry& e : entries) {
        if (with_stat) {
            mode_t mode;
            unsigned long links;
            uid_t uid;
            gid_t gid;
            long long size;
            time_t mtime;
            if (use_statx) {
                struct statx sx;
                if (statx(dir, e.name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) < 0)
                    return -1;
                mode = sx.stx_mode, links = sx.stx_nlink, uid = sx.stx_uid, gid = sx.stx_gid;
                size = static_cast<long long>(sx.stx_size), mtime = sx.stx_mtime.tv_sec;
            } else {
                struct stat st;
                if (fstatat(dir, e.name, &st, AT_SYMLINK_NOFOLLOW) < 0)
                    return -1;
                mode = st.st_mode, links = st.st_nlink, uid = st.st_uid, gid = st.st_gid;
                size = st.st_size, mtime = st.st_mtime;
            }
            char target[1025];
            bool link = S_ISLNK(mode);
            if (link) {
                ssize_t n = readlinkat(dir, e.name, target, 1024);
                if (n < 0)
                    return -1;
                target[n] = '\0';
            }
            if (read_acl && !link) {
                bool extended = has_attr(dir, e.name, "system.posix_acl_access");
                if (S_ISDIR(mode))
                    extended = has_attr(dir, e.name, "system.posix_acl_default") || extended;
                if (extended)
                    put("+", 1);
            }
            if (long_lines) {
                put_long(mode, links, uid, gid, size, mtime, e.name, link ? target : nullptr);
                continue;
            }
        }
        put(e.name, strlen(e.name));
        put("\n", 1);
    }
    if (!recurse)
        return 0;
    for (const Entry& e : entries) {
        if (e.type != DT_DIR)
            continue;
        int sub = openat(dir, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            return -1;
        size_t len = path.size();
        path += '/';
        path += e.name;
        int r = list(sub, path, true, true);
        close(sub);
        path.resize(len);
        if (r < 0)
            return -1;
    }
    return 0;
}

int build(const char* dir, long n)
{
    if (mkdir(dir, 0755) < 0)
        return perror(dir), 1;
    int fd = open(dir, O_RDONLY | O_DIRECTORY);
    uint64_t h = 1469598103934665603ull;
    for (long i = 0; i < n; ++i) {
        h = (h ^ static_cast<uint64_t>(i)) * 1099511628211ull;
        char name[64];
        int len = 4 + static_cast<int>(h % 17);
        snprintf(name, sizeof name, "%016llx%06lx", static_cast<unsigned long long>(h), i);
        name[len + 6] = '\0';
        memcpy(name + len, name + 16, 6); // keeps every name unique
        int f = openat(fd, name, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (f < 0)
            return perror(name), 1;
        close(f);
    }
    return close(fd);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && !strcmp(argv[1], "build"))
        return build(argv[2], atol(argv[3]));
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    bool tree = mode.rfind("tree", 0) == 0;
    sorted = mode.find("sort") != std::string::npos || mode.find("stat") != std::string::npos;
    long_lines = mode.find("long") != std::string::npos;
    read_acl = mode.find("acl") != std::string::npos;
    sorted = sorted || long_lines;
    with_stat = mode.find("stat") != std::string::npos || long_lines;
    use_statx = mode.rfind("flat", 0) == 0 && with_stat;
    int dir = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return perror(argv[2]), 1;
    std::string path = argv[2];
    if (list(dir, path, tree, false) < 0)
        return perror(argv[2]), 1;
    if (write(1, out, used) != static_cast<ssize_t>(used))
        return 1;
    return 0;
}
