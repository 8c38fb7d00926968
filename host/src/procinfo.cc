// The process table from /proc (or from a saved table of the same shape).
// Every file read for one record is of one process, also when its pid is
// reused mid-snapshot: either all are opened through the pid directory
// opened once, or, on the running system, by their paths in an order that
// makes a reused pid fail a read (see read_process). A process that goes
// is skipped as gone.
#include "host/procinfo.h"

#include "host/fd.h"
#include "host/hugemem.h"
#include "host/names.h"
#include "host/saturate.h"
#include "host/sysctl.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <utility>
#include <new>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace host {

namespace {

constexpr long CLOCK_TICKS = 100; // the unit of the stat times, here and in saved tables
constexpr int PF_EXITING = 0x4, PF_KTHREAD = 0x00200000;

// Memory for the tables of a snapshot (its records, 712 bytes per
// process, and the text of their lists): from 1 MiB up, huge-page blocks,
// so that filling the table takes one page fault per 2 MiB instead of one
// per 4 KiB (about a millisecond for 2,000 processes).
template <typename T>
struct TableAllocator {
    using value_type = T;
    static constexpr size_t LARGE = 1 << 20;

    TableAllocator() = default;
    template <typename U>
    TableAllocator(const TableAllocator<U>&)
    { }
    T* allocate(size_t n)
    {
        if (n * sizeof(T) < LARGE)
            return static_cast<T*>(::operator new(n * sizeof(T)));
        void* block = map_huge_block(n * sizeof(T));
        if (block == nullptr)
            throw std::bad_alloc();
        return static_cast<T*>(block);
    }
    void deallocate(T* p, size_t n)
    {
        if (n * sizeof(T) < LARGE)
            ::operator delete(p);
        else
            unmap_huge_block(p, n * sizeof(T));
    }
    bool operator==(const TableAllocator&) const = default;
};

// Text kept for the records of a snapshot (their argument and environment
// lists) and the string lists handed out for them, in blocks that never
// move: what was handed out stays valid while more is added. Blocks are
// allocated uncleared, so only the bytes written are ever touched; the
// first is 256 KiB, later ones (a large snapshot's) 2 MiB tables.
template <typename T>
class BlockArena {
public:
    static constexpr size_t FIRST_BLOCK = (256 << 10) / sizeof(T), LATER_BLOCK = (2 << 20) / sizeof(T);

    struct Mark {
        size_t blocks, used;
    };
    Mark mark() const { return {blocks_.size(), used_}; }
    // Forgets everything added since `m`.
    void release_to(Mark m)
    {
        blocks_.resize(m.blocks);
        used_ = m.used;
    }
    // Room for `size` elements after those kept; a new block when the
    // current one has too little left.
    T* room(size_t size)
    {
        if (blocks_.empty() || blocks_.back().size - used_ < size) {
            blocks_.emplace_back(std::max(blocks_.empty() ? FIRST_BLOCK : LATER_BLOCK, size));
            used_ = 0;
        }
        return blocks_.back().data + used_;
    }
    // The room last given, widened to `size` elements with its first `kept`
    // ones moved along when it must move.
    T* grow(T* start, size_t kept, size_t size)
    {
        if (blocks_.back().size - used_ >= size)
            return start;
        T* fresh = room(size);
        std::copy(start, start + kept, fresh);
        return fresh;
    }
    // Keeps the first `size` elements of the room last given.
    void commit(size_t size) { used_ += size; }
    void clear()
    {
        blocks_.clear();
        used_ = 0;
    }

private:
    struct Block {
        T* data = nullptr;
        size_t size = 0;

