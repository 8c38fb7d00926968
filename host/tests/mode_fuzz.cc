// Fuzz target: the input is a mode expression. A compiled expression must
// keep the file type and produce nothing outside the permission bits, for
// every kind of file.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <sys/stat.h>

#include "host/mode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    errno = 0;
    auto change = host::setmode(text);
    if (!change) {
        if (errno != EINVAL)
            std::abort();
        return 0;
    }
    for (mode_t type : {S_IFREG, S_IFDIR, S_IFLNK, S_IFBLK, S_IFIFO}) {
        for (mode_t perm : {0000, 0644, 0755, 07777, 0100, 01000}) {
            mode_t result = host::getmode(*change, type | perm);
            if ((result & S_IFMT) != type || (result & ~(S_IFMT | 07777)) != 0)
                std::abort();
        }
    }
    return 0;
}
