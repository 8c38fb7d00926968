/*
 * Runs sleep as a child process and checks its exit status, messages and timing. Short waits go
 * through run(), which returns when the program has ended. The tests that signal a running sleep
 * use spawn() and first wait until the process catches SIGUSR1, as an earlier signal would end it.
 */
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

// True once `pid` catches SIGUSR1 (the information request), so a request
// sent now is reported instead of ending the process.
bool catches_information_request(pid_t pid)
{
    // 2000 tries with a pause of 1 ms after each allow at least two seconds before giving up.
    for (int tries = 0; tries < 2000; tries++) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        // The value is a hexadecimal mask in which signal n is bit n - 1. Where SIGUSR1 is 10, a
        // mask of 200 shifted right by 9 leaves 1.
        while (std::getline(status, line))
            if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1)
                return true;
        usleep(1000);
    }
    return false;
}

} // namespace

TEST(Sleep, BadOperandsPrintUsage)
{
    const std::vector<std::vector<std::string>> cases = {
        {},       {"5", "6"}, {"2.5s"}, {""},     {" "},  {"abc"}, {"2147483648"}, {"2147483647.5"},
        {"1e10"}, {"inf"},    {"nan"},  {"-nan"}, {"--"}, {"-h"},
    };
    for (const auto& args : cases) {
        Result r = run(program("sleep"), args);
        EXPECT_EQ(r.status, 1) << (args.empty() ? "(none)" : args[0]);
        EXPECT_EQ(r.err, "usage: sleep seconds\n");
        EXPECT_EQ(r.out, "");
        // An operand such as 2.5s taken as 2.5 would sleep for longer than this.
        EXPECT_LT(r.seconds, 1);
    }
}

TEST(Sleep, ZeroOrNegativeReturnsAtOnce)
{
    for (const char* operand : {"0", "-3", "-1", " -0.5 ", "-inf", "-2147483649", "0x0"}) {
        Result r = run(program("sleep"), {operand});
        EXPECT_EQ(r.status, 0) << operand;
        EXPECT_EQ(r.err, "");
        EXPECT_LT(r.seconds, 0.2) << operand;
    }
}

TEST(Sleep, WaitsForEveryNumberForm)
{
    // Each form is 0.3 seconds.
    for (const char* operand : {"0.3", " 0.3\t", "3e-1", "+.3", "0x1.3333333333333p-2"}) {
        Result r = run(program("sleep"), {operand});
        EXPECT_EQ(r.status, 0) << operand;
        EXPECT_GE(r.seconds, 0.29) << operand;
        EXPECT_LT(r.seconds, 1.5) << operand;
    }
}

TEST(Sleep, LargestCountIsAccepted)
{
    // run() would wait for the end, about 68 years away.
    pid_t pid = spawn(program("sleep"), {"2147483647"});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(catches_information_request(pid)); // got past the operand checks
    kill(pid, SIGTERM);
    int sig = 0;
    EXPECT_EQ(wait_for(pid, &sig), -1);
    EXPECT_EQ(sig, SIGTERM);
}

TEST(Sleep, InformationRequestReportsTimeLeftAndWaitGoesOn)
{
    TempDir dir;
    std::string errors = dir / "err";
    auto stderr_to_file = [&errors] {
        int fd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, STDERR_FILENO) < 0)
            _exit(126);
    };
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn(program("sleep"), {"2.9"}, {.before_exec = stderr_to_file});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(catches_information_request(pid));
    // Of 2.9 seconds about 2.4 are left at this point and 1.4 at the second request. Fractions are
    // cut off, so the reports say 2 and 1, and the original shows as 2.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(500));
    kill(pid, SIGUSR1);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1500));
    kill(pid, SIGUSR1);
    EXPECT_EQ(wait_for(pid), 0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // A request must not cut the wait short.
    EXPECT_GE(took.count(), 2.85);
    EXPECT_EQ(read_file(errors), "sleep: about 2 second(s) left out of the original 2\n"
                                 "sleep: about 1 second(s) left out of the original 2\n");
}

TEST(Sleep, ClosedStandardStreamsAreNoError)
{
    Result r = run(program("sleep"), {"0.01"}, {.close_stdin = true, .close_stdout = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}
