// The kernel tunables behind the CPU and memory percentages.
#include "taskview.h"

namespace taskview {

int fscale;
uint32_t ccpu;
uint64_t avail_pages;

int read_tunables()
{
    // Set only once all three reads have succeeded: later calls then return 0 at once, while after
    // a failure the next call starts the reads again.
    static bool done = false;
    if (done)
        return 0;
    size_t size = sizeof ccpu;
    if (host::sysctlbyname("kern.ccpu", &ccpu, &size, nullptr, 0) < 0)
        return 1;
    // The call overwrites size with the length it returned, so it is set afresh for each variable.
    size = sizeof fscale;
    if (host::sysctlbyname("kern.fscale", &fscale, &size, nullptr, 0) < 0)
        return 1;
    size = sizeof avail_pages;
    if (host::sysctlbyname("hw.availpages", &avail_pages, &size, nullptr, 0) < 0)
        return 1;
    done = true;
    return 0;
}

} // namespace taskview
