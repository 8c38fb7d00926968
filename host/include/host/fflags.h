// File flags over Linux inode attributes.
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

// The flags of an open file (0 where the file system keeps none).
int fgetflags(int fd, uint32_t* flags);
// Sets the flags of an open file; EOPNOTSUPP where the file system has none.
int fchflags(int fd, uint32_t flags);

} // namespace host
