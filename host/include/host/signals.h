// Signal facilities this host lacks under their usual names.
#pragma once

#include <csignal>
#include <sys/ioctl.h>

namespace host {

// The information request ("status") signal. This host has none and no key
// that sends one; SIGUSR1 stands in for it and arrives only through kill().
inline constexpr int SIGINFO = SIGUSR1;

// The terminal-attribute query under its portable request name.
inline constexpr unsigned long TIOCGETA = TCGETS;

// The abbreviation of a signal ("HUP", "USR1"), or nullptr for real-time ones.
const char* signal_name(int sig);

} // namespace host
