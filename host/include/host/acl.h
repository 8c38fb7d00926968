// Access-control lists. This host has POSIX lists (the system.posix_acl_*
// attributes) and no NFSv4 lists.
#pragma once

namespace host {

// pathconf names for the list queries.
enum { _PC_ACL_EXTENDED = 0x1000, _PC_ACL_NFS4 = 0x1001 };

// pathconf for the list queries, relative to a directory descriptor, with
// AT_SYMLINK_NOFOLLOW or 0: _PC_ACL_NFS4 gives 0 (no NFSv4 lists here),
// _PC_ACL_EXTENDED 1 when the file system keeps POSIX lists. Any other name
// is handed to pathconf. -1 with errno when the file cannot be examined.
long pathconfat(int dirfd, const char* name, int query, int atflags);
long pathconf(const char* path, int query);
long lpathconf(const char* path, int query);

// 1 when the file's list says more than its mode (named users or groups, a
// mask, or a default list on a directory), 0 when not, -1 with errno.
int acl_is_extended(int dirfd, const char* name, int atflags);

} // namespace host
