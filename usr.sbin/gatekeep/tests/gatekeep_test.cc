// gatekeep as the login machinery starts it: in a private mount and pid
// namespace with /etc/gatekeep, /var/gatekeep, /dev/pf (a simulated device)
// and /sbin/pfctl in place, the system log captured, run as a test user
// whose real id is the user's and effective id root (as an installed
// set-user-id program is), with SSH_TTY and SSH_CLIENT set.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr gid_t GATE_GID = 4300; // the group /var/gatekeep belongs to
constexpr uid_t U1 = 4201;
constexpr uid_t U2 = 4202;
const std::string CLIENT = "10.0.0.1 50000 22";
const std::string RULES = "# the gateway's rules\npass in quick from $user_ip to any label $user_id\n";
const std::string CONFIG_PATH = "/etc/gatekeep/gatekeep.conf";

bool wait_until(const std::function<bool()>& done, double seconds = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

struct LogLine {
    int priority = -1;
    std::string ident;
    std::string text;
};

struct Gateway {
    Sandbox box{{.pid_namespace = true}};
    std::string initial_pf;

    explicit Gateway(const std::string& pf = "table-exists gatekeep_users\n", const std::string& config = "")
    {
        if (!box.ok())
            return;
        box.place_file(CONFIG_PATH, config);
        box.place_file("/etc/gatekeep/gatekeep.rules", RULES);
        box.place_dir("/var/gatekeep", 0770);
        chown(box.path("/var/gatekeep").c_str(), 0, GATE_GID);
        box.place_file("/dev/pf", pf, 0600);
        box.place_program("/sbin/pfctl", program("pfctl"));
        box.start_syslog();
        box.add_group("gate", GATE_GID);
        box.add_user("u1", U1, U1, "/nonexistent", "/usr/sbin/gatekeep");
        box.add_user("u2", U2, U2, "/nonexistent", "/usr/sbin/gatekeep-noip");
        initial_pf = pf;
    }

    // Real ids the user's, effective and saved ids root, the gateway group
    // as effective group: what the set-id bits of an install give.
    Options options(uid_t uid = U1, const std::string& client = CLIENT, const std::string& argv0 = "-gatekeep")
    {
        Options o;
        o.env = {"SSH_TTY=/dev/pts/9", "SSH_CLIENT=" + client};
        o.unset = {"SSH_CONNECTION"};
        o.argv0 = argv0;
        o.sandbox = &box;
        o.timeout = 20;
        o.before_exec = [uid] {
            gid_t gate = GATE_GID;
            if (setgroups(1, &gate) < 0 || setresgid(uid, GATE_GID, GATE_GID) < 0 || setresuid(uid, 0, 0) < 0)
                _exit(126);
        };
        return o;
    }

    std::string pf() { return read_file(box.path("/dev/pf")); }
    bool has(const std::string& p) { return exists(box.path(p)); }

    std::vector<LogLine> log()
    {
        std::vector<LogLine> out;
        static const std::regex line(R"(<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:]+): (.*))");
        for (const std::string& raw : box.syslog_lines()) {
            std::smatch m;
            LogLine l;
            if (std::regex_match(raw, m, line)) {
                l.priority = std::stoi(m[1]);
                l.ident = m[2];
                l.text = m[3];
            } else {
                l.text = raw;
            }
            out.push_back(l);
        }
        return out;
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        for (const LogLine& l : log())
            out.push_back(l.text);
        return out;
    }
    bool logged(const std::string& text)
    {
        for (const std::string& t : texts())
            if (t == text)
                return true;
        return false;
    }
    bool logged_prefix(const std::string& prefix)
    {
        for (const std::string& t : texts())
            if (t.starts_with(prefix))
                return true;
        return false;
    }
    std::string all_log()
    {
        std::string s;
        for (const std::string& t : texts())
            s += t + "\n";
        return s;
    }
};

#define GATEWAY(name, ...)                                                                                             \
    SKIP_UNLESS_ROOT();                                                                                                \
    Gateway name{__VA_ARGS__};                                                                                         \
    ASSERT_TRUE(name.box.ok()) << name.box.error()

// A session started on a terminal, running until the test ends it.
struct Session {
    Gateway& gw;
    Terminal term;
    pid_t pid = -1;
    Session(Gateway& g, uid_t uid = U1, const std::string& client = CLIENT, const std::string& argv0 = "-gatekeep")
        : gw(g)
    {
        Options o = gw.options(uid, client, argv0);
        o.terminal = &term;
        pid = spawn(program("gatekeep"), {}, o);
    }
    ~Session()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_for(pid);
        }
    }
    pid_t inside() const { return gw.box.pid_inside(pid); }
    // Up: the greeting was logged as "allowing" and the pid file written.
    bool wait_up(const std::string& key = "10.0.0.1")
    {
        std::string record = std::to_string(inside()) + "\n";
        return wait_until([&] {
            std::string path = gw.box.path("/var/gatekeep/" + key);
            return exists(path) && read_file(path).starts_with(record) &&
                   gw.pf().find(std::to_string(inside())) != std::string::npos;
        });
    }
    // Ends it with a signal; its exit status.
    int end(int sig = SIGHUP)
    {
        kill(pid, sig);
        int status = wait_for(pid, nullptr, 15);
        pid = -1;
        return status;
    }
};

} // namespace

