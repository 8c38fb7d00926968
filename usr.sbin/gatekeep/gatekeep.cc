// gatekeep: the login shell of a network gateway. For a user who logged
// in over SSH it loads packet-filter rules for the user and the address the
// connection comes from, greets the user, waits for the session to end (a
// hang-up, an interrupt, an administrator's signal) and removes everything
// it added. It takes no options and reads nothing from the user; it reports
// to the system log only. Installed as gatekeep-noip and started as a login
// shell under that name, it keys the session by user instead of address.
#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "gatekeep.h"
#include "host/pf_open.h"
#include "host/proctitle.h"
#include "host/samefile.h"

namespace gatekeep {

Session session;
volatile sig_atomic_t end_requested = 0;

namespace {

// The signals that end a session.
constexpr int END_SIGNALS[] = {SIGTERM, SIGINT, SIGALRM, SIGPIPE, SIGHUP, SIGQUIT, SIGTSTP};

// Attempts at the pid file beyond the first, one second apart.
constexpr int LOCK_RETRIES = 10;

void on_end_signal(int) { end_requested = 1; }

bool is_address(const char* text)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, text, buffer) == 1 || inet_pton(AF_INET6, text, buffer) == 1;
}

// The login name reaches file names, the ruleset's anchor path, a pid file
// read back by word, and the log: it must be one plain path component.
bool is_plain_name(const char* name)
{
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p != '\0'; p++) {
        auto c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == 0x7f || c == '/')
            return false;
    }
    return true;
}

void give_up_pid_file()
{
    if (session.pid_file != nullptr)
        std::fclose(session.pid_file);
    session.pid_file = nullptr;
    session.pid_fd = -1;
}

// Another session holds the pid file and would not go: tell the user, and
// end after a while (a signal cuts the wait short).
[[noreturn]] void service_unavailable()
{
    std::fputs("\r\n\r\nSorry, this service is currently unavailable due to ", stdout);
    std::fputs("technical difficulties\r\n\r\n", stdout);
    show_text_file(PATH_PROBLEM);
    std::printf("\r\nYour authentication process (pid %ld) was unable to run\n", static_cast<long>(getpid()));
    std::fflush(stdout);
    sleep(180);
    end_session(false);
}

// Takes the pid file of the session's key, locked for the session's life.
// A session holding it is told to end, and the file is tried again, up to
// LOCK_RETRIES more times.
void take_pid_file()
{
    const char* path = session.pid_file_path;
    for (int attempts = 0;; attempts++) {
        int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            syslog(LOG_ERR, "cannot open or create %s: %s", path, std::strerror(errno));
            end_session(false);
        }
        session.pid_fd = fd;
        session.pid_file = fdopen(fd, "r+");
        if (session.pid_file == nullptr) {
            int error = errno;
            close(fd);
            session.pid_fd = -1;
            syslog(LOG_ERR, "cannot open or create %s: %s", path, std::strerror(error));
            end_session(false);
        }

        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The lock counts only while the name still leads to this file:
            // a session that ends removes the file while holding it, and a
            // file locked after that is no longer the one others open.
            struct stat held, named;
            if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && host::same_file(held, named)) {
                // What a dead session left in it is not a live pid.
                if (ftruncate(fd, 0) < 0)
                    syslog(LOG_ERR, "cannot truncate %s: %s", path, std::strerror(errno));
                return;
            }
            give_up_pid_file();
            if (attempts < LOCK_RETRIES)
                continue;
            service_unavailable();
        }

        int lock_error = errno;
        std::rewind(session.pid_file);
        int pid = -1;
        char user[32] = "";
        if (std::fscanf(session.pid_file, "%d\n%31s\n", &pid, user) != 2)
            pid = -1;
        syslog(LOG_DEBUG, "tried to lock %s, in use by pid %d: %s", path, pid, std::strerror(lock_error));
        if (pid > 0) {
            syslog(LOG_INFO, "killing prior auth (pid %d) of %s by user %s", pid, session.ipsrc, user);
            if (kill(pid, SIGTERM) == -1)
                syslog(LOG_INFO, "could not kill process %d: (%m)", pid);
        }

        if (attempts >= LOCK_RETRIES || end_requested) {
            if (!end_requested)
                syslog(LOG_ERR, "cannot kill previous gatekeep (pid %d)", pid);
            give_up_pid_file();
            service_unavailable();
        }
        sleep(1);
        give_up_pid_file();
    }
}

