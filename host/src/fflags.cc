#include "host/fflags.h"

#include <cerrno>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace host {

// Linux keeps one immutable and one append-only attribute; both flag
// classes map onto them, and reading reports the system flags.
int fgetflags(int fd, uint32_t* flags)
{
    int attr = 0;
    *flags = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &attr) < 0)
        return (errno == ENOTTY || errno == EOPNOTSUPP) ? 0 : -1;
    if (attr & FS_IMMUTABLE_FL)
        *flags |= SF_IMMUTABLE;
    if (attr & FS_APPEND_FL)
        *flags |= SF_APPEND;
    if (attr & FS_NODUMP_FL)
        *flags |= UF_NODUMP;
    return 0;
}

int fchflags(int fd, uint32_t flags)
{
    int attr = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &attr) < 0) {
        if (errno == ENOTTY)
            errno = EOPNOTSUPP;
        return -1;
    }
    attr &= ~(FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL);
    if (flags & (UF_IMMUTABLE | SF_IMMUTABLE))
        attr |= FS_IMMUTABLE_FL;
    if (flags & (UF_APPEND | SF_APPEND))
        attr |= FS_APPEND_FL;
    if (flags & UF_NODUMP)
        attr |= FS_NODUMP_FL;
    if (ioctl(fd, FS_IOC_SETFLAGS, &attr) < 0) {
        if (errno == ENOTTY)
            errno = EOPNOTSUPP;
        return -1;
    }
    return 0;
}

} // namespace host
