// Floor for applying microcode files: every regular file of a directory
// opened, mapped and summed as 32-bit words once.
//   floor-coretune_update DIR
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[])
{
    if (argc != 2)
        return 2;
    DIR* dir = opendir(argv[1]);
    if (dir == nullptr)
        return perror(argv[1]), 1;
    uint32_t total = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char path[1024];
        std::snprintf(path, sizeof path, "%s/%s", argv[1], entry->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) < 0)
            return perror(path), 1;
        auto size = static_cast<size_t>(st.st_size);
        void* map = size > 0 ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
        if (map == MAP_FAILED)
            return perror(path), 1;
        const auto* p = static_cast<const uint8_t*>(map);
        // Four lanes at a time, as a vectorising compiler likes them.
        uint32_t lane[4] = {0, 0, 0, 0};
        size_t words = size / 4, i = 0;
        for (; i + 4 <= words; i += 4) {
            uint32_t w[4];
            std::memcpy(w, p + 4 * i, sizeof w);
            for (int k = 0; k < 4; k++)
                lane[k] += w[k];
        }
        uint32_t sum = lane[0] + lane[1] + lane[2] + lane[3];
        for (; i < words; i++) {
            uint32_t w;
            std::memcpy(&w, p + 4 * i, 4);
            sum += w;
        }
        total += sum;
        if (map != nullptr)
            munmap(map, size);
        close(fd);
    }
    closedir(dir);
    return total == 1 ? 3 : 0; // keeps the sums from being optimised away
}
