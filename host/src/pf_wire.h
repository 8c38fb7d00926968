// Inside the packet-filter facility: the messages between a descriptor of
// the nftables backend (one end of a socket pair) and the broker process on
// the other end (pf_broker.cc). A request is a decoded pf::Request; the
// broker answers each with the error number, the results and the backend's
// own message text. Every message is one datagram of a SOCK_SEQPACKET pair.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pf_backend.h"

namespace host::pf {

// The largest message either side sends or accepts.
inline constexpr size_t MAX_MESSAGE = 192 * 1024;

// The broker's answer.
struct Reply {
    uint64_t id = 0; // the request's id, so that a reply left over by a
                     // client that died before reading it is skipped
    int error = 0;
    uint32_t count = 0;
    std::string child;
    int changed = 0;
    std::string message; // what nftables said about a failure, or empty
};

std::string encode_request(uint64_t id, const Request& request);
// False for a message that is not a well-formed request.
bool decode_request(const std::string& message, uint64_t* id, Request* request);
std::string encode_reply(const Reply& reply);
bool decode_reply(const std::string& message, Reply* reply);

// Sends the request to the broker at `fd` and waits for its reply. 0, or
// the error number the request fails with. In the process that opened the
// device, the request goes through that process's own pair to the broker.
int broker_request(int fd, Request& request);

// Records `own`, the opener's own end of a second pair to the broker whose
// shared end is `fd`. 0, or the error number.
int add_own_channel(int fd, int own);

// The message text of the broker's last reply (empty when it had none).
const std::string& broker_message();

} // namespace host::pf
