// coretune: CPUID, model-specific registers and microcode updates through
// the CPU-control device. What the entry point, the update driver and the
// vendor file handlers share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/cpuctl.h"
#include "host/fd.h"

namespace coretune {

// Raised by each -v; a message of level N is printed when verbosity >= N.
extern int verbosity;

// warnx and warn, printed only at `level` or above.
void warnx_at(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warn_at(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Little-endian fields of a microcode file, read bytewise so that any
// offset is fine.
inline uint32_t load32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The 32-bit wrapping sum of the whole 32-bit words of `size` bytes. The
// words are copied out as they are, which is their little-endian value on
// this host; four lanes at a time let the compiler add them in vectors.
static_assert(std::endian::native == std::endian::little);
inline uint32_t sum_words(const uint8_t* data, uint64_t size)
{
    uint64_t words = size / 4;
    uint32_t lane[4] = {0, 0, 0, 0};
    uint64_t i = 0;
    for (; i + 4 <= words; i += 4) {
        uint32_t w[4];
        std::memcpy(w, data + 4 * i, sizeof w);
        lane[0] += w[0];
        lane[1] += w[1];
        lane[2] += w[2];
        lane[3] += w[3];
    }
    uint32_t sum = lane[0] + lane[1] + lane[2] + lane[3];
    for (; i < words; i++) {
        uint32_t w;
        std::memcpy(&w, data + 4 * i, sizeof w);
        sum += w;
    }
    return sum;
}

// The largest microcode file a handler maps. Real images are far smaller;
// the limit keeps a huge file from being summed or walked for ever.
inline constexpr uint64_t MAX_FILE_SIZE = 64ULL << 20;

// The update that a handler selected in a file.
struct Selection {
    const uint8_t* image = nullptr; // what the device gets
    size_t size = 0;
    uint32_t revision = 0; // the file's revision
};

// The steps every file handler shares: the device opened read-write, the
// file opened, checked and mapped, the update request, and on every return
// the mapping, the file and the device released.
class UpdateFile {
public:
    UpdateFile(const char* device, const char* path) : device_path(device), path(path) { }
    UpdateFile(const UpdateFile&) = delete;
    UpdateFile& operator=(const UpdateFile&) = delete;
    ~UpdateFile();

    // Opens the device read-write; false after reporting a failure.
    bool open_device();
    // Opens the file, checks its type and size (at least `minimum_size`,
    // at most MAX_FILE_SIZE) and maps it; false after reporting why not.
    bool map(uint64_t minimum_size);
    // Prints the "updating" text made from `format`, issues the update
    // request and prints its outcome. True when the request succeeded.
    bool update(const void* image, size_t size, const char* format, ...) __attribute__((format(printf, 4, 5)));

    const char* device_path;
    const char* path;
    host::CpuDevice device;
    const uint8_t* data = nullptr; // the mapping
    size_t size = 0;

private:
    host::UniqueFd fd_;
};

// CPUID and register reads for the identity steps; false after a failed
// request (errno set), which the caller reports in its own words.
bool cpuid(host::CpuDevice& device, uint32_t leaf, uint32_t out[4]);
bool read_msr(host::CpuDevice& device, uint32_t reg, uint64_t* value);

// The identity of an Intel-style CPU (Intel and VIA; in intel.cc): the CPUID signature,
// the platform-id register and the revision in the microcode register.
// Reports "ioctl(DEVICE)" and returns false when a request fails; otherwise
// prints the "found cpu type" line at level 2.
struct IntelStyleId {
    uint32_t signature;
    uint64_t platform_id;
    int32_t revision;
};
bool read_intel_style_id(host::CpuDevice& device, const char* name, IntelStyleId* id);

// The validation and selection of each vendor's file format: the mapped
// file, what the handler learnt about the CPU, and the path for messages.
struct IntelCpu {
    uint32_t signature;
    uint32_t platform; // the platform bit
    int32_t revision;
};
bool intel_select(const uint8_t* data, size_t size, const IntelCpu& cpu, const char* path, Selection* out);

bool amd_select(const uint8_t* data, size_t size, uint32_t signature, const char* path, Selection* out);

struct Amd10hCpu {
    uint32_t signature;
    uint32_t patch_level;
};
enum Amd10hResult { AMD10H_REJECTED, AMD10H_NONE, AMD10H_SELECTED };
Amd10hResult amd10h_select(const uint8_t* data, size_t size, const Amd10hCpu& cpu, const char* path, Selection* out);

struct ViaCpu {
    uint32_t signature;
    int32_t revision;
};
bool via_select(const uint8_t* data, size_t size, const ViaCpu& cpu, const char* path, Selection* out);

// The file handlers: each takes the device and a file, and reports what
// went wrong only by messages.
void intel_update(const char* device, const char* path);
void amd_update(const char* device, const char* path);
void amd10h_update(const char* device, const char* path);
void via_update(const char* device, const char* path);

} // namespace coretune
