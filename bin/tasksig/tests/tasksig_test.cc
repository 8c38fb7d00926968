#include "harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using harness::Options;
using harness::Result;
using harness::TempDir;

const std::string TABLE = SOURCE_DIR "/tests/fixtures/table";
constexpr uid_t NOBODY = 65534;

Result tasksig(const std::vector<std::string>& args, Options options = {})
{
    return harness::run(harness::program("tasksig"), args, options);
}

Result taskfind(const std::vector<std::string>& args, Options options = {})
{
    return harness::run(harness::program("taskfind"), args, options);
}

std::string usage(const std::string& name, const std::string& options)
{
    return "usage: " + name + " " + options +
           " [-F pidfile] [-G gid] [-M core] [-N system]\n"
           "             [-P ppid] [-U uid] [-c class] [-g pgrp] [-j jail]\n"
           "             [-s sid] [-t tty] [-u euid] pattern ...\n";
}
const std::string FINDER_USAGE = usage("taskfind", "[-LSfilnoqvx] [-d delim]");
const std::string SIGNALLER_USAGE = usage("tasksig", "[-signal] [-ILfilnovx]");

// Replaces each "{name}" in `text` by its value.
std::string fill(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& [name, value] : values) {
        std::string key = "{" + name + "}";
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, key.size(), value);
    }
    return text;
}

std::string command_of(pid_t pid)
{
    try {
        std::string comm = harness::read_file("/proc/" + std::to_string(pid) + "/comm");
        return comm.substr(0, comm.find('\n'));
    } catch (const std::runtime_error&) {
        return "";
    }
}

// A child (tests/child.cc) that waits until a signal ends it, started with
// `args` and ready (renamed, its pidfile written) when the constructor returns.
struct Child {
    pid_t pid = -1;
    int end_signal = 0; // what ended it, once ended() saw it go

