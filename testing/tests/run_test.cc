/*
 * Checks the harness's process runner, its terminal and its temporary directory by using them on
 * real shell commands. Most tests hand run() a script and options, then compare the exit status,
 * signal and captured output in the Result. The directory tests instead let a TempDir go out of
 * scope and look for its path afterwards. Tests that need root skip themselves without it.
 */
#include <atomic>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace harness;

TEST(Run, CollectsOutputStatusAndInput)
{
    // cat ends only at end of input, so run() has to close the program's stdin after the last
    // byte.
    Result r = run("/bin/sh", {"-c", "cat; echo err >&2; exit 3"}, {.input = "hello\n"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(Run, LargeInputDoesNotDeadlock)
{
    // This is 1048576 bytes, more than a Linux pipe holds by default. cat blocks on its output
    // unless run() reads while it is still writing.
    std::string big(1 << 20, 'x');
    Result r = run("/bin/sh", {"-c", "cat"}, {.input = big});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), big.size());
}

TEST(Run, EnvironmentCwdUmaskAndTimeout)
{
    TempDir dir;
    Result r = run("/bin/sh", {"-c", "echo $FOO; pwd; umask"}, {.env = {"FOO=bar"}, .cwd = dir.path(), .umask = 027});
    EXPECT_EQ(r.out, "bar\n" + dir.path() + "\n0027\n");
    // With exec, sleep takes the shell's place and pid, so SIGKILL ends the sleeper itself.
    Result slow = run("/bin/sh", {"-c", "exec sleep 10"}, {.timeout = 0.3});
    EXPECT_TRUE(slow.timed_out);
    EXPECT_EQ(slow.signal, SIGKILL);
}

TEST(Run, ResourceLimits)
{
    // The shell counts ulimit -f in 512-byte blocks, so 2048 bytes print as 4. Both the soft and
    // the hard descriptor limit must be 7.
    Result r = run("/bin/sh", {"-c", "ulimit -n; ulimit -Hn; ulimit -f"},
                   {.limits = {{RLIMIT_NOFILE, 7}, {RLIMIT_FSIZE, 4 * 512}}});
    EXPECT_EQ(r.out, "7\n7\n4\n") << r.err;
    // Linux refuses an unlimited descriptor count even to root. The missing output of setrlimit's
    // failure would show as a started program, so status 127 and the message are checked.
    Result bad = run("/bin/sh", {"-c", "echo ran"}, {.limits = {{RLIMIT_NOFILE, RLIM_INFINITY}}});
    EXPECT_EQ(bad.status, 127);
    EXPECT_NE(bad.err.find("setrlimit"), std::string::npos);
}

TEST(Run, ClosedStdoutAndArgv0)
{
    Result r = run("/bin/sh", {"-c", "echo x || echo failed >&2"}, {.close_stdout = true});
    EXPECT_NE(r.err.find("failed"), std::string::npos);
    Result named = run("/bin/sh", {"-c", "echo $0"}, {.argv0 = "renamed"});
    EXPECT_EQ(named.out, "renamed\n");
}

// Tests of programs that talk to an emulated device have other threads
// that allocate while the test forks; the child must still reach exec.
TEST(Run, ChildStartsWhileAnotherThreadAllocates)
{
    std::atomic<bool> stop = false;
    std::thread churn([&] {
        std::vector<std::string> kept;
        for (size_t n = 0; !stop; n++) {
            kept.emplace_back(16 + n % 4000, 'x');
            if (kept.size() > 2000)
                kept.clear();
        }
    });
    int started = 0;
    for (int i = 0; i < 40; i++) {
        Result r = run("/bin/true", {}, {.env = {"CASE=" + std::to_string(i)}, .timeout = 5});
        if (r.status != 0 || r.timed_out)
            break;
        started++;
    }
    // The loop above leaves by break, not by a fatal assertion, so that this point is reached:
    // destroying a thread that was not joined would terminate the test program.
    stop = true;
    churn.join();
    EXPECT_EQ(started, 40);
}

TEST(Run, DropsToAnotherUser)
{
    SKIP_UNLESS_ROOT();
    // Giving only a uid moves the group to the same number. Giving only a gid keeps uid 0 but cuts
    // the supplementary groups down to that one.
    Result r = run("/bin/sh", {"-c", "id -u; id -g"}, {.uid = 65534});
    EXPECT_EQ(r.out, "65534\n65534\n");
    Result group_only = run("/bin/sh", {"-c", "id -u; id -g; id -G"}, {.gid = 65534});
    EXPECT_EQ(group_only.out, "0\n65534\n65534\n");
}

TEST(Terminal, ProgramSeesTerminalAndTestReadsModesBack)
{
    Terminal term(30, 100);
    // Only stdin is the terminal here, so the size arrives through the ordinary output pipe.
    Result r = run("/bin/sh", {"-c", "test -t 0 && stty -echo && stty size"},
                   {.terminal = &term, .terminal_use = TerminalUse::stdin_only});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "30 100\n");
    EXPECT_EQ(term.get().c_lflag & ECHO, 0u);
    Result all = run("/bin/sh", {"-c", "echo on-terminal"}, {.terminal = &term});
    EXPECT_NE(all.out.find("on-terminal"), std::string::npos);
}

TEST(TempDir, DeepTreesAreRemoved)
{
    std::string top;
    {
        TempDir dir;
        top = dir.path();
        std::string p = dir.path();
        for (int i = 0; i < 600; i++) { // deeper than PATH_MAX
            ASSERT_EQ(mkdir((p + "/d").c_str(), 0755), 0);
            ASSERT_EQ(chdir((p + "/d").c_str()), 0);
            // From the second round on, paths are relative to the directory just entered, which
            // keeps each call's path short.
            p = ".";
        }
        write_file("f", "x");
        // Leaves the tree before TempDir removes it.
        ASSERT_EQ(chdir("/"), 0);
    }
    EXPECT_FALSE(exists(top));
}

TEST(TempDir, EntriesWithImmutableOrAppendFlagsAreRemoved)
{
    SKIP_UNLESS_ROOT();
    std::string top;
    {
        TempDir dir;
        top = dir.path();
        dir.dir("locked");
        dir.file("locked/inner", "x");
        dir.file("frozen", "x");
        auto set_flags = [](const std::string& path, int flags) {
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << path;
            close(fd);
        };
        set_flags(dir / "locked/inner", FS_IMMUTABLE_FL);
        set_flags(dir / "locked", FS_APPEND_FL);
        set_flags(dir / "frozen", FS_IMMUTABLE_FL);
        // Proves that the flag took effect; otherwise the removal below would show nothing.
        ASSERT_NE(unlink((dir / "frozen").c_str()), 0);
    }
    EXPECT_FALSE(exists(top));
}
