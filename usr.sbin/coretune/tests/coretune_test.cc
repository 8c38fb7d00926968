// coretune's command line, CPUID and MSR operations, on simulated CPUs and
// on this machine's own CPU.
#include <cpuid.h>
#include <cstdio>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

// Runs the coretune program as a child process and compares its exit status, output and messages
// with exact expected text. The simulated CPUs are text files in a temporary directory: their
// lines give the CPUID answers, the register values and the requests that are to fail, and a
// register change shows up as a rewritten line. Tables of cases drive the parsing, change and
// failure tests, with '@' standing for the device path that is known only at run time. The last
// tests use /dev/cpuctl nodes and a closed standard output.
const std::string USAGE =
    "Usage: coretune [-vh] [-d datadir] [-m msr[=value] | -i level | -i level,level_type | -u] device\n";

// A simulated CPU with a few leaves and registers.
const std::string CPU = "# a simulated CPU\n"
                        "cpuid 0 0x10 0x756e6547 0x6c65746e 0x49656e69\n"
                        "cpuid 4 1 2 3 4\n"
                        "cpuid 7,0 70 71 72 73\n"
                        "cpuid 7,1 0x700 701 702 703\n"
                        "cpuid 0,1 0x1 0x2 0x3 0x4\n"
                        "msr 10 0x12345678abcdef01\n"
                        "msr 0 0x99\n"
                        "frobnicate 1 2 3\n";

// One run of the program and all that it must produce. Status 64 goes with the usage text and
// status 1 with a failed request. Register numbers are hexadecimal even without 0x, and only their
// low 32 bits count: 110000000010 is 0x110000000010, whose low half is 0x10. A leaf with no line
// in the simulated CPU, such as 5, reads as four zeros, while a register with no line, such as
// 0x11, is an error.
struct Case {
    std::vector<std::string> args; // the device is appended
    std::string out;
    std::string err;
    int status;
};

