// Rendering of argument and environment lists into one visible line.
#include "taskview.h"

#include "host/vis.h"

#include <climits>
#include <cstring>
#include <err.h>
#include <memory>
#include <unistd.h>

namespace taskview {

// The result points into a static buffer that the next call overwrites, so it must be copied
// first, as render_arguments does. Empty arguments leave no trace, not even a space.
const char* join_visible(char** list)
{
    // Four bytes per byte of the largest argument list, allocated on first use.
    static std::unique_ptr<char[]> buffer;
    static size_t size = 0;
    if (!buffer) {
        long max = sysconf(_SC_ARG_MAX);
        if (max == -1)
            errx(1, "sysconf _SC_ARG_MAX failed");
        if (max >= LONG_MAX / 4)
            errx(1, "sysconf _SC_ARG_MAX preposterously large");
        size = 4 * static_cast<size_t>(max) + 1;
        buffer.reset(new char[size]);
    }
    char* text = buffer.get();
    size_t used = 0;
    for (char** p = list; *p; ++p) {
        size_t length = strlen(*p);
        if (length == 0)
            continue;
        // Counts source bytes, each taking up to four in the output, with one byte kept for the
        // NUL. With size 41 and used 33, room is 1.
        size_t room = (size - 1 - used) / 4;
        used += static_cast<size_t>(
            host::strvisx(text + used, *p, length < room ? length : room, host::VIS_NL | host::VIS_CSTYLE));
        if ((size - 1 - used) / 4 > 0)
            text[used++] = ' ';
    }
    if (used > 0 && text[used - 1] == ' ')
        --used;
    text[used] = '\0';
    return text;
}

// Without arguments the name goes in brackets, cut to limit: "init" with thread "main" and limit 6
// gives "[init/m]".
std::string render_arguments(char** list, const char* command, const char* thread, int limit)
{
    size_t cut = static_cast<size_t>(limit);
    if (!list || !*list) {
        if (!command)
            return {};
        // "[%.*s]" of the command name, or of "command/thread".
        std::string name = command;
        if (thread) {
            name += '/';
            name += thread;
        }
        return "[" + name.substr(0, cut) + "]";
    }
    std::string result = join_visible(list);
    if (command) {
        const char* base = strrchr(list[0], '/');
        base = base ? base + 1 : list[0];
        // Appends the command only when it differs from the base name of the first argument within
        // limit bytes: "/bin/sh" run as "bash" gains " (bash)".
        if (strncmp(base, command, cut) != 0) {
            result += " (";
            result.append(command, strnlen(command, cut));
            result += ')';
        }
    }
    return result;
}

} // namespace taskview