// ---- the session from start to end

TEST(Gatekeep, SessionLoadsRulesAndRemovesEverythingAtTheEnd)
{
    GATEWAY(gw, "table-exists gatekeep_users\n"
                "state 10.0.0.1 192.0.2.5\n"
                "state 192.0.2.5 10.0.0.1\n"
                "state 10.0.0.2 192.0.2.5\n");
    gw.box.place_file("/etc/gatekeep/gatekeep.message", "Welcome to the lab.\n");
    Session s(gw);
    ASSERT_TRUE(s.wait_up()) << gw.all_log() << s.term.drain();
    std::string id = std::to_string(s.inside());
    std::string ruleset = "gatekeep/u1(" + id + ")";
    EXPECT_EQ(gw.pf(), gw.initial_pf + "ruleset " + ruleset + "\n" + "rule " + ruleset +
                           " pass in quick from 10.0.0.1 to any label u1\n" + "table gatekeep_users 10.0.0.1/32\n");
    EXPECT_EQ(read_file(gw.box.path("/var/gatekeep/10.0.0.1")), id + "\nu1\n");

    // The process title and the thread name.
    std::string cmdline = read_file("/proc/" + std::to_string(s.pid) + "/cmdline");
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "-gatekeep: u1@10.0.0.1");
    EXPECT_EQ(read_file("/proc/" + std::to_string(s.pid) + "/comm"), "u1@10.0.0.1\n");

    EXPECT_EQ(s.end(SIGHUP), 0);
    EXPECT_EQ(gw.pf(), "table-exists gatekeep_users\nstate 10.0.0.2 192.0.2.5\n");
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    std::string out = s.term.drain();
    EXPECT_NE(out.find("\r\r\nHello u1. You are authenticated from host \"10.0.0.1\"\r\r\nWelcome to the lab.\r\n"),
              std::string::npos)
        << out;

    // After the privileges are dropped: identity "gatekeep" with the pid, facility daemon.
    auto log = gw.log();
    ASSERT_GE(log.size(), 2u) << gw.all_log();
    EXPECT_EQ(log[0].text, "allowing 10.0.0.1, user u1");
    EXPECT_EQ(log[0].priority, LOG_DAEMON | LOG_INFO);
    EXPECT_EQ(log[0].ident, "gatekeep[" + id + "]");
    EXPECT_TRUE(std::regex_match(log[1].text, std::regex(R"(removed 10\.0\.0\.1, user u1 - duration [01] seconds)")))
        << log[1].text;
    EXPECT_EQ(log.size(), 2u) << gw.all_log();
}

