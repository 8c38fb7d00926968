/*
 * Generates random version 4 UUIDs in batches and formats a UUID as lowercase text. The batch is
 * filled with random bytes first, and the fixed bits are then set in each record.
 */
#include "host/uuid.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>

namespace host {

int uuidgen(uuid* store, size_t count)
{
    auto* bytes = reinterpret_cast<unsigned char*>(store);
    size_t want = count * sizeof(uuid);
    size_t have = 0;
    // One request for the whole batch; the kernel may hand out large
    // requests in parts, so keep asking until the batch is full.
    while (have < want) {
        ssize_t got = getrandom(bytes + have, want - have, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // Part of the batch may already be overwritten when this fails.
            return -1;
        }
        have += static_cast<size_t>(got);
    }
    for (size_t i = 0; i < count; i++) {
        // The top four bits hold the version and the top two of the clock byte the variant: 0xabcd
        // becomes 0x4bcd, and 0xff becomes 0xbf.
        store[i].time_hi_and_version = static_cast<uint16_t>((store[i].time_hi_and_version & 0x0fff) | 0x4000);
        store[i].clock_seq_hi_and_reserved = static_cast<uint8_t>((store[i].clock_seq_hi_and_reserved & 0x3f) | 0x80);
    }
    return 0;
}

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Writes from the last digit backwards, so 0x2f in four digits gives "002f". No NUL is added; the
// returned end lets calls be chained.
char* put_hex(char* out, uint64_t value, int digits)
{
    for (int i = digits - 1; i >= 0; i--) {
        out[i] = hex_digits[value & 0xf];
        value >>= 4;
    }
    return out + digits;
}

} // namespace

void uuid_to_string(const uuid* id, char** text, uint32_t* status)
{
    // 32 digits, four dashes and the NUL. The caller must free the text.
    char* out = static_cast<char*>(std::malloc(37));
    *text = out;
    if (out == nullptr) {
        if (status)
            *status = uuid_s_no_memory;
        return;
    }
    char* p = put_hex(out, id->time_low, 8);
    *p++ = '-';
    p = put_hex(p, id->time_mid, 4);
    *p++ = '-';
    p = put_hex(p, id->time_hi_and_version, 4);
    *p++ = '-';
    p = put_hex(p, id->clock_seq_hi_and_reserved, 2);
    p = put_hex(p, id->clock_seq_low, 2);
    *p++ = '-';
    for (uint8_t byte : id->node)
        p = put_hex(p, byte, 2);
    *p = '\0';
    if (status)
        *status = uuid_s_ok;
}

} // namespace host
