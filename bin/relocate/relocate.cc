// relocate: rename files, or move them into a directory; across file systems
// regular files are copied here, anything else by the copy utility.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <random>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/acl.h"
#include "host/ask.h"
#include "host/attrcopy.h"
#include "host/fd.h"
#include "host/fflags.h"
#include "host/flush.h"
#include "host/getopt.h"
#include "host/io.h"
#include "host/mode.h"
#include "host/mountpoint.h"
#include "host/names.h"
#include "host/rename.h"
#include "host/samefile.h"

namespace {

constexpr size_t MOVE_PATH_MAX = 1024; // bound of every destination path
constexpr size_t COPY_BUFFER_SIZE = 131072;

struct Settings {
    bool force = false;
    bool interactive = false;
    bool no_clobber = false;
    bool replace_link = false;
    bool verbose = false;
};

Settings settings;
char* copy_buffer = nullptr;

[[noreturn]] void usage()
{
    std::fprintf(stderr, "%s\n%s\n", "usage: relocate [-f | -i | -n] [-hv] source target",
                 "       relocate [-f | -i | -n] [-v] source ... directory");
    std::exit(64);
}

// Asks a question on standard error; yes when the answer starts with y or Y.
bool ask(const std::string& question)
{
    std::fputs(question.c_str(), stderr);
    return host::read_yes();
}

// Whether the destination is free to take, given what the check before the
// move saw: a destination that appears after a check found none is never
// replaced unless the move is forced.
bool may_replace(bool dest_was_absent) { return settings.force || !dest_was_absent; }

// Carries a non-trivial access-control list over to the copy.
void copy_access_list(int from_fd, const char* from, int to_fd, const char* to)
{
    host::acl_type_t type;
    errno = 0;
    if (host::fpathconf(from_fd, host::_PC_ACL_NFS4) > 0) {
        type = host::ACL_TYPE_NFS4;
    } else if (errno != 0 && errno != EINVAL) {
        warn("fpathconf(..., _PC_ACL_NFS4) failed for %s", from);
        return;
    } else {
        errno = 0;
        long extended = host::fpathconf(from_fd, host::_PC_ACL_EXTENDED);
        if (extended > 0) {
            type = host::ACL_TYPE_ACCESS;
        } else if (extended < 0 && errno != EINVAL) {
            warn("fpathconf(..., _PC_ACL_EXTENDED) failed for %s", from);
            return;
        } else {
            return; // no lists on this file system
        }
    }
    host::acl_t acl = host::acl_get_fd_np(from_fd, type);
    if (acl == nullptr) {
        warn("failed to get acl entries for %s", from);
        return;
    }
    int trivial = 0;
    if (host::acl_is_trivial_np(acl, &trivial) < 0)
        warn("acl_is_trivial() failed for %s", from);
    else if (!trivial && host::acl_set_fd_np(to_fd, acl, type) < 0)
        warn("failed to set acl entries for %s", to);
    host::acl_free(acl);
}

// Whether an open descriptor is the regular file `sb` describes; ENOENT
// when it is not (what was examined is no longer there).
bool is_same_file(int fd, const struct stat& sb)
{
    struct stat now;
    if (fstat(fd, &now) < 0)
        return false;
    if (!host::same_file(now, sb) || !S_ISREG(now.st_mode)) {
        errno = ENOENT;
        return false;
    }
    return true;
}

// A name next to `to`, in the same directory, that nothing has yet: a copy
// is made there and renamed over `to` only once it is complete, so a copy
// that fails leaves the destination as it was.
std::string temporary_name(const char* to)
{
    static std::random_device random;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string_view path(to);
    size_t slash = path.rfind('/');
    std::string name(slash == std::string_view::npos ? "" : path.substr(0, slash + 1));
    name += ".relocate.";
    for (int i = 0; i < 8; ++i)
        name += letters[random() % (sizeof letters - 1)];
    return name;
}

// Whether `to` may be replaced by a file; when not, errno says why (the
// error the creation of the copy would have met).
bool destination_takes_file(const char* to, bool dest_was_absent)
{
    struct stat sb;
    if (*to != '\0' && to[std::strlen(to) - 1] == '/') {
        errno = EISDIR;
        return false;
    }
    if (lstat(to, &sb) < 0)
        return errno == ENOENT;
    if (!may_replace(dest_was_absent)) {
        errno = EEXIST;
        return false;
    }
    if (S_ISDIR(sb.st_mode)) {
        errno = EISDIR;
        return false;
    }
    return true;
}

// Puts the complete copy `temp` in place of `to`; a destination that
// appeared after the check found none is not replaced unasked.
int install_copy(const std::string& temp, const char* to, bool dest_was_absent)
{
    if (may_replace(dest_was_absent))
        return rename(temp.c_str(), to);
    int rc = host::rename_noreplace(temp.c_str(), to);
    if (rc < 0 && errno == EINVAL)
        rc = rename(temp.c_str(), to); // file system without no-replace renames
    return rc;
}

int fastcopy(const char* from, const char* to, const struct stat& sb, bool dest_was_absent)
{
    // The source must still be the regular file examined: a name swapped
    // for a link or another file meanwhile is not copied in its place.
    host::UniqueFd source(open(from, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source && !is_same_file(source.get(), sb)) {
        int error = errno;
        source.reset();
        errno = error;
    }
    if (!source) {
        warn("fastcopy: open() failed (from): %s", from);
        return 1;
    }
    const int from_fd = source.get();
    if (copy_buffer == nullptr && (copy_buffer = static_cast<char*>(std::malloc(COPY_BUFFER_SIZE))) == nullptr) {
        warnx("malloc(%u) failed", static_cast<unsigned>(COPY_BUFFER_SIZE));
        return 1;
    }
    std::string temp;
    host::UniqueFd copy;
    if (destination_takes_file(to, dest_was_absent)) {
        for (int tries = 0; !copy && tries < 100; ++tries) {
            temp = temporary_name(to);
            // Writable by its owner until the attributes are set: a user's
            // extended attributes need that.
            copy.reset(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600));
            if (!copy && errno != EEXIST)
                break;
        }
    }
    if (!copy) {
        warn("fastcopy: open() failed (to): %s", to);
        return 1;
    }
    const int to_fd = copy.get();
    // From here on a failure removes the copy and leaves the destination.
    auto give_up = [&] {
        if (unlink(temp.c_str()) < 0)
            warn("%s: remove", temp.c_str());
        return 1;
    };

    // Copy; a write that stops short is continued, so that what fails is
    // reported with the error that stopped it.
    for (;;) {
        ssize_t got = read(from_fd, copy_buffer, COPY_BUFFER_SIZE);
        if (got == 0)
            break;
        if (got < 0) {
            warn("fastcopy: read() failed: %s", from);
            return give_up();
        }
        if (host::write_all(to_fd, copy_buffer, static_cast<size_t>(got)) < 0) {
            warn("fastcopy: write() failed: %s", to);
            return give_up();
        }
    }

    int status = 0;
    host::AttrCopy attrs;
    host::copy_owner(to_fd, sb, attrs);
    if (attrs.owner_error) {
        errno = attrs.owner_error;
        warn("%s: set owner/group (was: %lu/%lu)", to, static_cast<unsigned long>(sb.st_uid),
             static_cast<unsigned long>(sb.st_gid));
        if (sb.st_mode & (S_ISUID | S_ISGID))
            warnx("%s: owner/group changed; clearing suid/sgid (mode was 0%03o)", to,
                  static_cast<unsigned>(sb.st_mode & 07777));
    }
    // Extended attributes (file capabilities among them) go after the owner,
    // which clears capabilities, and before the mode, which may make the copy
    // refuse user attributes. Each one lost is a failure of the move.
    auto lost = [&](const char* name) {
        warn("%s: set extended attribute %s", to, name);
        status = 1;
    };
    if (host::copy_xattrs(from_fd, to_fd, host::XattrSet::all_but_access_lists, lost) < 0) {
        warn("%s: list extended attributes", from);
        status = 1;
    }
    host::copy_mode(to_fd, attrs);
    if (attrs.mode_error) {
        errno = attrs.mode_error;
        warn("%s: set mode (was: 0%03o)", to, static_cast<unsigned>(sb.st_mode & 07777));
    }

    copy_access_list(from_fd, from, to_fd, to);

    uint32_t from_flags = 0;
    host::fgetflags(from_fd, &from_flags);
    source.reset();

    host::copy_times(to_fd, sb, attrs);
    if (attrs.times_error) {
        errno = attrs.times_error;
        warn("%s: set times", to);
    }

    if (install_copy(temp, to, dest_was_absent) < 0) {
        if (errno == EEXIST)
            warn("fastcopy: open() failed (to): %s", to);
        else
            warn("rename %s to %s", from, to);
        return give_up();
    }
    // Flags after the rename: an immutable or append-only file cannot be
    // renamed.
    host::copy_flags(to_fd, from_flags, attrs);
    if (attrs.flags_read_error) {
        errno = attrs.flags_read_error;
        warn("%s: cannot stat", to);
    } else if (attrs.flags_error) {
        errno = attrs.flags_error;
        warn("%s: set flags (was: 0%07o)", to, static_cast<unsigned>(from_flags));
    }

    if (close(copy.release()) < 0) {
        warn("%s", to);
        return 1;
    }
    if (unlink(from) < 0) {
        warn("%s: remove", from);
        return 1;
    }
    if (settings.verbose)
        std::printf("%s -> %s\n", from, to);
    return status;
}

// Runs one utility with the argument vector given (its first element is the
// name the child sees) and reports how it ended. Returns 0 on success.
int run_utility(const char* path, const char* const argv[], const std::string& what)
{
    // What this program printed comes before what the child prints.
    std::fflush(stdout);
    pid_t pid = vfork();
    if (pid < 0) {
        warn("%s: vfork", what.c_str());
        return 1;
    }
    if (pid == 0) {
        execv(path, const_cast<char* const*>(argv));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
        warn("%s: waitpid", what.c_str());
        return 1;
    }
    if (!WIFEXITED(status)) {
        warnx("%s: did not terminate normally", what.c_str());
        return 1;
    }
    if (WEXITSTATUS(status) == 127) {
        warnx("%s: exec failed", what.c_str());
        return 1;
    }
    if (WEXITSTATUS(status) != 0) {
        warnx("%s: terminated with %d (non-zero) status", what.c_str(), WEXITSTATUS(status));
        return 1;
    }
    return 0;
}

// Whether the directory `path` holds nothing but "." and "..".
bool is_empty_directory(const char* path)
{
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool empty = true;
    while (dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(dir);
    if (!empty)
        errno = ENOTEMPTY;
    return empty;
}

// Removes what the copy utility made under a temporary name.
void remove_copy(const std::string& temp)
{
    struct stat sb;
    if (lstat(temp.c_str(), &sb) < 0)
        return;
    const char* remove_argv[] = {"relocate", "-rf", "--", temp.c_str(), nullptr};
    run_utility(DELFILE_PATH, remove_argv, std::string(DELFILE_PATH) + " " + temp);
}

int move_by_copy(const char* from, const char* to, bool dest_was_absent)
{
    // An existing destination stays until the copy is complete: the copy is
    // made under a temporary name beside it and then renamed over it.
    struct stat to_sb;
    bool replacing = false;
    if (lstat(to, &to_sb) == 0) {
        if (!may_replace(dest_was_absent)) {
            errno = EEXIST;
            warn("%s", to);
            return 1;
        }
        if (S_ISDIR(to_sb.st_mode) && !is_empty_directory(to)) {
            warn("dropfolder %s", to);
            return 1;
        }
        replacing = true;
    } else if (errno != ENOENT) {
        warn("%s", to);
        return 1;
    }
    std::string temp;
    if (replacing) {
        struct stat sb;
        for (int tries = 0; tries < 100; ++tries) {
            temp = temporary_name(to);
            if (lstat(temp.c_str(), &sb) < 0 && errno == ENOENT)
                break;
        }
    }
    const char* copy_to = replacing ? temp.c_str() : to;

    const char* copy_argv[] = {"relocate", settings.verbose ? "-PRpv" : "-PRp", "--", from, copy_to, nullptr};
    if (run_utility(DUPFILE_PATH, copy_argv, std::string(DUPFILE_PATH) + " " + from + " " + to) != 0) {
        if (replacing)
            remove_copy(temp);
        return 1;
    }
    if (replacing) {
        // A directory and a non-directory cannot be renamed over one
        // another: the old one goes first, now that the copy is complete.
        struct stat from_sb;
        bool from_is_dir = lstat(from, &from_sb) == 0 && S_ISDIR(from_sb.st_mode);
        if (from_is_dir != S_ISDIR(to_sb.st_mode)) {
            if (S_ISDIR(to_sb.st_mode) ? rmdir(to) < 0 : unlink(to) < 0) {
                warn(S_ISDIR(to_sb.st_mode) ? "dropfolder %s" : "unlink %s", to);
                remove_copy(temp);
                return 1;
            }
        }
        if (install_copy(temp, to, dest_was_absent) < 0) {
            warn("rename %s to %s", from, to);
            remove_copy(temp);
            return 1;
        }
    }
    const char* remove_argv[] = {"relocate", "-rf", "--", from, nullptr};
    if (run_utility(DELFILE_PATH, remove_argv, std::string(DELFILE_PATH) + " " + from) != 0)
        return 1;
    return 0;
}

int move_one(const char* from, const char* to)
{
    bool dest_was_absent = false;
    if (!settings.force) {
        if (access(to, F_OK) == 0) {
            struct stat sb;
            if (lstat(from, &sb) < 0) {
                warn("%s", from);
                return 1;
            }
            bool asked = false;
            bool yes = false;
            if (settings.no_clobber) {
                if (settings.verbose)
                    std::printf("%s not overwritten\n", to);
                return 0;
            }
            struct stat to_sb;
            if (settings.interactive) {
                std::string question = std::string("overwrite ") + to + "? (y/n [n]) ";
                asked = true;
                yes = ask(question);
            } else if (access(to, W_OK) != 0 && stat(to, &to_sb) == 0 && isatty(STDIN_FILENO)) {
                char modep[12];
                host::strmode(to_sb.st_mode, modep);
                std::string question = std::string("override ") + (modep + 1) + (modep[10] == ' ' ? "" : " ") +
                                       host::user_from_uid(to_sb.st_uid, 0) + "/" +
                                       host::group_from_gid(to_sb.st_gid, 0) + " for " + to + "? (y/n [n]) ";
                asked = true;
                yes = ask(question);
            }
            if (asked && !yes) {
                std::fputs("not overwritten\n", stderr);
                return 0;
            }
        } else {
            // A link to nothing is a destination all the same: it is
            // replaced without a question, as an existing file would be.
            struct stat link_sb;
            dest_was_absent = lstat(to, &link_sb) < 0 && errno == ENOENT;
        }
    }

    // A destination that appears after the check is not replaced unasked.
    int renamed = dest_was_absent ? host::rename_noreplace(from, to) : rename(from, to);
    if (renamed < 0 && dest_was_absent && errno == EINVAL)
        renamed = rename(from, to); // file system without no-replace renames
    if (renamed == 0) {
        if (settings.verbose)
            std::printf("%s -> %s\n", from, to);
        return 0;
    }
    if (errno != EXDEV) {
        warn("rename %s to %s", from, to);
        return 1;
    }

    struct stat sb;
    if (lstat(from, &sb) < 0) {
        warn("%s", from);
        return 1;
    }
    if (!S_ISLNK(sb.st_mode)) {
        char resolved[PATH_MAX] = "";
        if (realpath(from, resolved) == nullptr) {
            warnx("cannot resolve %s: %s", from, resolved);
            return 1;
        }
        std::string mount_point;
        if (host::mount_point_of(resolved, mount_point) == 0 && mount_point == resolved) {
            warnx("cannot rename a mount point");
            return 1;
        }
    }
    if (lstat(from, &sb) < 0) {
        warn("%s", from);
        return 1;
    }
    return S_ISREG(sb.st_mode) ? fastcopy(from, to, sb, dest_was_absent) : move_by_copy(from, to, dest_was_absent);
}

} // namespace

int main(int argc, char* argv[])
{
    int ch;
    while ((ch = host::getopt(argc, argv, "fhinv")) != -1) {
        switch (ch) {
        case 'h': settings.replace_link = true; break;
        case 'i':
            settings.interactive = true;
            settings.force = settings.no_clobber = false;
            break;
        case 'f':
            settings.force = true;
            settings.interactive = settings.no_clobber = false;
            break;
        case 'n':
            settings.no_clobber = true;
            settings.force = settings.interactive = false;
            break;
        case 'v': settings.verbose = true; break;
        default: usage();
        }
    }
    argc -= host::optind;
    argv += host::optind;
    if (argc < 2)
        usage();

    const char* target = argv[argc - 1];
    struct stat sb;
    if (stat(target, &sb) < 0 || !S_ISDIR(sb.st_mode)) {
        if (argc > 2)
            errx(1, "%s is not a directory", target);
        return host::finish_stdout(move_one(argv[0], argv[1]));
    }
    if (settings.replace_link) {
        if (argc > 2)
            usage();
        if (lstat(argv[1], &sb) == 0 && S_ISLNK(sb.st_mode))
            return host::finish_stdout(move_one(argv[0], argv[1]));
    }

    size_t dir_len = std::strlen(target);
    if (dir_len >= MOVE_PATH_MAX)
        errx(1, "%s: destination pathname too long", argv[0]);
    std::string prefix = target;
    if (prefix.back() != '/')
        prefix += '/';

    int status = 0;
    for (int i = 0; i < argc - 1; i++) {
        const char* source = argv[i];
        const char* p = source + std::strlen(source);
        while (p != source && p[-1] == '/')
            --p;
        while (p != source && p[-1] != '/')
            --p;
        if (prefix.size() + std::strlen(p) >= MOVE_PATH_MAX) {
            warnx("%s: destination pathname too long", source);
            status = 1;
            continue;
        }
        std::string destination = prefix + p;
        if (move_one(source, destination.c_str()) != 0)
            status = 1;
    }
    return host::finish_stdout(status);
}
