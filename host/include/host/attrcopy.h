// Carrying a file's attributes over to a copy of it, open as a descriptor.
//
// Each step records the error number of what failed and goes on; the caller
// reports it in its own words. The order matters and is the caller's: the
// owner before the mode (a change of owner clears set-id bits) and before
// extended attributes (it also clears file capabilities), extended
// attributes before the mode (a read-only file refuses user attributes to
// its owner), times before flags (an immutable or append-only file refuses
// new times).
#pragma once

#include <cstdint>
#include <functional>
#include <sys/stat.h>

namespace host {

struct AttrCopy {
    mode_t mode = 0;     // permission bits the copy gets
    int owner_error = 0; // 0, or why each step failed
    int mode_error = 0;
    int times_error = 0;
    int flags_read_error = 0; // the copy's own flags could not be read
    int flags_error = 0;
};

// Gives the copy the owner and group of `sb` and sets copy.mode to its
// permission bits; when the owner cannot be kept the set-user-id and
// set-group-id bits are left out (they would act for someone else).
void copy_owner(int fd, const struct stat& sb, AttrCopy& copy);
// Sets copy.mode on the copy.
void copy_mode(int fd, AttrCopy& copy);
// Gives the copy the access and modification times of `sb`.
void copy_times(int fd, const struct stat& sb, AttrCopy& copy);
// Gives the copy the file flags `flags` (the original's), keeping its own
// archive bit; nothing is changed when they already agree, and a file system
// without flags is no failure when there are none to set.
void copy_flags(int fd, uint32_t flags, AttrCopy& copy);

// Which extended attributes copy_xattrs carries over.
enum class XattrSet { all, all_but_access_lists };
// Called with errno set for an attribute that could not be read or set.
using XattrFailure = std::function<void(const char* name)>;

// Copies the extended attributes of the open file `from` onto `to`, each
// one on its own: one that fails is passed to `failed` and the rest still go
// over. Returns 0, or -1 with errno set when the list itself cannot be read
// (a file system without extended attributes has an empty list).
int copy_xattrs(int from, int to, XattrSet which, const XattrFailure& failed);

} // namespace host
