/*
 * Queries, reads, classifies and writes POSIX access control lists through their extended
 * attributes, keeping a list as the raw attribute bytes instead of parsing it into entries. The
 * getters differ only in which xattr call they hand to one shared read loop, and what they return
 * belongs to the caller until acl_free. A list counts as extended once it holds a named user, a
 * named group or a mask entry, and a directory also when it has a default list. Failures come back
 * as -1 or nullptr with errno, so cleanup must not disturb errno.
 */
#include "host/acl.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace host {

namespace {

constexpr const char* ACCESS_ATTR = "system.posix_acl_access";
constexpr const char* DEFAULT_ATTR = "system.posix_acl_default";

// Entry tags of the stored form: a 4-byte version, then 8-byte entries
// {u16 tag, u16 perm, u32 id}.
constexpr uint16_t TAG_USER = 0x02, TAG_GROUP = 0x08, TAG_MASK = 0x10;

// Every type but ACL_TYPE_DEFAULT maps to the access attribute, so callers have to turn
// ACL_TYPE_NFS4 away first.
const char* attr_of(acl_type_t type) { return type == ACL_TYPE_DEFAULT ? DEFAULT_ATTR : ACCESS_ATTR; }

// Support of POSIX lists: asking for the attribute tells whether it exists.
long acl_support(ssize_t probe)
{
    // ENODATA and ERANGE still prove that the file system knows the attribute. This reads the
    // errno left by the probe, so no other call may come between the two.
    if (probe >= 0 || errno == ENODATA || errno == ERANGE)
        return 1;
    if (errno == EOPNOTSUPP)
        return 0;
    return -1;
}

// Asks for the size, then reads that many bytes, and starts over if the list grew in between. A
// missing attribute gives an empty list, not nullptr, so callers can tell "no list" from a
// failure.
template <typename Get>
acl_t read_list(acl_type_t type, Get get)
{
    if (type == ACL_TYPE_NFS4) {
        errno = EINVAL;
        return nullptr;
    }
    auto* acl = new acl_data;
    for (;;) {
        ssize_t size = get(attr_of(type), nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA)
                return acl; // nothing beyond the mode
            delete acl;
            return nullptr;
        }
        acl->raw.resize(static_cast<size_t>(size));
        ssize_t got = get(attr_of(type), acl->raw.data(), acl->raw.size());
        if (got >= 0) {
            // The list may have shrunk since the size was taken; without the trim, zero bytes at
            // the tail would look like entries.
            acl->raw.resize(static_cast<size_t>(got));
            return acl;
        }
        if (errno != ERANGE) { // ERANGE: it grew; ask again
            delete acl;
            return nullptr;
        }
    }
}

long common_pathconf(int name, ssize_t probe, long other)
{
    if (name == _PC_ACL_NFS4) {
        errno = EINVAL;
        return -1;
    }
    if (name == _PC_ACL_EXTENDED)
        return acl_support(probe);
    return other;
}

} // namespace

long pathconf(const char* path, int name)
{
    if (name != _PC_ACL_EXTENDED && name != _PC_ACL_NFS4)
        return ::pathconf(path, name);
    // The probe is an argument and so runs before common_pathconf is entered; for _PC_ACL_NFS4 a
    // plain 0 saves the system call.
    return common_pathconf(name, name == _PC_ACL_EXTENDED ? getxattr(path, ACCESS_ATTR, nullptr, 0) : 0, 0);
}

long lpathconf(const char* path, int name)
{
    if (name != _PC_ACL_EXTENDED && name != _PC_ACL_NFS4)
        return ::pathconf(path, name);
    return common_pathconf(name, name == _PC_ACL_EXTENDED ? lgetxattr(path, ACCESS_ATTR, nullptr, 0) : 0, 0);
}

long fpathconf(int fd, int name)
{
    if (name != _PC_ACL_EXTENDED && name != _PC_ACL_NFS4)
        return ::fpathconf(fd, name);
    return common_pathconf(name, name == _PC_ACL_EXTENDED ? fgetxattr(fd, ACCESS_ATTR, nullptr, 0) : 0, 0);
}

