// File flags over Linux inode attributes.
//
// This host has one immutable and one append-only attribute, settable only
// with CAP_LINUX_IMMUTABLE: they read back as the system flags SF_IMMUTABLE
// and SF_APPEND. Setting either the user or the system variant sets the
// attribute. UF_NODUMP is the nodump attribute.
#pragma once

#include <cstdint>

namespace host {

// Flag bits as programs test them.
inline constexpr uint32_t UF_NODUMP = 0x00000001;
inline constexpr uint32_t UF_IMMUTABLE = 0x00000002;
inline constexpr uint32_t UF_APPEND = 0x00000004;
inline constexpr uint32_t UF_ARCHIVE = 0x00000800;
inline constexpr uint32_t SF_IMMUTABLE = 0x00020000;
inline constexpr uint32_t SF_APPEND = 0x00040000;

// Flag bits from the statx attribute word.
uint32_t flags_from_statx_attributes(uint64_t attributes);

// The flags as comma-separated names ("schg,nodump"), "" for none, in
// storage the caller frees with free(); nullptr when out of memory.
char* fflagstostr(uint32_t flags);

// The flags of an open file (0 where the file system keeps none).
int fgetflags(int fd, uint32_t* flags);

// Replace the flags of a file, keeping the attributes they do not name;
// EOPNOTSUPP where the file system has none. lchflags does not follow a
// final symbolic link (links have no attributes here: EOPNOTSUPP);
// chflagsat works relative to a directory descriptor, with
// AT_SYMLINK_NOFOLLOW or 0. Return 0 or -1 with errno set.
int fchflags(int fd, uint32_t flags);
int chflagsat(int dirfd, const char* name, uint32_t flags, int atflags);
int chflags(const char* path, uint32_t flags);
int lchflags(const char* path, uint32_t flags);

} // namespace host
