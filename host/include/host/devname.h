// The name below /dev of a device number, e.g. "pts/3" or "console".
#pragma once

#include <sys/types.h>

namespace host {

// The name of the device `dev` of type `type` (S_IFCHR or S_IFBLK), or
// nullptr when /dev has none. Names are cached for the life of the process.
const char* devname(dev_t dev, mode_t type);

} // namespace host
