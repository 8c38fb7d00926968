// permset: change the permission bits of files and trees.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "host/acl.h"
#include "host/fchmod.h"
#include "host/flush.h"
#include "host/fts.h"
#include "host/getopt.h"
#include "host/mode.h"

namespace {

struct Settings {
    bool recursive = false;
    bool follow_cmdline = false; // -H
    bool follow_all = false;     // -L
    bool force = false;
    bool change_links = false; // -h
    int verbose = 0;
};

Settings settings;
int exit_status = 0;

// Marks a directory whose own mode was handled before its contents, so that
// the walk's report that it cannot be read does not change it twice.
constexpr long HANDLED = 1;

// The file system of the last file examined and whether it keeps NFSv4
// access lists (on which a mode is applied even when it does not change).
std::optional<dev_t> last_dev;
bool supports_nfs4_acls = false;

[[noreturn]] void usage()
{
    fprintf(stderr, "usage: permset [-fhv] [-R [-H | -L | -P]] mode file ...\n");
    exit(1);
}

// Letters that begin a mode such as "-w" or "-x,o+r" where an option may
// stand: they end option processing.
bool is_mode_letter(int ch) { return ch != 0 && strchr("Xgorstuwx", ch) != nullptr; }

// Reads the options; returns the index of the mode operand.
int parse_options(int argc, char** argv)
{
    int ch;
    while ((ch = host::getopt(argc, argv, "HLPRXfghorstuvwx")) != -1) {
        if (is_mode_letter(ch)) {
            const char* arg = argv[host::optind - 1];
            if (arg[0] == '-' && arg[1] == ch && arg[2] == '\0')
                --host::optind;
            break;
        }
        switch (ch) {
        case 'H':
            settings.follow_cmdline = true;
            settings.follow_all = false;
            break;
        case 'L':
            settings.follow_all = true;
            settings.follow_cmdline = false;
            break;
        case 'P': settings.follow_cmdline = settings.follow_all = false; break;
        case 'R': settings.recursive = true; break;
        case 'f': settings.force = true; break;
        case 'h': settings.change_links = true; break;
        case 'v': ++settings.verbose; break;
        default: usage();
        }
    }
    return host::optind;
}

int walk_options()
{
    if (settings.recursive) {
        if (settings.change_links)
            errx(1, "the -R and -h options may not be specified together.");
        if (settings.follow_all)
            return host::FTS_LOGICAL;
        return host::FTS_PHYSICAL | (settings.follow_cmdline ? host::FTS_COMFOLLOW : 0);
    }
    return settings.change_links ? host::FTS_PHYSICAL : host::FTS_LOGICAL;
}

// Learns, once per file system, whether it keeps NFSv4 access lists.
void check_acl_support(const host::FTSENT* p)
{
    if (last_dev && *last_dev == p->fts_statp->st_dev)
        return;
    last_dev = p->fts_statp->st_dev;
    supports_nfs4_acls = false;
    long answer = host::pathconfat(p->fts_dirfd, p->fts_accpath, host::_PC_ACL_NFS4,
                                   settings.change_links ? AT_SYMLINK_NOFOLLOW : 0);
    if (answer > 0)
        supports_nfs4_acls = true;
    else if (answer < 0 && errno != EINVAL)
        warn("%s", p->fts_path);
}

void print_change(const host::FTSENT* p, mode_t new_mode)
{
    printf("%s", p->fts_path);
    if (settings.verbose > 1) {
        mode_t old_mode = p->fts_statp->st_mode;
        mode_t shown = (old_mode & S_IFMT) | new_mode;
        char old_text[12], new_text[12];
        host::strmode(old_mode, old_text);
        host::strmode(shown, new_text);
        printf(": 0%o [%s] -> 0%o [%s]", old_mode, old_text, shown, new_text);
    }
    printf("\n");
}

void change_modes(char** operands, const host::ModeChange& change, int options)
{
    host::FTS* walk = host::fts_open(operands, options, nullptr);
    if (!walk)
        err(1, "fts_open");
    while (host::FTSENT* p = host::fts_read(walk)) {
        const bool follow =
            (options & host::FTS_LOGICAL) || ((options & host::FTS_COMFOLLOW) && p->fts_level == host::FTS_ROOTLEVEL);
        const int link_flag = follow ? 0 : AT_SYMLINK_NOFOLLOW;
        switch (p->fts_info) {
        case host::FTS_D:
            if (!settings.recursive)
                host::fts_set(walk, p, host::FTS_SKIP);
            p->fts_number = HANDLED;
            break;
        case host::FTS_DNR:
            warnx("%s: %s", p->fts_path, strerror(p->fts_errno));
            exit_status = 1;
            if (p->fts_number == HANDLED)
                continue;
            break;
        case host::FTS_DP: continue;
        case host::FTS_ERR:
        case host::FTS_NS:
            warnx("%s: %s", p->fts_path, strerror(p->fts_errno));
            exit_status = 1;
            continue;
        case host::FTS_SL:
            // Links keep no permission bits here: changing a link itself
            // has nothing to do.
            if (link_flag)
                continue;
            break;
        case host::FTS_SLNONE:
            // Followed, a link to nothing is a file that cannot be changed.
            if (!link_flag && !settings.force) {
                warnx("%s: %s", p->fts_path, strerror(ENOENT));
                exit_status = 1;
            }
            continue;
        default: break;
        }
        const mode_t old_mode = p->fts_statp->st_mode;
        const mode_t new_mode = host::getmode(change, old_mode) & 07777;
        check_acl_support(p);
        if (!supports_nfs4_acls && new_mode == (old_mode & 07777))
            continue;
        if (host::fchmodat(p->fts_dirfd, p->fts_accpath, new_mode, link_flag) < 0 && !settings.force) {
            warn("%s", p->fts_path);
            exit_status = 1;
            continue;
        }
        if (settings.verbose)
            print_change(p, new_mode);
    }
    if (errno != 0)
        err(1, "fts_read");
    host::fts_close(walk);
}

} // namespace

int main(int argc, char** argv)
{
    int first = parse_options(argc, argv);
    if (argc - first < 2)
        usage();
    int options = walk_options();
    const char* mode_text = argv[first];
    std::optional<host::ModeChange> change = host::setmode(mode_text);
    if (!change)
        errx(1, "invalid file mode: %s", mode_text);
    change_modes(argv + first + 1, *change, options);
    return host::finish_stdout(exit_status);
}
