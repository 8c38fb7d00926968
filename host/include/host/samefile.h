// Whether two status records describe the same file.
#pragma once

#include <sys/stat.h>

namespace host {

// Same device and inode: a descriptor opened after a status was taken is
// still that file only when this holds for its own fstat.
inline bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace host
