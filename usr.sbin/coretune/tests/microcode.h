// Builders for microcode files of each vendor format and for simulated CPUs,
// for the tests, the seed files of the fuzz targets and the benchmark.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace microcode {

inline void put32(std::string& s, size_t at, uint32_t v)
{
    if (s.size() < at + 4)
        s.resize(at + 4, '\0');
    for (int i = 0; i < 4; i++)
        s[at + i] = static_cast<char>(v >> (8 * i));
}

inline void put16(std::string& s, size_t at, uint16_t v)
{
    if (s.size() < at + 2)
        s.resize(at + 2, '\0');
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

inline uint32_t get32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

inline uint32_t sum_words(const std::string& s, size_t from, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= size; i += 4)
        sum += get32(s, from + i);
    return sum;
}

// Bytes that differ from file to file.
inline std::string pattern(size_t size, uint32_t seed)
{
    std::string s(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

inline uint64_t fnv1a(const std::string& s)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : s) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

inline std::string hex(uint64_t v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

// The device's log line for an image.
inline std::string update_line(const std::string& image)
{
    char text[64];
    std::snprintf(text, sizeof text, "update %zu %016llx", image.size(), static_cast<unsigned long long>(fnv1a(image)));
    return text;
}

struct Intel {
    uint32_t signature = 0x306c3;
    uint32_t flags = 0x2;
    int32_t revision = 5;
    uint32_t data_size = 64;     // bytes of update data
    bool zero_data_size = false; // write 0 (then data_size must be 2000)
    uint32_t version = 1;        // header version
    uint32_t loader = 1;         // loader revision
    bool bad_checksum = false;
    std::vector<std::pair<uint32_t, uint32_t>> extended; // signature, flags
    bool with_table = false;                             // a table even without entries
    int64_t count = -1;                                  // the table's entry count, when not the real one
    bool bad_table_checksum = false;
    int64_t table_sum_size = -1; // the bytes the table's checksum covers, when not the whole table
    uint32_t seed = 1;
};

inline std::string intel(const Intel& f)
{
    std::string s(48, '\0');
    put32(s, 0, f.version);
    put32(s, 4, static_cast<uint32_t>(f.revision));
    put32(s, 8, 0x20260101);
    put32(s, 12, f.signature);
    put32(s, 20, f.loader);
    put32(s, 24, f.flags);
    put32(s, 28, f.zero_data_size ? 0 : f.data_size);
    s += pattern(f.data_size, f.seed);
    std::string table;
    if (f.with_table || !f.extended.empty()) {
        table.assign(20, '\0');
        put32(table, 0, f.count >= 0 ? static_cast<uint32_t>(f.count) : static_cast<uint32_t>(f.extended.size()));
        for (auto [signature, flags] : f.extended) {
            size_t at = table.size();
            put32(table, at, signature);
            put32(table, at + 4, flags);
            put32(table, at + 8, 0);
        }
        size_t summed = f.table_sum_size >= 0 ? static_cast<size_t>(f.table_sum_size) : table.size();
        put32(table, 4, 0u - sum_words(table, 0, summed) + (f.bad_table_checksum ? 1 : 0));
    }
    put32(s, 32, table.empty() ? 0 : static_cast<uint32_t>(48 + f.data_size + table.size()));
    put32(s, 16, 0u - sum_words(s, 0, s.size()) + (f.bad_checksum ? 1 : 0));
    return s + table;
}

// What the device gets from an Intel or VIA file.
inline std::string intel_image(const std::string& file)
{
    uint32_t size = get32(file, 28);
    return file.substr(48, size == 0 ? 2000 : size);
}

struct Amd {
    uint32_t signature = 0x40f32;
    uint32_t marker = 0xaaaaaa01;
    size_t body = 64; // bytes after the header
    bool bad_checksum = false;
    uint32_t seed = 2;
};

inline std::string amd(const Amd& f)
{
    std::string s(64, '\0');
    put32(s, 24, f.signature);
    put32(s, 28, f.marker);
    s += pattern(f.body, f.seed);
    put32(s, 12, sum_words(s, 64, f.body) + (f.bad_checksum ? 1 : 0));
    return s;
}

struct Patch {
    uint16_t equiv_id = 0x1010;
    uint32_t revision = 0x20;
    uint32_t size = 64; // the section's size: header and body
    uint32_t type = 1;
    uint32_t northbridge = 0;
    uint32_t southbridge = 0;
    uint32_t seed = 3;
};

inline std::string patch_bytes(const Patch& p)
{
    std::string s = pattern(p.size, p.seed);
    if (p.size >= 26) {
        put32(s, 4, p.revision);
        put32(s, 16, p.northbridge);
        put32(s, 20, p.southbridge);
        put16(s, 24, p.equiv_id);
    }
    return s;
}

struct Container {
    std::vector<std::pair<uint32_t, uint16_t>> table = {{0x800f12, 0x1010}}; // signature, equivalence id
    bool terminated = true;                                                  // a zero entry after the table
    std::vector<Patch> patches = {Patch{}};
    uint32_t magic = 0x00414d44;
    uint32_t first_type = 0;
    int64_t table_size = -1; // the field, when not the real size
    std::string trailing;    // bytes after the last section
};

inline std::string container(const Container& c)
{
    std::string table;
    for (auto [signature, id] : c.table) {
        size_t at = table.size();
        put32(table, at, signature);
        put32(table, at + 4, 0);
        put32(table, at + 8, 0);
        put16(table, at + 12, id);
        put16(table, at + 14, 0);
    }
    if (c.terminated)
        table += std::string(16, '\0');
    std::string s(12, '\0');
    put32(s, 0, c.magic);
    put32(s, 4, c.first_type);
    put32(s, 8, c.table_size >= 0 ? static_cast<uint32_t>(c.table_size) : static_cast<uint32_t>(table.size()));
    s += table;
    for (const Patch& p : c.patches) {
        size_t at = s.size();
        put32(s, at, p.type);
        put32(s, at + 4, p.size);
        s += patch_bytes(p);
    }
    return s + c.trailing;
}

struct Via {
    uint32_t marker = 0x53415252;
    int32_t revision = 5;
    uint32_t signature = 0x6f8;
    uint32_t loader = 1;
    uint32_t data_size = 64;
    int64_t total_size = -1; // the field, when not data size + 48
    bool bad_checksum = false;
    uint32_t seed = 4;
};

inline std::string via(const Via& f)
{
    std::string s(48, '\0');
    put32(s, 0, f.marker);
    put32(s, 4, static_cast<uint32_t>(f.revision));
    put32(s, 12, f.signature);
    put32(s, 20, f.loader);
    put32(s, 28, f.data_size);
    put32(s, 32, f.total_size >= 0 ? static_cast<uint32_t>(f.total_size) : f.data_size + 48);
    s += pattern(f.data_size, f.seed);
    put32(s, 16, 0u - sum_words(s, 0, s.size()) + (f.bad_checksum ? 1 : 0));
    return s;
}

// Simulated CPUs ---------------------------------------------------------------

// CPUID leaf 0 with a vendor string (EBX, EDX, ECX hold its three parts).
inline std::string vendor_line(const char vendor[13])
{
    auto word = [&](int at) {
        return uint32_t(uint8_t(vendor[at])) | uint32_t(uint8_t(vendor[at + 1])) << 8 |
               uint32_t(uint8_t(vendor[at + 2])) << 16 | uint32_t(uint8_t(vendor[at + 3])) << 24;
    };
    return "cpuid 0 0x16 " + hex(word(0)) + " " + hex(word(8)) + " " + hex(word(4)) + "\n";
}

// A CPU with the identity the handlers read: signature, platform number
// (register 0x17) and revision (high half of 0x8b, or its low half for
// `amd_patch_level`).
inline std::string cpu(const char* vendor, uint32_t signature, uint32_t revision_high, uint32_t platform = 1,
                       uint32_t patch_level = 0)
{
    return vendor_line(vendor) + "cpuid 1 " + hex(signature) + " 0 0 0\n" + "msr 17 " + hex(uint64_t(platform) << 50) +
           "\n" + "msr 8b " + hex(uint64_t(revision_high) << 32 | patch_level) + "\n";
}

// After loading `image`, the CPU reports `value` in register 0x8b.
inline std::string on_update(const std::string& image, uint64_t value)
{
    char text[96];
    std::snprintf(text, sizeof text, "on-update %016llx msr 8b %llx\n", static_cast<unsigned long long>(fnv1a(image)),
                  static_cast<unsigned long long>(value));
    return text;
}

} // namespace microcode
