// Network namespaces for tests of the packet filter.
//
//   std::string why;
//   if (!enter_private_network(&why)) GTEST_SKIP() << why;   // before any Sandbox
//   NetNamespace peer;                                       // the far end of a veth pair
//   run("/usr/sbin/ip", {...}, {.before_exec = [&] { peer.join(); }});
//
// Both need root.
#pragma once

#include <string>
#include <sys/types.h>

namespace harness {

// Moves the test process into a network namespace of its own, with the
// loopback interface up. Everything the test starts from then on (also the
// programs of a Sandbox made afterwards) shares it; the machine's own
// filter and connections are out of reach. False, with the reason, when
// that cannot be done.
bool enter_private_network(std::string* why);

// A further network namespace, held by a child process for the object's
// lifetime, with its loopback interface up.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    bool ok() const { return holder_ > 0; }
    pid_t holder() const { return holder_; } // for "ip link set DEV netns PID"
    // Moves the calling process into the namespace (in a child before
    // exec, or in a forked helper). False when that fails.
    bool join() const;

private:
    pid_t holder_ = -1;
    int ns_ = -1;
};

} // namespace harness
