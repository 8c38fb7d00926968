// Floor of a cross-device move of a tree: copy it with a descriptor-relative
// walk (data, owner, mode, times), then remove the source the same way.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One buffer serves the whole recursion because only the regular-file branch uses it, and that
// branch never recurses.
std::vector<char> buf(1 << 17);

// Copies the entry under the same name from one directory to the other, recursing for directories;
// the first failure stops the walk and leaves what was copied so far.
bool copy_tree(int from_dir, const char* name, int to_dir)
{
    struct stat st;
    if (fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return false;
    // Saved before any reading, which could itself change the source's access time.
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (S_ISDIR(st.st_mode)) {
        int from = openat(from_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        // The owner needs write access while the contents go in, even if the source is 0555; the
        // real mode follows afterwards.
        if (from < 0 || mkdirat(to_dir, name, 0700) < 0)
            return false;
        int to = openat(to_dir, name, O_RDONLY | O_DIRECTORY);
        // closedir closes the descriptor it was given, so the stream gets a duplicate and from
        // stays valid for the recursive calls.
        DIR* dir = fdopendir(dup(from));
        while (dirent* e = readdir(dir))
            if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..") && !copy_tree(from, e->d_name, to))
                return false;
        closedir(dir);
        // Changing the owner can clear set-user-ID bits, so the mode comes second; the times wait
        // until the contents exist, as adding entries updates them.
        fchown(to, st.st_uid, st.st_gid);
        fchmod(to, st.st_mode & 07777);
        futimens(to, times);
        close(to);
        close(from);
        return true;
    }
    int from = openat(from_dir, name, O_RDONLY | O_NOFOLLOW);
    int to = openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (from < 0 || to < 0)
        return false;
    ssize_t got;
    while ((got = read(from, buf.data(), buf.size())) > 0)
        if (write(to, buf.data(), static_cast<size_t>(got)) != got)
            return false;
    fchown(to, st.st_uid, st.st_gid);
    fchmod(to, st.st_mode & 07777);
    futimens(to, times);
    close(from);
    return close(to) == 0;
}

bool remove_tree(int dir_fd, const char* name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return unlinkat(dir_fd, name, 0) == 0;
    // The stream now owns fd, so closedir is what closes it.
    DIR* dir = fdopendir(fd);
    while (dirent* e = readdir(dir)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        // Both arms are true on failure: the comparison with 0 belongs to unlinkat alone.
        if (e->d_type == DT_DIR ? !remove_tree(fd, e->d_name) : unlinkat(fd, e->d_name, 0) < 0)
            return false;
    }
    closedir(dir);
    return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    std::string to = argv[2];
    // "/mnt/b/new" splits into parent "/mnt/b" and name "new".
    size_t slash = to.find_last_of('/');
    int to_parent = open(to.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY);
    std::string from = argv[1];
    size_t fslash = from.find_last_of('/');
    int from_parent = open(from.substr(0, fslash).c_str(), O_RDONLY | O_DIRECTORY);
    std::string from_name = from.substr(fslash + 1), to_name = to.substr(slash + 1);
    // Copy under the source's name into the target's parent, then rename.
    if (!copy_tree(from_parent, from_name.c_str(), to_parent))
        return perror("copy"), 1;
    if (renameat(to_parent, from_name.c_str(), to_parent, to_name.c_str()) < 0)
        return perror("rename"), 1;
    return remove_tree(from_parent, from_name.c_str()) ? 0 : 1;
}
