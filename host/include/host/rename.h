// Renames that must not replace what is there.
#pragma once

namespace host {

// Renames `from` to `to` unless `to` exists (EEXIST), as one step. EINVAL
// where the file system cannot rename that way. Returns 0 or -1 with errno.
int rename_noreplace(const char* from, const char* to);

} // namespace host