        Block() = default;
        explicit Block(size_t n) : data(TableAllocator<T>().allocate(n)), size(n) { }
        Block(Block&& other) noexcept : data(std::exchange(other.data, nullptr)), size(other.size) { }
        Block& operator=(Block&& other) noexcept
        {
            std::swap(data, other.data);
            std::swap(size, other.size);
            return *this;
        }
        ~Block()
        {
            if (data)
                TableAllocator<T>().deallocate(data, size);
        }
    };
    std::vector<Block> blocks_;
    size_t used_ = 0;
};

// Every read of a process file is bounded: a file read whole holds at most
// FILE_MAX bytes, an argument or environment list read without a limit at
// most LIST_MAX (more than the host lets a program start with).
constexpr size_t FILE_MAX = 1 << 20;
constexpr size_t LIST_MAX = 8 << 20;

// Opens file `name` below `dir` for reading without ever waiting (a named
// pipe placed in a saved table opens at once). A saved table is outside
// input: there only a regular file is read, never a device or pipe behind
// the name. /proc holds only the kernel's files. -1 with errno otherwise.
int open_file(int dir, const char* name, bool saved)
{
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 || !saved)
        return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Reads `fd` into `out`, at most `cap` bytes. A file of /proc gives all it
// holds to a read large enough, so there a read shorter than asked is the
// end of the file; a saved table's file is read until a read gives 0. 0, or
// the errno of the failure.
int read_fd(int fd, std::string& out, size_t cap, bool saved)
{
    out.clear();
    size_t used = 0;
    size_t chunk = 4096;
    for (;;) {
        size_t want = std::min(chunk, cap - used);
        if (want == 0)
            break;
        out.resize(used + want);
        ssize_t n = read(fd, out.data() + used, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            out.clear();
            return errno;
        }
        used += static_cast<size_t>(n);
        if (n == 0 || (!saved && static_cast<size_t>(n) < want))
            break;
        if (used == out.size() && chunk < (1u << 20))
            chunk *= 2;
    }
    out.resize(used);
    return 0;
}

// Reads file `name` below `dir` into `out`, at most `cap` bytes. 0, or the
// errno of the failure.
int read_at(int dir, const char* name, std::string& out, size_t cap, bool saved)
{
    UniqueFd fd(open_file(dir, name, saved));
    if (!fd)
        return errno;
    return read_fd(fd.get(), out, cap, saved);
}

// A small file read in one go into a fixed buffer; length or -errno.
ssize_t read_small_fd(int fd, char* buf, size_t size)
{
    ssize_t n;
    do
        n = read(fd, buf, size - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return -errno;
    buf[n] = '\0';
    return n;
}

ssize_t read_small(int dir, const char* name, char* buf, size_t size, bool saved)
{
    UniqueFd fd(open_file(dir, name, saved));
    if (!fd)
        return -errno;
    return read_small_fd(fd.get(), buf, size);
}

// The decimal name of a pid directory.
void pid_name(char (&name)[16], int pid) { *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0'; }

// The pid a directory name stands for: its canonical decimal form only (no
// sign, no leading zero, within the range of a pid), since the directory is
// opened again by the name the number gives. -1 for any other name.
int parse_pid_name(const char* name)
{
    if (name[0] == '0' && name[1] != '\0')
        return -1;
    int pid;
    const char* end = name + strlen(name);
    auto [ptr, ec] = std::from_chars(name, end, pid);
    if (ec != std::errc() || ptr != end || ptr == name || name[0] == '-')
        return -1;
    return pid;
}

template <size_t N>
void copy_text(char (&dest)[N], std::string_view text)
{
    size_t n = std::min(text.size(), N - 1);
    memcpy(dest, text.data(), n);
    dest[n] = '\0';
}

// The pid (or task id) directory names of `dir`, read with getdents64.
std::vector<int> list_ids(int dir)
{
    std::vector<int> ids;
    UniqueFd fd(openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return ids;
    alignas(8) static char buf[65536];
    for (;;) {
        long n = syscall(SYS_getdents64, fd.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            struct Entry {
                uint64_t ino;
                int64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            auto* e = reinterpret_cast<Entry*>(buf + off);
            if (e->type == DT_DIR || e->type == DT_UNKNOWN) {
                int id = parse_pid_name(e->name);
                if (id >= 0)
                    ids.push_back(id);
            }
            off += e->reclen;
        }
    }
    return ids;
}

// Times are kept in microseconds from 0 to INT64_MAX: any tick count a file
// gives fits, and sums of them stop at the limit.
void set_usec(timeval& tv, int64_t usec)
{
    tv.tv_sec = static_cast<time_t>(usec / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(usec % 1000000);
}

int64_t ticks_to_usec(int64_t ticks) { return ticks > 0 ? mul_saturated<int64_t>(ticks, 1000000 / CLOCK_TICKS) : 0; }

// The fields of a stat line after the command name, numbered as proc(5)
// numbers them (field 3 is the state letter).
struct StatLine {
    char state = '?';
    std::string_view comm;
    int64_t f[53] = {};
};

bool parse_stat(char* text, size_t len, StatLine& out)
{
    char* open = static_cast<char*>(memchr(text, '(', len));
    char* close = static_cast<char*>(memrchr(text, ')', len));
    if (!open || !close || close < open)
        return false;
    out.comm = std::string_view(open + 1, static_cast<size_t>(close - open - 1));
    const char* p = close + 1;
    const char* end = text + len;
    while (p < end && *p == ' ')
        ++p;
    if (p >= end)
        return false;
    out.state = *p++;
    for (int field = 4; field <= 52 && p < end; ++field) {
        while (p < end && *p == ' ')
            ++p;
        bool negative = false;
        if (p < end && *p == '-') {
            negative = true;
            ++p;
        }
        // Larger values (rsslim can be 2^64 - 1) stop at INT64_MAX.
        constexpr int64_t BIG = INT64_MAX;
        int64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            int digit = *p++ - '0';
            v = v < BIG / 10 ? v * 10 + digit : BIG;
        }
        out.f[field] = negative ? -v : v;
    }
    return true;
}

void parse_set(std::string_view hex, SignalSet& set, bool merge)
{
    uint64_t v = strtoull(std::string(hex).c_str(), nullptr, 16);
    if (!merge)
        set = {};
    set.bits[0] |= static_cast<uint32_t>(v);
    set.bits[1] |= static_cast<uint32_t>(v >> 32);
}

// Fields of the status file; `saved` tables also give the effective ids here.
void parse_status(std::string_view text, ProcessRecord& r)
{
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, colon);
        std::string value(line.substr(colon + 1));
        const char* v = value.c_str();
        auto num = [&] { return strtoll(v, nullptr, 10); };
        if (key == "Uid" || key == "Gid") {
            unsigned long ids[4] = {};
            char* p = const_cast<char*>(v);
            for (auto& id : ids)
                id = strtoul(p, &p, 10);
            if (key == "Uid") {
                r.ruid = static_cast<uint32_t>(ids[0]);
                r.uid = static_cast<uint32_t>(ids[1]);
                r.svuid = static_cast<uint32_t>(ids[2]);
            } else {
                r.rgid = static_cast<uint32_t>(ids[0]);
                r.egid = static_cast<uint32_t>(ids[1]);
                r.svgid = static_cast<uint32_t>(ids[2]);
            }
        } else if (key == "TracerPid") {
            r.tracer = clamp_to<int32_t>(num());
            if (r.tracer != 0)
                r.flags |= PROC_TRACED;
        } else if (key == "SigPnd") {
            parse_set(value, r.sig_pending, true);
        } else if (key == "ShdPnd") {
            parse_set(value, r.sig_pending, true);
        } else if (key == "SigBlk") {
            parse_set(value, r.sig_blocked, false);
        } else if (key == "SigIgn") {
            parse_set(value, r.sig_ignored, false);
        } else if (key == "SigCgt") {
            parse_set(value, r.sig_caught, false);
        } else if (key == "VmExe") {
            r.text_pages = mul_saturated<int64_t>(num(), 1024) / getpagesize();
        } else if (key == "VmData") {
            r.data_pages = mul_saturated<int64_t>(num(), 1024) / getpagesize();
        } else if (key == "VmStk") {
            r.stack_pages = mul_saturated<int64_t>(num(), 1024) / getpagesize();
        } else if (key == "VmHWM") {
            r.usage.ru_maxrss = num();
        } else if (key == "voluntary_ctxt_switches") {
            r.usage.ru_nvcsw = num();
        } else if (key == "nonvoluntary_ctxt_switches") {
            r.usage.ru_nivcsw = num();
        }
    }
}

int64_t field_value(std::string_view text, std::string_view key)
{
    size_t at = text.find(key);
    if (at == std::string_view::npos)
        return 0;
    return strtoll(std::string(text.substr(at + key.size(), 24)).c_str(), nullptr, 10);
}

} // namespace

struct kvm_t {
    UniqueFd root;      // /proc or the saved table
    bool saved = false; // a saved table: ids from status, an extra file per process
    unsigned want = WANT_DEFAULT;
    int list_limit = 0;
    int64_t boot_sec = 0;  // the boot time: seconds since the epoch
    int32_t boot_usec = 0; // and microseconds, 0 to 999999
    double now = 0;
    std::string error;
    std::vector<ProcessRecord, TableAllocator<ProcessRecord>> records;
    // Files of one process are opened by their paths below /proc, not
    // through a pid directory opened first (see read_process).
    bool direct = false;
    // Lists read along with the snapshot: NUL-ended strings in an arena
    // and, per record, where its arguments and environment lie in it.
    struct ListRef {
        char* text = nullptr;
        ssize_t length = -1; // -1: none could be read
    };
    BlockArena<char> arena;
    std::vector<ListRef> args, envs;
    std::string scratch;             // a status file being read
    std::deque<std::string> fetched; // lists read later, kept until close
    BlockArena<char*> lists;         // the string lists handed out, kept until close
};

namespace {

// The time a process started `ticks` clock ticks after boot.
timeval start_time_of(const kvm_t* kd, int64_t ticks)
{
    int64_t us = ticks_to_usec(ticks);
    int64_t sec = add_saturated(kd->boot_sec, us / 1000000);
    int64_t usec = kd->boot_usec + us % 1000000;
    if (usec >= 1000000) {
        sec = add_saturated<int64_t>(sec, 1);
        usec -= 1000000;
    }
    timeval tv;
    tv.tv_sec = static_cast<time_t>(sec);
    tv.tv_usec = static_cast<suseconds_t>(usec);
    return tv;
}

// The per-process extra file of a saved table: "name value" lines for the
// fields this host does not keep.
void apply_extra(int pid_dir, ProcessRecord& r)
{
    std::string text;
    if (read_at(pid_dir, "extra", text, FILE_MAX, true) != 0)
        return;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string line(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.find(' ');
        std::string key = line.substr(0, sp);
        std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
        long long n = strtoll(value.c_str(), nullptr, 0);
        auto flag = [&](uint64_t bit) { r.flags = n ? (r.flags | bit) : (r.flags & ~bit); };
        // clang-format off
        if (key == "state") r.state = static_cast<uint8_t>(n);
        else if (key == "resident") flag(PROC_RESIDENT);
        else if (key == "parent_waits") flag(PROC_PARENT_WAITS);
        else if (key == "exiting") flag(PROC_EXITING);
        else if (key == "system") flag(PROC_SYSTEM);
        else if (key == "traced") flag(PROC_TRACED);
        else if (key == "in_session")
            r.info_flags = n ? (r.info_flags | INFO_TTY_SESSION) : (r.info_flags & ~INFO_TTY_SESSION);
        else if (key == "jail_id") {
            r.jail_id = static_cast<int32_t>(n);
            r.flags = n ? (r.flags | PROC_JAILED) : (r.flags & ~PROC_JAILED);
        }
        else if (key == "interruptible") r.thread_flags = n ? THREAD_INTERRUPTIBLE : 0;
        else if (key == "sleep_secs") r.sleep_secs = static_cast<uint32_t>(n);
        else if (key == "resident_secs") r.resident_secs = static_cast<uint32_t>(n);
        else if (key == "cpu_fixed") r.cpu_fixed = static_cast<uint32_t>(n);
        else if (key == "cpu_estimate") r.cpu_estimate = static_cast<uint32_t>(n);
        else if (key == "cow_faults") r.cow_faults = static_cast<uint32_t>(n);
        else if (key == "job_count") r.job_count = static_cast<int16_t>(n);
        else if (key == "fib") r.fib = static_cast<int32_t>(n);
        else if (key == "acct_flags") r.acct_flags = static_cast<uint16_t>(n);
        else if (key == "pri_class") r.pri_class = static_cast<uint8_t>(n);
        else if (key == "lock_count") r.lock_count = static_cast<int8_t>(n);
        else if (key == "lock_name") {
            copy_text(r.lock_name, value);
            r.info_flags |= INFO_ON_LOCK;
        }
        else if (key == "wait_channel") r.wait_channel = static_cast<uint64_t>(n);
        else if (key == "wait_message") copy_text(r.wait_message, value);
        else if (key == "login") copy_text(r.login, value);
        else if (key == "login_class") copy_text(r.login_class, value);
        else if (key == "emulation") copy_text(r.emulation, value);
        else if (key == "thread_name") copy_text(r.thread_name, value);
        // clang-format on
    }
}

// The per-record part common to processes and threads, from a stat line.
void fill_from_stat(const StatLine& s, ProcessRecord& r)
{
    r.state = STATE_SLEEPING;
    r.thread_flags = 0;
    switch (s.state) {
    case 'R': r.state = STATE_RUNNABLE; break;
    case 'S':
    case 'I':
    case 'P': r.thread_flags = THREAD_INTERRUPTIBLE; break;
    case 'D': break;
    case 'T':
    case 't': r.state = STATE_STOPPED; break;
    case 'Z':
    case 'X': r.state = STATE_ZOMBIE; break;
    default: r.state = 0; break;
    }
    // Idle kernel threads sleep for long stretches; this host keeps no sleep
    // time, so they get one that shows them as idle.
    r.sleep_secs = s.state == 'I' ? 20 : 0;
    if (s.state == 't')
        r.flags |= PROC_TRACED;
    r.nice = static_cast<int8_t>(s.f[19]);
    int64_t policy = s.f[41];
    r.pri_class = (policy == 1 || policy == 2 || policy == 6) ? CLASS_REALTIME
                  : policy == 5                               ? CLASS_IDLE
                                                              : CLASS_TIMESHARE;
    // The host's priority (20 + nice, or -1 - rt priority) shown from 100 up.
    r.pri_level = static_cast<uint8_t>(add_saturated<int64_t>(100, s.f[18]));
    r.pri_user = r.pri_level;
    int64_t utime = ticks_to_usec(s.f[14]), stime = ticks_to_usec(s.f[15]);
    r.run_time_us = static_cast<uint64_t>(add_saturated(utime, stime));
    set_usec(r.usage.ru_utime, utime);
    set_usec(r.usage.ru_stime, stime);
    r.usage.ru_minflt = s.f[10];
    r.usage.ru_majflt = s.f[12];
}

} // namespace

kvm_t* kvm_openfiles(const char*, const char* core_file, const char*, int, char* errbuf)
{
    const char* path = "/proc";
    bool saved = false;
    if (core_file && strcmp(core_file, "/dev/null") != 0) {
        struct stat st;
        if (stat(core_file, &st) != 0) {
            snprintf(errbuf, KVM_ERRBUF_SIZE, "%s: %s", core_file, strerror(errno));
            return nullptr;
        }
        if (!S_ISDIR(st.st_mode)) {
            snprintf(errbuf, KVM_ERRBUF_SIZE, "%s: not a saved process table", core_file);
            return nullptr;
        }
        path = core_file;
        saved = true;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(errbuf, KVM_ERRBUF_SIZE, "%s: %s", path, strerror(errno));
        return nullptr;
    }
    auto* kd = new kvm_t;
    kd->root.reset(fd);
    kd->saved = saved;
    timespec real, boot;
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    kd->now = static_cast<double>(real.tv_sec) + real.tv_nsec / 1e9;
    if (saved) {
        std::string stat_text;
        if (read_at(fd, "stat", stat_text, FILE_MAX, true) == 0)
            kd->boot_sec = field_value(stat_text, "btime ");
    } else {
        int64_t up_us = static_cast<int64_t>(boot.tv_sec) * 1000000 + boot.tv_nsec / 1000;
        int64_t boot_us = static_cast<int64_t>(real.tv_sec) * 1000000 + real.tv_nsec / 1000 - up_us;
        kd->boot_sec = boot_us / 1000000;
        kd->boot_usec = static_cast<int32_t>(boot_us % 1000000);
    }
    return kd;
}

int kvm_close(kvm_t* kd)
{
    if (!kd)
        return -1;
    delete kd;
    return 0;
}

void kvm_want(kvm_t* kd, unsigned groups, int list_limit)
{
    kd->want = groups;
    kd->list_limit = list_limit;
}

const char* kvm_geterr(kvm_t* kd) { return kd->error.c_str(); }

namespace {

// A read failed because the process ended. A saved table simply may lack
// a file.
bool gone(const kvm_t* kd, int error) { return error == ESRCH || (error == ENOENT && !kd->saved); }

enum class Outcome { kept, skipped, gone };

struct Selection {
    int selector;
    int argument;
};

bool matches(const Selection& sel, const ProcessRecord& r)
{
    switch (sel.selector & ~SNAPSHOT_THREADS) {
    case SNAPSHOT_TTY: return r.tty_dev == static_cast<uint32_t>(sel.argument);
    case SNAPSHOT_UID: return r.uid == static_cast<uint32_t>(sel.argument);
    case SNAPSHOT_RGID: return r.rgid == static_cast<uint32_t>(sel.argument);
    default: return true;
    }
}

// Reads one list file (cmdline or environ) cut to `limit` characters,
// always ending in a NUL. 0 or the errno.
int read_list(int dir, const char* name, int limit, std::string& out, bool saved)
{
    int error = read_at(dir, name, out, limit > 0 ? std::min(static_cast<size_t>(limit), LIST_MAX) : LIST_MAX, saved);
    if (error == 0 && !out.empty() && out.back() != '\0')
        out.push_back('\0');
    return error;
}

// Reads a list file (cmdline or environ) from `fd` straight into the
// arena, cut to `limit` characters and ending in a NUL unless empty, and
// sets `ref` to it. A list that fits the first buffer takes one read (see
// read_fd). 0 or the errno.
int read_list_fd(int fd, int limit, bool saved, BlockArena<char>& arena, kvm_t::ListRef& ref)
{
    size_t cap = limit > 0 ? std::min(static_cast<size_t>(limit), LIST_MAX) : LIST_MAX;
    size_t want = std::min<size_t>(cap, 4096);
    char* text = arena.room(want + 1);
    size_t used = 0;
    for (;;) {
        ssize_t n = read(fd, text + used, want - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        used += static_cast<size_t>(n);
        if (n == 0 || used == cap || (!saved && used < want))
            break;
        if (used == want) {
            size_t wider = std::min(cap, want * 2);
            text = arena.grow(text, used, wider + 1);
            want = wider;
        }
    }
    if (used > 0 && text[used - 1] != '\0')
        text[used++] = '\0';
    arena.commit(used);
    ref.text = text;
    ref.length = static_cast<ssize_t>(used);
    return 0;
}

// Reads process `pid` (and its threads when asked) into kd->records.
//
// The files read must all be of one process, also when the pid is reused
// meanwhile. Through a pid directory opened first, every file is of the
// process the directory stands for. On the running system a file of /proc
// is itself tied to the process it was opened for: once that process has
// been reaped, reading stat, status or cmdline fails with ESRCH, and only a
// reaped process's pid can be reused. So in the direct mode the files are
// opened by their paths (one lookup each, no directory descriptor), stat
// first, and every other lookup (other files, the directory's owner) is
// done before stat is read: when that read succeeds, stat's process was
// alive at every later lookup, which therefore found it and not a newcomer.
Outcome read_process(kvm_t* kd, int pid, const Selection& sel, bool threads)
{
    char name[16];
    pid_name(name, pid);
    int base = sel.selector & ~SNAPSHOT_THREADS;
    UniqueFd dir_fd;
    char path[48];
    size_t prefix = strlen(name);
    if (kd->direct) {
        memcpy(path, name, prefix);
        path[prefix++] = '/';
    } else {
        dir_fd.reset(openat(kd->root.get(), name, O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir_fd)
            return Outcome::gone;
    }
    int dir = dir_fd.get();
    // Opens a file of the process into `file`; its errno, or 0.
    auto open_own = [&](const char* name_in_dir, UniqueFd& file) {
        if (kd->direct) {
            memcpy(path + prefix, name_in_dir, strlen(name_in_dir) + 1);
            file.reset(open_file(kd->root.get(), path, false));
        } else {
            file.reset(open_file(dir, name_in_dir, kd->saved));
        }
        return file ? 0 : errno;
    };

    UniqueFd stat_file, args_file, env_file, status_file;
    int args_error = 0, env_error = 0;
    if (open_own("stat", stat_file) != 0)
        return Outcome::gone;
    if (kd->want & WANT_ARGS)
        args_error = open_own("cmdline", args_file);
    if (kd->want & WANT_ENV)
        env_error = open_own("environ", env_file);
    bool need_status = kd->saved || (kd->want & WANT_STATUS) || base == SNAPSHOT_RGID;
    if (need_status && gone(kd, open_own("status", status_file)))
        return Outcome::gone;
    // Effective ids: the owner of the pid directory on the running system
    // (its files belong to root when the process is not dumpable).
    struct stat owner;
    bool ids = !kd->saved && ((kd->want & WANT_IDS) || base == SNAPSHOT_UID);
    if (ids && (kd->direct ? fstatat(kd->root.get(), name, &owner, 0) : fstat(dir, &owner)) != 0)
        return Outcome::gone;

    char buf[4096];
    ssize_t n = read_small_fd(stat_file.get(), buf, sizeof buf);
    if (n < 0)
        return Outcome::gone;
    StatLine s;
    if (!parse_stat(buf, static_cast<size_t>(n), s))
        return Outcome::gone;

    ProcessRecord r{};
    r.pid = pid;
    r.thread_id = pid;
    r.ppid = clamp_to<int32_t>(s.f[4]);
    r.pgid = clamp_to<int32_t>(s.f[5]);
    r.sid = clamp_to<int32_t>(s.f[6]);
    r.tpgid = clamp_to<int32_t>(s.f[8]);
    r.thread_count = clamp_to<int32_t>(s.f[20]);
    r.flags2 = static_cast<uint32_t>(s.f[9]);
    fill_from_stat(s, r);
    copy_text(r.command_name, s.comm);
    copy_text(r.thread_name, s.comm);
    if (s.f[7] != 0) {
        r.tty_dev = static_cast<uint32_t>(s.f[7]);
        r.flags |= PROC_CONTROLLING_TTY;
        // A controlling terminal here always belongs to the process's session.
        r.tsid = r.sid;
        r.info_flags |= INFO_TTY_SESSION;
    } else {
        r.tty_dev = NODEV;
    }
    if (r.pid == r.sid)
        r.info_flags |= INFO_SESSION_LEADER;
    bool kernel = (s.f[9] & PF_KTHREAD) != 0;
    if (kernel)
        r.flags |= PROC_KERNEL | PROC_SYSTEM;
    if ((s.f[9] & PF_EXITING) && r.state != STATE_ZOMBIE)
        r.flags |= PROC_EXITING;
    // Every live process of this host is resident.
    r.flags |= PROC_RESIDENT;
    if (!kernel && r.state != STATE_ZOMBIE)
        r.args_address = 1;
    r.exit_code = static_cast<uint16_t>(s.f[52]);
    r.vm_size = static_cast<uint64_t>(s.f[23]);
    r.rss_pages = s.f[24];
    r.start_time = start_time_of(kd, s.f[22]);
    int64_t child_utime = ticks_to_usec(s.f[16]), child_stime = ticks_to_usec(s.f[17]);
    set_usec(r.child_time, add_saturated(child_utime, child_stime));
    set_usec(r.child_usage.ru_utime, child_utime);
    set_usec(r.child_usage.ru_stime, child_stime);
    r.child_usage.ru_minflt = s.f[11];
    r.child_usage.ru_majflt = s.f[13];

    // Age and the CPU share over it.
    double age = kd->now - (static_cast<double>(r.start_time.tv_sec) + r.start_time.tv_usec / 1e6);
    age = std::clamp(age, 0.0, static_cast<double>(UINT32_MAX));
    r.resident_secs = static_cast<uint32_t>(age);
    if (r.resident_secs > 0) {
        double share = static_cast<double>(r.run_time_us) / 1e6 / age;
        double decay = static_cast<double>(CPU_CCPU) / CPU_FSCALE;
        double raw = share * (1.0 - std::exp(r.resident_secs * std::log(decay)));
        r.cpu_fixed = static_cast<uint32_t>(std::lround(std::min(raw * CPU_FSCALE, static_cast<double>(UINT32_MAX))));
        r.cpu_estimate = static_cast<uint32_t>(std::min(255.0, share * 255.0));
    }

    if (ids) {
        r.uid = r.ruid = r.svuid = owner.st_uid;
        r.egid = r.rgid = r.svgid = owner.st_gid;
    }
    if (status_file) {
        int error = read_fd(status_file.get(), kd->scratch, FILE_MAX, kd->saved);
        if (gone(kd, error))
            return Outcome::gone;
        if (error == 0)
            parse_status(kd->scratch, r);
    }
    if (kd->saved)
        apply_extra(dir, r);
    if (!matches(sel, r))
        return Outcome::skipped;

    if (kd->want & WANT_WCHAN) {
        char w[128];
        ssize_t len = read_small(dir, "wchan", w, sizeof w, kd->saved);
        if (len < 0 && gone(kd, static_cast<int>(-len)))
            return Outcome::gone;
        if (len > 0 && strcmp(w, "0") != 0 && r.state != STATE_RUNNABLE) {
            copy_text(r.wait_message, std::string_view(w, strcspn(w, "\n")));
            if (r.wait_channel == 0)
                r.wait_channel = 1;
        }
    }
    if (kd->want & WANT_IO) {
        char io[1024];
        ssize_t len = read_small(dir, "io", io, sizeof io, kd->saved);
        if (len < 0 && gone(kd, static_cast<int>(-len)))
            return Outcome::gone;
        if (len > 0) {
            r.usage.ru_inblock = field_value(io, "read_bytes: ") / 512;
            r.usage.ru_oublock = field_value(io, "\nwrite_bytes: ") / 512;
        }
    }
    if (kd->want & WANT_LOGIN) {
        char id[32];
        if (read_small(dir, "loginuid", id, sizeof id, kd->saved) > 0) {
            unsigned long login = strtoul(id, nullptr, 10);
            if (login != 4294967295ul)
                copy_text(r.login, user_from_uid(static_cast<uid_t>(login), 0));
        }
    }
    if ((kd->want & WANT_EMUL) && !kernel && r.emulation[0] == '\0') {
        char head[8];
        if (read_small(dir, "exe", head, sizeof head, kd->saved) >= 5 && memcmp(head, "\177ELF", 4) == 0)
            copy_text(r.emulation, head[4] == 1 ? "Linux ELF32" : "Linux ELF64");
    }

    // Lists go to the arena; a process that turns out gone takes its part back.
    BlockArena<char>::Mark arena_mark = kd->arena.mark();
    kvm_t::ListRef args, envs;
    auto read_along = [&](const UniqueFd& file, int open_error, kvm_t::ListRef& ref) {
        return file ? read_list_fd(file.get(), kd->list_limit, kd->saved, kd->arena, ref) : open_error;
    };
    // Kernel threads and zombies have no arguments to read.
    bool has_args = !kernel && r.state != STATE_ZOMBIE;
    if (!has_args && (kd->want & WANT_ARGS)) {
        args.length = 0;
    } else if ((kd->want & WANT_ARGS) && gone(kd, read_along(args_file, args_error, args))) {
        kd->arena.release_to(arena_mark);
        return Outcome::gone;
    }
    if ((kd->want & WANT_ENV) && gone(kd, read_along(env_file, env_error, envs))) {
        kd->arena.release_to(arena_mark);
        return Outcome::gone;
    }

    std::vector<ProcessRecord> thread_records;
    if (threads || (kd->want & WANT_SWITCHES)) {
        UniqueFd tasks(openat(dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<int> tids = tasks ? list_ids(tasks.get()) : std::vector<int>{};
        std::sort(tids.begin(), tids.end());
        long nvcsw = 0, nivcsw = 0; // summed, stopping at the limit
        for (int tid : tids) {
            pid_name(name, tid);
            UniqueFd tdir(openat(tasks.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!tdir)
                continue; // the thread ended
            ProcessRecord t = r;
            t.thread_id = tid;
            ssize_t tn = read_small(tdir.get(), "stat", buf, sizeof buf, kd->saved);
            StatLine ts;
            if (tn < 0 || !parse_stat(buf, static_cast<size_t>(tn), ts))
                continue;
            fill_from_stat(ts, t);
            t.flags = (t.flags & ~PROC_TRACED) | (r.flags & PROC_TRACED) | (ts.state == 't' ? PROC_TRACED : 0);
            copy_text(t.thread_name, ts.comm);
            if (kd->want & (WANT_SWITCHES | WANT_STATUS)) {
                std::string text;
                if (read_at(tdir.get(), "status", text, FILE_MAX, kd->saved) == 0) {
                    nvcsw = add_saturated<long>(nvcsw, field_value(text, "\nvoluntary_ctxt_switches:\t"));
                    nivcsw = add_saturated<long>(nivcsw, field_value(text, "\nnonvoluntary_ctxt_switches:\t"));
                    t.usage.ru_nvcsw = field_value(text, "\nvoluntary_ctxt_switches:\t");
                    t.usage.ru_nivcsw = field_value(text, "\nnonvoluntary_ctxt_switches:\t");
                }
            }
            if (kd->saved)
                apply_extra(tdir.get(), t);
            if (threads)
                thread_records.push_back(t);
        }
        if (!tids.empty() && (kd->want & WANT_SWITCHES)) {
            r.usage.ru_nvcsw = nvcsw;
            r.usage.ru_nivcsw = nivcsw;
        }
        if (threads && thread_records.empty())
            thread_records.push_back(r);
    }

    auto add = [&](const ProcessRecord& rec) {
        kd->records.push_back(rec);
        kd->args.push_back(args);
        kd->envs.push_back(envs);
    };
    if (threads)
        for (const ProcessRecord& t : thread_records)
            add(t);
    else
        add(r);
    return Outcome::kept;
}

} // namespace

ProcessRecord* kvm_getprocs(kvm_t* kd, int selector, int argument, int* count)
{
    int base = selector & ~SNAPSHOT_THREADS;
    bool threads = selector == SNAPSHOT_ALL || (selector & SNAPSHOT_THREADS);
    if (base != SNAPSHOT_ALL && base != SNAPSHOT_PID && base != SNAPSHOT_TTY && base != SNAPSHOT_UID &&
        base != SNAPSHOT_PROC && base != SNAPSHOT_RGID) {
        kd->error = "invalid snapshot selector " + std::to_string(selector);
        *count = -1;
        return nullptr;
    }
    if (base == SNAPSHOT_PROC && (selector & SNAPSHOT_THREADS))
        threads = true;
    kd->records.clear();
    kd->args.clear();
    kd->envs.clear();
    kd->arena.clear();
    // Threads and the files beyond stat, status and the lists are read
    // through the pid directory.
    kd->direct =
        !kd->saved && !threads && !(kd->want & (WANT_SWITCHES | WANT_WCHAN | WANT_IO | WANT_LOGIN | WANT_EMUL));
    Selection sel{selector, argument};
    if (base == SNAPSHOT_PID) {
        read_process(kd, argument, sel, threads);
    } else {
        std::vector<int> pids = list_ids(kd->root.get());
        std::sort(pids.begin(), pids.end());
        kd->records.reserve(pids.size());
        kd->args.reserve(pids.size());
        kd->envs.reserve(pids.size());
        for (int pid : pids)
            read_process(kd, pid, sel, threads);
    }
    *count = static_cast<int>(kd->records.size());
    return kd->records.empty() ? nullptr : kd->records.data();
}

namespace {

// The list of the NUL-ended strings in text[0, length), counted first so
// that it takes its exact room in the pointer arena.
char** split_list(kvm_t* kd, char* text, size_t length)
{
    size_t strings = 0;
    for (size_t start = 0; start < length; ++strings) {
        const void* nul = memchr(text + start, '\0', length - start);
        start = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) + 1 : length;
    }
    char** list = kd->lists.room(strings + 1);
    kd->lists.commit(strings + 1);
    for (size_t i = 0, start = 0; i < strings; ++i) {
        list[i] = text + start;
        const void* nul = memchr(text + start, '\0', length - start);
        start = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) + 1 : length;
    }
    list[strings] = nullptr;
    return list;
}

char** get_list(kvm_t* kd, const ProcessRecord* record, int limit, bool env)
{
    if (record < kd->records.data() || record >= kd->records.data() + kd->records.size())
        return nullptr;
    size_t index = static_cast<size_t>(record - kd->records.data());
    bool read_along = (kd->want & (env ? WANT_ENV : WANT_ARGS)) != 0;
    std::string* text;
    if (read_along) {
        kvm_t::ListRef ref = (env ? kd->envs : kd->args)[index];
        if (ref.length < 0)
            return nullptr;
        if (limit <= 0 || ref.length <= limit)
            return split_list(kd, ref.text, static_cast<size_t>(ref.length));
        text = &kd->fetched.emplace_back(ref.text, static_cast<size_t>(ref.length));
    } else {
        // Read now, through a fresh pid directory checked to hold the same
        // process (same start time) as the snapshot's record.
        char name[16];
        pid_name(name, record->pid);
        UniqueFd dir(openat(kd->root.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir)
            return nullptr;
        char buf[4096];
        ssize_t n = read_small(dir.get(), "stat", buf, sizeof buf, kd->saved);
        StatLine s;
        if (n < 0 || !parse_stat(buf, static_cast<size_t>(n), s))
            return nullptr;
        timeval start = start_time_of(kd, s.f[22]);
        if (start.tv_sec != record->start_time.tv_sec || start.tv_usec != record->start_time.tv_usec)
            return nullptr;
        text = &kd->fetched.emplace_back();
        if (read_list(dir.get(), env ? "environ" : "cmdline", limit, *text, kd->saved) != 0)
            return nullptr;
    }
    if (limit > 0 && text->size() > static_cast<size_t>(limit)) {
        text->resize(static_cast<size_t>(limit));
        text->push_back('\0');
    }
    return split_list(kd, text->data(), text->size());
}

} // namespace

char** kvm_getargv(kvm_t* kd, const ProcessRecord* record, int limit) { return get_list(kd, record, limit, false); }

char** kvm_getenvv(kvm_t* kd, const ProcessRecord* record, int limit) { return get_list(kd, record, limit, true); }

} // namespace host
