#include <gtest/gtest.h>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

constexpr uid_t NOBODY = 65534;

// dirlist run in `cwd`, in a fixed locale and time zone.
Result dirlist(const std::vector<std::string>& args, const std::string& cwd, Options o = {})
{
    o.cwd = cwd;
    o.env.push_back("TZ=UTC");
    bool has_locale = false;
    for (const std::string& e : o.env)
        has_locale |= e.rfind("LC_ALL=", 0) == 0;
    if (!has_locale)
        o.env.push_back("LC_ALL=C.UTF-8");
    // The settings a case does not give are taken away.
    for (const char* name : {"COLUMNS", "BLOCKSIZE", "DIRLIST_COLWIDTHS", "DIRLIST_SAMESORT", "CLICOLOR",
                             "CLICOLOR_FORCE", "DIRLISTCOLORS"}) {
        bool given = false;
        for (const std::string& e : o.env)
            given |= e.rfind(std::string(name) + "=", 0) == 0;
        if (!given)
            o.unset.push_back(name);
    }
    return run(program("dirlist"), args, o);
}

// Sets the modification and access times of `path` (seconds, nanoseconds).
void set_times(const std::string& path, time_t sec, long nsec, time_t asec = 0)
{
    timespec t[2] = {{asec ? asec : sec, 0}, {sec, nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void set_size(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0) << path; }

// Runs a jq filter over JSON text.
std::string jq(const TempDir& dir, const std::string& json, const std::string& filter)
{
    std::string file = dir.file("out.json", json);
    Result r = run("/usr/bin/jq", {"-r", filter, file});
    EXPECT_EQ(r.status, 0) << json << r.err;
    return r.out;
}

struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void check_cases(const std::string& cwd, const std::vector<Case>& cases, Options o = {})
{
    for (const Case& c : cases) {
        Result r = dirlist(c.args, cwd, o);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
}

} // namespace

TEST(DirlistWalk, OperandsHeadersAndRecursion)
{
    TempDir t;
    t.dir("d1");
    t.dir("d3");
    t.file("file2");
    t.file("file4");
    t.file("d1/a");
    t.dir("d1/sub");
    t.file("d1/sub/deep");
    t.dir("empty");
    // clang-format off
    check_cases(t.path() + "/d1", {
        // No operands lists "." without a header.
        {{}, "a\nsub\n", "", 0},
        {{"-R"}, "a\nsub\n\n./sub:\ndeep\n", "", 0},
    });
    check_cases(t.path(), {
        // Files first as one group, then each directory with its header.
        {{"d1", "file2", "d3", "file4"}, "file2\nfile4\n\nd1:\na\nsub\n\nd3:\n", "", 0},
        {{"-r", "d1", "file2", "d3", "file4"}, "file4\nfile2\n\nd3:\n\nd1:\nsub\na\n", "", 0},
        {{"d3", "d1"}, "d1:\na\nsub\n\nd3:\n", "", 0},
        {{"d1"}, "a\nsub\n", "", 0},
        {{"-R", "d1"}, "a\nsub\n\nd1/sub:\ndeep\n", "", 0},
        {{"-d", "d1", "file2", "d3"}, "d1\nd3\nfile2\n", "", 0},
        {{"-d", "-R", "d1"}, "d1\n", "", 0},
        {{"-R", "-d", "d1"}, "d1\n", "", 0},
        {{"-d", "-R", "-r", "d1", "file2", "d3"}, "file2\nd3\nd1\n", "", 0},
        // A missing operand: reported where its name sorts, even under -r; the rest listed.
        {{"file4", "nope", "file2"}, "file2\nfile4\n", "dirlist: nope: No such file or directory\n", 1},
        {{"-r", "zz", "file2", "aa", "file4"}, "file4\nfile2\n",
         "dirlist: aa: No such file or directory\ndirlist: zz: No such file or directory\n", 1},
        // An empty directory among several prints its header only.
        {{"empty", "d3"}, "d3:\n\nempty:\n", "", 0},
        {{"-s", "empty"}, "", "", 0},
        {{"-X"}, "", "usage: dirlist [-ABCFGHILPRSTUWZabcdfghiklmnopqrstuwxy1,] [-D format] [file ...]\n", 1},
        {{"-j"}, "", "dirlist: illegal option -- j\n"
                     "usage: dirlist [-ABCFGHILPRSTUWZabcdfghiklmnopqrstuwxy1,] [-D format] [file ...]\n", 1},
        {{"-D"}, "", "dirlist: option requires an argument -- D\n"
                     "usage: dirlist [-ABCFGHILPRSTUWZabcdfghiklmnopqrstuwxy1,] [-D format] [file ...]\n", 1},
        {{"--libxo", "bogus", "d1"}, "", "dirlist: unknown libxo option value: 'bogus'\n", 1},
    });
    // clang-format on
}

TEST(DirlistWalk, DotEntriesFollowWhoRuns)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    chmod(t.path().c_str(), 0755);
    t.file(".hidden");
    t.file("shown");
    t.dir(".hdir");
    t.file(".hdir/inner");
    t.dir("sub");
    t.dir("sub/.deep");
    t.file("sub/.deep/x");
    // clang-format off
    check_cases(t.path(), {
        {{}, ".hdir\n.hidden\nshown\nsub\n", "", 0},
        {{"-I"}, "shown\nsub\n", "", 0},
        {{"-I", "-A"}, ".hdir\n.hidden\nshown\nsub\n", "", 0},
        {{"-I", "-a"}, ".\n..\n.hdir\n.hidden\nshown\nsub\n", "", 0},
        // Hidden directories are neither listed nor entered without -A.
        {{"-I", "-R"}, "shown\nsub\n\n./sub:\n", "", 0},
        {{"-R"}, ".hdir\n.hidden\nshown\nsub\n\n./.hdir:\ninner\n\n./sub:\n.deep\n\n./sub/.deep:\nx\n", "", 0},
    });
    check_cases(t.path(), {
        {{}, "shown\nsub\n", "", 0},
        {{"-A"}, ".hdir\n.hidden\nshown\nsub\n", "", 0},
    }, {.uid = NOBODY});
    // clang-format on
}

TEST(DirlistWalk, FlatOrderKeepsDirectoryOrder)
{
    TempDir t;
    for (const char* name : {"m", "b", "zz", "a", "q"})
        t.file(name);
    std::string expected;
    DIR* d = opendir(t.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        expected += std::string(e->d_name) + "\n";
    closedir(d);
    check_cases(t.path(), {{{"-f", "-I"}, expected, "", 0}, {{"-f", "q", "a", "m"}, "q\na\nm\n", "", 0}});
}

TEST(DirlistSort, TimesSizesAndTies)
{
    TempDir t;
    // Same second, nanoseconds apart; two identical times; sizes with a tie.
    for (const char* name : {"a", "b", "c", "d"})
        t.file(name);
    set_size(t / "a", 10);
    set_size(t / "b", 30);
    set_size(t / "c", 20);
    set_size(t / "d", 20);
    set_times(t / "a", 1700000000, 100, 1600000000);
    set_times(t / "b", 1700000000, 900, 1800000000);
    set_times(t / "c", 1700000000, 500, 1500000000);
    set_times(t / "d", 1700000000, 500, 1400000000);
    // clang-format off
    check_cases(t.path(), {
        {{"-t"}, "b\nc\nd\na\n", "", 0},
        {{"-tr"}, "a\nd\nc\nb\n", "", 0},
        {{"-ty"}, "b\nd\nc\na\n", "", 0},
        {{"-try"}, "a\nc\nd\nb\n", "", 0},
        {{"-r"}, "d\nc\nb\na\n", "", 0},
        {{"-S"}, "b\nc\nd\na\n", "", 0},
        {{"-Sr"}, "a\nd\nc\nb\n", "", 0},
        {{"-Sy"}, "b\nc\nd\na\n", "", 0},
        {{"-t", "-S"}, "b\nc\nd\na\n", "", 0},
        {{"-S", "-t"}, "b\nc\nd\na\n", "", 0},
        // Access time only orders with -t; the last of -u, -U, -c counts.
        {{"-u"}, "a\nb\nc\nd\n", "", 0},
        {{"-ut"}, "b\na\nc\nd\n", "", 0},
        {{"-c", "-u", "-t"}, "b\na\nc\nd\n", "", 0},
        {{"-tu", "-r"}, "d\nc\na\nb\n", "", 0},
    });
    check_cases(t.path(), {{{"-t"}, "b\nd\nc\na\n", "", 0}}, {.env = {"DIRLIST_SAMESORT="}});
    // clang-format on
    // Equal sizes, -S -t with a size difference but time tie.
    set_times(t / "a", 1700000000, 0);
    set_times(t / "b", 1700000000, 0);
    check_cases(t.path(), {{{"-S", "-t", "a", "b"}, "a\nb\n", "", 0}, {{"-t", "-S", "a", "b"}, "b\na\n", "", 0}});
}

TEST(DirlistSort, ChangeAndBirthTimes)
{
    TempDir t;
    t.file("first");
    usleep(20000);
    t.file("second");
    set_times(t / "first", 1000, 0);
    set_times(t / "second", 2000, 0);
    usleep(20000);
    // Changing the first file's mode makes its change time the newest.
    ASSERT_EQ(chmod((t / "first").c_str(), 0600), 0);
    check_cases(t.path(), {
                              {{"-t"}, "second\nfirst\n", "", 0},
                              {{"-tc"}, "first\nsecond\n", "", 0},
                              {{"-tU"}, "second\nfirst\n", "", 0},
                              {{"-tUr"}, "first\nsecond\n", "", 0},
                          });
}

TEST(DirlistSort, CollationFollowsTheLocale)
{
    TempDir t;
    for (const char* name : {"B", "a", "\xc3\xa9", "b", "_x"})
        t.file(name);
    check_cases(t.path(), {{{}, "B\n_x\na\nb\n\xc3\xa9\n", "", 0}});
}

TEST(DirlistNames, OddBytesAreWrittenAsAsked)
{
    TempDir t;
    t.dir("d");
    t.file("d/new\nline");
    t.file("d/tab\there");
    t.file("d/bad\xff"
           "byte");
    t.file("d/back\\slash\x01");
    t.file("d/\xc3\xa9t\xc3\xa9");
    t.file("d/quo\"te");
    // clang-format off
    check_cases(t.path() + "/d", {
        // Not a terminal: raw bytes.
        {{}, "back\\slash\x01\nbad\xff" "byte\nnew\nline\nquo\"te\ntab\there\n\xc3\xa9t\xc3\xa9\n", "", 0},
        {{"-q"}, "back\\slash?\nbad?byte\nnew?line\nquo\"te\ntab?here\n\xc3\xa9t\xc3\xa9\n", "", 0},
        {{"-b"}, "back\\\\slash\\001\nbad\\377byte\nnew\\nline\nquo\\\"te\ntab\\there\n\xc3\xa9t\xc3\xa9\n", "", 0},
        {{"-B"}, "back\\134slash\\001\nbad\\377byte\nnew\\012line\nquo\\042te\ntab\\011here\n\xc3\xa9t\xc3\xa9\n", "", 0},
        {{"-q", "-w"}, "back\\slash\x01\nbad\xff" "byte\nnew\nline\nquo\"te\ntab\there\n\xc3\xa9t\xc3\xa9\n", "", 0},
    });
    // clang-format on
}

TEST(DirlistOutput, StructuredStyles)
{
    TempDir t;
    t.dir("d");
    t.dir("d/sub");
    t.file("d/sub/x");
    t.file("d/f<&>");
    t.file("top");
    Result r = dirlist({"--libxo", "json", "-R", "top", "d"}, t.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(jq(t, r.out,
                 ".__version, (.\"file-information\" | .entry[].name, "
                 "(.directory[] | .path + \"=\" + ([.entry[].name] | join(\",\"))))"),
              "1\ntop\nd=f<&>,sub\nd/sub=x\n");
    r = dirlist({"--libxo", "xml", "-R", "top", "d"}, t.path());
    std::string file = t.file("out.xml", r.out);
    Result lint = run("/usr/bin/xmllint", {"--xpath", "string(//directory[path='d/sub']/entry/name)", file});
    EXPECT_EQ(lint.status, 0) << r.out << lint.err;
    EXPECT_EQ(lint.out, "x\n");
    EXPECT_EQ(r.out.rfind("<file-information version=\"1\">", 0), 0u) << r.out;
    // An empty run is still a document; the error is in it in JSON.
    r = dirlist({"--libxo", "json", "nope"}, t.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(jq(t, r.out, ".\"file-information\" | length"), "0\n");
    EXPECT_EQ(r.err, "dirlist: nope: No such file or directory\n");
    r = dirlist({"--libxo", "json", "-X"}, t.path());
    EXPECT_EQ(jq(t, r.out, ".error.message"),
              "usage: dirlist [-ABCFGHILPRSTUWZabcdfghiklmnopqrstuwxy1,] [-D format] [file ...]\n\n");
    EXPECT_EQ(r.status, 1);
    r = dirlist({"--libxo", "html", "top"}, t.path());
    EXPECT_EQ(r.out, "<div class=\"line\"><div class=\"data\" data-tag=\"name\">top</div></div>");
}

TEST(DirlistWalk, InodesAndBlocks)
{
    TempDir t;
    t.dir("d");
    write_file(t / "d/five", std::string(5000, 'x'));
    t.file("d/none");
    struct stat st;
    ASSERT_EQ(stat((t / "d/five").c_str(), &st), 0);
    long blocks = st.st_blocks;
    ASSERT_GT(blocks, 0);
    auto up = [](long b, long unit) { return std::to_string((b + unit - 1) / unit); };
    std::string w = up(blocks, 1);
    std::string pad(w.size() - 1, ' ');
    // clang-format off
    check_cases(t.path() + "/d", {
        {{"-s"}, w + " five\n" + pad + "0 none\n", "", 0},
        {{"-s", "-k"}, up(blocks, 2) + " five\n" + std::string(up(blocks, 2).size() - 1, ' ') + "0 none\n", "", 0},
    });
    check_cases(t.path() + "/d", {{{"-s"}, up(blocks, 2) + " five\n" + std::string(up(blocks, 2).size() - 1, ' ') + "0 none\n", "", 0}},
                {.env = {"BLOCKSIZE=1k"}});
    // A block size that cannot be read counts in 512-byte blocks.
    for (const char* bad : {"BLOCKSIZE=abc", "BLOCKSIZE=-5", "BLOCKSIZE=99999999999999999999g", "BLOCKSIZE=1x"})
        check_cases(t.path() + "/d", {{{"-s"}, w + " five\n" + pad + "0 none\n", "", 0}}, {.env = {bad}});
    // clang-format on
    struct stat a, b;
    ASSERT_EQ(stat((t / "d/five").c_str(), &a), 0);
    ASSERT_EQ(stat((t / "d/none").c_str(), &b), 0);
    std::string ia = std::to_string(a.st_ino), ib = std::to_string(b.st_ino);
    size_t width = std::max(ia.size(), ib.size());
    Result r = dirlist({"-i"}, t.path() + "/d");
    EXPECT_EQ(r.out, std::string(width - ia.size(), ' ') + ia + " five\n" + std::string(width - ib.size(), ' ') + ib +
                         " none\n");
}

TEST(DirlistFaults, UnreadableDirectoriesAndStatusErrors)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    chmod(t.path().c_str(), 0755);
    t.dir("top");
    t.dir("top/closed", 0);
    t.dir("top/open");
    t.file("top/open/f");
    t.dir("top/nox", 0644);
    t.file("top/nox/inside");
    // clang-format off
    check_cases(t.path(), {
        // A directory that can be read but not searched still gives its names.
        {{"-R", "top"}, "closed\nnox\nopen\n\ntop/closed:\n\ntop/nox:\ninside\n\ntop/open:\nf\n",
         "dirlist: top/closed: Permission denied\n", 1},
        {{"-s", "top/closed"}, "", "dirlist: top/closed: Permission denied\n", 1},
    }, {.uid = NOBODY});
    // clang-format on
    // Entries of a directory that can be read but not searched have no status.
    Result r = dirlist({"-s", "top/nox"}, t.path(), {.uid = NOBODY});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dirlist: inside: Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

TEST(DirlistFaults, LinkCyclesAndLinkOperands)
{
    TempDir t;
    t.dir("a");
    t.file("a/f");
    t.symlink("..", "a/up");
    t.symlink("a", "link");
    // clang-format off
    check_cases(t.path(), {
        // Operand links are followed unless the listing shows their type.
        {{"link"}, "f\nup\n", "", 0},
        {{"-P", "link"}, "link\n", "", 0},
        {{"-F", "link"}, "link@\n", "", 0},
        {{"-F", "-H", "link"}, "f\nup@\n", "", 0},
        {{"-d", "link"}, "link\n", "", 0},
        {{"-R", "a"}, "f\nup\n", "", 0},
    });
    // clang-format on
    t.dir("c");
    t.symlink(".", "c/loop");
    t.file("c/f");
    Result r = dirlist({"-L", "-R", "c"}, t.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "dirlist: loop: directory causes a cycle\n");
    EXPECT_EQ(r.out, "f\nloop\n");
}

TEST(DirlistFaults, DeepTreesWithFewDescriptors)
{
    TempDir t;
    // Deeper than PATH_MAX, listed with few descriptors to spare.
    int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const std::string name(200, 'n');
    const int depth = 30;
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0);
    }
    close(openat(fd, "leaf", O_CREAT | O_WRONLY, 0644));
    close(fd);
    Result r = dirlist({"-R", "-s"}, t.path(), {.limits = {{RLIMIT_NOFILE, 64}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), "0 leaf");
    EXPECT_GT(out[out.size() - 2].size(), 6000u);
}