// The extended-attribute calls have no directory-relative form: the file is
// pinned with an O_PATH descriptor (refusing a final link when asked) and
// reached through its /proc/self/fd name.
long pathconfat(int dirfd, const char* path, int name, int atflags)
{
    int fd = openat(dirfd, path, O_PATH | O_CLOEXEC | ((atflags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0));
    if (fd < 0)
        return -1;
    long result;
    if (name != _PC_ACL_EXTENDED && name != _PC_ACL_NFS4) {
        result = ::fpathconf(fd, name);
    } else {
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        result =
            common_pathconf(name, name == _PC_ACL_EXTENDED ? getxattr(proc.c_str(), ACCESS_ATTR, nullptr, 0) : 0, 0);
    }
    // close may overwrite errno, and the caller needs the value from the query.
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

// Returns 1 for an extended list, 0 for none and -1 on error. O_PATH with O_NOFOLLOW opens a final
// link itself, which the S_ISLNK test then reports as 0. The lists are read through the /proc name
// because fgetxattr refuses an O_PATH descriptor.
int acl_is_extended(int dirfd, const char* name, int atflags)
{
    int fd = openat(dirfd, name, O_PATH | O_CLOEXEC | ((atflags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0));
    if (fd < 0)
        return -1;
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    struct stat st;
    int result = 0;
    if (fstat(fd, &st) < 0) {
        result = -1;
    } else if (!S_ISLNK(st.st_mode)) {
        for (acl_type_t type : {ACL_TYPE_ACCESS, ACL_TYPE_DEFAULT}) {
            // Only directories carry a default list.
            if (type == ACL_TYPE_DEFAULT && !S_ISDIR(st.st_mode))
                break;
            acl_t acl = acl_get_file(proc.c_str(), type);
            int trivial = 1;
            if (!acl) {
                // A file system without lists is no error: the result stays 0.
                if (errno != EOPNOTSUPP)
                    result = -1;
                break;
            }
            if (type == ACL_TYPE_DEFAULT)
                trivial = acl->raw.empty();
            else
                acl_is_trivial_np(acl, &trivial);
            acl_free(acl);
            if (!trivial) {
                result = 1;
                break;
            }
        }
    }
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

namespace {

// getxattrat (Linux 6.13): an attribute of `name` relative to `dirfd`,
// without following a final link. The C library here has no wrapper.
constexpr long SYS_GETXATTRAT = 464;

// Argument record of the system call, passed with its size. The layout is fixed at 16 bytes, with
// the buffer address widened to 64 bits.
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};

// Cleared on the first ENOSYS; entries may be read on several threads.
std::atomic<bool> have_getxattrat{true};

// One attribute of an entry: through getxattrat where the kernel has it,
// otherwise through the directory's /proc/self/fd name (which reaches the
// entry without resolving its path again).
ssize_t entry_xattr(int dirfd, const char* name, const char* attr, void* buf, size_t size)
{
    // Relaxed order is enough, as the flag guards no other data: a thread that still sees true
    // just makes one more call that fails with ENOSYS.
    if (have_getxattrat.load(std::memory_order_relaxed)) {
        XattrArgs args{reinterpret_cast<uintptr_t>(buf), static_cast<uint32_t>(size), 0};
        long r = syscall(SYS_GETXATTRAT, dirfd, name, AT_SYMLINK_NOFOLLOW, attr, &args, sizeof args);
        if (r >= 0 || errno != ENOSYS)
            return r;
        have_getxattrat.store(false, std::memory_order_relaxed);
    }
    // AT_FDCWD is no real descriptor and has no /proc name, and an absolute name ignores dirfd.
    if (dirfd == AT_FDCWD || name[0] == '/')
        return lgetxattr(name, attr, buf, size);
    std::string path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    return lgetxattr(path.c_str(), attr, buf, size);
}

} // namespace

// Gives the same kind of answer as acl_is_extended for an entry whose mode the caller already has,
// without opening it or allocating a list.
int acl_is_extended_entry(int dirfd, const char* name, mode_t mode)
{
    if (S_ISLNK(mode))
        return 0;
    // Room for the version and 64 entries, 516 bytes.
    char buf[4 + 8 * 64];
    ssize_t size = entry_xattr(dirfd, name, ACCESS_ATTR, buf, sizeof buf);
    if (size < 0 && errno == ERANGE)
        return 1; // more entries than the mode's three and a mask
    if (size < 0 && errno != ENODATA && errno != EOPNOTSUPP)
        return -1;
    // Starts past the version and stops before a partial entry. A plain three-entry list is 4 + 3
    // * 8 = 28 bytes, read at offsets 4, 12 and 20. After ENODATA or EOPNOTSUPP size is negative
    // and the loop is skipped.
    for (ssize_t off = 4; size > 0 && off + 8 <= size; off += 8) {
        uint16_t tag;
        std::memcpy(&tag, buf + off, sizeof tag);
        if (tag == TAG_USER || tag == TAG_GROUP || tag == TAG_MASK)
            return 1;
    }
    if (S_ISDIR(mode)) {
        // The size alone decides here, since any default list goes beyond the mode.
        size = entry_xattr(dirfd, name, DEFAULT_ATTR, nullptr, 0);
        if (size > 0)
            return 1;
        if (size < 0 && errno != ENODATA && errno != EOPNOTSUPP)
            return -1;
    }
    return 0;
}

acl_t acl_get_fd_np(int fd, acl_type_t type)
{
    return read_list(type, [fd](const char* attr, void* buf, size_t size) { return fgetxattr(fd, attr, buf, size); });
}

acl_t acl_get_link_np(const char* path, acl_type_t type)
{
    return read_list(type,
                     [path](const char* attr, void* buf, size_t size) { return lgetxattr(path, attr, buf, size); });
}

acl_t acl_get_file(const char* path, acl_type_t type)
{
    return read_list(type,
                     [path](const char* attr, void* buf, size_t size) { return getxattr(path, attr, buf, size); });
}

int acl_is_trivial_np(const acl_data* acl, int* trivial)
{
    // After the version the length must be whole entries: 28 bytes pass (24 % 8 = 0), 30 do not
    // (26 % 8 = 2). An empty list is valid and trivial.
    if (acl == nullptr || (acl->raw.size() >= 4 && (acl->raw.size() - 4) % 8 != 0)) {
        errno = EINVAL;
        return -1;
    }
    *trivial = 1;
    for (size_t off = 4; off + 8 <= acl->raw.size(); off += 8) {
        uint16_t tag;
        std::memcpy(&tag, acl->raw.data() + off, sizeof tag);
        if (tag == TAG_USER || tag == TAG_GROUP || tag == TAG_MASK)
            *trivial = 0;
    }
    return 0;
}

int acl_set_fd_np(int fd, const acl_data* acl, acl_type_t type)
{
    if (type == ACL_TYPE_NFS4 || acl == nullptr) {
        errno = EINVAL;
        return -1;
    }
    // An empty list has no bytes to store, so nothing is written.
    if (acl->raw.empty())
        return 0;
    // Flags of 0 create the attribute or replace an existing one.
    return fsetxattr(fd, attr_of(type), acl->raw.data(), acl->raw.size(), 0);
}

int acl_free(acl_t acl)
{
    delete acl;
    return 0;
}

} // namespace host
