// The kernel tunables by name: the pid limit from /proc, the physical page
// count from the C library, and the CPU-percentage scale and decay factor
// this host defines for itself.
#include "host/sysctl.h"

#include "host/fd.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <unistd.h>

namespace host {

namespace {

// The host's pid limit: 0, or -1 with errno.
int read_pid_max(int& value)
{
    UniqueFd fd(open("/proc/sys/kernel/pid_max", O_RDONLY | O_CLOEXEC));
    if (!fd)
        return -1;
    char buf[32];
    ssize_t n;
    do
        n = read(fd.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -1;
    auto [end, ec] = std::from_chars(buf, buf + n, value);
    if (ec != std::errc() || end == buf) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace

int sysctlbyname(const char* name, void* old_value, size_t* old_size, const void* new_value, size_t)
{
    if (new_value) {
        errno = EPERM;
        return -1;
    }
    auto give = [&](const void* value, size_t size) {
        if (!old_value) {
            if (old_size)
                *old_size = size;
            return 0;
        }
        if (!old_size || *old_size < size) {
            errno = ENOMEM;
            return -1;
        }
        memcpy(old_value, value, size);
        *old_size = size;
        return 0;
    };
    std::string_view n(name ? name : "");
    if (n == "kern.pid_max") {
        int value;
        if (read_pid_max(value) < 0)
            return -1;
        return give(&value, sizeof value);
    }
    if (n == "kern.fscale") {
        int value = CPU_FSCALE;
        return give(&value, sizeof value);
    }
    if (n == "kern.ccpu") {
        uint32_t value = CPU_CCPU;
        return give(&value, sizeof value);
    }
    if (n == "hw.availpages") {
        long pages = sysconf(_SC_PHYS_PAGES);
        if (pages < 0)
            return -1;
        uint64_t value = static_cast<uint64_t>(pages);
        return give(&value, sizeof value);
    }
    errno = ENOENT;
    return -1;
}

} // namespace host
