// relocate-fixture file PATH MIB     a file of MIB mebibytes of patterned bytes
// relocate-fixture tree PATH D F     D directories of F small files each
// relocate-fixture clean PATH...     removes each path (file or tree), if there
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

int make_file(const char* path, long mib)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return perror(path), 1;
    std::vector<char> block(1 << 20);
    // The value is cut to a byte: offsets 0, 1 and 2 get 7, 138 and 13, and the pattern repeats
    // after 256 bytes.
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < mib; i++) {
        // Numbers the blocks so that neighbours differ; the number repeats after 256 blocks.
        block[0] = static_cast<char>(i);
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
            return perror(path), 1;
    }
    return close(fd);
}

int make_tree(const char* path, int dirs, int files)
{
    // An existing path is an error, so an old tree has to be removed first.
    if (mkdir(path, 0755) < 0)
        return perror(path), 1;
    std::string content(1500, 'x');
    for (int d = 0; d < dirs; d++) {
        std::string dir = std::string(path) + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) < 0)
            return perror(dir.c_str()), 1;
        int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
        for (int f = 0; f < files; f++) {
            std::string name = "file" + std::to_string(f);
            int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // Sizes step down with the index: file 0 has 1500 bytes, file 999 has 501 and file
            // 1000 has 1500 again.
            if (fd < 0 || write(fd, content.data(), content.size() - static_cast<size_t>(f % 1000)) < 0)
                return perror(name.c_str()), 1;
            close(fd);
        }
        close(dfd);
    }
    return 0;
}

// Tries a plain unlink first, which settles files and links in one call. A directory refuses it
// and is emptied by recursion, then removed.
void remove_at(int dirfd, const char* name)
{
    if (unlinkat(dirfd, name, 0) == 0 || errno == ENOENT)
        return;
    // O_NOFOLLOW keeps a link from leading the removal into another directory.
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0)
        return;
    DIR* dir = fdopendir(fd);
    // The names are collected before the first removal, so the stream is not read while its
    // directory changes.
    std::vector<std::string> names;
    while (dirent* e = readdir(dir))
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
            names.emplace_back(e->d_name);
    for (const auto& n : names)
        remove_at(::dirfd(dir), n.c_str());
    // Closes fd too, since fdopendir took it over; the loop above still needs it.
    closedir(dir);
    unlinkat(dirfd, name, AT_REMOVEDIR);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "file") == 0)
        return make_file(argv[2], std::atol(argv[3]));
    if (argc == 5 && std::strcmp(argv[1], "tree") == 0)
        return make_tree(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc >= 2 && std::strcmp(argv[1], "clean") == 0) {
        for (int i = 2; i < argc; i++)
            remove_at(AT_FDCWD, argv[i]);
        return 0;
    }
    std::fprintf(stderr, "usage: relocate-fixture file PATH MIB | tree PATH DIRS FILES | clean PATH...\n");
    return 2;
}
