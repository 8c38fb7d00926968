/*
 * Runs newfolder in fresh temporary directories and checks its messages, its status and the
 * permission bits it leaves behind. A table describes the starting tree, the umask, the command
 * line and the expected tree, and one loop plays every row. Separate tests cover what a row cannot
 * express: a change of user, closed output, an empty argument vector and very large inputs. The
 * umask is set explicitly wherever exact permission bits are compared.
 */
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bare_exec.h"
#include "harness.h"

using namespace harness;

namespace {

const std::string USAGE = "usage: newfolder [-pv] [-m mode] directory_name ...\n";
// Has bits outside 07777, so it cannot equal a real expected mode.
constexpr mode_t ABSENT = static_cast<mode_t>(-1);

struct Case {
    std::vector<std::string> dirs;  // made before the run, mode 0755
    std::vector<std::string> files; // made before the run
    mode_t umask;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    std::vector<std::pair<std::string, mode_t>> after; // permission bits, or ABSENT
};

// Without -m a directory gets 0777 less the umask, so 022 gives 0755. With -p, parents are made
// under a umask that spares owner write and search: 0777 becomes 0477, which leaves 0300. An
// explicit mode is applied by chmod to the operand itself, and only if this run created it, so an
// existing `d` stays 0755. The empty operand is reported as `.` because that is what dirname
// returns for it.
const Case cases[] = {
    {{}, {}, 022, {"a"}, "", "", 0, {{"a", 0755}}},
    {{}, {}, 022, {"-v", "a", "b"}, "a\nb\n", "", 0, {{"a", 0755}, {"b", 0755}}},
    {{}, {}, 022, {"x/y"}, "", "newfolder: x: No such file or directory\n", 1, {{"x", ABSENT}}},
    {{}, {"f"}, 022, {"f/y"}, "", "newfolder: f: Not a directory\n", 1, {}},
    {{"a"}, {}, 022, {"a"}, "", "newfolder: a: File exists\n", 1, {}},
    {{}, {}, 022, {""}, "", "newfolder: .: No such file or directory\n", 1, {}},
    {{}, {}, 022, {"x/y", "b"}, "", "newfolder: x: No such file or directory\n", 1, {{"b", 0755}}},
    // Parents.
    {{"a"}, {}, 022, {"-pv", "a/b/c"}, "a/b\na/b/c\n", "", 0, {{"a/b", 0755}, {"a/b/c", 0755}}},
    {{"a"}, {}, 022, {"-p", "a"}, "", "", 0, {}},
    {{}, {"f"}, 022, {"-p", "f"}, "", "newfolder: f: File exists\n", 1, {}},
    {{}, {"f"}, 022, {"-p", "f/b"}, "", "newfolder: f: Not a directory\n", 1, {}},
    {{}, {"a/f"}, 022, {"-pv", "a/f/b/c", "d"}, "d\n", "newfolder: a/f: Not a directory\n", 1, {{"d", 0755}}},
    {{}, {}, 022, {"-pv", "a/b/"}, "a\na/b\n", "", 0, {{"a", 0755}, {"a/b", 0755}}},
    {{}, {}, 022, {"-pv", "a//b"}, "a\na//b\n", "", 0, {{"a/b", 0755}}},
    {{}, {}, 022, {"-p", "/"}, "", "", 0, {}},
    // Modes: the expression starts from 0777 and the umask does not narrow it.
    {{}, {}, 077, {"-m", "0700", "d"}, "", "", 0, {{"d", 0700}}},
    {{}, {}, 077, {"-m", "755", "d"}, "", "", 0, {{"d", 0755}}},
    {{}, {}, 022, {"-m", "g-w", "d"}, "", "", 0, {{"d", 0757}}},
    {{}, {}, 022, {"-m", "1777", "d"}, "", "", 0, {{"d", 01777}}},
    {{}, {}, 077, {"-m", "=rwxt", "d"}, "", "", 0, {{"d", 01700}}}, // t without a class keeps the umask
    {{}, {}, 022, {"-m", "700", "-m", "750", "d"}, "", "", 0, {{"d", 0750}}},
    {{"d"}, {}, 077, {"-p", "-m", "0700", "d"}, "", "", 0, {{"d", 0755}}},
    {{}, {}, 022, {"-p", "-m", "0710", "a/b"}, "", "", 0, {{"a", 0755}, {"a/b", 0710}}},
    // Several trailing slashes still mark the last component.
    {{}, {}, 022, {"-pv", "-m", "0700", "a//"}, "a\n", "", 0, {{"a", 0700}}},
    {{}, {}, 0777, {"-p", "-m", "0710", "a/b///"}, "", "", 0, {{"a", 0300}, {"a/b", 0710}}},
    // Every intermediate directory stays usable by its owner whatever the umask.
    {{}, {}, 0777, {"-p", "a/b/c"}, "", "", 0, {{"a", 0300}, {"a/b", 0300}, {"a/b/c", 0}}},
    {{}, {}, 0777, {"-p", "-m", "0750", "a/b"}, "", "", 0, {{"a", 0300}, {"a/b", 0750}}},
    // Usage errors come before the mode expression is looked at.
    {{}, {}, 022, {}, "", USAGE, 64, {}},
    {{}, {}, 022, {"-m", "bogus"}, "", USAGE, 64, {}},
    {{}, {}, 022, {"-m", "bogus", "d"}, "", "newfolder: invalid file mode: bogus\n", 1, {{"d", ABSENT}}},
    {{}, {}, 022, {"-m", "", "d"}, "", "newfolder: invalid file mode: \n", 1, {{"d", ABSENT}}},
    {{}, {}, 022, {"-x", "d"}, "", "newfolder: illegal option -- x\n" + USAGE, 64, {{"d", ABSENT}}},
    {{}, {}, 022, {"-m"}, "", "newfolder: option requires an argument -- m\n" + USAGE, 64, {}},
};

} // namespace

