// confine: run a command, or the shell, with another root directory and,
// optionally, another user, group and supplementary group list.
//
// Every name is resolved in the caller's own user and group databases before
// the root changes, so nothing inside the new root (its /etc, its name-service
// modules) takes part in the lookup. The group list and the group id are set
// before the user id, while the process may still set them. Each identity
// call is checked, and any failure ends the program before the command runs.

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <grp.h>
#include <limits>
#include <pwd.h>
#include <string>
#include <unistd.h>

#include "host/getopt.h"

namespace {

// The options as given (nullptr when absent); a repeated option replaces
// the earlier one.
struct Settings {
    const char* group = nullptr;      // -g
    const char* group_list = nullptr; // -G
    const char* user = nullptr;       // -u
};

// The identity the command runs with, resolved before the root changes.
struct Identity {
    gid_t gid = 0;
    gid_t* groups = nullptr; // supplementary groups, in the order given
    size_t group_count = 0;
    uid_t uid = 0;
};

[[noreturn]] void usage()
{
    std::fputs("usage: confine [-g group] [-G group,group,...] [-u user] newroot [command]\n", stderr);
    std::exit(1);
}

// A number when the text starts with a decimal digit and converts whole in
// the C library's automatic base (100, 010, 0x10) to a value that fits an
// id; anything else is a name. A value too large for an id is not a number,
// so it is never cut down to another id (4294967296 to 0).
bool parse_id(const char* text, unsigned int* id)
{
    if (!std::isdigit(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 0);
    if (*end != '\0' || errno == ERANGE || value > std::numeric_limits<unsigned int>::max())
        return false;
    *id = static_cast<unsigned int>(value);
    return true;
}

gid_t resolve_group(const char* name)
{
    gid_t gid;
    if (parse_id(name, &gid))
        return gid;
    const struct group* entry = getgrnam(name);
    if (entry == nullptr)
        errx(1, "no such group `%s'", name);
    return entry->gr_gid;
}

uid_t resolve_user(const char* name)
{
    uid_t uid;
    if (parse_id(name, &uid))
        return uid;
    const struct passwd* entry = getpwnam(name);
    if (entry == nullptr)
        errx(1, "no such user `%s'", name);
    return entry->pw_uid;
}

// Splits the -G list at commas, skipping empty elements. Room is made for
// the host's group limit plus one; an element (even an empty one) after
// that many stored ids is one too many.
void resolve_group_list(const char* list, Identity& identity)
{
    long limit = sysconf(_SC_NGROUPS_MAX);
    if (limit < 0)
        limit = NGROUPS_MAX;
    size_t room = static_cast<size_t>(limit) + 1;
    identity.groups = static_cast<gid_t*>(std::calloc(room, sizeof(gid_t)));
    if (identity.groups == nullptr)
        err(1, "malloc");

    const char* element = list;
    for (;;) {
        const char* comma = std::strchr(element, ',');
        size_t length = comma != nullptr ? static_cast<size_t>(comma - element) : std::strlen(element);
        if (identity.group_count == room)
            errx(1, "too many supplementary groups provided");
        if (length > 0)
            identity.groups[identity.group_count++] = resolve_group(std::string(element, length).c_str());
        if (comma == nullptr)
            break;
        element = comma + 1;
    }
}

void change_root(const char* newroot)
{
    if (chdir(newroot) < 0 || chroot(".") < 0)
        err(1, "%s", newroot);
}

// Groups first, then the user. With -u and no group given, the list is
// emptied: the caller's supplementary groups (root's, say) would otherwise
// go along to a user nobody gave them to.
void change_identity(const Settings& settings, const Identity& identity)
{
    if (identity.group_count > 0) {
        if (setgroups(identity.group_count, identity.groups) < 0)
            err(1, "setgroups");
    } else if (settings.user != nullptr) {
        if (setgroups(0, nullptr) < 0)
            err(1, "setgroups");
    }
    if (settings.group != nullptr && setgid(identity.gid) < 0)
        err(1, "setgid");
    if (settings.user != nullptr && setuid(identity.uid) < 0)
        err(1, "setuid");
}

[[noreturn]] void run_command(char* command[])
{
    if (command[0] != nullptr) {
        execvp(command[0], command);
        err(1, "%s", command[0]);
    }
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr)
        shell = "/bin/sh";
    execlp(shell, shell, "-i", static_cast<char*>(nullptr));
    err(1, "%s", shell);
}

} // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    int ch;
    while ((ch = host::getopt(argc, argv, "G:g:u:")) != -1) {
        switch (ch) {
        case 'G': settings.group_list = host::optarg; break;
        case 'g': settings.group = host::optarg; break;
        case 'u': settings.user = host::optarg; break;
        default: usage();
        }
        if (*host::optarg == '\0')
            usage();
    }
    if (host::optind >= argc)
        usage();
    const char* newroot = argv[host::optind];

    Identity identity;
    if (settings.group != nullptr)
        identity.gid = resolve_group(settings.group);
    if (settings.group_list != nullptr)
        resolve_group_list(settings.group_list, identity);
    if (settings.user != nullptr)
        identity.uid = resolve_user(settings.user);

    change_root(newroot);
    change_identity(settings, identity);
    run_command(argv + host::optind + 1);
}
