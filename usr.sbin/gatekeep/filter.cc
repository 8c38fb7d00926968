// Everything done to the packet filter: the user's rules loaded into a
// ruleset of the session's own below the anchor, the address added to the
// table, and at the end the rules, the entry and the address's states
// removed; rulesets of sessions that died are purged.
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "gatekeep.h"
#include "host/pf.h"

namespace gatekeep {

namespace {

// Every rule kind, then the tables.
constexpr int RULE_KINDS[] = {host::PF_RULESET_SCRUB, host::PF_RULESET_FILTER, host::PF_RULESET_NAT,
                              host::PF_RULESET_BINAT, host::PF_RULESET_RDR,    host::PF_RULESET_TABLE};
constexpr int KIND_COUNT = sizeof RULE_KINDS / sizeof RULE_KINDS[0];

// Entries that are still null are fine, since free ignores them.
void free_all(char* const* texts, int count)
{
    for (int i = 0; i < count; i++)
        std::free(texts[i]);
}

// The process id a ruleset name carries: "user(pid)" or "pid". False when
// the name has neither form.
bool owner_of(const char* name, long* pid)
{
    if (name[0] == '\0')
        return false;
    // "bob(123)" and "123" both give 123. For "bob" strtol converts nothing and end stays on the
    // "b", so the name is refused; a number too large for a long is refused through errno.
    const char* open = std::strchr(name, '(');
    const char* digits = open != nullptr ? open + 1 : name;
    errno = 0;
    char* end = nullptr;
    *pid = std::strtol(digits, &end, 10);
    if (errno != 0)
        return false;
    return *end == '\0' || (open != nullptr && *end == ')');
}

// A ruleset is stale when its owner is gone, or when it is this session's.
bool is_stale(long pid)
{
    if (pid == getpid())
        return true;
    // Must come before the cast below, which could turn an oversized number into the id of a live
    // process.
    if (pid > INT_MAX || pid < INT_MIN)
        return true; // no process has such an id
    // Signal 0 only tests whether the process exists. EPERM means that it does but belongs to
    // another user, so the ruleset of that session is kept.
    return kill(static_cast<pid_t>(pid), 0) == -1 && errno != EPERM;
}

// "%s/%s" into a fixed field; false when it does not fit (a cut path would
// name another ruleset).
bool join_path(char* field, size_t size, const char* anchor, const char* name)
{
    // snprintf returns the length the whole text would need, so a result equal to the size already
    // means that it was cut.
    int n = std::snprintf(field, size, "%s/%s", anchor, name);
    return n >= 0 && static_cast<size_t>(n) < size;
}

bool parse_ipsrc(host::pf_addr* addr, int* af)
{
    if (inet_pton(AF_INET, session.ipsrc, &addr->v4) == 1) {
        *af = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, session.ipsrc, &addr->v6) == 1) {
        *af = AF_INET6;
        return true;
    }
    return false;
}

} // namespace

// Has pfctl load the rules, in a child process, into the session's own ruleset below the anchor.
// Returns 0 only when pfctl exits with status 0; just then session_start is set, from which the
// duration is later computed.
int load_user_rules()
{
    if (session.luser[0] == '\0' || session.ipsrc[0] == '\0') {
        syslog(LOG_ERR, "invalid luser/ipsrc");
        return -1;
    }
    enum { ANCHOR, DEVICE, USER_IP, USER_ID, RULES, TEXTS };
    char* text[TEXTS] = {};
    // pfctl is given the already open device by its descriptor number, such as /dev/fd/3 for
    // descriptor 3, so pf_fd has to stay open across the exec.
    if (asprintf(&text[ANCHOR], "%s/%s", session.anchor_name, session.ruleset_name) < 0 ||
        asprintf(&text[DEVICE], "/dev/fd/%d", session.pf_fd) < 0 ||
        asprintf(&text[USER_IP], "user_ip=%s", session.ipsrc) < 0 ||
        asprintf(&text[USER_ID], "user_id=%s", session.luser) < 0 ||
        asprintf(&text[RULES], "%s/%s/gatekeep.rules", PATH_USER_DIR, session.luser) < 0) {
        // A failed asprintf leaves its pointer undefined.
        syslog(LOG_ERR, "malloc failed");
        return -1;
    }
    struct stat st;
    // The user's own rules file is preferred; if stat fails on it for whatever reason, the common
    // rules are loaded instead.
    if (stat(text[RULES], &st) < 0) {
        std::free(text[RULES]);
        text[RULES] = strdup(PATH_RULES);
        if (text[RULES] == nullptr) {
            syslog(LOG_ERR, "malloc failed");
            free_all(text, TEXTS);
            return -1;
        }
    }

    char pfctl[] = "pfctl", p[] = "-p", q[] = "-q", a[] = "-a", d[] = "-D", f[] = "-f";
    char* with_ip[] = {pfctl,         p, text[DEVICE],  q, a,           text[ANCHOR], d,
                       text[USER_ID], d, text[USER_IP], f, text[RULES], nullptr};
    // A session keyed by user does not define user_ip for the rules, only user_id.
    char* without_ip[] = {pfctl, p, text[DEVICE], q, a, text[ANCHOR], d, text[USER_ID], f, text[RULES], nullptr};
    char** argv = session.address_mode ? with_ip : without_ip;

    // The child gets a copy of unwritten output, and err() below would flush it through exit,
    // printing it twice.
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) {
        syslog(LOG_ERR, "fork failed");
        free_all(text, TEXTS);
        return -1;
    }
    if (child == 0) {
        // The session has kept its effective group for removing the pid file; pfctl must run with
        // the user's real group only.
        if (setregid(getgid(), getgid()) < 0)
            err(1, "setregid");
        execvp(PATH_PFCTL, argv);
        warn("exec of %s failed", PATH_PFCTL);
        // Reached only when the exec failed. _exit leaves the stdio buffers copied from the parent
        // alone, and the status of 1 makes the parent report failure.
        _exit(1);
    }
    free_all(text, TEXTS);

    int status = 0;
    pid_t waited;
    // A signal can interrupt the wait; it is repeated so that the child is reaped and its status
    // known before the rules count as loaded.
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) { }
    if (waited < 0 || status != 0) {
        syslog(LOG_ERR, "pfctl exited abnormally");
        return -1;
    }
    session.session_start = time(nullptr);
    syslog(LOG_INFO, "allowing %s, user %s", session.ipsrc, session.luser);
    return 0;
}

