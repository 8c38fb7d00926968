// Writes the seed files of the fuzz targets: one valid file of each layout
// each vendor format knows, below DIR/intel, DIR/amd, DIR/amd10h, DIR/via.
//     coretune_make_seeds usr.sbin/coretune/tests/seeds
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "microcode.h"

using namespace microcode;

namespace {

// Builds each file in memory with the microcode.h builders and writes it through one helper, which
// makes the vendor directory if needed, reports a failure with perror and returns 1. main combines
// those results, so a failed file does not stop the others but still makes the exit status 1.
int put(const std::string& dir, const char* name, const std::string& bytes)
{
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // Output is buffered, so a full disk may show only when fclose flushes it; its result counts
    // as much as that of fwrite.
    if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fputs("usage: coretune_make_seeds dir\n", stderr);
        return 2;
    }
    std::string top = argv[1];
    // mkdir makes one level only, so the top directory must come before the vendor directories.
    mkdir(top.c_str(), 0755);
    int status = 0;
    status |= put(top + "/intel", "plain", intel({}));
    status |= put(top + "/intel", "default-size", intel({.data_size = 2000, .zero_data_size = true}));
    status |=
        put(top + "/intel", "extended", intel({.signature = 0x906ea, .extended = {{0x406e3, 0x2}, {0x306c3, 0x6}}}));
    // 61 data bytes put the table at offset 109, which is not word-aligned.
    status |= put(top + "/intel", "odd-size-extended", intel({.data_size = 61, .extended = {{0x306c3, 0x2}}}));
    status |= put(top + "/amd", "plain", amd({}));
    status |= put(top + "/amd", "odd-size", amd({.body = 66}));
    Container three = {.patches = {Patch{.revision = 0x10, .seed = 1}, Patch{.revision = 0x30, .seed = 2},
                                   Patch{.revision = 0x20, .seed = 3}}};
    status |= put(top + "/amd10h", "three-patches", container(three));
    status |= put(top + "/amd10h", "unterminated",
                  container({.table = {{0x100f22, 0x2020}, {0x800f12, 0x1010}}, .terminated = false}));
    status |= put(top + "/amd10h", "chipset", container({.patches = {Patch{.size = 200, .northbridge = 0x1022}}}));
    status |= put(top + "/via", "plain", via({}));
    status |= put(top + "/via", "empty-data", via({.data_size = 0}));
    return status;
}
