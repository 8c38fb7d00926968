// Intel microcode files: a 48-byte header, the update data, and an optional
// extended signature table naming further processors the data fits.

#include <cerrno>

#include "coretune.h"

namespace coretune {

namespace {

// Picks out the update data in an Intel microcode file that suits one CPU and hands it to the
// CPU-control device. intel_update opens the device, reads the CPU's identity, maps the file and
// lets intel_select judge it; a failure at one step ends the run before an update is requested.
// intel_select settles sizes first, then checksums, processor match and revision. Its result
// points into the mapping, so the UpdateFile must outlive it.
constexpr uint64_t HEADER_SIZE = 48;
constexpr uint32_t DEFAULT_DATA_SIZE = 2000;
constexpr uint64_t EXT_HEADER_SIZE = 20;
constexpr uint64_t EXT_ENTRY_SIZE = 12;

// The flags are a mask of platforms, so one shared bit is enough: flags 0x6 fit a platform of 0x2
// or 0x4.
bool fits(uint32_t signature, uint32_t flags, const IntelCpu& cpu)
{
    return signature == cpu.signature && (flags & cpu.platform) != 0;
}

} // namespace

bool intel_select(const uint8_t* data, size_t size, const IntelCpu& cpu, const char* path, Selection* out)
{
    if (size < HEADER_SIZE) {
        warnx_at(2, "file too short: %s", path);
        return false;
    }
    if (load32(data) != 1 || load32(data + 20) != 1) {
        warnx_at(2, "%s is not a valid intel firmware: version mismatch", path);
        return false;
    }
    // Sizes are 32-bit fields; in 64 bits their sums cannot wrap.
    uint64_t data_size = load32(data + 28);
    if (data_size == 0)
        data_size = DEFAULT_DATA_SIZE;
    uint64_t total_size = load32(data + 32);
    if (total_size == 0)
        total_size = data_size + HEADER_SIZE;
    // Both tests are needed: the total size is the file's own claim and may be smaller than header
    // plus data.
    if (total_size > size || data_size + HEADER_SIZE > size) {
        warnx_at(2, "file too short: %s", path);
        return false;
    }
    if (sum_words(data, data_size + HEADER_SIZE) != 0) {
        warnx_at(2, "%s: update data checksum invalid", path);
        return false;
    }

    // The extended table lies within the total size, which lies within the
    // file; its entry count is checked against the total size before any
    // entry is read.
    const uint8_t* table = nullptr;
    uint64_t entries = 0;
    uint64_t table_offset = HEADER_SIZE + data_size;
    // A tail of 20 bytes or less has no room for an entry, so it is not read as a table.
    if (total_size > table_offset + EXT_HEADER_SIZE) {
        uint64_t count = load32(data + table_offset);
        uint64_t table_size = EXT_HEADER_SIZE + EXT_ENTRY_SIZE * count;
        if (table_offset + table_size > total_size) {
            // A bad table is reported but not fatal: entries stays 0 and the header's own
            // signature can still match.
            warnx_at(2, "%s: broken extended signature table", path);
        } else if (sum_words(data + table_offset, table_size) != 0) {
            warnx_at(2, "%s: extended signature table checksum invalid", path);
        } else {
            table = data + table_offset;
            entries = count;
        }
    }

    bool match = fits(load32(data + 12), load32(data + 24), cpu);
    for (uint64_t i = 0; !match && i < entries; i++) {
        const uint8_t* entry = table + EXT_HEADER_SIZE + EXT_ENTRY_SIZE * i;
        match = fits(load32(entry), load32(entry + 4), cpu);
    }
    if (!match)
        return false;

    auto revision = static_cast<int32_t>(load32(data + 4));
    if (cpu.revision >= revision) {
        warnx_at(1, "skipping %s of rev %#x: up to date", path, static_cast<unsigned>(revision));
        return false;
    }
    out->image = data + HEADER_SIZE;
    out->size = static_cast<size_t>(data_size);
    out->revision = static_cast<uint32_t>(revision);
    return true;
}

bool read_intel_style_id(host::CpuDevice& device, const char* name, IntelStyleId* id)
{
    uint32_t regs[4];
    uint64_t microcode;
    if (!cpuid(device, 1, regs) || !read_msr(device, 0x17, &id->platform_id) || !read_msr(device, 0x8b, &microcode)) {
        warn_at(0, "ioctl(%s)", name);
        return false;
    }
    id->signature = regs[0];
    id->revision = static_cast<int32_t>(microcode >> 32);
    // Signature 0x306c3 prints as type 0, family 0x6, model 0xc, stepping 0x3; the bits above the
    // type are left out.
    warnx_at(2, "found cpu type %#x family %#x model %#x stepping %#x.", (id->signature >> 12) & 3,
             (id->signature >> 8) & 0xf, (id->signature >> 4) & 0xf, id->signature & 0xf);
    return true;
}

void intel_update(const char* device, const char* path)
{
    UpdateFile file(device, path);
    if (!file.open_device())
        return;
    IntelStyleId id;
    if (!read_intel_style_id(file.device, device, &id))
        return;
    // Bits 50 to 52 hold a platform number from 0 to 7, turned here into one bit: number 1 gives
    // 0x2.
    IntelCpu cpu = {id.signature, 1u << ((id.platform_id >> 50) & 7), id.revision};

    if (!file.map(HEADER_SIZE))
        return;
    Selection selection;
    if (!intel_select(file.data, file.size, cpu, path, &selection))
        return;
    file.update(selection.image, selection.size, "%s: updating cpu %s from rev %#x to rev %#x... ", path, device,
                static_cast<unsigned>(cpu.revision), selection.revision);
}

} // namespace coretune
