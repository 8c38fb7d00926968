// Who may use the gateway: the shell check, the ban directory, the allow
// list; the configuration file; the administrator's texts for the user.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <syslog.h>

#include "gatekeep.h"
#include "host/login_cap.h"

namespace gatekeep {

namespace {

constexpr const char* GATEWAY_SHELLS[] = {"/usr/sbin/gatekeep", "/usr/sbin/gatekeep-noip"};

// Room for the groups of a user, looked up at the first group entry.
constexpr int MAX_GROUPS = 1025;

// Copies a file to standard output line by line, until its end or the
// first failed write.
void copy_to_stdout(std::FILE* file)
{
    char line[1024];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        if (std::fputs(line, stdout) == EOF)
            break;
    }
}

// Carries the group lookup from one line of the allow file to the next, so the group database is
// asked at most once per check. ids and count mean something only after known is set; in_groups
// sees to that.
struct UserGroups {
    bool known = false;
    gid_t ids[MAX_GROUPS];
    int count = 0;
};

bool in_groups(UserGroups& groups, const passwd* pw, gid_t gid)
{
    if (!groups.known) {
        groups.count = MAX_GROUPS;
        // A negative result means the user has more groups than fit. The call may then have stored
        // the number needed in count, so count is put back to the array's size; otherwise the loop
        // below would read past ids.
        if (getgrouplist(pw->pw_name, pw->pw_gid, groups.ids, &groups.count) < 0)
            groups.count = MAX_GROUPS;
        groups.known = true;
    }
    for (int i = 0; i < groups.count; i++) {
        if (groups.ids[i] == gid)
            return true;
    }
    return false;
}

// One line of the allow file, compared whole. -1: the line names a group
// that does not exist (the whole check refuses).
int allow_line_matches(std::string_view line, const passwd* pw, UserGroups& groups)
{
    if (line.starts_with('%')) {
        std::string name(line.substr(1));
        // Cleared so that the log line does not show an error left by an earlier call when the
        // group simply does not exist.
        errno = 0;
        // A zero byte inside the name would cut it short in c_str(), and another group would be
        // looked up than the line spells; such a line counts as an unknown group.
        group* gr = name.find('\0') == std::string::npos ? getgrnam(name.c_str()) : nullptr;
        if (gr == nullptr) {
            syslog(LOG_ERR, "invalid group '%s' in %s (%s)", name.c_str(), PATH_ALLOWFILE, std::strerror(errno));
            return -1;
        }
        return in_groups(groups, pw, gr->gr_gid) ? 1 : 0;
    }
    if (line.starts_with('@')) {
        // No class matches when the user has none.
        const char* user_class = host::pw_class(pw);
        return user_class != nullptr && line.substr(1) == user_class ? 1 : 0;
    }
    // There is no trimming and no comment syntax: "bob " with a trailing blank does not match bob.
    // A line of just "*" admits everyone.
    return line == pw->pw_name || line == "*" ? 1 : 0;
}

} // namespace

bool has_gateway_shell(const passwd* pw)
{
    const char* shell = pw->pw_shell;
    host::login_cap_t* lc = host::login_getclass(host::pw_class(pw));
    // A shell set in the user's login class takes precedence over the one in the password entry,
    // which serves as the fallback.
    if (lc != nullptr)
        shell = host::login_getcapstr(lc, "shell", pw->pw_shell, pw->pw_shell);
    bool ok = false;
    for (const char* s : GATEWAY_SHELLS)
        ok = ok || (shell != nullptr && std::strcmp(shell, s) == 0);
    if (!ok)
        syslog(LOG_ERR, "wrong shell for user %s, uid %u", pw->pw_name, pw->pw_uid);
    host::login_close(lc);
    return ok;
}

// The existence of a file named after the user is the ban, and its content is the text shown to
// that user. The name becomes part of a path, so it must be a plain component, which main checks
// beforehand. The caller refuses on error just as on banned.
Ban is_user_banned(const char* luser)
{
    char path[1024];
    int n = std::snprintf(path, sizeof path, "%s/%s", PATH_BAN_DIR, luser);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
        syslog(LOG_ERR, "provided banned directory line too long (%s)", PATH_BAN_DIR);
        return Ban::error;
    }
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) {
        // Only a missing file means there is no ban. Other failures to open it, such as a lack of
        // permission, give an error and so keep the user out.
        if (errno == ENOENT)
            return Ban::not_banned;
        syslog(LOG_ERR, "cannot open banned file %s (%s)", path, std::strerror(errno));
        return Ban::error;
    }
    syslog(LOG_INFO, "denied access to %s: %s exists", luser, path);
    std::fputs("\n\n-**- Sorry, you have been banned! -**-\n\n", stdout);
    copy_to_stdout(file);
    std::fclose(file);
    std::fflush(stdout);
    return Ban::banned;
}