// clang-format off
const Case cases[] = {
    // CPUID.
    {{"-i", "0"}, "cpuid level 0x0: 0x00000010 0x756e6547 0x6c65746e 0x49656e69\n", "", 0},
    {{"-i", "4"}, "cpuid level 0x4: 0x00000001 0x00000002 0x00000003 0x00000004\n", "", 0},
    {{"-i", "0x4"}, "cpuid level 0x4: 0x00000001 0x00000002 0x00000003 0x00000004\n", "", 0},
    {{"-i", " +4"}, "cpuid level 0x4: 0x00000001 0x00000002 0x00000003 0x00000004\n", "", 0},
    {{"-i", "5"}, "cpuid level 0x5: 0x00000000 0x00000000 0x00000000 0x00000000\n", "", 0},
    {{"-i", "7"}, "cpuid level 0x7: 0x00000070 0x00000071 0x00000072 0x00000073\n", "", 0},
    {{"-i", "7,0"}, "cpuid level 0x7, level_type 0x0: 0x00000070 0x00000071 0x00000072 0x00000073\n", "", 0},
    {{"-i", "7,1"}, "cpuid level 0x7, level_type 0x1: 0x00000700 0x00000701 0x00000702 0x00000703\n", "", 0},
    {{"-i", "7zz,1"}, "cpuid level 0x7, level_type 0x1: 0x00000700 0x00000701 0x00000702 0x00000703\n", "", 0},
    {{"-i", "4,0"}, "cpuid level 0x4, level_type 0x0: 0x00000001 0x00000002 0x00000003 0x00000004\n", "", 0},
    {{"-i", "4,2"}, "cpuid level 0x4, level_type 0x2: 0x00000000 0x00000000 0x00000000 0x00000000\n", "", 0},
    {{"-i", ",1"}, "cpuid level 0x0, level_type 0x1: 0x00000001 0x00000002 0x00000003 0x00000004\n", "", 0},
    {{"-i", "1", "-i", "4"}, "cpuid level 0x4: 0x00000001 0x00000002 0x00000003 0x00000004\n", "", 0},
    {{"-i", "12z"}, "", "coretune: incorrect operand: 12z\n" + USAGE, 64},
    {{"-i", ""}, "", "coretune: incorrect operand: \n" + USAGE, 64},
    {{"-i", "0x"}, "", "coretune: incorrect operand: 0x\n" + USAGE, 64},
    {{"-i", "7,"}, "", "coretune: incorrect or missing operand: 7,\n" + USAGE, 64},
    {{"-i", "7,1z"}, "", "coretune: incorrect or missing operand: 7,1z\n" + USAGE, 64},
    {{"-i", "7,1,2"}, "", "coretune: incorrect or missing operand: 7,1,2\n" + USAGE, 64},
    // MSR reads; a text that is no number is register 0.
    {{"-m", "10"}, "MSR 0x10: 0x12345678 0xabcdef01\n", "", 0},
    {{"-m", "0x10"}, "MSR 0x10: 0x12345678 0xabcdef01\n", "", 0},
    {{"-m", "110000000010"}, "MSR 0x10: 0x12345678 0xabcdef01\n", "", 0},
    {{"-m", "11"}, "", "coretune: ioctl(@, CPUCTL_RDMSR (3222299393)): Input/output error\n", 1},
    {{"-m", ""}, "", "coretune: MSR register expected\n" + USAGE, 64},
    {{"-m", "10="}, "", "coretune: argument required: 10=\n" + USAGE, 64},
    {{"-m", "10=~"}, "", "coretune: argument required: 10=~\n" + USAGE, 64},
    {{"-m", "10=5z"}, "", "coretune: argument required: 10=5z\n" + USAGE, 64},
    {{"-m", "10^=1"}, "", "coretune: invalid operator: 10^=1\n" + USAGE, 64},
    {{"-m", "10|1"}, "", "coretune: invalid operator: 10|1\n" + USAGE, 64},
    {{"-m", "10&"}, "", "coretune: invalid operator: 10&\n" + USAGE, 64},
    {{"-m", "zz"}, "", "coretune: invalid operator: zz\n" + USAGE, 64},
    // Modes and options.
    {{"-i", "1", "-m", "10"}, "", USAGE, 64},
    {{"-u", "-i", "1"}, "", USAGE, 64},
    {{"-v"}, "", USAGE, 64},
    {{"-h", "-i", "1"}, "", USAGE, 64},
    {{"-x", "-i", "1"}, "", "coretune: illegal option -- x\n" + USAGE, 64},
};
// clang-format on

std::string replace_device(std::string text, const std::string& device)
{
    // Only the first '@' is replaced, which is enough because an expected message names the device
    // at most once. Text without one, such as a usage error, comes back unchanged.
    size_t at = text.find('@');
    if (at != std::string::npos)
        text.replace(at, 1, device);
    return text;
}

TEST(Coretune, CpuidAndMsrCases)
{
    TempDir dir;
    std::string cpu = dir.file("cpu", CPU);
    for (const Case& c : cases) {
        // The table is const, so the arguments are copied before the device is added as the last
        // operand.
        std::vector<std::string> args = c.args;
        args.push_back(cpu);
        Result r = run(program("coretune"), args);
        // The last argument before the device labels a failed check, since the loop gives no other
        // hint of which row it was.
        std::string what = c.args.back();
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, replace_device(c.err, cpu)) << what;
    }
    EXPECT_EQ(read_file(cpu), CPU); // nothing changed by reads
}

TEST(Coretune, NoDeviceOperandIsAUsageError)
{
    // The option itself is valid here, so the missing device is the only reason left for status
    // 64.
    Result r = run(program("coretune"), {"-i", "0"});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, USAGE);
}

