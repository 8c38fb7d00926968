/*
 * Puts the test process, or a helper child, into a fresh network namespace and raises the loopback
 * interface there. The helper reports over a pipe once it is set up and then sleeps; the parent
 * pins its namespace with a descriptor, and destruction kills and reaps it. Other processes join
 * by way of the helper's pid.
 */
#include "netns.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

namespace {

bool loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr{};
    std::strcpy(ifr.ifr_name, "lo");
    // The current flags are read first, so that adding IFF_UP keeps the others.
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

} // namespace

bool enter_private_network(std::string* why)
{
    if (geteuid() != 0) {
        *why = "needs root (a network namespace)";
        return false;
    }
    if (unshare(CLONE_NEWNET) < 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    if (!loopback_up()) {
        *why = std::string("loopback: ") + std::strerror(errno);
        return false;
    }
    return true;
}

NetNamespace::NetNamespace()
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) < 0)
        return;
    pid_t pid = fork();
    if (pid == 0) {
        // Should the test die without running destructors, the kernel kills the helper too.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        char ok = unshare(CLONE_NEWNET) == 0 && loopback_up() ? 1 : 0;
        if (write(ready[1], &ok, 1) != 1 || !ok)
            _exit(1);
        for (;;)
            pause();
    }
    // With the parent's write end closed, a helper that dies early gives end of file below instead
    // of a read that blocks forever.
    close(ready[1]);
    char ok = 0;
    if (pid > 0 && read(ready[0], &ok, 1) == 1 && ok)
        ns_ = open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    close(ready[0]);
    // holder_ is set only once the descriptor is open, so ok() implies both.
    if (ns_ >= 0) {
        holder_ = pid;
    } else if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

NetNamespace::~NetNamespace()
{
    if (ns_ >= 0)
        close(ns_);
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
}

// By its /proc name rather than the held descriptor: a child may have
// closed every descriptor before it gets here.
bool NetNamespace::join() const
{
    if (holder_ <= 0)
        return false;
    int ns = open(("/proc/" + std::to_string(holder_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    bool ok = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0)
        close(ns);
    return ok;
}

} // namespace harness
