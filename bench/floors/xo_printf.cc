// The same line a million times through stdio: what xo_emit is compared with.
#include <cstdint>
#include <cstdio>

int main()
{
    static const char* const names[] = {"init", "sshd", "kworker/0:1", "bash"};
    for (int i = 0; i < 1000000; i++)
        std::printf("%5d %-10s %8ju\n", i % 100000, names[i & 3], static_cast<uintmax_t>(i) * 4096);
    return std::fclose(stdout) == 0 ? 0 : 1;
}
