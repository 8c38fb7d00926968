// Capability mode and descriptor rights. This host has no capability mode:
// every call fails with ENOSYS, which callers treat as "not supported".
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace host {

// Rights a descriptor may keep.
enum : uint64_t {
    CAP_READ = 1u << 0,
    CAP_WRITE = 1u << 1,
    CAP_FSTAT = 1u << 2,
    CAP_FCNTL = 1u << 3,
    CAP_IOCTL = 1u << 4,
    CAP_SEEK = 1u << 5,
};

// File-control commands for cap_fcntls_limit.
enum : uint32_t {
    CAP_FCNTL_GETFL = 1u << 0,
    CAP_FCNTL_SETFL = 1u << 1,
    CAP_FCNTL_GETOWN = 1u << 2,
    CAP_FCNTL_SETOWN = 1u << 3,
};

struct cap_rights_t {
    uint64_t bits = 0;
};

cap_rights_t* cap_rights_init(cap_rights_t* rights, std::initializer_list<uint64_t> set = {});
cap_rights_t* cap_rights_set(cap_rights_t* rights, std::initializer_list<uint64_t> set);
int cap_rights_limit(int fd, const cap_rights_t* rights);
int cap_ioctls_limit(int fd, const unsigned long* cmds, size_t ncmds);
int cap_fcntls_limit(int fd, uint32_t fcntlrights);
int cap_enter();

} // namespace host
