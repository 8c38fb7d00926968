/*
 * Runs herepath in directories prepared for it and checks which name of the working directory it
 * prints. Most cases start the child inside a symbolic link and vary PWD and the options, so that
 * the logical and physical answers differ. The rest cover bad usage, a directory that has
 * vanished, a very long path and output that cannot be written.
 */
#include <climits>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

const std::string USAGE = "usage: herepath [-L | -P]\n";

std::string physical_path(const std::string& path)
{
    // With a null buffer realpath allocates the result, so it is freed here. A failure becomes an
    // empty string, which callers have to check for.
    char* resolved = realpath(path.c_str(), nullptr);
    std::string result = resolved ? resolved : "";
    free(resolved);
    return result;
}

} // namespace

TEST(Herepath, LogicalAndPhysicalNames)
{
    TempDir dir;
    dir.dir("real");
    dir.dir("other");
    dir.symlink("real", "link");
    const std::string logical = dir / "link";
    const std::string physical = physical_path(dir / "real");
    ASSERT_FALSE(physical.empty());

    struct Case {
        std::vector<std::string> args;
        // An empty string is a different case from no value: it sets PWD to nothing instead of
        // removing it.
        std::optional<std::string> pwd; // unset when absent
        std::string out;
    };
    // clang-format off
    const Case cases[] = {
        {{}, logical, physical},
        {{"-P"}, logical, physical},
        {{"-L"}, logical, logical},
        {{"-L", "-P"}, logical, physical},
        {{"-P", "-L"}, logical, logical},
        {{"-LP", "-L"}, logical, logical},
        {{"--"}, logical, physical},
        {{"-L"}, std::nullopt, physical},
        {{"-L"}, "", physical},
        {{"-L"}, "link", physical},
        {{"-L"}, dir / "other", physical},
        {{"-L"}, dir / "missing", physical},
        // Printed as recorded: no clean-up of "." or "..".
        {{"-L"}, dir / "other/../link/.", dir / "other/../link/."},
        {{"-L"}, logical + "//", logical + "//"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Entering through the link leaves the kernel's name for the directory physical, so only
        // PWD can supply the logical one.
        Options options{.cwd = logical};
        if (c.pwd)
            options.env = {"PWD=" + *c.pwd};
        else
            options.unset = {"PWD"};
        Result r = run(program("herepath"), c.args, options);
        std::string what = (c.args.empty() ? "" : c.args[0]) + " PWD=" + c.pwd.value_or("(unset)");
        EXPECT_EQ(r.status, 0) << what;
        EXPECT_EQ(r.out, c.out + "\n") << what;
        EXPECT_EQ(r.err, "") << what;
    }
}

// A lone `-` is an operand, not an option, so it yields the usage text without an "illegal option"
// line before it.
TEST(Herepath, BadCommandLinesPrintUsage)
{
    // clang-format off
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"x"}, USAGE},
        {{"-L", "x"}, USAGE},
        {{"-x"}, "herepath: illegal option -- x\n" + USAGE},
        {{"-"}, USAGE},
    };
    // clang-format on
    for (const auto& [args, err] : cases) {
        Result r = run(program("herepath"), args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
}

TEST(Herepath, RemovedWorkingDirectory)
{
    TempDir dir;
    const std::string gone = dir / "gone";
    // The hook removes the directory it has just entered, so each pass of the loop below can
    // create it afresh. Exit status 126 marks a failed preparation, apart from the status 1
    // expected of the program.
    auto enter_and_remove = [&gone] {
        if (mkdir(gone.c_str(), 0755) < 0 || chdir(gone.c_str()) < 0 || rmdir(gone.c_str()) < 0)
            _exit(126);
    };
    // With -L the stat of PWD fails, so the program falls back to getcwd and both options end in
    // the same error.
    for (const char* option : {"-P", "-L"}) {
        Result r = run(program("herepath"), {option}, {.env = {"PWD=" + gone}, .before_exec = enter_and_remove});
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "herepath: .: No such file or directory\n");
    }
}

TEST(Herepath, NamesLongerThanPathMax)
{
    TempDir dir;
    const std::string component(200, 'd');
    std::string expected = physical_path(dir.path());
    // With a PATH_MAX of 4096 this is 20 + 5 = 25 levels, each 201 bytes with its slash: 5025
    // bytes, past the limit even without the prefix.
    const int depth = PATH_MAX / 200 + 5;
    for (int i = 0; i < depth; i++)
        expected += "/" + component;
    // Goes down one relative step at a time, because a single call given the whole path would fail
    // with ENAMETOOLONG.
    auto descend = [&dir, &component, depth] {
        if (chdir(dir.path().c_str()) < 0)
            _exit(126);
        for (int i = 0; i < depth; i++)
            if (mkdir(component.c_str(), 0755) < 0 || chdir(component.c_str()) < 0)
                _exit(126);
    };
    Result r = run(program("herepath"), {}, {.before_exec = descend});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, expected + "\n");
}

TEST(Herepath, LostOutputIsAFailure)
{
    Result r = run(program("herepath"), {}, {.close_stdout = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "herepath: stdout: Bad file descriptor\n");
}
