// Terminal attributes with speeds as rates in bits per second.
//
// The C library here stores speeds as codes (B9600 ...) in c_cflag and
// refuses plain rates. These calls read and write the attribute record with
// the kernel's extended request instead, so c_ispeed and c_ospeed always hold
// rates, including rates that have no code. When writing, the speed fields
// decide: the speed bits of c_cflag are recomputed from them.
#pragma once

#include <optional>
#include <termios.h>

namespace host {

// The code for a rate, or nothing when the rate has none.
std::optional<speed_t> speed_code(speed_t rate);
// The rate of a code; nothing for a code that is not one.
std::optional<speed_t> speed_rate(speed_t code);

int tcgetattr(int fd, termios* settings);
// action is TCSANOW, TCSADRAIN or TCSAFLUSH.
int tcsetattr(int fd, int action, const termios* settings);

speed_t cfgetispeed(const termios* settings);
speed_t cfgetospeed(const termios* settings);
// Any rate is accepted here; the kernel judges it when the record is written.
int cfsetispeed(termios* settings, speed_t rate);
int cfsetospeed(termios* settings, speed_t rate);

} // namespace host

namespace host {

// Fills the record with this host's default settings for a terminal in
// normal use: eight data bits without parity, canonical input with echo and
// signals, output processing, the usual control characters, 9600 bits per
// second.
void cfmakesane(termios* settings);

} // namespace host
