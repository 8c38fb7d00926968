// AMD single-patch microcode files (CPUs before family 0x10): a 64-byte
// header and a patch body; the whole file is the image.

#include "coretune.h"

namespace coretune {

namespace {

constexpr uint64_t HEADER_SIZE = 64;

} // namespace

bool amd_select(const uint8_t* data, size_t size, uint32_t signature, const char* path, Selection* out)
{
    if (size < HEADER_SIZE) {
        warnx_at(2, "file too short: %s", path);
        return false;
    }
    if ((load32(data + 28) & 0xffffff00) != 0xaaaaaa00) {
        warnx_at(2, "%s is not a valid amd firmware: version mismatch", path);
        return false;
    }
    if (sum_words(data + HEADER_SIZE, size - HEADER_SIZE) != load32(data + 12)) {
        warnx_at(2, "%s: update data checksum invalid", path);
        return false;
    }
    if (load32(data + 24) != signature)
        return false;
    out->image = data;
    out->size = size;
    out->revision = 0;
    return true;
}

void amd_update(const char* device, const char* path)
{
    UpdateFile file(device, path);
    if (!file.open_device())
        return;
    uint32_t regs[4];
    if (!cpuid(file.device, 1, regs)) {
        warn_at(0, "ioctl()");
        return;
    }
    uint32_t signature = regs[0];
    warnx_at(2, "found cpu family %#x model %#x stepping %#x extfamily %#x extmodel %#x.", (signature >> 8) & 0xf,
             (signature >> 4) & 0xf, signature & 0xf, (signature >> 20) & 0xff, (signature >> 16) & 0xf);
    if (!file.map(HEADER_SIZE))
        return;
    Selection selection;
    if (!amd_select(file.data, file.size, signature, path, &selection))
        return;
    // No revision check: a matching file is loaded on every run.
    file.update(selection.image, selection.size, "%s: updating cpu %s... ", path, device);
}

} // namespace coretune
