// What the vendor format files need from the entry point, for the fuzz
// targets and the bounded random-input test: messages are formatted (so a
// bad conversion still shows) and dropped; the device and file steps are
// never reached, since only the validation functions are called.
#include <cstdarg>
#include <cstdio>

#include "coretune.h"

namespace coretune {

int verbosity = 3;

void warnx_at(int, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
}

void warn_at(int, const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
}

UpdateFile::~UpdateFile() = default;

bool UpdateFile::open_device() { return false; }

bool UpdateFile::map(uint64_t) { return false; }

bool UpdateFile::update(const void*, size_t, const char*, ...) { return false; }

bool cpuid(host::CpuDevice&, uint32_t, uint32_t*) { return false; }

bool read_msr(host::CpuDevice&, uint32_t, uint64_t*) { return false; }

} // namespace coretune
