#include "host/acl.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace host {

namespace {

constexpr const char* ACCESS_ATTR = "system.posix_acl_access";
constexpr const char* DEFAULT_ATTR = "system.posix_acl_default";

// Entry tags of the stored list: a version word, then {tag, perm, id}.
constexpr uint16_t TAG_USER = 0x02, TAG_GROUP = 0x08, TAG_MASK = 0x10;

// The extended-attribute calls have no directory-relative form: reach the
// file through an O_PATH descriptor and its /proc/self/fd name.
struct PathHandle {
    int fd = -1;
    std::string proc;
    PathHandle(int dirfd, const char* name, int atflags)
    {
        fd = openat(dirfd, name, O_PATH | O_CLOEXEC | ((atflags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0));
        if (fd >= 0)
            proc = "/proc/self/fd/" + std::to_string(fd);
    }
    ~PathHandle()
    {
        if (fd >= 0)
            close(fd);
    }
};

ssize_t read_attr(const PathHandle& h, const char* attr, char* buf, size_t size)
{
    return getxattr(h.proc.c_str(), attr, buf, size);
}

} // namespace

long pathconfat(int dirfd, const char* name, int query, int atflags)
{
    if (query != _PC_ACL_NFS4 && query != _PC_ACL_EXTENDED) {
        PathHandle h(dirfd, name, atflags);
        if (h.fd < 0)
            return -1;
        return fpathconf(h.fd, query);
    }
    struct ::stat st;
    if (fstatat(dirfd, name, &st, atflags & AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    if (query == _PC_ACL_NFS4)
        return 0;
    if (S_ISLNK(st.st_mode))
        return 0;
    PathHandle h(dirfd, name, atflags);
    if (h.fd < 0)
        return -1;
    char buf[4];
    if (read_attr(h, ACCESS_ATTR, buf, 0) < 0 && (errno == EOPNOTSUPP || errno == ENOTSUP))
        return 0;
    return 1;
}

long pathconf(const char* path, int query) { return pathconfat(AT_FDCWD, path, query, 0); }
long lpathconf(const char* path, int query) { return pathconfat(AT_FDCWD, path, query, AT_SYMLINK_NOFOLLOW); }

int acl_is_extended(int dirfd, const char* name, int atflags)
{
    PathHandle h(dirfd, name, atflags);
    if (h.fd < 0)
        return -1;
    struct ::stat st;
    if (fstat(h.fd, &st) < 0)
        return -1;
    if (S_ISLNK(st.st_mode))
        return 0;
    char buf[4 + 8 * 64];
    ssize_t n = read_attr(h, ACCESS_ATTR, buf, sizeof buf);
    if (n < 0 && errno == ERANGE)
        return 1; // more entries than any list of the mode alone
    if (n < 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return -1;
    for (ssize_t off = 4; off + 8 <= n; off += 8) {
        uint16_t tag;
        std::memcpy(&tag, buf + off, sizeof tag);
        if (tag == TAG_USER || tag == TAG_GROUP || tag == TAG_MASK)
            return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        n = read_attr(h, DEFAULT_ATTR, buf, sizeof buf);
        if (n > 0 || (n < 0 && errno == ERANGE))
            return 1;
    }
    return 0;
}

} // namespace host
