// dupfile [-PRpv] [--] source destination: copies a file, or with -R a whole
// tree, to a destination that must not exist yet (an existing one is an
// error, never overwritten or entered). Symbolic links are copied as links (-P, always on: links are
// never followed inside a tree). -p keeps owners, modes, extended attributes
// (access lists and labels among them) and times. Exit status 0 means the
// copy is complete.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "host/attrcopy.h"
#include "host/fd.h"
#include "host/flush.h"
#include "host/getopt.h"
#include "host/io.h"

namespace {

// Copies a file, link, special file or, with -R, a directory tree to a new name. main parses the
// options into settings and calls copy_entry, which picks the kind of copy by file type; for a
// directory it calls copy_directory, which calls copy_entry again for each name it lists. Entries
// are reached through open directory descriptors, and the path strings serve messages. A failed
// entry is reported and recorded in status, and the walk goes on with the next one.
struct Settings {
    bool recursive = false;
    bool preserve = false;
    bool verbose = false;
};

Settings settings;
int status = 0;
bool same_device_copies = true; // copy_file_range until it reports EXDEV
std::vector<char> buffer(1 << 20);

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: dupfile [-PRpv] [--] source destination\n");
    std::exit(1);
}

void fail(const std::string& path)
{
    warn("%s", path.c_str());
    status = 1;
}

// Owner, attributes, mode and times of an open copy.
void preserve(int to, const struct stat& sb, int from, const std::string& to_path)
{
    host::AttrCopy attrs;
    // Ownership goes first because a change of owner can clear the set-id bits, so the mode has to
    // be set after it. A failure is reported to root alone: an ordinary user usually may not give
    // files away.
    host::copy_owner(to, sb, attrs);
    if (attrs.owner_error && geteuid() == 0)
        fail(to_path);
    // Attributes the destination's file system does not take, or only a
    // privileged user may set, are passed over.
    auto failed = [&](const char* name) {
        if (errno != EOPNOTSUPP && errno != EPERM)
            fail(to_path + ": " + name);
    };
    if (from >= 0)
        host::copy_xattrs(from, to, host::XattrSet::all, failed);
    host::copy_mode(to, attrs);
    host::copy_times(to, sb, attrs);
    if (attrs.mode_error || attrs.times_error) {
        // warn prints the text for errno, so the saved error is put back; when both steps failed,
        // the mode error is the one shown.
        errno = attrs.mode_error ? attrs.mode_error : attrs.times_error;
        fail(to_path);
    }
}

bool copy_data(int from, int to)
{
    if (same_device_copies) {
        for (;;) {
            // Null offsets make the call use and advance the positions of both descriptors, which
            // the read loop below continues from. A call moves at most 1 GiB: a 2.5 GiB file takes
            // at least three, then one that returns 0 at the end.
            ssize_t n = copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n == 0)
                return true;
            if (n < 0) {
                if (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) {
                    // The switch is global: after one such refusal, later files go straight to
                    // read and write.
                    same_device_copies = false;
                    break;
                }
                return false;
            }
        }
        // Nothing was copied yet when the kernel refuses outright.
    }
    for (;;) {
        ssize_t got = read(from, buffer.data(), buffer.size());
        if (got == 0)
            return true;
        if (got < 0)
            return false;
        if (host::write_all(to, buffer.data(), static_cast<size_t>(got)) < 0)
            return false;
    }
}

void copy_entry(int from_dir, const char* from_name, const std::string& from_path, int to_dir, const char* to_name,
                const std::string& to_path);

