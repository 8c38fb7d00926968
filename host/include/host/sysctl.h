// The kernel tunables the process listers read, by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// The CPU-percentage tunables this host defines for itself: it keeps no
// decaying CPU estimate, so the process source derives `cpu_fixed` from the
// lifetime share with the decay factor CPU_CCPU / CPU_FSCALE = exp(-1/20)
// (docs/taskview.md).
inline constexpr int CPU_FSCALE = 1 << 16;
inline constexpr uint32_t CPU_CCPU = 62340; // exp(-1/20) * CPU_FSCALE

// "kern.pid_max" (int), "kern.fscale" (int), "kern.ccpu" (uint32_t),
// "hw.availpages" (uint64_t). 0, or -1 with errno (ENOENT unknown name,
// ENOMEM buffer too small, EPERM a write).
int sysctlbyname(const char* name, void* old_value, size_t* old_size, const void* new_value, size_t new_size);

} // namespace host
