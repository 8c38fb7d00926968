#include <unistd.h>

#include "sandbox.h"

namespace harness::detail {

void sandbox_enter(Sandbox&) { _exit(127); }

} // namespace harness::detail
