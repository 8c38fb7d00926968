/*
 * Runs the dropfolder program as a child process and compares its exit status, its output and
 * error text, and the directories left behind. A table drives the runs with relative names, each
 * in its own temporary directory. Separate tests cover what the table cannot express: absolute
 * names, a closed standard output and an empty argument vector.
 */
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bare_exec.h"
#include "harness.h"

using namespace harness;

namespace {

// Must stay above the table, whose entries copy this string while namespace-scope objects are
// initialized in order of definition.
const std::string USAGE = "usage: dropfolder [-pv] directory ...\n";

// The table fills this by position, so a field added or moved here shifts the meaning of every
// row.
struct Case {
    std::vector<std::string> dirs;  // made before the run, parents first
    std::vector<std::string> files; // made before the run
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    // Naming the outermost removed directory is enough: if "a" is gone, "a/b" is too.
    std::vector<std::string> gone;
    std::vector<std::string> kept;
};

// clang-format off
const Case cases[] = {
    {{"a"}, {}, {"a"}, "", "", 0, {"a"}, {}},
    {{"a", "a/b"}, {}, {"-v", "a/b/"}, "a/b/\n", "", 0, {"a/b"}, {"a"}},
    {{"a", "a/b", "a/b/c"}, {}, {"-pv", "a/b/c"}, "a/b/c\na/b\na\n", "", 0, {"a"}, {}},
    {{"a", "a/b"}, {}, {"-pv", "a//b///"}, "a//b///\na\n", "", 0, {"a"}, {}},
    {{"a", "a/b", "a/b/c"}, {"a/b/other"}, {"-p", "a/b/c"}, "", "dropfolder: a/b: Directory not empty\n", 1,
     {"a/b/c"}, {"a/b", "a"}},
    {{}, {}, {"missing", "-v"}, "", "dropfolder: missing: No such file or directory\ndropfolder: -v: No such file or directory\n", 1, {}, {}},
    {{"b"}, {}, {"-v", "missing", "b"}, "b\n", "dropfolder: missing: No such file or directory\n", 1, {"b"}, {}},
    {{"a", "a/b"}, {}, {"-p", "a"}, "", "dropfolder: a: Directory not empty\n", 1, {}, {"a/b"}},
    {{}, {"f"}, {"f"}, "", "dropfolder: f: Not a directory\n", 1, {}, {"f"}},
    {{}, {}, {""}, "", "dropfolder: : No such file or directory\n", 1, {}, {}},
    {{"a"}, {}, {"-p", "a/"}, "", "", 0, {"a"}, {}},
    {{}, {}, {}, "", USAGE, 1, {}, {}},
    {{}, {}, {"-p"}, "", USAGE, 1, {}, {}},
    {{"a"}, {}, {"-x", "a"}, "", "dropfolder: illegal option -- x\n" + USAGE, 1, {}, {"a"}},
};
// clang-format on

} // namespace

TEST(Dropfolder, CasesInAFreshDirectory)
{
    for (const Case& c : cases) {
        TempDir dir;
        for (const auto& d : c.dirs)
            dir.dir(d);
        // Files come after directories because a row may put one inside, as "a/b/other" does.
        for (const auto& f : c.files)
            dir.file(f);
        // Labels failures with the last argument; back() on an empty vector would be undefined,
        // hence the substitute.
        std::string what = c.args.empty() ? "(none)" : c.args.back();
        Result r = run(program("dropfolder"), c.args, {.cwd = dir.path()});
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, c.err) << what;
        for (const auto& name : c.gone)
            EXPECT_FALSE(exists(dir / name)) << what << ": " << name;
        for (const auto& name : c.kept)
            EXPECT_TRUE(exists(dir / name)) << what << ": " << name;
    }
}

TEST(Dropfolder, AbsoluteNamesStopBeforeTheRoot)
{
    // The walk removes KEEP/x/y and KEEP/x, then stops at KEEP, which is not
    // empty; the root is never tried.
    TempDir dir;
    std::string keep = dir.dir("keep");
    dir.file("keep/file");
    dir.dir("keep/x");
    std::string top = dir.dir("keep/x/y");
    Result r = run(program("dropfolder"), {"-pv", top});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, top + "\n" + keep + "/x\n");
    EXPECT_EQ(r.err, "dropfolder: " + keep + ": Directory not empty\n");

    // Here rmdir fails on the operand itself, so the parent walk never starts. Only the start of
    // the message is compared, leaving the system's error text open.
    Result root = run(program("dropfolder"), {"-p", "//"});
    EXPECT_EQ(root.status, 1);
    EXPECT_EQ(root.err.rfind("dropfolder: //: ", 0), 0u) << root.err;
}

TEST(Dropfolder, LostOutputIsAFailure)
{
    TempDir dir;
    dir.dir("a");
    // The removal succeeds and -v produces a line to lose, so status 1 can only come from
    // host::finish_stdout.
    Result r = run(program("dropfolder"), {"-v", "a"}, {.close_stdout = true, .cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "dropfolder: stdout: Bad file descriptor\n");
}

TEST(Dropfolder, EmptyArgumentVectorIsAUsageError)
{
    Result r = run(program("dropfolder"), {}, {.before_exec = exec_without_arguments(program("dropfolder"))});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, USAGE);
}
