/*
 * Provides the terminal attribute calls with line speeds given as plain numbers. The numeric rates
 * in c_ispeed and c_ospeed are authoritative, and the speed bits in c_cflag are derived from them
 * whenever a rate is set or the settings are sent. Reading and writing go through
 * kernel::Attributes, which carries the rates separately, so a rate without a code of its own can
 * still be used.
 */
#include "host/termspeed.h"

#include <cerrno>
#include <cstring>

#include "termios2.h"

namespace host {

namespace {

struct SpeedCode {
    speed_t rate;
    speed_t code;
};

// clang-format off
constexpr SpeedCode speed_codes[] = {
    {0, B0},          {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},
    {1800, B1800},    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
    {38400, B38400},  {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
    {500000, B500000}, {576000, B576000},  {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};
// clang-format on

// The speed-field bits for a rate: its code, or "rate given separately".
tcflag_t speed_bits(speed_t rate)
{
    // A rate of 9600 gives B9600. 250000 is not in the table, so it gives other_rate and the
    // number itself travels in ispeed or ospeed.
    auto code = speed_code(rate);
    return code ? *code : kernel::other_rate;
}

// The control word with its speed fields set for the two rates: the kernel
// takes an input field of zero as "same as output" and reports it so.
tcflag_t encode_speeds(tcflag_t cflag, speed_t ispeed, speed_t ospeed)
{
    tcflag_t input_mask = static_cast<tcflag_t>(CBAUD) << kernel::input_shift;
    // Both fields are cleared first, since new bits ORed onto an old code would form a different
    // one. With input 9600 and output 115200 the result holds B115200 and, shifted up, B9600; with
    // equal rates the input field stays zero.
    cflag &= ~(static_cast<tcflag_t>(CBAUD) | input_mask);
    cflag |= speed_bits(ospeed);
    if (ispeed != ospeed)
        cflag |= speed_bits(ispeed) << kernel::input_shift;
    return cflag;
}

} // namespace

// The lookup is exact: a rate between two entries gives nullopt, not the nearest code.
std::optional<speed_t> speed_code(speed_t rate)
{
    for (const auto& entry : speed_codes)
        if (entry.rate == rate)
            return entry.code;
    return std::nullopt;
}

std::optional<speed_t> speed_rate(speed_t code)
{
    for (const auto& entry : speed_codes)
        if (entry.code == code)
            return entry.rate;
    return std::nullopt;
}

int tcgetattr(int fd, termios* settings)
{
    kernel::Attributes attrs{};
    if (kernel::get_attributes(fd, &attrs) < 0)
        return -1;
    // The C library's record may have more control-character slots than the kernel's; those past
    // slot_count stay zero. On failure the caller's record is not touched.
    std::memset(settings, 0, sizeof *settings);
    settings->c_iflag = attrs.iflag;
    settings->c_oflag = attrs.oflag;
    settings->c_cflag = attrs.cflag;
    settings->c_lflag = attrs.lflag;
    settings->c_line = attrs.line;
    static_assert(kernel::slot_count <= NCCS);
    std::memcpy(settings->c_cc, attrs.cc, kernel::slot_count);
    settings->c_ispeed = attrs.ispeed;
    settings->c_ospeed = attrs.ospeed;
    return 0;
}

int tcsetattr(int fd, int action, const termios* settings)
{
    int when;
    switch (action) {
    case TCSANOW: when = 0; break;
    case TCSADRAIN: when = 1; break;
    case TCSAFLUSH: when = 2; break;
    // An unknown action is refused before anything reaches the terminal.
    default: errno = EINVAL; return -1;
    }
    kernel::Attributes attrs{};
    attrs.iflag = settings->c_iflag;
    attrs.oflag = settings->c_oflag;
    attrs.lflag = settings->c_lflag;
    attrs.line = settings->c_line;
    std::memcpy(attrs.cc, settings->c_cc, kernel::slot_count);
    attrs.ispeed = settings->c_ispeed;
    attrs.ospeed = settings->c_ospeed;
    // Speed bits that a caller put straight into c_cflag are replaced here, so a rate change must
    // go through c_ispeed or c_ospeed.
    attrs.cflag = encode_speeds(settings->c_cflag, attrs.ispeed, attrs.ospeed); // the rates decide
    return kernel::set_attributes(fd, when, &attrs);
}

speed_t cfgetispeed(const termios* settings) { return settings->c_ispeed; }

speed_t cfgetospeed(const termios* settings) { return settings->c_ospeed; }

int cfsetispeed(termios* settings, speed_t rate)
{
    settings->c_ispeed = rate;
    settings->c_cflag = encode_speeds(settings->c_cflag, settings->c_ispeed, settings->c_ospeed);
    return 0;
}

int cfsetospeed(termios* settings, speed_t rate)
{
    settings->c_ospeed = rate;
    // Both fields are rebuilt because the input field depends on whether the rates match. Going
    // from 9600 both ways to 115200 output turns the input field from zero into B9600.
    settings->c_cflag = encode_speeds(settings->c_cflag, settings->c_ispeed, settings->c_ospeed);
    return 0;
}

} // namespace host

namespace host {

void cfmakesane(termios* settings)
{
    std::memset(settings, 0, sizeof *settings);
    settings->c_iflag = BRKINT | ICRNL | IMAXBEL | IXON | IXANY;
    settings->c_oflag = OPOST | ONLCR;
    settings->c_cflag = CREAD | CS8 | HUPCL;
    settings->c_lflag = ECHO | ICANON | ISIG | IEXTEN | ECHOE | ECHOKE | ECHOCTL;
    cc_t* cc = settings->c_cc;
    cc[VINTR] = 0x03;
    cc[VQUIT] = 0x1c;
    cc[VERASE] = 0x7f;
    cc[VKILL] = 0x15;
    cc[VEOF] = 0x04;
    cc[VTIME] = 0;
    // Outside canonical mode, one byte with no timer makes a read wait until at least one byte
    // arrives.
    cc[VMIN] = 1;
    cc[VSTART] = 0x11;
    cc[VSTOP] = 0x13;
    cc[VSUSP] = 0x1a;
    cc[VREPRINT] = 0x12;
    cc[VDISCARD] = 0x0f;
    cc[VWERASE] = 0x17;
    cc[VLNEXT] = 0x16;
    // The host:: prefix keeps argument-dependent lookup from also finding the C library's function
    // of the same name.
    host::cfsetospeed(settings, 9600);
    host::cfsetispeed(settings, 9600);
}

} // namespace host
