#include "host/flush.h"

#include <cerrno>

namespace host {

int flush_stream(std::FILE* stream)
{
    if (std::fflush(stream) != 0)
        return -1;
    if (std::ferror(stream)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

} // namespace host
