// VIA microcode files: a 48-byte header shaped like Intel's, with its own
// marker, and the update data.

#include "coretune.h"

namespace coretune {

namespace {

constexpr uint64_t HEADER_SIZE = 48;
constexpr uint32_t VIA_MARKER = 0x53415252; // "RRAS"

} // namespace

bool via_select(const uint8_t* data, size_t size, const ViaCpu& cpu, const char* path, Selection* out)
{
    // This check has to come first: the fields read below reach up to byte 35, inside the 48 bytes
    // it guarantees.
    if (size < HEADER_SIZE) {
        warnx_at(2, "file too short: %s", path);
        return false;
    }
    if (load32(data) != VIA_MARKER || load32(data + 20) != 1) {
        warnx_at(2, "%s is not a valid via firmware: version mismatch", path);
        return false;
    }
    uint64_t data_size = load32(data + 28);
    uint64_t total_size = load32(data + 32);
    // Both sizes are held in 64 bits so the addition cannot wrap: a data size of 0xffffffff plus
    // 48 would come out as 47 in 32 bits and pass.
    if (total_size > size || data_size + HEADER_SIZE > size) {
        warnx_at(2, "file too short: %s", path);
        return false;
    }
    // The sum runs over header and data together, and only after the bounds check, since data_size
    // comes from the file.
    if (sum_words(data, data_size + HEADER_SIZE) != 0) {
        warnx_at(2, "%s: update data checksum invalid", path);
        return false;
    }
    // A file for another processor is refused without a message.
    if (load32(data + 12) != cpu.signature)
        return false;
    auto revision = static_cast<int32_t>(load32(data + 4));
    // An equal revision counts as up to date, while a file of revision 0 skips the comparison and
    // is selected whatever the processor runs.
    if (revision != 0 && cpu.revision >= revision) {
        warnx_at(1, "skipping %s of rev %#x: up to date", path, static_cast<unsigned>(revision));
        return false;
    }
    // The image points into the caller's buffer, so that buffer must outlive the selection.
    out->image = data + HEADER_SIZE;
    out->size = static_cast<size_t>(data_size);
    out->revision = static_cast<uint32_t>(revision);
    return true;
}

void via_update(const char* device, const char* path)
{
    UpdateFile file(device, path);
    if (!file.open_device())
        return;
    IntelStyleId id;
    if (!read_intel_style_id(file.device, device, &id))
        return;
    ViaCpu cpu = {id.signature, id.revision};
    if (!file.map(HEADER_SIZE))
        return;
    Selection selection;
    if (!via_select(file.data, file.size, cpu, path, &selection))
        return;
    file.update(selection.image, selection.size, "%s: updating cpu %s from rev %#x to rev %#x... ", path, device,
                static_cast<unsigned>(cpu.revision), selection.revision);
}

} // namespace coretune
