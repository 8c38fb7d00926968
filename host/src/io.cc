/*
 * Writes a whole buffer to a descriptor, resuming after short or interrupted writes; on -1 some
 * bytes may already be written.
 */
#include "host/io.h"

#include <cerrno>
#include <unistd.h>

namespace host {

int write_all(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return 0;
}

} // namespace host
