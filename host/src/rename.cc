/*
 * Renames atomically, failing with EEXIST when the target already exists.
 */
#include "host/rename.h"

#include <cstdio>
#include <fcntl.h>

namespace host {

int rename_noreplace(const char* from, const char* to)
{
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

} // namespace host
