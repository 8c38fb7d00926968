// Only the kernel's terminal header here: it clashes with the C library's.
#include "termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cstring>
#include <sys/ioctl.h>

namespace host::kernel {

// Both functions below copy slot_count bytes to or from c_cc, so a kernel record with another slot
// count must stop the build.
static_assert(slot_count == NCCS, "slot count of the kernel record");

const uint32_t other_rate = BOTHER;
const int input_shift = IBSHIFT;

int get_attributes(int fd, Attributes* attrs)
{
    termios2 t{};
    // TCGETS2 also fills in the numeric rates. On failure attrs is left untouched.
    if (ioctl(fd, TCGETS2, &t) < 0)
        return -1;
    attrs->iflag = t.c_iflag;
    attrs->oflag = t.c_oflag;
    attrs->cflag = t.c_cflag;
    attrs->lflag = t.c_lflag;
    attrs->line = t.c_line;
    std::memcpy(attrs->cc, t.c_cc, slot_count);
    attrs->ispeed = t.c_ispeed;
    attrs->ospeed = t.c_ospeed;
    return 0;
}

int set_attributes(int fd, int when, const Attributes* attrs)
{
    termios2 t{};
    t.c_iflag = attrs->iflag;
    t.c_oflag = attrs->oflag;
    t.c_cflag = attrs->cflag;
    t.c_lflag = attrs->lflag;
    t.c_line = attrs->line;
    std::memcpy(t.c_cc, attrs->cc, slot_count);
    t.c_ispeed = attrs->ispeed;
    t.c_ospeed = attrs->ospeed;
    // The settings travel in the same record whichever request is used. A value of when other than
    // 1 or 2 applies them at once.
    unsigned long request = when == 2 ? TCSETSF2 : when == 1 ? TCSETSW2 : TCSETS2;
    return ioctl(fd, request, &t);
}

} // namespace host::kernel
