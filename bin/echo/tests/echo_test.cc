/*
 * Runs the echo program as a child process and compares its exit status, standard output and
 * standard error with exact expected text. A table drives the ordinary printing cases, while the
 * later tests use the options of run to close standard output, choose argument zero or prepare the
 * child through a before_exec hook.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bare_exec.h"
#include "harness.h"

using namespace harness;

namespace {

struct Case {
    std::vector<std::string> args;
    std::string out;
};

// A `-n` counts only as the first argument. A `\c` counts only at the very end of the last one,
// where it is dropped along with the newline; `a\cb` and a `\c` followed by another argument print
// literally. Backslashes are not paired, so two of them before the final c leave one.
const Case cases[] = {
    {{}, "\n"},
    {{"-n"}, ""},
    {{"-n", "-n"}, "-n"},
    {{"a", "-n"}, "a -n\n"},
    {{"--", "-e", "-x"}, "-- -e -x\n"},
    {{"a", "", "b"}, "a  b\n"},
    {{""}, "\n"},
    {{"one", "two\\c"}, "one two"},
    {{"-n", "x\\c"}, "x"},
    {{"a", "\\c"}, "a "},
    {{"\\c"}, ""},
    {{"c"}, "c\n"},
    {{"\\c", "b"}, "\\c b\n"},
    {{"a\\cb"}, "a\\cb\n"},
    {{"\\\\c"}, "\\"},
    {{"tab\there", "new\nline"}, "tab\there new\nline\n"},
};

} // namespace

TEST(Echo, PrintsArgumentsAsGiven)
{
    for (const Case& c : cases) {
        Result r = run(program("echo"), c.args);
        EXPECT_EQ(r.status, 0) << c.out;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Echo, ManyArgumentsNeedSeveralGatheredWrites)
{
    // With a space or newline after each, 600 arguments make 1200 pieces, already above the 1024
    // that Linux accepts in one gathered write.
    for (int count : {600, 100000}) {
        std::vector<std::string> args;
        std::string expected;
        for (int i = 0; i < count; i++) {
            args.push_back(std::to_string(i));
            expected += (i ? " " : "") + std::to_string(i);
        }
        Result r = run(program("echo"), args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected + "\n") << count;
    }
}

TEST(Echo, WriteFailureIsReported)
{
    Result r = run(program("echo"), {"hello"}, {.close_stdout = true, .argv0 = "echo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "echo: write: Bad file descriptor\n");

    // Nothing to write: a closed standard output is no error.
    Result quiet = run(program("echo"), {"-n"}, {.close_stdout = true});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(Echo, ShortWriteIsNotSilentlyTruncated)
{
    // A non-blocking pipe nobody reads takes only part of a large argument;
    // the rest cannot be written, which must be a failure.
    auto into_full_pipe = [] {
        int fds[2];
        if (pipe(fds) < 0 || dup2(fds[1], STDOUT_FILENO) < 0)
            _exit(126);
        // The read end in fds[0] stays open too, so a full pipe gives EAGAIN rather than the
        // broken pipe error of a pipe without readers.
        fcntl(STDOUT_FILENO, F_SETFL, O_WRONLY | O_NONBLOCK);
    };
    Result r = run(program("echo"), {std::string(100000, 'x'), std::string(100000, 'y')},
                   {.argv0 = "echo", .before_exec = into_full_pipe});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "echo: write: Resource temporarily unavailable\n");
}

TEST(Echo, ErrorReportUsesArgumentZero)
{
    Result r = run(program("echo"), {"x"}, {.close_stdout = true, .argv0 = "/some/where/myecho"});
    EXPECT_EQ(r.err, "/some/where/myecho: write: Bad file descriptor\n");
}

TEST(Echo, EmptyArgumentVectorPrintsANewline)
{
    Result r = run(program("echo"), {}, {.before_exec = exec_without_arguments(program("echo"))});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n");
}
