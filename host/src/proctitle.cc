// The argument area is the block of the process's memory that the kernel
// reports as its command line; overwriting it in place is the one way to
// change that here (moving the area needs a capability these machines lack).
// The environment strings follow it directly, so once they are copied away
// the title may run on into their space: the kernel then reads the title up
// to its first NUL.
#include "host/proctitle.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

namespace host {

namespace {

char* area_start = nullptr;
size_t area_size = 0;

// Fields 48 to 51 of /proc/self/stat: start and end of the arguments and
// of the environment.
int find_area(unsigned long bounds[4])
{
    int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[4096];
    ssize_t n = read(fd, text, sizeof text - 1);
    int saved = errno;
    close(fd);
    if (n <= 0) {
        errno = n < 0 ? saved : EIO;
        return -1;
    }
    text[n] = '\0';
    char* p = std::strrchr(text, ')');
    if (p == nullptr) {
        errno = EIO;
        return -1;
    }
    p++;
    // The first field after the name is field 3.
    for (int field = 3; field < 48; field++) {
        p = std::strchr(p + 1, ' ');
        if (p == nullptr) {
            errno = EIO;
            return -1;
        }
    }
    if (std::sscanf(p, " %lu %lu %lu %lu", &bounds[0], &bounds[1], &bounds[2], &bounds[3]) != 4 || bounds[0] == 0 ||
        bounds[1] <= bounds[0]) {
        errno = EIO;
        return -1;
    }
    return 0;
}

int take_area()
{
    unsigned long b[4];
    if (find_area(b) < 0)
        return -1;
    area_start = reinterpret_cast<char*>(b[0]);
    area_size = b[1] - b[0];
    char* name = strdup(program_invocation_name);
    if (name == nullptr)
        return -1;
    const char* slash = std::strrchr(name, '/');
    program_invocation_name = name;
    program_invocation_short_name = slash != nullptr ? const_cast<char*>(slash + 1) : name;
    bool env_follows = b[2] == b[1] && b[3] > b[2];
    if (!env_follows)
        return 0;

    size_t count = 0;
    while (environ[count] != nullptr)
        count++;
    auto** copy = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
    if (copy == nullptr)
        return -1;
    for (size_t i = 0; i < count; i++) {
        copy[i] = strdup(environ[i]);
        if (copy[i] == nullptr)
            return -1; // the area stays the arguments only
    }
    environ = copy;
    area_size = b[3] - b[0];
    return 0;
}

} // namespace

int setproctitle(const char* format, ...)
{
    if (area_start == nullptr && take_area() < 0)
        return -1;

    char text[2048];
    va_list ap;
    va_start(ap, format);
    bool bare = format[0] == '-';
    int n = std::vsnprintf(text, sizeof text, bare ? format + 1 : format, ap);
    va_end(ap);
    if (n < 0)
        return -1;

    std::string title = bare ? std::string(text) : std::string(program_invocation_short_name) + ": " + text;
    size_t length = std::min(title.size(), area_size - 1);
    std::memcpy(area_start, title.data(), length);
    std::memset(area_start + length, 0, area_size - length);

    char thread[16] = {};
    std::memcpy(thread, text, std::min(std::strlen(text), sizeof thread - 1));
    if (prctl(PR_SET_NAME, thread) < 0)
        return -1;
    return 0;
}

} // namespace host
