// Bounded decimal conversion: the value, or 0 with *errstr set to "invalid",
// "too small" or "too large" (and errno EINVAL or ERANGE). Success leaves
// errno 0, so callers may test errno alone.
#pragma once

namespace host {

long long strtonum(const char* text, long long minval, long long maxval, const char** errstr);

} // namespace host
