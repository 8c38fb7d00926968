// Mandatory-access-control labels of processes and files: the security
// context the kernel's security module keeps for each process, and the
// security.* extended attribute of each file.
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
// A label record ready to receive a file's label; 0 or -1 with errno.
int mac_prepare_file_label(mac_t* label);
// The label of a file (mac_get_link: of a final link itself; mac_get_at:
// `name` relative to `dirfd`, with AT_SYMLINK_NOFOLLOW or 0). A file
// without a label, or on a file system without labels, has the empty label
// ("" as text). -1 with errno when the file cannot be reached.
int mac_get_file(const char* path, mac_t label);
int mac_get_link(const char* path, mac_t label);
int mac_get_at(int dirfd, const char* name, mac_t label, int atflags);
// The label as newly allocated text (free it with free()).
int mac_to_text(mac_t label, char** text);
int mac_free(mac_t label);

} // namespace host
