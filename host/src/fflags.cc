/*
 * Translates between BSD-style file flags and Linux inode attributes, in both directions. Reading
 * starts from statx attribute bits or from an ioctl on an open descriptor, and both report
 * immutable and append-only in their SF_ forms. Writing ends in fchflags, which the path-based
 * calls reach after opening the file. The mapping is not one to one: UF_IMMUTABLE, once set, reads
 * back as SF_IMMUTABLE.
 */
#include "host/fflags.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

struct FlagName {
    uint32_t flag;
    const char* name;
};

// Names in the order fflagstostr lists them.
constexpr FlagName FLAG_NAMES[] = {
    {SF_APPEND, "sappnd"},  {SF_IMMUTABLE, "schg"}, {UF_APPEND, "uappnd"},
    {UF_IMMUTABLE, "uchg"}, {UF_NODUMP, "nodump"},  {UF_ARCHIVE, "arch"},
};

constexpr int MAPPED_ATTRIBUTES = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL;

} // namespace

uint32_t flags_from_statx_attributes(uint64_t attributes)
{
    uint32_t flags = 0;
    if (attributes & STATX_ATTR_IMMUTABLE)
        flags |= SF_IMMUTABLE;
    if (attributes & STATX_ATTR_APPEND)
        flags |= SF_APPEND;
    if (attributes & STATX_ATTR_NODUMP)
        flags |= UF_NODUMP;
    return flags;
}

char* fflagstostr(uint32_t flags)
{
    // The caller frees the result. No named flag gives an empty string, and SF_APPEND | UF_NODUMP
    // gives "sappnd,nodump".
    std::string text;
    for (const auto& f : FLAG_NAMES) {
        if (flags & f.flag) {
            if (!text.empty())
                text += ',';
            text += f.name;
        }
    }
    return strdup(text.c_str());
}

int fgetflags(int fd, uint32_t* flags)
{
    int attr = 0;
    *flags = 0;
    // A file system without these attributes counts as having no flags, so this succeeds with
    // *flags at 0.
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
    // Unlike in fgetflags, missing support is a failure here, reported as EOPNOTSUPP whichever of
    // the two errors the ioctl gave.
    if (ioctl(fd, FS_IOC_GETFLAGS, &attr) < 0) {
        if (errno == ENOTTY)
            errno = EOPNOTSUPP;
        return -1;
    }
    // Keep the attributes the flags do not speak for (extents and the like).
    attr &= ~MAPPED_ATTRIBUTES;
    // The user and system forms share one attribute, so either sets it and clearing it takes both
    // absent.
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

int chflagsat(int dirfd, const char* name, uint32_t flags, int atflags)
{
    // The attribute calls need a descriptor opened for reading; O_NONBLOCK
    // keeps a FIFO from blocking the open.
    int open_flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (atflags & AT_SYMLINK_NOFOLLOW)
        open_flags |= O_NOFOLLOW;
    int fd = openat(dirfd, name, open_flags);
    if (fd < 0) {
        if (errno == ELOOP && (atflags & AT_SYMLINK_NOFOLLOW))
            errno = EOPNOTSUPP; // links have no attributes here
        return -1;
    }
    int result = fchflags(fd, flags);
    // close may overwrite errno, so the value from fchflags is kept across it.
    int error = errno;
    close(fd);
    errno = error;
    return result;
}

int chflags(const char* path, uint32_t flags) { return chflagsat(AT_FDCWD, path, flags, 0); }
int lchflags(const char* path, uint32_t flags) { return chflagsat(AT_FDCWD, path, flags, AT_SYMLINK_NOFOLLOW); }

} // namespace host
