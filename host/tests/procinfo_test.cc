/*
 * Tests the process table reader against the live system and against a saved table, and the strvis
 * encoder beside it. Most reader tests open a handle, take a snapshot with kvm_getprocs and then
 * ask for argument lists of its records. Tests that need a process in a known state fork one and
 * wait for that state before looking. Scope objects close the reader and reap children, so a
 * failed ASSERT leaves nothing running.
 */
#include "host/procinfo.h"
#include "host/vis.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Handle {
    host::kvm_t* kd;
    // "/dev/null" as the core selects the running system, while a directory selects a saved table.
    // A failed open leaves kd null, which the destructor allows for.
    explicit Handle(const char* core = "/dev/null")
    {
        char errbuf[host::KVM_ERRBUF_SIZE];
        kd = host::kvm_openfiles(nullptr, core, nullptr, O_RDONLY, errbuf);
    }
    ~Handle()
    {
        if (kd)
            host::kvm_close(kd);
    }
};

// Copies a null-terminated list. A null list also gives an empty vector, so a test that must tell
// the two apart looks at the pointer itself.
std::vector<std::string> strings(char** list)
{
    std::vector<std::string> out;
    for (; list && *list; ++list)
        out.emplace_back(*list);
    return out;
}

// A child process, killed and reaped at the end.
struct Child {
    pid_t pid = -1;
    Child() = default;
    // Two owners of one pid would kill and reap it twice, and by then the number could belong to
    // another process.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child()
    {
        // The guard matters because kill(-1, SIGKILL) would signal every process the caller may
        // signal, and kill(0, SIGKILL) its own process group.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the waiting child with argument list `args`; returns once it runs
// that program (its end of a close-on-exec pipe closes at the exec).
pid_t start_waiting_child(const std::vector<std::string>& args)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return -1;
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the exec. The cast is needed as execv takes
    // pointers to non-const char and does not write through them.
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execv(WAITING_CHILD, argv.data());
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // program.
        _exit(127);
    }
    // The parent must drop its own write end, or the read below would never see end of file.
    close(ready[1]);
    char c;
    while (read(ready[0], &c, 1) < 0 && errno == EINTR) { }
    close(ready[0]);
    return pid;
}

// Gives null when the pid is absent, and also for a negative count from a failed snapshot, as the
// loop then never runs.
const host::ProcessRecord* find(const host::ProcessRecord* records, int count, pid_t pid)
{
    for (int i = 0; i < count; ++i)
        if (records[i].pid == pid)
            return &records[i];
    return nullptr;
}

TEST(ProcInfo, ReadsTheCallingProcess)
{
    Handle h;
    ASSERT_NE(h.kd, nullptr);
    int count = -1;
    host::ProcessRecord* r = host::kvm_getprocs(h.kd, host::SNAPSHOT_PID, getpid(), &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(r->pid, getpid());
    EXPECT_EQ(r->ppid, getppid());
    EXPECT_EQ(r->uid, geteuid());
    EXPECT_EQ(r->pgid, getpgrp());
    // The process is on the CPU while it reads its own entry, so no other state is possible.
    EXPECT_EQ(r->state, host::STATE_RUNNABLE);
    EXPECT_EQ(r->nice, getpriority(PRIO_PROCESS, 0));
    EXPECT_TRUE(r->flags & host::PROC_RESIDENT);
    EXPECT_GT(r->rss_pages, 0);
    EXPECT_EQ(std::string(r->command_name).substr(0, 10), "host_tests");
    std::vector<std::string> argv = strings(host::kvm_getargv(h.kd, r, 0));
    ASSERT_FALSE(argv.empty());
    EXPECT_NE(argv[0].find("host_tests"), std::string::npos);
    // A limit cuts the list.
    std::vector<std::string> cut = strings(host::kvm_getargv(h.kd, r, 4));
    // The limit counts bytes, not arguments: 4 leaves one string holding the first four characters
    // of argv[0].
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].size(), 4u);
}