// Each change, as the register's line reads afterwards.
TEST(Coretune, MsrChangesRewriteTheRegisterLine)
{
    // The operators follow C on 64-bit values: 0xf4 with &=~4 keeps all bits but bit 2 and gives
    // 0xf0, and 0 with |=~4 gives 0xfffffffffffffffb.
    struct Change {
        std::string before;
        std::string op;
        std::string line;
    };
    const Change changes[] = {
        {"0xf4", "10=0", "msr 10 0x0000000000000000"},   {"0xf4", "10=~0", "msr 10 0xffffffffffffffff"},
        {"0xf0", "10|=4", "msr 10 0x00000000000000f4"},  {"0x00", "10|=~4", "msr 10 0xfffffffffffffffb"},
        {"0xf4", "10&=~4", "msr 10 0x00000000000000f0"}, {"0x1f4", "10&=ff", "msr 10 0x00000000000000f4"},
        {"0xf4", "10&=3", "msr 10 0x0000000000000000"},
    };
    for (const Change& c : changes) {
        // Each change gets a fresh directory and device file, so no row sees the register value
        // that an earlier row left behind.
        TempDir dir;
        // The other lines and the trailing comment are there to be compared afterwards: a change
        // may touch only the value of its own register.
        std::string cpu =
            dir.file("cpu", "cpuid 0 1 2 3 4\nmsr 10 " + c.before + " # the register\nmsr 0 0\nextra words kept\n");
        Result r = run(program("coretune"), {"-m", c.op, cpu});
        EXPECT_EQ(r.status, 0) << c.op << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(cpu), "cpuid 0 1 2 3 4\n" + c.line + " # the register\nmsr 0 0\nextra words kept\n")
            << c.op;
    }
    TempDir dir;
    std::string cpu = dir.file("cpu", "msr 0 1\n");
    // With no text before the operator the register is 0, so the line for register 0 is the one
    // rewritten.
    EXPECT_EQ(run(program("coretune"), {"-m", "=5", cpu}).status, 0);
    EXPECT_EQ(read_file(cpu), "msr 0 0x0000000000000005\n");
}

TEST(Coretune, FailingRequestsAndDevices)
{
    TempDir dir;
    // The number after each failing request is the errno it returns: 5, 1 and 22 appear below as
    // "Input/output error", "Operation not permitted" and "Invalid argument". Setting bits has no
    // such line, so 10|=1 succeeds on the same device where 10=1 and 10&=1 fail; 11|=1 fails
    // because register 0x11 does not exist.
    std::string cpu = dir.file("cpu", "fail cpuid 5\nfail wrmsr 1\nfail msrcbit 22\nmsr 10 0\n");
    struct Failure {
        std::vector<std::string> args;
        std::string err;
    };
    const Failure failures[] = {
        {{"-i", "1"}, "coretune: ioctl(@, CPUCTL_CPUID): Input/output error\n"},
        {{"-i", "1,2"}, "coretune: ioctl(@, CPUCTL_CPUID_COUNT): Input/output error\n"},
        {{"-m", "10=1"}, "coretune: ioctl(@, CPUCTL_WRMSR (3222299394)): Operation not permitted\n"},
        {{"-m", "10|=1"}, ""},
        {{"-m", "10&=1"}, "coretune: ioctl(@, CPUCTL_MSRCBIT (3222299398)): Invalid argument\n"},
        {{"-m", "11|=1"}, "coretune: ioctl(@, CPUCTL_MSRSBIT (3222299397)): Input/output error\n"},
    };
    for (const Failure& f : failures) {
        std::vector<std::string> args = f.args;
        args.push_back(cpu);
        Result r = run(program("coretune"), args);
        // An empty expected message marks the row that must succeed.
        EXPECT_EQ(r.status, f.err.empty() ? 0 : 1) << f.args[1];
        EXPECT_EQ(r.err, replace_device(f.err, cpu)) << f.args[1];
    }

    // The two runs differ in the open mode: a query opens the device for reading and an assignment
    // opens it for writing, and the message says which.
    std::string missing = dir / "missing";
    Result r = run(program("coretune"), {"-i", "0", missing});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "coretune: error opening " + missing + " for reading: No such file or directory\n");
    r = run(program("coretune"), {"-m", "10=1", missing});
    EXPECT_EQ(r.err, "coretune: error opening " + missing + " for writing: No such file or directory\n");
    // A node that is no CPU answers no request.
    r = run(program("coretune"), {"-i", "0", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "coretune: ioctl(/dev/null, CPUCTL_CPUID): Inappropriate ioctl for device\n");
    // Without write permission the node cannot be opened for a change.
    SKIP_UNLESS_ROOT();
    // Uid 65534 needs search permission on the directory to reach the file at all. Without it both
    // runs below would fail on the path, and the mode 0444 of the file would not be what is
    // tested.
    chmod(dir.path().c_str(), 0755);
    std::string locked = dir.file("locked", "msr 10 0\n", 0444);
    r = run(program("coretune"), {"-m", "10=1", locked}, {.uid = 65534});
    EXPECT_EQ(r.err, "coretune: error opening " + locked + " for writing: Permission denied\n");
    // The same user can still read the register, which shows that a plain read does not ask for
    // write access.
    r = run(program("coretune"), {"-m", "10", locked}, {.uid = 65534});
    EXPECT_EQ(r.out, "MSR 0x10: 0x00000000 0x00000000\n");
}

