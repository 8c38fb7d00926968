// Where a path's file system is mounted.
#pragma once

#include <string>

namespace host {

// Sets `mount_point` to the directory at which the file system holding the
// absolute, resolved `path` is mounted. Returns 0, or -1 with errno set.
int mount_point_of(const std::string& path, std::string& mount_point);

} // namespace host
