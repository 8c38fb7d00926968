/*
 * Returns the C library's own short program name, not a copy.
 */
#include "host/progname.h"

#include <errno.h>

namespace host {

const char* getprogname() { return program_invocation_short_name; }

} // namespace host