// Leaves only the real user's identity (the effective group stays, for
// removing the pid file at the end). Each change is checked.
void drop_privileges()
{
    gid_t gid = getegid();
    if (setgroups(1, &gid) < 0) {
        syslog(LOG_INFO, "setgroups: %s", std::strerror(errno));
        end_session(false);
    }
    uid_t uid = getuid();
    uid_t r, e, s;
    if (setresuid(uid, uid, uid) < 0 || getresuid(&r, &e, &s) < 0 || r != uid || e != uid || s != uid) {
        syslog(LOG_INFO, "setresuid: %s", std::strerror(errno != 0 ? errno : EPERM));
        end_session(false);
    }
    openlog("gatekeep", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

void write_pid_file()
{
    std::FILE* f = session.pid_file;
    std::rewind(f);
    std::fprintf(f, "%ld\n%s\n", static_cast<long>(getpid()), session.luser);
    std::fflush(f);
    if (ftruncate(session.pid_fd, std::ftell(f)) < 0)
        syslog(LOG_ERR, "cannot truncate %s: %s", session.pid_file_path, std::strerror(errno));
}

const char* last_component(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

} // namespace

void end_session(bool rules_loaded)
{
    if (rules_loaded) {
        purge_stale_rulesets();
        session.session_end = time(nullptr);
        syslog(LOG_INFO, "removed %s, user %s - duration %ju seconds", session.ipsrc, session.luser,
               static_cast<uintmax_t>(session.session_end - session.session_start));
        if (session.address_mode) {
            update_user_table(false);
            kill_user_states();
        }
    }
    if (session.pid_file_path[0] != '\0' && session.pid_fd != -1) {
        if (unlink(session.pid_file_path) < 0)
            syslog(LOG_ERR, "cannot unlink %s (%m)", session.pid_file_path);
    }
    std::exit(0);
}

void out_of_memory()
{
    warn("malloc");
    if (session.pid_file_path[0] != '\0' && session.pid_fd != -1)
        unlink(session.pid_file_path);
    std::exit(1);
}

} // namespace gatekeep

using namespace gatekeep;

int main(int, char* argv[])
{
    if (argv[0] != nullptr && std::strcmp(last_component(argv[0]), "-gatekeep-noip") == 0)
        session.address_mode = false;

    std::FILE* config = std::fopen(PATH_CONFIG, "re");
    if (config == nullptr) {
        syslog(LOG_ERR, "cannot open %s (%m)", PATH_CONFIG);
        return 1;
    }
    if (getenv("SSH_TTY") == nullptr) {
        syslog(LOG_ERR, "non-interactive session connection for gatekeep");
        return 1;
    }
    const char* client = getenv("SSH_CLIENT");
    if (client == nullptr) {
        syslog(LOG_ERR, "cannot determine connection source");
        return 1;
    }
    if (std::strlen(client) >= sizeof session.ipsrc) {
        syslog(LOG_ERR, "SSH_CLIENT variable too long");
        return 1;
    }
    std::strcpy(session.ipsrc, client);
    char* blank = std::strchr(session.ipsrc, ' ');
    if (blank == nullptr) {
        syslog(LOG_ERR, "corrupt SSH_CLIENT variable %s", session.ipsrc);
        return 1;
    }
    *blank = '\0';
    if (!is_address(session.ipsrc)) {
        syslog(LOG_ERR, "cannot determine IP from SSH_CLIENT %s", session.ipsrc);
        return 1;
    }

    // Inherited by the rules loader, which reaches the device through it.
    session.pf_fd = host::pf_open(PATH_DEVICE, O_RDWR);
    if (session.pf_fd < 0) {
        syslog(LOG_ERR, "cannot open packet filter device (%m)");
        end_session(false);
    }

    uid_t uid = getuid();
    passwd* pw = getpwuid(uid);
    if (pw == nullptr) {
        syslog(LOG_ERR, "cannot find user for uid %u", uid);
        end_session(false);
    }
    if (!has_gateway_shell(pw))
        end_session(false);
    if (std::strlen(pw->pw_name) >= sizeof session.luser) {
        syslog(LOG_ERR, "username too long: %s", pw->pw_name);
        end_session(false);
    }
    if (!is_plain_name(pw->pw_name)) {
        syslog(LOG_ERR, "invalid username for uid %u", uid);
        end_session(false);
    }
    std::strcpy(session.luser, pw->pw_name);

    long pid = getpid();
    int n = std::snprintf(session.ruleset_name, sizeof session.ruleset_name, "%s(%ld)", session.luser, pid);
    if (n < 0 || static_cast<size_t>(n) >= sizeof session.ruleset_name) {
        syslog(LOG_INFO, "%s(%ld) too large, ruleset name will be %ld", session.luser, pid, pid);
        n = std::snprintf(session.ruleset_name, sizeof session.ruleset_name, "%ld", pid);
        if (n < 0 || static_cast<size_t>(n) >= sizeof session.ruleset_name) {
            syslog(LOG_ERR, "pid too large for ruleset name");
            end_session(false);
        }
    }
    n = std::snprintf(session.pid_file_path, sizeof session.pid_file_path, "%s/%s", PATH_PIDFILE,
                      session.address_mode ? session.ipsrc : session.luser);
    if (n < 0 || static_cast<size_t>(n) >= sizeof session.pid_file_path) {
        session.pid_file_path[0] = '\0';
        syslog(LOG_ERR, "path to pidfile too long");
        end_session(false);
    }

    for (int sig : END_SIGNALS)
        signal(sig, on_end_signal);

    take_pid_file();
    drop_privileges();

    Ban ban = is_user_banned(session.luser);
    if (ban != Ban::not_banned || !is_user_allowed(pw)) {
        syslog(LOG_INFO, "user %s prohibited", session.luser);
        end_session(false);
    }
    if (!load_config(config)) {
        syslog(LOG_ERR, "invalid config file %s", PATH_CONFIG);
        end_session(false);
    }
    if (purge_stale_rulesets() != 0) {
        syslog(LOG_INFO, "error removing stale rulesets");
        end_session(false);
    }
    write_pid_file();

    if (load_user_rules() < 0) {
        std::fputs("Unable to modify filters\r\n", stdout);
        // A loader that failed after loading leaves nothing behind either.
        purge_stale_rulesets();
        end_session(false);
    }
    if (session.address_mode && update_user_table(true) < 0) {
        std::fputs("Unable to modify table\r\n", stdout);
        unload_user_rules();
        end_session(false);
    }

    std::printf("\r\nHello %s. ", session.luser);
    std::printf("You are authenticated from host \"%s\"\r\n", session.ipsrc);
    host::setproctitle("%s@%s", session.luser, session.ipsrc);
    show_text_file(PATH_MESSAGE);

    while (!end_requested)
        sleep(10);
    end_session(true);
}
