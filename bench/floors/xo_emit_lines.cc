// A million lines through xo_emit, in the style chosen by --libxo: each line
// is one instance of the list "line" inside the container "lines".
#include <cstdint>
#include <cstdio>

#include "xo.h"

int main(int argc, char** argv)
{
    if (xo_parse_args(argc, argv) < 0)
        return 1;
    static const char* const names[] = {"init", "sshd", "kworker/0:1", "bash"};
    xo_open_container("lines");
    xo_open_list("line");
    for (int i = 0; i < 1000000; i++) {
        xo_open_instance("line");
        xo_emit("{:pid/%5d} {:name/%-10s} {:size/%8ju}\n", i % 100000, names[i & 3], static_cast<uintmax_t>(i) * 4096);
        xo_close_instance("line");
    }
    xo_close_list("line");
    xo_close_container("lines");
    xo_finish();
    return std::fclose(stdout) == 0 ? 0 : 1;
}
