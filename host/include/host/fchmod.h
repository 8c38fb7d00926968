// Mode changes relative to a directory descriptor that can refuse to follow a
// final symbolic link.
#pragma once

#include <sys/types.h>

namespace host {

// fchmodat(2) with AT_SYMLINK_NOFOLLOW honoured: a final symbolic link is
// never followed (this host keeps no modes on links: EOPNOTSUPP).
int fchmodat(int dirfd, const char* name, mode_t mode, int atflags);

} // namespace host
