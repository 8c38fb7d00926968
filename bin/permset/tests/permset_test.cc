/*
 * Runs the permset program as a child process and compares its exit status, output, error text and
 * the modes it leaves on disk with what is expected. Each test builds a small tree in a temporary
 * directory of its own, and the runs go through one wrapper, which takes the arguments plus
 * options such as working directory, umask, uid and resource limits. Table-driven tests loop over
 * rows and label failures with the row's arguments. Elsewhere successive runs share a tree, so a
 * later run starts from the modes an earlier one left and their order matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using harness::Options;
using harness::Result;
using harness::TempDir;

const std::string USAGE = "usage: permset [-fhv] [-R [-H | -L | -P]] mode file ...\n";
constexpr uid_t NOBODY = 65534;

Result permset(const std::vector<std::string>& args, Options options = {})
{
    return harness::run(harness::program("permset"), args, options);
}

// Running inside the directory lets operands be short relative names, so expected messages can be
// spelled out without the temporary path.
Options in(const std::string& dir)
{
    Options o;
    o.cwd = dir;
    return o;
}

// The mask drops the file type and keeps the set-id, sticky and permission bits: 0100644 becomes
// 0644.
mode_t perms(const std::string& path) { return harness::mode_of(path) & 07777; }

TEST(Permset, ModesAndOperands)
{
    TempDir t;
    struct Case {
        // A mode such as -w is recognised only as an argument of its own. In -vw the next operand
        // is taken as the mode, hence "invalid file mode: f", and with f alone no file is left,
        // hence the usage text.
        std::vector<std::string> args;
        // Rows that must fail have equal values here, which proves the file was left untouched.
        mode_t before, after;
        int status;
        std::string out, err;
        // clang-format off
    } cases[] = {
        {{"644", "f"}, 0600, 0644, 0, "", ""},
        {{"-v", "644", "f"}, 0600, 0644, 0, "f\n", ""},
        {{"-v", "644", "f"}, 0644, 0644, 0, "", ""},
        {{"-vv", "755", "f"}, 0644, 0755, 0, "f: 0100644 [-rw-r--r-- ] -> 0100755 [-rwxr-xr-x ]\n", ""},
        {{"-w", "f"}, 0666, 0466, 0, "", ""}, // no class named: the umask (022) limits it
        {{"-x,o+r", "f"}, 0711, 0604, 0, "", ""},
        {{"-v", "-w", "f"}, 0644, 0444, 0, "f\n", ""},
        {{"-vw", "f", "g"}, 0644, 0644, 1, "", "permset: invalid file mode: f\n"},
        {{"-vw", "f"}, 0644, 0644, 1, "", USAGE},
        {{"u=rwx,g=u-w,+t", "f"}, 0, 01750, 0, "", ""},
        {{"99", "f"}, 0644, 0644, 1, "", "permset: invalid file mode: 99\n"},
        {{"644"}, 0600, 0600, 1, "", USAGE},
        {{}, 0600, 0600, 1, "", USAGE},
        {{"-q", "644", "f"}, 0600, 0600, 1, "", "permset: illegal option -- q\n" + USAGE},
        {{"-R", "-h", "644", "f"}, 0600, 0600, 1, "", "permset: the -R and -h options may not be specified together.\n"},
        {{"777", "missing"}, 0600, 0600, 1, "", "permset: missing: No such file or directory\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        const std::string file = t.file("f", "", 0);
        // chmod ignores the umask, so the row starts from exactly `before`, whatever the previous
        // row left.
        ASSERT_EQ(chmod(file.c_str(), c.before), 0);
        Options o = in(t.path());
        // Fixes the result of modes that name no class: -w on 0666 removes 0222 & ~022 = 0200 and
        // gives 0466.
        o.umask = 022;
        Result r = permset(c.args, o);
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        EXPECT_EQ(perms(file), c.after) << what;
    }
}

TEST(Permset, LinksFollowedOnlyAsAsked)
{
    TempDir t;
    t.dir("target", 0700);
    t.file("target/file", "", 0600);
    t.file("outside", "", 0600);
    t.symlink(t / "outside", "target/inner");
    t.symlink(t / "target", "link");
    struct Case {
        std::vector<std::string> args;
        // 0755 in a column means the run reached that object. `outside` is reachable only through
        // target/inner, so it changes only when links met during the walk are followed. When -H,
        // -L and -P are combined, the last one given decides.
        mode_t target, file, outside;
        // clang-format off
    } cases[] = {
        {{"-h", "755", "link"}, 0700, 0600, 0600},       // a link itself has no modes to change here
        {{"-R", "755", "link"}, 0700, 0600, 0600},       // the operand link itself
        {{"755", "link"}, 0755, 0600, 0600},             // what it points to, not below it
        {{"-R", "-H", "755", "link"}, 0755, 0755, 0600}, // below it, links themselves
        {{"-R", "-H", "-L", "755", "link"}, 0755, 0755, 0755},
        {{"-R", "-L", "-P", "755", "link"}, 0700, 0600, 0600},
        {{"-R", "755", "target"}, 0755, 0755, 0600},
    };
    // clang-format on
    for (const auto& c : cases) {
        chmod((t / "target").c_str(), 0700);
        chmod((t / "target/file").c_str(), 0600);
        chmod((t / "outside").c_str(), 0600);
        Result r = permset(c.args, in(t.path()));
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(perms(t / "target"), c.target) << what;
        EXPECT_EQ(perms(t / "target/file"), c.file) << what;
        EXPECT_EQ(perms(t / "outside"), c.outside) << what;
    }
}

TEST(Permset, LinksToNothing)
{
    TempDir t;
    t.dir("dir");
    t.symlink("nowhere", "dangling");
    t.symlink("nowhere", "dir/dangling");
    // Only runs that follow the link fail. With -h, or -R without -L, the link itself is the
    // object, so its missing target does not matter.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        // clang-format off
    } cases[] = {
        {{"644", "dangling"}, 1, "permset: dangling: No such file or directory\n"}, // once
        {{"-f", "644", "dangling"}, 0, ""},
        {{"-h", "644", "dangling"}, 0, ""},
        {{"-R", "644", "dir"}, 0, ""},
        {{"-R", "-L", "755", "dir"}, 1, "permset: dir/dangling: No such file or directory\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        Result r = permset(c.args, in(t.path()));
        const std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.err) << what;
    }
}

// The walk sizes its descriptors to the limit it has.
TEST(Permset, DeepTreeUnderALowDescriptorLimit)
{
    TempDir t;
    std::string rel = "deep";
    // Creates 40 nested directories; `rel` ends one "/d" beyond the deepest one.
    for (int i = 0; i < 40; ++i, rel += "/d")
        t.dir(rel, 0700);
    // With 20 descriptors for 40 levels, the walk cannot keep one open per level.
    Result r = permset({"-R", "755", t / "deep"}, {.limits = {{RLIMIT_NOFILE, 20}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Cutting the last two characters removes the surplus "/d" and names the deepest directory.
    EXPECT_EQ(perms(t / rel.substr(0, rel.size() - 2)), 0755u);
}

TEST(Permset, RecursionOrder)
{
    TempDir t;
    t.dir("d", 0700);
    t.dir("d/sub", 0700);
    t.file("d/sub/f", "", 0600);
    // Without -R only d changes, which also leaves it at 0755 for the next run.
    Result r = permset({"-v", "755", "d"}, in(t.path()));
    EXPECT_EQ(r.out, "d\n");
    EXPECT_EQ(perms(t / "d/sub"), 0700u);

    r = permset({"-Rv", "a+rX", "d"}, in(t.path()));
    EXPECT_EQ(r.status, 0);
    // d is not listed because 0755 already grants a+rX. X adds search to sub, but no execute bit
    // to f, which had none, so f goes from 0600 to 0644.
    EXPECT_EQ(r.out, "d/sub\nd/sub/f\n");
    EXPECT_EQ(perms(t / "d/sub/f"), 0644u);
}

TEST(Permset, UnreadableDirectoriesAndForeignFiles)
{
    // Root is needed to give files away and to run the child under another uid.
    SKIP_UNLESS_ROOT();
    TempDir t;
    // NOBODY must be able to search the temporary directory to reach the operands.
    chmod(t.path().c_str(), 0777);
    t.dir("d");
    t.dir("d/locked", 0);
    t.file("d/f", "", 0666);
    t.file("foreign", "", 0644);
    // `foreign` is left out, so it stays root's: NOBODY may read it but not change its mode.
    for (const char* p : {"d", "d/locked", "d/f"})
        ASSERT_EQ(lchown((t / p).c_str(), NOBODY, NOBODY), 0);
    Options o = in(t.path());
    o.uid = NOBODY;
    Result r = permset({"-R", "go-w", "d"}, o);
    EXPECT_EQ(r.status, 1);
    // The failure on one entry must not stop the walk: d/f still goes from 0666 to 0644.
    EXPECT_EQ(r.err, "permset: d/locked: Permission denied\n");
    EXPECT_EQ(perms(t / "d/f"), 0644u);

    // A directory that cannot be read is changed (and listed) once.
    chmod((t / "d/locked").c_str(), 0300);
    r = permset({"-Rv", "a-w", "d"}, o);
    EXPECT_EQ(r.status, 1);
    auto out = harness::lines(r.out);
    // The order of entries within a directory is not fixed, so the lines are sorted before
    // comparing.
    std::sort(out.begin(), out.end());
    EXPECT_EQ(out, (std::vector<std::string>{"d", "d/f", "d/locked"}));
    EXPECT_EQ(r.err, "permset: d/locked: Permission denied\n");
    EXPECT_EQ(perms(t / "d/locked"), 0100u);

    // Each directory is changed before its contents are read: a mode that
    // takes away searching leaves the contents unexamined, and reported.
    r = permset({"-R", "600", "d"}, o);
    EXPECT_EQ(r.status, 1);
    // Searched for rather than compared whole, since d/locked lies behind the same unsearchable
    // directory and may be reported too.
    EXPECT_NE(r.err.find("permset: d/f: Permission denied\n"), std::string::npos) << r.err;
    chmod((t / "d").c_str(), 0755);
    chmod((t / "d/locked").c_str(), 0755);

    r = permset({"000", "foreign"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "permset: foreign: Operation not permitted\n");
    // -f hides both the message and the failing status, yet -v still lists the name although the
    // mode stays 0644.
    r = permset({"-fv", "000", "foreign"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "foreign\n");
    EXPECT_EQ(perms(t / "foreign"), 0644u);
}

TEST(Permset, DeeperThanPathMax)
{
    TempDir t;
    int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    // 3000 levels of nine bytes each make a path of about 27000 bytes, too long for one system
    // call, so the tree is built relative to a descriptor that moves down one level at a time.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(mkdirat(fd, "abcdefgh", 0700), 0);
        int next = openat(fd, "abcdefgh", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(openat(fd, "leaf", O_CREAT | O_WRONLY, 0600));
    Result r = permset({"-R", "g+rX", t / "abcdefgh"});
    // A message may carry the enormous path, so only its start is printed.
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    struct stat st;
    // `fd` still refers to the deepest directory, the only practical way to reach the leaf. g+rX
    // turns the leaf's 0600 into 0640 and the directory's 0700 into 0750.
    ASSERT_EQ(fstatat(fd, "leaf", &st, 0), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    close(fd);
}

TEST(Permset, FailedOutputIsAnError)
{
    TempDir t;
    t.file("f", "", 0600);
    Options o;
    // Writes to /dev/full fail with ENOSPC. The file has to start at a mode other than 644, or -v
    // would have nothing to print and no write would fail.
    o.stdout_file = "/dev/full";
    Result r = permset({"-v", "644", t / "f"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "permset: stdout: No space left on device\n");
}

} // namespace
