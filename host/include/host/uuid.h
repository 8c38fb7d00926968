// Version 4 UUIDs in batches, and their standard 36-character text form.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// The 16-byte UUID record, fields in host byte order.
struct uuid {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
static_assert(sizeof(uuid) == 16);

// Fills store[0..count) with new random (version 4) UUIDs from one request
// for the random bytes. Returns 0, or -1 with errno set.
int uuidgen(uuid* store, size_t count);

enum : uint32_t { uuid_s_ok = 0, uuid_s_no_memory = 1 };

// Allocates the text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into *text
// (release with free) and sets *status to uuid_s_ok, or uuid_s_no_memory.
void uuid_to_string(const uuid* id, char** text, uint32_t* status);

} // namespace host
