#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

const std::string USAGE = "usage: confine [-g group] [-G group,group,...] [-u user] newroot [command]\n";

// Every run starts as root with group 5 and the supplementary groups 7 and
// 8, so that an id that is kept differs from one that is set or cleared.
void start_identity()
{
    gid_t groups[] = {7, 8};
    if (setgroups(2, groups) < 0 || setresgid(5, 5, 5) < 0)
        _exit(126);
}

const std::vector<gid_t> KEPT_GROUPS = {7, 8};
constexpr gid_t KEPT_GID = 5;

void install_probe(const std::string& path) { write_file(path, read_file(PROBE), 0755); }

// A sandbox whose /etc knows the test users and groups, and a small root
// holding the probe (as /probe, /bin/probe and /bin/sh) and its own /etc in
// which the same names have other ids and a few names exist only there.
class Confine : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_UNLESS_ROOT();
        ASSERT_TRUE(box.ok()) << box.error();
        box.add_user("cfuser", 4242, 4243); // and the group cfuser, 4243
        box.add_user("12ab", 4250, 4250);
        box.add_group("cfgroup", 4300);
        box.add_group("cfextra", 4301);

        chmod(root.path().c_str(), 0755);
        root.dir("bin");
        root.dir("etc");
        install_probe(root / "probe");
        install_probe(root / "bin/probe");
        install_probe(root / "bin/sh");
        root.file("etc/passwd", "cfuser:x:777:777::/:/bin/sh\ninneruser:x:778:778::/:/bin/sh\n");
        root.file("etc/group", "cfgroup:x:779:\ncfextra:x:780:\ncfuser:x:781:\ninnergroup:x:782:\n");
        struct stat st;
        ASSERT_EQ(stat(root.path().c_str(), &st), 0);
        root_id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }

    // What the probe prints when it runs inside the root.
    std::string probe_output(uid_t uid, gid_t gid, std::vector<gid_t> groups, const std::string& args) const
    {
        std::sort(groups.begin(), groups.end());
        std::string out = "uid " + std::to_string(uid) + " " + std::to_string(uid) + " " + std::to_string(uid) + "\n";
        out += "gid " + std::to_string(gid) + " " + std::to_string(gid) + " " + std::to_string(gid) + "\n";
        out += "groups";
        for (gid_t g : groups)
            out += " " + std::to_string(g);
        return out + "\ncwd /\nroot " + root_id + "\nargs " + args + "\n";
    }

    // confine OPTIONS ROOT COMMAND..., started from the test identity.
    Result confine(std::vector<std::string> options, const std::vector<std::string>& command, Options run_options = {})
    {
        options.push_back(root.path());
        options.insert(options.end(), command.begin(), command.end());
        run_options.sandbox = &box;
        auto extra = run_options.before_exec;
        run_options.before_exec = [extra] {
            start_identity();
            if (extra)
                extra();
        };
        return run(program("confine"), options, run_options);
    }

    Sandbox box;
    TempDir root;
    std::string root_id;
};

struct UserChoice {
    std::vector<std::string> args;
    std::optional<uid_t> uid;
};
struct GroupChoice {
    std::vector<std::string> args;
    std::optional<gid_t> gid;
};
struct ListChoice {
    std::vector<std::string> args;
    std::optional<std::vector<gid_t>> groups;
};

// clang-format off
const UserChoice user_choices[] = {
    {{}, {}},
    {{"-u", "cfuser"}, 4242},
    {{"-u", "0x1092"}, 4242},
};
const GroupChoice group_choices[] = {
    {{}, {}},
    {{"-g", "cfgroup"}, 4300},
    {{"-g", "010314"}, 4300},
};
const ListChoice list_choices[] = {
    {{}, {}},
    {{"-G", "cfgroup,cfextra"}, {{4300, 4301}}},
    {{"-G", "4300,0x10cd"}, {{4300, 4301}}},
    {{"-G", "cfuser,,9"}, {{4243, 9}}},
};
// clang-format on

} // namespace

// Every combination of -u, -g and -G, each absent, by name or by number.
// The names have other ids in the new root's /etc: the ids seen prove that
// the caller's databases were used. Without -g the group stays; without -G
// the supplementary groups stay, except that -u clears them.
TEST_F(Confine, EveryCombinationOfIdentityOptions)
{
    for (const auto& u : user_choices)
        for (const auto& g : group_choices)
            for (const auto& l : list_choices) {
                std::vector<std::string> args = u.args;
                args.insert(args.end(), g.args.begin(), g.args.end());
                args.insert(args.end(), l.args.begin(), l.args.end());
                std::vector<gid_t> groups = l.groups ? *l.groups : u.uid ? std::vector<gid_t>{} : KEPT_GROUPS;
                std::string what = ::testing::PrintToString(args);

                Result r = confine(args, {"/probe", "x"});
                EXPECT_EQ(r.status, 0) << what << ": " << r.err;
                EXPECT_EQ(r.err, "") << what;
                EXPECT_EQ(r.out, probe_output(u.uid.value_or(0), g.gid.value_or(KEPT_GID), groups, "/probe x")) << what;
            }
}

