// Making a deep path at its cheapest: one mkdir per prefix.
//   floor-newfolder_deep PATH              the floor itself
//   floor-newfolder_deep remove TOP PATH   removes PATH (below TOP) and its
//                                          parents up to and including TOP
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int remove_path(const std::string& top, std::string path)
{
    if (path.compare(0, top.size(), top) != 0)
        return 2;
    while (path.size() >= top.size()) {
        if (rmdir(path.c_str()) < 0 && errno != ENOENT)
            return 1;
        path.resize(path.rfind('/'));
    }
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "remove") == 0)
        return remove_path(argv[2], argv[3]);
    if (argc != 2)
        return 2;
    char* path = argv[1];
    for (size_t i = 1;; i++) {
        char c = path[i];
        if (c != '/' && c != '\0')
            continue;
        path[i] = '\0';
        if (mkdir(path, 0777) < 0 && errno != EEXIST)
            return 1;
        path[i] = c;
        if (c == '\0')
            return 0;
    }
}
