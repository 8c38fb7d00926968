/*
 * Reads the security labels of processes and files from procfs and extended attributes and hands
 * them out as text. A label is allocated by a prepare call, filled by a get call, copied out by
 * mac_to_text and released by mac_free. The file getters share one template and differ only in
 * whether the attribute call follows a symbolic link.
 */
#include "host/mac.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>

namespace host {

// `set` separates a label never filled from one filled with empty text, which is what a file
// without any label gets.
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
    // close may overwrite errno, so the value left by read is kept first.
    int saved = errno;
    close(fd);
    if (n < 0) {
        errno = saved;
        return -1;
    }
    // The context may end in a NUL or a newline.
    while (n > 0 && (buf[n - 1] == '\0' || buf[n - 1] == '\n'))
        --n;
    // An empty process context is an error, whereas an empty file label succeeds.
    if (n == 0) {
        errno = ENOENT;
        return -1;
    }
    label->text.assign(buf, static_cast<size_t>(n));
    label->set = true;
    return 0;
}

int mac_prepare_file_label(mac_t* label) { return mac_prepare_process_label(label); }

namespace {

// The attributes a security module keeps a file's context in, tried in order.
constexpr const char* LABEL_ATTRS[] = {"security.selinux", "security.SMACK64", "security.apparmor"};

// `get` follows the getxattr convention. A missing or unsupported attribute moves on to the next
// name; any other error, such as ERANGE for a value over 4096 bytes, ends the search.
template <typename Get>
int read_file_label(mac_t label, Get get)
{
    char buf[4096];
    for (const char* attr : LABEL_ATTRS) {
        ssize_t n = get(attr, buf, sizeof buf);
        if (n < 0) {
            if (errno == ENODATA || errno == EOPNOTSUPP)
                continue;
            return -1;
        }
        while (n > 0 && (buf[n - 1] == '\0' || buf[n - 1] == '\n'))
            --n;
        label->text.assign(buf, static_cast<size_t>(n));
        label->set = true;
        return 0;
    }
    // Clearing matters when the label is reused, since text from an earlier get would otherwise
    // remain.
    label->text.clear();
    label->set = true;
    return 0;
}

} // namespace

int mac_get_file(const char* path, mac_t label)
{
    return read_file_label(
        label, [path](const char* attr, char* buf, size_t size) { return getxattr(path, attr, buf, size); });
}

int mac_get_link(const char* path, mac_t label)
{
    return read_file_label(
        label, [path](const char* attr, char* buf, size_t size) { return lgetxattr(path, attr, buf, size); });
}

// The attribute calls have no directory-relative form: the file is reached
// through the directory descriptor's /proc/self/fd name.
int mac_get_at(int dirfd, const char* name, mac_t label, int atflags)
{
    // Descriptor 5 and "a/b" give "/proc/self/fd/5/a/b".
    std::string path = name;
    if (dirfd != AT_FDCWD && name[0] != '/')
        path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
    return (atflags & AT_SYMLINK_NOFOLLOW) ? mac_get_link(path.c_str(), label) : mac_get_file(path.c_str(), label);
}

// The text is a separate strdup copy that outlives the label, so the caller has to free it.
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
