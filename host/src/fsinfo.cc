/*
 * Reports the block size of a descriptor's file system, or 0 when f_bsize is not positive.
 */
#include "host/fsinfo.h"

#include <sys/vfs.h>

namespace host {

int fs_block_size(int fd, size_t* size)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) < 0)
        return -1;
    *size = fs.f_bsize > 0 ? static_cast<size_t>(fs.f_bsize) : 0;
    return 0;
}

} // namespace host
