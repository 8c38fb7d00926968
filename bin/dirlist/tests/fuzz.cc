// Fuzzes the parsers of outside text: the colour table and the rendering of
// names under -q, -b and -B. The first byte chooses which.
#include "../dirlist.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace dirlist {
Options opt;
int term_width = 80;
long block_size = 1;
int walk_options = 0;
int exit_status = 0;
bool output_started = false;
} // namespace dirlist

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace dirlist;
    static bool ready = setlocale(LC_ALL, "C.UTF-8") != nullptr || true;
    (void)ready;
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text.resize(strlen(text.c_str()));
    switch (data[0] % 4) {
    case 0: parse_colors(text.c_str()); break;
    case 1: opt = Options{}, opt.question_marks = true; break;
    case 2: opt = Options{}, opt.c_escapes = true; break;
    case 3: opt = Options{}, opt.octal_escapes = true; break;
    }
    if (data[0] % 4 != 0) {
        const char* out = render_name(text.c_str());
        size_t limit = 4 * text.size();
        if (strlen(out) > limit)
            __builtin_trap();
        if (escaped_length(text.c_str(), text.size()) > static_cast<int>(limit))
            __builtin_trap();
    }
    return 0;
}
