// Opening the packet-filter device, and the broker that stands for it on
// Linux's own packet filter.
//
// Linux checks the network-administration capability of whoever sends each
// nftables or conntrack message, so a netfilter socket opened while
// privileged is of no use once the caller has dropped to the user. The
// broker keeps that one capability on the far side of a socket pair: it is
// forked (twice, so that nobody has to reap it) while the caller is still
// privileged, drops every other privilege, and then serves requests until
// the last descriptor to it is closed or the caller ends. The caller's own
// requests go through a second pair that only the caller holds.
//
// What the broker accepts is narrow, because the descriptor reaches
// processes that run as the user: the decoded requests of pf_ioctl and
// pf_load_rules only; paths only below the anchor named by the first
// request (the table inet ANCHOR); rules that cannot end their own command;
// state kills only for one address at a time that was sent to the address
// table through this broker; and, when the caller's real user is not root
// (a gatekeep session), loads only of the caller's own ruleset, and table
// changes, state kills and purges only from the caller itself.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "host/pf_open.h"
#include "pf_nft.h"
#include "pf_wire.h"

namespace host {

namespace {

constexpr char DEVICE[] = "/dev/pf";
constexpr int BROKER_FD = 3;
constexpr int OPENER_FD = 4; // a pidfd of the process that opened the device
constexpr int OWN_FD = 5;    // the opener's own pair, which nobody else holds
constexpr uid_t NOBODY = 65534;
constexpr size_t MAX_RULES = 10000;
constexpr size_t MAX_RULE = 4096;
constexpr size_t MAX_ADDRESSES = 64;
constexpr size_t MAX_REPLY_MESSAGE = 16384;

struct Broker {
    std::string anchor;             // bound by the first request that names a path
    std::vector<pf::Address> known; // addresses sent to the table: the only ones whose states may go
    pf::Nft* nft = nullptr;
    bool read_only = false; // opened without write access: it may only ask
    pid_t opener = 0;       // the process that opened the device
    bool users = false;     // opened by a process whose real user is not root
                            // (gatekeep's session): the user's processes hold it
    bool loaded = false;    // the opener's ruleset has been loaded
    bool removed = false;   // and then emptied by the opener: the teardown
};

bool valid_path(const std::string& path)
{
    return !path.empty() && path.size() < PF_PATH_SIZE && pf::valid_components(path);
}

// A path of the bound anchor: the anchor itself (`strictly` false) or one
// below it. The first path binds the anchor.
int check_path(Broker& b, const std::string& path, bool strictly)
{
    if (!valid_path(path))
        return EINVAL;
    if (b.anchor.empty()) {
        std::string first = path.substr(0, path.find('/'));
        if (!pf::nft_identifier(first))
            return EINVAL;
        b.anchor = first;
    }
    if (path == b.anchor)
        return strictly ? EINVAL : 0;
    return path.starts_with(b.anchor + "/") ? 0 : EPERM;
}

// The process id a ruleset's name carries, read as the purge reads it:
// "NAME(PID)" or "PID", digits first. False for a name of neither form.
bool ruleset_owner(const std::string& name, long* pid)
{
    size_t open = name.find('(');
    size_t at = open == std::string::npos ? 0 : open + 1;
    if (at >= name.size() || !std::isdigit(static_cast<unsigned char>(name[at])))
        return false;
    errno = 0;
    char* end = nullptr;
    *pid = std::strtol(name.c_str() + at, &end, 10);
    if (errno != 0)
        return false;
    return *end == '\0' || (open != std::string::npos && *end == ')');
}

// On a broker the user's processes hold, a ruleset (by the first component
// below the anchor) may be loaded only when it is the opener's own, and
// removed only when it is the opener's or its owner no longer runs: what
// the session's own purge does. Another session's ruleset, or one that no
// purge would ever remove, is out of reach.
// Once the opener has emptied its loaded ruleset (its teardown), nothing
// loads it again: a process the user leaves behind cannot put rules back
// after the teardown.
int check_owner(Broker& b, const std::string& path, bool loading)
{
    if (!b.users)
        return 0;
    size_t from = b.anchor.size() + 1;
    long pid = 0;
    if (!ruleset_owner(path.substr(from, path.find('/', from) - from), &pid))
        return EPERM;
    if (pid == b.opener) {
        if (loading && b.removed)
            return EPERM;
        if (loading)
            b.loaded = true;
        else
            b.removed = b.loaded;
        return 0;
    }
    if (loading)
        return EPERM;
    bool gone = pid > INT_MAX || (kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH);
    return gone ? 0 : EPERM;
}

// A rule is spliced into a command line of its own: it must not end that
// command (";" outside a quoted string, a line end, an open quote) or
// carry control characters.
bool safe_rule(const std::string& rule)
{
    if (rule.empty() || rule.size() > MAX_RULE)
        return false;
    bool quoted = false;
    for (char c : rule) {
        auto u = static_cast<unsigned char>(c);
        if ((u < ' ' && c != '\t') || u == 0x7f)
            return false;
        if (c == '"')
            quoted = !quoted;
        else if (c == ';' && !quoted)
            return false;
    }
    return !quoted;
}

bool full_mask(const pf_addr& mask, int af)
{
    for (int i = 0; i < (af == AF_INET ? 4 : 16); i++)
        if (mask.addr8[i] != 0xff)
            return false;
    return true;
}

bool zero(const pf_addr& a) { return a.addr32[0] == 0 && a.addr32[1] == 0 && a.addr32[2] == 0 && a.addr32[3] == 0; }

bool known_address(const Broker& b, int af, const pf_addr& addr)
{
    for (const pf::Address& a : b.known)
        if (a.af == af && std::memcmp(&a.addr, &addr, af == AF_INET ? 4 : 16) == 0)
            return true;
    return false;
}

// `sender`: the process that sent the request, as the kernel tells it.
int authorise(Broker& b, pf::Request& r, pid_t sender)
{
    if (b.read_only && r.kind != pf::Kind::count_children && r.kind != pf::Kind::child_name)
        return EBADF;
    // On a broker the user's processes hold, the opener's children (the
    // rules loader, and whatever else inherits the descriptor) may only list
    // and load the opener's ruleset: the address table, the states and the
    // emptying of rulesets are the opener's own steps.
    if (b.users && sender != b.opener && r.kind != pf::Kind::count_children && r.kind != pf::Kind::child_name &&
        r.kind != pf::Kind::load_rules)
        return EPERM;
    switch (r.kind) {
    case pf::Kind::count_children:
    case pf::Kind::child_name: return check_path(b, r.path, false);
    case pf::Kind::begin:
    case pf::Kind::commit:
        if (r.elements.empty() || r.elements.size() > 1024)
            return EINVAL;
        for (const auto& [kind, path] : r.elements) {
            if (kind < PF_RULESET_SCRUB || kind > PF_RULESET_TABLE || kind == PF_RULESET_TABLE - 1)
                return EINVAL;
            if (int error = check_path(b, path, true); error != 0)
                return error;
            if (int error = check_owner(b, path, false); error != 0)
                return error;
        }
        return 0;
    case pf::Kind::load_rules: {
        if (int error = check_path(b, r.path, true); error != 0)
            return error;
        // One ruleset directly below the anchor: its jump goes into the
        // anchor's own chain.
        if (r.path.find('/', b.anchor.size() + 1) != std::string::npos || r.rules.size() > MAX_RULES)
            return EINVAL;
        if (int error = check_owner(b, r.path, true); error != 0)
            return error;
        for (const std::string& rule : r.rules)
            if (!safe_rule(rule))
                return EINVAL;
        return 0;
    }
    case pf::Kind::add_addrs:
    case pf::Kind::del_addrs:
        if (b.anchor.empty())
            return EPERM;
        if (r.table.size() >= PF_TABLE_NAME_SIZE || !pf::nft_identifier(r.table) || r.addrs.size() > MAX_ADDRESSES)
            return EINVAL;
        for (const pf::Address& a : r.addrs) {
            if (!(a.af == AF_INET && a.prefix >= 0 && a.prefix <= 32) &&
                !(a.af == AF_INET6 && a.prefix >= 0 && a.prefix <= 128))
                return EINVAL;
        }
        for (const pf::Address& a : r.addrs) {
            if (a.prefix == (a.af == AF_INET ? 32 : 128) && !known_address(b, a.af, a.addr))
                b.known.push_back(a);
        }
        return 0;
    case pf::Kind::kill_states: {
        if (r.af != AF_INET && r.af != AF_INET6)
            return EPERM;
        bool by_src = full_mask(r.src_mask, r.af) && zero(r.dst_mask);
        bool by_dst = full_mask(r.dst_mask, r.af) && zero(r.src_mask);
        if (!by_src && !by_dst)
            return EPERM;
        return known_address(b, r.af, by_src ? r.src : r.dst) ? 0 : EPERM;
    }
    }
    return EINVAL;
}

// Answers on the end the request came from. On the shared end a reply that
// does not fit yet is kept in `pending` rather than waited for: a holder
// that never reads must not stop the broker, and with it the opener's own
// requests.
void answer(int fd, const pf::Reply& reply, std::string* pending = nullptr)
{
    std::string out = pf::encode_reply(reply);
    int wait = pending != nullptr ? MSG_DONTWAIT : 0;
    while (send(fd, out.data(), out.size(), MSG_NOSIGNAL | wait) < 0) {
        if (errno == EAGAIN && pending != nullptr)
            *pending = std::move(out);
        if (errno != EINTR)
            return;
    }
}

// Carries out one request from `fd`. False when every descriptor to that
// end is closed.
bool serve_one(Broker& b, int fd, std::string& in, std::string* pending)
{
    iovec data{in.data(), in.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr m{};
    m.msg_iov = &data;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &m, MSG_TRUNC | MSG_DONTWAIT);
    if (n < 0)
        return errno == EAGAIN || errno == EINTR;
    if (n == 0)
        return false;
    pid_t sender = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            sender = cred.pid;
        }
    }
    pf::Reply reply;
    pf::Request r{};
    if (static_cast<size_t>(n) > in.size() ||
        !pf::decode_request(in.substr(0, static_cast<size_t>(n)), &reply.id, &r)) {
        reply.error = EPROTO;
    } else if ((reply.error = authorise(b, r, sender)) == 0) {
        reply.error = b.nft->request(b.anchor, r, &reply.message);
        reply.count = r.count;
        reply.child = r.child;
        reply.changed = r.changed;
    }
    if (reply.message.size() > MAX_REPLY_MESSAGE)
        reply.message.resize(MAX_REPLY_MESSAGE);
    answer(fd, reply, pending);
    return true;
}

