#include "host/fchmod.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace host {

namespace {

// fchmodat2 (Linux 6.6) takes AT_SYMLINK_NOFOLLOW; older kernels lack it.
constexpr long SYSCALL_FCHMODAT2 = 452;

} // namespace

int fchmodat(int dirfd, const char* name, mode_t mode, int atflags)
{
    if (!(atflags & AT_SYMLINK_NOFOLLOW))
        return ::fchmodat(dirfd, name, mode, 0);
    long result = syscall(SYSCALL_FCHMODAT2, dirfd, name, mode, AT_SYMLINK_NOFOLLOW);
    if (result == 0 || errno != ENOSYS)
        return static_cast<int>(result);
    // Without it: pin the file with an O_PATH descriptor that refuses links,
    // then change the mode through that descriptor.
    int fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct ::stat st;
    int rc = -1;
    if (fstat(fd, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            errno = EOPNOTSUPP;
        } else {
            std::string proc = "/proc/self/fd/" + std::to_string(fd);
            rc = ::chmod(proc.c_str(), mode);
        }
    }
    int error = errno;
    close(fd);
    errno = error;
    return rc;
}

} // namespace host