// Removes this session's rules by way of the purge, which treats a ruleset carrying our own
// process id as stale. The result is always 0, even if the purge failed.
int unload_user_rules()
{
    purge_stale_rulesets();
    session.session_end = time(nullptr);
    syslog(LOG_INFO, "removed %s, user %s - duration %ju seconds", session.ipsrc, session.luser,
           static_cast<uintmax_t>(session.session_end - session.session_start));
    return 0;
}

// Adds or removes exactly one address, with a prefix of 32 bits for IPv4 or 128 for IPv6, so no
// neighbouring address is touched.
int update_user_table(bool add)
{
    host::pfioc_table io{};
    host::pfr_addr addr{};
    static_assert(sizeof io.pfrio_table.pfrt_name >= sizeof session.table_name);
    std::memcpy(io.pfrio_table.pfrt_name, session.table_name, sizeof session.table_name);
    io.pfrio_buffer = &addr;
    io.pfrio_esize = sizeof addr;
    io.pfrio_size = 1;

    if (session.ipsrc[0] == '\0')
        return -1;
    if (inet_pton(AF_INET, session.ipsrc, &addr.pfra_ip4addr) == 1) {
        addr.pfra_af = AF_INET;
        addr.pfra_net = 32;
    } else if (inet_pton(AF_INET6, session.ipsrc, &addr.pfra_ip6addr) == 1) {
        addr.pfra_af = AF_INET6;
        addr.pfra_net = 128;
    } else {
        syslog(LOG_ERR, "invalid ipsrc");
        return -1;
    }

    // ESRCH, the answer for a table that does not exist, is accepted, so a gateway can run without
    // the table.
    if (host::pf_ioctl(session.pf_fd, add ? host::DIOCRADDADDRS : host::DIOCRDELADDRS, &io) < 0 && errno != ESRCH) {
        syslog(LOG_ERR, "cannot %s %s from table %s: %s", add ? "add" : "remove", session.ipsrc, session.table_name,
               std::strerror(errno));
        return -1;
    }
    return 0;
}

// Rules decide only about new connections; those already open live on as states and have to be
// killed separately. It takes two requests, one for states from the address and one for states to
// it.
void kill_user_states()
{
    host::pfioc_state_kill psk{};
    host::pf_addr target{};
    int af = 0;
    if (!parse_ipsrc(&target, &af)) {
        syslog(LOG_ERR, "inet_pton(%s) failed", session.ipsrc);
        return;
    }
    psk.psk_af = static_cast<uint8_t>(af);

    psk.psk_src.addr.v.a.addr = target;
    // A mask of all ones compares the full address; the zeroed destination of this first request
    // matches any.
    std::memset(&psk.psk_src.addr.v.a.mask, 0xff, sizeof psk.psk_src.addr.v.a.mask);
    if (host::pf_ioctl(session.pf_fd, host::DIOCKILLSTATES, &psk) < 0)
        syslog(LOG_ERR, "DIOCKILLSTATES failed (%m)");

    // The source must be cleared, or the second request would match only states that have the
    // address at both ends.
    std::memset(&psk.psk_src, 0, sizeof psk.psk_src);
    psk.psk_dst.addr.v.a.addr = target;
    std::memset(&psk.psk_dst.addr.v.a.mask, 0xff, sizeof psk.psk_dst.addr.v.a.mask);
    if (host::pf_ioctl(session.pf_fd, host::DIOCKILLSTATES, &psk) < 0)
        syslog(LOG_ERR, "DIOCKILLSTATES failed (%m)");
}

