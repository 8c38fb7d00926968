// gatekeep as the login machinery starts it: in a private mount and pid
// namespace with /etc/gatekeep, /var/gatekeep, /dev/pf (a simulated device)
// and /sbin/pfctl in place, the system log captured, run as a test user
// whose real id is the user's and effective id root (as an installed
// set-user-id program is), with SSH_TTY and SSH_CLIENT set.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <grp.h>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr gid_t GATE_GID = 4300; // the group /var/gatekeep belongs to
// Each number serves as both the uid and the primary gid of its user, so neither user has the gate
// group as its own and a process must be given that group explicitly.
constexpr uid_t U1 = 4201;
constexpr uid_t U2 = 4202;
// SSH_CLIENT holds the client's address, the client's port and the server's port, parted by
// spaces. The first field becomes the pid file name and the table entry in address mode.
const std::string CLIENT = "10.0.0.1 50000 22";
const std::string RULES = "# the gateway's rules\npass in quick from $user_ip to any label $user_id\n";
const std::string CONFIG_PATH = "/etc/gatekeep/gatekeep.conf";

// Polls about every 10 ms and tells whether the condition came true in time. The condition is run
// many times, so one with side effects, such as draining a terminal, has to cope with being called
// again.
bool wait_until(const std::function<bool()>& done, double seconds = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        // The deadline is looked at after a failed check, so the condition is tried at least once
        // even with a limit of zero. The steady clock keeps a change of the system time from
        // stretching or cutting the wait.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One line of the captured log. Priority stays -1 and ident stays empty when the line is not in
// the expected syslog form, and text then holds the whole raw line.
struct LogLine {
    int priority = -1;
    std::string ident;
    std::string text;
};

// A complete host for the program in one sandbox. The constructor stops early when the sandbox
// cannot be set up, so box.ok() has to be checked before anything else is used.
struct Gateway {
    // With a pid namespace a process has two numbers: the one inside appears in pid files, ruleset
    // names and log lines, while the tests signal and reap by the one outside.
    Sandbox box{{.pid_namespace = true}};
    // The device's text before a session. Comparing pf() with it shows that a session left nothing
    // behind and removed nothing it should have kept.
    std::string initial_pf;

    explicit Gateway(const std::string& pf = "table-exists gatekeep_users\n", const std::string& config = "")
    {
        if (!box.ok())
            return;
        // Placed even when empty, because a missing configuration file ends the program with
        // status 1 before any session, while an empty one selects the default anchor and table
        // names.
        box.place_file(CONFIG_PATH, config);
        box.place_file("/etc/gatekeep/gatekeep.rules", RULES);
        box.place_dir("/var/gatekeep", 0770);
        chown(box.path("/var/gatekeep").c_str(), 0, GATE_GID);
        box.place_file("/dev/pf", pf, 0600);
        box.place_program("/sbin/pfctl", program("pfctl"));
        box.start_syslog();
        box.add_group("gate", GATE_GID);
        // The shells matter: a user whose shell is not one of the gateway's is refused as "wrong
        // shell". Whether a session runs in address mode is decided by argv[0], not by the shell
        // given here.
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
        // sshd sets this variable too, so a test run started over ssh could otherwise hand the
        // real connection down to the program.
        o.unset = {"SSH_CONNECTION"};
        o.argv0 = argv0;
        o.sandbox = &box;
        o.timeout = 20;
        // Sets up the ids before the program starts: for u1 the real uid is 4201 with effective
        // and saved 0, the real gid is 4201 with effective and saved 4300. A failure exits with
        // 126, a status no test expects, so a broken setup cannot pass for a refused login.
        o.before_exec = [uid] {
            gid_t gate = GATE_GID;
            if (setgroups(1, &gate) < 0 || setresgid(uid, GATE_GID, GATE_GID) < 0 || setresuid(uid, 0, 0) < 0)
                _exit(126);
        };
        return o;
    }

    // The simulated device keeps its state as text, one line for each ruleset, rule, table entry
    // and state, so whole states can be compared as strings.
    std::string pf() { return read_file(box.path("/dev/pf")); }
    bool has(const std::string& p) { return exists(box.path(p)); }

    // Parses everything logged in this sandbox so far. The log grows over all sessions of one
    // Gateway, so a test that runs several must count lines or look at the last ones.
    std::vector<LogLine> log()
    {
        std::vector<LogLine> out;
        // Splits a line such as "<30>Jan  2 03:04:05 gatekeep[12]: text" into 30, "gatekeep[12]"
        // and "text". The day may be padded with a space. The identity ends at the first colon, so
        // colons in the message stay part of the message.
        static const std::regex line(R"(<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:]+): (.*))");
        for (const std::string& raw : box.syslog_lines()) {
            std::smatch m;
            LogLine l;
            if (std::regex_match(raw, m, line)) {
                l.priority = std::stoi(m[1]);
                l.ident = m[2];
                l.text = m[3];
            } else {
                // A line of another form is kept whole rather than dropped, so counts stay right
                // and a failed comparison shows what was really logged.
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
    // Compares the whole message, so a line with something extra at either end does not count.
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

// Expands to several statements so that the gateway stays in scope for the rest of the block. It
// therefore needs a braced body, and since a failed ASSERT returns from the function, it fits only
// functions returning void. Inside a loop it makes a new sandbox, with an empty log, on each pass.
#define GATEWAY(name, ...)                                                                                             \
    SKIP_UNLESS_ROOT();                                                                                                \
    Gateway name{__VA_ARGS__};                                                                                         \
    ASSERT_TRUE(name.box.ok()) << name.box.error()

// A session started on a terminal, running until the test ends it.
struct Session {
    // Held by reference, so the Gateway has to be declared before the Session and thus be
    // destroyed after it.
    Gateway& gw;
    Terminal term;
    // The number outside the sandbox, or -1 once the process has been reaped. A test that calls
    // wait_for itself must set it to -1, or the destructor would signal a number that may belong
    // to another process by then.
    pid_t pid = -1;
    Session(Gateway& g, uid_t uid = U1, const std::string& client = CLIENT, const std::string& argv0 = "-gatekeep")
        : gw(g)
    {
        Options o = gw.options(uid, client, argv0);
        o.terminal = &term;
        pid = spawn(program("gatekeep"), {}, o);
    }
    // Cleans up after a test that returned early through a failed ASSERT. SIGKILL cannot be caught
    // or ignored, so the wait that follows ends, but the program gets no chance to run its own
    // teardown.
    ~Session()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_for(pid);
        }
    }
    // Translates the number while the process is alive. Tests that need it after the session has
    // ended fetch it beforehand.
    pid_t inside() const { return gw.box.pid_inside(pid); }
    // Up: greeted and waiting (the title is set last), with the pid file written.
    bool wait_up(const std::string& key = "10.0.0.1")
    {
        // The newline belongs to the comparison: without it pid 12 would match a record that
        // starts with 123. The number also tells this session's record from that of an earlier
        // session under the same key.
        std::string record = std::to_string(inside()) + "\n";
        std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        // After exec the thread name is the program's own, without an '@'. It turns into
        // user@address once the title is set, so the '@' marks the last step of coming up.
        // Existence is checked first because a session that failed has neither file.
        return wait_until([&] {
            std::string path = gw.box.path("/var/gatekeep/" + key);
            return exists(path) && read_file(path).starts_with(record) && exists(comm) &&
                   read_file(comm).find('@') != std::string::npos;
        });
    }
    // Ends it with a signal; its exit status.
    int end(int sig = SIGHUP)
    {
        kill(pid, sig);
        int status = wait_for(pid, nullptr, 15);
        // Tells the destructor that the process is already reaped.
        pid = -1;
        return status;
    }
};

} // namespace

// ---- the session from start to end

TEST(Gatekeep, SessionLoadsRulesAndRemovesEverythingAtTheEnd)
{
    // Two states involve the client's address, one in each direction, and the third belongs to
    // another client. The teardown has to remove the first two and keep the third.
    GATEWAY(gw, "table-exists gatekeep_users\n"
                "state 10.0.0.1 192.0.2.5\n"
                "state 192.0.2.5 10.0.0.1\n"
                "state 10.0.0.2 192.0.2.5\n");
    gw.box.place_file("/etc/gatekeep/gatekeep.message", "Welcome to the lab.\n");
    Session s(gw);
    ASSERT_TRUE(s.wait_up()) << gw.all_log() << s.term.drain();
    std::string id = std::to_string(s.inside());
    std::string ruleset = "gatekeep/u1(" + id + ")";
    // The full text is compared, so an extra rule or entry would fail as well. The ruleset is
    // named anchor/user(pid), and an IPv4 address enters the table with the full prefix length of
    // 32.
    EXPECT_EQ(gw.pf(), gw.initial_pf + "ruleset " + ruleset + "\n" + "rule " + ruleset +
                           " pass in quick from 10.0.0.1 to any label u1\n" + "table gatekeep_users 10.0.0.1/32\n");
    // The record is the pid and the user name, a line each. A later login under the same key reads
    // it to learn whom to signal and whom to name in the log.
    EXPECT_EQ(read_file(gw.box.path("/var/gatekeep/10.0.0.1")), id + "\nu1\n");

    // The process title and the thread name.
    std::string cmdline = read_file("/proc/" + std::to_string(s.pid) + "/cmdline");
    // /proc joins the arguments with NUL bytes, so the title is what comes before the first one.
    EXPECT_EQ(cmdline.substr(0, cmdline.find('\0')), "-gatekeep: u1@10.0.0.1");
    EXPECT_EQ(read_file("/proc/" + std::to_string(s.pid) + "/comm"), "u1@10.0.0.1\n");

    EXPECT_EQ(s.end(SIGHUP), 0);
    EXPECT_EQ(gw.pf(), "table-exists gatekeep_users\nstate 10.0.0.2 192.0.2.5\n");
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    std::string out = s.term.drain();
    // The program's own lines end in "\r\n" and the terminal turns each "\n" into "\r\n", which
    // makes "\r\r\n". The message file has plain newlines and comes out with a single "\r".
    EXPECT_NE(out.find("\r\r\nHello u1. You are authenticated from host \"10.0.0.1\"\r\r\nWelcome to the lab.\r\n"),
              std::string::npos)
        << out;

    // After the privileges are dropped: identity "gatekeep" with the pid, facility daemon.
    auto log = gw.log();
    ASSERT_GE(log.size(), 2u) << gw.all_log();
    EXPECT_EQ(log[0].text, "allowing 10.0.0.1, user u1");
    // The number in the log is facility and severity combined: daemon is 24 and info is 6, so the
    // line starts with <30>.
    EXPECT_EQ(log[0].priority, LOG_DAEMON | LOG_INFO);
    EXPECT_EQ(log[0].ident, "gatekeep[" + id + "]");
    EXPECT_TRUE(std::regex_match(log[1].text, std::regex(R"(removed 10\.0\.0\.1, user u1 - duration [01] seconds)")))
        << log[1].text;
    EXPECT_EQ(log.size(), 2u) << gw.all_log();
}

TEST(Gatekeep, TeardownFailuresAreLoggedAndTheTeardownGoesOn)
{
    // The number after a fail line is the errno the request gives back: 1 reads as "Operation not
    // permitted" and 5 as "Input/output error" in the messages below.
    GATEWAY(gw, "table-exists gatekeep_users\nfail DIOCRDELADDRS 1\nfail DIOCKILLSTATES 5\nstate 10.0.0.1 192.0.2.5\n");
    Session s(gw);
    ASSERT_TRUE(s.wait_up()) << gw.all_log();
    EXPECT_EQ(s.end(), 0);
    auto texts = gw.texts();
    // Five lines: the admission, the removal, one table failure and two state failures. The second
    // DIOCKILLSTATES line shows that the first failure did not cut the teardown short.
    ASSERT_EQ(texts.size(), 5u) << gw.all_log();
    EXPECT_TRUE(texts[1].starts_with("removed 10.0.0.1, user u1 - duration "));
    EXPECT_EQ(texts[2], "cannot remove 10.0.0.1 from table gatekeep_users: Operation not permitted");
    EXPECT_EQ(texts[3], "DIOCKILLSTATES failed (Input/output error)");
    EXPECT_EQ(texts[4], "DIOCKILLSTATES failed (Input/output error)");
    // The rules went; what the device refused to remove stays.
    EXPECT_EQ(gw.pf(), gw.initial_pf + "table gatekeep_users 10.0.0.1/32\n");
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
}

TEST(Gatekeep, EverySignalOfTheListEndsTheWaitAtOnce)
{
    GATEWAY(gw);
    // By default these signals would kill the process or, for SIGTSTP, stop it. Exit status 0
    // together with an untouched device shows that each led to an orderly teardown. SIGHUP is
    // covered by the other sessions.
    for (int sig : {SIGTERM, SIGINT, SIGALRM, SIGPIPE, SIGQUIT, SIGTSTP}) {
        Session s(gw);
        ASSERT_TRUE(s.wait_up()) << sigabbrev_np(sig) << gw.all_log();
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s.end(sig), 0) << sigabbrev_np(sig);
        // end() itself would wait up to 15 seconds, so this tighter limit is what catches a
        // session that notices the signal late.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
        EXPECT_EQ(gw.pf(), gw.initial_pf) << sigabbrev_np(sig);
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}

TEST(Gatekeep, AnIPv6SessionHasAFullLengthTableEntry)
{
    GATEWAY(gw, "table-exists gatekeep_users\nstate 2001:db8::7 2001:db8::1\nstate 2001:db8::1 2001:db8::7\n");
    Session s(gw, U1, "2001:db8::7 50000 22");
    ASSERT_TRUE(s.wait_up("2001:db8::7")) << gw.all_log();
    // The newline in front makes this match a whole line. A single IPv6 address has the prefix
    // length 128.
    EXPECT_NE(gw.pf().find("\ntable gatekeep_users 2001:db8::7/128\n"), std::string::npos) << gw.pf();
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(gw.pf(), "table-exists gatekeep_users\n");
    EXPECT_FALSE(gw.has("/var/gatekeep/2001:db8::7"));
}

TEST(Gatekeep, WithoutPrivilegesTheGroupListCannotBeSet)
{
    GATEWAY(gw);
    // The device and the directory are opened to everyone so that file permissions cannot be what
    // stops the program. What remains is setgroups, which needs privilege.
    chmod(gw.box.path("/dev/pf").c_str(), 0666);
    chmod(gw.box.path("/var/gatekeep").c_str(), 0777);
    Options o = gw.options();
    // Leaves out the step that gives root as effective id, so the program runs with the user's own
    // ids throughout.
    o.before_exec = nullptr;
    o.uid = U1;
    Result r = run(program("gatekeep"), {}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(gw.texts(), std::vector<std::string>{"setgroups: Operation not permitted"});
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    EXPECT_EQ(gw.pf(), gw.initial_pf);
}

TEST(Gatekeep, WithoutAddressModeTheSessionIsKeyedByUserAndTablesAreLeftAlone)
{
    GATEWAY(gw, "table-exists gatekeep_users\nstate 10.0.0.1 192.0.2.5\n");
    // A rules file of the user's own, without the address macro it would not get.
    gw.box.place_file("/etc/gatekeep/users/u2/gatekeep.rules", "pass in from any label $user_id\n");
    // The leading dash, as login puts it before a shell's name, together with the -noip name turns
    // address mode off. The pid file is then named after the user instead of the address.
    Session s(gw, U2, "10.0.0.1 50000 22", "-gatekeep-noip");
    ASSERT_TRUE(s.wait_up("u2")) << gw.all_log() << s.term.drain();
    // Saved now because the first session will be gone when the log is compared.
    pid_t first_inside = s.inside();
    std::string ruleset = "gatekeep/u2(" + std::to_string(first_inside) + ")";
    EXPECT_EQ(gw.pf(), gw.initial_pf + "ruleset " + ruleset + "\nrule " + ruleset + " pass in from any label u2\n");
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));

    // A second login by the same user from elsewhere replaces the first.
    Session second(gw, U2, "10.0.0.9 50001 22", "-gatekeep-noip");
    // The new login signals the pid found in the record for u2 although the address differs.
    // Status 0 shows that the first session ended by its own teardown.
    EXPECT_EQ(wait_for(s.pid, nullptr, 15), 0);
    s.pid = -1;
    ASSERT_TRUE(second.wait_up("u2")) << gw.all_log();
    EXPECT_EQ(second.end(), 0);
    EXPECT_EQ(gw.pf(), gw.initial_pf); // the state of the address is left too
    EXPECT_FALSE(gw.has("/var/gatekeep/u2"));
    // The pid is that of the old session, while the address is the one the new login came from.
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
    // Nothing of the first session is left: its ruleset is gone and the address is in the table
    // once, entered by the second.
    EXPECT_EQ(gw.pf(), gw.initial_pf + "ruleset " + ruleset + "\nrule " + ruleset +
                           " pass in quick from 10.0.0.1 to any label u2\ntable gatekeep_users 10.0.0.1/32\n");
    // The user named is the one from the old record, u1, not the u2 who is logging in.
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
    // Covers both name forms, user(pid) and a bare pid, a name with text after the closing
    // bracket, and rulesets nested below a dead one, which go with it. The ruleset under
    // "elsewhere" carries a dead number too but lies outside the gateway's anchor and must stay.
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

// The owner's number must be there and start with a digit: no number is
// not process 0, and a sign would make the probe one of a process group.
TEST(Gatekeep, ARulesetNameOfNeitherFormRefusesTheLogin)
{
    // The names have no number, an empty or unclosed bracket, a sign, or a letter after the
    // digits.
    for (const char* name : {"x", "u1()", "x(", "x(-1)", "x(+5)", "-1", "u1(5x)"}) {
        GATEWAY(gw, std::string("ruleset gatekeep/") + name + "\n");
        Result r = run(program("gatekeep"), {}, gw.options());
        // A refused login also exits with 0, so the log line and the unchanged device are what
        // prove the refusal.
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_TRUE(gw.logged("error removing stale rulesets")) << name << ": " << gw.all_log();
        EXPECT_EQ(gw.pf(), gw.initial_pf) << name;
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1")) << name;
    }
}

// A ruleset of neither form that turns up during a session does not keep
// the session's own ruleset from going at its end.
TEST(Gatekeep, TheTeardownPurgesPastARulesetNameOfNeitherForm)
{
    GATEWAY(gw);
    Session s(gw);
    ASSERT_TRUE(s.wait_up()) << gw.all_log();
    {
        // Appending keeps the session's own ruleset and table lines in place; writing from the
        // start would overwrite the device's state.
        int fd = open(gw.box.path("/dev/pf").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        // 20 is the length of the line: 7 for "ruleset", a space, 11 for the name and the newline.
        ASSERT_EQ(write(fd, "ruleset gatekeep/zz\n", 20), 20);
        close(fd);
    }
    EXPECT_EQ(s.end(), 0);
    EXPECT_EQ(gw.pf(), gw.initial_pf + "ruleset gatekeep/zz\n");
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
}

TEST(Gatekeep, FailedLoadsAndTableUpdatesLeaveNothingBehind)
{
    struct Case {
        std::string pf;
        std::string out;
        std::vector<std::string> log;
    };
    // In the first case the rules load and the table update fails, so the session counts as
    // admitted and logs both its start and its removal. In the second the loader fails, and no
    // "allowing" line is written.
    const Case cases[] = {
        {"table-exists gatekeep_users\nfail DIOCRADDADDRS 5\n",
         "Unable to modify table\r\n",
         {"allowing 10.0.0.1, user u1", "cannot add 10.0.0.1 from table gatekeep_users: Input/output error",
          "removed 10.0.0.1, user u1 - duration N seconds"}},
        {"fail DIOCADDRULE 5\n", "Unable to modify filters\r\n", {"pfctl exited abnormally"}},
    };
    for (const Case& c : cases) {
        GATEWAY(gw, c.pf);
        Result r = run(program("gatekeep"), {}, gw.options());
        EXPECT_EQ(r.status, 0);
        // Output goes to a pipe here, so the lines end in a plain "\r\n", without the second "\r"
        // a terminal adds.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        // A short session may straddle a second: its duration is 0 or 1.
        std::vector<std::string> texts = gw.texts();
        for (std::string& t : texts)
            t = std::regex_replace(t, std::regex("duration [01] seconds$"), "duration N seconds");
        EXPECT_EQ(texts, c.log);
        // For the first case this also shows that the ruleset loaded before the failure was taken
        // out again.
        EXPECT_EQ(gw.pf(), c.pf);
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}

// A loader that does not finish is stopped when the session is told to
// end, by SIGKILL if it ignores SIGTERM: the load counts as failed and the
// session ends as after one.
TEST(Gatekeep, AnEndSignalStopsALoaderThatHangs)
{
    // The first pass has a loader that dies of SIGTERM, the second one that ignores it and has to
    // be killed.
    for (std::string trap : {"", "trap '' TERM\n"}) {
        GATEWAY(gw);
        gw.box.place_dir("/var/record", 0777);
        // Opening a fifo for reading blocks until someone opens it for writing. Nobody does, so
        // the loader hangs at that point.
        ASSERT_EQ(mkfifo(gw.box.path("/var/record/fifo").c_str(), 0666), 0);
        // The trap is set before the marker file is made, so a test that sees the marker knows the
        // loader already ignores SIGTERM. read is built into the shell, so the loader itself is
        // what blocks, with no child left over when it is killed.
        gw.box.place_file("/sbin/pfctl", "#!/bin/sh\n" + trap + ": > /var/record/started\nread x < /var/record/fifo\n",
                          0755);
        Session s(gw);
        ASSERT_TRUE(wait_until([&] { return gw.has("/var/record/started"); })) << gw.all_log();
        // The signal goes to the session, not to the loader; stopping the loader is the session's
        // task.
        kill(s.pid, SIGTERM);
        EXPECT_EQ(wait_for(s.pid, nullptr, 5), 0) << trap;
        s.pid = -1;
        EXPECT_NE(s.term.drain().find("Unable to modify filters\r\r\n"), std::string::npos);
        EXPECT_EQ(gw.texts(), std::vector<std::string>{"pfctl exited abnormally"});
        EXPECT_EQ(gw.pf(), gw.initial_pf);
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
    // The second case has no user_ip definition and picks the user's own rules file over the
    // common one. In both, the device is named as a descriptor under /dev/fd, which lets a loader
    // without root rights use it.
    const Case cases[] = {
        {U1, "-gatekeep",
         "-p\n/dev/fd/N\n-q\n-a\ngatekeep/u1(PID)\n-D\nuser_id=u1\n-D\nuser_ip=10.0.0.1\n-f\n"
         "/etc/gatekeep/gatekeep.rules\n"},
        {U2, "-gatekeep-noip",
         "-p\n/dev/fd/N\n-q\n-a\ngatekeep/u2(PID)\n-D\nuser_id=u2\n-f\n/etc/gatekeep/users/u2/gatekeep.rules\n"},
    };
    for (const Case& c : cases) {
        GATEWAY(gw);
        // Empty is enough: the recording loader never reads it, and the file just has to exist to
        // be chosen.
        gw.box.place_file("/etc/gatekeep/users/u2/gatekeep.rules", "");
        // Open to all because the loader runs as the user and has to create its records there.
        gw.box.place_dir("/var/record", 0777);
        // A loader that records its arguments and its identity, and fails.
        gw.box.place_file("/sbin/pfctl",
                          "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > /var/record/args\n"
                          "grep -E '^(Uid|Gid):' /proc/self/status > /var/record/ids\nexit 3\n",
                          0755);
        Result r = run(program("gatekeep"), {}, gw.options(c.uid, CLIENT, c.argv0));
        EXPECT_EQ(r.status, 0);
        std::string args = read_file(gw.box.path("/var/record/args"));
        // The descriptor and the pid change from run to run, so both are replaced by fixed words
        // before the comparison.
        args = std::regex_replace(args, std::regex(R"(/dev/fd/\d+)"), "/dev/fd/N");
        args = std::regex_replace(args, std::regex(R"(\(\d+\))"), "(PID)");
        EXPECT_EQ(args, "/sbin/pfctl\n" + c.args);
        std::string id = std::to_string(c.uid);
        // The four numbers are the real, effective, saved and filesystem ids. The saved one
        // matters as much as the others: were it still 0, the loader could take root back.
        EXPECT_EQ(read_file(gw.box.path("/var/record/ids")), "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                                                                 "\nGid:\t" + id + "\t" + id + "\t" + id + "\t" + id +
                                                                 "\n");
        EXPECT_TRUE(gw.logged("pfctl exited abnormally")) << gw.all_log();
        EXPECT_EQ(gw.pf(), gw.initial_pf);
    }
}

// ---- the checks before a session

TEST(Gatekeep, EarlyEnvironmentChecks)
{
    GATEWAY(gw);
    // The address and its space take 9 characters, so 246 nines make 255, the longest value
    // accepted. The case with one more nine has 256 and is refused.
    const std::string tail255 = std::string(255 - 9, '9'); // "10.0.0.1 " and this: 255 characters
    struct Case {
        std::optional<std::string> client; // nullopt: unset
        bool tty;
        int status;
        std::string log;
    };
    // nobody has no gateway shell: a client that passes ends there.
    const std::string passed = "wrong shell for user nobody, uid 65534";
    // The address ends at the first space: a leading space gives an empty address, and a tab does
    // not end it. Because the address becomes a file name and a table entry, paths, scope names
    // and short forms such as 10.0.0 are refused. Failures here exit with 1, while a client that
    // passes ends with 0 at the shell check.
    const Case cases[] = {
        {CLIENT, false, 1, "non-interactive session connection for gatekeep"},
        {std::nullopt, true, 1, "cannot determine connection source"},
        {"10.0.0.1 " + tail255 + "9", true, 1, "SSH_CLIENT variable too long"},
        {"10.0.0.1 " + tail255, true, 0, passed},
        {"10.0.0.1", true, 1, "corrupt SSH_CLIENT variable 10.0.0.1"},
        {"2001:db8::7 50000 22", true, 0, passed},
        {"::ffff:10.0.0.1 50000 22", true, 0, passed},
        {"10.0.0.1x 50000 22", true, 1, "cannot determine IP from SSH_CLIENT 10.0.0.1x"},
        {"10.0.0.1\t50000 22", true, 1, "cannot determine IP from SSH_CLIENT 10.0.0.1\t50000"},
        {"fe80::1%eth0 50000 22", true, 1, "cannot determine IP from SSH_CLIENT fe80::1%eth0"},
        {"../../etc/passwd 50000 22", true, 1, "cannot determine IP from SSH_CLIENT ../../etc/passwd"},
        {" 10.0.0.1 50000 22", true, 1, "cannot determine IP from SSH_CLIENT "},
        {"10.0.0 50000 22", true, 1, "cannot determine IP from SSH_CLIENT 10.0.0"},
    };
    // All cases share one log, so each run has to add exactly one line to what was there before.
    size_t seen = 0;
    for (const Case& c : cases) {
        Options o = gw.options(65534, c.client.value_or(""));
        if (!c.client)
            o.env = {"SSH_TTY=/dev/pts/9"}, o.unset = {"SSH_CLIENT"};
        // Reads the client without checking it, so a case with no terminal must have a client set.
        if (!c.tty)
            o.env = {"SSH_CLIENT=" + *c.client}, o.unset = {"SSH_TTY"};
        Result r = run(program("gatekeep"), {}, o);
        EXPECT_EQ(r.status, c.status) << c.log;
        EXPECT_EQ(r.out + r.err, "");
        auto log = gw.log();
        ASSERT_EQ(log.size(), seen + 1) << gw.all_log();
        EXPECT_EQ(log.back().text, c.log);
        seen = log.size();
    }
    // Before the privileges are dropped the C library's default identity and facility serve.
    EXPECT_EQ(gw.log()[0].ident, "-gatekeep");
    // The user facility is 8 and the error severity 3, so these lines carry 11. The identity is
    // argv[0] with its dash and without a pid.
    EXPECT_EQ(gw.log()[0].priority, LOG_USER | LOG_ERR);
    EXPECT_EQ(gw.pf(), gw.initial_pf);
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));

    // Done last because it takes the configuration away from this sandbox for good.
    unlink(gw.box.path(CONFIG_PATH).c_str());
    Result r = run(program("gatekeep"), {}, gw.options());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(gw.texts().back(), "cannot open /etc/gatekeep/gatekeep.conf (No such file or directory)");
}

TEST(Gatekeep, UsersThatCannotHaveASession)
{
    GATEWAY(gw);
    // Names of 32 and 33 characters lie on either side of the length limit.
    const std::string name32(32, 'a'), name33(33, 'b');
    struct User {
        std::string name;
        uid_t uid;
        std::string shell;
    };
    // User names go into file paths and ruleset names, so slashes, spaces and ".." are refused.
    // The gateway shells on those users make sure that the name, not the shell, is what stops
    // them.
    const User users[] = {
        {name32, 4210, "/usr/sbin/gatekeep"},
        {name33, 4211, "/usr/sbin/gatekeep"},
        {"../u1", 4212, "/usr/sbin/gatekeep"},
        {"u 1", 4213, "/usr/sbin/gatekeep-noip"},
        {"..", 4214, "/usr/sbin/gatekeep"},
        {"sh", 4215, "/bin/sh"},
        // The ruleset name would carry another number: x(1)(PID) reads as process 1's.
        {"x(1)", 4216, "/usr/sbin/gatekeep"},
    };
    struct Case {
        uid_t uid;
        std::string argv0;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {4299, "-gatekeep", {"cannot find user for uid 4299"}},
        {4215, "-gatekeep", {"wrong shell for user sh, uid 4215"}},
        {4211, "-gatekeep", {"username too long: " + name33}},
        {4212, "-gatekeep", {"invalid username for uid 4212"}},
        {4213, "-gatekeep-noip", {"invalid username for uid 4213"}},
        {4214, "-gatekeep-noip", {"invalid username for uid 4214"}},
        {4216, "-gatekeep", {"invalid username for uid 4216"}},
        {4210,
         "-gatekeep",
         {"denied access to " + name32 + ": /etc/gatekeep/banned/" + name32 + " exists",
          "user " + name32 + " prohibited"}},
    };
    for (const Case& c : cases) {
        // Separate from the outer gateway, which stays unused until the device check at the end
        // and so still has an empty log there. The root check was already made by the macro above.
        Gateway fresh; // a log of its own per case
        ASSERT_TRUE(fresh.box.ok());
        for (const User& u : users)
            fresh.box.add_user(u.name, u.uid, u.uid, "/nonexistent", u.shell);
        // The longest name is accepted: it gets as far as the ban check.
        fresh.box.place_file("/etc/gatekeep/banned/" + name32, "");
        Result r = run(program("gatekeep"), {}, fresh.options(c.uid, CLIENT, c.argv0));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fresh.texts(), c.log);
        EXPECT_EQ(fresh.pf(), fresh.initial_pf);
        // No file was made anywhere below the gateway's directories.
        EXPECT_FALSE(fresh.has("/var/gatekeep/10.0.0.1"));
        // Where "/var/gatekeep/../u1" would end up if the name "../u1" were ever used as a pid
        // file.
        EXPECT_FALSE(fresh.has("/var/u1"));
    }

    // A device that cannot be opened (a missing one selects nftables instead:
    // gatekeep_nft_test).
    unlink(gw.box.path("/dev/pf").c_str());
    // A directory exists but cannot be opened for writing, not even by root, which tells a device
    // that fails to open from one that is missing.
    mkdir(gw.box.path("/dev/pf").c_str(), 0700);
    Result r = run(program("gatekeep"), {}, gw.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(gw.texts(), std::vector<std::string>{"cannot open packet filter device (Is a directory)"});
}

// ---- access lists

// A pid-file directory that is full, or read-only: the session ends before
// its rules are loaded, and leaves no pid file without its record behind
// (a newer login could not tell whom to replace).
TEST(Gatekeep, APidFileThatCannotBeWrittenEndsTheSession)
{
    GATEWAY(gw);
    // The size limit counts file contents, so a full tmpfs of 4096 bytes still lets a new file be
    // created. The failure comes when the record is written, after the pid file already exists.
    gw.box.mount_tmpfs("/var/gatekeep", 4096);
    {
        std::string fill(4096, 'x');
        int fd = open(gw.box.path("/var/gatekeep/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        // Keeps writing until the file system refuses, which leaves no room for even the few bytes
        // of a record.
        while (write(fd, fill.data(), fill.size()) > 0) { }
        close(fd);
    }
    Result r = run(program("gatekeep"), {}, gw.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(gw.texts(), std::vector<std::string>{"cannot write /var/gatekeep/10.0.0.1: No space left on device"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(gw.pf(), gw.initial_pf);
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));

    Options o = gw.options();
    // The earlier hook is copied into the new one, since the assignment replaces it. It still has
    // to run so that the program gets its ids.
    o.before_exec = [drop = o.before_exec] {
        // A mount namespace of its own keeps the read-only view to this run. Two mounts are needed
        // because Linux ignores the read-only flag when a bind mount is first made and takes it on
        // the remount. The status 125 differs from the 126 of the id setup.
        if (unshare(CLONE_NEWNS) < 0 || mount("/var/gatekeep", "/var/gatekeep", nullptr, MS_BIND, nullptr) < 0 ||
            mount(nullptr, "/var/gatekeep", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) < 0)
            _exit(125);
        drop();
    };
    r = run(program("gatekeep"), {}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(gw.texts().back(), "cannot open or create /var/gatekeep/10.0.0.1: Read-only file system");
    EXPECT_EQ(gw.pf(), gw.initial_pf);
}

TEST(Gatekeep, BannedUsersSeeTheBannerAndTheReason)
{
    GATEWAY(gw);
    // The user is on the allow list as well, which shows that a ban outweighs it.
    gw.box.place_file("/etc/gatekeep/gatekeep.allow", "u1\n");
    gw.box.place_file("/etc/gatekeep/banned/u1", "You know why.\nAsk the admin.\n");
    Result r = run(program("gatekeep"), {}, gw.options());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n\n-**- Sorry, you have been banned! -**-\n\nYou know why.\nAsk the admin.\n");
    EXPECT_EQ(gw.texts(),
              (std::vector<std::string>{"denied access to u1: /etc/gatekeep/banned/u1 exists", "user u1 prohibited"}));
    EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));

    // A ban directory the user cannot read refuses everybody.
    chmod(gw.box.path("/etc/gatekeep/banned").c_str(), 0700);
    // The effective root id could read that directory, so the refusal shows that the check is made
    // with the user's rights. A failure to look counts as a ban, but no banner is shown because
    // there is no reason to print.
    r = run(program("gatekeep"), {}, gw.options(U2, CLIENT, "-gatekeep-noip"));
    EXPECT_EQ(r.out, "");
    auto texts = gw.texts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[texts.size() - 2], "cannot open banned file /etc/gatekeep/banned/u2 (Permission denied)");
    EXPECT_EQ(texts.back(), "user u2 prohibited");
    EXPECT_EQ(gw.pf(), gw.initial_pf);
    EXPECT_FALSE(gw.has("/var/gatekeep/u2"));
}

TEST(Gatekeep, AllowList)
{
    // Printed when the user is simply not listed. A list that names an unknown group refuses the
    // login without telling the user anything.
    const std::string refused = "\n\nSorry, you are not allowed to use this facility!\n";
    const std::string not_listed = "denied access to u1: not listed in /etc/gatekeep/gatekeep.allow";
    // Looking up a group that does not exist leaves errno at 0, whose text is "Success".
    const std::string bad_group = "invalid group 'nosuch' in /etc/gatekeep/gatekeep.allow (Success)";
    struct Case {
        std::optional<std::string> allow;
        bool allowed;
        std::string log; // before "user u1 prohibited"
    };
    // No file lets everybody in, while an empty file lets nobody in. Lines must match exactly,
    // including case and spaces, and the first one that decides ends the search: "u1" before the
    // bad group admits, the bad group before "u1" refuses. The entry with a NUL gives its length
    // so the byte survives; it must not be taken for "u1".
    const Case cases[] = {
        {std::nullopt, true, ""},
        {"", false, not_listed},
        {"*\n", true, ""},
        {"u2\nu1\n", true, ""},
        {"u1", true, ""}, // the last line without its newline
        {"u1 \n", false, not_listed},
        {" u1\n", false, not_listed},
        {"# u1\n", false, not_listed},
        {"U1\n", false, not_listed},
        {std::string("u1\0x\n", 5), false, not_listed},
        {"%nosuch\nu1\n", false, bad_group},
        {"u1\n%nosuch\n", true, ""},
        {"%gwstaff\n", true, ""},
        {"%gwlab\n", false, not_listed},
        {"%\n", false, "invalid group '' in /etc/gatekeep/gatekeep.allow (Success)"},
        {"@gwstaff\n@\n", false, not_listed}, // no login classes on this host
        {std::string(1 << 20, 'x') + "\nu1\n", true, ""},
        {std::string(3000, '\0') + "\xff\xfe\n*\n", true, ""},
    };
    for (const Case& c : cases) {
        // An admitted user ends at the stale-ruleset purge the device refuses.
        GATEWAY(gw, "fail DIOCGETRULESETS 5\n");
        // u1 is an additional member here, in second place, so the whole member list has to be
        // searched. The other group exists but lacks u1, which must not count as an error.
        gw.box.add_group("gwstaff", 4400, {"u2", "u1"});
        gw.box.add_group("gwlab", 4401, {"u2"});
        if (c.allow)
            gw.box.place_file("/etc/gatekeep/gatekeep.allow", *c.allow);
        Result r = run(program("gatekeep"), {}, gw.options());
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> log;
        if (c.allowed) {
            // This message comes from a step after the allow list, so seeing it proves that the
            // user was admitted.
            log = {"error removing stale rulesets"};
            EXPECT_EQ(r.out, "");
        } else {
            log = {c.log, "user u1 prohibited"};
            EXPECT_EQ(r.out, c.log == not_listed ? refused : "");
        }
        EXPECT_EQ(gw.texts(), log) << (c.allow ? c.allow->substr(0, 40) : "(none)");
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}

// ---- configuration

TEST(Gatekeep, ConfigurationFile)
{
    const std::string parse1 = "parse error, line 1 of /etc/gatekeep/gatekeep.conf";
    struct Case {
        std::string config;
        std::string anchor; // empty: the file is refused with `error`
        std::string table;
        std::string error = "";
    };
    const std::string a63(63, 'a');
    // Keys match in any case, and "==" counts as one separator, but a second value is an error.
    // Unknown keys are skipped, and "anchor = x" is one because of its space. The last setting
    // wins. Limits are 63 characters for an anchor and 31 for a table. A line of 1022 characters
    // and its newline fits and fails for lack of a value; 1023 is too long.
    const Case cases[] = {
        {"", "gatekeep", "gatekeep_users"},
        {"table=lab\n", "gatekeep", "lab"},
        {"TABLE=lab\n", "gatekeep", "lab"},
        {"table==lab\n", "gatekeep", "lab"},
        {"table=lab \t\n", "gatekeep", "lab"},
        {"tables=lab\n", "gatekeep", "gatekeep_users"},
        {"# table=lab\n   \n\t\n", "gatekeep", "gatekeep_users"},
        {"anchor = x\n", "gatekeep", "gatekeep_users"},
        {"anchor=gw", "gw", "gatekeep_users"},
        {"Anchor=gw\ntable=t1\ntable=t2\n", "gw", "t2"},
        {"anchor=" + a63 + "\n", a63, "gatekeep_users"},
        {"table=" + std::string(31, 't') + "\n", "gatekeep", std::string(31, 't')},
        {"table=lab=x\n", "", "", parse1},
        {"table=\n", "", "", parse1},
        {"=\n", "", "", parse1},
        {"just words\n", "", "", parse1},
        {"anchor=" + a63 + "a\n", "", "", parse1},
        {"table=" + std::string(32, 't') + "\n", "", "", parse1},
        {"table=lab\n" + std::string(1023, 'x') + "\n", "", "", "line 2 too long in /etc/gatekeep/gatekeep.conf"},
        {std::string(1022, 'x') + "\n", "", "", parse1}, // fits: one piece
        {std::string(5000, '\x01') + "=\xff\n", "", "", "line 1 too long in /etc/gatekeep/gatekeep.conf"},
    };
    for (const Case& c : cases) {
        // The loader records where it would load and succeeds; the table
        // update fails, naming the table, and the session ends.
        GATEWAY(gw, "fail DIOCRADDADDRS 5\n", c.config);
        gw.box.place_dir("/var/record", 0777);
        // The loader is called with -p, the device, -q, -a and then the anchor, so the anchor is
        // the fifth argument. Exiting with 0 lets the session go on to the table update.
        gw.box.place_file("/sbin/pfctl", "#!/bin/sh\nprintf '%s\\n' \"$5\" > /var/record/anchor\n", 0755);
        Result r = run(program("gatekeep"), {}, gw.options());
        EXPECT_EQ(r.status, 0);
        if (c.anchor.empty()) {
            EXPECT_EQ(gw.texts(), (std::vector<std::string>{c.error, "invalid config file " + CONFIG_PATH}))
                << c.config.substr(0, 30);
            // A refused configuration must stop the program before the loader is ever started.
            EXPECT_FALSE(gw.has("/var/record/anchor"));
        } else {
            std::string anchor = read_file(gw.box.path("/var/record/anchor"));
            EXPECT_EQ(anchor.substr(0, anchor.find('/')), c.anchor) << c.config;
            // For "gatekeep/u1(12)" the number 12 is read and the rest rebuilt as "/u1(12)" and a
            // newline. They are equal only if the brackets hold a plain decimal number and nothing
            // follows them.
            EXPECT_EQ(anchor.substr(anchor.find('/')),
                      "/u1(" + std::to_string(std::stoi(anchor.substr(anchor.find('(') + 1))) + ")\n");
            EXPECT_TRUE(gw.logged("cannot add 10.0.0.1 from table " + c.table + ": Input/output error"))
                << c.config << gw.all_log();
        }
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}

// ---- signals at every phase

namespace {

// Holds an exclusive lock on a file inside the sandbox, as another session would.
struct Holder {
    int fd;
    Holder(const std::string& path, const std::string& content)
    {
        // The file is not truncated, so with empty content an existing file, such as the device,
        // keeps its text and is merely locked.
        fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (!content.empty() && write(fd, content.data(), content.size()) < 0)
            ADD_FAILURE();
        // The lock belongs to this open file, so a process that opens the path for itself is kept
        // out. The call blocks until the lock is free.
        flock(fd, LOCK_EX);
    }
    // Closing gives the lock up. Tests that need that halfway through keep the holder in a
    // unique_ptr and reset it.
    ~Holder() { close(fd); }
};

// Counts lines that start alike, for messages whose end varies or that may be repeated.
size_t count_prefix(const std::vector<std::string>& texts, const std::string& prefix)
{
    size_t n = 0;
    for (const std::string& t : texts)
        n += t.starts_with(prefix);
    return n;
}

} // namespace

TEST(Gatekeep, ASignalDuringTheLockLoopGivesUpAtTheNextAttempt)
{
    GATEWAY(gw);
    gw.box.place_file("/etc/gatekeep/gatekeep.problem", "Call the help desk.\n");
    // The content has no number to read, so the owner is reported as pid -1 and no process may be
    // signalled for it.
    Holder other(gw.box.path("/var/gatekeep/10.0.0.1"), "not a record");
    Session s(gw);
    const std::string tried =
        "tried to lock /var/gatekeep/10.0.0.1, in use by pid -1: Resource temporarily unavailable";
    ASSERT_TRUE(wait_until([&] { return gw.logged(tried); })) << gw.all_log();
    kill(s.pid, SIGTERM);
    std::string out;
    // The text may arrive in pieces, so it is collected over the calls; the comparison below needs
    // all of it.
    ASSERT_TRUE(wait_until([&] {
        out += s.term.drain(0.05);
        return out.find("unable to run") != std::string::npos;
    }));
    EXPECT_EQ(out, "\r\r\n\r\r\nSorry, this service is currently unavailable due to technical difficulties\r\r\n\r\r\n"
                   "Call the help desk.\r\n\r\r\nYour authentication process (pid " +
                       std::to_string(s.inside()) + ") was unable to run\r\n");
    // It waits before it ends; another signal cuts that short.
    EXPECT_EQ(s.end(SIGTERM), 0);
    auto texts = gw.texts();
    // One attempt before the signal and one after it, at which the program gives up. The next two
    // checks show that it never tried to kill an owner it could not identify.
    EXPECT_EQ(count_prefix(texts, "tried to lock"), 2u) << gw.all_log();
    EXPECT_EQ(count_prefix(texts, "cannot kill previous gatekeep"), 0u);
    EXPECT_EQ(count_prefix(texts, "killing prior auth"), 0u);
    // The file it gave up is not removed, nor changed.
    EXPECT_EQ(read_file(gw.box.path("/var/gatekeep/10.0.0.1")), "not a record");
    EXPECT_EQ(gw.pf(), gw.initial_pf);
}

TEST(Gatekeep, ALockThatWillNotGoIsGivenUpAfterElevenAttempts)
{
    GATEWAY(gw);
    // The named process does not exist: signalling it fails every time.
    Holder other(gw.box.path("/var/gatekeep/10.0.0.1"), "99999\nu9\n");
    Session s(gw);
    // Allows 20 seconds instead of the usual 10, since the program pauses between its eleven
    // attempts.
    ASSERT_TRUE(wait_until([&] { return gw.logged("cannot kill previous gatekeep (pid 99999)"); }, 20)) << gw.all_log();
    auto texts = gw.texts();
    // Each attempt logs three lines: the failed lock, the intent to kill and the failed kill.
    // Hence 11 of each kind.
    EXPECT_EQ(count_prefix(texts, "tried to lock /var/gatekeep/10.0.0.1, in use by pid 99999"), 11u);
    EXPECT_EQ(count_prefix(texts, "killing prior auth (pid 99999) of 10.0.0.1 by user u9"), 11u);
    EXPECT_EQ(count_prefix(texts, "could not kill process 99999: (No such process)"), 11u);
    EXPECT_EQ(gw.log()[0].priority, LOG_USER | LOG_DEBUG);
    ASSERT_TRUE(wait_until([&] { return s.term.drain(0.05).find("unable to run") != std::string::npos; }));
    EXPECT_EQ(s.end(SIGHUP), 0);
    // The file belongs to whoever holds the lock, so giving up must leave its record as it was.
    EXPECT_EQ(read_file(gw.box.path("/var/gatekeep/10.0.0.1")), "99999\nu9\n");
    EXPECT_EQ(gw.pf(), gw.initial_pf);
}

TEST(Gatekeep, SignalsDuringAdmissionAndTeardownEndTheSessionOnce)
{
    GATEWAY(gw);
    {
        // Blocked on the device while it is admitted: the signal waits for the wait loop.
        auto device = std::make_unique<Holder>(gw.box.path("/dev/pf"), "");
        Session s(gw);
        // The pid file is made before the device is needed, so its presence shows that the program
        // is on its way to the held lock.
        ASSERT_TRUE(wait_until([&] { return gw.has("/var/gatekeep/10.0.0.1"); }));
        // Nothing visible marks the moment it blocks on the device, so a short pause gives it time
        // to get there.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kill(s.pid, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        device.reset();
        // Timed from the release of the device: the signal sent earlier must have been remembered
        // and end the session at once, not be lost.
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(wait_for(s.pid, nullptr, 15), 0);
        s.pid = -1;
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5);
        EXPECT_EQ(gw.pf(), gw.initial_pf);
        // One admission and one removal: the early signal neither skipped the admission nor caused
        // a second teardown.
        EXPECT_EQ(count_prefix(gw.texts(), "allowing 10.0.0.1, user u1"), 1u);
        EXPECT_EQ(count_prefix(gw.texts(), "removed 10.0.0.1, user u1"), 1u);
    }
    {
        // Signals while the teardown waits for the device.
        Session s(gw);
        ASSERT_TRUE(s.wait_up()) << gw.all_log();
        auto device = std::make_unique<Holder>(gw.box.path("/dev/pf"), "");
        kill(s.pid, SIGHUP);
        // The SIGHUP above started the teardown; these arrive while it is held up and must neither
        // break it off nor start it again.
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGTSTP}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            kill(s.pid, sig);
        }
        int status = 0;
        // With WNOHANG the result is 0 while the child is still running. Its pid here would mean
        // that the teardown ended without waiting for the device.
        EXPECT_EQ(waitpid(s.pid, &status, WNOHANG), 0); // still tearing down
        device.reset();
        EXPECT_EQ(wait_for(s.pid, nullptr, 15), 0);
        s.pid = -1;
        EXPECT_EQ(gw.pf(), gw.initial_pf);
        // Two in total: one from the first session, whose log is still there, and one from this
        // session despite its six signals.
        EXPECT_EQ(count_prefix(gw.texts(), "removed 10.0.0.1, user u1"), 2u) << gw.all_log();
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}

TEST(Gatekeep, RandomListsAndConfigurationsEndCleanly)
{
    // With the ruleset listing failing, a user who happens to be admitted stops there, so no run
    // turns into a session that waits.
    GATEWAY(gw, "fail DIOCGETRULESETS 5\n");
    // The fixed seed makes the same 25 inputs on every run, so a failure can be repeated.
    std::mt19937 random(1234);
    // Holds the separators, the marks the allow list knows, the user name and letters of the
    // configuration keys, so random text gets past the first checks more often than plain noise
    // would.
    const std::string alphabet = "=\n\n\t #%@*u1aTABLEanchor\xff";
    auto text = [&](size_t max) {
        std::string s(random() % max, '\0');
        // About a quarter of the characters are arbitrary bytes, NUL included; the rest come from
        // the alphabet.
        for (char& c : s)
            c = random() % 4 == 0 ? static_cast<char>(random()) : alphabet[random() % alphabet.size()];
        return s;
    };
    for (int i = 0; i < 25; i++) {
        // The last five rounds go up to 4999 bytes, enough for lines beyond the length limit.
        gw.box.place_file(CONFIG_PATH, text(i < 20 ? 200 : 5000));
        gw.box.place_file("/etc/gatekeep/gatekeep.allow", text(i < 20 ? 200 : 5000));
        Result r = run(program("gatekeep"), {}, gw.options());
        EXPECT_EQ(r.status, 0) << i;
        // Shows that the program exited by itself instead of crashing on the input.
        EXPECT_EQ(r.signal, 0) << i;
        std::string last = gw.texts().empty() ? "" : gw.texts().back();
        // One outcome for each stage that can stop a run here: the configuration, the allow list
        // and, for an admitted user, the failing ruleset listing.
        EXPECT_TRUE(last == "invalid config file " + CONFIG_PATH || last == "user u1 prohibited" ||
                    last == "error removing stale rulesets")
            << last;
        EXPECT_FALSE(gw.has("/var/gatekeep/10.0.0.1"));
    }
}
