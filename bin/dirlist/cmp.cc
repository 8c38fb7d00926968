// dirlist: the orders of listed entries.
#include "dirlist.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>
#include <xo.h>

namespace dirlist {

Ordering ordering = nullptr;

namespace {

using host::FileStatus;

// Names compare by the locale's collation; in the C locales (UTF-8 or not)
// that is the byte order, compared here without the collation tables.
bool byte_collation = false;

// strcmp compares the bytes as unsigned char: the byte order.
inline int byte_compare(const char* a, const char* b) { return strcmp(a, b); }

template <bool Bytes>
inline int collate(const char* a, const char* b)
{
    return Bytes ? byte_compare(a, b) : strcoll(a, b);
}

template <bool Bytes>
int compare_name(const FTSENT* a, const FTSENT* b)
{
    return collate<Bytes>(a->fts_name, b->fts_name);
}

template <bool Bytes>
int compare_name_rev(const FTSENT* a, const FTSENT* b)
{
    return collate<Bytes>(b->fts_name, a->fts_name);
}

const timespec& access_time(const FileStatus* s) { return s->st_atim; }
const timespec& birth_time(const FileStatus* s) { return s->st_birthtim; }
const timespec& change_time(const FileStatus* s) { return s->st_ctim; }
const timespec& modify_time(const FileStatus* s) { return s->st_mtim; }

// Newer first; equal times by name, descending with same_sort.
template <bool Bytes, const timespec& (*Time)(const FileStatus*)>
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
    return opt.same_sort ? collate<Bytes>(b->fts_name, a->fts_name) : collate<Bytes>(a->fts_name, b->fts_name);
}

// Older first: the forward form with the entries exchanged throughout.
template <bool Bytes, const timespec& (*Time)(const FileStatus*)>
int compare_time_rev(const FTSENT* a, const FTSENT* b)
{
    return compare_time<Bytes, Time>(b, a);
}

template <bool Bytes>
int compare_size(const FTSENT* a, const FTSENT* b)
{
    off_t sa = a->fts_statp->st_size, sb = b->fts_statp->st_size;
    if (sb > sa)
        return 1;
    if (sb < sa)
        return -1;
    return collate<Bytes>(a->fts_name, b->fts_name);
}

template <bool Bytes>
int compare_size_rev(const FTSENT* a, const FTSENT* b)
{
    return compare_size<Bytes>(b, a);
}

// The twelve orders, for one collation.
template <bool Bytes>
struct Orders {
    static constexpr Ordering name = compare_name<Bytes>;
    static constexpr Ordering name_rev = compare_name_rev<Bytes>;
    static constexpr Ordering mtime = compare_time<Bytes, modify_time>;
    static constexpr Ordering mtime_rev = compare_time_rev<Bytes, modify_time>;
    static constexpr Ordering atime = compare_time<Bytes, access_time>;
    static constexpr Ordering atime_rev = compare_time_rev<Bytes, access_time>;
    static constexpr Ordering btime = compare_time<Bytes, birth_time>;
    static constexpr Ordering btime_rev = compare_time_rev<Bytes, birth_time>;
    static constexpr Ordering ctime = compare_time<Bytes, change_time>;
    static constexpr Ordering ctime_rev = compare_time_rev<Bytes, change_time>;
    static constexpr Ordering size = compare_size<Bytes>;
    static constexpr Ordering size_rev = compare_size_rev<Bytes>;
};

template <bool Bytes>
Ordering choose()
{
    using O = Orders<Bytes>;
    if (!opt.sort_by_time && !opt.sort_by_size)
        return opt.reverse_sort ? O::name_rev : O::name;
    if (opt.sort_by_size)
        return opt.reverse_sort ? O::size_rev : O::size;
    if (opt.use_access_time)
        return opt.reverse_sort ? O::atime_rev : O::atime;
    if (opt.use_birth_time)
        return opt.reverse_sort ? O::btime_rev : O::btime;
    if (opt.use_change_time)
        return opt.reverse_sort ? O::ctime_rev : O::ctime;
    return opt.reverse_sort ? O::mtime_rev : O::mtime;
}

// Whether the walk's sort applies (see sort_listing); while it does not, the
// comparison leaves the entries as they are without reading them.
bool walk_sorts = true;

// The rule of compare_entries: entries in error keep their order, entries
// without a status go by name, at the top level files come before
// directories, and the rest by the ordering function.
template <bool Bytes, typename Order>
int compare_by(const FTSENT** pa, const FTSENT** pb, Order order)
{
    if (!walk_sorts)
        return 0;
    const FTSENT* a = *pa;
    const FTSENT* b = *pb;
    if (a->fts_info == host::FTS_ERR || b->fts_info == host::FTS_ERR)
        return 0;
    if (a->fts_info == host::FTS_NS || b->fts_info == host::FTS_NS)
        return compare_name<Bytes>(a, b);
    if (a->fts_info != b->fts_info && a->fts_level == host::FTS_ROOTLEVEL && !opt.list_dir_as_file) {
        if (a->fts_info == host::FTS_D)
            return 1;
        if (b->fts_info == host::FTS_D)
            return -1;
    }
    return order(a, b);
}

// compare_entries with its ordering function and collation built in, so the
// walk's sort makes no further indirect calls.
template <bool Bytes, Ordering Order>
int compare_with(const FTSENT** pa, const FTSENT** pb)
{
    return compare_by<Bytes>(pa, pb, Order);
}

template <bool Bytes>
host::FtsCompare specialised()
{
    using O = Orders<Bytes>;
    struct Built {
        Ordering order;
        host::FtsCompare compare;
    };
    static constexpr Built table[] = {
        {O::name, compare_with<Bytes, O::name>},   {O::name_rev, compare_with<Bytes, O::name_rev>},
        {O::mtime, compare_with<Bytes, O::mtime>}, {O::mtime_rev, compare_with<Bytes, O::mtime_rev>},
        {O::atime, compare_with<Bytes, O::atime>}, {O::atime_rev, compare_with<Bytes, O::atime_rev>},
        {O::btime, compare_with<Bytes, O::btime>}, {O::btime_rev, compare_with<Bytes, O::btime_rev>},
        {O::ctime, compare_with<Bytes, O::ctime>}, {O::ctime_rev, compare_with<Bytes, O::ctime_rev>},
        {O::size, compare_with<Bytes, O::size>},   {O::size_rev, compare_with<Bytes, O::size_rev>},
    };
    for (const Built& b : table)
        if (b.order == ordering)
            return b.compare;
    return compare_entries;
}

bool byte_order_locale(const char* name)
{
    return name &&
           (!strcmp(name, "C") || !strcmp(name, "POSIX") || !strcmp(name, "C.UTF-8") || !strcmp(name, "C.utf8"));
}

} // namespace