// Until every descriptor to either end is closed, or the opener ends: a
// descriptor the opener's children keep (they run as the user) does not
// keep the broker past the session.
void serve(Broker& b)
{
    std::string in(pf::MAX_MESSAGE, '\0');
    std::string pending; // a reply on the shared end that did not fit yet
    for (;;) {
        // The shared end's next request is read once its last reply is out.
        short shared = pending.empty() ? POLLIN : POLLOUT;
        pollfd ready[3] = {{OWN_FD, POLLIN, 0}, {BROKER_FD, shared, 0}, {OPENER_FD, POLLIN, 0}};
        if (poll(ready, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready[2].revents != 0)
            return; // the opener has ended
        if (ready[0].revents != 0 && !serve_one(b, OWN_FD, in, nullptr))
            return;
        if (ready[1].revents != 0 && !pending.empty()) {
            if (send(BROKER_FD, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0 ||
                (errno != EAGAIN && errno != EINTR))
                pending.clear();
        } else if (ready[1].revents != 0 && !serve_one(b, BROKER_FD, in, &pending)) {
            return;
        }
    }
}

// Keeps only CAP_NET_ADMIN, under the caller's real ids (nobody's, when the
// real user is root, so that the broker owns no root files). 0, or the
// error number.
int drop_privileges()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    if (syscall(SYS_capget, &header, caps) < 0)
        return errno;
    constexpr uint32_t NET_ADMIN = 1u << CAP_NET_ADMIN;
    if ((caps[0].permitted & NET_ADMIN) == 0)
        return EPERM;

    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        uid = NOBODY;
        gid = NOBODY;
    }
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0)
        return errno;
    for (int cap = 0; cap < 64; cap++) {
        if (cap != CAP_NET_ADMIN && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) < 0 && errno != EINVAL)
            return errno;
    }
    if (setgroups(0, nullptr) < 0 || setresgid(gid, gid, gid) < 0 || setresuid(uid, uid, uid) < 0)
        return errno;
    caps[0] = {NET_ADMIN, NET_ADMIN, 0};
    caps[1] = {0, 0, 0};
    if (syscall(SYS_capset, &header, caps) < 0)
        return errno;
    if (prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0 ||
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0)
        return errno;
    return 0;
}

