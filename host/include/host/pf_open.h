// Opening the packet-filter device.
//
// Where `path` exists it is opened as it is: a regular file there is the
// simulated device (docs/gatekeep.md). Where it does not, the device is
// Linux's own packet filter (docs/gatekeep-nftables.md): a broker process is
// started that keeps only the network-administration capability and carries
// out the requests of pf_ioctl and pf_load_rules on nftables and conntrack,
// and the descriptor returned is one end of a socket pair to it. The broker
// ends when the last descriptor to it is closed or when the caller ends;
// children that inherit the descriptor (the control utility, through
// /dev/fd/N) reach the same broker.
#pragma once

#include <string>

namespace host {

// `flags` as for open(2): O_RDWR, and O_CLOEXEC when the descriptor is not
// to be inherited. The descriptor, or -1 with errno (EPERM when the caller
// cannot grant the broker the capability it needs).
int pf_open(const char* path, int flags);

// What the packet filter itself said about the last request that failed on
// a broker descriptor (nftables' own error lines), or empty.
const std::string& pf_backend_message();

} // namespace host
