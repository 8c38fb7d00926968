// Fuzz target: the input is a NUL-separated argument vector, applied to an
// in-memory terminal record, and the whole input is also read as a
// saved-state line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../termset.h"
#include "host/termspeed.h"

using namespace termset;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Keyword actions print and rejected input warns; neither is of
    // interest. The warnings go through the stderr stream, which is pointed
    // elsewhere; descriptor 2 stays, with the fuzzer's and the sanitizers'
    // reports on it.
    std::freopen("/dev/null", "w", stdout);
    if (std::FILE* quiet = std::fopen("/dev/null", "w"))
        stderr = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);

    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i <= input.size(); ++i) {
        if (i == input.size() || input[i] == '\0') {
            words.push_back(input.substr(start, i - start));
            start = i + 1;
        }
    }
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    TermState state;
    host::cfmakesane(&state.settings);
    apply_arguments(argv.data(), state);

    termios settings{};
    read_saved_state(settings, input.c_str());
    return 0;
}
