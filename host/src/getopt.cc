/*
 * Scans an argument vector for single-letter options, returning one option per call and keeping
 * its position between calls in `place` and `optind`. A call either opens the next argument or
 * carries on inside a cluster such as "-abc", then looks the letter up in the option string to
 * decide whether an argument follows. The state is shared by all callers, so only one scan can run
 * at a time.
 */
#include "host/getopt.h"

#include <cstdio>
#include <cstring>

#include "host/progname.h"

namespace host {

char* optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = 0;
// Set nonzero to drop a half-read cluster; the next call clears it but leaves `optind` alone.
int optreset = 0;

namespace {

// Position inside the argument being scanned ("" when a new one is due).
char empty_place[] = "";
char* place = empty_place;

int report(const char* text, const char* optstring, int result)
{
    if (opterr && *optstring != ':')
        std::fprintf(stderr, "%s: %s -- %c\n", getprogname(), text, optopt);
    return result;
}

} // namespace

int getopt(int argc, char* const argv[], const char* optstring)
{
    if (optreset || *place == '\0') {
        optreset = 0;
        if (optind >= argc || argv[optind][0] != '-') {
            place = empty_place;
            return -1;
        }
        place = argv[optind] + 1;
        optopt = *place++;
        if (optopt == '-' && *place == '\0') { // "--" ends the options
            ++optind;
            place = empty_place;
            return -1;
        }
        if (optopt == '\0') { // a lone "-" is an operand unless '-' is an option
            place = empty_place;
            if (std::strchr(optstring, '-') == nullptr)
                return -1;
            optopt = '-';
        }
    } else {
        optopt = *place++;
    }

    // A ':' in the option string is only a marker, so it never matches as an option letter.
    const char* spec = optopt == ':' ? nullptr : std::strchr(optstring, optopt);
    if (spec == nullptr) {
        if (optopt == '-') // "-x-" style: treat the '-' as the end
            return -1;
        if (*place == '\0')
            ++optind;
        return report("illegal option", optstring, '?');
    }
    if (spec[1] != ':') {
        optarg = nullptr;
        if (*place == '\0')
            ++optind;
        return optopt;
    }
    if (*place != '\0') {
        // "-ofile" yields "file" without looking at the next argument.
        optarg = place;
    } else if (spec[2] == ':') {
        optarg = nullptr; // optional argument absent
    } else if (++optind < argc) {
        optarg = argv[optind];
    } else {
        // The failed test above has already moved `optind` on.
        place = empty_place;
        return report("option requires an argument", optstring, *optstring == ':' ? ':' : '?');
    }
    place = empty_place;
    ++optind;
    return optopt;
}

} // namespace host
