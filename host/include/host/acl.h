// Access-control lists over Linux POSIX ACLs (the system.posix_acl_*
// extended attributes). This host has no NFSv4 lists.
#pragma once

#include <string>
#include <sys/types.h>

namespace host {

// pathconf names for list support (beyond the C library's own names).
inline constexpr int _PC_ACL_EXTENDED = 0x1000;
inline constexpr int _PC_ACL_NFS4 = 0x1001;

// Like pathconf: _PC_ACL_NFS4 fails with EINVAL (no such lists here);
// _PC_ACL_EXTENDED is 1 where the file system keeps POSIX lists, else 0.
// Other names go to the C library.
long pathconf(const char* path, int name);
long lpathconf(const char* path, int name);
long fpathconf(int fd, int name);
// The same relative to a directory descriptor, with AT_SYMLINK_NOFOLLOW or 0.
long pathconfat(int dirfd, const char* path, int name, int atflags);

enum acl_type_t { ACL_TYPE_ACCESS = 2, ACL_TYPE_DEFAULT = 3, ACL_TYPE_NFS4 = 4 };

// A list as the kernel stores it; empty when the file has none beyond its mode.
struct acl_data {
    std::string raw;
};
using acl_t = acl_data*;

acl_t acl_get_fd_np(int fd, acl_type_t type);
acl_t acl_get_link_np(const char* path, acl_type_t type);
acl_t acl_get_file(const char* path, acl_type_t type);
// *trivial is 1 when the list says no more than the mode bits.
int acl_is_trivial_np(const acl_data* acl, int* trivial);
int acl_set_fd_np(int fd, const acl_data* acl, acl_type_t type);
int acl_free(acl_t acl);

// The same test for an entry `name` of directory `dirfd` whose mode the
// caller holds (a final link is not followed; links have no lists here):
// one attribute read for files, two for directories. Several threads may
// ask at once.
int acl_is_extended_entry(int dirfd, const char* name, mode_t mode);

// 1 when the file's list says more than its mode (named users or groups, a
// mask, or a default list on a directory), 0 when not, -1 with errno.
int acl_is_extended(int dirfd, const char* name, int atflags);

} // namespace host
