// A file's status record with the fields this host keeps outside struct stat:
// the file flags (st_flags) and the birth time.
#pragma once

#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>

namespace host {

struct FileStatus : ::stat {
    uint32_t st_flags = 0;           // UF_* and SF_* bits (host/fflags.h)
    struct timespec st_birthtim { }; // zero when the file system keeps none
};

// Fills *st for `name` relative to `dirfd` (AT_FDCWD for the working
// directory); `flags` as for fstatat (AT_SYMLINK_NOFOLLOW, AT_EMPTY_PATH).
// Returns 0, or -1 with errno set.
int statat(int dirfd, const char* name, FileStatus* st, int flags);

inline int lstat(const char* path, FileStatus* st) { return statat(AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW); }
inline int stat(const char* path, FileStatus* st) { return statat(AT_FDCWD, path, st, 0); }

} // namespace host