TEST(Gatekeep, EverySignalOfTheListEndsTheWaitAtOnce)
{
    GATEWAY(gw);
    for (int sig : {SIGTERM, SIGINT, SIGALRM, SIGPIPE, SIGQUIT, SIGTSTP}) {
        Session s(gw);
        ASSERT_TRUE(s.wait_up()) << sigabbrev_np(sig) << gw.all_log();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s.end(sig), 0) << sigabbrev_np(sig);
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
        EXPECT_EQ(gw.pf(), gw.initial_pf) << sigabbrev_np(sig);
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}

TEST(Gatekeep, WithoutAddressModeTheSessionIsKeyedByUserAndTablesAreLeftAlone)
{
    GATEWAY(gw, "table-exists gatekeep_users\nstate 10.0.0.1 192.0.2.5\n");
    // A rules file of the user's own, without the address macro it would not get.
    gw.box.place_file("/etc/gatekeep/users/u2/gatekeep.rules", "pass in from any label $user_id\n");
    Session s(gw, U2, "10.0.0.1 50000 22", "-gatekeep-noip");
    ASSERT_TRUE(s.wait_up("u2")) << gw.all_log() << s.term.drain();
    pid_t first_inside = s.inside();
    std::string ruleset = "gatekeep/u2(" + std::to_string(first_inside) + ")";
    EXPECT_EQ(gw.pf(), gw.initial_pf + "ruleset " + ruleset + "\nrule " + ruleset + " pass in from any label u2\n");
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));

    // A second login by the same user from elsewhere replaces the first.
    Session second(gw, U2, "10.0.0.9 50001 22", "-gatekeep-noip");
    EXPECT_EQ(wait_for(s.pid, nullptr, 15), 0);
    s.pid = -1;
    ASSERT_TRUE(second.wait_up("u2")) << gw.all_log();
    EXPECT_EQ(second.end(), 0);
    EXPECT_EQ(gw.pf(), gw.initial_pf); // the state of the address is left too
    EXPECT_FALSE(gw.has("/var/gatekeep/u2"));
    EXPECT_TRUE(gw.logged("killing prior auth (pid " + std::to_string(first_inside) + ") of 10.0.0.9 by user u2"))
        << gw.all_log();
}

TEST(Gatekeep, ASecondLoginFromTheSameAddressReplacesTheFirst)
{
    GATEWAY(gw);
    Session first(gw, U1);
    ASSERT_TRUE(first.wait_up()) << gw.all_log();
    pid_t first_inside = first.inside();
    // gatekeep-noip started directly (no leading dash) keeps address mode.
    Session second(gw, U2, "10.0.0.1 50001 22", "gatekeep-noip");
    EXPECT_EQ(wait_for(first.pid, nullptr, 15), 0);
    first.pid = -1;
    ASSERT_TRUE(second.wait_up()) << gw.all_log();
    std::string ruleset = "gatekeep/u2(" + std::to_string(second.inside()) + ")";
    EXPECT_EQ(gw.pf(), gw.initial_pf + "ruleset " + ruleset + "\nrule " + ruleset +
                           " pass in quick from 10.0.0.1 to any label u2\ntable gatekeep_users 10.0.0.1/32\n");
    EXPECT_TRUE(gw.logged("killing prior auth (pid " + std::to_string(first_inside) + ") of 10.0.0.1 by user u1"))
        << gw.all_log();
    EXPECT_EQ(second.end(), 0);
    EXPECT_EQ(gw.pf(), gw.initial_pf);
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
}

