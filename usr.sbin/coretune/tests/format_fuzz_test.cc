// A bounded random-input pass over each vendor's validation for every
// build: mutated valid files, with their length fields set to edge values,
// are placed so that they end at an inaccessible page. A read past the end
// of a file faults even without the sanitizer; a selected image outside the
// file aborts.
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "fuzz_select.h"
#include "microcode.h"

using namespace microcode;

namespace {

// Bytes followed directly by a page that cannot be read.
class GuardedBytes {
public:
    // Places the copy so that its last byte is directly before the inaccessible page. With
    // 4096-byte pages, 100 bytes take a span of 8192 and start at offset 3996, so index 100 falls
    // on offset 4096, the first guarded byte. Empty input gets the guard page alone, and data()
    // then points at its start.
    explicit GuardedBytes(const std::string& bytes)
    {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes.size() + page - 1) / page * page + page;
        void* region = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED)
            throw std::runtime_error("mmap");
        base_ = static_cast<uint8_t*>(region);
        mprotect(base_ + span_ - page, page, PROT_NONE);
        data_ = base_ + span_ - page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    ~GuardedBytes() { munmap(base_, span_); }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t span_ = 0;
    size_t size_ = 0;
};

// Applies one to four random edits to its own copy of a seed: a changed byte, an edge value in
// some word, a cut, an appended run of one byte, or an edge value in one of the first ten words.
std::string mutate(std::mt19937& rng, std::string s)
{
    // The values tied to the size use the length before the first edit, so after a cut they can
    // point past the new end.
    const uint32_t edges[] = {0,
                              1,
                              8,
                              12,
                              16,
                              20,
                              48,
                              64,
                              0x7fffffff,
                              0x80000000,
                              0xfffffff0,
                              0xfffffff8,
                              0xffffffff,
                              static_cast<uint32_t>(s.size()),
                              static_cast<uint32_t>(s.size() - 12),
                              static_cast<uint32_t>(s.size() - 48),
                              static_cast<uint32_t>(s.size() + 4)};
    int edits = 1 + static_cast<int>(rng() % 4);
    // A cut can leave nothing, and the edits take remainders by the size, so an empty string ends
    // the loop.
    for (int k = 0; k < edits && !s.empty(); k++) {
        switch (rng() % 5) {
        case 0: s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255); break;
        case 1:
            // With fewer than four bytes there is no whole word to pick, and the remainder would
            // divide by zero.
            if (s.size() >= 4)
                put32(s, (rng() % (s.size() / 4)) * 4, edges[rng() % (sizeof edges / sizeof *edges)]);
            break;
        case 2: s.resize(rng() % (s.size() + 1)); break;
        case 3: s += std::string(1 + rng() % 40, static_cast<char>(rng())); break;
        default:
            // A length field among the first words of a header or section.
            if (s.size() >= 40)
                put32(s, 4 * (rng() % 10), edges[rng() % (sizeof edges / sizeof *edges)]);
            break;
        }
    }
    return s;
}

// Runs each seed once as it stands and then 6000 mutated ones. Nothing is compared: a failure is a
// fault at the guard page or an abort in the run function. The fixed seed makes a build repeat the
// same inputs.
void exercise(const std::vector<std::string>& seeds, void (*run)(const uint8_t*, size_t), uint32_t seed)
{
    std::mt19937 rng(seed);
    for (const std::string& s : seeds) {
        GuardedBytes exact(s);
        run(exact.data(), exact.size());
    }
    for (int round = 0; round < 6000; round++) {
        GuardedBytes bytes(mutate(rng, seeds[rng() % seeds.size()]));
        run(bytes.data(), bytes.size());
    }
}

TEST(FormatFuzz, Intel)
{
    // The builder's date 0x20260101 has its low bit set, so run_intel takes the CPU's signature
    // from the first table entry. In the third seed that is offset 48 + 64 + 20 = 132, holding
    // 0x406e3, which the header does not name.
    exercise({intel({}), intel({.data_size = 2000, .zero_data_size = true}),
              intel({.signature = 0x906ea, .extended = {{0x406e3, 0x2}, {0x306c3, 0x6}}}),
              intel({.data_size = 61, .extended = {{0x306c3, 0x2}}})},
             coretune_fuzz::run_intel, 1);
}

TEST(FormatFuzz, AmdSinglePatch) { exercise({amd({}), amd({.body = 66})}, coretune_fuzz::run_amd, 2); }

TEST(FormatFuzz, AmdContainer)
{
    // The highest revision is in the middle, so neither the first nor the last patch is the
    // newest.
    Container three = {.patches = {Patch{.revision = 0x10, .seed = 1}, Patch{.revision = 0x30, .seed = 2},
                                   Patch{.revision = 0x20, .seed = 3}}};
    exercise({container(three), container({.table = {{0x100f22, 0x2020}, {0x800f12, 0x1010}}, .terminated = false}),
              container({.patches = {Patch{.size = 200, .northbridge = 0x1022}}})},
             coretune_fuzz::run_amd10h, 3);
}

// The second seed is a bare 48-byte header, so the guard page begins where its data would.
TEST(FormatFuzz, Via) { exercise({via({}), via({.data_size = 0})}, coretune_fuzz::run_via, 4); }

} // namespace
