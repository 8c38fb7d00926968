// Runs a fuzz target's entry point over files, without the fuzzing engine:
// every regular file of each directory operand (in name order) and each file
// operand, one call per file. With no file at all, the empty input once.
// Exit status 0 when every call returned; a fault in the target ends the
// program as it would the fuzzer (a signal or a sanitizer report).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

bool read_whole(const std::string& path, std::vector<uint8_t>& data)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    data.clear();
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.insert(data.end(), buf, buf + n);
    }
    close(fd);
    return true;
}

// The files an operand stands for; false when it cannot be read.
bool collect(const std::string& operand, std::vector<std::string>& files)
{
    struct stat st;
    if (stat(operand.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(operand);
        return true;
    }
    DIR* dir = opendir(operand.c_str());
    if (!dir)
        return false;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string path = operand + "/" + entry->d_name;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            names.push_back(path);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            fprintf(stderr, "replay: %s: %s\n", argv[i], strerror(errno));
            return 2;
        }
    }
    std::vector<uint8_t> data;
    if (files.empty()) {
        LLVMFuzzerTestOneInput(data.data(), 0);
        return 0;
    }
    for (const std::string& path : files) {
        if (!read_whole(path, data)) {
            fprintf(stderr, "replay: %s: %s\n", path.c_str(), strerror(errno));
            return 2;
        }
        // A copy of exactly the input's size, so that a read past its end is
        // caught as it is under the fuzzer.
        std::unique_ptr<uint8_t[]> input(new uint8_t[data.size()]);
        std::copy(data.begin(), data.end(), input.get());
        LLVMFuzzerTestOneInput(input.get(), data.size());
    }
    fprintf(stderr, "replay: %zu inputs\n", files.size());
    return 0;
}