void copy_directory(int from_fd, const struct stat& sb, int to_dir, const char* to_name, const std::string& from_path,
                    const std::string& to_path)
{
    // Owner-only access while the directory is filled, whatever the source mode: 0555 would stop
    // an ordinary user from creating entries in it. An existing name makes mkdirat fail, so
    // nothing is merged into it.
    if (mkdirat(to_dir, to_name, 0700) < 0) {
        fail(to_path);
        return;
    }
    host::UniqueFd to(openat(to_dir, to_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) {
        fail(to_path);
        return;
    }
    // closedir closes the descriptor its stream was given, while from_fd belongs to the caller and
    // is still needed for opening entries and for preserve.
    int dup_fd = dup(from_fd);
    DIR* dir = dup_fd < 0 ? nullptr : fdopendir(dup_fd);
    if (dir == nullptr) {
        if (dup_fd >= 0)
            close(dup_fd);
        fail(from_path);
        return;
    }
    for (;;) {
        // readdir returns null both at the end and on error; clearing errno first, after whatever
        // copy_entry left there, tells them apart.
        errno = 0;
        dirent* e = readdir(dir);
        if (e == nullptr) {
            // A listing cut short leaves the copy incomplete.
            if (errno != 0)
                fail(from_path);
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        copy_entry(from_fd, e->d_name, from_path + "/" + e->d_name, to.get(), e->d_name, to_path + "/" + e->d_name);
    }
    closedir(dir);
    // This waits until the entries exist: creating them changes the directory's modification time,
    // and the final mode may forbid writing.
    if (settings.preserve)
        preserve(to.get(), sb, from_fd, to_path);
    else
        fchmod(to.get(), sb.st_mode & 0777);
}

void copy_entry(int from_dir, const char* from_name, const std::string& from_path, int to_dir, const char* to_name,
                const std::string& to_path)
{
    struct stat sb;
    // The link itself is examined, so a link to a directory is copied as a link.
    if (fstatat(from_dir, from_name, &sb, AT_SYMLINK_NOFOLLOW) < 0) {
        fail(from_path);
        return;
    }
    if (settings.verbose)
        std::printf("%s -> %s\n", from_path.c_str(), to_path.c_str());

    if (S_ISDIR(sb.st_mode)) {
        if (!settings.recursive) {
            warnx("%s is a directory (not copied)", from_path.c_str());
            status = 1;
            return;
        }
        host::UniqueFd from(openat(from_dir, from_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!from) {
            fail(from_path);
            return;
        }
        copy_directory(from.get(), sb, to_dir, to_name, from_path, to_path);
    } else if (S_ISREG(sb.st_mode)) {
        host::UniqueFd from(openat(from_dir, from_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!from) {
            fail(from_path);
            return;
        }
        // O_EXCL refuses an existing name, even a dangling link. Mode 0600 keeps other users out
        // until the data is complete and the final mode is set.
        host::UniqueFd to(openat(to_dir, to_name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!to) {
            fail(to_path);
            return;
        }
        if (!copy_data(from.get(), to.get())) {
            fail(to_path);
            return;
        }
        if (settings.preserve)
            preserve(to.get(), sb, from.get(), to_path);
        else
            fchmod(to.get(), sb.st_mode & 0777);
        // Some file systems report a failed write only at close, so the result is checked; release
        // keeps the destructor from closing the same number again.
        if (close(to.release()) < 0)
            fail(to_path);
    } else if (S_ISLNK(sb.st_mode)) {
        // At least 4096 bytes, since some file systems give a link size of 0; a size of 5000 gives
        // 5001. readlinkat adds no terminator, so one byte is held back for it.
        std::vector<char> target(static_cast<size_t>(sb.st_size) + 1 > 4096 ? static_cast<size_t>(sb.st_size) + 1
                                                                            : 4096);
        ssize_t len = readlinkat(from_dir, from_name, target.data(), target.size() - 1);
        if (len < 0) {
            fail(from_path);
            return;
        }
        target[static_cast<size_t>(len)] = '\0';
        if (symlinkat(target.data(), to_dir, to_name) < 0) {
            fail(to_path);
            return;
        }
        if (settings.preserve) {
            fchownat(to_dir, to_name, sb.st_uid, sb.st_gid, AT_SYMLINK_NOFOLLOW);
            timespec times[2] = {sb.st_atim, sb.st_mtim};
            if (utimensat(to_dir, to_name, times, AT_SYMLINK_NOFOLLOW) < 0)
                fail(to_path);
        }
    } else {
        // Devices, named pipes and sockets are made anew.
        if (mknodat(to_dir, to_name, sb.st_mode & (S_IFMT | 0777), sb.st_rdev) < 0) {
            fail(to_path);
            return;
        }
        if (settings.preserve) {
            if (fchownat(to_dir, to_name, sb.st_uid, sb.st_gid, AT_SYMLINK_NOFOLLOW) < 0 && geteuid() == 0)
                fail(to_path);
            fchmodat(to_dir, to_name, sb.st_mode & 07777, 0);
            timespec times[2] = {sb.st_atim, sb.st_mtim};
            if (utimensat(to_dir, to_name, times, AT_SYMLINK_NOFOLLOW) < 0)
                fail(to_path);
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    int ch;
    while ((ch = host::getopt(argc, argv, "PRpv")) != -1) {
        switch (ch) {
        case 'P': break;
        case 'R': settings.recursive = true; break;
        case 'p': settings.preserve = true; break;
        case 'v': settings.verbose = true; break;
        default: usage();
        }
    }
    argc -= host::optind;
    argv += host::optind;
    if (argc != 2)
        usage();
    // One descriptor pair per level of the tree.
    rlimit limit{};
    // During the recursion a level holds three descriptors: the source, its duplicate in the
    // directory stream and the destination. A soft limit of 1024 would end at about 340 levels.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    std::string from = argv[0], to = argv[1];
    // A slash at the end would make fstatat follow a link to a directory. "tree//" becomes "tree",
    // while "/" alone stays.
    while (from.size() > 1 && from.back() == '/')
        from.pop_back();
    while (to.size() > 1 && to.back() == '/')
        to.pop_back();
    copy_entry(AT_FDCWD, from.c_str(), from, AT_FDCWD, to.c_str(), to);
    return host::finish_stdout(status);
}
