// AMD microcode containers (family 0x10 and later): an equivalence table
// that maps processor signatures to equivalence ids, then patch sections.

#include "coretune.h"

namespace coretune {

namespace {

constexpr uint32_t CONTAINER_MAGIC = 0x00414d44; // "DMA\0"
constexpr uint32_t SECTION_EQUIV_TABLE = 0;
constexpr uint32_t SECTION_PATCH = 1;
constexpr uint64_t CONTAINER_HEADER_SIZE = 12;
constexpr uint64_t SECTION_HEADER_SIZE = 8;
constexpr uint64_t EQUIV_ENTRY_SIZE = 16;
constexpr uint64_t PATCH_HEADER_SIZE = 64;
// Read once to learn the running level and again after the update to confirm it.
constexpr uint32_t PATCH_LEVEL_MSR = 0x8b;

} // namespace

// Picks the newest patch for this processor out of a container. out is written only on
// AMD10H_SELECTED, and its image then points into data, so the mapping has to outlive the
// selection. AMD10H_NONE means the container is well formed but holds nothing newer. The walk goes
// to the end even after a match, so a malformed later section rejects the whole file.
Amd10hResult amd10h_select(const uint8_t* data, size_t size, const Amd10hCpu& cpu, const char* path, Selection* out)
{
    if (size < CONTAINER_HEADER_SIZE) {
        warnx_at(2, "file too short: %s", path);
        return AMD10H_REJECTED;
    }
    if (load32(data) != CONTAINER_MAGIC) {
        warnx_at(2, "%s is not a valid amd firmware: bad magic", path);
        return AMD10H_REJECTED;
    }
    if (load32(data + 4) != SECTION_EQUIV_TABLE) {
        warnx_at(2, "%s is not a valid amd firmware: first section is not CPU equivalence table", path);
        return AMD10H_REJECTED;
    }
    uint64_t table_size = load32(data + 8);
    if (table_size == 0) {
        warnx_at(2, "%s is not a valid amd firmware: first section is empty", path);
        return AMD10H_REJECTED;
    }
    // size is at least 12 here, so the subtraction cannot wrap, and the table is known to lie
    // inside the file before it is read.
    if (table_size > size - CONTAINER_HEADER_SIZE) {
        warnx_at(2, "%s is not a valid amd firmware: file is truncated", path);
        return AMD10H_REJECTED;
    }
    if (table_size < EQUIV_ENTRY_SIZE) {
        warnx_at(2, "%s is not a valid amd firmware: first section is too short", path);
        return AMD10H_REJECTED;
    }

    // Whole entries only, up to a zero signature or the end of the section.
    const uint8_t* table = data + CONTAINER_HEADER_SIZE;
    uint16_t equiv_id = 0;
    bool found = false;
    // A table of 40 bytes yields entries at 0 and 16; the last 8 bytes are left unread.
    for (uint64_t at = 0; at + EQUIV_ENTRY_SIZE <= table_size; at += EQUIV_ENTRY_SIZE) {
        uint32_t signature = load32(table + at);
        if (signature == 0)
            break;
        // The first matching entry wins. Its equivalence id, the 16 bits at offset 12, is what
        // patches are matched by below.
        if (signature == cpu.signature) {
            equiv_id = load16(table + at + 12);
            found = true;
            break;
        }
    }
    if (found)
        warnx_at(3, "equiv_id: %x", equiv_id);
    // An id of zero counts as no match, even when the signature was listed.
    if (!found || equiv_id == 0) {
        warnx_at(2, "CPU is not found in the equivalence table");
        return AMD10H_REJECTED;
    }

    // Every section size is checked against what remains before the
    // section is read, and each step moves forward by at least 72 bytes.
    uint64_t at = CONTAINER_HEADER_SIZE + table_size;
    // Starting from the running level means only a strictly higher revision can be chosen. At
    // level 0x20, patches 0x1f, 0x25 and 0x22 leave 0x25 selected, and a lone 0x20 selects
    // nothing.
    uint32_t best = cpu.patch_level;
    const uint8_t* selected = nullptr;
    uint64_t selected_size = 0;
    // at never passes size, because the table and each section were checked to fit, so this
    // unsigned difference cannot wrap.
    while (size - at >= SECTION_HEADER_SIZE) {
        uint32_t type = load32(data + at);
        uint64_t section_size = load32(data + at + 4);
        if (type != SECTION_PATCH) {
            warnx_at(2, "%s is not a valid amd firmware: section has incorret type", path);
            return AMD10H_REJECTED;
        }
        if (section_size > size - at - SECTION_HEADER_SIZE) {
            warnx_at(2, "%s is not a valid amd firmware: file is truncated", path);
            return AMD10H_REJECTED;
        }
        // The fields read below reach up to offset 26 of the patch, so a full 64-byte header must
        // be present first.
        if (section_size < PATCH_HEADER_SIZE) {
            warnx_at(2, "%s is not a valid amd firmware: section is too short", path);
            return AMD10H_REJECTED;
        }
        const uint8_t* patch = data + at + SECTION_HEADER_SIZE;
        uint32_t revision = load32(patch + 4);
        if (load16(patch + 24) == equiv_id && revision > best) {
            best = revision;
            selected = patch;
            selected_size = section_size;
            // This only warns; the patch stays selected.
            if (load32(patch + 16) != 0 || load32(patch + 20) != 0)
                warnx_at(2, "Chipset-specific microcode is not supported");
            warnx_at(3, "selecting revision: %x", revision);
        }
        at += SECTION_HEADER_SIZE + section_size;
    }
    // The loop also stops with 1 to 7 bytes left, too few for a section header; such a tail
    // rejects the file.
    if (at != size) {
        warnx_at(2, "%s is not a valid amd firmware: file is truncated", path);
        return AMD10H_REJECTED;
    }
    if (selected == nullptr)
        return AMD10H_NONE;
    // The image starts at the patch header and leaves out the 8-byte section header.
    out->image = selected;
    out->size = static_cast<size_t>(selected_size);
    out->revision = best;
    return AMD10H_SELECTED;
}

// Handles one file: identify the processor, map and select, update, then read the level back. The
// level is read afresh on each call, so a later file is measured against what an earlier one has
// loaded.
void amd10h_update(const char* device, const char* path)
{
    UpdateFile file(device, path);
    if (!file.open_device())
        return;
    uint32_t regs[4];
    if (!cpuid(file.device, 1, regs)) {
        warn_at(0, "ioctl()");
        return;
    }
    uint64_t patch_level;
    if (!read_msr(file.device, PATCH_LEVEL_MSR, &patch_level)) {
        warn_at(0, "ioctl(%s)", device);
        return;
    }
    // The cast keeps the low 32 bits of the register, as does the comparison at the end.
    Amd10hCpu cpu = {regs[0], static_cast<uint32_t>(patch_level)};
    uint32_t signature = cpu.signature;
    warnx_at(1, "found cpu family %#x model %#x stepping %#x extfamily %#x extmodel %#x.", (signature >> 8) & 0xf,
             (signature >> 4) & 0xf, signature & 0xf, (signature >> 20) & 0xff, (signature >> 16) & 0xf);
    warnx_at(1, "microcode revision %#x", cpu.patch_level);

    if (!file.map(CONTAINER_HEADER_SIZE))
        return;
    Selection selection;
    Amd10hResult result = amd10h_select(file.data, file.size, cpu, path, &selection);
    if (result == AMD10H_REJECTED)
        return;
    // With nothing selected the level should be unchanged, so the check at the end runs in that
    // case too.
    uint32_t expected = cpu.patch_level;
    if (result == AMD10H_SELECTED) {
        warnx_at(1, "selected ucode size is %zu", selection.size);
        if (!file.update(selection.image, selection.size, "%s: updating cpu %s to revision %#x... ", path, device,
                         selection.revision))
            return;
        expected = selection.revision;
    }
    if (!read_msr(file.device, PATCH_LEVEL_MSR, &patch_level)) {
        warn_at(0, "ioctl(%s)", device);
        return;
    }
    // Level 0 makes a mismatch show even without -v.
    if (static_cast<uint32_t>(patch_level) != expected)
        warnx_at(0, "revision after update %#x", static_cast<uint32_t>(patch_level));
}

} // namespace coretune
