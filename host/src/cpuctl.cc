// The CPU-control device.
//
// A real node (/dev/cpuctlN) answers CPUID by running the instruction on the
// calling thread, pinned to CPU N for the moment of the request and then
// given its old CPU set back. Model-specific registers go through the
// kernel's /dev/cpu/N/msr (8 bytes at the register's offset) when the kernel
// offers it; a missing MSR device fails the request with ENODEV. This host
// loads microcode its own way, so the update request is refused
// (EOPNOTSUPP).
//
// A simulated CPU is a text file (format in docs/coretune.md). Each request
// takes an exclusive flock, reads the whole file, answers from it, and
// rewrites it in place under the same lock when the request changed a
// register or logged an update. Lines it does not know are kept unchanged.

#include "host/cpuctl.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace host {

namespace {

constexpr std::string_view REAL_PREFIX = "/dev/cpuctl";

// The CPU number of an operand /dev/cpuctlN, or -1.
int real_cpu_number(const char* path)
{
    std::string_view name(path);
    if (name.substr(0, REAL_PREFIX.size()) != REAL_PREFIX)
        return -1;
    std::string_view digits = name.substr(REAL_PREFIX.size());
    if (digits.empty() || digits.size() > 6)
        return -1;
    int cpu = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return -1;
        cpu = cpu * 10 + (c - '0');
    }
    return cpu;
}

bool is_change(unsigned long request)
{
    return request == CPUCTL_WRMSR || request == CPUCTL_MSRSBIT || request == CPUCTL_MSRCBIT ||
           request == CPUCTL_UPDATE;
}

bool is_known(unsigned long request)
{
    return request == CPUCTL_RDMSR || request == CPUCTL_CPUID || request == CPUCTL_CPUID_COUNT || is_change(request);
}

// Real CPUs ----------------------------------------------------------------

