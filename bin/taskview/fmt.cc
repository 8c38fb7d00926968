// Rendering of argument and environment lists into one visible line.
#include "taskview.h"

#include "host/vis.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <unistd.h>

const char* join_visible(char** list)
{
    static char* buffer = nullptr;
    static size_t size = 0;
    if (!buffer) {
        long max = sysconf(_SC_ARG_MAX);
        if (max == -1)
            errx(1, "sysconf _SC_ARG_MAX failed");
        if (max >= LONG_MAX / 4)
            errx(1, "sysconf _SC_ARG_MAX preposterously large");
        size = 4 * static_cast<size_t>(max) + 1;
        buffer = static_cast<char*>(malloc(size));
        if (!buffer)
            errx(1, "malloc failed");
    }
    size_t used = 0;
    for (char** p = list; *p; ++p) {
        size_t length = strlen(*p);
        if (length == 0)
            continue;
        size_t room = (size - 1 - used) / 4;
        used += static_cast<size_t>(
            host::strvisx(buffer + used, *p, length < room ? length : room, host::VIS_NL | host::VIS_CSTYLE));
        if ((size - 1 - used) / 4 > 0)
            buffer[used++] = ' ';
    }
    if (used > 0 && buffer[used - 1] == ' ')
        --used;
    buffer[used] = '\0';
    return buffer;
}

char* render_arguments(char** list, const char* command, const char* thread, int limit)
{
    const char* text = nullptr;
    size_t size;
    if (list && *list) {
        text = join_visible(list);
        size = strlen(text) + static_cast<size_t>(limit) + 4;
    } else {
        if (!command)
            return strdup("");
        size = static_cast<size_t>(limit) + 3;
    }
    char* result = static_cast<char*>(malloc(size));
    if (!result)
        errx(1, "malloc failed");
    if (!text) {
        if (thread) {
            char pair[64];
            snprintf(pair, sizeof pair, "%s/%s", command, thread);
            snprintf(result, size, "[%.*s]", limit, pair);
        } else {
            snprintf(result, size, "[%.*s]", limit, command);
        }
        return result;
    }
    if (command) {
        const char* base = strrchr(list[0], '/');
        base = base ? base + 1 : list[0];
        if (strncmp(base, command, static_cast<size_t>(limit)) != 0) {
            snprintf(result, size, "%s (%.*s)", text, limit, command);
            return result;
        }
    }
    snprintf(result, size, "%s", text);
    return result;
}
