// Writing a whole buffer to a descriptor.
#pragma once

#include <cstddef>

namespace host {

// Writes all `size` bytes of `data` to `fd`, going on after a short write
// and retrying a write interrupted by a signal. 0 when everything was
// written, -1 with errno set by the failing write otherwise.
int write_all(int fd, const void* data, size_t size);

} // namespace host