// Runs CPUID on `cpu`: the thread is pinned there and given its old CPU set
// back afterwards.
int real_cpuid(int cpu, uint32_t leaf, uint32_t subleaf, uint32_t data[4])
{
    if (cpu >= CPU_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    cpu_set_t saved;
    if (sched_getaffinity(0, sizeof saved, &saved) < 0)
        return -1;
    cpu_set_t only;
    CPU_ZERO(&only);
    CPU_SET(cpu, &only);
    if (sched_setaffinity(0, sizeof only, &only) < 0)
        return -1;
    unsigned a, b, c, d;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    int saved_errno = errno;
    sched_setaffinity(0, sizeof saved, &saved);
    errno = saved_errno;
    data[0] = a;
    data[1] = b;
    data[2] = c;
    data[3] = d;
    return 0;
}

int open_msr_device(int cpu, int flags)
{
    char path[64];
    std::snprintf(path, sizeof path, "/dev/cpu/%d/msr", cpu);
    int fd = ::open(path, flags | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        errno = ENODEV; // the kernel has no MSR device
    return fd;
}

int read_msr(int fd, uint32_t reg, uint64_t* value)
{
    ssize_t n = pread(fd, value, sizeof *value, static_cast<off_t>(reg));
    if (n == static_cast<ssize_t>(sizeof *value))
        return 0;
    if (n >= 0)
        errno = EIO;
    return -1;
}

int write_msr(int fd, uint32_t reg, uint64_t value)
{
    ssize_t n = pwrite(fd, &value, sizeof value, static_cast<off_t>(reg));
    if (n == static_cast<ssize_t>(sizeof value))
        return 0;
    if (n >= 0)
        errno = EIO;
    return -1;
}

// Simulated CPUs -----------------------------------------------------------

// The 64-bit FNV-1a hash that names an update image.
uint64_t fnv1a(const void* data, size_t size)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; i++) {
        hash ^= p[i];
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

struct Word {
    size_t start; // offset in the line
    std::string_view text;
};

// The words of a line before any '#': at most MAX_WORDS, and `count` the
// number there were (so a line with too many shows as such).
constexpr size_t MAX_WORDS = 7;
struct Words {
    Word word[MAX_WORDS];
    size_t count = 0;
};

void split_words(std::string_view line, Words* words)
{
    size_t end = line.find('#');
    if (end == std::string_view::npos)
        end = line.size();
    words->count = 0;
    size_t i = 0;
    while (i < end) {
        while (i < end && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            i++;
        size_t start = i;
        while (i < end && line[i] != ' ' && line[i] != '\t' && line[i] != '\r')
            i++;
        if (i > start) {
            if (words->count < MAX_WORDS)
                words->word[words->count] = {start, line.substr(start, i - start)};
            words->count++;
        }
    }
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A hexadecimal number, with or without 0x, no larger than `max`.
bool parse_hex(std::string_view text, uint64_t max, uint64_t* value)
{
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty())
        return false;
    uint64_t v = 0;
    for (char c : text) {
        int d = hex_digit(c);
        if (d < 0 || v > (UINT64_MAX >> 4))
            return false;
        v = v << 4 | static_cast<unsigned>(d);
    }
    *value = v;
    return v <= max;
}

bool parse_decimal(std::string_view text, uint64_t max, uint64_t* value)
{
    if (text.empty())
        return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
    return ec == std::errc() && end == text.data() + text.size() && *value <= max;
}

// "LEAF" or "LEAF,SUB"; a plain leaf is sub-leaf 0.
bool parse_leaf(std::string_view text, uint32_t* leaf, uint32_t* subleaf, bool* has_subleaf)
{
    uint64_t a = 0, b = 0;
    size_t comma = text.find(',');
    *has_subleaf = comma != std::string_view::npos;
    if (!parse_hex(text.substr(0, comma), UINT32_MAX, &a))
        return false;
    if (*has_subleaf && !parse_hex(text.substr(comma + 1), UINT32_MAX, &b))
        return false;
    *leaf = static_cast<uint32_t>(a);
    *subleaf = static_cast<uint32_t>(b);
    return true;
}

const char* fail_name(unsigned long request)
{
    if (request == CPUCTL_CPUID || request == CPUCTL_CPUID_COUNT)
        return "cpuid";
    if (request == CPUCTL_RDMSR)
        return "rdmsr";
    if (request == CPUCTL_WRMSR)
        return "wrmsr";
    if (request == CPUCTL_MSRSBIT)
        return "msrsbit";
    if (request == CPUCTL_MSRCBIT)
        return "msrcbit";
    return "update";
}

struct Lock {
    int fd;
    explicit Lock(int f) : fd(f) { }
    int take()
    {
        while (flock(fd, LOCK_EX) < 0) {
            if (errno != EINTR)
                return -1;
        }
        return 0;
    }
    ~Lock() { flock(fd, LOCK_UN); }
};

// Reads the whole file into `text`, whose size so far is the first guess
// (a regular file reads short only at its end, so one call usually does).
int read_whole(int fd, std::string* text)
{
    if (text->size() < 4096)
        text->resize(4096);
    size_t have = 0;
    for (;;) {
        size_t room = text->size() - have;
        ssize_t n = pread(fd, text->data() + have, room, static_cast<off_t>(have));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        have += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < room)
            break;
        text->resize(text->size() * 2);
    }
    text->resize(have);
    return 0;
}

int write_whole(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return ftruncate(fd, static_cast<off_t>(text.size()));
}

std::string hex64(uint64_t value)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
    return text;
}

// One request on the simulated CPU whose lines are in `text`. Sets
// `*changed` when `text` was changed and must be written back.
int simulate(std::string& text, unsigned long request, void* record, bool* changed)
{
    uint32_t want_leaf = 0, want_subleaf = 0, want_reg = 0;
    if (request == CPUCTL_CPUID) {
        want_leaf = static_cast<uint32_t>(static_cast<cpuctl_cpuid_args_t*>(record)->level);
    } else if (request == CPUCTL_CPUID_COUNT) {
        auto* args = static_cast<cpuctl_cpuid_count_args_t*>(record);
        want_leaf = static_cast<uint32_t>(args->level);
        want_subleaf = static_cast<uint32_t>(args->level_type);
    } else if (request != CPUCTL_UPDATE) {
        want_reg = static_cast<uint32_t>(static_cast<cpuctl_msr_args_t*>(record)->msr);
    }
    bool is_cpuid = request == CPUCTL_CPUID || request == CPUCTL_CPUID_COUNT;
    std::string_view name = fail_name(request);

    struct OnUpdate {
        uint64_t hash;
        uint32_t reg;
        uint64_t value;
    };
    std::vector<OnUpdate> on_update;
    struct Register {
        uint32_t reg;
        size_t value_start; // offset of the value's text in `text`
        size_t value_size;
        uint64_t value;
    };
    std::vector<Register> registers; // the first line of each register
    int fail_errno = 0;
    bool have_answer = false;
    uint32_t answer[4] = {0, 0, 0, 0};

    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + start, end - start);
        size_t line_start = start;
        start = end + 1;
        // Update lines are many and long; other requests skip them unread.
        if (request != CPUCTL_UPDATE && (line.starts_with("on-update") || line.starts_with("update")))
            continue;
        Words words;
        split_words(line, &words);
        if (words.count == 0)
            continue;
        const Word* w = words.word;
        size_t count = words.count;
        std::string_view kind = w[0].text;
        uint64_t a = 0, b = 0, c = 0;
        if (kind == "cpuid") {
            uint32_t leaf, subleaf;
            bool has_subleaf;
            uint64_t words[4];
            if (count != 6 || !parse_leaf(w[1].text, &leaf, &subleaf, &has_subleaf))
                return EINVAL;
            for (int k = 0; k < 4; k++) {
                if (!parse_hex(w[2 + k].text, UINT32_MAX, &words[k]))
                    return EINVAL;
            }
            if (is_cpuid && !have_answer && leaf == want_leaf && subleaf == want_subleaf) {
                have_answer = true;
                for (int k = 0; k < 4; k++)
                    answer[k] = static_cast<uint32_t>(words[k]);
            }
        } else if (kind == "msr") {
            if (count != 3 || !parse_hex(w[1].text, UINT32_MAX, &a) || !parse_hex(w[2].text, UINT64_MAX, &b))
                return EINVAL;
            bool listed = false;
            for (const Register& r : registers)
                listed = listed || r.reg == a;
            if (!listed)
                registers.push_back({static_cast<uint32_t>(a), line_start + w[2].start, w[2].text.size(), b});
        } else if (kind == "on-update" && request == CPUCTL_UPDATE) {
            if (count != 5 || w[2].text != "msr" || !parse_hex(w[1].text, UINT64_MAX, &a) ||
                !parse_hex(w[3].text, UINT32_MAX, &b) || !parse_hex(w[4].text, UINT64_MAX, &c))
                return EINVAL;
            on_update.push_back({a, static_cast<uint32_t>(b), c});
        } else if (kind == "update" && request == CPUCTL_UPDATE) {
            if (count != 3 || !parse_decimal(w[1].text, UINT64_MAX, &a) || !parse_hex(w[2].text, UINT64_MAX, &b))
                return EINVAL;
        } else if (kind == "fail") {
            if (count < 3 || count > 4 || !parse_decimal(w[2].text, 4095, &a) || a == 0)
                return EINVAL;
            bool matches = w[1].text == name;
            // An optional fourth word narrows the failure to one leaf or register.
            if (count == 4) {
                if (!parse_hex(w[3].text, UINT32_MAX, &b))
                    return EINVAL;
                if (request == CPUCTL_UPDATE || b != (is_cpuid ? want_leaf : want_reg))
                    matches = false;
            }
            if (matches && fail_errno == 0)
                fail_errno = static_cast<int>(a);
        }
    }
    if (fail_errno != 0)
        return fail_errno;

    if (is_cpuid) {
        auto* data = request == CPUCTL_CPUID ? static_cast<cpuctl_cpuid_args_t*>(record)->data
                                             : static_cast<cpuctl_cpuid_count_args_t*>(record)->data;
        std::memcpy(data, answer, sizeof answer);
        return 0;
    }

    // New register values, written where the registers are listed (from
    // the end of the text, so earlier offsets stay valid).
    std::vector<std::pair<uint32_t, uint64_t>> edits; // register, value
    std::string tail;                                 // lines appended at the end
    if (request == CPUCTL_UPDATE) {
        auto* args = static_cast<cpuctl_update_args_t*>(record);
        uint64_t hash = fnv1a(args->data, args->size);
        char line[64];
        std::snprintf(line, sizeof line, "update %zu %016llx\n", args->size, static_cast<unsigned long long>(hash));
        tail = line;
        for (const OnUpdate& effect : on_update) {
            if (effect.hash != hash)
                continue;
            const Register* found = nullptr;
            for (const Register& r : registers) {
                if (r.reg == effect.reg)
                    found = &r;
            }
            if (found == nullptr) {
                // A register the file does not list yet gets a line.
                registers.push_back({effect.reg, std::string::npos, 0, effect.value});
                found = &registers.back();
            }
            bool again = false;
            for (auto& edit : edits) {
                if (edit.first == effect.reg) {
                    edit.second = effect.value; // the last effect counts
                    again = true;
                }
            }
            if (!again)
                edits.emplace_back(found->reg, effect.value);
        }
    } else {
        const Register* found = nullptr;
        for (const Register& r : registers) {
            if (r.reg == want_reg)
                found = &r;
        }
        if (found == nullptr)
            return EIO; // an unlisted register, as on real hardware
        auto* args = static_cast<cpuctl_msr_args_t*>(record);
        if (request == CPUCTL_RDMSR) {
            args->data = found->value;
            return 0;
        }
        uint64_t value = found->value;
        if (request == CPUCTL_WRMSR)
            value = args->data;
        else if (request == CPUCTL_MSRSBIT)
            value |= args->data;
        else
            value &= ~args->data;
        edits.emplace_back(found->reg, value);
    }
    auto start_of = [&](uint32_t reg) {
        for (const Register& r : registers) {
            if (r.reg == reg)
                return r;
        }
        return Register{};
    };
    std::sort(edits.begin(), edits.end(), [&](const auto& x, const auto& y) {
        size_t a = start_of(x.first).value_start, b = start_of(y.first).value_start;
        return a != b ? a > b : x.first > y.first;
    });
    for (const auto& [reg, value] : edits) {
        Register r = start_of(reg);
        if (r.value_start == std::string::npos) {
            char added[64];
            std::snprintf(added, sizeof added, "msr %x %s\n", reg, hex64(value).c_str());
            tail += added;
        } else {
            text.replace(r.value_start, r.value_size, hex64(value));
        }
    }
    if (!tail.empty()) {
        if (!text.empty() && text.back() != '\n')
            text += '\n';
        text += tail;
    }
    *changed = true;
    return 0;
}

} // namespace

