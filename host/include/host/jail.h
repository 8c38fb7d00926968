// Jails: the named or numbered partitions of a host's processes.
#pragma once

namespace host {

// The id of the jail named or numbered `text`, or -1. This host has jail 0 only.
int jail_getid(const char* text);

} // namespace host
