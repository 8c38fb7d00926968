// dirlist: the orders of listed entries.
#include "dirlist.h"

#include <clocale>
#include <cstring>

namespace dirlist {

Ordering ordering = nullptr;

namespace {

using host::FileStatus;

// Names compare by the locale's collation; in the C locales (UTF-8 or not)
// that is the byte order, which strcmp gives without the collation tables.
int (*collate)(const char*, const char*) = strcoll;

int compare_name(const FTSENT* a, const FTSENT* b) { return collate(a->fts_name, b->fts_name); }
int compare_name_rev(const FTSENT* a, const FTSENT* b) { return collate(b->fts_name, a->fts_name); }

const timespec& access_time(const FileStatus* s) { return s->st_atim; }
const timespec& birth_time(const FileStatus* s) { return s->st_birthtim; }
const timespec& change_time(const FileStatus* s) { return s->st_ctim; }
const timespec& modify_time(const FileStatus* s) { return s->st_mtim; }

// Newer first; equal times by name, descending with same_sort.
template <const timespec& (*Time)(const FileStatus*)>
int compare_time(const FTSENT* a, const FTSENT* b)
{
    const timespec& ta = Time(a->fts_statp);
    const timespec& tb = Time(b->fts_statp);
    if (tb.tv_sec > ta.tv_sec)
        return 1;
    if (tb.tv_sec < ta.tv_sec)
        return -1;
    if (tb.tv_nsec > ta.tv_nsec)
        return 1;
    if (tb.tv_nsec < ta.tv_nsec)
        return -1;
    return opt.same_sort ? collate(b->fts_name, a->fts_name) : collate(a->fts_name, b->fts_name);
}

template <const timespec& (*Time)(const FileStatus*)>
int compare_time_rev(const FTSENT* a, const FTSENT* b)
{
    return compare_time<Time>(b, a);
}

int compare_size(const FTSENT* a, const FTSENT* b)
{
    off_t sa = a->fts_statp->st_size, sb = b->fts_statp->st_size;
    if (sb > sa)
        return 1;
    if (sb < sa)
        return -1;
    return collate(a->fts_name, b->fts_name);
}

int compare_size_rev(const FTSENT* a, const FTSENT* b) { return compare_size(b, a); }

constexpr Ordering compare_mtime = compare_time<modify_time>;
constexpr Ordering compare_mtime_rev = compare_time_rev<modify_time>;
constexpr Ordering compare_atime = compare_time<access_time>;
constexpr Ordering compare_atime_rev = compare_time_rev<access_time>;
constexpr Ordering compare_btime = compare_time<birth_time>;
constexpr Ordering compare_btime_rev = compare_time_rev<birth_time>;
constexpr Ordering compare_ctime = compare_time<change_time>;
constexpr Ordering compare_ctime_rev = compare_time_rev<change_time>;

bool byte_order_locale(const char* name)
{
    return name &&
           (!strcmp(name, "C") || !strcmp(name, "POSIX") || !strcmp(name, "C.UTF-8") || !strcmp(name, "C.utf8"));
}

} // namespace

void choose_collation() { collate = byte_order_locale(setlocale(LC_COLLATE, nullptr)) ? strcmp : strcoll; }

void choose_ordering()
{
    if (!opt.sort_by_time && !opt.sort_by_size) {
        ordering = opt.reverse_sort ? compare_name_rev : compare_name;
    } else if (opt.sort_by_size) {
        ordering = opt.reverse_sort ? compare_size_rev : compare_size;
    } else if (opt.use_access_time) {
        ordering = opt.reverse_sort ? compare_atime_rev : compare_atime;
    } else if (opt.use_birth_time) {
        ordering = opt.reverse_sort ? compare_btime_rev : compare_btime;
    } else if (opt.use_change_time) {
        ordering = opt.reverse_sort ? compare_ctime_rev : compare_ctime;
    } else {
        ordering = opt.reverse_sort ? compare_mtime_rev : compare_mtime;
    }
}

int compare_entries(const FTSENT** pa, const FTSENT** pb)
{
    const FTSENT* a = *pa;
    const FTSENT* b = *pb;
    if (a->fts_info == host::FTS_ERR || b->fts_info == host::FTS_ERR)
        return 0;
    if (a->fts_info == host::FTS_NS || b->fts_info == host::FTS_NS)
        return compare_name(a, b);
    if (a->fts_info != b->fts_info && a->fts_level == host::FTS_ROOTLEVEL && !opt.list_dir_as_file) {
        if (a->fts_info == host::FTS_D)
            return 1;
        if (b->fts_info == host::FTS_D)
            return -1;
    }
    return ordering(a, b);
}

} // namespace dirlist
