// Fuzz target: taskview's selection lists (-G, -J, -p, -t, -U), the
// rewriting of a first argument given without a dash, and the rendering of
// a saved argument vector. The first byte picks: 0-4 a list, the rest being
// the option's value; 5-127 the rewrite, with the text after the first NUL
// as the next argument; 128 and above the rendering of the NUL-separated
// words, the first of them also the command name, at a width the second
// byte gives. The program's
// own file is built in, with its main function renamed, so that its
// internal steps can be called.
#define main taskview_main
#include "../taskview.cc"
#undef main

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
    if (pick >= 128) {
        if (text.empty())
            return 0;
        int limit = static_cast<unsigned char>(text[0]);
        std::string words = text.substr(1);
        std::vector<char*> list;
        for (size_t start = 0; start <= words.size();) {
            size_t end = words.find('\0', start);
            if (end == std::string::npos)
                end = words.size();
            if (end < words.size())
                words[end] = '\0';
            list.push_back(words.data() + start);
            start = end + 1;
        }
        list.push_back(nullptr);
        const char* command = list[0];
        render_arguments(list.data(), command, pick & 1 ? "thread" : nullptr, limit);
        render_arguments(nullptr, command, pick & 1 ? "thread" : nullptr, limit);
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
