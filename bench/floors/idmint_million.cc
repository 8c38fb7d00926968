// The least work for N identifiers into a file: one getrandom for all the
// random bytes, the text formed by table lookup, written in 1 MiB blocks.
//   floor-idmint_million COUNT FILE
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

namespace {

// Keeps writing until the whole block is out, since write may accept fewer bytes than asked; a
// size of zero returns at once, and an error ends the process.
void write_all(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            perror("write");
            std::exit(1);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3)
        return 2;
    size_t count = std::strtoul(argv[1], nullptr, 10);
    std::vector<unsigned char> bytes(count * 16);
    // One call may fill only part of a large request, so the loop resumes behind the bytes already
    // received.
    for (size_t have = 0; have < bytes.size();) {
        ssize_t n = getrandom(bytes.data() + have, bytes.size() - have, 0);
        if (n < 0)
            return 1;
        have += static_cast<size_t>(n);
    }
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return 1;

    char pairs[256][2];
    for (int i = 0; i < 256; i++) {
        pairs[i][0] = "0123456789abcdef"[i >> 4];
        pairs[i][1] = "0123456789abcdef"[i & 15];
    }
    constexpr size_t BLOCK = 1 << 20;
    // A line starts only while used is below BLOCK, so it runs at most 37 bytes past it, which the
    // 64 spare bytes absorb.
    std::vector<char> out(BLOCK + 64);
    size_t used = 0;
    for (size_t i = 0; i < count; i++) {
        unsigned char* id = &bytes[i * 16];
        // Puts version 4 in the high half and keeps the random low half: 0xa7 becomes 0x47.
        id[6] = static_cast<unsigned char>((id[6] & 0x0f) | 0x40);
        id[8] = static_cast<unsigned char>((id[8] & 0x3f) | 0x80);
        char* p = &out[used];
        for (int b = 0; b < 16; b++) {
            *p++ = pairs[id[b]][0];
            *p++ = pairs[id[b]][1];
            if (b == 3 || b == 5 || b == 7 || b == 9)
                *p++ = '-';
        }
        *p++ = '\n';
        // 32 hex digits, 4 hyphens and the newline.
        used += 37;
        if (used >= BLOCK) {
            write_all(fd, out.data(), used);
            used = 0;
        }
    }
    // Writes the last partial block.
    write_all(fd, out.data(), used);
    return close(fd) == 0 ? 0 : 1;
}
