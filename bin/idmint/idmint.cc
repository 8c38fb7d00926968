// idmint: print new UUIDs in their standard text form, one per line.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <err.h>

#include "host/flush.h"
#include "host/getopt.h"
#include "host/stdio_unlocked.h"
#include "host/uuid.h"

namespace {

// Identifiers asked of the kernel in one request (1 MiB of records), so that
// a large count needs neither a huge array nor a huge single request.
constexpr int32_t BATCH_LIMIT = 65536;

// Output buffer: large blocks, so a million identifiers take a few dozen writes.
constexpr size_t OUTPUT_BUFFER = 1 << 20;

struct Settings {
    bool one_per_request = false; // -1
    int32_t count = 1;            // -n
    bool count_given = false;
    FILE* output = nullptr; // -o, else standard output
    const char* output_name = "stdout";
};

[[noreturn]] void usage()
{
    std::fputs("usage: idmint [-1] [-n count] [-o filename]\n", stderr);
    std::exit(1);
}

// A decimal count above zero with nothing after its digits. As a signed
// 32-bit value: only the low 32 bits of the converted number count.
bool parse_count(const char* text, int32_t* count)
{
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0')
        return false;
    *count = static_cast<int32_t>(static_cast<uint32_t>(static_cast<unsigned long>(value)));
    return *count > 0;
}

void parse_options(int argc, char* argv[], Settings& settings)
{
    int ch;
    while ((ch = host::getopt(argc, argv, "1n:o:")) != -1) {
        switch (ch) {
        case '1': settings.one_per_request = true; break;
        case 'n':
            if (settings.count_given || !parse_count(host::optarg, &settings.count))
                usage();
            settings.count_given = true;
            break;
        case 'o':
            if (settings.output != nullptr)
                errx(1, "multiple output files not allowed");
            settings.output = std::fopen(host::optarg, "w");
            if (settings.output == nullptr)
                err(1, "fopen");
            settings.output_name = host::optarg;
            break;
        default: usage();
        }
    }
    if (host::optind < argc)
        usage();
}

// Fills ids[0..n) with one kernel request, or one request per identifier.
void make_identifiers(const Settings& settings, host::uuid* ids, size_t n)
{
    if (!settings.one_per_request) {
        if (host::uuidgen(ids, n) < 0)
            err(1, "idmint()");
        return;
    }
    for (size_t i = 0; i < n; i++)
        if (host::uuidgen(&ids[i], 1) < 0)
            err(1, "idmint()");
}

void print_identifiers(const Settings& settings, const host::uuid* ids, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        char* text = nullptr;
        uint32_t status = host::uuid_s_ok;
        host::uuid_to_string(&ids[i], &text, &status);
        if (status != host::uuid_s_ok)
            err(1, "cannot stringify a UUID");
        host::fputs_unlocked(text, settings.output);
        putc_unlocked('\n', settings.output);
        std::free(text);
    }
    if (std::ferror(settings.output))
        err(1, "%s", settings.output_name);
}

} // namespace

int main(int argc, char* argv[])
{
    Settings settings;
    parse_options(argc, argv, settings);
    if (settings.output == nullptr)
        settings.output = stdout;
    // The C library sizes its own buffer by the block size; give it ours.
    static char output_buffer[OUTPUT_BUFFER];
    std::setvbuf(settings.output, output_buffer, _IOFBF, OUTPUT_BUFFER);

    int32_t batch = settings.count < BATCH_LIMIT ? settings.count : BATCH_LIMIT;
    auto* ids = static_cast<host::uuid*>(std::calloc(static_cast<size_t>(batch), sizeof(host::uuid)));
    if (ids == nullptr)
        err(1, "malloc()");

    for (int32_t done = 0; done < settings.count;) {
        int32_t n = settings.count - done < batch ? settings.count - done : batch;
        make_identifiers(settings, ids, static_cast<size_t>(n));
        print_identifiers(settings, ids, static_cast<size_t>(n));
        done += n;
    }
    std::free(ids);

    if (host::flush_stream(settings.output) < 0)
        err(1, "%s", settings.output_name);
    if (std::fclose(settings.output) != 0)
        err(1, "%s", settings.output_name);
    return 0;
}
