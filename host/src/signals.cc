/*
 * Returns a signal's abbreviation without "SIG", or null if unknown.
 */
#include "host/signals.h"

#include <cstring>

namespace host {

const char* signal_name(int sig) { return sigabbrev_np(sig); }

} // namespace host
