// Fuzzes the format-list parser: any text after a valid keyword, with
// either user flag; the column list is emptied after each input.
#include "../taskview.h"

#include <cstddef>
#include <cstdint>
#include <string>

taskview::Settings taskview::settings;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text = "pid,";
    text.append(reinterpret_cast<const char*>(data + 1), size - 1);
    if (text.find('\0') != std::string::npos)
        return 0;
    taskview::parse_format_list(text.c_str(), data[0] & 1);
    taskview::columns.clear();
    return 0;
}
