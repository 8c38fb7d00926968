/*
 * Carries owner, mode, times, file flags and extended attributes over to an open file. The owner
 * step must come before the mode step, because it fills in the mode that the latter applies, and a
 * change of owner can itself clear set-id bits. Failures of the first four are kept as errno
 * values in the shared AttrCopy, so one failed step doesn't stop the others.
 */
#include "host/attrcopy.h"

#include <cerrno>
#include <string_view>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "host/fflags.h"

namespace host {

void copy_owner(int fd, const struct stat& sb, AttrCopy& copy)
{
    copy.mode = sb.st_mode & 07777;
    if (fchown(fd, sb.st_uid, sb.st_gid) < 0) {
        copy.owner_error = errno;
        // Without the right owner, set-id bits would grant the wrong identity: 04755 becomes 0755.
        copy.mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
}

void copy_mode(int fd, AttrCopy& copy)
{
    if (fchmod(fd, copy.mode) < 0)
        copy.mode_error = errno;
}

void copy_times(int fd, const struct stat& sb, AttrCopy& copy)
{
    timespec times[2] = {sb.st_atim, sb.st_mtim};
    if (futimens(fd, times) < 0)
        copy.times_error = errno;
}

void copy_flags(int fd, uint32_t flags, AttrCopy& copy)
{
    uint32_t own = 0;
    if (fgetflags(fd, &own) < 0) {
        copy.flags_read_error = errno;
        return;
    }
    // A difference in the archive flag alone isn't worth a call.
    if (((flags ^ own) & ~UF_ARCHIVE) == 0)
        return;
    // The target keeps its own archive flag, and a filesystem without flags counts as an error
    // only if the source had others set.
    if (fchflags(fd, flags | (own & UF_ARCHIVE)) < 0 && !(errno == EOPNOTSUPP && (flags & ~UF_ARCHIVE) == 0))
        copy.flags_error = errno;
}

namespace {

// Reads one list or value, growing the buffer while it changes under us.
template <typename Call>
ssize_t read_sized(std::vector<char>& buf, Call call)
{
    for (int tries = 0; tries < 8; ++tries) {
        ssize_t size = call(nullptr, 0);
        if (size <= 0)
            return size;
        buf.resize(static_cast<size_t>(size));
        // ERANGE means the data grew after it was measured, so measure again.
        size = call(buf.data(), buf.size());
        if (size >= 0 || errno != ERANGE)
            return size;
    }
    errno = ERANGE;
    return -1;
}

bool is_access_list(std::string_view name)
{
    return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

} // namespace

int copy_xattrs(int from, int to, XattrSet which, const XattrFailure& failed)
{
    std::vector<char> names;
    ssize_t size = read_sized(names, [from](char* buf, size_t len) { return flistxattr(from, buf, len); });
    if (size < 0)
        return errno == ENOTSUP ? 0 : -1;
    std::vector<char> value;
    for (size_t off = 0; off < static_cast<size_t>(size);) {
        const char* name = names.data() + off;
        std::string_view view(name);
        // Names lie back to back, each ending in a NUL that the extra 1 steps over.
        off += view.size() + 1;
        if (view.empty() || (which == XattrSet::all_but_access_lists && is_access_list(view)))
            continue;
        ssize_t len = read_sized(value, [from, name](char* buf, size_t n) { return fgetxattr(from, name, buf, n); });
        if (len < 0) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            failed(name);
            continue;
        }
        if (fsetxattr(to, name, value.data(), static_cast<size_t>(len), 0) < 0)
            failed(name);
    }
    return 0;
}

} // namespace host