TEST(Newfolder, CasesInAFreshDirectory)
{
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& d : c.dirs)
            dir.dir(d);
        for (const auto& f : c.files) {
            // A file such as `a/f` needs its directory first; everything before the last slash is
            // created.
            if (f.find('/') != std::string::npos)
                dir.dir(f.substr(0, f.rfind('/')));
            dir.file(f);
        }
        std::string what = c.args.empty() ? "(none)" : c.args.back();
        Result r = run(program("newfolder"), c.args, {.cwd = dir.path(), .umask = c.umask});
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        // An empty list checks nothing on disk, so such a row rests on the output and status
        // alone.
        for (const auto& [name, mode] : c.after) {
            if (mode == ABSENT) {
                EXPECT_FALSE(exists(dir / name)) << name;
            } else {
                EXPECT_TRUE(is_dir(dir / name)) << name;
                EXPECT_EQ(mode_of(dir / name) & 07777, mode) << what << ": " << name;
            }
        }
    }
}

TEST(Newfolder, UmaskIsRestoredBetweenOperands)
{
    // The first operand's walk fails inside; the second must still be made
    // under the caller's umask, not the walk's relaxed one.
    TempDir dir;
    dir.file("f");
    // `f` exists but is a plain file, so the walk stops at its first component while the relaxed
    // umask is in force.
    Result r = run(program("newfolder"), {"-p", "f/x/y", "a/b"}, {.cwd = dir.path(), .umask = 0777});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(mode_of(dir / "a") & 07777, 0300u);
    // Had the relaxed umask of 0477 leaked out, the second walk would have saved it as the
    // caller's own and `a/b` would be 0300 instead of 0.
    EXPECT_EQ(mode_of(dir / "a/b") & 07777, 0u);
}

TEST(Newfolder, PermissionDeniedIsReportedWithThePrefix)
{
    // Only root can start the child under another user id, and root itself would not be stopped by
    // the permission bits.
    SKIP_UNLESS_ROOT();
    TempDir dir;
    // Lets the unprivileged child create `ok` here, so that the only refusal comes from `locked`.
    chmod(dir.path().c_str(), 0777);
    dir.dir("locked", 0555);
    // `locked` already exists and is passed over. The first mkdir that is refused is `locked/a`,
    // and the message names that prefix rather than the whole operand.
    Result r = run(program("newfolder"), {"-p", "locked/a/b", "ok"}, {.cwd = dir.path(), .uid = 65534});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "newfolder: locked/a: Permission denied\n");
    EXPECT_TRUE(is_dir(dir / "ok"));
}

TEST(Newfolder, DeepTreeAndManyOperands)
{
    TempDir dir;
    std::string deep;
    // 300 components of 10 bytes make 3000, long but still below Linux's PATH_MAX of 4096. The
    // trailing slash must not add a further component.
    for (int i = 0; i < 300; i++)
        deep += "component/";
    Result r = run(program("newfolder"), {"-p", deep}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(is_dir(dir / deep));

    std::vector<std::string> names;
    for (int i = 0; i < 20000; i++)
        names.push_back("d" + std::to_string(i));
    Result many = run(program("newfolder"), names, {.cwd = dir.path()});
    EXPECT_EQ(many.status, 0);
    // Operands are handled in order, so the last name shows that the loop got through the whole
    // list.
    EXPECT_TRUE(is_dir(dir / "d19999"));
}

TEST(Newfolder, LostOutputIsAFailure)
{
    TempDir dir;
    // The name printed by -v is buffered, so the closed descriptor is noticed when the output is
    // flushed at the end.
    Result r = run(program("newfolder"), {"-v", "a"}, {.close_stdout = true, .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "newfolder: stdout: Bad file descriptor\n");
}

TEST(Newfolder, EmptyArgumentVectorIsAUsageError)
{
    // With argc at 0, subtracting the option index leaves a negative count, which must end in the
    // usage message before any operand is read.
    Result r = run(program("newfolder"), {}, {.before_exec = exec_without_arguments(program("newfolder"))});
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, USAGE);
}