TEST(ProcInfo, SelectorsAndThreads)
{
    Handle h;
    int count = -1;
    host::ProcessRecord* all = host::kvm_getprocs(h.kd, host::SNAPSHOT_UID, static_cast<int>(geteuid()), &count);
    ASSERT_GT(count, 0);
    bool self = false;
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(all[i].uid, geteuid());
        self |= all[i].pid == getpid();
    }
    EXPECT_TRUE(self);
    // The number lies above the largest pid Linux hands out. No match is a count of 0, not an
    // error.
    host::kvm_getprocs(h.kd, host::SNAPSHOT_PID, 999999999, &count);
    EXPECT_EQ(count, 0);
    // A selector the reader does not accept gives a negative count and an error text.
    host::kvm_getprocs(h.kd, 3, 0, &count);
    EXPECT_LT(count, 0);
    EXPECT_NE(std::string(host::kvm_geterr(h.kd)), "");
}

TEST(ProcInfo, SavedTableKeepsOddNamesAndExtraFields)
{
    Handle h(SOURCE_DIR "/../bin/taskview/tests/fixtures/basic");
    ASSERT_NE(h.kd, nullptr);
    int count = -1;
    host::ProcessRecord* r = host::kvm_getprocs(h.kd, host::SNAPSHOT_PID, 202, &count);
    ASSERT_EQ(count, 1);
    // The name imitates the end of its own field, followed by state S and parent 1. A parser that
    // stopped at the first ')' would report those in place of the runnable state and parent 200
    // expected below.
    EXPECT_STREQ(r->command_name, "x) S 1 (y");
    EXPECT_EQ(r->state, host::STATE_RUNNABLE);
    EXPECT_EQ(r->ppid, 200);
    // Major 136, minor 3, packed as 136 * 256 + 3 = 34819.
    EXPECT_EQ(r->tty_dev, 136u * 256 + 3);
    EXPECT_EQ(strings(host::kvm_getargv(h.kd, r, 0)), (std::vector<std::string>{"odd\nname", "", "two words"}));

    r = host::kvm_getprocs(h.kd, host::SNAPSHOT_PID, 300, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(r->jail_id, 3);
    EXPECT_TRUE(r->flags & host::PROC_JAILED);
    EXPECT_FALSE(r->flags & host::PROC_RESIDENT);
    EXPECT_STREQ(r->login_class, "daemon");

    // The threads flag is added to a selector and turns one record per process into one per
    // thread.
    r = host::kvm_getprocs(h.kd, host::SNAPSHOT_PID + host::SNAPSHOT_THREADS, 500, &count);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(r[1].thread_id, 501);
    EXPECT_STREQ(r[1].thread_name, "worker-1");
    EXPECT_EQ(r[1].run_time_us, 800000u);

    host::kvm_getprocs(h.kd, host::SNAPSHOT_RGID, 65534, &count);
    EXPECT_EQ(count, 4); // 100, 201, 203 and 400
}

TEST(ProcInfo, OpenFailures)
{
    char errbuf[host::KVM_ERRBUF_SIZE];
    EXPECT_EQ(host::kvm_openfiles(nullptr, "/nonexistent/table", nullptr, O_RDONLY, errbuf), nullptr);
    EXPECT_STREQ(errbuf, "/nonexistent/table: No such file or directory");
}

TEST(ProcInfo, Tunables)
{
    int pid_max = 0, fscale = 0;
    uint32_t ccpu = 0;
    uint64_t pages = 0;
    size_t size = sizeof pid_max;
    ASSERT_EQ(host::sysctlbyname("kern.pid_max", &pid_max, &size, nullptr, 0), 0);
    EXPECT_GT(pid_max, 0);
    // The size is read as the buffer's capacity, so it is set again for a variable of another
    // type.
    size = sizeof fscale;
    ASSERT_EQ(host::sysctlbyname("kern.fscale", &fscale, &size, nullptr, 0), 0);
    size = sizeof ccpu;
    ASSERT_EQ(host::sysctlbyname("kern.ccpu", &ccpu, &size, nullptr, 0), 0);
    // ccpu is a fraction below 1 in fixed point, with fscale standing for 1.
    EXPECT_LT(ccpu, static_cast<uint32_t>(fscale));
    size = sizeof pages;
    ASSERT_EQ(host::sysctlbyname("hw.availpages", &pages, &size, nullptr, 0), 0);
    EXPECT_EQ(pages, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)));
    // Two bytes cannot hold an int, so the call must fail with ENOMEM and not cut the value short.
    size = 2;
    EXPECT_EQ(host::sysctlbyname("kern.pid_max", &pid_max, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(host::sysctlbyname("kern.nonesuch", &pid_max, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(host::jail_getid("0"), 0);
    EXPECT_EQ(host::jail_getid("web"), -1);
}

TEST(ProcInfo, ListsReadAlongWithTheSnapshot)
{
    // An argument longer than the first read, and empty ones.
    std::string long_arg = std::string(6000, 'x') + "end";
    Child child;
    child.pid = start_waiting_child({"waiting-child", "", long_arg, "two words"});
    ASSERT_GT(child.pid, 0);
    Child zombie;
    zombie.pid = fork();
    if (zombie.pid == 0)
        _exit(0);
    siginfo_t info;
    // WNOWAIT waits for the exit but leaves the child unreaped, so it is still a zombie when the
    // snapshots are taken. The Child destructor reaps it.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie.pid), &info, WEXITED | WNOWAIT), 0);

    Handle h;
    for (int limit : {0, 100}) {
        SCOPED_TRACE(limit);
        // Has to come before kvm_getprocs, which then collects the argument lists along with the
        // records.
        host::kvm_want(h.kd, host::WANT_ARGS, limit);
        int count = -1;
        host::ProcessRecord* records = host::kvm_getprocs(h.kd, host::SNAPSHOT_PROC, 0, &count);
        ASSERT_GT(count, 0);
        const host::ProcessRecord* r = find(records, count, child.pid);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->ppid, getpid());
        std::vector<std::string> expected{"waiting-child", "", long_arg, "two words"};
        // The limit counts terminators: "waiting-child" takes 13 + 1 bytes and the empty argument
        // 1, so 100 - 15 = 85 are left for the long one, and the fourth is dropped.
        if (limit > 0)
            expected = {"waiting-child", "", std::string(100 - 15, 'x')};
        EXPECT_EQ(strings(host::kvm_getargv(h.kd, r, 0)), expected);
        // Zombies and kernel threads have an empty list.
        const host::ProcessRecord* z = find(records, count, zombie.pid);
        ASSERT_NE(z, nullptr);
        EXPECT_EQ(z->state, host::STATE_ZOMBIE);
        for (int i = 0; i < count; ++i) {
            if (&records[i] != z && !(records[i].flags & host::PROC_KERNEL))
                continue;
            char** list = host::kvm_getargv(h.kd, &records[i], 0);
            // An empty list is a valid pointer whose first entry is null, which differs from a
            // null return.
            ASSERT_NE(list, nullptr) << records[i].pid;
            EXPECT_EQ(list[0], nullptr) << records[i].pid;
        }
    }
}

TEST(ProcInfo, OwnerOfAProcessThatIsNotDumpable)
{
    // Only root may switch the child to another user and group.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a child as another user";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        // The order matters: after setuid the child may no longer change its group, and a change
        // of ids resets the dumpable flag, so prctl goes last.
        if (setgid(65534) != 0 || setuid(65534) != 0 || prctl(PR_SET_DUMPABLE, 0) != 0)
            _exit(1);
        if (write(ready[1], "x", 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    // With this end closed, a child that exits early makes the read return 0 and the test fail,
    // where it would otherwise hang.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    // Its files now belong to root; its pid directory still to its user.
    struct stat st;
    ASSERT_EQ(stat(("/proc/" + std::to_string(child.pid) + "/stat").c_str(), &st), 0);
    // Confirms the premise: a reader that took the owner from this file would report root.
    ASSERT_EQ(st.st_uid, 0u);

    Handle h;
    // With and without the lists, and through the pid directory (wchan).
    for (unsigned want : {host::WANT_IDS, host::WANT_IDS | host::WANT_ARGS, host::WANT_IDS | host::WANT_WCHAN}) {
        SCOPED_TRACE(want);
        host::kvm_want(h.kd, want, 0);
        int count = -1;
        host::ProcessRecord* r = host::kvm_getprocs(h.kd, host::SNAPSHOT_PID, child.pid, &count);
        ASSERT_EQ(count, 1);
        EXPECT_EQ(r->uid, 65534u);
        EXPECT_EQ(r->egid, 65534u);
    }
    // Even with no optional data asked for, selecting by uid must still find the process under its
    // real owner.
    host::kvm_want(h.kd, 0, 0);
    int count = -1;
    host::ProcessRecord* records = host::kvm_getprocs(h.kd, host::SNAPSHOT_UID, 65534, &count);
    EXPECT_NE(find(records, count, child.pid), nullptr);
}

// The source opens a process's files by path and relies on this: a file of
// /proc opened for a process that has since been reaped reads nothing,
// so never a later process that was given the same pid.
TEST(ProcInfo, FilesOfAReapedProcessFailToRead)
{
    Child child;
    child.pid = fork();
    if (child.pid == 0) {
        for (;;)
            pause();
    }
    std::string dir = "/proc/" + std::to_string(child.pid) + "/";
    std::vector<int> fds;
    for (const char* name : {"stat", "status", "cmdline"}) {
        int fd = open((dir + name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        fds.push_back(fd);
    }
    kill(child.pid, SIGKILL);
    // The reap is what makes the reads fail; a zombie still has its /proc entry.
    ASSERT_EQ(waitpid(child.pid, nullptr, 0), child.pid);
    // The pid is free for reuse now, so the destructor must not signal it.
    child.pid = -1;
    for (int fd : fds) {
        char buf[4096];
        EXPECT_EQ(read(fd, buf, sizeof buf), -1);
        EXPECT_EQ(errno, ESRCH);
        close(fd);
    }
}

TEST(Vis, Encodings)
{
    // A byte with the high bit set is written as \M plus the encoding of its low seven bits: 0xe9
    // becomes \M-i as 0x69 is 'i', and 0x81 becomes \M^A as 0x01 is control-A.
    struct Case {
        const char* in;
        int flags;
        const char* out;
        // clang-format off
    } cases[] = {
        {"a b\tc", 0, "a b\tc"},
        {"a\tb\nc", host::VIS_TAB | host::VIS_NL, "a\\^Ib\\^Jc"},
        {"a\nb", host::VIS_NL | host::VIS_CSTYLE, "a\\nb"},
        {"back\\slash", 0, "back\\\\slash"},
        {"back\\slash", host::VIS_NOSLASH, "back\\slash"},
        {"\x7f\x81", 0, "\\^?\\M^A"},
        {"\xe9", 0, "\\M-i"},
        {"\x01", host::VIS_OCTAL, "\\001"},
        {"\x01", host::VIS_NOSLASH, "^A"},
    };
    // clang-format on
    for (const Case& c : cases) {
        char out[64];
        int n = host::strvis(out, c.in, c.flags);
        EXPECT_STREQ(out, c.out) << c.in;
        // The return value is the encoded length without the terminator.
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
    }
    char out[16];
    // The explicit length carries the encoder past the embedded NUL. The literal is split so that
    // the compiler does not read \01 as one octal escape.
    host::strvisx(out,
                  "a\0"
                  "1",
                  3, host::VIS_CSTYLE);
    // Before a digit the NUL needs the full form \000, as a short \0 followed by 1 would decode as
    // a different byte.
    EXPECT_STREQ(out, "a\\0001");
}

} // namespace
