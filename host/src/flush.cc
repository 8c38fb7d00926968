/*
 * Turns stream write failures, including earlier ones that a successful flush would not report,
 * into a return value or exit status.
 */
#include "host/flush.h"

#include <cerrno>
#include <err.h>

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

int finish_stdout(int status)
{
    if (flush_stream(stdout) < 0) {
        warn("stdout");
        return 1;
    }
    return status;
}

} // namespace host
