// The kernel's extended attribute record, seen without its header: that
// header cannot share a translation unit with <termios.h>.
#pragma once

#include <cstdint>

namespace host::kernel {

inline constexpr int slot_count = 19; // control-character slots the kernel keeps

struct Attributes {
    uint32_t iflag, oflag, cflag, lflag;
    uint8_t line;
    uint8_t cc[slot_count];
    uint32_t ispeed, ospeed;
};

// The speed-field value meaning "the rate is in ispeed/ospeed".
extern const uint32_t other_rate;
// Where the input speed field sits in cflag.
extern const int input_shift;

int get_attributes(int fd, Attributes* attrs);
// when: 0 now, 1 after output drains, 2 after draining and flushing input.
int set_attributes(int fd, int when, const Attributes* attrs);

} // namespace host::kernel
