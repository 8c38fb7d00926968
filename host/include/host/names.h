// User and group names by id, cached for the life of the process.
#pragma once

#include <sys/types.h>

namespace host {

// The name of `uid`. When it has none: nullptr if `nouser` is non-zero,
// otherwise the number as text. The text stays valid until exit.
const char* user_from_uid(uid_t uid, int nouser);
const char* group_from_gid(gid_t gid, int nogroup);

} // namespace host
