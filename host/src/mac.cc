#include "host/mac.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace host {

struct mac_label {
    std::string text;
    bool set = false;
};

int mac_prepare_process_label(mac_t* label)
{
    *label = new (std::nothrow) mac_label;
    if (!*label) {
        errno = ENOMEM;
        return -1;
    }
    return 0;
}

int mac_get_pid(pid_t pid, mac_t label)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/attr/current", static_cast<int>(pid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    int saved = errno;
    close(fd);
    if (n < 0) {
        errno = saved;
        return -1;
    }
    // The context may end in a NUL or a newline.
    while (n > 0 && (buf[n - 1] == '\0' || buf[n - 1] == '\n'))
        --n;
    if (n == 0) {
        errno = ENOENT;
        return -1;
    }
    label->text.assign(buf, static_cast<size_t>(n));
    label->set = true;
    return 0;
}

int mac_to_text(mac_t label, char** text)
{
    if (!label->set) {
        errno = EINVAL;
        return -1;
    }
    *text = strdup(label->text.c_str());
    return *text ? 0 : -1;
}

int mac_free(mac_t label)
{
    delete label;
    return 0;
}

} // namespace host
