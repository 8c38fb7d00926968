// Floor of a cross-device move of one file: copy the bytes with the
// fastest plain loop (large reads and writes), then remove the source.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    int from = open(argv[1], O_RDONLY);
    int to = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (from < 0 || to < 0)
        return perror("open"), 1;
    std::vector<char> buf(1 << 20);
    ssize_t got;
    while ((got = read(from, buf.data(), buf.size())) > 0)
        if (write(to, buf.data(), static_cast<size_t>(got)) != got)
            return perror("write"), 1;
    close(from);
    close(to);
    return unlink(argv[1]);
}
