#include "host/fts.h"

#include "host/hugemem.h"
#include "host/parallel.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace host {

namespace {

// Directory descriptors kept open along the current branch; shallower ones
// are closed and reopened through ".." on the way back up. The budget is at
// most FD_BUDGET_MAX, less where the descriptor limit is low: half of what
// the limit leaves after a few for the caller (its standard streams, a file
// it opens, the walk's own operand directory).
constexpr size_t FD_BUDGET_MAX = 32;
constexpr size_t FD_RESERVED = 8;

size_t fd_budget()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0 || limit.rlim_cur == RLIM_INFINITY)
        return FD_BUDGET_MAX;
    size_t room = limit.rlim_cur > FD_RESERVED ? static_cast<size_t>(limit.rlim_cur) - FD_RESERVED : 0;
    return std::clamp<size_t>(room / 2, 1, FD_BUDGET_MAX);
}

// Walk-private entry state kept in fts_instr's upper bits.
constexpr int FOLLOWED = 0x100; // status taken through a link (open it following)
constexpr int INSTR_MASK = 0xff;

// Bump allocator for the entries of one directory, released all at once
// and reused by the next directory at the same depth.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena()
    {
        for (Block& b : blocks_)
            release(b);
    }
    void* alloc(size_t size)
    {
        size = (size + ALIGN - 1) & ~(ALIGN - 1);
        if (block_ < blocks_.size() && used_ + size <= blocks_[block_].size)
            return take(size);
        while (++block_ < blocks_.size()) {
            used_ = 0;
            if (size <= blocks_[block_].size)
                return take(size);
        }
        // Blocks grow from small (deep chains hold one arena per level) to
        // 64 KiB; past 1 MiB in all (a wide directory, 6,000 entries and
        // more) they are huge-page blocks, which a listing of 100,000
        // entries fills with a few page faults instead of thousands.
        Block b{};
        if (held_ >= HUGE_FROM) {
            b.size = huge_block_size(size);
            b.data = static_cast<char*>(map_huge_block(b.size));
            b.huge = true;
        } else {
            size_t next = blocks_.empty() ? 1024 : std::min<size_t>(blocks_.back().size * 2, 64 * 1024);
            b.size = std::max(size, next);
            b.data = new (std::nothrow) char[b.size];
        }
        if (!b.data || !push(b)) {
            block_ = blocks_.size();
            return nullptr;
        }
        held_ += b.size;
        block_ = blocks_.size() - 1;
        used_ = 0;
        return take(size);
    }
    void reset()
    {
        block_ = 0;
        used_ = 0;
    }

private:
    static constexpr size_t HUGE_FROM = 1 << 20;
    // What the entries and status records need: pointers and 64-bit fields.
    static constexpr size_t ALIGN = alignof(FTSENT) > alignof(FileStatus) ? alignof(FTSENT) : alignof(FileStatus);
    struct Block {
        char* data;
        size_t size;
        bool huge;
    };
    static void release(Block& b)
    {
        if (b.huge)
            unmap_huge_block(b.data, b.size);
        else
            delete[] b.data;
    }
    bool push(Block& b)
    {
        try {
            blocks_.push_back(b);
            return true;
        } catch (const std::bad_alloc&) {
            release(b);
            return false;
        }
    }
    void* take(size_t size)
    {
        void* p = blocks_[block_].data + used_;
        used_ += size;
        return p;
    }
    std::vector<Block> blocks_;
    size_t block_ = 0;
    size_t used_ = 0;
    size_t held_ = 0;
};

// One directory being walked: its descriptor and the entries still to come.
struct Level {
    FTSENT* dir = nullptr;
    int fd = -1; // -1 while closed for the budget
    FTSENT* children = nullptr;
    FTSENT* next = nullptr; // next child to return
    bool name_only = false;
    Arena arena;
};

bool is_dot_name(std::string_view name) { return name == "." || name == ".."; }

struct KeyedEntry {
    uint64_t key;
    FTSENT* entry;
};

} // namespace

