/*
 * Formats a signed integer as short text with a unit prefix, such as "1.5K", dividing by 1024 or
 * 1000 either until it fits the buffer or a fixed number of times. The remainder of the last
 * division is kept beside the quotient, and the final step turns it into one decimal digit or uses
 * it for rounding. On request only the chosen scale is returned.
 */
#include "host/humanize.h"

#include <clocale>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

constexpr const char* SI_PREFIXES[] = {"", "k", "M", "G", "T", "P", "E"};
constexpr const char* BIN_PREFIXES[] = {"", "K", "M", "G", "T", "P", "E"};
constexpr const char* IEC_PREFIXES[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
constexpr int MAX_SCALE = 6;

} // namespace

int humanize_number(char* buf, size_t len, int64_t number, const char* suffix, int scale, int flags)
{
    if (buf == nullptr || suffix == nullptr || len == 0 || scale < 0)
        return -1;
    if ((flags & HN_DIVISOR_1000) && (flags & HN_IEC_PREFIXES))
        return -1;
    bool auto_scale = scale & (HN_AUTOSCALE | HN_GETSCALE);
    if (!auto_scale && scale > MAX_SCALE)
        return -1;
    buf[0] = '\0';

    const char* const* prefixes = BIN_PREFIXES;
    uint64_t divisor = 1024;
    // 972 gives (9720 + 512) / 1024 = 9 tenths, while 973 gives 10.
    uint64_t decimal_cut = 973; // a remainder that rounds the tenths up to a whole unit
    if (flags & HN_DIVISOR_1000) {
        prefixes = SI_PREFIXES;
        divisor = 1000;
        decimal_cut = 950;
    } else if (flags & HN_IEC_PREFIXES) {
        prefixes = IEC_PREFIXES;
    }
    const char* unscaled = (flags & HN_B) ? "B" : "";
    const char* sep = (flags & HN_NOSPACE) ? "" : " ";

    bool negative = number < 0;
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude, 2^63, fits.
    uint64_t quotient = negative ? 0 - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    uint64_t remainder = 0;

    // Room left for digits: the buffer less the terminator, the prefix
    // character(s), the separator and the sign.
    long room = static_cast<long>(len) - 1 - static_cast<long>(std::strlen(sep)) -
                static_cast<long>(std::strlen(suffix)) - (negative ? 1 : 0) - ((flags & HN_IEC_PREFIXES) ? 2 : 1);
    int i = 0;
    if (auto_scale) {
        // `max` becomes 10^room, the first value with too many digits. A 5-byte buffer with a
        // space, a prefix and no suffix leaves room 2, so max is 100 and 2048 is divided once.
        uint64_t max = 1;
        for (long k = 0; k < room && max < UINT64_MAX / 10; ++k)
            max *= 10;
        if (room <= 0)
            max = 1;
        while ((quotient >= max || (quotient == max - 1 && remainder >= decimal_cut)) && i < MAX_SCALE) {
            remainder = quotient % divisor;
            quotient /= divisor;
            ++i;
        }
        if (scale & HN_GETSCALE)
            return i;
    } else {
        for (; i < scale; ++i) {
            remainder = quotient % divisor;
            quotient /= divisor;
        }
    }
    const char* prefix = i == 0 ? unscaled : prefixes[i];
    const char* sign = negative ? "-" : "";
    int r;
    // A quotient of 9 that would round to 10.0 takes the whole-number branch instead.
    if (i > 0 && (flags & HN_DECIMAL) && (quotient < 9 || (quotient == 9 && remainder < decimal_cut))) {
        // 1536 leaves quotient 1 and remainder 512: (5120 + 512) / 1024 = 5, giving 1.5. Ten
        // tenths carry into `whole`.
        uint64_t tenths = (remainder * 10 + divisor / 2) / divisor;
        uint64_t whole = quotient + tenths / 10;
        r = std::snprintf(buf, len, "%s%llu%s%llu%s%s%s", sign, static_cast<unsigned long long>(whole),
                          std::localeconv()->decimal_point, static_cast<unsigned long long>(tenths % 10), sep, prefix,
                          suffix);
    } else {
        uint64_t rounded = quotient + (remainder + divisor / 2) / divisor;
        r = std::snprintf(buf, len, "%s%llu%s%s%s", sign, static_cast<unsigned long long>(rounded), sep, prefix,
                          suffix);
    }
    // snprintf returns the length it wanted, so r >= len means cut-off text, which is discarded.
    if (r < 0 || static_cast<size_t>(r) >= len) {
        buf[0] = '\0';
        return -1;
    }
    return r;
}

} // namespace host