void choose_collation() { byte_collation = byte_order_locale(setlocale(LC_COLLATE, nullptr)); }

void choose_ordering() { ordering = byte_collation ? choose<true>() : choose<false>(); }

host::FtsCompare entry_comparison() { return byte_collation ? specialised<true>() : specialised<false>(); }

int compare_entries(const FTSENT** pa, const FTSENT** pb)
{
    return byte_collation ? compare_by<true>(pa, pb, ordering) : compare_by<false>(pa, pb, ordering);
}

void walk_sorts_entries(bool on) { walk_sorts = on; }

namespace {

// The first eight bytes of a name as a number that orders like the bytes.
uint64_t name_prefix(const char* name)
{
    uint64_t key = 0;
    for (int i = 0; i < 8; ++i) {
        key = key << 8 | static_cast<unsigned char>(*name);
        if (*name != '\0')
            ++name;
    }
    return key;
}

struct Keyed {
    uint64_t prefix;
    const FTSENT* entry;
};

// The last listing sort_listing ordered, in its order.
std::vector<Keyed> keyed;

// The fields a listing reads (fts_link to fts_name) and the start of the
// name, which follows them.
template <int ForWrite>
void prefetch_fields(const FTSENT* p)
{
    __builtin_prefetch(&p->fts_link, ForWrite);
    __builtin_prefetch(p + 1, ForWrite);
}

} // namespace

