/*
 * Turns a device number and type into a name relative to /dev. Pseudo-terminal names are computed
 * from the minor number, while others come from a table filled by a single scan on first need, so
 * nodes added later aren't found. Returned pointers refer to strings in static maps that are never
 * erased from, so they stay valid across calls.
 */
#include "host/devname.h"

#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace host {

namespace {

// Pseudo-terminal slaves: major 136, the minor is the number below /dev/pts.
constexpr unsigned PTS_MAJOR = 136;

using NameMap = std::map<std::pair<dev_t, mode_t>, std::string>;

void scan(NameMap& names, const std::string& dir, const std::string& prefix)
{
    DIR* d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent* e = readdir(d)) {
        // Some filesystems report no entry type, so unknown ones pass here and fstatat decides.
        if (e->d_type != DT_CHR && e->d_type != DT_BLK && e->d_type != DT_UNKNOWN)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode))
            continue;
        // If several nodes share a device number and type, the first one read keeps its name.
        names.emplace(std::make_pair(st.st_rdev, st.st_mode & S_IFMT), prefix + e->d_name);
    }
    closedir(d);
}

} // namespace

const char* devname(dev_t dev, mode_t type)
{
    static std::map<dev_t, std::string> pts;
    static NameMap names;
    static bool scanned = false;
    unsigned maj = major(dev);
    if (type == S_IFCHR && maj == PTS_MAJOR) {
        auto it = pts.find(dev);
        if (it == pts.end())
            it = pts.emplace(dev, "pts/" + std::to_string(minor(dev))).first;
        return it->second.c_str();
    }
    if (!scanned) {
        scanned = true;
        scan(names, "/dev", "");
    }
    auto it = names.find({dev, type});
    return it == names.end() ? nullptr : it->second.c_str();
}

} // namespace host
