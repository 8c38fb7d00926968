// What a file system tells about itself.
#pragma once

#include <cstddef>

namespace host {

// The block size the file system holding the open file `fd` prefers for
// writes. Returns 0, or -1 with errno set.
int fs_block_size(int fd, size_t* size);

} // namespace host