// Returns 0 when nothing stale is left and 1 on failure. A name below the anchor without a process
// id ends the walk with 1, on which main refuses the session, while a failed purge is remembered
// and the walk continues.
int purge_stale_rulesets()
{
    host::pfioc_ruleset prs{};
    static_assert(sizeof prs.path >= sizeof session.anchor_name);
    std::memcpy(prs.path, session.anchor_name, sizeof session.anchor_name);
    // EINVAL means that the anchor does not exist yet, so there is nothing to purge.
    if (host::pf_ioctl(session.pf_fd, host::DIOCGETRULESETS, &prs) < 0)
        return errno == EINVAL ? 0 : 1;

    int result = 0;
    // The last child first, so that removing one leaves the indexes of
    // those still to be looked at as they were.
    for (uint32_t nr = prs.nr; nr > 0; nr--) {
        // Going in, nr selects the child, and its name comes back in the same structure: with
        // three children the indexes are 2, 1 and 0.
        prs.nr = nr - 1;
        if (host::pf_ioctl(session.pf_fd, host::DIOCGETRULESET, &prs) < 0)
            return 1;
        long pid = 0;
        if (!owner_of(prs.name, &pid))
            return 1;
        if (is_stale(pid)) {
            char name[host::PF_ANCHOR_NAME_SIZE];
            std::memcpy(name, prs.name, sizeof name);
            if (purge_ruleset_tree(session.anchor_name, name) != 0)
                result = 1;
        }
    }
    return result;
}

// Empties a ruleset by committing a transaction into which no rules were loaded, which replaces
// the old contents with nothing, then does the same for each ruleset below it. Returns 0 or an
// errno value; once error is set the later steps are skipped, and control still reaches the frees
// at the end.
int purge_ruleset_tree(const char* anchor, const char* name)
{
    int error = 0;
    auto* trans = static_cast<host::pfioc_trans*>(std::calloc(1, sizeof(host::pfioc_trans)));
    auto* elements = static_cast<host::pfioc_trans_e*>(std::calloc(KIND_COUNT, sizeof(host::pfioc_trans_e)));
    auto* prs = static_cast<host::pfioc_ruleset*>(std::calloc(1, sizeof(host::pfioc_ruleset)));
    if (trans == nullptr || elements == nullptr || prs == nullptr) {
        syslog(LOG_ERR, "calloc failed");
        error = ENOMEM;
    }

    if (error == 0) {
        trans->size = KIND_COUNT;
        trans->esize = sizeof(host::pfioc_trans_e);
        trans->array = elements;
        for (int i = 0; i < KIND_COUNT && error == 0; i++) {
            // One element per kind, all with the same path, so that rules of every kind and the
            // tables go in a single commit.
            elements[i].rs_num = RULE_KINDS[i];
            if (!join_path(elements[i].anchor, sizeof elements[i].anchor, anchor, name))
                error = ENAMETOOLONG;
        }
    }
    // A ruleset the device will not take a transaction for (EINVAL) may
    // still have rulesets below it: go on with those.
    if (error == 0 && (host::pf_ioctl(session.pf_fd, host::DIOCXBEGIN, trans) < 0 ||
                       host::pf_ioctl(session.pf_fd, host::DIOCXCOMMIT, trans) < 0)) {
        if (errno != EINVAL)
            error = errno;
    }

    if (error == 0 && !join_path(prs->path, sizeof prs->path, anchor, name))
        error = ENAMETOOLONG;
    if (error == 0 && host::pf_ioctl(session.pf_fd, host::DIOCGETRULESETS, prs) < 0) {
        if (errno != EINVAL)
            error = errno;
    } else if (error == 0) {
        // Always the first remaining child: each purge removes it.
        for (uint32_t i = 0, count = prs->nr; i < count && error == 0; i++) {
            // The lookup needs index 0 again on each pass. This relies on the child before it
            // being gone, which is why an error ends the loop; count was fixed before the first
            // removal.
            prs->nr = 0;
            if (host::pf_ioctl(session.pf_fd, host::DIOCGETRULESET, prs) < 0) {
                error = errno;
                break;
            }
            char child[host::PF_ANCHOR_NAME_SIZE];
            std::memcpy(child, prs->name, sizeof child);
            // The path of this level becomes the anchor of the next: anchor "a" and name "b" give
            // "a/b", and a child "c" is then purged as "a/b/c".
            error = purge_ruleset_tree(prs->path, child);
        }
    }

    std::free(prs);
    std::free(elements);
    std::free(trans);
    return error;
}

} // namespace gatekeep
