/*
 * Reports undeletion as unsupported: both calls fail with EOPNOTSUPP.
 */
#include "host/undelete.h"

#include <cerrno>

namespace host {

int undeleteat(int, const char*)
{
    errno = EOPNOTSUPP;
    return -1;
}

int undelete(const char* path) { return undeleteat(-1, path); }

} // namespace host
