// The simulated CPU: its requests, the file it leaves behind, and its lock.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "host/cpuctl.h"

using namespace harness;

namespace {

// The argument block holds 2 while the file holds 1. After the four refused changes, a read that
// yields 1 and an unaltered file show that nothing got through.
TEST(CpuDevice, ChangesThroughAReadOnlyNodeFailWithEbadf)
{
    TempDir dir;
    std::string cpu = dir.file("cpu", "msr 10 1\n");
    host::CpuDevice dev;
    ASSERT_EQ(dev.open(cpu.c_str(), O_RDONLY), 0);
    host::cpuctl_msr_args_t msr = {0x10, 2};
    for (unsigned long request : {host::CPUCTL_WRMSR, host::CPUCTL_MSRSBIT, host::CPUCTL_MSRCBIT}) {
        // Cleared on each pass, so an EBADF left by the previous request cannot satisfy the check
        // below.
        errno = 0;
        EXPECT_EQ(dev.request(request, &msr), -1);
        EXPECT_EQ(errno, EBADF);
    }
    host::cpuctl_update_args_t update = {"x", 1};
    EXPECT_EQ(dev.request(host::CPUCTL_UPDATE, &update), -1);
    EXPECT_EQ(errno, EBADF);
    // Reading still works on this node. The block held 2 until now, so the 1 checked next can only
    // have come from the file.
    EXPECT_EQ(dev.request(host::CPUCTL_RDMSR, &msr), 0);
    EXPECT_EQ(msr.data, 1u);
    EXPECT_EQ(read_file(cpu), "msr 10 1\n");
    // A request number the device does not know gives ENOTTY, not EBADF, even though the node is
    // read-only.
    EXPECT_EQ(dev.request(0x1234, &msr), -1);
    EXPECT_EQ(errno, ENOTTY);
}

// The first two on-update lines carry the same hash, once bare and once with 0x, and both must
// fire for "abc". One changes a register the file already lists, the other a register it lacks.
// The third is keyed to an empty image and must stay idle until the second update.
TEST(CpuDevice, UpdatesAreLoggedAndTheirEffectsApplied)
{
    TempDir dir;
    // FNV-1a of "abc" is e71fa2190541574b; of nothing, cbf29ce484222325.
    std::string cpu = dir.file("cpu", "msr 8b 0x100000000 # revision\n"
                                      "on-update e71fa2190541574b msr 8b 0x0000000700000000\n"
                                      "on-update 0xe71fa2190541574b msr c0 5\n"
                                      "on-update cbf29ce484222325 msr 8b 9\n"
                                      "some line of its own");
    host::CpuDevice dev;
    ASSERT_EQ(dev.open(cpu.c_str(), O_RDWR), 0);
    host::cpuctl_update_args_t update = {"abc", 3};
    ASSERT_EQ(dev.request(host::CPUCTL_UPDATE, &update), 0);
    // Register 8b is rewritten in place as 0x and sixteen digits, and its trailing comment is
    // kept. The last line had no newline, so one is added before the log line. Register c0 had no
    // line of its own and is appended after the log.
    EXPECT_EQ(read_file(cpu), "msr 8b 0x0000000700000000 # revision\n"
                              "on-update e71fa2190541574b msr 8b 0x0000000700000000\n"
                              "on-update 0xe71fa2190541574b msr c0 5\n"
                              "on-update cbf29ce484222325 msr 8b 9\n"
                              "some line of its own\n"
                              "update 3 e71fa2190541574b\n"
                              "msr c0 0x0000000000000005\n");
    // A null image of length 0 is a valid update. It hashes to the FNV-1a starting value, so the
    // third on-update line applies and register 8b becomes 9.
    update = {nullptr, 0};
    ASSERT_EQ(dev.request(host::CPUCTL_UPDATE, &update), 0);
    host::cpuctl_msr_args_t msr = {0x8b, 0};
    ASSERT_EQ(dev.request(host::CPUCTL_RDMSR, &msr), 0);
    EXPECT_EQ(msr.data, 9u);
    // The newline on either side makes this match a whole line rather than a part of one.
    EXPECT_NE(read_file(cpu).find("\nupdate 0 cbf29ce484222325\n"), std::string::npos);
}

TEST(CpuDevice, FailuresNamedByRequestLeafAndRegister)
{
    TempDir dir;
    // A fail line gives the request, a decimal errno and, for cpuid and rdmsr here, a hex leaf or
    // register: 5 is EIO, 19 is ENODEV, 28 is ENOSPC. The update line names no target.
    std::string cpu = dir.file("cpu", "cpuid 1 a b c d\nmsr 17 0\nmsr 8b 0\nfail cpuid 5 0x1\nfail rdmsr 19 8b\n"
                                      "fail update 28\n");
    host::CpuDevice dev;
    ASSERT_EQ(dev.open(cpu.c_str(), O_RDWR), 0);
    // Leaf 0 has no line in the file, yet the request succeeds: the failure is tied to leaf 1.
    host::cpuctl_cpuid_args_t leaf0 = {0, {}};
    EXPECT_EQ(dev.request(host::CPUCTL_CPUID, &leaf0), 0);
    // The cpuid failure covers the counted request too, whatever the count; here it is 3.
    host::cpuctl_cpuid_count_args_t leaf1 = {1, 3, {}};
    EXPECT_EQ(dev.request(host::CPUCTL_CPUID_COUNT, &leaf1), -1);
    EXPECT_EQ(errno, EIO);
    host::cpuctl_msr_args_t msr = {0x17, 0};
    EXPECT_EQ(dev.request(host::CPUCTL_RDMSR, &msr), 0);
    msr.msr = 0x8b;
    EXPECT_EQ(dev.request(host::CPUCTL_RDMSR, &msr), -1);
    EXPECT_EQ(errno, ENODEV);
    // Only rdmsr was told to fail for 8b, so writing the same register still works.
    EXPECT_EQ(dev.request(host::CPUCTL_WRMSR, &msr), 0);
    host::cpuctl_update_args_t update = {"abc", 3};
    EXPECT_EQ(dev.request(host::CPUCTL_UPDATE, &update), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(read_file(cpu).find("update 3"), std::string::npos); // a failed request logs nothing
}

// This machine's CPU 0: updates are refused, changes need a node opened
// for writing, and a node that is no CPU answers nothing.
TEST(CpuDevice, RealCpuRefusesUpdates)
{
    host::CpuDevice dev;
    // The first open is read-only, so the update stops at EBADF. Only the writable node opened
    // below gets as far as EOPNOTSUPP.
    ASSERT_EQ(dev.open("/dev/cpuctl0", O_RDONLY), 0);
    host::cpuctl_update_args_t update = {"abc", 3};
    EXPECT_EQ(dev.request(host::CPUCTL_UPDATE, &update), -1);
    EXPECT_EQ(errno, EBADF);
    host::cpuctl_cpuid_count_args_t leaf = {0, 0, {}};
    EXPECT_EQ(dev.request(host::CPUCTL_CPUID_COUNT, &leaf), 0);
    EXPECT_NE(leaf.data[1], 0u); // the vendor string's first part
    ASSERT_EQ(dev.open("/dev/cpuctl0", O_RDWR), 0);
    EXPECT_EQ(dev.request(host::CPUCTL_UPDATE, &update), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(dev.close(), 0);
    // After close the device object stays usable, but requests on it fail with EBADF.
    EXPECT_EQ(dev.request(host::CPUCTL_CPUID_COUNT, &leaf), -1);
    EXPECT_EQ(errno, EBADF);
}

// Two processes setting bits of one register at once lose none of them.
TEST(CpuDevice, ConcurrentChangesAreSerialised)
{
    TempDir dir;
    std::string cpu = dir.file("cpu", "msr 10 0\n");
    pid_t children[2];
    for (int k = 0; k < 2; k++) {
        children[k] = fork();
        ASSERT_GE(children[k], 0);
        if (children[k] == 0) {
            // Each child opens the file itself after the fork, so the two share no open file
            // description, just as unrelated processes would not.
            host::CpuDevice dev;
            if (dev.open(cpu.c_str(), O_WRONLY) < 0)
                _exit(1);
            // Child 0 sets the even bits and child 1 the odd ones, 32 each. If one child's read
            // and write-back straddled the other's, a bit would be missing from the final all-ones
            // value.
            for (int bit = k; bit < 64; bit += 2) {
                host::cpuctl_msr_args_t msr = {0x10, uint64_t(1) << bit};
                if (dev.request(host::CPUCTL_MSRSBIT, &msr) < 0)
                    _exit(1);
            }
            // Leaves without running the destructors and exit handlers copied from the parent. The
            // exit code is the child's only report.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // Zero means a normal exit with code 0; a child killed by a signal gives a nonzero status
        // as well.
        EXPECT_EQ(status, 0);
    }
    EXPECT_EQ(read_file(cpu), "msr 10 0xffffffffffffffff\n");
}

} // namespace
