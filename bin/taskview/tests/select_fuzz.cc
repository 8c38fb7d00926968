// Fuzz target: taskview's selection lists (-G, -J, -p, -t, -U) and the
// rewriting of a first argument given without a dash. The first byte picks
// the list (or, at 5 and above, the rewrite with the text after the first
// NUL as the next argument); the rest is the option's value. The program's
// own file is built in, with its main function renamed, so that its
// internal steps can be called.
#define main taskview_main
#include "../taskview.cc"
#undef main

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace taskview;
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    SelectionList* lists[] = {&group_list, &jail_list, &pid_list, &tty_list, &user_list};
    unsigned pick = data[0];
    if (pick < 5) {
        if (text.find('\0') != std::string::npos)
            return 0;
        SelectionList& list = *lists[pick];
        add_selection_values(list, text.c_str());
        list.values.clear();
        list.values.shrink_to_fit();
        settings.option_error = 0;
        return 0;
    }
    size_t nul = text.find('\0');
    std::string argument = text.substr(0, nul);
    std::string next = nul == std::string::npos ? std::string() : text.substr(nul + 1);
    if (next.find('\0') != std::string::npos)
        return 0;
    char* rewritten =
        rewrite_old_style_argument(OPTIONS, argument.data(), nul == std::string::npos ? nullptr : next.c_str());
    if (!rewritten)
        __builtin_trap();
    return 0;
}