struct FTS {
    int options = 0;
    FtsCompare compar = nullptr;
    Arena root_arena;
    std::vector<FTSENT*> roots;
    size_t root_index = 0;
    FTSENT root_parent{};
    int root_parent_fd = -1;                    // parent directory of the current operand
    std::vector<std::unique_ptr<Level>> levels; // levels[0..depth) are open
    size_t depth = 0;
    FTSENT* pending_for = nullptr; // levels[depth] was built by fts_children for it
    FTSENT* cur = nullptr;
    bool started = false;
    bool finished = false;
    size_t fd_budget = 1;
    dev_t root_dev = 0;
    std::string path;
    std::vector<FTSENT*> sort_scratch;
    std::vector<KeyedEntry> keyed;
    FtsSortKey sort_key = nullptr;
    std::vector<FTSENT*> to_stat; // entries of the listing being made that want their status
    FtsStatusHook status_hook = nullptr;
    bool parallel_status = false;
    std::unique_ptr<char[]> dents;
    FileStatus no_status{};
};

namespace {

constexpr size_t DENTS_SIZE = 64 * 1024;
// Entries wanting their status from which the calls are spread over threads.
constexpr size_t PARALLEL_STATUS_MIN = 128;

FTSENT* new_entry(Arena& arena, std::string_view name, bool with_status)
{
    // The name follows the entry's last fields directly (a sort reads both),
    // the status comes after it.
    size_t name_room = (name.size() + 1 + alignof(FileStatus) - 1) & ~(alignof(FileStatus) - 1);
    size_t size = sizeof(FTSENT) + name_room + (with_status ? sizeof(FileStatus) : 0);
    char* mem = static_cast<char*>(arena.alloc(size));
    if (!mem)
        return nullptr;
    auto* p = new (mem) FTSENT{};
    char* rest = mem + sizeof(FTSENT);
    std::memcpy(rest, name.data(), name.size());
    rest[name.size()] = '\0';
    if (with_status)
        p->fts_statp = new (rest + name_room) FileStatus{};
    p->fts_name = rest;
    p->fts_accpath = rest;
    p->fts_namelen = name.size();
    p->fts_dirfd = AT_FDCWD;
    p->fts_instr = FTS_NOINSTR;
    return p;
}

bool follows(const FTS* sp, const FTSENT* p)
{
    return (sp->options & FTS_LOGICAL) || ((sp->options & FTS_COMFOLLOW) && p->fts_level == FTS_ROOTLEVEL) ||
           (p->fts_instr & FOLLOWED);
}

void read_status(FTSENT* p, int dirfd, bool follow)
{
    FileStatus* st = p->fts_statp;
    p->fts_errno = 0;
    if (statat(dirfd, p->fts_accpath, st, follow ? 0 : AT_SYMLINK_NOFOLLOW) < 0) {
        int error = errno;
        if (follow && error == ENOENT && statat(dirfd, p->fts_accpath, st, AT_SYMLINK_NOFOLLOW) == 0) {
            p->fts_info = FTS_SLNONE;
            goto done;
        }
        *st = FileStatus{};
        p->fts_errno = error;
        p->fts_info = FTS_NS;
        return;
    }
    if (S_ISDIR(st->st_mode))
        p->fts_info = (p->fts_level > 0 && is_dot_name(p->fts_name)) ? FTS_DOT : FTS_D;
    else if (S_ISLNK(st->st_mode))
        p->fts_info = FTS_SL;
    else if (S_ISREG(st->st_mode))
        p->fts_info = FTS_F;
    else
        p->fts_info = FTS_DEFAULT;
done:
    p->fts_dev = st->st_dev;
    p->fts_ino = st->st_ino;
    p->fts_nlink = st->st_nlink;
}

// Takes the status of `p` (fts_accpath relative to dirfd) into the record
// it has, sets fts_info, and calls the caller's hook. Touches nothing but
// `p`: the entries of a listing take theirs on several threads.
void take_status(FTSENT* p, int dirfd, bool follow, FtsStatusHook hook)
{
    read_status(p, dirfd, follow);
    if (hook)
        hook(p);
}

// take_status for an entry that may have no record of its own yet.
void fill_status(FTS* sp, FTSENT* p, int dirfd, bool follow, Arena& arena)
{
    if (p->fts_statp == &sp->no_status || p->fts_statp == nullptr) {
        void* mem = arena.alloc(sizeof(FileStatus));
        p->fts_statp = mem ? new (mem) FileStatus{} : &sp->no_status;
    }
    take_status(p, dirfd, follow, sp->status_hook);
}

void set_path_pointers(FTS* sp)
{
    char* base = sp->path.data();
    for (size_t i = 0; i < sp->depth; ++i)
        sp->levels[i]->dir->fts_path = base;
    if (sp->cur)
        sp->cur->fts_path = base;
}

// Makes sp->path the path of `p` inside the directory whose path is the
// first `dir_len` characters.
void set_child_path(FTS* sp, FTSENT* p, size_t dir_len)
{
    const char* old = sp->path.data();
    sp->path.resize(dir_len);
    if (dir_len == 0 || sp->path.back() != '/')
        sp->path.push_back('/');
    sp->path.append(p->fts_name, p->fts_namelen);
    p->fts_pathlen = sp->path.size();
    p->fts_path = sp->path.data();
    if (sp->path.data() != old)
        set_path_pointers(sp);
}

int open_fds(const FTS* sp)
{
    int n = 0;
    for (size_t i = 0; i < sp->depth; ++i)
        n += sp->levels[i]->fd >= 0;
    return n;
}

void close_level(FTS* sp, Level& lv)
{
    if (lv.fd >= 0)
        close(lv.fd);
    lv.fd = -1;
    lv.dir = nullptr;
    lv.children = lv.next = nullptr;
    lv.arena.reset();
    (void)sp;
}

// Closes the shallowest open level among levels[0..end) to free a
// descriptor when the process has run out of them, and lowers the budget to
// what stays open so that the walk does not keep running into the limit.
// False when there is none to close.
bool shed_level(FTS* sp, size_t end)
{
    for (size_t i = 0; i < end && i < sp->depth; ++i) {
        Level& lv = *sp->levels[i];
        if (lv.fd >= 0) {
            close(lv.fd);
            lv.fd = -1;
            sp->fd_budget = std::max<size_t>(1, static_cast<size_t>(open_fds(sp)));
            return true;
        }
    }
    return false;
}

bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

void drop_pending(FTS* sp)
{
    if (sp->pending_for) {
        close_level(sp, *sp->levels[sp->depth]);
        sp->pending_for = nullptr;
    }
}

// Opens directory `dir` (named dir->fts_accpath in parent_fd) and checks it
// is the directory whose status the walk holds.
int open_directory(FTS* sp, const FTSENT* dir, int parent_fd)
{
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follows(sp, dir) ? 0 : O_NOFOLLOW);
    int fd = openat(parent_fd, dir->fts_accpath, flags);
    if (fd < 0)
        return -1;
    struct ::stat st;
    if (fstat(fd, &st) < 0) {
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    if (st.st_dev != dir->fts_dev || st.st_ino != dir->fts_ino) {
        close(fd);
        errno = ENOENT; // what was examined is no longer there
        return -1;
    }
    return fd;
}

int parent_fd_of_level(FTS* sp, size_t i) { return i == 0 ? sp->root_parent_fd : sp->levels[i - 1]->fd; }

// Reopens the closed level i while level i + 1 is open: through "..", or,
// where that leads elsewhere (a directory reached through a link), down
// again from the nearest open ancestor. Every step is checked.
int reopen_level(FTS* sp, size_t i)
{
    Level& lv = *sp->levels[i];
    int fd;
    while ((fd = openat(sp->levels[i + 1]->fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 &&
           out_of_descriptors(errno) && shed_level(sp, i))
        ;
    if (fd >= 0) {
        struct ::stat st;
        if (fstat(fd, &st) == 0 && st.st_dev == lv.dir->fts_dev && st.st_ino == lv.dir->fts_ino) {
            lv.fd = fd;
            return 0;
        }
        close(fd);
    }
    size_t j = i;
    while (j > 0 && sp->levels[j - 1]->fd < 0)
        --j;
    int from = parent_fd_of_level(sp, j);
    for (size_t k = j; k <= i; ++k) {
        while ((fd = open_directory(sp, sp->levels[k]->dir, from)) < 0 && out_of_descriptors(errno) &&
               shed_level(sp, j > 0 ? j - 1 : 0))
            ;
        if (k > j && from >= 0)
            close(from);
        if (fd < 0)
            return -1;
        from = fd;
    }
    lv.fd = fd;
    return 0;
}

// Links the entries of `sorted` in its order, from `head`.
void relink(FTSENT*& head, FTSENT* const* sorted, size_t count)
{
    head = sorted[0];
    for (size_t i = 0; i + 1 < count; ++i)
        sorted[i]->fts_link = sorted[i + 1];
    sorted[count - 1]->fts_link = nullptr;
}

// Sorts the listing in sp->sort_scratch with the caller's comparison.
void sort_by_comparison(FTS* sp, FTSENT*& head)
{
    auto cmp = sp->compar;
    auto less = [cmp](FTSENT* a, FTSENT* b) {
        const FTSENT* x = a;
        const FTSENT* y = b;
        return cmp(&x, &y) < 0;
    };
    // A listing already in order (a comparison that keeps the order finds
    // every one so) costs one comparison per entry, not a sort.
    std::vector<FTSENT*>& v = sp->sort_scratch;
    if (!std::is_sorted(v.begin(), v.end(), less)) {
        std::stable_sort(v.begin(), v.end(), less);
        relink(head, v.data(), v.size());
    }
}

// Sorts the listing in sp->sort_scratch by the caller's keys, the
// comparison deciding between equal keys; false (nothing changed) when an
// entry has no key.
bool sort_by_keys(FTS* sp, FTSENT*& head)
{
    std::vector<KeyedEntry>& keyed = sp->keyed;
    keyed.clear();
    try {
        for (FTSENT* p : sp->sort_scratch) {
            uint64_t key;
            if (!sp->sort_key(p, &key))
                return false;
            keyed.push_back({key, p});
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    auto cmp = sp->compar;
    std::stable_sort(keyed.begin(), keyed.end(), [cmp](const KeyedEntry& a, const KeyedEntry& b) {
        if (a.key != b.key)
            return a.key < b.key;
        const FTSENT* x = a.entry;
        const FTSENT* y = b.entry;
        return cmp(&x, &y) < 0;
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        sp->sort_scratch[i] = keyed[i].entry;
    relink(head, sp->sort_scratch.data(), sp->sort_scratch.size());
    return true;
}

// Lists directory `dir` into levels[sp->depth] (not yet counted as open).
// Returns 0 or an error number.
int build_level(FTS* sp, FTSENT* dir, bool name_only)
{
    if (sp->levels.size() <= sp->depth)
        sp->levels.push_back(std::make_unique<Level>());
    Level& lv = *sp->levels[sp->depth];
    close_level(sp, lv);
    int parent_fd = dir->fts_level == FTS_ROOTLEVEL ? sp->root_parent_fd : sp->levels[sp->depth - 1]->fd;
    int fd;
    while ((fd = open_directory(sp, dir, parent_fd)) < 0 && out_of_descriptors(errno) &&
           shed_level(sp, sp->depth > 0 ? sp->depth - 1 : 0))
        ;
    if (fd < 0)
        return errno;
    lv.dir = dir;
    lv.fd = fd;
    lv.name_only = name_only;

    const bool no_stat = name_only || (sp->options & FTS_NOSTAT);
    const bool follow_all = sp->options & FTS_LOGICAL;
    FTSENT* head = nullptr;
    FTSENT** tail = &head;
    size_t count = 0;
    // Entries to sort are gathered as they are made: going down the list
    // again afterwards would wait on memory at every entry of a wide one.
    const bool sorting = sp->compar != nullptr;
    sp->sort_scratch.clear();
    sp->to_stat.clear();
    for (;;) {
        ssize_t n = getdents64(fd, sp->dents.get(), DENTS_SIZE);
        if (n == 0)
            break;
        if (n < 0) {
            int error = errno;
            close_level(sp, lv);
            return error;
        }
        for (ssize_t off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(sp->dents.get() + off);
            off += d->d_reclen;
            std::string_view name(d->d_name);
            if (is_dot_name(name) && !(sp->options & FTS_SEEDOT))
                continue;
            bool skip_stat =
                no_stat && d->d_type != DT_UNKNOWN && d->d_type != DT_DIR && !(follow_all && d->d_type == DT_LNK);
            if (name_only)
                skip_stat = true;
            FTSENT* p = new_entry(lv.arena, name, !skip_stat);
            if (!p) {
                close_level(sp, lv);
                return ENOMEM;
            }
            p->fts_level = dir->fts_level + 1;
            p->fts_parent = dir;
            p->fts_dirfd = fd;
            *tail = p;
            tail = &p->fts_link;
            ++count;
            try {
                if (skip_stat) {
                    p->fts_statp = &sp->no_status;
                    p->fts_info = (d->d_type == DT_WHT) ? FTS_W : FTS_NSOK;
                } else {
                    sp->to_stat.push_back(p);
                }
                if (sorting)
                    sp->sort_scratch.push_back(p);
            } catch (const std::bad_alloc&) {
                close_level(sp, lv);
                return ENOMEM;
            }
        }
    }
    // The status calls of a wide directory overlap on several threads
    // where the caller asked; each entry has its record already.
    FTSENT* const* to_stat = sp->to_stat.data();
    FtsStatusHook hook = sp->status_hook;
    parallel_for(sp->to_stat.size(), sp->parallel_status ? PARALLEL_STATUS_MIN : SIZE_MAX,
                 [to_stat, fd, follow_all, hook](size_t i) { take_status(to_stat[i], fd, follow_all, hook); });
    if (sorting && count > 1 && !(sp->sort_key && sort_by_keys(sp, head)))
        sort_by_comparison(sp, head);
    lv.children = lv.next = head;
    return 0;
}

// A directory that repeats one of its ancestors becomes FTS_DC.
void mark_cycle(FTS* sp, FTSENT* p)
{
    for (size_t i = 0; i < sp->depth; ++i) {
        FTSENT* a = sp->levels[i]->dir;
        if (a->fts_dev == p->fts_dev && a->fts_ino == p->fts_ino) {
            p->fts_info = FTS_DC;
            p->fts_cycle = a;
            return;
        }
    }
}

// Splits an operand into the directory that holds it and its name there:
// "a/b/c" is "c" in "a/b", "/x" is "x" in "/". A path without a slash, or
// ending in one, is taken from the working directory as it stands.
void open_root_parent(FTS* sp, FTSENT* root)
{
    if (sp->root_parent_fd >= 0)
        close(sp->root_parent_fd);
    sp->root_parent_fd = AT_FDCWD;
    root->fts_accpath = root->fts_name;
    std::string_view path(root->fts_name, root->fts_namelen);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size())
        return;
    std::string parent(path.substr(0, slash == 0 ? 1 : slash));
    int fd = open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return; // the status call reports what is wrong with the path
    sp->root_parent_fd = fd;
    root->fts_accpath = root->fts_name + slash + 1;
}

FTSENT* start_root(FTS* sp)
{
    drop_pending(sp);
    while (sp->depth > 0)
        close_level(sp, *sp->levels[--sp->depth]);
    if (sp->root_index >= sp->roots.size()) {
        if (sp->root_parent_fd >= 0)
            close(sp->root_parent_fd);
        sp->root_parent_fd = -1;
        sp->cur = nullptr;
        sp->finished = true;
        errno = 0;
        return nullptr;
    }
    FTSENT* root = sp->roots[sp->root_index];
    open_root_parent(sp, root);
    root->fts_dirfd = sp->root_parent_fd;
    fill_status(sp, root, sp->root_parent_fd, follows(sp, root), sp->root_arena);
    sp->root_dev = root->fts_dev;
    sp->path.assign(root->fts_name, root->fts_namelen);
    root->fts_pathlen = sp->path.size();
    sp->cur = root;
    set_path_pointers(sp);
    return root;
}

// Enters directory p: lists it (or takes the list fts_children built) and
// counts its descriptor against the budget. Returns 0 or an error number.
int descend(FTS* sp, FTSENT* p)
{
    if (sp->pending_for != p || sp->levels[sp->depth]->name_only) {
        drop_pending(sp);
        if (int error = build_level(sp, p, false))
            return error;
    }
    sp->pending_for = nullptr;
    ++sp->depth;
    while (static_cast<size_t>(open_fds(sp)) > sp->fd_budget) {
        bool closed = false;
        for (size_t i = 0; !closed && i + 1 < sp->depth; ++i) {
            Level& lv = *sp->levels[i];
            if (lv.fd >= 0) {
                close(lv.fd);
                lv.fd = -1;
                closed = true;
            }
        }
        if (!closed)
            break;
    }
    return 0;
}

// Leaves the deepest directory: its parent's descriptor is made available
// again and the directory itself is returned in post-order.
FTSENT* ascend(FTS* sp)
{
    size_t i = sp->depth - 1;
    Level& lv = *sp->levels[i];
    FTSENT* dir = lv.dir;
    if (i > 0 && sp->levels[i - 1]->fd < 0) {
        if (reopen_level(sp, i - 1) < 0) {
            int error = errno;
            close_level(sp, lv);
            --sp->depth;
            sp->cur = nullptr;
            sp->finished = true;
            errno = error;
            return nullptr;
        }
        Level& up = *sp->levels[i - 1];
        for (FTSENT* c = up.next; c; c = c->fts_link)
            c->fts_dirfd = up.fd;
    }
    close_level(sp, lv);
    --sp->depth;
    dir->fts_dirfd = (i == 0) ? sp->root_parent_fd : sp->levels[i - 1]->fd;
    dir->fts_info = FTS_DP;
    sp->path.resize(dir->fts_pathlen);
    sp->cur = dir;
    dir->fts_path = sp->path.data();
    return dir;
}

FTSENT* next_child(FTS* sp)
{
    Level& lv = *sp->levels[sp->depth - 1];
    FTSENT* p = lv.next;
    lv.next = p->fts_link;
    p->fts_dirfd = lv.fd;
    sp->cur = p;
    set_child_path(sp, p, lv.dir->fts_pathlen);
    if (p->fts_info == FTS_D)
        mark_cycle(sp, p);
    return p;
}

} // namespace

FTS* fts_open(char* const* argv, int options, FtsCompare compar)
{
    if ((options & ~(FTS_OPTIONMASK)) != 0 || argv == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (options & FTS_LOGICAL)
        options &= ~FTS_PHYSICAL;
    auto sp = std::unique_ptr<FTS>(new (std::nothrow) FTS);
    if (!sp) {
        errno = ENOMEM;
        return nullptr;
    }
    sp->options = options;
    sp->compar = compar;
    sp->fd_budget = fd_budget();
    sp->root_parent.fts_level = FTS_ROOTPARENTLEVEL;
    sp->root_parent.fts_dirfd = AT_FDCWD;
    sp->dents.reset(new (std::nothrow) char[DENTS_SIZE]);
    if (!sp->dents) {
        errno = ENOMEM;
        return nullptr;
    }
    sp->path.reserve(4096);
    for (char* const* a = argv; *a; ++a) {
        std::string_view name(*a);
        if (name.empty()) {
            errno = ENOENT;
            return nullptr;
        }
        FTSENT* p = new_entry(sp->root_arena, name, true);
        if (!p) {
            errno = ENOMEM;
            return nullptr;
        }
        p->fts_level = FTS_ROOTLEVEL;
        p->fts_parent = &sp->root_parent;
        sp->roots.push_back(p);
    }
    if (compar) {
        for (FTSENT* p : sp->roots)
            fill_status(sp.get(), p, AT_FDCWD, follows(sp.get(), p), sp->root_arena);
        std::stable_sort(sp->roots.begin(), sp->roots.end(), [compar](FTSENT* a, FTSENT* b) {
            const FTSENT* x = a;
            const FTSENT* y = b;
            return compar(&x, &y) < 0;
        });
    }
    for (size_t i = 0; i < sp->roots.size(); ++i)
        sp->roots[i]->fts_link = i + 1 < sp->roots.size() ? sp->roots[i + 1] : nullptr;
    return sp.release();
}

FTSENT* fts_read(FTS* sp)
{
    if (sp->finished) {
        errno = 0;
        return nullptr;
    }
    if (!sp->started) {
        sp->started = true;
        sp->root_index = 0;
        return start_root(sp);
    }
    FTSENT* p = sp->cur;
    int instr = p->fts_instr & INSTR_MASK;
    p->fts_instr = (p->fts_instr & ~INSTR_MASK) | FTS_NOINSTR;

    if (instr == FTS_AGAIN || (instr == FTS_FOLLOW && (p->fts_info == FTS_SL || p->fts_info == FTS_SLNONE))) {
        drop_pending(sp);
        if (instr == FTS_FOLLOW)
            p->fts_instr |= FOLLOWED;
        Arena& arena = p->fts_level == FTS_ROOTLEVEL ? sp->root_arena : sp->levels[sp->depth - 1]->arena;
        fill_status(sp, p, p->fts_dirfd, follows(sp, p), arena);
        if (p->fts_info == FTS_D && p->fts_level > 0)
            mark_cycle(sp, p);
        return p;
    }

    if (p->fts_info == FTS_D) {
        if (instr == FTS_SKIP || ((sp->options & FTS_XDEV) && p->fts_dev != sp->root_dev)) {
            drop_pending(sp);
            p->fts_info = FTS_DP;
            return p;
        }
        if (int error = descend(sp, p)) {
            p->fts_info = FTS_DNR;
            p->fts_errno = error;
            return p;
        }
        if (sp->levels[sp->depth - 1]->next)
            return next_child(sp);
        return ascend(sp);
    }

    drop_pending(sp);
    if (p->fts_level == FTS_ROOTLEVEL) {
        ++sp->root_index;
        return start_root(sp);
    }
    if (sp->levels[sp->depth - 1]->next)
        return next_child(sp);
    return ascend(sp);
}

FTSENT* fts_children(FTS* sp, int options)
{
    if (options & ~FTS_NAMEONLY) {
        errno = EINVAL;
        return nullptr;
    }
    errno = 0;
    if (!sp->started) {
        for (FTSENT* p : sp->roots)
            fill_status(sp, p, AT_FDCWD, follows(sp, p), sp->root_arena);
        return sp->roots.empty() ? nullptr : sp->roots.front();
    }
    FTSENT* p = sp->cur;
    if (!p || p->fts_info != FTS_D || (p->fts_instr & INSTR_MASK) == FTS_SKIP)
        return nullptr;
    bool name_only = options & FTS_NAMEONLY;
    if (sp->pending_for != p || sp->levels[sp->depth]->name_only != name_only) {
        drop_pending(sp);
        if (int error = build_level(sp, p, name_only)) {
            errno = error;
            return nullptr;
        }
        sp->pending_for = p;
    }
    errno = 0;
    return sp->levels[sp->depth]->children;
}

int fts_set(FTS*, FTSENT* entry, int instr)
{
    if (instr != 0 && instr != FTS_AGAIN && instr != FTS_FOLLOW && instr != FTS_NOINSTR && instr != FTS_SKIP) {
        errno = EINVAL;
        return -1;
    }
    entry->fts_instr = (entry->fts_instr & ~INSTR_MASK) | (instr ? instr : FTS_NOINSTR);
    return 0;
}

void fts_set_status_hook(FTS* sp, FtsStatusHook hook) { sp->status_hook = hook; }

void fts_set_parallel_status(FTS* sp, bool on) { sp->parallel_status = on; }

void fts_set_sort_key(FTS* sp, FtsSortKey key) { sp->sort_key = key; }

int fts_close(FTS* sp)
{
    if (!sp)
        return 0;
    drop_pending(sp);
    while (sp->depth > 0)
        close_level(sp, *sp->levels[--sp->depth]);
    if (sp->root_parent_fd >= 0)
        close(sp->root_parent_fd);
    delete sp;
    return 0;
}

} // namespace host
