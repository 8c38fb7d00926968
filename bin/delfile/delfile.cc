// delfile: remove files, directories and trees; also run as unlink.

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/ask.h"
#include "host/fd.h"
#include "host/fflags.h"
#include "host/filestatus.h"
#include "host/flush.h"
#include "host/fsinfo.h"
#include "host/fts.h"
#include "host/getopt.h"
#include "host/io.h"
#include "host/mode.h"
#include "host/names.h"
#include "host/progname.h"
#include "host/samefile.h"
#include "host/signals.h"
#include "host/undelete.h"

namespace {

// main or run_unlink fills this in before the first removal, and the removal code just reads it.
// force and interactive are never both true, because -f and -i each clear the other and the last
// one given wins.
struct Settings {
    bool force = false;
    bool interactive = false;
    bool bulk_prompt = false;
    bool recursive = false;
    bool allow_dirs = false;
    bool overwrite = false;
    bool verbose = false;
    bool whiteouts = false;
    bool one_file_system = false;
    bool never_ask = false; // the unlink personality
    uid_t euid = 0;
    bool stdin_is_tty = false;
};

Settings settings;
// Set by the signal handler and cleared by report_removed; this is the type the language lets a
// handler write.
volatile sig_atomic_t info_requested = 0;
// Becomes 1 at the first fault and is not set back, so later successes cannot hide it.
int exit_status = 0;

// Marks a directory whose removal the user declined.
constexpr long SKIPPED = 1;

// The superuser gets these cleared before a removal; the system flags below are left in place, and
// the removal then fails.
constexpr uint32_t USER_PROTECTION = host::UF_IMMUTABLE | host::UF_APPEND;
constexpr uint32_t SYSTEM_PROTECTION = host::SF_IMMUTABLE | host::SF_APPEND;

[[noreturn]] void usage()
{
    fprintf(stderr, "%s\n%s\n", "usage: delfile [-f | -i] [-dIPRrvWx] file ...", "       unlink file");
    exit(64);
}

// Ends the program, turning a failed write of standard output into status 1.
[[noreturn]] void finish(int status) { exit(host::finish_stdout(status)); }

// Printing here could interrupt another printf halfway, so the handler leaves the output to
// report_removed.
void on_info_signal(int) { info_requested = 1; }

void report_removed(const char* path)
{
    if (settings.verbose)
        printf("%s\n", path);
    // Several signals before one removal count as one request, and with -v the path is printed
    // twice.
    if (info_requested) {
        info_requested = 0;
        printf("%s\n", path);
    }
}

// Whether to remove the file `shown`, found as `name` in `dirfd`.
bool confirm_removal(const char* shown, int dirfd, const char* name, const host::FileStatus* st)
{
    // With -i the question comes whatever the mode of the file, and even when the input is a pipe.
    if (settings.interactive) {
        fprintf(stderr, "remove %s? ", shown);
    } else {
        // Without a terminal nobody can answer, so the removal goes ahead. A link's own mode bits
        // do not protect it, so there is no question for links either.
        if (!settings.stdin_is_tty || S_ISLNK(st->st_mode))
            return true;
        // No question for a writable file without protection flags. A user flag alone is no
        // obstacle to user 0, for whom it gets cleared, while a system flag leads to the question
        // even then.
        if (faccessat(dirfd, name, W_OK, 0) == 0 && !(st->st_flags & SYSTEM_PROTECTION) &&
            (!(st->st_flags & USER_PROTECTION) || settings.euid == 0))
            return true;
        // strmode writes ten mode characters, one more that is a space or a mark, and the final
        // null. The message skips the type letter at index 0; for mode 0444 it shows "r--r--r-- ",
        // whose own trailing space separates it from the owner.
        char mode[12];
        host::strmode(st->st_mode, mode);
        std::unique_ptr<char, decltype(&free)> flags(host::fflagstostr(st->st_flags), free);
        if (!flags)
            err(1, "fflagstostr");
        // Ends the whole program, so files not yet reached stay untouched.
        if (settings.overwrite)
            errx(1, "%s: -P was specified, but file is not writable", shown);
        fprintf(stderr, "override %s%s%s/%s %s%sfor %s? ", mode + 1, mode[10] == ' ' ? "" : " ",
                host::user_from_uid(st->st_uid, 0), host::group_from_gid(st->st_gid, 0), flags.get(), *flags ? " " : "",
                shown);
    }
    return host::read_yes();
}

// Asks once before removing more than three files or any tree.
bool confirm_bulk(char* const* operands)
{
    int dirs = 0, files = 0;
    const char* last_dir = nullptr;
    for (char* const* p = operands; *p; ++p) {
        struct stat st;
        // Names without a status are not counted: three files and a missing name make 3, which
        // needs no question.
        if (lstat(*p, &st) < 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            ++dirs;
            last_dir = *p;
        } else {
            ++files;
        }
    }
    for (;;) {
        // With -r a single directory is enough to ask. Without it directories are counted together
        // with the files, so one directory and three files read as "remove 4 files".
        if (dirs > 0 && settings.recursive) {
            fprintf(stderr, "recursively remove");
            if (dirs == 1)
                fprintf(stderr, " %s", last_dir);
            else
                fprintf(stderr, " %d dirs", dirs);
            if (files == 1)
                fprintf(stderr, " and 1 file");
            else if (files > 1)
                fprintf(stderr, " and %d files", files);
        } else if (dirs + files <= 3) {
            return true;
        } else {
            fprintf(stderr, "remove %d files", dirs + files);
        }
        fprintf(stderr, "? ");
        fflush(stderr);
        int c = getchar();
        if (c == EOF)
            return false;
        // Eats the rest of the line, so that a repeated question starts with a fresh one; the
        // first character alone decides.
        int rest = c;
        while (rest != '\n' && rest != EOF)
            rest = getchar();
        // An unclear answer repeats the question unless the input has ended: "maybe" followed by a
        // newline asks again, while "maybe" at the end of the input counts as no.
        if (c == 'y' || c == 'Y' || c == 'n' || c == 'N' || rest == EOF)
            return c == 'y' || c == 'Y';
    }
}

// Reports a file that could not be overwritten; it is not removed.
bool overwrite_failed(const char* shown)
{
    exit_status = 1;
    warn("%s", shown);
    return false;
}

// Overwrites a regular file three times (0xff, 0x00, 0xff) before it is
// removed. Returns whether it may now be removed.
bool overwrite_file(int dirfd, const char* name, const char* shown, const host::FileStatus* st)
{
    host::FileStatus own;
    // The walk passes null when it took no status of the entry.
    if (!st) {
        if (host::statat(dirfd, name, &own, AT_SYMLINK_NOFOLLOW) < 0)
            return overwrite_failed(shown);
        st = &own;
    }
    if (!S_ISREG(st->st_mode))
        return true;
    // Writing would destroy the data under the other names too, so this needs -f. The refusal
    // leaves exit_status alone.
    if (st->st_nlink > 1 && !settings.force) {
        warnx("%s (inode %ju): not overwritten due to multiple links", shown, static_cast<uintmax_t>(st->st_ino));
        return false;
    }
    // The name may stand for something else since the status was taken: O_NOFOLLOW refuses a link,
    // and O_NONBLOCK avoids waiting on a pipe.
    host::UniqueFd fd(openat(dirfd, name, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return overwrite_failed(shown);
    struct stat now;
    if (fstat(fd.get(), &now) < 0)
        return overwrite_failed(shown);
    // Compares the opened file with the one the decision was made on. No call failed here, so
    // errno is set by hand for the warning.
    if (!host::same_file(now, *st) || !S_ISREG(now.st_mode)) {
        errno = EPERM;
        return overwrite_failed(shown);
    }
    size_t size = 0;
    if (host::fs_block_size(fd.get(), &size) < 0)
        return overwrite_failed(shown);
    size = std::max<size_t>(size, 1024);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf)
        errx(1, "%s: malloc", shown);
    for (int pass = 0; pass < 3; ++pass) {
        memset(buf.get(), pass == 1 ? 0x00 : 0xff, size);
        // The last chunk is cut to what is left: 10000 bytes with a 4096-byte buffer go out as
        // 4096, 4096 and 1808. An empty file gets no writes.
        for (off_t left = st->st_size; left > 0;) {
            size_t chunk = left < static_cast<off_t>(size) ? static_cast<size_t>(left) : size;
            if (host::write_all(fd.get(), buf.get(), chunk) < 0)
                return overwrite_failed(shown);
            left -= static_cast<off_t>(chunk);
        }
        // Pushes each pattern to the device before the next one; otherwise the later passes could
        // simply replace it in memory.
        if (fsync(fd.get()) < 0)
            return overwrite_failed(shown);
        if (pass < 2 && lseek(fd.get(), 0, SEEK_SET) < 0)
            return overwrite_failed(shown);
    }
    // release() gives up ownership so that the descriptor is not closed twice, and closing by hand
    // lets a late write error be reported.
    if (close(fd.release()) < 0)
        return overwrite_failed(shown);
    return true;
}

// Clears the user immutable and append flags the superuser may override.
// Returns 0, or -1 with errno set.
int clear_user_flags(int dirfd, const char* name, const host::FileStatus* st)
{
    // With a system flag set nothing is changed and 0 is returned; the removal that follows then
    // fails and is reported by the caller.
    if (settings.euid != 0 || !(st->st_flags & USER_PROTECTION) || (st->st_flags & SYSTEM_PROTECTION))
        return 0;
    return host::chflagsat(dirfd, name, st->st_flags & ~USER_PROTECTION, AT_SYMLINK_NOFOLLOW);
}

void remove_files(char* const* operands)
{
    for (char* const* p = operands; *p; ++p) {
        const char* file = *p;
        host::FileStatus st;
        bool whiteout = false;
        // -W turns the test around: a missing name is the one to bring back, and an existing file
        // is an error.
        if (host::lstat(file, &st) < 0) {
            if (settings.whiteouts) {
                whiteout = true;
                st = host::FileStatus{};
                st.st_mode = S_IFCHR | S_IRUSR | S_IWUSR; // no whiteout type here
            } else {
                if (!settings.force || errno != ENOENT) {
                    warn("%s", file);
                    exit_status = 1;
                }
                continue;
            }
        } else if (settings.whiteouts) {
            warnx("%s: %s", file, strerror(EEXIST));
            exit_status = 1;
            continue;
        }
        if (!whiteout && S_ISDIR(st.st_mode) && !settings.allow_dirs) {
            warnx("%s: is a directory", file);
            exit_status = 1;
            continue;
        }
        if (!settings.force && !settings.never_ask && !whiteout && !confirm_removal(file, AT_FDCWD, file, &st))
            continue;
        // If clearing fails, rc and errno go straight to the common report below and nothing is
        // removed.
        int rc = whiteout ? 0 : clear_user_flags(AT_FDCWD, file, &st);
        if (rc == 0) {
            if (whiteout) {
                rc = host::undelete(file);
            } else if (S_ISDIR(st.st_mode)) {
                rc = rmdir(file);
            } else {
                if (settings.overwrite && !overwrite_file(AT_FDCWD, file, file, &st))
                    continue;
                rc = unlink(file);
            }
        }
        if (rc < 0) {
            if (!settings.force || errno != ENOENT) {
                warn("%s", file);
                exit_status = 1;
            }
            continue;
        }
        report_removed(file);
    }
}

// Removes a file the walk took no status of. The superuser's removal of a
// file with user immutable or append flags fails with EPERM: only then is
// the status taken, the flags cleared and the removal tried again, which
// ends as clearing them first would, without a status call for every file.
int unlink_clearing_flags(int dirfd, const char* name)
{
    int rc = unlinkat(dirfd, name, 0);
    if (rc == 0 || errno != EPERM || settings.euid != 0)
        return rc;
    host::FileStatus st;
    if (host::statat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0 || !(st.st_flags & USER_PROTECTION) ||
        (st.st_flags & SYSTEM_PROTECTION)) {
        // statat may have changed errno; the caller is to report the refusal of the removal.
        errno = EPERM;
        return -1;
    }
    if (clear_user_flags(dirfd, name, &st) < 0)
        return -1;
    return unlinkat(dirfd, name, 0);
}

// Whether any of the operands still names a file.
bool any_exists(char* const* operands)
{
    // remove_tree prints errno after this call, so the lstat calls must not change it.
    int error = errno;
    bool found = false;
    struct stat st;
    for (char* const* p = operands; *p && !found; ++p)
        found = lstat(*p, &st) == 0;
    errno = error;
    return found;
}

void remove_tree(char* const* operands)
{
    // Questions about protected files need every entry's status; the
    // superuser's flag step needs it too, but takes it only on demand.
    const bool question_status = !settings.force && !settings.interactive && settings.stdin_is_tty;
    // The two values can differ: user 0 with -f has need_status true but question_status false, so
    // files may arrive as FTS_NSOK, and unlink_clearing_flags looks at their flags after a
    // refusal.
    const bool need_status = settings.euid == 0 || question_status;
    int options = host::FTS_PHYSICAL;
    if (!question_status)
        options |= host::FTS_NOSTAT;
    if (settings.whiteouts)
        options |= host::FTS_WHITEOUT;
    if (settings.one_file_system)
        options |= host::FTS_XDEV;
    // The walk refuses an empty name, and with it every other operand. An
    // empty name is no file, which -f passes over: the rest is removed.
    std::vector<char*> named;
    if (settings.force) {
        for (char* const* p = operands; *p; ++p)
            if (**p != '\0')
                named.push_back(*p);
        if (named.empty())
            finish(exit_status);
        // The list must end in null, and named lives until the end of the function because
        // any_exists reads it after the walk.
        named.push_back(nullptr);
        operands = named.data();
    }
    host::FTS* walk = host::fts_open(operands, options, nullptr);
    if (!walk) {
        if (settings.force && errno == ENOENT)
            finish(exit_status);
        err(1, "fts_open");
    }
    // Null means either the end or an error, told apart by errno after the loop.
    while (host::FTSENT* p = host::fts_read(walk)) {
        // Removals use this directory descriptor with a short name, so they work at depths where
        // the full path is too long; fts_path serves the messages.
        const int dirfd = p->fts_dirfd;
        const char* name = p->fts_accpath;
        switch (p->fts_info) {
        case host::FTS_D:
            if (!settings.force && !confirm_removal(p->fts_path, dirfd, name, p->fts_statp)) {
                // A declined directory is not entered, and the mark makes the later FTS_DP visit
                // leave it too.
                host::fts_set(walk, p, host::FTS_SKIP);
                p->fts_number = SKIPPED;
            } else if (need_status && clear_user_flags(dirfd, name, p->fts_statp) < 0) {
                warn("%s", p->fts_path);
                exit_status = 1;
            }
            continue;
        case host::FTS_DNR:
            if (!settings.force || p->fts_errno != ENOENT) {
                warnx("%s: %s", p->fts_path, strerror(p->fts_errno));
                exit_status = 1;
            }
            continue;
        case host::FTS_NS:
            if (need_status) {
                if (!settings.force || p->fts_errno != ENOENT) {
                    warnx("%s: %s", p->fts_path, strerror(p->fts_errno));
                    exit_status = 1;
                }
                continue;
            }
            break;
        case host::FTS_ERR: errx(1, "%s: %s", p->fts_path, strerror(p->fts_errno));
        case host::FTS_DP:
            if (p->fts_number == SKIPPED)
                continue;
            break;
        default:
            if (!settings.force && !confirm_removal(p->fts_path, dirfd, name, p->fts_statp))
                continue;
            break;
        }

        // FTS_NS and FTS_NSOK carry no valid status, so fts_statp must not be read for them.
        if (need_status && p->fts_info != host::FTS_NS && p->fts_info != host::FTS_NSOK &&
            clear_user_flags(dirfd, name, p->fts_statp) < 0) {
            warn("%s", p->fts_path);
            exit_status = 1;
            continue;
        }

        int rc;
        switch (p->fts_info) {
        case host::FTS_DP:
        case host::FTS_DNR: rc = unlinkat(dirfd, name, AT_REMOVEDIR); break;
        case host::FTS_W: rc = host::undeleteat(dirfd, name); break;
        case host::FTS_NS:
            if (settings.force)
                continue;
            rc = unlinkat(dirfd, name, 0);
            break;
        case host::FTS_F:
        case host::FTS_NSOK:
            if (settings.overwrite &&
                !overwrite_file(dirfd, name, p->fts_path, p->fts_info == host::FTS_F ? p->fts_statp : nullptr))
                continue;
            rc = p->fts_info == host::FTS_NSOK ? unlink_clearing_flags(dirfd, name) : unlinkat(dirfd, name, 0);
            break;
        default: rc = unlinkat(dirfd, name, 0); break;
        }
        if (rc == 0) {
            report_removed(p->fts_path);
        } else if (!settings.force || errno != ENOENT) {
            warn("%s", p->fts_path);
            exit_status = 1;
        }
    }
    // -f forgives a walk that ended early only when what it was removing is
    // gone (say, removed by someone else meanwhile); a walk that could not
    // climb back up leaves a tree behind, which is a failure.
    if (errno != 0 && (!settings.force || any_exists(operands)))
        err(1, "fts_read");
    host::fts_close(walk);
    finish(exit_status);
}

// Returns the text after the last slash: "a/.." gives "..", a name without a slash comes back
// whole, and "dir/" gives an empty text.
std::string_view last_component(std::string_view path)
{
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Drops the operands that must never be removed: "." and ".." as the last
// component, and the root directory, "/" or any other name for it (such as
// "//" or a link followed through a trailing slash). Warns once for each
// kind, dot names first, whatever the order of the operands.
std::vector<char*> check_operands(int argc, char** argv)
{
    std::vector<char*> named;
    bool dot_names = false;
    for (int i = 0; i < argc; ++i) {
        std::string_view last = last_component(argv[i]);
        if (last == "." || last == "..")
            dot_names = true;
        else
            named.push_back(argv[i]);
    }
    if (dot_names) {
        warnx("\".\" and \"..\" may not be removed");
        exit_status = 1;
    }

    std::vector<char*> kept;
    bool warned_root = false;
    struct stat root;
    const bool have_root = stat("/", &root) == 0;
    for (char* operand : named) {
        struct stat st;
        // lstat looks at a link itself, so a link to the root given without a trailing slash is
        // kept as an operand, and the link is removed.
        bool is_root =
            std::string_view(operand) == "/" || (have_root && lstat(operand, &st) == 0 && S_ISDIR(st.st_mode) &&
                                                 st.st_dev == root.st_dev && st.st_ino == root.st_ino);
        if (is_root) {
            if (!warned_root)
                warnx("\"/\" may not be removed");
            warned_root = true;
            exit_status = 1;
            continue;
        }
        kept.push_back(operand);
    }
    // Ends the list for the loops, which stop at null; a size of 1 therefore means that no operand
    // is left.
    kept.push_back(nullptr);
    return kept;
}

void install_info_handler()
{
    struct sigaction sa { };
    sa.sa_handler = on_info_signal;
    sigemptyset(&sa.sa_mask);
    // A signal during a question restarts the read instead of failing it, so the answer is not
    // lost.
    sa.sa_flags = SA_RESTART;
    sigaction(host::SIGINFO, &sa, nullptr);
}

int run_unlink(int argc, char** argv)
{
    while (host::getopt(argc, argv, "") != -1)
        usage();
    argc -= host::optind;
    argv += host::optind;
    if (argc != 1)
        usage();
    settings.never_ask = true;
    settings.euid = geteuid();
    char* operands[] = {argv[0], nullptr};
    remove_files(operands);
    finish(exit_status);
}

} // namespace

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    // The name the program was started by decides: "/bin/unlink" takes one file and no options.
    if (last_component(argc > 0 ? argv[0] : "") == "unlink")
        return run_unlink(argc, argv);

    int ch;
    while ((ch = host::getopt(argc, argv, "dfiIPRrvWx")) != -1) {
        switch (ch) {
        case 'd': settings.allow_dirs = true; break;
        case 'f':
            settings.force = true;
            settings.interactive = false;
            break;
        case 'i':
            settings.interactive = true;
            settings.force = false;
            break;
        case 'I': settings.bulk_prompt = true; break;
        case 'P': settings.overwrite = true; break;
        case 'R':
        case 'r': settings.recursive = true; break;
        case 'v': settings.verbose = true; break;
        case 'W': settings.whiteouts = true; break;
        case 'x': settings.one_file_system = true; break;
        default: usage();
        }
    }
    argc -= host::optind;
    argv += host::optind;
    if (argc < 1) {
        if (settings.force)
            return 0;
        usage();
    }

    std::vector<char*> operands = check_operands(argc, argv);
    settings.euid = geteuid();
    install_info_handler();
    if (operands.size() == 1)
        finish(exit_status);
    settings.stdin_is_tty = isatty(STDIN_FILENO);
    if (settings.bulk_prompt && !confirm_bulk(operands.data()))
        finish(1);
    // remove_tree ends the program itself through finish or err, so remove_files runs just without
    // -r.
    if (settings.recursive)
        remove_tree(operands.data());
    remove_files(operands.data());
    finish(exit_status);
}