// The broker process: only its sockets (the shared end as descriptor 3, the
// opener's own as 5), a pidfd of its opener (4) and /dev/null on the
// standard descriptors stay open, it leaves the caller's session so that
// the terminal's signals do not end it before the caller's teardown, and it
// tells the caller whether it is ready.
[[noreturn]] void broker_main(int fd, int own, int opener, pid_t opener_pid, bool users, bool read_only)
{
    int keep = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    int keep_own = fcntl(own, F_DUPFD_CLOEXEC, 10);
    int keep_opener = fcntl(opener, F_DUPFD_CLOEXEC, 10);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (keep < 0 || keep_own < 0 || keep_opener < 0 || null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 ||
        dup2(null, 2) < 0 || dup2(keep, BROKER_FD) < 0 || dup2(keep_opener, OPENER_FD) < 0 ||
        dup2(keep_own, OWN_FD) < 0)
        _exit(1);
    close_range(OWN_FD + 1, ~0U, 0);
    setsid();
    prctl(PR_SET_NAME, "pf-broker", 0, 0, 0); // not to be taken for the session itself
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGALRM})
        signal(sig, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    // Each request comes with the sender's process id, as the kernel knows it.
    int on = 1;
    pf::Reply ready;
    if (setsockopt(BROKER_FD, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0 ||
        setsockopt(OWN_FD, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0)
        ready.error = errno;
    else
        ready.error = drop_privileges();
    pf::Nft nft;
    if (ready.error == 0 && !nft.ok())
        ready.error = ENOMEM;
    answer(OWN_FD, ready);
    if (ready.error == 0) {
        Broker b;
        b.nft = &nft;
        b.read_only = read_only;
        b.opener = opener_pid;
        b.users = users;
        serve(b);
    }
    _exit(0);
}

int start_broker(int flags)
{
    pid_t opener_pid = getpid();
    bool users = getuid() != 0;
    int opener = static_cast<int>(syscall(SYS_pidfd_open, opener_pid, 0));
    if (opener < 0)
        return -1;
    // The shared pair, whose end is returned, and the opener's own, which
    // carries the opener's requests: no other holder of the shared end can
    // take their replies or hold them up.
    int pair[2], own[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0) {
        close(opener);
        return -1;
    }
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, own) < 0) {
        int saved = errno;
        close(pair[0]);
        close(pair[1]);
        close(opener);
        errno = saved;
        return -1;
    }
    // Room for the largest message in either direction.
    int size = static_cast<int>(pf::MAX_MESSAGE) + 4096;
    for (int fd : {pair[0], pair[1], own[0], own[1]}) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    pid_t middle = fork();
    if (middle == 0) {
        pid_t broker = fork();
        if (broker == 0)
            broker_main(pair[1], own[1], opener, opener_pid, users, (flags & O_ACCMODE) == O_RDONLY);
        _exit(broker < 0 ? 1 : 0);
    }
    int saved = errno;
    close(pair[1]);
    close(own[1]);
    close(opener);
    int status = 0;
    if (middle < 0) {
        close(pair[0]);
        close(own[0]);
        errno = saved;
        return -1;
    }
    while (waitpid(middle, &status, 0) < 0 && errno == EINTR) { }

    // The broker's first message says whether it is ready.
    int error = status == 0 ? 0 : EAGAIN;
    if (error == 0) {
        std::string in(4096, '\0');
        ssize_t n;
        while ((n = recv(own[0], in.data(), in.size(), 0)) < 0 && errno == EINTR) { }
        pf::Reply ready;
        if (n <= 0 || !pf::decode_reply(in.substr(0, static_cast<size_t>(n)), &ready))
            error = EPROTO;
        else
            error = ready.error;
    }
    if (error == 0 && (flags & O_CLOEXEC) == 0 && fcntl(pair[0], F_SETFD, 0) < 0)
        error = errno;
    if (error == 0)
        error = pf::add_own_channel(pair[0], own[0]);
    if (error != 0) {
        close(pair[0]);
        close(own[0]);
        errno = error;
        return -1;
    }
    return pair[0];
}

} // namespace

int pf_open(const char* path, int flags)
{
    int fd = open(path, flags);
    if (fd >= 0 || errno != ENOENT || std::strcmp(path, DEVICE) != 0)
        return fd;
    return start_broker(flags);
}

} // namespace host
