// Whiteout restoration. This host's file systems keep no whiteouts that
// could be undone: the call always fails with EOPNOTSUPP.
#pragma once

namespace host {

int undelete(const char* path);
int undeleteat(int dirfd, const char* name);

} // namespace host
