// A small program that exercises the library the way programs do; the tests
// run it and look at its output, diagnostics and exit status.
//
//   xo_driver [--libxo ...] SCENARIO [ARG...]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xo.h"

int main(int argc, char** argv)
{
    argc = xo_parse_args(argc, argv);
    if (argc < 0)
        return 1;
    if (argc < 2) {
        xo_error("usage: xo_driver scenario [arg ...]\n");
        xo_finish();
        return 1;
    }
    const char* scenario = argv[1];
    xo_open_container("top");
    if (std::strcmp(scenario, "args") == 0) {
        xo_open_list("arg");
        for (int i = 2; i < argc; i++)
            xo_emit("{l:arg/%s}\n", argv[i]);
        xo_close_list("arg");
        xo_emit("{:argc/%d}{:null/%s}\n", argc, argv[argc] == nullptr ? "yes" : "no");
    } else if (std::strcmp(scenario, "exit") == 0) {
        xo_emit("{:a/%d}\n", 1);
        std::exit(0);
    } else if (std::strcmp(scenario, "err") == 0) {
        xo_emit("{:a/%d}\n", 1);
        errno = EACCES;
        xo_err(3, "fatal %s", "here");
    } else if (std::strcmp(scenario, "errx") == 0) {
        xo_errx(2, "bad %d", 7);
    } else if (std::strcmp(scenario, "warn") == 0) {
        errno = ENOENT;
        xo_warn("missing %s", "f");
        xo_warnx("plain\n");
        xo_emit("{:a/%d}\n", 1);
    } else if (std::strcmp(scenario, "error") == 0) {
        xo_error("usage: %s\n", "x");
    } else if (std::strcmp(scenario, "badfmt") == 0) {
        int r = xo_emit(argc > 2 ? argv[2] : "{LT:x}", 1);
        xo_emit("{:result/%d}\n", r);
    } else if (std::strcmp(scenario, "hs") == 0 && argc > 2) {
        xo_emit("{:n/%hs}|{:u/%s}\n", argv[2], argv[2]);
    } else if (std::strcmp(scenario, "big") == 0) {
        // Enough text to pass several output blocks.
        for (int i = 0; i < 20000; i++)
            xo_emit("{:n/%d} {:s/%s}\n", i, "padding padding padding");
    }
    xo_close_container("top");
    xo_finish();
    // As programs do: a failed write, early or late, is a failure.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("xo_driver: stdout: write failed\n", stderr);
        return 1;
    }
    return 0;
}
