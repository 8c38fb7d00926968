// Argument echo at its cheapest: the arguments and separators as one gather
// list, written in writev calls of 1024 entries.
//   floor-echo_args ARG...                 the floor itself
//   floor-echo_args launch PROGRAM FILE    runs PROGRAM with FILE's lines as arguments
//   floor-echo_args make FILE COUNT        writes COUNT argument lines into FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

int launch(const char* program, const char* file)
{
    int fd = open(file, O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0)
        return 1;
    std::string text(static_cast<size_t>(st.st_size), '\0');
    if (read(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return 1;
    std::vector<char*> argv{const_cast<char*>(program)};
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        text[end] = '\0';
        argv.push_back(&text[start]);
        start = end + 1;
    }
    argv.push_back(nullptr);
    execv(program, argv.data());
    perror(program);
    return 127;
}

int make(const char* file, int count)
{
    std::string text;
    for (int i = 0; i < count; i++)
        text += "arg" + std::to_string(i) + "\n";
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 4 && std::strcmp(argv[1], "launch") == 0)
        return launch(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "make") == 0)
        return make(argv[2], std::atoi(argv[3]));

    static char blank[] = " ", newline[] = "\n";
    size_t n = static_cast<size_t>(argc - 1);
    std::vector<iovec> entries;
    entries.reserve(2 * n + 1);
    for (size_t i = 0; i < n; i++) {
        entries.push_back({argv[i + 1], std::strlen(argv[i + 1])});
        entries.push_back({i + 1 < n ? blank : newline, 1});
    }
    for (size_t i = 0; i < entries.size(); i += 1024) {
        size_t batch = entries.size() - i < 1024 ? entries.size() - i : 1024;
        if (writev(STDOUT_FILENO, &entries[i], static_cast<int>(batch)) < 0)
            return 1;
    }
    return 0;
}