int CpuDevice::open(const char* path, int flags)
{
    close();
    int access = flags & O_ACCMODE;
    bool writing = access == O_WRONLY || access == O_RDWR;
    // A simulated CPU is read back on every request, so a node opened for
    // writing is opened for reading too. O_NONBLOCK keeps a FIFO from
    // holding the open up.
    int fd = ::open(path, (writing ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        int cpu = real_cpu_number(path);
        if (errno != ENOENT || cpu < 0)
            return -1;
        long configured = sysconf(_SC_NPROCESSORS_CONF);
        if (cpu >= configured || cpu >= CPU_SETSIZE) {
            errno = ENOENT;
            return -1;
        }
        kind_ = REAL_CPU;
        cpu_ = cpu;
        writable_ = writing;
        return 0;
    }
    fd_.reset(fd);
    struct stat st;
    if (fstat(fd, &st) < 0) {
        fd_.reset();
        return -1;
    }
    kind_ = S_ISREG(st.st_mode) ? SIMULATED : OTHER;
    writable_ = writing;
    return 0;
}

int CpuDevice::close()
{
    kind_ = NONE;
    cpu_ = -1;
    writable_ = false;
    int fd = fd_.release();
    if (fd >= 0 && ::close(fd) < 0)
        return -1;
    return 0;
}

int CpuDevice::request(unsigned long request, void* record)
{
    if (kind_ == NONE) {
        errno = EBADF;
        return -1;
    }
    if (!is_known(request) || kind_ == OTHER) {
        errno = ENOTTY;
        return -1;
    }
    if (is_change(request) && !writable_) {
        errno = EBADF;
        return -1;
    }
    if (kind_ == REAL_CPU)
        return real_request(request, record);
    return simulated_request(request, record);
}

int CpuDevice::real_request(unsigned long request, void* record)
{
    if (request == CPUCTL_CPUID) {
        auto* args = static_cast<cpuctl_cpuid_args_t*>(record);
        return real_cpuid(cpu_, static_cast<uint32_t>(args->level), 0, args->data);
    }
    if (request == CPUCTL_CPUID_COUNT) {
        auto* args = static_cast<cpuctl_cpuid_count_args_t*>(record);
        return real_cpuid(cpu_, static_cast<uint32_t>(args->level), static_cast<uint32_t>(args->level_type),
                          args->data);
    }
    if (request == CPUCTL_UPDATE) {
        errno = EOPNOTSUPP; // this host loads microcode itself
        return -1;
    }
    auto* args = static_cast<cpuctl_msr_args_t*>(record);
    auto reg = static_cast<uint32_t>(args->msr);
    int mode = request == CPUCTL_RDMSR ? O_RDONLY : request == CPUCTL_WRMSR ? O_WRONLY : O_RDWR;
    UniqueFd msr(open_msr_device(cpu_, mode));
    if (!msr)
        return -1;
    if (request == CPUCTL_RDMSR)
        return read_msr(msr.get(), reg, &args->data);
    if (request == CPUCTL_WRMSR)
        return write_msr(msr.get(), reg, args->data);
    uint64_t value;
    if (read_msr(msr.get(), reg, &value) < 0)
        return -1;
    value = request == CPUCTL_MSRSBIT ? value | args->data : value & ~args->data;
    return write_msr(msr.get(), reg, value);
}

int CpuDevice::simulated_request(unsigned long request, void* record)
{
    Lock lock(fd_.get());
    if (lock.take() < 0)
        return -1;
    try {
        std::string text(buffer_size_, '\0');
        if (read_whole(fd_.get(), &text) < 0)
            return -1;
        buffer_size_ = text.size() + 4096;
        bool changed = false;
        int status = simulate(text, request, record, &changed);
        if (status != 0) {
            errno = status;
            return -1;
        }
        if (changed && write_whole(fd_.get(), text) < 0)
            return -1;
        return 0;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return -1;
    }
}

} // namespace host
