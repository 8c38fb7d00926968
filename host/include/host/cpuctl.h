// The CPU-control device: one node per CPU, with requests for CPUID, model-
// specific registers and microcode updates.
//
// An operand /dev/cpuctlN is CPU N of this machine; an operand that is a
// regular file is a simulated CPU kept in that file (docs/coretune.md).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/ioctl.h>

#include "host/fd.h"

namespace host {

struct cpuctl_msr_args_t {
    int msr;       // register number
    uint64_t data; // value read, written, or the bits to set or clear
};

struct cpuctl_cpuid_args_t {
    int level;        // the leaf
    uint32_t data[4]; // EAX, EBX, ECX, EDX
};

struct cpuctl_cpuid_count_args_t {
    int level;        // the leaf
    int level_type;   // the sub-leaf
    uint32_t data[4]; // EAX, EBX, ECX, EDX
};

struct cpuctl_update_args_t {
    const void* data; // the microcode image
    size_t size;      // its size in bytes
};

inline constexpr unsigned long CPUCTL_RDMSR = _IOWR('c', 1, cpuctl_msr_args_t);
inline constexpr unsigned long CPUCTL_WRMSR = _IOWR('c', 2, cpuctl_msr_args_t);
inline constexpr unsigned long CPUCTL_CPUID = _IOWR('c', 3, cpuctl_cpuid_args_t);
inline constexpr unsigned long CPUCTL_UPDATE = _IOWR('c', 4, cpuctl_update_args_t);
inline constexpr unsigned long CPUCTL_MSRSBIT = _IOWR('c', 5, cpuctl_msr_args_t);
inline constexpr unsigned long CPUCTL_MSRCBIT = _IOWR('c', 6, cpuctl_msr_args_t);
inline constexpr unsigned long CPUCTL_CPUID_COUNT = _IOWR('c', 7, cpuctl_cpuid_count_args_t);

// One open CPU-control node. Closed when it goes out of scope.
class CpuDevice {
public:
    CpuDevice() = default;
    CpuDevice(const CpuDevice&) = delete;
    CpuDevice& operator=(const CpuDevice&) = delete;

    // Opens `path` with the access mode of `flags` (O_RDONLY, O_WRONLY or
    // O_RDWR). 0, or -1 with errno.
    int open(const char* path, int flags);

    // Issues one CPUCTL_* request with its record. 0, or -1 with errno
    // (EBADF for a change through a node opened read-only).
    int request(unsigned long request, void* record);

    // Closes the node; 0, or -1 with errno.
    int close();

private:
    enum Kind { NONE, REAL_CPU, SIMULATED, OTHER };
    int real_request(unsigned long request, void* record);
    int simulated_request(unsigned long request, void* record);

    Kind kind_ = NONE;
    int cpu_ = -1;           // CPU number of a real node
    bool writable_ = false;  // opened for writing
    UniqueFd fd_;            // the simulated CPU's file, or the other node
    size_t buffer_size_ = 0; // the simulated CPU's last size, with room to grow
};

} // namespace host
