// Fuzz target: DIRLIST_COLWIDTHS. The input is the variable's value (up to a
// NUL); the presets it gives must stay within the widths 18 digits allow.
// The program's file is built in with its main function renamed, so that
// the reader can be called.
#define main dirlist_main
#include "../dirlist.cc"
#undef main

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace dirlist;
    // One environment entry, rewritten in place: setenv would keep every
    // value it was ever given.
    static char entry[4096] = "DIRLIST_COLWIDTHS=";
    static bool placed = putenv(entry) == 0 || true;
    (void)placed;
    constexpr size_t NAME = sizeof "DIRLIST_COLWIDTHS=" - 1;
    std::string value(reinterpret_cast<const char*>(data),
                      size < sizeof entry - NAME - 1 ? size : sizeof entry - NAME - 1);
    value.resize(strlen(value.c_str()));
    memcpy(entry + NAME, value.c_str(), value.size() + 1);
    opt = Options{};
    opt.color = size > 0 && data[0] & 1;
    Presets p;
    bool read = read_presets(&p);
    if (read != !value.empty())
        __builtin_trap();
    constexpr uint64_t WIDEST = 999999999999999999u;
    if (p.inode > WIDEST || p.links > WIDEST || p.blocks < 0 || static_cast<uint64_t>(p.blocks) > WIDEST ||
        p.size < 0 || static_cast<uint64_t>(p.size) > WIDEST)
        __builtin_trap();
    return 0;
}
