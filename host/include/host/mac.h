// Mandatory-access-control labels of processes: the security context the
// kernel's security module keeps for each process.
#pragma once

#include <sys/types.h>

namespace host {

struct mac_label;
using mac_t = mac_label*;

// A label record ready to receive a process's label; 0 or -1 with errno.
int mac_prepare_process_label(mac_t* label);
// The label of process `pid`; -1 with errno when it has none to read (no
// security module here gives EINVAL).
int mac_get_pid(pid_t pid, mac_t label);
// The label as newly allocated text (free it with free()).
int mac_to_text(mac_t label, char** text);
int mac_free(mac_t label);

} // namespace host
