// coretune_fixture data DIR   500 microcode files of every vendor, valid and
//                             not, about 50 MB in all
// coretune_fixture cpu FILE   the simulated Intel CPU they are applied to:
//                             revision 3, each valid Intel image raising it
//                             to its own revision (written before every run)
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "../../usr.sbin/coretune/tests/microcode.h"

using namespace microcode;

namespace {

// A multiple of 10, so file_of makes 50 files of each of its ten kinds.
constexpr int FILES = 500;
constexpr uint32_t SIGNATURE = 0x306c3;

// Between 60 and 140 KiB, a multiple of 4, 100 KiB on average.
uint32_t data_size_of(int i)
{
    // The product wraps modulo 2^32, which unsigned arithmetic defines, so repeated runs get the
    // same scattered sizes.
    uint32_t x = static_cast<uint32_t>(i) * 2654435761u;
    // For i = 0 the hash is 0 and the size 61440. The mask rounds down to a multiple of 4, so the
    // largest possible size is 143356.
    return (60 * 1024 + (x >> 8) % (80 * 1024)) & ~3u;
}

// The revision of the valid Intel file i (i % 10 == 0).
int32_t revision_of(int i) { return 10 + i / 10; }

// Both modes build their images here, so the simulated CPU is told about the same images that the
// data mode writes.
std::string valid_intel(int i)
{
    return intel({.signature = SIGNATURE,
                  .flags = 0x2,
                  .revision = revision_of(i),
                  .data_size = data_size_of(i),
                  .seed = static_cast<uint32_t>(i)});
}

std::string file_of(int i)
{
    uint32_t size = data_size_of(i);
    auto seed = static_cast<uint32_t>(i);
    switch (i % 10) {
    case 0: return valid_intel(i);
    case 1: return intel({.signature = SIGNATURE, .data_size = size, .bad_checksum = true, .seed = seed});
    case 2: return intel({.signature = 0x906ea, .data_size = size, .seed = seed});
    case 3:
        return intel(
            {.signature = 0x906ea, .revision = 6, .data_size = size, .extended = {{SIGNATURE, 0x2}}, .seed = seed});
    // Revision 2 lies below the revision 3 that the simulated CPU starts with.
    case 4: return intel({.signature = SIGNATURE, .revision = 2, .data_size = size, .seed = seed});
    case 5: return amd({.body = size, .seed = seed});
    case 6: {
        Container c;
        c.patches.clear();
        for (int k = 0; k < 4; k++)
            c.patches.push_back(Patch{.revision = static_cast<uint32_t>(k), .size = size / 4 & ~3u, .seed = seed + k});
        return container(c);
    }
    case 7: return via({.data_size = size, .seed = seed});
    case 8: return via({.data_size = size, .bad_checksum = true, .seed = seed});
    default: {
        std::string f = intel({.signature = SIGNATURE, .data_size = size, .seed = seed});
        return f.substr(0, f.size() - 100);
    }
    }
}

int write_file(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // fclose is part of the test because buffered bytes may fail to reach the disk only then.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fputs("usage: coretune_fixture data DIR | cpu FILE\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "data") == 0) {
        // The result is ignored so that an existing directory can be used again; if there is none,
        // the first write_file fails.
        mkdir(argv[2], 0755);
        for (int i = 0; i < FILES; i++) {
            char name[32];
            std::snprintf(name, sizeof name, "/ucode-%03d.bin", i);
            if (write_file(argv[2] + std::string(name), file_of(i)) != 0)
                return 1;
        }
        return 0;
    }
    std::string text = cpu("GenuineIntel", SIGNATURE, 3, 1);
    // Steps of 10 visit just the valid Intel files, whose revisions climb from 10 to 59. The cast
    // comes before the shift, so file 20 gives 12 << 32 in 64 bits.
    for (int i = 0; i < FILES; i += 10)
        text += on_update(intel_image(valid_intel(i)), uint64_t(revision_of(i)) << 32);
    return write_file(argv[2], text);
}
