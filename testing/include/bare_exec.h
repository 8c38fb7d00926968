// Starting a program with an empty argument vector (argc 0), which run()
// cannot express on its own: pass the result as Options::before_exec.
#pragma once

#include <functional>
#include <string>
#include <unistd.h>

namespace harness {

inline std::function<void()> exec_without_arguments(std::string path)
{
    return [path] {
        char* none[] = {nullptr};
        execv(path.c_str(), none);
        _exit(127);
    };
}

} // namespace harness
