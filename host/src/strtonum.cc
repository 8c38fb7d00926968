/*
 * Parses a whole string as a decimal number within a range, reporting the outcome through the
 * result, errno and an optional message that is null on success.
 */
#include "host/strtonum.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace host {

long long strtonum(const char* text, long long minval, long long maxval, const char** errstr)
{
    const char* problem = nullptr;
    long long value = 0;
    if (minval > maxval) {
        problem = "invalid";
        errno = EINVAL;
    } else {
        char* end = nullptr;
        // strtoll leaves errno alone on success, so an old ERANGE would look like an overflow at
        // LLONG_MIN or LLONG_MAX.
        errno = 0;
        value = std::strtoll(text, &end, 10);
        if (end == text || *end != '\0') {
            problem = "invalid";
            errno = EINVAL;
        } else if ((value == LLONG_MIN && errno == ERANGE) || value < minval) {
            problem = "too small";
            errno = ERANGE;
        } else if ((value == LLONG_MAX && errno == ERANGE) || value > maxval) {
            problem = "too large";
            errno = ERANGE;
        } else {
            errno = 0;
        }
    }
    if (errstr != nullptr)
        *errstr = problem;
    // Zero may also be a valid value; only errstr or errno tells them apart.
    return problem ? 0 : value;
}

} // namespace host
