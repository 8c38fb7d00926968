/*
 * Works out a block size and its header text from the BLOCKSIZE environment variable. Unset, empty
 * or malformed values quietly give 512 bytes, and results stay between 512 bytes and 1 GiB.
 */
#include "host/getbsize.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace host {

namespace {

constexpr long KILO = 1024;
constexpr long MEGA = KILO * 1024;
constexpr long GIGA = MEGA * 1024;
constexpr long MIN_BLOCK = 512;
constexpr long MAX_BLOCK = GIGA;

} // namespace

const char* getbsize(int* headerlen, long* blocksize)
{
    // The next call overwrites this text, so a caller that keeps it must copy it.
    static char header[32];
    long unit = 1;
    long count = MIN_BLOCK;
    const char* form = "";
    if (const char* text = std::getenv("BLOCKSIZE"); text && *text) {
        char* end = nullptr;
        errno = 0;
        // A bare unit counts as one: "k" skips strtol, end is pointed back at the text, and the
        // header becomes "1K-blocks".
        long n = std::isdigit(static_cast<unsigned char>(*text)) ? std::strtol(text, &end, 10) : 1;
        if (end == nullptr)
            end = const_cast<char*>(text);
        bool good = errno == 0 && n > 0;
        switch (std::tolower(static_cast<unsigned char>(*end))) {
        case 'k':
            unit = KILO, form = "K";
            ++end;
            break;
        case 'm':
            unit = MEGA, form = "M";
            ++end;
            break;
        case 'g':
            unit = GIGA, form = "G";
            ++end;
            break;
        case '\0': break;
        default: good = false;
        }
        if (*end != '\0')
            good = false;
        if (!good) {
            unit = 1, count = MIN_BLOCK, form = "";
        } else {
            // Limiting the count before multiplying keeps count * unit from overflowing: "3g" has
            // a max of 1 and becomes 1 GiB.
            long max = MAX_BLOCK / unit;
            count = n > max ? max : n;
            if (count * unit < MIN_BLOCK)
                unit = 1, count = MIN_BLOCK, form = "";
        }
    }
    // A whole number of gigabytes or megabytes is named by that unit.
    long bytes = count * unit;
    if (unit == 1 && bytes % GIGA == 0)
        unit = GIGA, count = bytes / GIGA, form = "G";
    *headerlen = std::snprintf(header, sizeof header, "%ld%s-blocks", count, form);
    *blocksize = bytes;
    return header;
}

} // namespace host
