#include "host/procinfo.h"
#include "host/vis.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

struct Handle {
    host::kvm_t* kd;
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

std::vector<std::string> strings(char** list)
{
    std::vector<std::string> out;
    for (; list && *list; ++list)
        out.emplace_back(*list);
    return out;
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
    host::kvm_getprocs(h.kd, host::SNAPSHOT_PID, 999999999, &count);
    EXPECT_EQ(count, 0);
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
    EXPECT_STREQ(r->command_name, "x) S 1 (y");
    EXPECT_EQ(r->state, host::STATE_RUNNABLE);
    EXPECT_EQ(r->ppid, 200);
    EXPECT_EQ(r->tty_dev, 136u * 256 + 3);
    EXPECT_EQ(strings(host::kvm_getargv(h.kd, r, 0)), (std::vector<std::string>{"odd\nname", "", "two words"}));

    r = host::kvm_getprocs(h.kd, host::SNAPSHOT_PID, 300, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(r->jail_id, 3);
    EXPECT_TRUE(r->flags & host::PROC_JAILED);
    EXPECT_FALSE(r->flags & host::PROC_RESIDENT);
    EXPECT_STREQ(r->login_class, "daemon");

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
    size = sizeof fscale;
    ASSERT_EQ(host::sysctlbyname("kern.fscale", &fscale, &size, nullptr, 0), 0);
    size = sizeof ccpu;
    ASSERT_EQ(host::sysctlbyname("kern.ccpu", &ccpu, &size, nullptr, 0), 0);
    EXPECT_LT(ccpu, static_cast<uint32_t>(fscale));
    size = sizeof pages;
    ASSERT_EQ(host::sysctlbyname("hw.availpages", &pages, &size, nullptr, 0), 0);
    EXPECT_EQ(pages, static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)));
    size = 2;
    EXPECT_EQ(host::sysctlbyname("kern.pid_max", &pid_max, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(host::sysctlbyname("kern.nonesuch", &pid_max, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(host::jail_getid("0"), 0);
    EXPECT_EQ(host::jail_getid("web"), -1);
}

TEST(Vis, Encodings)
{
    struct Case {
        const char* in;
        int flags;
        const char* out;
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
    for (const Case& c : cases) {
        char out[64];
        int n = host::strvis(out, c.in, c.flags);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, static_cast<int>(strlen(c.out)));
    }
    char out[16];
    host::strvisx(out, "a\0" "1", 3, host::VIS_CSTYLE);
    EXPECT_STREQ(out, "a\\0001");
}

} // namespace
