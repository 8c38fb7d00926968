// coretune: print CPUID leaves, read and change model-specific registers,
// and apply microcode updates, through the CPU-control device named on the
// command line.
//
// This file holds the entry point, the CPUID and MSR operations, and the
// update driver with the steps its vendor file handlers share.

#include "coretune.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <err.h>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/flush.h"
#include "host/getopt.h"
#include "host/progname.h"

namespace coretune {

// Raised by one for each -v. A message of level n is printed when n is at most this value, so
// level 0 is always shown.
int verbosity = 0;

void warnx_at(int level, const char* format, ...)
{
    if (verbosity < level)
        return;
    va_list args;
    va_start(args, format);
    vwarnx(format, args);
    va_end(args);
}

// Like warnx_at, but vwarn appends the text for errno, so call it before anything else can change
// errno.
void warn_at(int level, const char* format, ...)
{
    if (verbosity < level)
        return;
    va_list args;
    va_start(args, format);
    vwarn(format, args);
    va_end(args);
}

// Fills out with EAX, EBX, ECX and EDX in that order, and leaves it untouched on failure.
// Reporting the failure is left to the caller.
bool cpuid(host::CpuDevice& device, uint32_t leaf, uint32_t out[4])
{
    host::cpuctl_cpuid_args_t args = {static_cast<int>(leaf), {0, 0, 0, 0}};
    if (device.request(host::CPUCTL_CPUID, &args) < 0)
        return false;
    std::memcpy(out, args.data, sizeof args.data);
    return true;
}

bool read_msr(host::CpuDevice& device, uint32_t reg, uint64_t* value)
{
    host::cpuctl_msr_args_t args = {static_cast<int>(reg), 0};
    if (device.request(host::CPUCTL_RDMSR, &args) < 0)
        return false;
    *value = args.data;
    return true;
}

// Shared handler steps --------------------------------------------------------

UpdateFile::~UpdateFile()
{
    // map() sets data and size only after mmap has succeeded, so a file that was turned down has
    // nothing to unmap here.
    if (data != nullptr && munmap(const_cast<uint8_t*>(data), size) < 0)
        warn("munmap(%s)", path);
}

bool UpdateFile::open_device()
{
    if (device.open(device_path, O_RDWR) < 0) {
        warn_at(0, "could not open %s for writing", device_path);
        return false;
    }
    return true;
}

// Maps the file read-only and sets data and size on success. minimum_size lets a handler read its
// fixed header without a check of its own; a minimum above zero also keeps empty files from mmap,
// which refuses a length of zero.
bool UpdateFile::map(uint64_t minimum_size)
{
    // O_NONBLOCK: a FIFO put in place of the file must not hold the run up.
    fd_.reset(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd_) {
        warn_at(0, "open(%s)", path);
        return false;
    }
    struct stat st;
    if (fstat(fd_.get(), &st) < 0) {
        warn_at(0, "fstat(%s)", path);
        return false;
    }
    // update_from_directory() judged the path; this judges the descriptor actually opened, which
    // may differ if the path was replaced in between.
    if (!S_ISREG(st.st_mode)) {
        warnx_at(2, "skipping %s: not a regular file", path);
        return false;
    }
    auto file_size = static_cast<uint64_t>(st.st_size);
    if (file_size < minimum_size) {
        warnx_at(2, "file too short: %s", path);
        return false;
    }
    if (file_size > MAX_FILE_SIZE) {
        warnx_at(2, "file too large: %s", path);
        return false;
    }
    void* mapping = mmap(nullptr, file_size, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (mapping == MAP_FAILED) {
        warn_at(0, "mmap(%s)", path);
        return false;
    }
    data = static_cast<const uint8_t*>(mapping);
    size = file_size;
    return true;
}

// The formatted text should have no newline: "done." or "failed." completes the same line on
// stderr.
bool UpdateFile::update(const void* image, size_t image_size, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    host::cpuctl_update_args_t request = {image, image_size};
    if (device.request(host::CPUCTL_UPDATE, &request) < 0) {
        // fputs may overwrite errno, which warn() needs for its message.
        int error = errno;
        std::fputs("failed.\n", stderr);
        errno = error;
        warn("ioctl()");
        return false;
    }
    std::fputs("done.\n", stderr);
    return true;
}

} // namespace coretune

using namespace coretune;

namespace {

constexpr const char* DEFAULT_DATADIR = "/usr/local/share/coretune";

// Separate bits let main() detect mixed operations: -i with -m gives 3, which equals no single
// mode, while a repeated -i stays 1.
enum Mode : unsigned { MODE_CPUID = 1, MODE_MSR = 2, MODE_UPDATE = 4 };

// path is borrowed from argv or the default constant, so only the node itself is freed.
struct DataDir {
    const char* path;
    DataDir* next;
};

struct Settings {
    DataDir* data_dirs = nullptr; // searched from the front
    const char* operation = "";   // the argument of the last -i or -m
    unsigned mode = 0;
};

Settings settings;

// Does not return, which the parsers rely on: do_msr() would otherwise go on with op unset. 64 is
// EX_USAGE from sysexits.
[[noreturn]] void usage()
{
    const char* name = host::getprogname();
    if (name == nullptr || *name == '\0')
        name = "coretune";
    std::fprintf(stderr, "Usage: %s [-vh] [-d datadir] [-m msr[=value] | -i level | -i level,level_type | -u] device\n",
                 name);
    std::exit(64);
}

// Puts the directory at the front, so the last one given is searched first. main() adds the
// default before parsing options; "-d a -d b" thus searches b, a, then the default.
void add_data_dir(const char* path)
{
    auto* node = new (std::nothrow) DataDir{path, settings.data_dirs};
    if (node == nullptr) {
        // The nothrow form of new need not set errno, and err() prints its text.
        errno = ENOMEM;
        err(71, "cannot allocate memory");
    }
    settings.data_dirs = node;
}

void free_data_dirs()
{
    while (settings.data_dirs != nullptr) {
        // The link is read before the node that holds it is deleted.
        DataDir* next = settings.data_dirs->next;
        delete settings.data_dirs;
        settings.data_dirs = next;
    }
}

// CPUID ----------------------------------------------------------------------

int do_cpuid(const char* device, const char* text)
{
    char* end;
    auto leaf = static_cast<uint32_t>(std::strtoul(text, &end, 16));
    // strtoul turns an empty string into 0 with end at the terminator, so emptiness needs its own
    // test. Base 16 takes digits with or without 0x.
    if (*text == '\0' || *end != '\0') {
        warnx_at(0, "incorrect operand: %s", text);
        usage();
    }
    host::CpuDevice dev;
    if (dev.open(device, O_RDONLY) < 0) {
        warn_at(0, "error opening %s for reading", device);
        return 1;
    }
    host::cpuctl_cpuid_args_t args = {static_cast<int>(leaf), {0, 0, 0, 0}};
    if (dev.request(host::CPUCTL_CPUID, &args) < 0) {
        warn_at(0, "ioctl(%s, CPUCTL_CPUID)", device);
        return 1;
    }
    std::printf("cpuid level 0x%x: 0x%.8x 0x%.8x 0x%.8x 0x%.8x\n", leaf, args.data[0], args.data[1], args.data[2],
                args.data[3]);
    return 0;
}

// Takes "leaf,level_type", both in hexadecimal: "4,1" asks for leaf 4 with 1 as the second input.
// main() comes here when the operand contains a comma.
int do_cpuid_count(const char* device, const char* text)
{
    char* end;
    auto leaf = static_cast<uint32_t>(std::strtoul(text, &end, 16));
    if (*text == '\0' || *end == '\0') {
        warnx_at(0, "incorrect or missing operand: %s", text);
        usage();
    }
    // Whatever stands between the leaf and the comma is ignored.
    const char* comma = std::strchr(end, ',');
    // An empty second number would parse as 0, so it is refused before strtoul sees it.
    if (comma == nullptr || comma[1] == '\0') {
        warnx_at(0, "incorrect or missing operand: %s", text);
        usage();
    }
    auto subleaf = static_cast<uint32_t>(std::strtoul(comma + 1, &end, 16));
    if (*end != '\0') {
        warnx_at(0, "incorrect or missing operand: %s", text);
        usage();
    }
    host::CpuDevice dev;
    if (dev.open(device, O_RDONLY) < 0) {
        warn_at(0, "error opening %s for reading", device);
        return 1;
    }
    host::cpuctl_cpuid_count_args_t args = {static_cast<int>(leaf), static_cast<int>(subleaf), {0, 0, 0, 0}};
    if (dev.request(host::CPUCTL_CPUID_COUNT, &args) < 0) {
        warn_at(0, "ioctl(%s, CPUCTL_CPUID_COUNT)", device);
        return 1;
    }
    std::printf("cpuid level 0x%x, level_type 0x%x: 0x%.8x 0x%.8x 0x%.8x 0x%.8x\n", leaf, subleaf, args.data[0],
                args.data[1], args.data[2], args.data[3]);
    return 0;
}

// MSR ------------------------------------------------------------------------

struct MsrRequest {
    unsigned long request;
    const char* name;
};

// Gives the request names for error messages; do_msr() chooses the request itself.
constexpr MsrRequest MSR_REQUESTS[] = {
    {host::CPUCTL_RDMSR, "RDMSR"},
    {host::CPUCTL_WRMSR, "WRMSR"},
    {host::CPUCTL_MSRSBIT, "MSRSBIT"},
    {host::CPUCTL_MSRCBIT, "MSRCBIT"},
};

const char* msr_request_name(unsigned long request)
{
    for (const MsrRequest& r : MSR_REQUESTS) {
        if (r.request == request)
            return r.name;
    }
    return "?";
}

enum MsrOperator { OP_READ, OP_WRITE, OP_SET, OP_AND };

// Accepts reg, reg=value, reg|=value and reg&=value, in hexadecimal, with an optional ~ before the
// value. The whole operand is parsed before the device is opened, so a malformed one never reaches
// it.
int do_msr(const char* device, const char* text)
{
    if (*text == '\0') {
        warnx_at(0, "MSR register expected");
        usage();
    }
    char* end;
    auto reg = static_cast<uint32_t>(std::strtoul(text, &end, 16));
    MsrOperator op;
    const char* p = end;
    // p stands where the register number ended; each case moves it past the operator to the value.
    switch (*p) {
    case '\0': op = OP_READ; break;
    case '=':
        op = OP_WRITE;
        p++;
        break;
    case '|':
    case '&':
        if (p[1] != '=') {
            warnx_at(0, "invalid operator: %s", text);
            usage();
        }
        op = *p == '|' ? OP_SET : OP_AND;
        p += 2;
        break;
    default: warnx_at(0, "invalid operator: %s", text); usage();
    }
    uint64_t data = 0;
    if (op != OP_READ) {
        bool complement = false;
        if (*p == '~') {
            complement = true;
            p++;
        }
        uint64_t value = std::strtoull(p, &end, 16);
        // *p catches a missing value, as in "10=" or "10=~", and *end catches trailing characters.
        if (*p == '\0' || *end != '\0') {
            warnx_at(0, "argument required: %s", text);
            usage();
        }
        // "&=f0" means keep only bits f0, so the mask to clear is 0xffffffffffffff0f. With "&=~f0"
        // the two complements cancel and the mask is f0.
        if (op == OP_AND)
            complement = !complement; // clear-bits takes the bits that go
        data = complement ? ~value : value;
    }
    unsigned long request = op == OP_READ    ? host::CPUCTL_RDMSR
                            : op == OP_WRITE ? host::CPUCTL_WRMSR
                            : op == OP_SET   ? host::CPUCTL_MSRSBIT
                                             : host::CPUCTL_MSRCBIT;

    host::CpuDevice dev;
    // Setting and clearing bits are single requests with no separate read here, so write access is
    // enough for them.
    if (dev.open(device, op == OP_READ ? O_RDONLY : O_WRONLY) < 0) {
        warn_at(0, "error opening %s for %s", device, op == OP_READ ? "reading" : "writing");
        return 1;
    }
    // For a read, data goes in as 0 and the register value comes back in the same field.
    host::cpuctl_msr_args_t args = {static_cast<int>(reg), data};
    if (dev.request(request, &args) < 0) {
        warn_at(0, "ioctl(%s, CPUCTL_%s (%lu))", device, msr_request_name(request), request);
        return 1;
    }
    // The high 32 bits are printed first, then the low 32 bits.
    if (op == OP_READ)
        std::printf("MSR 0x%x: 0x%.8x 0x%.8x\n", reg, static_cast<uint32_t>(args.data >> 32),
                    static_cast<uint32_t>(args.data));
    return 0;
}

// Update driver ----------------------------------------------------------------

// The twelve characters of CPUID leaf 0, in the order EBX, EDX, ECX.
bool vendor_is(host::CpuDevice& device, const char* vendor)
{
    // A failed request counts as no match, so run_updates() goes on to the next probe.
    uint32_t regs[4];
    if (!cpuid(device, 0, regs)) {
        warn_at(0, "ioctl()");
        return false;
    }
    char text[12];
    std::memcpy(text, &regs[1], 4);
    std::memcpy(text + 4, &regs[3], 4);
    std::memcpy(text + 8, &regs[2], 4);
    // text has no terminating NUL, so it is compared by length.
    return std::memcmp(text, vendor, 12) == 0;
}

bool is_intel_cpu(host::CpuDevice& device) { return vendor_is(device, "GenuineIntel"); }

bool is_amd_cpu(host::CpuDevice& device) { return vendor_is(device, "AuthenticAMD"); }

// AMD family 0x10 and later: base family plus extended family.
bool is_amd10h_cpu(host::CpuDevice& device)
{
    if (!is_amd_cpu(device))
        return false;
    uint32_t regs[4];
    if (!cpuid(device, 1, regs)) {
        warn_at(0, "ioctl()");
        return false;
    }
    // Signature 0x00100f42 has base family 0xf and extended family 0x01, which add up to 0x10.
    uint32_t family = ((regs[0] >> 8) & 0xf) + ((regs[0] >> 20) & 0xff);
    return family >= 0x10;
}

bool is_via_cpu(host::CpuDevice& device) { return vendor_is(device, "CentaurHauls"); }

// probe borrows a device that is already open; update gets the device by name and opens it itself,
// once per file.
struct UpdateHandler {
    bool (*probe)(host::CpuDevice& device);
    void (*update)(const char* device, const char* path);
};

// The first probe that matches wins. is_amd_cpu also accepts family 0x10 and later, so the amd10h
// entry has to stay ahead of it.
constexpr UpdateHandler HANDLERS[] = {
    {is_intel_cpu, intel_update},
    {is_amd10h_cpu, amd10h_update},
    {is_amd_cpu, amd_update},
    {is_via_cpu, via_update},
};

// Offers each regular file in the directory to the handler, in the order readdir returns them; the
// handler decides whether a file fits. An unreadable directory is skipped, with a message only
// from -v on.
void update_from_directory(const char* device, const char* directory, const UpdateHandler& handler)
{
    DIR* dir = opendir(directory);
    if (dir == nullptr) {
        warnx_at(1, "skipping directory %s: not accessible", directory);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '\0')
            continue;
        char path[1024];
        int length = std::snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
        // snprintf returns the length it needed without the NUL, so 1024 already means the path
        // was cut.
        if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
            warnx_at(0, "skipping %s, buffer too short", entry->d_name);
            continue;
        }
        // A directory entry that is a regular file itself (not a link)
        // needs no status call to tell.
        struct stat st = {};
        // Links and entries of unknown type go through stat, which follows links, so a link to a
        // regular file is accepted. "." and ".." drop out below as directories.
        if (entry->d_type == DT_REG)
            st.st_mode = S_IFREG;
        else if (stat(path, &st) < 0) {
            warn_at(0, "stat(%s)", path);
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            warnx_at(2, "skipping %s: is a directory", path);
            continue;
        }
        // Devices, FIFOs and sockets are no microcode files; opening one
        // could block or act on a device.
        if (!S_ISREG(st.st_mode)) {
            warnx_at(2, "skipping %s: not a regular file", path);
            continue;
        }
        handler.update(device, path);
    }
    if (closedir(dir) < 0)
        warn_at(0, "closedir(%s)", directory);
}