// Without an allow file everybody is admitted; one that exists but cannot be opened admits nobody.
// The open stream is handed to allow_file_admits, which closes it.
bool is_user_allowed(const passwd* pw)
{
    std::FILE* file = std::fopen(PATH_ALLOWFILE, "re");
    if (file == nullptr) {
        if (errno == ENOENT)
            return true;
        syslog(LOG_ERR, "cannot open allowed users file %s (%s)", PATH_ALLOWFILE, std::strerror(errno));
        return false;
    }
    return allow_file_admits(file, pw);
}

// Reading stops at the first line that decides, so order matters: an unknown group above the line
// "bob" refuses bob, but below it is never reached.
bool allow_file_admits(std::FILE* file, const passwd* pw)
{
    UserGroups groups;
    char* buffer = nullptr;
    size_t capacity = 0;
    int match = 0;
    while (match == 0) {
        // getline returns -1 at the end of the file as well as on failure; errno, cleared first,
        // tells running out of memory from the end.
        errno = 0;
        ssize_t length = getline(&buffer, &capacity, file);
        if (length < 0) {
            if (errno == ENOMEM)
                out_of_memory();
            break;
        }
        // The view is built from the length, so a zero byte stays part of the line: "bob", a zero
        // byte and "x" make five characters and do not match bob.
        std::string_view line(buffer, static_cast<size_t>(length));
        if (line.ends_with('\n'))
            line.remove_suffix(1);
        match = allow_line_matches(line, pw, groups);
    }
    std::free(buffer);
    std::fclose(file);
    if (match > 0)
        return true;
    // An unknown group (-1) has already been logged, so only a plain miss is reported here and to
    // the user.
    if (match == 0) {
        syslog(LOG_INFO, "denied access to %s: not listed in %s", pw->pw_name, PATH_ALLOWFILE);
        std::fputs("\n\nSorry, you are not allowed to use this facility!\n", stdout);
        std::fflush(stdout);
    }
    return false;
}

// Takes over the stream and closes it on every return. Values go straight into the session; a
// repeated key overwrites the earlier value, and a line with some other key is accepted and
// ignored.
bool load_config(std::FILE* config)
{
    char line[1024];
    int number = 0;
    while (std::fgets(line, sizeof line, config) != nullptr) {
        number++;
        // A line that starts with a zero byte has length 0, and line[length - 1] below would fall
        // before the buffer.
        if (line[0] == '\0')
            continue;
        size_t length = std::strlen(line);
        // No newline means that the text was cut at 1023 characters, unless it is the last line of
        // a file that does not end in a newline.
        if (line[length - 1] != '\n' && !std::feof(config)) {
            syslog(LOG_ERR, "line %d too long in %s", number, PATH_CONFIG);
            std::fclose(config);
            return false;
        }
        if (line[length - 1] == '\n')
            line[--length] = '\0';

        char* p = line;
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '#')
            continue;

        // The non-empty pieces between "=" signs: exactly a key and a value.
        char* pieces[3] = {};
        int count = 0;
        // Empty pieces are dropped: "table=x" and "table==x" both give two pieces, "table=" gives
        // one and "table=x=y" three, and the last two are parse errors. Counting goes on past the
        // array so that extra pieces are noticed.
        for (char* piece; (piece = strsep(&p, "=")) != nullptr;) {
            if (*piece == '\0')
                continue;
            if (count < 3)
                pieces[count] = piece;
            count++;
        }
        bool ok = count == 2;
        if (ok) {
            char* key = pieces[0];
            char* value = pieces[1];
            size_t n = std::strlen(value);
            while (n > 0 && (value[n - 1] == ' ' || value[n - 1] == '\t'))
                value[--n] = '\0';
            if (strcasecmp(key, "anchor") == 0) {
                // The length must stay below the field's size to leave room for the terminator
                // that strcpy writes. A value of blanks only has been trimmed to length 0 and is
                // refused.
                ok = n > 0 && n < sizeof session.anchor_name;
                if (ok)
                    std::strcpy(session.anchor_name, value);
            } else if (strcasecmp(key, "table") == 0) {
                ok = n > 0 && n < sizeof session.table_name;
                if (ok)
                    std::strcpy(session.table_name, value);
            }
        }
        if (!ok) {
            std::fclose(config);
            syslog(LOG_ERR, "parse error, line %d of %s", number, PATH_CONFIG);
            return false;
        }
    }
    std::fclose(config);
    return true;
}

void show_text_file(const char* path)
{
    std::FILE* file = std::fopen(path, "re");
    // These texts are optional: a file that cannot be opened is passed over silently.
    if (file == nullptr)
        return;
    copy_to_stdout(file);
    std::fflush(stdout);
    std::fclose(file);
}

} // namespace gatekeep