    Child(std::vector<std::string> args, Options options, const std::string& name = "tasksig_child")
    {
        pid = harness::spawn(CHILD_PROGRAM, args, options);
        for (int i = 0; i < 500 && command_of(pid) != name; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            harness::wait_for(pid);
        }
    }
    // Whether it has ended (waiting up to `seconds`), and by which signal.
    bool ended(double seconds = 2)
    {
        for (int i = 0; i < seconds * 500; ++i) {
            int status;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                end_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
};

// A private pid namespace whose children have known pids inside.
struct Namespace {
    harness::Sandbox box{{.pid_namespace = true}};
    std::vector<std::unique_ptr<Child>> children;

    // Starts a child renamed to `name` (extra arguments follow its name) and
    // returns its pid inside the namespace, as text.
    std::string start(const std::string& name, std::vector<std::string> more = {}, Options options = {})
    {
        std::vector<std::string> args = {"-n", name};
        args.insert(args.end(), more.begin(), more.end());
        options.sandbox = &box;
        // Start times count in ticks of 10 ms: each child is younger than
        // what came before.
        std::this_thread::sleep_for(std::chrono::milliseconds(12));
        children.push_back(std::make_unique<Child>(args, options, name));
        return std::to_string(box.pid_inside(children.back()->pid));
    }
    Child& child(size_t i) { return *children[i]; }
    Result find(std::vector<std::string> args, Options options = {})
    {
        options.sandbox = &box;
        return taskfind(args, options);
    }
    Result signal(std::vector<std::string> args, Options options = {})
    {
        options.sandbox = &box;
        return tasksig(args, options);
    }
};

struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
};

TEST(TasksigUsage, OptionsListsAndPatterns)
{
    struct ErrorCase {
        bool finder;
        std::vector<std::string> args;
        std::string err;
        int status;
    };
    // clang-format off
    const ErrorCase cases[] = {
        {true, {}, FINDER_USAGE, 2},
        {false, {}, SIGNALLER_USAGE, 2},
        {true, {"-I", "x"}, FINDER_USAGE, 2},
        {false, {"-d", ",", "x"}, SIGNALLER_USAGE, 2},
        {false, {"-q", "x"}, SIGNALLER_USAGE, 2},
        {false, {"-S", "x"}, SIGNALLER_USAGE, 2},
        {true, {"-z", "x"}, "taskfind: illegal option -- z\n" + FINDER_USAGE, 2},
        // Only the first argument can be a signal.
        {false, {"-l", "-9", "x"}, "tasksig: illegal option -- 9\n" + SIGNALLER_USAGE, 2},
        {false, {"-SIG", "x"}, SIGNALLER_USAGE, 2},
        {true, {"-n", "-o"}, "taskfind: Options -n and -o are mutually exclusive\n", 3},
        {true, {"-L", "x"}, "taskfind: Option -L doesn't make sense without -F\n", 3},
        // Empty list elements, and names where only numbers go.
        {true, {"-g", "1,", "x"}, FINDER_USAGE, 2},
        {true, {"-s", "1,,2", "x"}, FINDER_USAGE, 2},
        {true, {"-U", "", "x"}, FINDER_USAGE, 2},
        {true, {"-P", "init", "x"}, FINDER_USAGE, 2},
        {true, {"-g", "5x", "x"}, FINDER_USAGE, 2},
        {true, {"-u", "no-such-user", "x"}, "taskfind: Unknown user `no-such-user'\n", 2},
        {true, {"-U", "0,no-such-user"}, "taskfind: Unknown user `no-such-user'\n", 2},
        {true, {"-G", "no-such-group"}, "taskfind: Unknown group `no-such-group'\n", 2},
        // An id beyond 32 bits names nobody; it never wraps around to root.
        {true, {"-u", "4294967296"}, "taskfind: Unknown user `4294967296'\n", 2},
        {true, {"-P", "0x100000000"}, FINDER_USAGE, 2},
        {true, {"-t", "no-such-tty"}, "taskfind: No such tty: `no-such-tty'\n", 2},
        {true, {"-t", "987654"}, "taskfind: No such tty: `/dev/pts/987654'\n", 2},
        {true, {"-t", "shm"}, "taskfind: Not a tty: `shm'\n", 2},
        {true, {"-j", "jailname"}, "taskfind: Invalid jail ID or name `jailname'\n", 2},
        {true, {"a("}, "taskfind: Cannot compile regular expression `a(' (Unmatched ( or \\()\n", 2},
        {true, {"x", "[z"}, "taskfind: Cannot compile regular expression `[z' (Unmatched [, [^, [:, [., or [=)\n", 2},
        {true, {"-M", "/no/such/table", "x"}, "taskfind: Cannot open kernel files (/no/such/table: No such file or directory)\n", 3},
    };
    // clang-format on
    for (const ErrorCase& c : cases) {
        Result r = c.finder ? taskfind(c.args) : tasksig(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(TasksigUsage, TerminalListNeedsCharacterDevices)
{
    // A terminal that cannot be looked at is another error than a missing one.
    SKIP_UNLESS_ROOT();
    harness::Sandbox box;
    ASSERT_TRUE(box.ok()) << box.error();
    box.place_dir("/dev/locked", 0700);
    box.place_dir("/dev/ttylocked", 0700);
    box.place_file("/dev/locked/tty", "", 0600);
    Result r = taskfind({"-t", "locked/tty"}, {.uid = NOBODY, .sandbox = &box});
    EXPECT_EQ(r.err, "taskfind: Cannot access `locked/tty': Permission denied\n");
    EXPECT_EQ(r.status, 3);
    r = taskfind({"-t", "locked/tty"}, {.sandbox = &box});
    EXPECT_EQ(r.err, "taskfind: Not a tty: `locked/tty'\n");
    EXPECT_EQ(r.status, 2);
}

// The saved table holds what a live system cannot show: kernel threads,
// jails, login classes, a process whose real and effective users differ and
// two processes started in the same tick.
TEST(TaskfindTable, CriteriaAndPasses)
{
    // clang-format off
    const Case cases[] = {
        {{"-l", "twin"}, "12 twin\n13 twin\n", 0},
        {{"-d", ",", "twin|init"}, "1,12,13,", 0},
        {{"-q", "twin"}, "", 0},
        {{"-q", "nothing"}, "", 1},
        // Kernel threads (and other system processes) only with -S; with -f
        // they are matched by their command name.
        {{"kthreadd"}, "", 1},
        {{"-S", "-f", "-l", "^kthreadd$"}, "2 kthreadd\n", 0},
        {{"-S", "-l", "-v", "init|twin|flushd|worker"}, "2 kthreadd\n14 syslogd\n", 0},
        // -f matches the arguments joined by single blanks.
        {{"-f", "-x", "prog a b"}, "11\n", 0},
        {{"-f", "-l", "^twin t"}, "13 twin two\n", 0},
        {{"-x", "twi"}, "", 1},
        {{"-x", "tw|twin"}, "12\n13\n", 0},
        {{"-i", "-x", "TWIN"}, "12\n13\n", 0},
        // Several patterns select the union; criteria cut it down.
        {{"init", "worker"}, "1\n11\n", 0},
        {{"-U", "1000", "init", "worker"}, "11\n", 0},
        {{"-u", "0", "-U", "1000"}, "11\n", 0},
        {{"-u", "nobody"}, "12\n13\n", 0},
        {{"-G", "1000,65534"}, "11\n12\n13\n", 0},
        {{"-P", "0"}, "1\n", 0},
        {{"-S", "-P", "0"}, "1\n2\n", 0},
        {{"-g", "12,0x0d"}, "12\n13\n", 0},
        {{"-s", "013"}, "11\n", 0},
        {{"-t", "-"}, "1\n10\n12\n13\n", 0},
        // Jails: any and 0 mean any jail, none means outside jails.
        {{"-j", "any"}, "10\n", 0},
        {{"-j", "0"}, "10\n", 0},
        {{"-j", "3"}, "10\n", 0},
        {{"-j", "none", "-x", "init|flushd"}, "1\n", 0},
        // A class never matches a system process.
        {{"-c", "daemon"}, "10\n", 0},
        {{"-S", "-c", "daemon,staff"}, "10\n", 0},
        {{"-c", "staff"}, "", 1},
        // Equal start times: -n keeps the first, -o the last of them.
        {{"-n", "twin"}, "12\n", 0},
        {{"-o", "twin"}, "13\n", 0},
        {{"-o"}, "1\n", 0},
        {{"-n", "-l"}, "12 twin\n", 0},
        {{"-n", "nothing"}, "", 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::string> args = {"-M", TABLE};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = taskfind(args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
}

TEST(TaskfindTable, DebugLines)
{
    Result r = taskfind({"-M", TABLE, "-D", "twin"});
    EXPECT_EQ(r.err, "* Skipped     2   0 kthreadd\n* Skipped    14   0 syslogd\n");
    r = taskfind({"-M", TABLE, "-D", "-D", "-f", "twin", "one"});
    EXPECT_THAT(r.err, testing::HasSubstr("* NoMatch    11   0 prog a b\n* Matched    12 65534 twin one\n"
                                          "* Matched    13 65534 twin two\n* Skipped    14   0 syslogd\n"));
    // The second pattern reports the state after it: selected by the first.
    EXPECT_THAT(r.err, testing::EndsWith("* Matched    12 65534 twin one\n* Matched    13 65534 twin two\n"
                                         "* Skipped    14   0 syslogd\n"));
    EXPECT_EQ(r.out, "12\n13\n");
    // The criteria alone select without debug lines.
    r = taskfind({"-M", TABLE, "-D", "-D", "-u", "1000"});
    EXPECT_EQ(r.err, "");
}

// The pidfile: which contents name a process, and every refusal.
TEST(TasksigPidfile, Refusals)
{
    TempDir t;
    long pid_max = std::stol(harness::read_file("/proc/sys/kernel/pid_max"));
    std::string huge(1 << 20, '7');
    struct PidCase {
        std::string content;
        std::vector<std::string> more;
        std::string err;
        int status;
    };
    // clang-format off
    const PidCase cases[] = {
        {"", {}, "taskfind: Pidfile `{f}' is empty\n", 3},
        {"1234x\n", {}, "taskfind: Invalid pid in file `{f}'\n", 3},
        {"3\n", {}, "taskfind: Invalid pid in file `{f}'\n", 3},
        {"pid\n", {}, "taskfind: Invalid pid in file `{f}'\n", 3},
        {"\n", {}, "taskfind: Invalid pid in file `{f}'\n", 3},
        {huge, {}, "taskfind: Invalid pid in file `{f}'\n", 3},
        {"99999999999999999999999\n", {}, "taskfind: Invalid pid in file `{f}'\n", 3},
        // The host's pid limit bounds the number.
        {std::to_string(pid_max + 1) + "\n", {}, "taskfind: Invalid pid in file `{f}'\n", 3},
        {std::to_string(pid_max) + "\n", {}, "", 1},
        {"5 and more", {}, "", 1},
        {"12 \n", {"-M", TABLE, "-l"}, "", 0},
        {"12", {"-M", TABLE, "-x", "twin"}, "", 0},
        {"12\n", {"-M", TABLE, "init"}, "", 1},
        {"12\n", {"-L"}, "taskfind: File '{f}' can be locked\n", 3},
    };
    // clang-format on
    for (const PidCase& c : cases) {
        std::string f = t.file("pidfile", c.content);
        std::vector<std::string> args = {"-F", f};
        args.insert(args.end(), c.more.begin(), c.more.end());
        Result r = taskfind(args);
        EXPECT_EQ(r.err, fill(c.err, {{"f", f}})) << c.content.substr(0, 40);
        EXPECT_EQ(r.status, c.status) << c.content.substr(0, 40);
        if (c.status == 0) {
            EXPECT_THAT(r.out, testing::StartsWith("12"));
        }
    }

    // A link, a missing file, a directory and a FIFO without a writer.
    std::string target = t.file("target", "12\n");
    std::string link = t.symlink(target, "link");
    Result r = taskfind({"-F", link});
    EXPECT_EQ(r.err, "taskfind: Cannot open pidfile `" + link + "': Too many levels of symbolic links\n");
    EXPECT_EQ(r.status, 3);
    r = taskfind({"-F", t / "missing"});
    EXPECT_EQ(r.err, "taskfind: Cannot open pidfile `" + t / "missing" + "': No such file or directory\n");
    EXPECT_EQ(r.status, 3);
    r = tasksig({"-F", t.path()});
    EXPECT_EQ(r.err, "tasksig: Cannot read from pid file `" + t.path() + "': Is a directory\n");
    EXPECT_EQ(r.status, 3);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    r = taskfind({"-F", t / "fifo"}, {.timeout = 5});
    EXPECT_EQ(r.err, "taskfind: Pidfile `" + t / "fifo" + "' is empty\n");
    EXPECT_EQ(r.status, 3);
}

TEST(TasksigPidfile, DaemonHoldingItsPidfileLocked)
{
    SKIP_UNLESS_ROOT();
    Namespace ns;
    ASSERT_TRUE(ns.box.ok()) << ns.box.error();
    TempDir t;
    std::string pidfile = t / "daemon.pid";
    // Pids below 5 are refused: the daemon gets a later one.
    std::string other = ns.start("daemon");
    ns.start("x"), ns.start("y"), ns.start("z");
    std::string daemon = ns.start("daemon", {"-p", pidfile});
    for (int i = 0; i < 500 && (!harness::exists(pidfile) || harness::read_file(pidfile).empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(harness::read_file(pidfile), daemon + "\n");

    Result r = ns.find({"-F", pidfile, "-L", "-l"});
    EXPECT_EQ(r.out, daemon + " daemon\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The pidfile narrows what the pattern selects to its process.
    r = ns.signal({"-F", pidfile, "-L", "daemon"});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(ns.child(4).ended());
    EXPECT_EQ(ns.child(4).end_signal, SIGTERM);
    EXPECT_FALSE(ns.child(0).ended(0.1));
    // Now nobody holds the file, and its pid has gone.
    r = ns.signal({"-F", pidfile, "-L"});
    EXPECT_EQ(r.err, "tasksig: File '" + pidfile + "' can be locked\n");
    EXPECT_EQ(r.status, 3);
    r = ns.signal({"-F", pidfile});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    (void)other;
}

TEST(TaskfindLive, ChildrenByNameArgumentsAndCriteria)
{
    SKIP_UNLESS_ROOT();
    Namespace ns;
    ASSERT_TRUE(ns.box.ok()) << ns.box.error();
    harness::Terminal terminal;
    std::map<std::string, std::string> pids = {
        {"alpha", ns.start("alpha", {"one", "two"})},
        {"beta", ns.start("beta", {}, {.terminal = &terminal})},
        {"bash", ns.start("bash")},
        {"sh", ns.start("sh", {}, {.uid = NOBODY})},
    };
    pids["pts"] = terminal.slave_name().substr(5);
    pids["ptsnum"] = terminal.slave_name().substr(9);
    pids["prog"] = CHILD_PROGRAM;
    // Each child is in a process group and session of its own.
    // clang-format off
    const Case cases[] = {
        {{"alpha"}, "{alpha}\n", 0},
        {{"-l", "alpha|beta"}, "{alpha} alpha\n{beta} beta\n", 0},
        {{"-f", "-l", "alpha one two$"}, "{alpha} {prog} -n alpha one two\n", 0},
        {{"-f", "-x", "--", "-n alpha one"}, "", 1},
        {{"sh"}, "{bash}\n{sh}\n", 0},
        {{"-x", "sh"}, "{sh}\n", 0},
        {{"-x", "-i", "ALPHA|SH"}, "{alpha}\n{sh}\n", 0},
        {{"-t", "-", "alpha|beta"}, "{alpha}\n", 0},
        {{"-t", "{pts}"}, "{beta}\n", 0},
        {{"-t", "{ptsnum}"}, "{beta}\n", 0},
        {{"-t", "{pts},-", "alpha|beta"}, "{alpha}\n{beta}\n", 0},
        {{"-g", "{alpha}"}, "{alpha}\n", 0},
        {{"-s", "{beta}"}, "{beta}\n", 0},
        {{"-u", "nobody"}, "{sh}\n", 0},
        {{"-U", "65534", "-G", "65534"}, "{sh}\n", 0},
        {{"-u", "0", "sh"}, "{bash}\n", 0},
        {{"-j", "none", "-j", "any", "alpha"}, "{alpha}\n", 0},
        {{"-j", "any"}, "", 1},
        {{"-c", "default"}, "", 1},
        // The first process has no parent here; neither have the test's children.
        {{"-P", "0", "-x", "sandbox-init|beta"}, "1\n{beta}\n", 0},
        // The newest and oldest processes overall (never taskfind itself).
        {{"-n"}, "{sh}\n", 0},
        {{"-o", "-l"}, "1 sandbox-init\n", 0},
        {{"-v", "-x", "alpha|beta|bash"}, "1\n{sh}\n", 0},
        {{"taskfind|tasksig"}, "", 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(fill(a, pids));
        Result r = ns.find(args);
        EXPECT_EQ(r.out, fill(c.out, pids)) << testing::PrintToString(args) << r.err;
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(args);
    }
    // The caller's own process group holds only the caller.
    Result r = ns.find({"-g", "0"});
    EXPECT_EQ(r.status, 1) << r.out;
    // On a terminal the caller leads a session of its own.
    harness::Terminal own;
    r = ns.find({"-s", "0"}, {.terminal = &own});
    EXPECT_EQ(r.status, 1) << r.out;
}

TEST(TasksigLive, EachSignalReachesOnlyTheSelected)
{
    SKIP_UNLESS_ROOT();
    struct SignalCase {
        std::vector<std::string> args;
        int signal; // 0: nothing is sent that ends it
    };
    // clang-format off
    const SignalCase cases[] = {
        {{"victim"}, SIGTERM},
        {{"-9", "victim"}, SIGKILL},
        {{"-KILL", "victim"}, SIGKILL},
        {{"-kill", "victim"}, SIGKILL},
        {{"-SIGKILL", "victim"}, SIGKILL},
        {{"-sigHup", "victim"}, SIGHUP},
        {{"-INFO", "victim"}, SIGUSR1},
        {{"-SIGUSR2", "victim"}, SIGUSR2},
        {{"-2", "-x", "vic.*"}, SIGINT},
        {{"-0", "victim"}, 0},
        {{"-", "victim"}, 0},
    };
    // clang-format on
    for (const SignalCase& c : cases) {
        Namespace ns;
        ASSERT_TRUE(ns.box.ok()) << ns.box.error();
        ns.start("victim");
        ns.start("bystander");
        Result r = ns.signal(c.args);
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << r.err;
        EXPECT_EQ(r.out, "");
        if (c.signal == 0) {
            EXPECT_FALSE(ns.child(0).ended(0.1)) << testing::PrintToString(c.args);
        } else {
            ASSERT_TRUE(ns.child(0).ended()) << testing::PrintToString(c.args);
            EXPECT_EQ(ns.child(0).end_signal, c.signal) << testing::PrintToString(c.args);
        }
        EXPECT_FALSE(ns.child(1).ended(0.05)) << testing::PrintToString(c.args);
    }
}

TEST(TasksigLive, ListingAndNothingFound)
{
    SKIP_UNLESS_ROOT();
    Namespace ns;
    ASSERT_TRUE(ns.box.ok()) << ns.box.error();
    std::string one = ns.start("victim"), two = ns.start("victim");
    Result r = ns.signal({"-USR2", "-l", "nothing"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "No matching processes belonging to you were found\n");
    EXPECT_EQ(r.status, 1);
    r = ns.signal({"-USR2", "-l", "victim"});
    EXPECT_EQ(r.out, "kill -12 " + one + "\nkill -12 " + two + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(ns.child(0).ended());
    EXPECT_TRUE(ns.child(1).ended());
    // A signal the host refuses is a warning per process, and nothing acted on.
    ns.start("victim");
    r = ns.signal({"-99", "victim"});
    EXPECT_EQ(r.err,
              "tasksig: signalling pid " + std::to_string(ns.box.pid_inside(ns.child(2).pid)) + ": Invalid argument\n");
    EXPECT_EQ(r.status, 1);
    // As another user: no permission is a warning too.
    r = ns.signal({"victim"}, {.uid = NOBODY});
    EXPECT_THAT(r.err, testing::EndsWith(": Operation not permitted\n"));
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(ns.child(2).ended(0.05));
}

TEST(TasksigLive, QuestionOnATerminal)
{
    SKIP_UNLESS_ROOT();
    Namespace ns;
    ASSERT_TRUE(ns.box.ok()) << ns.box.error();
    std::string a = ns.start("victim"), b = ns.start("victim", {"two"}), c = ns.start("victim");
    harness::Terminal terminal;
    Result r = ns.signal({"-I", "-f", "victim"}, {.input = "y\nno\nYes\n", .terminal = &terminal});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, testing::HasSubstr("kill " + a + " " CHILD_PROGRAM " -n victim? "));
    EXPECT_THAT(r.out, testing::HasSubstr("kill " + b + " " CHILD_PROGRAM " -n victim two? "));
    EXPECT_THAT(r.out, testing::HasSubstr("kill " + c + " " CHILD_PROGRAM " -n victim? "));
    EXPECT_TRUE(ns.child(0).ended());
    EXPECT_FALSE(ns.child(1).ended(0.05));
    EXPECT_TRUE(ns.child(2).ended());

    // Declined or unanswered: nothing is signalled, but the process counts.
    r = ns.signal({"-I", "victim"}, {.input = ""});
    EXPECT_EQ(r.out, "kill " + b + " victim? ");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(ns.child(1).ended(0.05));

    // A process that ends while the question waits is neither an error nor
    // acted on.
    harness::Terminal later;
    pid_t run = harness::spawn(harness::program("tasksig"), {"-I", "victim"}, {.terminal = &later, .sandbox = &ns.box});
    std::string seen;
    for (int i = 0; i < 50 && seen.find("victim? ") == std::string::npos; ++i)
        seen += later.drain(0.1);
    ASSERT_EQ(seen, "kill " + b + " victim? ");
    kill(ns.child(1).pid, SIGKILL);
    ASSERT_TRUE(ns.child(1).ended());
    later.write("y\n");
    EXPECT_EQ(harness::wait_for(run), 1);
    EXPECT_EQ(seen + later.drain(0.2), "kill " + b + " victim? y\r\n");
}

TEST(TasksigLive, NeverItselfNorItsAncestors)
{
    SKIP_UNLESS_ROOT();
    Namespace ns;
    ASSERT_TRUE(ns.box.ok()) << ns.box.error();
    std::string victim = ns.start("victim");
    auto under_parent = [&](std::vector<std::string> args, const std::string& program = "tasksig") {
        std::vector<std::string> line = {"-n", "elder",  "-e", CHILD_PROGRAM,
                                         "-n", "parent", "-e", harness::program(program)};
        line.insert(line.end(), args.begin(), args.end());
        return harness::run(CHILD_PROGRAM, line, {.sandbox = &ns.box});
    };
    // Parent and grandparent are spared; with -a they are not.
    Result r = under_parent({"-l", "parent|elder|tasksig"});
    EXPECT_EQ(r.status, 1) << r.err;
    r = under_parent({"-x", "-v", "-a", "parent|elder|sandbox-init"}, "taskfind");
    EXPECT_EQ(r.out, victim + "\n");
    // The finder lists them under -v; the signaller spares them even then.
    r = under_parent({"-v", "-l", "victim|sandbox-init"}, "taskfind");
    EXPECT_THAT(harness::lines(r.out), testing::ElementsAre(testing::EndsWith(" elder"), testing::EndsWith(" parent")));
    r = under_parent({"-v", "-I", "victim|sandbox-init"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    r = under_parent({"-HUP", "-a", "parent"});
    EXPECT_EQ(r.signal, SIGHUP) << r.status << r.err;
    EXPECT_FALSE(ns.child(0).ended(0.05));
}

} // namespace