// Chooses one handler for the processor and runs it over all data directories. Handlers return
// nothing, so a file that fails to load does not change the result; 1 means the device could not
// be opened or no handler matched.
int run_updates(const char* device)
{
    host::CpuDevice dev;
    if (dev.open(device, O_RDONLY) < 0) {
        warn_at(0, "error opening %s for reading", device);
        return 1;
    }
    const UpdateHandler* handler = nullptr;
    for (const UpdateHandler& h : HANDLERS) {
        if (h.probe(dev)) {
            handler = &h;
            break;
        }
    }
    if (handler == nullptr) {
        warnx_at(0, "cannot find the appropriate handler for device");
        return 1;
    }
    // The probes are done, and the handlers reopen the device by name for reading and writing.
    dev.close();
    for (const DataDir* dir = settings.data_dirs; dir != nullptr; dir = dir->next)
        update_from_directory(device, dir->path, *handler);
    return 0;
}

} // namespace

// Collects the options first and acts afterwards, so their order matters only for repeated -d and
// for the last -i or -m. The operand after the options is the device.
int main(int argc, char* argv[])
{
    add_data_dir(DEFAULT_DATADIR);
    int c;
    while ((c = host::getopt(argc, argv, "d:hi:m:uv")) != -1) {
        switch (c) {
        case 'd': add_data_dir(host::optarg); break;
        case 'i':
            settings.mode |= MODE_CPUID;
            settings.operation = host::optarg;
            break;
        case 'm':
            settings.mode |= MODE_MSR;
            settings.operation = host::optarg;
            break;
        case 'u': settings.mode |= MODE_UPDATE; break;
        case 'v': verbosity++; break;
        default: usage();
        }
    }
    if (host::optind >= argc)
        usage();
    const char* device = argv[host::optind];
    // Exactly one kind of operation must be chosen; a mode of 0 or a mix of bits ends in usage().
    if (settings.mode != MODE_CPUID && settings.mode != MODE_MSR && settings.mode != MODE_UPDATE)
        usage();

    int status;
    if (settings.mode == MODE_CPUID) {
        if (std::strchr(settings.operation, ',') != nullptr)
            status = do_cpuid_count(device, settings.operation);
        else
            status = do_cpuid(device, settings.operation);
    } else if (settings.mode == MODE_MSR) {
        status = do_msr(device, settings.operation);
    } else {
        status = run_updates(device);
    }
    free_data_dirs();
    return host::finish_stdout(status == 0 ? 0 : 1);
}
