/*
 * Narrows the standard descriptors to fstat, F_GETFL, two terminal queries and their own direction
 * of transfer, then enters capability mode. ENOSYS counts as success, so a system without these
 * calls carries on.
 */
#include "host/stream_sandbox.h"

#include <cerrno>
#include <initializer_list>
#include <iterator>
#include <sys/ioctl.h>
#include <unistd.h>

#include "host/capsicum.h"
#include "host/signals.h"

namespace host {

namespace {

bool tolerated(int result) { return result == 0 || errno == ENOSYS; }

} // namespace

int enter_stream_sandbox()
{
    static constexpr unsigned long allowed_ioctls[] = {TIOCGETA, TIOCGWINSZ};
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        cap_rights_t rights;
        cap_rights_init(&rights, {CAP_FSTAT, CAP_FCNTL, CAP_IOCTL});
        cap_rights_set(&rights, {fd == STDIN_FILENO ? CAP_READ : CAP_WRITE});
        int result = cap_rights_limit(fd, &rights);
        // A closed standard stream has nothing to limit, so it is skipped rather than failing the
        // whole call.
        if (result < 0 && errno == EBADF)
            continue;
        if (!tolerated(result) || !tolerated(cap_ioctls_limit(fd, allowed_ioctls, std::size(allowed_ioctls))) ||
            !tolerated(cap_fcntls_limit(fd, CAP_FCNTL_GETFL)))
            return -1;
    }
    return tolerated(cap_enter()) ? 0 : -1;
}

} // namespace host