namespace {

struct Case {
    std::vector<std::string> options;
    std::vector<std::string> command; // after the root operand
    std::vector<std::string> env;
    std::vector<std::string> unset;
    uid_t uid; // the probe's identity, when it runs
    gid_t gid;
    std::vector<gid_t> groups;
    std::string args; // the probe's argument vector; empty: it must not run
    std::string err;
    int status;
};

const std::vector<gid_t> NONE = {};

// clang-format off
const Case cases[] = {
    // Names and numbers: a name may start with a digit; a number must
    // convert whole and fit an id.
    {{"-u", "12ab"}, {"/probe"}, {}, {}, 4250, KEPT_GID, NONE, "/probe", "", 0},
    {{"-u", "08"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: no such user `08'\n", 1},
    {{"-g", "0x"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: no such group `0x'\n", 1},
    {{"-u", "4294967296"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: no such user `4294967296'\n", 1},
    {{"-u", "4294967295"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: setuid: Invalid argument\n", 1},
    {{"-g", "4294967295"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: setgid: Invalid argument\n", 1},
    {{"-G", "7,4294967295"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: setgroups: Invalid argument\n", 1},
    // Names that exist only inside the new root are unknown.
    {{"-u", "inneruser"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: no such user `inneruser'\n", 1},
    {{"-g", "innergroup"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: no such group `innergroup'\n", 1},
    {{"-G", "cfgroup,innergroup,cfextra"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: no such group `innergroup'\n", 1},
    {{"-g", "nosuch", "-u", "nosuch"}, {"/probe"}, {}, {}, 0, 0, NONE, "", "confine: no such group `nosuch'\n", 1},
    // The last of a repeated option counts.
    {{"-u", "1", "-u", "cfuser"}, {"/probe"}, {}, {}, 4242, KEPT_GID, NONE, "/probe", "", 0},
    {{"-G", "1", "-G", "2"}, {"/probe"}, {}, {}, 0, KEPT_GID, {2}, "/probe", "", 0},
    // A list of empty elements stores nothing: the groups stay, unless -u
    // clears them.
    {{"-G", ",,"}, {"/probe"}, {}, {}, 0, KEPT_GID, KEPT_GROUPS, "/probe", "", 0},
    {{"-u", "cfuser", "-G", ",,"}, {"/probe"}, {}, {}, 4242, KEPT_GID, NONE, "/probe", "", 0},
    {{"-G", "cfgroup,,cfextra"}, {"/probe"}, {}, {}, 0, KEPT_GID, {4300, 4301}, "/probe", "", 0},
    // The command: its arguments, its status, the search of PATH inside
    // the root, and a command that is not there.
    {{}, {"/probe", "a b", "status=7"}, {}, {}, 0, KEPT_GID, KEPT_GROUPS, "/probe a b status=7", "", 7},
    {{}, {"probe", "x"}, {"PATH=/bin"}, {}, 0, KEPT_GID, KEPT_GROUPS, "probe x", "", 0},
    {{}, {"/nosuch", "x"}, {}, {}, 0, 0, NONE, "", "confine: /nosuch: No such file or directory\n", 1},
    {{"-u", "cfuser"}, {"/etc/passwd"}, {}, {}, 0, 0, NONE, "", "confine: /etc/passwd: Permission denied\n", 1},
    // No command: the shell from SHELL, or /bin/sh, interactive.
    {{}, {}, {"SHELL=/probe"}, {}, 0, KEPT_GID, KEPT_GROUPS, "/probe -i", "", 0},
    {{}, {}, {}, {"SHELL"}, 0, KEPT_GID, KEPT_GROUPS, "/bin/sh -i", "", 0},
    {{"-u", "cfuser"}, {}, {}, {"SHELL"}, 4242, KEPT_GID, NONE, "/bin/sh -i", "", 0},
    {{}, {}, {"SHELL=/nosuch"}, {}, 0, 0, NONE, "", "confine: /nosuch: No such file or directory\n", 1},
};
// clang-format on

} // namespace

TEST_F(Confine, Cases)
{
    for (const Case& c : cases) {
        std::string what = ::testing::PrintToString(c.options) + " " + ::testing::PrintToString(c.command);
        Result r = confine(c.options, c.command, {.env = c.env, .unset = c.unset});
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(r.out, c.args.empty() ? "" : probe_output(c.uid, c.gid, c.groups, c.args)) << what;
    }
}

// Nothing in the new root is opened for a name: its /etc files are named
// pipes, which would block a reader for ever.
TEST_F(Confine, NamesAreNotLookedUpInTheNewRoot)
{
    for (const char* name : {"etc/passwd", "etc/group", "etc/nsswitch.conf"}) {
        unlink((root / name).c_str());
        ASSERT_EQ(mkfifo((root / name).c_str(), 0644), 0) << name;
    }
    Result r = confine({"-u", "cfuser", "-g", "cfgroup", "-G", "cfextra"}, {"/probe"}, {.timeout = 5});
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, probe_output(4242, 4300, {4301}, "/probe"));
}

// Without the privilege for a step, the step's call fails, the program says
// which, and the command never runs with the identity half changed.
TEST_F(Confine, FailedIdentityCallsStopBeforeTheCommand)
{
    struct PrivilegeCase {
        int capability; // removed before the run
        std::vector<std::string> options;
        std::string err; // after "confine: "
    };
    // clang-format off
    const PrivilegeCase privilege_cases[] = {
        {CAP_SYS_CHROOT, {}, root.path() + ": Operation not permitted"},
        {CAP_SETGID, {"-G", "9"}, "setgroups: Operation not permitted"},
        {CAP_SETGID, {"-u", "cfuser"}, "setgroups: Operation not permitted"},
        {CAP_SETGID, {"-g", "9"}, "setgid: Operation not permitted"},
        {CAP_SETUID, {"-u", "cfuser"}, "setuid: Operation not permitted"},
        {CAP_SETUID, {"-u", "cfuser", "-g", "9", "-G", "10"}, "setuid: Operation not permitted"},
    };
    // clang-format on
    for (const auto& c : privilege_cases) {
        int capability = c.capability;
        Result r = confine(c.options, {"/probe"}, {.before_exec = [capability] {
                               if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) < 0)
                                   _exit(126);
                           }});
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "confine: " + c.err + "\n");
        EXPECT_EQ(r.out, "");
    }
}

namespace {

// Runs the program with its own copy of the kernel's group limit, bound
// over the setting in a private mount namespace.
std::function<void()> group_limit(const std::string& file)
{
    return [file] {
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount(file.c_str(), "/proc/sys/kernel/ngroups_max", nullptr, MS_BIND, nullptr) < 0)
            _exit(126);
    };
}

} // namespace

// The group limit is the host's, read when the program runs: with a limit
// of 4, five ids are taken and any further element, even an empty one, is
// one too many.
TEST_F(Confine, SupplementaryGroupLimit)
{
    TempDir scratch;
    auto small_limit = group_limit(scratch.file("ngroups_max", "4\n"));
    const std::string too_many = "confine: too many supplementary groups provided\n";
    // clang-format off
    const struct {
        std::string list;
        std::vector<gid_t> groups; // empty: refused
    } limit_cases[] = {
        {"1,2,3,4,5", {1, 2, 3, 4, 5}},
        {",1,,2,3,4,5", {1, 2, 3, 4, 5}},
        {"1,2,3,4,5,", {}},
        {"1,2,3,4,5,6", {}},
    };
    // clang-format on
    for (const auto& c : limit_cases) {
        Result r = confine({"-G", c.list}, {"/probe"}, {.before_exec = small_limit});
        if (c.groups.empty()) {
            EXPECT_EQ(r.status, 1) << c.list;
            EXPECT_EQ(r.err, too_many) << c.list;
            EXPECT_EQ(r.out, "") << c.list;
        } else {
            EXPECT_EQ(r.status, 0) << c.list << ": " << r.err;
            EXPECT_EQ(r.out, probe_output(0, KEPT_GID, c.groups, "/probe")) << c.list;
        }
    }
}

// Room for a limit of a million million groups (4 TB) cannot be made in a
// gigabyte of address space.
TEST_F(Confine, GroupListThatCannotBeAllocated)
{
    if (under_sanitizer())
        GTEST_SKIP() << "the sanitizer's allocator ends the program instead of failing";
    TempDir scratch;
    Result r = confine({"-G", "1"}, {"/probe"},
                       {.before_exec = group_limit(scratch.file("ngroups_max", "1000000000000\n")),
                        .limits = {{RLIMIT_AS, 1ULL << 30}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "confine: malloc: Cannot allocate memory\n");
    EXPECT_EQ(r.out, "");
}

TEST(ConfineCommandLine, UsageErrors)
{
    // clang-format off
    const struct {
        std::vector<std::string> args;
        std::string err;
    } usage_cases[] = {
        {{}, USAGE},
        {{"-u", "0"}, USAGE},
        {{"-u", "", "/"}, USAGE},
        {{"-g", "", "/"}, USAGE},
        {{"-G", "", "/"}, USAGE},
        {{"-x", "/"}, "confine: illegal option -- x\n" + USAGE},
        {{"-u"}, "confine: option requires an argument -- u\n" + USAGE},
    };
    // clang-format on
    for (const auto& c : usage_cases) {
        Result r = run(program("confine"), c.args);
        EXPECT_EQ(r.status, 1) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
    }
}

TEST(ConfineCommandLine, NewRootThatIsNotADirectory)
{
    TempDir dir;
    std::string file = dir.file("file");
    for (const auto& [path, reason] :
         {std::pair{dir / "missing", "No such file or directory"}, std::pair{file, "Not a directory"}}) {
        Result r = run(program("confine"), {path, "/probe"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "confine: " + path + ": " + reason + "\n");
    }
}
