// The file-tree walk, built on directory descriptors.
//
// Every entry carries `fts_dirfd`, an open descriptor of the directory that
// holds it, and `fts_accpath`, its name there: act on an entry with the *at
// calls (unlinkat, fchmodat, statat) on that pair and no path is resolved
// again. Directories are opened with O_NOFOLLOW (unless the walk follows
// links) and checked against the device and inode seen when they were listed,
// so a directory swapped for a link while the walk runs is never entered.
// Paths (fts_path) have no length limit; the walk keeps a bounded number of
// descriptors open and reopens shallower directories through ".." (checked
// the same way) on the way back up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "host/filestatus.h"

namespace host {

// fts_open options.
enum {
    FTS_COMFOLLOW = 0x001, // follow links named as operands
    FTS_LOGICAL = 0x002,   // follow every link
    FTS_NOCHDIR = 0x004,   // accepted; the walk never changes directory
    FTS_NOSTAT = 0x008,    // no status for non-directories (FTS_NSOK)
    FTS_PHYSICAL = 0x010,  // never follow links
    FTS_SEEDOT = 0x020,    // return "." and ".." entries
    FTS_XDEV = 0x040,      // do not enter directories on other file systems
    FTS_WHITEOUT = 0x080,  // accepted; this host has no whiteouts
    FTS_OPTIONMASK = 0x0ff,
    FTS_NAMEONLY = 0x100, // fts_children: names only
};

// fts_info values.
enum {
    FTS_D = 1,       // directory, before its contents
    FTS_DC = 2,      // directory that is one of its own ancestors
    FTS_DEFAULT = 3, // anything else
    FTS_DNR = 4,     // directory that cannot be read (fts_errno says why)
    FTS_DOT = 5,     // "." or ".."
    FTS_DP = 6,      // directory, after its contents
    FTS_ERR = 7,     // error (fts_errno)
    FTS_F = 8,       // regular file
    FTS_INIT = 9,
    FTS_NS = 10,     // no status (fts_errno)
    FTS_NSOK = 11,   // no status asked for
    FTS_SL = 12,     // symbolic link
    FTS_SLNONE = 13, // symbolic link to nothing
    FTS_W = 14,      // whiteout
};

// fts_set instructions.
enum { FTS_AGAIN = 1, FTS_FOLLOW = 2, FTS_NOINSTR = 3, FTS_SKIP = 4 };

enum { FTS_ROOTPARENTLEVEL = -1, FTS_ROOTLEVEL = 0 };

struct FTSENT {
    FTSENT* fts_cycle;  // the ancestor an FTS_DC entry repeats
    FTSENT* fts_parent; // the directory holding this entry
    void* fts_pointer;  // for the caller
    char* fts_accpath;  // name relative to fts_dirfd
    char* fts_path;     // path from the operand (valid for the current entry)
    int fts_dirfd;      // descriptor of the holding directory, or AT_FDCWD
    int fts_errno;
    size_t fts_pathlen;
    ino_t fts_ino;
    dev_t fts_dev;
    nlink_t fts_nlink;
    FileStatus* fts_statp;
    // The fields a sort or a listing reads for every entry come last, next
    // to the name the walk stores right after the entry.
    FTSENT* fts_link; // next entry of an fts_children list
    long fts_number;  // for the caller
    size_t fts_namelen;
    long fts_level; // 0 for operands
    int fts_instr;
    int fts_info;
    char* fts_name;
};

struct FTS;

using FtsCompare = int (*)(const FTSENT**, const FTSENT**);

// Starts a walk of the paths in `argv` (ending with nullptr). nullptr with
// errno on failure (ENOENT for an empty path, EINVAL for bad options).
FTS* fts_open(char* const* argv, int options, FtsCompare compar);
// The next entry, or nullptr at the end (errno 0) or on an error (errno set).
FTSENT* fts_read(FTS* sp);
// The entries of the current directory (or the operands before the first
// fts_read), linked through fts_link; nullptr with errno 0 when empty.
FTSENT* fts_children(FTS* sp, int options);
int fts_set(FTS* sp, FTSENT* entry, int instr);
int fts_close(FTS* sp);

// Extensions of this host.
//
// fts_set_parallel_status: the status calls of a wide directory (128
// entries and more) run on several threads (host/parallel.h), so that
// their waits overlap. Worth it for a caller that reads the status and
// little else; one that makes a call of its own on every entry gains
// little, and every descriptor call costs a little more once threads run.
void fts_set_parallel_status(FTS* sp, bool on);

// fts_set_status_hook: `hook` is called for an entry each time its status
// has been taken (or has failed: see fts_info), on the thread that took
// it, so with parallel status it must touch nothing but its entry; it may
// keep a result in fts_number or fts_pointer. nullptr removes it.
using FtsStatusHook = void (*)(FTSENT* entry);
void fts_set_status_hook(FTS* sp, FtsStatusHook hook);

// fts_set_sort_key: `key` gives an entry a number that orders it as the
// comparison does wherever two numbers differ (equal numbers are left to
// the comparison), or returns false for an entry it has none for. A
// listing whose entries all have one is sorted by them, which seldom reads
// the entries themselves. nullptr removes it.
using FtsSortKey = bool (*)(const FTSENT* entry, uint64_t* key);
void fts_set_sort_key(FTS* sp, FtsSortKey key);

} // namespace host