TEST(Coretune, MalformedDeviceLinesFailEveryRequest)
{
    TempDir dir;
    // The line gives leaf 0 only three of its four register values, and the request then fails
    // with "Invalid argument" instead of returning a partial answer.
    std::string cpu = dir.file("cpu", "cpuid 0 1 2 3\n");
    Result r = run(program("coretune"), {"-i", "0", cpu});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "coretune: ioctl(" + cpu + ", CPUCTL_CPUID): Invalid argument\n");
}

// The machine's own CPU: the test runs the instruction itself on CPU 0.
TEST(Coretune, RealCpuAnswersAsTheInstruction)
{
    cpu_set_t saved, only;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    if (!CPU_ISSET(0, &saved))
        GTEST_SKIP() << "CPU 0 is not available to this test";
    CPU_ZERO(&only);
    CPU_SET(0, &only);
    // CPUID answers can differ between CPUs; leaf 1, for one, carries the APIC id of the CPU that
    // runs it. The test must therefore be on CPU 0 when it executes the instruction itself, to
    // match /dev/cpuctl0.
    ASSERT_EQ(sched_setaffinity(0, sizeof only, &only), 0);
    for (unsigned leaf : {0u, 1u, 0x80000002u}) {
        unsigned a, b, c, d;
        __cpuid_count(leaf, 0, a, b, c, d);
        char expected[128];
        std::snprintf(expected, sizeof expected, "cpuid level 0x%x: 0x%.8x 0x%.8x 0x%.8x 0x%.8x\n", leaf, a, b, c, d);
        char text[16];
        // This prints leaf 0 as plain "0" and the others with 0x, so both spellings are passed.
        // Leaf 0x80000002 has its top bit set and must survive parsing as an unsigned number.
        std::snprintf(text, sizeof text, "%#x", leaf);
        Result r = run(program("coretune"), {"-i", text, "/dev/cpuctl0"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected);
    }
    // Later tests run in the same process, so the old CPU set is put back. The checks in the loop
    // are EXPECT, not ASSERT, so that a mismatch still gets here.
    sched_setaffinity(0, sizeof saved, &saved);

    Result r = run(program("coretune"), {"-i", "0", "/dev/cpuctl100000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "coretune: error opening /dev/cpuctl100000 for reading: No such file or directory\n");
}

TEST(Coretune, RealMsrsWithoutTheKernelsDevice)
{
    // Where the kernel offers this device the requests below could reach real registers, and the
    // second one changes a register, so the test runs only where they must fail.
    if (exists("/dev/cpu/0/msr"))
        GTEST_SKIP() << "this kernel offers /dev/cpu/0/msr";
    // Opening the node works even here; it is the register request that fails, with "No such
    // device".
    Result r = run(program("coretune"), {"-m", "10", "/dev/cpuctl0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "coretune: ioctl(/dev/cpuctl0, CPUCTL_RDMSR (3222299393)): No such device\n");
    r = run(program("coretune"), {"-m", "10&=~1", "/dev/cpuctl0"});
    EXPECT_EQ(r.err, "coretune: ioctl(/dev/cpuctl0, CPUCTL_MSRCBIT (3222299398)): No such device\n");
}

TEST(Coretune, LostOutputIsAFailure)
{
    TempDir dir;
    std::string cpu = dir.file("cpu", CPU);
    // The query itself succeeds, but its text has nowhere to go. The program must notice the
    // failed write and return 1, or a caller would take the missing output for an answer.
    Result r = run(program("coretune"), {"-i", "0", cpu}, {.close_stdout = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "coretune: stdout: Bad file descriptor\n");
}

} // namespace
