#include "host/capsicum.h"

#include <cerrno>
#include <fcntl.h>

namespace host {

namespace {

// The descriptor checks still happen, so a closed descriptor reports EBADF
// exactly as on a host with capability support.
int unsupported(int fd)
{
    if (fd >= 0 && fcntl(fd, F_GETFD) == -1)
        return -1;
    errno = ENOSYS;
    return -1;
}

} // namespace

cap_rights_t* cap_rights_init(cap_rights_t* rights, std::initializer_list<uint64_t> set)
{
    rights->bits = 0;
    return cap_rights_set(rights, set);
}

cap_rights_t* cap_rights_set(cap_rights_t* rights, std::initializer_list<uint64_t> set)
{
    for (uint64_t right : set)
        rights->bits |= right;
    return rights;
}

int cap_rights_limit(int fd, const cap_rights_t*) { return unsupported(fd); }
int cap_ioctls_limit(int fd, const unsigned long*, size_t) { return unsupported(fd); }
int cap_fcntls_limit(int fd, uint32_t) { return unsupported(fd); }
int cap_enter() { return unsupported(-1); }

} // namespace host
