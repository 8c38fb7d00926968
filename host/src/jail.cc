// Jails. This host has no partitions of its processes beyond the host
// itself, jail 0, which every process belongs to.
#include "host/jail.h"

#include <cstring>

namespace host {

int jail_getid(const char* text)
{
    if (text && std::strcmp(text, "0") == 0)
        return 0;
    return -1;
}

} // namespace host
