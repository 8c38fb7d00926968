/*
 * Creates, reads, writes and deletes file system entries for tests, on plain POSIX calls. A
 * scratch directory comes from mkdtemp and goes to the recursive remover when its object ends; the
 * helpers that fill it return the full path they made, ready to pass on. Creating and reading
 * report failure by exception, whereas removal ignores errors and carries on with the next entry.
 * The remover descends through directory descriptors, and each recursive call owns and closes the
 * one it is handed.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness.h"

namespace harness {

bool is_root() { return geteuid() == 0; }

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp replaces the X's in place, so
    // the string must be writable and holds the real name afterwards.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/harness.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() { remove_tree(path_); }

std::string TempDir::operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

std::string TempDir::file(std::string_view rel, std::string_view content, mode_t mode) const
{
    std::string p = *this / rel;
    write_file(p, content, mode);
    return p;
}

std::string TempDir::dir(std::string_view rel, mode_t mode) const
{
    std::string p = *this / rel;
    // An existing entry is accepted, so a second call for the same directory only sets its mode
    // again.
    if (mkdir(p.c_str(), mode) < 0 && errno != EEXIST)
        throw std::runtime_error("mkdir " + p + ": " + strerror(errno));
    // mkdir filters the mode through the umask; this makes it exact, so 0777 stays 0777 under a
    // umask of 022.
    chmod(p.c_str(), mode);
    return p;
}

std::string TempDir::symlink(std::string_view target, std::string_view rel) const
{
    std::string p = *this / rel;
    if (::symlink(std::string(target).c_str(), p.c_str()) < 0)
        throw std::runtime_error("symlink " + p + ": " + strerror(errno));
    return p;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

mode_t mode_of(const std::string& path)
{
    struct stat st;
    // Zero stands for failure; a real entry has file type bits set.
    if (lstat(path.c_str(), &st) < 0)
        return 0;
    return st.st_mode;
}

std::string read_file(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("open " + path + ": " + strerror(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // close() may overwrite errno, so the read error is saved first.
            int error = errno;
            close(fd);
            throw std::runtime_error("read " + path + ": " + strerror(error));
        }
        text.append(buf, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

void write_file(const std::string& path, std::string_view content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("create " + path + ": " + strerror(errno));
    size_t done = 0;
    int error = 0;
    // write() may take only part of the data, so the loop continues from done. An interrupted call
    // is repeated, and a zero-byte result becomes EIO rather than an endless loop.
    while (done < content.size() && error == 0) {
        ssize_t put = write(fd, content.data() + done, content.size() - done);
        if (put > 0)
            done += static_cast<size_t>(put);
        else if (put == 0 || errno != EINTR)
            error = put == 0 ? EIO : errno;
    }
    // Some file systems report a failed write only at close; an earlier error takes precedence.
    if (close(fd) < 0 && error == 0)
        error = errno;
    if (error != 0)
        throw std::runtime_error("write " + path + ": " + strerror(error));
    // open() applies the mode only to a new file, and through the umask.
    chmod(path.c_str(), mode);
}

namespace {

// Clears the immutable and append-only flags of an open file, which keep
// it (or, on a directory, its entries) from being removed.
void clear_flags(int fd)
{
    int flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) {
        flags &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL);
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
}

void clear_flags_at(int dirfd, const char* name)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW keeps it
    // from touching a link's target.
    int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        clear_flags(fd);
        close(fd);
    }
}

// Empties the directory open at dirfd, descending through descriptors so
// that depth is no limit; opens permissions on the way where it must.
void empty_directory(int dirfd)
{
    clear_flags(dirfd);
    // From here the stream owns dirfd and closedir() closes it; only a failed fdopendir leaves
    // that to us.
    DIR* dir = fdopendir(dirfd);
    if (dir == nullptr) {
        close(dirfd);
        return;
    }
    // Names are gathered before anything is removed, so the scan does not run over a changing
    // directory.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    int fd = dirfd;
    for (const auto& name : names) {
        if (unlinkat(fd, name.c_str(), 0) == 0)
            continue;
        if (errno == EPERM) {
            clear_flags_at(fd, name.c_str());
            if (unlinkat(fd, name.c_str(), 0) == 0)
                continue;
        }
        fchmodat(fd, name.c_str(), 0700, 0);
        int sub = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0)
            empty_directory(sub);
        unlinkat(fd, name.c_str(), AT_REMOVEDIR);
    }
    closedir(dir);
}

} // namespace

void remove_tree(const std::string& path)
{
    // One descriptor per level: allow deep trees.
    rlimit limit{};
    // The raised soft limit stays in force for the process after the call returns.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (unlink(path.c_str()) == 0)
        return;
    if (errno == EPERM) { // a directory, or a file with flags
        clear_flags_at(AT_FDCWD, path.c_str());
        if (unlink(path.c_str()) == 0)
            return;
    }
    chmod(path.c_str(), 0700);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // empty_directory closes fd itself.
    if (fd >= 0)
        empty_directory(fd);
    rmdir(path.c_str());
}

std::vector<std::string> lines(std::string_view text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // A final newline does not start another line: "a\n\nb\n" gives "a", "" and "b", and empty
    // text gives no lines.
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.emplace_back(text.substr(start));
            break;
        }
        out.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

} // namespace harness
