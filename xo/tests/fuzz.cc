// libFuzzer target: the format parser and renderer in every style, and the
// option parser.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_emit.h"

namespace {

ssize_t discard(void*, const char* data) { return static_cast<ssize_t>(std::strlen(data)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the style and flags, the rest is the format.
    unsigned pick = data[0];
    std::string fmt(reinterpret_cast<const char*>(data + 1), size - 1);
    if (fmt.find('\0') != std::string::npos)
        return 0;
    xo_xof_flags_t flags = 0;
    if (pick & 4)
        flags |= XOF_PRETTY;
    if (pick & 8)
        flags |= XOF_COLUMNS | XOF_COLOR;
    if (pick & 16)
        flags |= XOF_UNITS | XOF_KEYS | XOF_XPATH;
    xo_handle_t* h = xo_create(pick & 3, flags);
    xo_set_writer(h, nullptr, discard, nullptr, nullptr);
    // Sometimes the text up to the first newline is an option list too.
    if (pick & 32) {
        std::string options = fmt.substr(0, fmt.find('\n'));
        xo_set_options(h, options.c_str());
    }
    xo_open_container_h(h, "top");
    xofuzz::emit(h, fmt);
    xofuzz::emit(h, fmt);
    xo_finish_h(h);
    xo_destroy(h);
    return 0;
}