TEST(Gatekeep, StaleRulesetsOfDeadSessionsArePurged)
{
    // Process 1 (the namespace's first process) lives; 99999 and 300 do not.
    const std::string live = "ruleset gatekeep/live(1)\nrule gatekeep/live(1) pass\n";
    GATEWAY(gw, "table-exists gatekeep_users\n"
                "ruleset gatekeep/u9(99999)\n"
                "rule gatekeep/u9(99999) pass from 10.9.9.9\n"
                "ruleset gatekeep/u9(99999)/inner/deep\n"
                "rule gatekeep/u9(99999)/inner pass\n"
                "ruleset gatekeep/300\n"
                "ruleset gatekeep/x(99998)y\n" +
                    live + "ruleset elsewhere/u9(99999)\n");
    Session s(gw);
    ASSERT_TRUE(s.wait_up()) << gw.all_log();
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(gw.pf(), "table-exists gatekeep_users\n" + live + "ruleset elsewhere/u9(99999)\n");
}

TEST(Gatekeep, ARulesetNameOfNeitherFormRefusesTheLogin)
{
    GATEWAY(gw, "ruleset gatekeep/x\n");
    Result r = run(program("gatekeep"), {}, gw.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(gw.logged("error removing stale rulesets")) << gw.all_log();
    EXPECT_EQ(gw.pf(), gw.initial_pf);
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
}

TEST(Gatekeep, FailedLoadsAndTableUpdatesLeaveNothingBehind)
{
    struct Case {
        std::string pf;
        std::string out;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"table-exists gatekeep_users\nfail DIOCRADDADDRS 5\n",
         "Unable to modify table\r\n",
         {"allowing 10.0.0.1, user u1", "cannot add 10.0.0.1 from table gatekeep_users: Input/output error",
          "removed 10.0.0.1, user u1 - duration 0 seconds"}},
        {"fail DIOCADDRULE 5\n", "Unable to modify filters\r\n", {"pfctl exited abnormally"}},
    };
    for (const Case& c : cases) {
        GATEWAY(gw, c.pf);
        Result r = run(program("gatekeep"), {}, gw.options());
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_EQ(gw.texts(), c.log);
        EXPECT_EQ(gw.pf(), c.pf);
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}

TEST(Gatekeep, RulesLoaderArguments)
{
    struct Case {
        uid_t uid;
        std::string argv0;
        std::string args; // after the program name, one per line
    };
    const Case cases[] = {
        {U1, "-gatekeep",
         "-p\n/dev/fd/N\n-q\n-a\ngatekeep/u1(PID)\n-D\nuser_id=u1\n-D\nuser_ip=10.0.0.1\n-f\n"
         "/etc/gatekeep/gatekeep.rules\n"},
        {U2, "-gatekeep-noip",
         "-p\n/dev/fd/N\n-q\n-a\ngatekeep/u2(PID)\n-D\nuser_id=u2\n-f\n/etc/gatekeep/users/u2/gatekeep.rules\n"},
    };
    for (const Case& c : cases) {
        GATEWAY(gw);
        gw.box.place_file("/etc/gatekeep/users/u2/gatekeep.rules", "");
        gw.box.place_dir("/var/record", 0777);
        // A loader that records its arguments and its identity, and fails.
        gw.box.place_file("/sbin/pfctl",
                          "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > /var/record/args\n"
                          "grep -E '^(Uid|Gid):' /proc/self/status > /var/record/ids\nexit 3\n",
                          0755);
        Result r = run(program("gatekeep"), {}, gw.options(c.uid, CLIENT, c.argv0));
        EXPECT_EQ(r.status, 0);
        std::string args = read_file(gw.box.path("/var/record/args"));
        args = std::regex_replace(args, std::regex(R"(/dev/fd/\d+)"), "/dev/fd/N");
        args = std::regex_replace(args, std::regex(R"(\(\d+\))"), "(PID)");
        EXPECT_EQ(args, "/sbin/pfctl\n" + c.args);
        std::string id = std::to_string(c.uid);
        EXPECT_EQ(read_file(gw.box.path("/var/record/ids")), "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                                                                 "\nGid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                                                                 "\n");
        EXPECT_TRUE(gw.logged("pfctl exited abnormally")) << gw.all_log();
        EXPECT_EQ(gw.pf(), gw.initial_pf);
    }
}