void prefetch_entry_fields(const FTSENT* p) { prefetch_fields<0>(p); }

namespace {

// The walk's sort keys for names in byte order: the first eight bytes,
// reversed for the reverse order. An entry in error keeps its place, which
// no key can say.
template <bool Reverse>
bool name_key(const FTSENT* p, uint64_t* key)
{
    if (p->fts_info == host::FTS_ERR)
        return false;
    uint64_t k = name_prefix(p->fts_name);
    *key = Reverse ? ~k : k;
    return true;
}

} // namespace

host::FtsSortKey entry_sort_key()
{
    if (!byte_collation)
        return nullptr;
    if (ordering == Orders<true>::name)
        return name_key<false>;
    if (ordering == Orders<true>::name_rev)
        return name_key<true>;
    return nullptr;
}

void prefetch_entry(const FTSENT* list, size_t i, const FTSENT* p)
{
    constexpr size_t DISTANCE = 8;
    if (!keyed.empty() && keyed.front().entry == list) {
        if (i + DISTANCE < keyed.size())
            prefetch_fields<0>(keyed[i + DISTANCE].entry);
    } else {
        // The walk lays entries out in the order the directory gave them,
        // which is the listing's own order when nothing sorted it (-f):
        // what lies 1 KiB on is then the entries a few places on.
        __builtin_prefetch(reinterpret_cast<const char*>(p) + 1024);
    }
}

FTSENT* sort_listing(FTSENT* list)
{
    keyed.clear();
    bool plain_names = byte_collation && (ordering == Orders<true>::name || ordering == Orders<true>::name_rev);
    for (FTSENT* p = list; p; p = p->fts_link) {
        // The walk lays a listing's entries out one after the other, so the
        // entries a few places on are fetched by address before the links
        // lead there.
        __builtin_prefetch(reinterpret_cast<const char*>(p) + 1024);
        if (p->fts_info == host::FTS_NS || p->fts_info == host::FTS_ERR)
            plain_names = false;
        try {
            keyed.push_back({name_prefix(p->fts_name), p});
        } catch (const std::bad_alloc&) {
            errno = ENOMEM;
            xo_err(1, "malloc");
        }
    }
    if (keyed.size() < 2)
        return list;
    if (plain_names) {
        // Names in byte order: the sort reads the keys (the first eight
        // bytes of each name), and an entry only when they tie. Names
        // within a directory are unique.
        if (ordering == Orders<true>::name)
            std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
                return a.prefix != b.prefix ? a.prefix < b.prefix
                                            : byte_compare(a.entry->fts_name, b.entry->fts_name) < 0;
            });
        else
            std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
                return a.prefix != b.prefix ? a.prefix > b.prefix
                                            : byte_compare(a.entry->fts_name, b.entry->fts_name) > 0;
            });
    } else {
        bool was = walk_sorts;
        walk_sorts = true;
        host::FtsCompare compare = entry_comparison();
        std::stable_sort(keyed.begin(), keyed.end(), [compare](const Keyed& a, const Keyed& b) {
            const FTSENT* x = a.entry;
            const FTSENT* y = b.entry;
            return compare(&x, &y) < 0;
        });
        walk_sorts = was;
    }
    for (size_t i = 0; i + 1 < keyed.size(); ++i) {
        if (i + 8 < keyed.size())
            prefetch_fields<1>(keyed[i + 8].entry);
        const_cast<FTSENT*>(keyed[i].entry)->fts_link = const_cast<FTSENT*>(keyed[i + 1].entry);
    }
    const_cast<FTSENT*>(keyed.back().entry)->fts_link = nullptr;
    return const_cast<FTSENT*>(keyed.front().entry);
}

} // namespace dirlist
