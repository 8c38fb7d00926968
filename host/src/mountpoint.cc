#include "host/mountpoint.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace host {

// Walks up from the path to the first directory that is the root of a
// mount (bind mounts included), which the kernel marks on each statx.
int mount_point_of(const std::string& path, std::string& mount_point)
{
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    std::string p = path;
    for (;;) {
        struct statx st;
        if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &st) < 0)
            return -1;
        if ((st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
            errno = ENOSYS;
            return -1;
        }
        if ((st.stx_attributes & STATX_ATTR_MOUNT_ROOT) || p == "/") {
            mount_point = p;
            return 0;
        }
        size_t slash = p.find_last_of('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
}

} // namespace host
