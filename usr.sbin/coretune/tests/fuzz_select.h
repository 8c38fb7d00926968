// One run of a vendor's validation over arbitrary bytes, with a CPU whose
// identity is taken from the bytes themselves (so that matching files are
// common). Aborts when a selected image lies outside the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "coretune.h"

namespace coretune_fuzz {

using namespace coretune;

inline uint32_t field(const uint8_t* data, size_t size, size_t at) { return at + 4 <= size ? load32(data + at) : 0; }

inline void check(const uint8_t* data, size_t size, const Selection& s)
{
    if (s.image < data || s.size > size || s.image - data > static_cast<ptrdiff_t>(size - s.size))
        std::abort();
}

inline void run_intel(const uint8_t* data, size_t size)
{
    // The signature of the header, or of the table's first entry when the
    // date's low bit is set; the platform from the date's second byte.
    uint32_t data_size = field(data, size, 28) == 0 ? 2000 : field(data, size, 28);
    uint32_t signature = field(data, size, 12);
    if (field(data, size, 8) & 1)
        signature = field(data, size, 48 + uint64_t(data_size) + 20);
    IntelCpu cpu = {signature, 1u << ((field(data, size, 8) >> 8) & 7), static_cast<int32_t>(field(data, size, 4) - 1)};
    Selection s;
    if (intel_select(data, size, cpu, "fuzz", &s))
        check(data, size, s);
}

inline void run_amd(const uint8_t* data, size_t size)
{
    Selection s;
    if (amd_select(data, size, field(data, size, 24), "fuzz", &s))
        check(data, size, s);
}

inline void run_amd10h(const uint8_t* data, size_t size)
{
    Amd10hCpu cpu = {field(data, size, 12), field(data, size, 16) & 0xff};
    Selection s;
    if (amd10h_select(data, size, cpu, "fuzz", &s) == AMD10H_SELECTED)
        check(data, size, s);
}

inline void run_via(const uint8_t* data, size_t size)
{
    ViaCpu cpu = {field(data, size, 12), static_cast<int32_t>(field(data, size, 4) - 1)};
    Selection s;
    if (via_select(data, size, cpu, "fuzz", &s))
        check(data, size, s);
}

} // namespace coretune_fuzz
