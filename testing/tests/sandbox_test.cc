/*
 * Runs programs inside a Sandbox and compares what they see with what the test process sees on the
 * host. A typical test builds a box, checks ok() first, places files, mounts or users, and then
 * passes the box to run() or spawn(). box.path() gives the test its own way to the files inside.
 * Checks after the inner scope closes cover teardown, so pids and paths needed there are copied
 * out beforehand. The tests need root and skip without it; one of them gives root up in a child
 * process.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

// The process exists and has not ended (a zombie has).
bool alive(pid_t pid)
{
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::runtime_error&) {
        return false;
    }
    // The name in parentheses may itself contain a parenthesis, so the last one marks its end. In
    // "7 (a) b) S 1" the state letter S is two characters after it.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' && stat[paren + 2] != 'X';
}

// Writes `size` bytes at `path`; the errno of the first failure, or 0.
int fill(const std::string& path, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return errno;
    std::string block(4096, 'x');
    int error = 0;
    // Writes go out in whole blocks: 16 * 1024 takes four, and a size of 5000 would take two, or
    // 8192 bytes. The first error ends the loop, and its errno is saved before close() can change
    // it.
    for (size_t done = 0; done < size && error == 0; done += block.size())
        if (write(fd, block.data(), block.size()) < 0)
            error = errno;
    close(fd);
    return error;
}

} // namespace

TEST(Sandbox, PlacedEntriesAreSeenInsideAndNeverOnTheHost)
{
    SKIP_UNLESS_ROOT();
    // Declared outside the scope because both are checked after the box is gone.
    pid_t holder;
    std::string stage;
    {
        Sandbox box;
        ASSERT_TRUE(box.ok()) << box.error();
        holder = box.holder();
        stage = box.stage();
        EXPECT_TRUE(is_dir(stage));
        box.place_file("/etc/harness-probe/conf", "setting=1\n", 0600);
        box.place_dir("/var/harness-probe", 0700);
        box.place_program("/sbin/harness-probe", "/bin/sh"); // /sbin leads to /usr/sbin
        box.place_file("/dev/harness-pf", "device\n");

        Result r = run("/bin/sh",
                       {"-c", "cat /etc/harness-probe/conf /dev/harness-pf; test -d /var/harness-probe && echo dir;"
                              "/sbin/harness-probe -c 'echo prog'; echo made > /var/harness-probe/out; exit 3"},
                       {.sandbox = &box});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.out, "setting=1\ndevice\ndir\nprog\n");
        EXPECT_EQ(r.err, "");
        // The test reaches the same files, modes included.
        EXPECT_EQ(read_file(box.path("/var/harness-probe/out")), "made\n");
        EXPECT_EQ(mode_of(box.path("/etc/harness-probe/conf")) & 07777, 0600u);
        EXPECT_EQ(mode_of(box.path("/var/harness-probe")) & 07777, 0700u);
        EXPECT_EQ(mode_of(box.path("/usr/sbin/harness-probe")) & 07777, 0755u);
        // Directories the overlays cover keep what they had.
        EXPECT_EQ(read_file(box.path("/etc/passwd")), read_file("/etc/passwd"));

        // Looked up while the box still exists, so this shows separation from the host and not
        // merely cleanup.
        for (const char* p : {"/etc/harness-probe", "/var/harness-probe", "/usr/sbin/harness-probe", "/dev/harness-pf"})
            EXPECT_FALSE(exists(p)) << p;
    }
    EXPECT_FALSE(alive(holder));
    EXPECT_FALSE(exists(stage));
}

TEST(Sandbox, DevOverlayKeepsTerminalsAndSharedMemory)
{
    SKIP_UNLESS_ROOT();
    Sandbox box;
    ASSERT_TRUE(box.ok()) << box.error();
    box.place_file("/dev/harness-pf", "");
    // The pid in the name keeps test processes running at the same time apart. The file is written
    // on the host, and reading it inside shows that placing a file under /dev leaves the host's
    // shared memory reachable.
    std::string shared = "/dev/shm/harness-probe." + std::to_string(getpid());
    write_file(shared, "host\n");
    Terminal term;
    Result r = run("/bin/sh", {"-c", "test -t 0 && test -c /dev/pts/ptmx && test -c /dev/null && cat " + shared},
                   {.terminal = &term, .terminal_use = TerminalUse::stdin_only, .sandbox = &box});
    // This file is on the host, outside the box's own cleanup.
    unlink(shared.c_str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "host\n");
}

TEST(Sandbox, PathResolvesLinksInsideTheSandboxAndBadPlacesAreRefused)
{
    SKIP_UNLESS_ROOT();
    Sandbox box;
    ASSERT_TRUE(box.ok()) << box.error();
    box.place_file("/var/harness-real/f", "inside\n");
    box.place_symlink("/var/harness-real", "/etc/harness-link");
    // An absolute link must not lead the test out into the host's tree.
    EXPECT_EQ(read_file(box.path("/etc/harness-link/f")), "inside\n");
    // path() follows links on the way but leaves the last component alone, so the link itself can
    // be examined.
    EXPECT_TRUE(S_ISLNK(mode_of(box.path("/etc/harness-link"))));
    EXPECT_EQ(box.path("/etc/../etc/./harness-link"), box.path("/etc/harness-link"));
    // Refused are a path that is not absolute, a new entry directly under the root, and a path
    // that leads through a regular file.
    EXPECT_THROW(box.path("relative"), std::runtime_error);
    EXPECT_THROW(box.place_file("/harness-top", ""), std::runtime_error);
    EXPECT_THROW(box.place_file("/etc/passwd/x", ""), std::runtime_error);
}

TEST(Sandbox, SmallTmpfsFillsUpAndIsAnotherFileSystem)
{
    SKIP_UNLESS_ROOT();
    TempDir dir;
    dir.dir("small", 0750);
    dir.dir("big");
    Sandbox box;
    ASSERT_TRUE(box.ok()) << box.error();
    box.mount_tmpfs(dir / "small", 64 * 1024);
    box.mount_tmpfs("/var/harness-tmpfs", 0); // made when missing

    std::string small = box.path(dir / "small");
    EXPECT_EQ(mode_of(small) & 07777, 0750u); // takes the covered directory's mode
    // 16 KiB fits into the 64 KiB mount. The 1 MiB file then fills what is left, and stays there,
    // so the write_file() below has no room either.
    EXPECT_EQ(fill(small + "/f", 16 * 1024), 0);
    EXPECT_EQ(fill(small + "/g", 1024 * 1024), ENOSPC);
    EXPECT_THROW(write_file(small + "/h", std::string(1024 * 1024, 'x')), std::runtime_error);
    // A rename cannot cross file systems, even though both directories belong to the same TempDir.
    // errno is read straight afterwards, before other calls can replace it.
    EXPECT_EQ(rename((small + "/f").c_str(), box.path(dir / "big/f").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    // The size of 0 given for this mount does not mean an empty one: 1 MiB fits.
    EXPECT_EQ(fill(box.path("/var/harness-tmpfs/f"), 1024 * 1024), 0);
    // Programs see the same, the host sees nothing.
    Result r =
        run("/bin/sh", {"-c", "test -f f && test -f /var/harness-tmpfs/f"}, {.cwd = dir / "small", .sandbox = &box});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(dir / "small/f"));
    EXPECT_FALSE(exists("/var/harness-tmpfs"));
}

TEST(Sandbox, PidNamespaceShowsAFewLowPids)
{
    SKIP_UNLESS_ROOT();
    Sandbox box({.pid_namespace = true});
    ASSERT_TRUE(box.ok()) << box.error();
    ASSERT_TRUE(box.has_pid_namespace());
    // The shell prints its own pid first, then the numeric entries of /proc, so pids[0] is the
    // program and the rest are what it can see.
    Result r = run("/bin/sh", {"-c", "echo $$; cd /proc && for p in [0-9]*; do echo $p; done"}, {.sandbox = &box});
    EXPECT_EQ(r.status, 0) << r.err;
    auto pids = lines(r.out);
    ASSERT_GE(pids.size(), 3u);
    EXPECT_LE(std::stoi(pids[0]), 3);
    EXPECT_LE(pids.size(), 5u) << r.out; // its own pid, then init, itself and the glob's shell at most
    // The first process has a fixed name and command line.
    EXPECT_EQ(read_file(box.path("/proc/1/comm")), "sandbox-init\n");
    // The name has 12 characters; the length of 13 takes in the terminating zero byte that /proc
    // keeps after an argument.
    EXPECT_EQ(read_file(box.path("/proc/1/cmdline")), std::string("sandbox-init", 13));

    pid_t pid = spawn("/bin/sh", {"-c", "read x"}, {.input = "", .sandbox = &box});
    // Translates the pid spawn() returned on the host into the program's number inside. It is
    // asked for while the program has not yet been waited for, and the result must be neither
    // init's 1 nor the host's number.
    pid_t inside = box.pid_inside(pid);
    EXPECT_GT(inside, 1);
    EXPECT_LT(inside, 10);
    EXPECT_NE(inside, pid);
    // spawn() does not wait for the program, so the test ends it and collects it here.
    kill(pid, SIGKILL);
    wait_for(pid);
}

TEST(Sandbox, PidNamespacePassesStatusSignalsAndTimeouts)
{
    SKIP_UNLESS_ROOT();
    Sandbox box({.pid_namespace = true});
    ASSERT_TRUE(box.ok()) << box.error();
    struct Case {
        std::string script;
        int status;
        int signal;
    };
    // A normal exit gives its code and signal 0; a death by signal gives status -1 and the
    // signal's number. The shell signals itself through $$, which is its pid inside the namespace.
    for (const Case& c : std::vector<Case>{{"echo out; echo err >&2; exit 7", 7, 0},
                                           {"kill -TERM $$", -1, SIGTERM},
                                           {"kill -SEGV $$", -1, SIGSEGV}}) {
        Result r = run("/bin/sh", {"-c", c.script}, {.sandbox = &box});
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.signal, c.signal) << c.script;
        if (c.status == 7) {
            EXPECT_EQ(r.out, "out\n");
            EXPECT_EQ(r.err, "err\n");
        }
    }
    Result slow = run("/bin/sh", {"-c", "exec sleep 30"}, {.timeout = 0.3, .sandbox = &box});
    EXPECT_TRUE(slow.timed_out);
    // The program itself was killed, not a process standing between.
    Result left = run("/bin/sh", {"-c", "cd /proc && for p in [0-9]*; do cat $p/comm; done"}, {.sandbox = &box});
    // If only a go-between had been killed at the timeout, the sleep would still be listed in this
    // /proc.
    EXPECT_EQ(left.out.find("sleep"), std::string::npos) << left.out;

    // A signal sent to the spawned pid reaches the program.
    TempDir dir;
    // The script creates "ready" only after its trap is set. Sending USR1 earlier could kill the
    // shell by the signal's default action instead of giving status 5. The short sleeps let the
    // shell get round to the trap soon.
    pid_t pid = spawn("/bin/sh", {"-c", "trap 'exit 5' USR1; : > ready; while :; do sleep 0.01; done"},
                      {.cwd = dir.path(), .sandbox = &box});
    // Waits about five seconds at most, in steps of 1 ms. The directory is visible from both
    // sides, so the host sees the file appear.
    for (int i = 0; i < 5000 && !exists(dir / "ready"); i++)
        usleep(1000);
    kill(pid, SIGUSR1);
    EXPECT_EQ(wait_for(pid), 5);
}

TEST(Sandbox, EnteringFromAPlainForkPassesStatusAndSignals)
{
    SKIP_UNLESS_ROOT();
    Sandbox box({.pid_namespace = true});
    ASSERT_TRUE(box.ok()) << box.error();
    auto status_of = [&](const char* script) {
        pid_t pid = fork();
        if (pid == 0) {
            // Entering comes before exec, so the shell starts inside. _exit is reached only when
            // exec fails, and it skips the exit handlers and buffered output copied from the test
            // process.
            detail::sandbox_enter(box);
            execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
            _exit(126);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    };
    // A pid below 10 shows that the shell runs in the new namespace, and the exit code of 4 must
    // reach the parent's waitpid() unchanged.
    int status = status_of("test $$ -lt 10 && test -f /proc/1/comm && exit 4");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;
    status = status_of("kill -TERM $$");
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(Sandbox, TeardownEndsEverythingInside)
{
    SKIP_UNLESS_ROOT();
    pid_t pid, init;
    {
        Sandbox box({.pid_namespace = true});
        ASSERT_TRUE(box.ok()) << box.error();
        // This is init's number on the host, since alive() reads the host's /proc.
        init = box.init();
        pid = spawn("/bin/sh", {"-c", "sleep 60"}, {.sandbox = &box});
    }
    int sig = 0;
    // A limit of 5 seconds keeps a failed teardown from hanging the test. The return value is -1
    // because the program died by a signal, which is stored in sig.
    EXPECT_EQ(wait_for(pid, &sig, 5), -1);
    EXPECT_EQ(sig, SIGKILL);
    // init may take a moment to disappear after the destructor returns, so it gets about one
    // second.
    for (int i = 0; i < 1000 && alive(init); i++)
        usleep(1000);
    EXPECT_FALSE(alive(init));
}

TEST(Sandbox, TeardownWithoutPidNamespaceEndsWhatProgramsLeftRunning)
{
    SKIP_UNLESS_ROOT();
    pid_t left;
    {
        Sandbox box;
        ASSERT_TRUE(box.ok()) << box.error();
        // The redirections keep the background sleep from holding the shell's output pipes open.
        // Without a PID namespace, the number from $! is valid on the host too, so alive() can use
        // it.
        Result r = run("/bin/sh", {"-c", "sleep 60 >/dev/null 2>&1 & echo $!"}, {.sandbox = &box});
        ASSERT_EQ(r.status, 0) << r.err;
        left = std::stoi(r.out);
        EXPECT_TRUE(alive(left));
    }
    for (int i = 0; i < 1000 && alive(left); i++)
        usleep(1000);
    EXPECT_FALSE(alive(left));
}

TEST(Sandbox, SyslogMessagesAreCaptured)
{
    SKIP_UNLESS_ROOT();
    // Capturing has to work with and without a PID namespace.
    for (bool pid_namespace : {false, true}) {
        Sandbox box({.pid_namespace = pid_namespace});
        ASSERT_TRUE(box.ok()) << box.error();
        box.start_syslog();
        // More messages than a datagram socket queues unread.
        Result r = run("/bin/true", {}, {.sandbox = &box, .before_exec = [] {
                                             openlog("probe", LOG_PID, LOG_AUTH);
                                             for (int i = 0; i < 50; i++)
                                                 syslog(LOG_WARNING, "hello %d", i);
                                             closelog();
                                         }});
        EXPECT_EQ(r.status, 0) << r.err;
        auto got = box.syslog_lines();
        ASSERT_EQ(got.size(), 50u);
        // The number is facility plus severity: LOG_AUTH is 32 and LOG_WARNING 4, giving 36.
        // Below, LOG_DAEMON at 24 and LOG_ERR at 3 give 27.
        EXPECT_EQ(got[0].rfind("<36>", 0), 0u) << got[0];
        EXPECT_NE(got[0].find(" probe["), std::string::npos) << got[0];
        // The expected ending "]: hello 49" is 11 characters long. The bracket closes the pid that
        // LOG_PID adds.
        EXPECT_EQ(got[49].substr(got[49].size() - 11), "]: hello 49") << got[49];
        EXPECT_EQ(box.syslog_lines().size(), 50u); // kept, not consumed
        // Any user may log.
        run("/bin/true", {}, {.uid = 65534, .sandbox = &box, .before_exec = [] {
                                  openlog("nobody", 0, LOG_DAEMON);
                                  syslog(LOG_ERR, "from nobody");
                              }});
        got = box.syslog_lines();
        ASSERT_EQ(got.size(), 51u);
        EXPECT_NE(got[50].find("<27>"), std::string::npos) << got[50];
    }
    EXPECT_FALSE(exists("/dev/log"));
}

TEST(Sandbox, TestUsersExistOnlyInside)
{
    SKIP_UNLESS_ROOT();
    // Copies of the host's files, compared again after the box has gone.
    std::string passwd = read_file("/etc/passwd"), group = read_file("/etc/group");
    {
        Sandbox box;
        ASSERT_TRUE(box.ok()) << box.error();
        box.add_user("harness-user", 4242, 4242, "/home/harness-user", "/bin/sh");
        box.add_group("harness-extra", 4343, {"harness-user", "root"});
        // The ids are new, so it is the repeated name that is refused. The next name is refused
        // for its colon, which separates the fields of a passwd line.
        EXPECT_THROW(box.add_user("harness-user", 4244, 4244), std::runtime_error);
        EXPECT_THROW(box.add_user("bad:name", 4245, 4245), std::runtime_error);
        // add_user() also made a group of the same name and number, as the second output line
        // shows. id -un works only if the new uid can be looked up inside.
        Result r = run("/bin/sh", {"-c", "getent passwd harness-user; getent group harness-user harness-extra; id -un"},
                       {.uid = 4242, .sandbox = &box});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "harness-user:x:4242:4242::/home/harness-user:/bin/sh\n"
                         "harness-user:x:4242:\n"
                         "harness-extra:x:4343:harness-user,root\n"
                         "harness-user\n");
        EXPECT_EQ(getpwnam("harness-user"), nullptr);
    }
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
    EXPECT_EQ(read_file("/etc/group"), group);
}

TEST(Sandbox, AForkedCopyDoesNotEndIt)
{
    SKIP_UNLESS_ROOT();
    Sandbox box;
    ASSERT_TRUE(box.ok()) << box.error();
    box.place_file("/etc/harness-probe", "kept\n");
    pid_t pid = fork();
    if (pid == 0) { // as a child that unwinds its copy of the test's stack
        // The destructor runs on the child's copy, where it must leave the parent's holder and
        // mounts alone. _exit then keeps the child from unwinding further or running the rest of
        // the tests.
        box.~Sandbox();
        _exit(0);
    }
    EXPECT_EQ(wait_for(pid), 0);
    // The parent's box must still accept programs and show the file placed before the fork.
    EXPECT_EQ(run("/bin/cat", {"/etc/harness-probe"}, {.sandbox = &box}).out, "kept\n");
    box.start_syslog(); // the staging tmpfs is still there
}

TEST(Sandbox, AHolderThatDiedIsReportedNotFatal)
{
    SKIP_UNLESS_ROOT();
    Sandbox box;
    ASSERT_TRUE(box.ok()) << box.error();
    kill(box.holder(), SIGKILL);
    // A zombie already counts as ended in alive(), so the holder need not be reaped for this loop
    // to stop.
    for (int i = 0; i < 1000 && alive(box.holder()); i++)
        usleep(1000);
    EXPECT_THROW(box.start_syslog(), std::runtime_error);
    Result r = run("/bin/sh", {"-c", "echo ran"}, {.sandbox = &box});
    // Status 127 with no output means that the shell was not started at all, rather than started
    // outside the box.
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
}

TEST(Sandbox, WithoutRootNothingHappensAndCallsFailCleanly)
{
    SKIP_UNLESS_ROOT();
    // In a child that gave up root: construction fails softly, use throws,
    // and a program asked to run inside does not run.
    pid_t pid = fork();
    if (pid == 0) {
        // The group ids go first, because a process that has given up uid 0 may no longer change
        // them freely. Exit codes 10 to 13 tell the parent which step went wrong.
        if (setresgid(65534, 65534, 65534) < 0 || setresuid(65534, 65534, 65534) < 0)
            _exit(10);
        Sandbox box;
        if (box.ok() || box.error().empty())
            _exit(11);
        try {
            box.place_file("/etc/x", "");
            _exit(12);
        } catch (const std::runtime_error&) { }
        Result r = run("/bin/sh", {"-c", "echo ran"}, {.sandbox = &box});
        // Success needs all three: status 127, no output from the program, and a message that
        // mentions the sandbox.
        _exit(r.status == 127 && r.out.empty() && r.err.find("sandbox") != std::string::npos ? 0 : 13);
    }
    EXPECT_EQ(wait_for(pid), 0);
}
