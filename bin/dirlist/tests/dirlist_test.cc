/*
 * Runs the built dirlist program in child processes against small directory trees and compares its
 * output, messages and exit status with expected values. A test builds its tree in a temporary
 * directory, then usually hands a table of cases to check_cases, which goes through dirlist() to
 * run(); output that varies by system is searched or rebuilt by hand, and structured output is
 * read back with jq or xmllint. The wrapper fixes the time zone and locale and drops the listing
 * settings a test did not give. Order matters within a test: truncating or writing a file after
 * its times or mode were set would undo them. Tests that switch user, make devices or set security
 * attributes are skipped unless root runs them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "host/fflags.h"

using namespace harness;

namespace {

// An unprivileged user id for runs started by root, so that permission checks apply and the
// listing behaves as it does for an ordinary user.
constexpr uid_t NOBODY = 65534;

// dirlist run in `cwd`, in a fixed locale and time zone.
Result dirlist(const std::vector<std::string>& args, const std::string& cwd, Options o = {})
{
    // The options came by value, so what is added here stays local and check_cases can pass the
    // same object for case after case without the environment growing.
    o.cwd = cwd;
    o.env.push_back("TZ=UTC");
    bool has_locale = false;
    // Searching backwards from position 0 can only match at the start, so this is a prefix test. A
    // locale given by the test wins over the default below.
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
        // A variable given with an empty value counts as given: "CLICOLOR=" matches the prefix and
        // stays in the environment, while an absent one is unset so that the tester's own shell
        // cannot change the result.
        if (!given)
            o.unset.push_back(name);
    }
    return run(program("dirlist"), args, o);
}

// Sets the modification and access times of `path` (seconds, nanoseconds).
void set_times(const std::string& path, time_t sec, long nsec, time_t asec = 0)
{
    // The first element is the access time, the second the modification time. An access time of 0
    // means "same as the modification time", so the epoch cannot be asked for, and the nanoseconds
    // go to the modification time alone.
    timespec t[2] = {{asec ? asec : sec, 0}, {sec, nsec}};
    // A link is dated itself, not its target. A failed assertion in this void helper leaves only
    // the helper; the test that called it carries on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Growing a file this way leaves a hole, so it gives a size to sort by without writing data. It
// also changes the modification time, so call it before set_times.
void set_size(const std::string& path, off_t size) { ASSERT_EQ(truncate(path.c_str(), size), 0) << path; }

// Runs a jq filter over JSON text.
std::string jq(const TempDir& dir, const std::string& json, const std::string& filter)
{
    // The text is stored in the root of the test's own tree, so callers list a subdirectory or
    // name their operands; a plain listing of the root would show this file too.
    std::string file = dir.file("out.json", json);
    Result r = run("/usr/bin/jq", {"-r", filter, file});
    // An expectation rather than an assertion, because gtest's fatal assertions cannot be used in
    // a function that returns a value.
    EXPECT_EQ(r.status, 0) << json << r.err;
    return r.out;
}

// One run and what it must give. The tables fill the members by position: arguments, standard
// output, standard error, exit status.
struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
};

void check_cases(const std::string& cwd, const std::vector<Case>& cases, Options o = {})
{
    // The checks do not stop the loop, so one wrong case does not hide the others; the arguments
    // printed with a failure tell which row it was. The cases share one tree and one set of
    // options.
    for (const Case& c : cases) {
        Result r = dirlist(c.args, cwd, o);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
}

} // namespace

// One tree is listed from two working directories. A header is printed once there are several
// operands, or for directories reached by recursion: "-R d1" starts without one, but d1/sub gets
// its own.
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
    // -r reverses within the groups and does not swap them: file4 and file2 still come before d3
    // and d1. With -d the directories are plain entries, so they sort together with the files, and
    // -R has no effect wherever it stands.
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

// Root sees dot names by default, as if -A were given; -I turns that off, and an explicit -A or -a
// still wins over -I. Both sides can only be tested when the test can be root and also drop to
// another user.
TEST(DirlistWalk, DotEntriesFollowWhoRuns)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    // The second run is made as NOBODY, who must be able to enter and read this directory.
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
    // The same tree without options now hides the dot names, which shows that the default depends
    // on the user and not on the files.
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
    // The order in which a file system returns names is not predictable, so the expected text is
    // read from the directory itself. It includes "." and "..", which -f must show even though -I
    // is given. Nothing may be added to the directory between this read and the run.
    std::string expected;
    DIR* d = opendir(t.path().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        expected += std::string(e->d_name) + "\n";
    closedir(d);
    // Operands are not sorted under -f either: q, a, m come out as they were typed.
    check_cases(t.path(), {{{"-f", "-I"}, expected, "", 0}, {{"-f", "q", "a", "m"}, "q\na\nm\n", "", 0}});
}

TEST(DirlistSort, TimesSizesAndTies)
{
    TempDir t;
    // Same second, nanoseconds apart; two identical times; sizes with a tie.
    for (const char* name : {"a", "b", "c", "d"})
        t.file(name);
    // Sizes are set before times because truncating a file changes its modification time.
    set_size(t / "a", 10);
    set_size(t / "b", 30);
    set_size(t / "c", 20);
    set_size(t / "d", 20);
    // By modification time the order is b (900 ns), then c and d (500 ns each), then a (100 ns).
    // By access time it is b, a, c, d. The c and d tie falls to the name: -t gives c before d, -ty
    // turns just the tie round, and -r reverses whatever order resulted. For sizes -y changes
    // nothing.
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
    // The variable works by being present, even when empty: plain -t now breaks the tie as -ty did
    // above, with d before c.
    check_cases(t.path(), {{{"-t"}, "b\nd\nc\na\n", "", 0}}, {.env = {"DIRLIST_SAMESORT="}});
    // clang-format on
    // Equal sizes, -S -t with a size difference but time tie.
    set_times(t / "a", 1700000000, 0);
    set_times(t / "b", 1700000000, 0);
    // The sizes are still 10 and 30 and the times are now equal. The last of -S and -t decides:
    // ending in -t leaves a tie settled by name, ending in -S puts the larger b first.
    check_cases(t.path(), {{{"-S", "-t", "a", "b"}, "a\nb\n", "", 0}, {{"-t", "-S", "a", "b"}, "b\na\n", "", 0}});
}

TEST(DirlistSort, ChangeAndBirthTimes)
{
    TempDir t;
    t.file("first");
    // Time stamps advance in coarse kernel steps. Without the pause both files could get the same
    // birth time, and -tU would then fall back to the name order, which puts "first" first.
    usleep(20000);
    t.file("second");
    // Modification times are set against the change times that follow, so that -t and -tc must
    // give opposite orders. Setting them also updates each file's change time to the present.
    set_times(t / "first", 1000, 0);
    set_times(t / "second", 2000, 0);
    // Keeps the change time from the mode change below apart from the one set_times has just left
    // on "second".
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
    // In C.UTF-8 names go by code point: B (0x42), underscore (0x5F), a (0x61), b (0x62), then the
    // accented letter, whose first byte is 0xC3. A language locale would order them differently.
    check_cases(t.path(), {{{}, "B\n_x\na\nb\n\xc3\xa9\n", "", 0}});
}

// Names that agree in their first eight bytes or more, shorter names that
// are a prefix of longer ones, and bytes above 0x7F: in byte order, and
// reversed, both below a recursive walk and in one listing.
TEST(DirlistSort, ByteOrderPastEightBytes)
{
    TempDir t;
    t.dir("d");
    for (const char* name :
         {"prefixAB", "prefixABz", "prefixAB0", "prefixA", "prefixABC\xff", "prefixABC", "p\xc3\xa9"})
        t.file(std::string("d/") + name);
    // A prefix sorts before its extensions, and after "prefixAB" the next byte decides: 0 (0x30),
    // C (0x43), z (0x7A). The last name must compare its 0xC3 as unsigned against r (0x72); as a
    // signed char it would be negative and sort first.
    const std::string up = "prefixA\nprefixAB\nprefixAB0\nprefixABC\nprefixABC\xff\nprefixABz\np\xc3\xa9\n";
    std::string down;
    // The reversed text is built from the ascending one, so the two expectations cannot drift
    // apart when a name is added.
    std::vector<std::string> names = lines(up);
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        down += *it + "\n";
    // clang-format off
    check_cases(t.path(), {
        {{"-w", "d"}, up, "", 0},
        {{"-w", "-r", "d"}, down, "", 0},
        {{"-w", "-R", "."}, "d\n\n./d:\n" + up, "", 0},
        {{"-w", "-R", "-r", "."}, "d\n\n./d:\n" + down, "", 0},
    });
    // clang-format on
}

// The same six names in each style, always in the order of their raw bytes. -q puts one question
// mark for an unprintable byte, -b uses C escapes and falls back to octal, -B uses octal
// throughout (newline is \012, backslash \134), and a later -w undoes -q. The accented letters are
// printable in the UTF-8 locale and stay as they are.
TEST(DirlistNames, OddBytesAreWrittenAsAsked)
{
    TempDir t;
    t.dir("d");
    t.file("d/new\nline");
    t.file("d/tab\there");
    // The literal is split because a hex escape swallows every hex digit after it, and the b of
    // "byte" is one.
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
    // The filter prints the version, the names of loose entries, then one line for each directory
    // with its path and joined names, so one string checks the nesting as well as the values.
    EXPECT_EQ(jq(t, r.out,
                 ".__version, (.\"file-information\" | .entry[].name, "
                 "(.directory[] | .path + \"=\" + ([.entry[].name] | join(\",\"))))"),
              "1\ntop\nd=f<&>,sub\nd/sub=x\n");
    r = dirlist({"--libxo", "xml", "-R", "top", "d"}, t.path());
    std::string file = t.file("out.xml", r.out);
    // The expression picks the directory by its path element. xmllint can only parse the document
    // if the name f<&> was escaped, so this covers escaping too.
    Result lint = run("/usr/bin/xmllint", {"--xpath", "string(//directory[path='d/sub']/entry/name)", file});
    EXPECT_EQ(lint.status, 0) << r.out << lint.err;
    EXPECT_EQ(lint.out, "x\n");
    EXPECT_EQ(r.out.rfind("<file-information version=\"1\">", 0), 0u) << r.out;
    // An empty run is still a document; the error is in it in JSON.
    r = dirlist({"--libxo", "json", "nope"}, t.path());
    EXPECT_EQ(r.status, 1);
    // jq gives length 0 to an empty object and to null alike, so this shows that the output is
    // valid JSON without entries, not which of the two it holds.
    EXPECT_EQ(jq(t, r.out, ".\"file-information\" | length"), "0\n");
    EXPECT_EQ(r.err, "dirlist: nope: No such file or directory\n");
    r = dirlist({"--libxo", "json", "-X"}, t.path());
    // The two newlines at the end have different sources: the message text ends in one, and jq
    // adds another after the string it prints.
    EXPECT_EQ(jq(t, r.out, ".error.message"),
              "usage: dirlist [-ABCFGHILPRSTUWZabcdfghiklmnopqrstuwxy1,] [-D format] [file ...]\n\n");
    EXPECT_EQ(r.status, 1);
    r = dirlist({"--libxo", "html", "top"}, t.path());
    // The fragment stands alone: no surrounding page and no newline at the end.
    EXPECT_EQ(r.out, "<div class=\"line\"><div class=\"data\" data-tag=\"name\">top</div></div>");
}

TEST(DirlistWalk, InodesAndBlocks)
{
    TempDir t;
    t.dir("d");
    // Written with real data so that it occupies blocks, while the empty file below should show 0.
    write_file(t / "d/five", std::string(5000, 'x'));
    t.file("d/none");
    struct stat st;
    ASSERT_EQ(stat((t / "d/five").c_str(), &st), 0);
    // How many blocks 5000 bytes take depends on the file system, so the number is read back, in
    // units of 512 bytes, instead of being written down.
    long blocks = st.st_blocks;
    ASSERT_GT(blocks, 0);
    // Rounds up to whole units: 9 blocks counted in units of 2 give (9 + 2 - 1) / 2 = 5.
    auto up = [](long b, long unit) { return std::to_string((b + unit - 1) / unit); };
    std::string w = up(blocks, 1);
    // Brings the 0 of the empty file under the last digit of the other count: if that is "16", one
    // blank goes before the 0.
    std::string pad(w.size() - 1, ' ');
    // clang-format off
    check_cases(t.path() + "/d", {
        {{"-s"}, w + " five\n" + pad + "0 none\n", "", 0},
        {{"-s", "-k"}, up(blocks, 2) + " five\n" + std::string(up(blocks, 2).size() - 1, ' ') + "0 none\n", "", 0},
    });
    // A block size of 1k is two 512-byte blocks, so the variable must give the same counts as -k.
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
    // Both numbers are right-aligned to the longer of the two, which cannot be known beforehand.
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
    // With no permission bits at all, NOBODY can neither read nor search it.
    t.dir("top/closed", 0);
    t.dir("top/open");
    t.file("top/open/f");
    // Readable but not searchable: names can be read, but the status of an entry cannot. Root is
    // not held to this, so the test can still put a file inside.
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
    // -s needs each entry's status, which plain -R above did not, so the entry is reported and
    // left out of the output. The message carries the bare entry name, whereas a directory that
    // cannot be opened is named by its path.
    EXPECT_EQ(r.err, "dirlist: inside: Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

TEST(DirlistFaults, LinkCyclesAndLinkOperands)
{
    TempDir t;
    t.dir("a");
    t.file("a/f");
    // Points back to the root of the tree. The plain -R case below has to show it as a name
    // without entering it.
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
    // A link to its own directory. Under -L it counts as a directory that is its own ancestor, so
    // it is listed once and not entered; the cycle gives a message but leaves the exit status at
    // 0.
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
    // Thirty levels of 201 bytes, slash included, make 6030 bytes, more than the 4096 of Linux's
    // PATH_MAX, while each single name stays under the limit of 255.
    const std::string name(200, 'n');
    const int depth = 30;
    for (int i = 0; i < depth; ++i) {
        // The full path is too long to hand to the kernel, so each level is made relative to a
        // descriptor of its parent. The parent is closed only after the child has been opened
        // through it.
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
    // The empty leaf takes no blocks and lies in the deepest directory, so it must be the last
    // line, directly under that directory's header.
    EXPECT_EQ(out.back(), "0 leaf");
    // The header is the dot, 30 times 201 bytes and a colon, 6032 bytes in all, which shows that
    // the path was not cut off.
    EXPECT_GT(out[out.size() - 2].size(), 6000u);
}

namespace {

// The time text of the long format in UTC, month first.
std::string time_text(time_t t, const char* format)
{
    // Breaks the time down in UTC, matching the TZ=UTC given to the program. The format must
    // expand to fewer than 80 bytes, since the result of strftime is not looked at.
    char buf[80];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// The two numeric id columns of -n with the two blanks between them. It fits because the test
// itself creates the files.
std::string ids() { return std::to_string(getuid()) + "  " + std::to_string(getgid()); }

} // namespace

TEST(DirlistLong, FieldsSizesTimesAndLinks)
{
    TempDir t;
    t.dir("d");
    t.dir("d/sub");
    write_file(t / "d/data", std::string(1536, 'x'));
    write_file(t / "d/run", "#!/bin/sh\n", 0755);
    // Done after the contents are in place: Linux clears the set-user-ID bit when an unprivileged
    // process writes to the file. The bit turns the owner's x into s in the mode column.
    chmod((t / "d/run").c_str(), 04755);
    t.symlink("data", "d/ln");
    ASSERT_EQ(mkfifo((t / "d/pipe").c_str(), 0644), 0);
    time_t now = time(nullptr);
    const time_t old = 1500000000;               // years ago: the year is shown
    // The time of day gives way to the year somewhere between 181 and 183 days from now, in the
    // past and in the future. Staying a day clear of that limit keeps the time the test takes from
    // mattering.
    const time_t recent = now - 181 * 24 * 3600; // time of day
    const time_t stale = now - 183 * 24 * 3600;  // year
    const time_t future = now + 183 * 24 * 3600; // year
    set_times(t / "d/data", old, 0);
    set_times(t / "d/run", recent, 0);
    set_times(t / "d/pipe", stale, 0);
    set_times(t / "d/ln", future, 0);
    set_times(t / "d/sub", old, 0);
    struct stat st;
    // The size of a directory differs between file systems, so it is read here and may widen the
    // size column.
    ASSERT_EQ(lstat((t / "d/sub").c_str(), &st), 0);
    std::string dir_size = std::to_string(st.st_size);
    uint64_t total = 0;
    for (const char* name : {"data", "run", "ln", "pipe", "sub"}) {
        // lstat counts the link's own blocks and not those of its target, as the listing does. The
        // total is in 512-byte blocks because the wrapper unset BLOCKSIZE.
        ASSERT_EQ(lstat((t / "d/" + name).c_str(), &st), 0);
        total += st.st_blocks;
    }
    // The column is as wide as its longest number: at least the four digits of 1536. The helper
    // below pads on the left, so its argument must not be longer than this width.
    int w = static_cast<int>(std::max<size_t>(dir_size.size(), 4));
    auto size = [w](std::string s) { return std::string(w - s.size(), ' ') + s; };
    std::string year_old = time_text(old, "%b %e  %Y");
    Result r = dirlist({"-ln"}, t / "d");
    // Entries sort as data, ln, pipe, run, sub. The link's size is 4, the length of its target
    // "data". A year is written with an extra blank before it, which makes it as wide as the time
    // of day: "Jul 14  2017" and "Jul 14 02:40" both take 12 columns.
    EXPECT_EQ(r.out, "total " + std::to_string(total) + "\n" + "-rw-r--r--  1 " + ids() + "  " + size("1536") + " " +
                         year_old + " data\n" + "lrwxrwxrwx  1 " + ids() + "  " + size("4") + " " +
                         time_text(future, "%b %e  %Y") + " ln -> data\n" + "prw-r--r--  1 " + ids() + "  " +
                         size("0") + " " + time_text(stale, "%b %e  %Y") + " pipe\n" + "-rwsr-xr-x  1 " + ids() + "  " +
                         size("10") + " " + time_text(recent, "%b %e %R") + " run\n" + "drwxr-xr-x  2 " + ids() + "  " +
                         size(dir_size) + " " + year_old + " sub\n")
        << r.err;
    EXPECT_EQ(r.status, 0);

    // Type characters come before the arrow; -T shows seconds and the year.
    r = dirlist({"-lnF", "ln", "run", "sub"}, t / "d");
    std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 5u) << r.out; // the two files, then the directory with its header and total
    EXPECT_NE(l[0].find(" ln@ -> data"), std::string::npos) << r.out;
    EXPECT_NE(l[1].find(" run*"), std::string::npos) << r.out;
    r = dirlist({"-lnT", "data"}, t / "d");
    EXPECT_NE(r.out.find(" " + time_text(old, "%b %e %T %Y") + " data\n"), std::string::npos) << r.out;
    r = dirlist({"-ln", "-D", "%F", "data"}, t / "d");
    EXPECT_NE(r.out.find(" " + time_text(old, "%F") + " data\n"), std::string::npos) << r.out;
    // An empty or overlong -D expansion gives an empty time, nothing worse.
    r = dirlist({"-ln", "-D", "", "data"}, t / "d");
    // The two blanks are the separators on either side of a time that expanded to nothing.
    EXPECT_NE(r.out.find("1536  data\n"), std::string::npos) << r.out;
    r = dirlist({"-ln", "-D", std::string(200, 'x'), "data"}, t / "d");
    EXPECT_NE(r.out.find("1536  data\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 0);

    // Sizes: humanized in a column of five; grouped with a widened column.
    write_file(t / "d/big", std::string(1234567, 'x'));
    r = dirlist({"-lnh", "data", "big"}, t / "d");
    // 1234567 / 1024 / 1024 is about 1.18, shown as 1.2M; 1536 / 1024 is exactly 1.5K.
    EXPECT_NE(r.out.find("  1.2M "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  1.5K "), std::string::npos) << r.out;
    r = dirlist({"-ln,", "data", "big"}, t / "d", {.env = {"LC_ALL=de_DE.UTF-8"}});
    // Grouping makes the longest size nine characters, 1.234.567, so 1.536 gets four blanks of
    // padding on top of the two that separate columns.
    EXPECT_NE(r.out.find("  1.234.567 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      1.536 "), std::string::npos) << r.out;
    // Day first in a day-first locale; month names padded to one width.
    r = dirlist({"-ln", "data"}, t / "d", {.env = {"LC_ALL=de_DE.UTF-8"}});
    EXPECT_NE(r.out.find(" 14 Jul  2017 data"), std::string::npos) << r.out;
    // The bar after the month marks where its column ends, so the padding can be seen: "juil."
    // fills five columns, and "mai" further down needs two blanks.
    r = dirlist({"-ln", "-D", "%b|", "data"}, t / "d", {.env = {"LC_ALL=fr_FR.UTF-8"}});
    EXPECT_NE(r.out.find(" juil.| data"), std::string::npos) << r.out;
    set_times(t / "d/data", 1493600000, 0); // in May: "mai" is padded to five
    r = dirlist({"-ln", "-D", "%b|", "data"}, t / "d", {.env = {"LC_ALL=fr_FR.UTF-8"}});
    EXPECT_NE(r.out.find(" mai  | data"), std::string::npos) << r.out;
}

TEST(DirlistLong, DevicesAccessListsFlagsAndLabels)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    t.dir("d");
    // Major 1 and minor 3 are shown as one number, 1 * 256 + 3 = 0x103. The mode asked for is
    // 0666, but the umask applies, and the 644 expected further down assumes that it removes 022.
    ASSERT_EQ(mknod((t / "d/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    t.file("d/plain");
    t.file("d/acl");
    // A list with a named user and a mask.
    const unsigned char acl[] = {2, 0,    0,    0,    1,    0,    6,    0, 0xff, 0xff, 0xff, 0xff, 2,    0,    4,
                                 0, 0x39, 0x30, 0,    0,    4,    0,    4, 0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,
                                 4, 0,    0xff, 0xff, 0xff, 0xff, 0x20, 0, 4,    0,    0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(setxattr((t / "d/acl").c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0) << errno;
    const char label[] = "system_u:object_r:tmp_t:s0";
    // The stored value includes the terminating NUL, which must not turn up in the listing or
    // count in the column width.
    ASSERT_EQ(setxattr((t / "d/plain").c_str(), "security.selinux", label, sizeof label, 0), 0) << errno;
    ASSERT_EQ(host::chflags((t / "d/plain").c_str(), host::UF_NODUMP), 0) << errno;
    Result r = dirlist({"-l"}, t / "d");
    std::vector<std::string> l = lines(r.out);
    ASSERT_EQ(l.size(), 4u) << r.out;
    // The character after the nine permissions marks an access list with a plus; on the plain file
    // below, which has only a label, it is a blank.
    EXPECT_EQ(l[1].substr(0, 11), "-rw-r--r--+") << r.out;
    EXPECT_NE(l[2].find("root  0x103 "), std::string::npos) << r.out;
    EXPECT_EQ(l[3].substr(0, 11), "-rw-r--r-- ") << r.out;
    r = dirlist({"-lo", "plain", "acl"}, t / "d");
    // The dash for "no flags" is padded to the six characters of "nodump", and one more blank
    // separates the size.
    EXPECT_NE(r.out.find("root  -      0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root  nodump 0 "), std::string::npos) << r.out;
    r = dirlist({"-lZ", "plain", "acl"}, t / "d");
    // The label has 26 characters, so the dash of the unlabelled file is followed by 25 blanks.
    EXPECT_NE(r.out.find("root  -" + std::string(25, ' ') + " 0 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root  system_u:object_r:tmp_t:s0 0 "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // The structured forms name every field.
    r = dirlist({"--libxo", "json", "-lZo", "plain", "null"}, t / "d");
    // A device has no size, so the filter falls back to its device number. A size of 0 is not
    // replaced, since jq takes the alternative only for null or false. The padding kept in the
    // flags is removed before comparing.
    EXPECT_EQ(jq(t, r.out,
                 ".\"file-information\".entry[] | [.name, .type, .label, (.flags | sub(\" +$\"; \"\")), "
                 "(.size // .device | tostring), .mode_octal] | join(\"|\")"),
              "null|character|-|-|0x103|644\nplain|regular|system_u:object_r:tmp_t:s0|nodump|0|644\n");
}

// Wide listings read their entries' status and lists on several threads:
// every marker lands on its own line, in one directory and down a tree.
TEST(DirlistLong, WideListingsMarkEachAccessList)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    const unsigned char acl[] = {2, 0,    0,    0,    1,    0,    6,    0, 0xff, 0xff, 0xff, 0xff, 2,    0,    4,
                                 0, 0x39, 0x30, 0,    0,    4,    0,    4, 0,    0xff, 0xff, 0xff, 0xff, 0x10, 0,
                                 4, 0,    0xff, 0xff, 0xff, 0xff, 0x20, 0, 4,    0,    0xff, 0xff, 0xff, 0xff};
    for (const char* dir : {"d", "d/e"}) {
        t.dir(dir);
        for (int i = 0; i < 600; ++i) {
            std::string name = std::string(dir) + "/f" + std::to_string(1000 + i);
            // A file's size is its index, so each line can be checked by itself: f1003 must show a
            // size of 3.
            t.file(name, std::string(static_cast<size_t>(i), 'x'));
            // Indexes 3, 10, 17 and so on get a list, which mixes marked and unmarked files so
            // that a result landing on a neighbouring line would show.
            if (i % 7 == 3) {
                ASSERT_EQ(setxattr((t / name).c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0) << errno;
            }
        }
    }
    for (const char* option : {"-l", "-lR"}) {
        Result r = dirlist({option}, t / "d");
        EXPECT_EQ(r.err, "");
        int files = 0, wrong = 0;
        for (const std::string& line : lines(r.out)) {
            size_t at = line.find(" f1");
            // Skips the total, the headers, the blank lines and the directory e. Reading the first
            // character of an empty string is allowed and gives NUL.
            if (line[0] != '-' || at == std::string::npos)
                continue;
            // Skips the blank and the f to reach the number: " f1003" gives 1003, so index 3, and
            // 3 % 7 == 3 means that the line must carry the plus.
            int i = std::stoi(line.substr(at + 2)) - 1000;
            ++files;
            wrong += (line[10] == '+') != (i % 7 == 3);
            wrong += line.find(" " + std::to_string(i) + " ") == std::string::npos;
        }
        // Counting the lines guards against passing because nothing matched: 600 files in d, and
        // the same again in d/e with -R.
        EXPECT_EQ(files, std::string(option) == "-l" ? 600 : 1200) << option;
        EXPECT_EQ(wrong, 0) << option << "\n" << r.out;
    }
}

// In an empty directory the total line appears for -l, and for -s in columns, but not for -s in
// the one-per-line or comma forms.
TEST(DirlistLong, TotalsAndStructuredValues)
{
    TempDir t;
    t.dir("d");
    t.dir("d/empty");
    write_file(t / "d/f", std::string(1536, 'x'));
    set_times(t / "d/f", 1500000000, 0);
    // clang-format off
    check_cases(t / "d", {
        {{"-l", "empty"}, "total 0\n", "", 0},
        {{"-s", "empty"}, "", "", 0},
        {{"-Cs", "empty"}, "total 0\n", "", 0},
        {{"-ms", "empty"}, "", "", 0},
    });
    // clang-format on
    Result r = dirlist({"--libxo", "json", "-lh", "f"}, t / "d");
    // In JSON -h changes the size itself to text, while the time stays a number of seconds.
    EXPECT_EQ(jq(t, r.out,
                 ".\"file-information\".entry[0] | [.size, .\"modify-time\", .mode, .links] | map(tostring) "
                 "| join(\"|\")"),
              "1.5K|1500000000|-rw-r--r--|1\n");
    r = dirlist({"--libxo", "xml", "-lh", "f"}, t / "d");
    std::string file = t.file("out.xml", r.out);
    // In XML the shown text and the raw number stand side by side, so the value attribute still
    // holds 1536 under -h, and 644 for the mode.
    Result lint = run("/usr/bin/xmllint", {"--xpath",
                                           "concat(//size/@value, '|', //modify-time/@value, '|', "
                                           "//mode/@value)",
                                           file});
    EXPECT_EQ(lint.out, "1536|1500000000|644\n") << r.out << lint.err;
    r = dirlist({"--libxo", "html", "-l", "-C", "-m", "-x", "f"}, t / "d");
    // The output is a run of sibling elements, and XML allows a single root, so it is wrapped
    // before the parser checks that tags are closed and nested.
    file = t.file("out.html", "<html><body>" + r.out + "</body></html>");
    lint = run("/usr/bin/xmllint", {"--noout", file});
    EXPECT_EQ(lint.status, 0) << r.out << lint.err;
}

TEST(DirlistFormats, StreamAndColumns)
{
    TempDir t;
    t.dir("ten");
    for (const char* name : {"a", "bb", "ccc", "dddd", "eeeee", "f", "g", "h", "i", "j"})
        t.file(std::string("ten/") + name);
    t.dir("five");
    for (const char* name : {"1", "2", "3", "4", "5", ".h1", ".h2"})
        t.file(std::string("five/") + name);
    // A name of 45 needs a cell of 48, the next multiple of 8, and two of those take 96 columns.
    // The ten names above need 10 cells of 8, 80 columns, and fit on one line without COLUMNS set.
    t.dir("wide");
    t.file("wide/" + std::string(45, 'w'));
    t.file("wide/x");
    // clang-format off
    check_cases(t / "ten", {
        {{"-C"}, "a\tbb\tccc\tdddd\teeeee\tf\tg\th\ti\tj\n", "", 0},
        {{"-m"}, "a, bb, ccc, dddd, eeeee, f, g, h, i, j\n", "", 0},
        {{"-C", "-m"}, "a, bb, ccc, dddd, eeeee, f, g, h, i, j\n", "", 0},
        {{"-m", "-x"}, "a, bb, ccc, dddd, eeeee, f, g, h, i, j\n", "", 0},
        {{"-m", "-1"}, "a\nbb\nccc\ndddd\neeeee\nf\ng\nh\ni\nj\n", "", 0},
        {{"-l", "-C"}, "a\tbb\tccc\tdddd\teeeee\tf\tg\th\ti\tj\n", "", 0},
    });
    // In the comma form "a, bb, " takes 7 columns and "ccc, " would bring it to 12, the full
    // width, so the line breaks before it. Two cells of 8 do not fit in 12 either, so -C gives one
    // column.
    check_cases(t / "ten", {
        // The separator stays at the end of a full line.
        {{"-m"}, "a, bb, \nccc, dddd, \neeeee, f, \ng, h, i, j\n", "", 0},
        {{"-C"}, "a\nbb\nccc\ndddd\neeeee\nf\ng\nh\ni\nj\n", "", 0},
    }, {.env = {"COLUMNS=12"}});
    // The longest name has 5 characters, so cells are 8 wide and exactly four fit in 32. Ten names
    // in four columns need three rows, filled downwards.
    check_cases(t / "ten", {{{"-C"}, "a\tdddd\tg\tj\nbb\teeeee\th\nccc\tf\ti\n", "", 0}}, {.env = {"COLUMNS=32"}});
    // Two cells of 8 fit in 16. -x fills rows first, so 2 stands beside 1; -C fills columns first,
    // so 4 does.
    check_cases(t / "five", {
        {{"-x", "-I"}, "1\t2\n3\t4\n5\n", "", 0},
        {{"-C", "-I"}, "1\t4\n2\t5\n3\n", "", 0},
        // Hidden names at the end leave no trailing separator.
        {{"-m", "-I"}, "1, 2, 3, 4, 5\n", "", 0},
    }, {.env = {"COLUMNS=16"}});
    // With no width at all the comma form breaks before each name, the first included, which gives
    // the empty line at the start.
    check_cases(t / "five", {
        {{"-C", "-I"}, "1\n2\n3\n4\n5\n", "", 0},
        {{"-m", "-I"}, "\n1, \n2, \n3, \n4, \n5\n", "", 0},
    }, {.env = {"COLUMNS=0"}});
    check_cases(t / "five", {{{"-C", "-I"}, "1\n2\n3\n4\n5\n", "", 0}}, {.env = {"COLUMNS=1"}});
    check_cases(t / "five", {{{"-C", "-I"}, "1\t2\t3\t4\t5\n", "", 0}}, {.env = {"COLUMNS=1000000"}});
    // A width that is not a number falls back to the default, which has room for these five cells.
    check_cases(t / "five", {{{"-C", "-I"}, "1\t2\t3\t4\t5\n", "", 0}}, {.env = {"COLUMNS=abc"}});
    // A name wider than half the line gives one column.
    check_cases(t / "wide", {{{"-C"}, std::string(45, 'w') + "\nx\n", "", 0}});
    // Width presets: all nine fields switch to blanks; fewer keep the tabs.
    check_cases(t / "five", {
        {{"-C", "-I"}, "1        2        3        4        5\n", "", 0},
    }, {.env = {"DIRLIST_COLWIDTHS=1:2:3:4:5:6:7:8:9"}});
    check_cases(t / "five", {{{"-C", "-I"}, "1\t2\t3\t4\t5\n", "", 0}}, {.env = {"DIRLIST_COLWIDTHS=0:0:0"}});
    for (const char* bad : {"DIRLIST_COLWIDTHS=abc", "DIRLIST_COLWIDTHS=::::::::::::", "DIRLIST_COLWIDTHS=    ",
                            "DIRLIST_COLWIDTHS=99999999999999999999999:-5:40:x", "DIRLIST_COLWIDTHS=:"}) {
        Result r = dirlist({"-l", "-I"}, t / "five", {.env = {bad}});
        EXPECT_EQ(r.status, 0) << bad;
        // The total and the five visible files: unusable presets must not cost a line or stop the
        // listing.
        EXPECT_EQ(lines(r.out).size(), 6u) << bad << r.out;
    }
    // clang-format on
    Result r = dirlist({"-ln", "1"}, t / "five", {.env = {"DIRLIST_COLWIDTHS=::3"}});
    // The first two fields are empty and the third sets the link column to 3. The mode is followed
    // by two separating blanks and two of padding before the 1.
    EXPECT_EQ(r.out.substr(0, 15), "-rw-r--r--    1") << r.out;
}

namespace {

// Switching colour off takes two sequences: default foreground and background, then a reset of the
// other attributes such as bold.
const std::string BOLD = "\x1b[1m", OFF = "\x1b[39;49m\x1b[0m";
std::string fg(int c) { return "\x1b[3" + std::to_string(c) + "m"; }
std::string bg(int c) { return "\x1b[4" + std::to_string(c) + "m"; }

} // namespace

TEST(DirlistColor, ClassesTablesAndTerminals)
{
    TempDir t;
    t.dir("c");
    t.dir("c/d");
    t.dir("c/sticky", 01777);
    // The mode given at creation passes through the umask, which would normally take away write
    // permission for others; chmod is not subject to it. The colour classes for world-writable
    // directories depend on that bit.
    chmod((t / "c/sticky").c_str(), 01777);
    t.dir("c/open");
    chmod((t / "c/open").c_str(), 0777);
    t.file("c/plain");
    t.file("c/suid", "", 0755);
    chmod((t / "c/suid").c_str(), 04755);
    t.symlink("plain", "c/ln");
    Options force{.env = {"CLICOLOR=", "CLICOLOR_FORCE=1", "TERM=xterm"}};
    Result r = dirlist({}, t / "c", force);
    // Directories are blue and links magenta. A directory others can write to is black on yellow,
    // or black on green with the sticky bit, and a set-user-ID program is black on red. A plain
    // file has no sequence, not even the closing one.
    EXPECT_EQ(r.out, fg(4) + "d" + OFF + "\n" + fg(5) + "ln" + OFF + "\n" + fg(0) + bg(3) + "open" + OFF + "\n" +
                         "plain\n" + fg(0) + bg(2) + "sticky" + OFF + "\n" + fg(0) + bg(1) + "suid" + OFF + "\n")
        << testing::PrintToString(r.out);
    // No colour on a pipe without CLICOLOR_FORCE, nor for a terminal type without colours.
    EXPECT_EQ(dirlist({"-G", "d", "plain"}, t / "c", {.env = {"TERM=xterm"}}).out, "plain\n\nd:\n");
    r = dirlist({"-C"}, t / "c", {.env = {"CLICOLOR=", "CLICOLOR_FORCE=1", "TERM=dumb"}});
    // The tabs confirm that colour is off: with colour on, columns are separated by blanks, as the
    // terminal case at the end shows.
    EXPECT_EQ(r.out, "d\tln\topen\tplain\tsticky\tsuid\n");
    r = dirlist({"-C"}, t / "c", {.env = {"CLICOLOR=", "CLICOLOR_FORCE=1", "TERM=no-such-terminal"}});
    EXPECT_EQ(r.out, "d\tln\topen\tplain\tsticky\tsuid\n");
    EXPECT_EQ(r.status, 0);

    // A table is read in pairs of foreground and background: the first pair for directories, the
    // second for links, with the defaults kept where it ends. Letters a to h stand for 0 to 7, a
    // capital adds bold and x leaves the default, so "Gx" is bold 6.
    struct ColorCase {
        std::string table;
        std::string dir_color; // what "d" starts with
        std::string link_color;
        std::string err;
    };
    // clang-format off
    const ColorCase tables[] = {
        {"Gx", BOLD + fg(6), fg(5), ""},
        {"5x", fg(5), fg(5), "dirlist: DIRLISTCOLORS should use characters a-h instead of 0-9 (see the manual page)\n"},
        {"5x5x", fg(5), fg(5), "dirlist: DIRLISTCOLORS should use characters a-h instead of 0-9 (see the manual page)\n"},
        {"ex?x", fg(4), "", "dirlist: invalid character '?' in DIRLISTCOLORS env var\n"},
        {"e9", fg(4), fg(5), "dirlist: invalid character '9' in DIRLISTCOLORS env var\n"},
        {"", fg(4), fg(5), ""},
        {std::string(100, 'b'), fg(1) + bg(1), fg(1) + bg(1), ""},
    };
    // clang-format on
    for (const ColorCase& c : tables) {
        // Copied for each table, so that the next run does not inherit the previous DIRLISTCOLORS.
        Options o = force;
        o.env.push_back("DIRLISTCOLORS=" + c.table);
        r = dirlist({"-d", "d", "ln"}, t / "c", o);
        // The closing sequence follows even where no opening one was written: in "ex?x" the link's
        // foreground is invalid and leaves it without a colour.
        EXPECT_EQ(r.out, c.dir_color + "d" + OFF + "\n" + c.link_color + "ln" + OFF + "\n") << c.table;
        EXPECT_EQ(r.err, c.err) << c.table;
        EXPECT_EQ(r.status, 0);
    }
    // An odd length ends the last pair early: its background is invalid.
    Options o = force;
    o.env.push_back("DIRLISTCOLORS=e");
    r = dirlist({"-d", "d"}, t / "c", o);
    EXPECT_EQ(r.out, fg(4) + "d" + OFF + "\n");
    // The character reported is the NUL that ends the table. It is added to a std::string as a
    // character, since a literal would be cut there.
    EXPECT_EQ(r.err, std::string("dirlist: invalid character '") + '\0' + "' in DIRLISTCOLORS env var\n");

    // On a terminal: colour with -G, tabs become blanks.
    Terminal term(24, 80);
    r = dirlist({"-G", "-d", "d", "plain"}, t / "c", {.env = {"TERM=xterm"}, .terminal = &term});
    // The names share a line in cells of 6, the longest name plus one, so d is followed by 5
    // blanks. The terminal turns the newline into carriage return and newline.
    EXPECT_EQ(r.out, fg(4) + "d" + OFF + "     plain\r\n") << testing::PrintToString(r.out);
}

// Starts the program directly instead of through dirlist(), because it has to be interrupted while
// running; the locale and colour settings are therefore given here.
TEST(DirlistColor, InterruptRestoresTheTerminal)
{
    TempDir t;
    // Directories are coloured, so each line carries sequences, and this many lines are more than
    // the terminal buffers.
    for (int i = 0; i < 3000; ++i)
        t.dir("d" + std::to_string(i));
    Terminal term(24, 80);
    // The listing fills the terminal and waits until the test reads it.
    pid_t pid = spawn(program("dirlist"), {"-1"},
                      {.env = {"CLICOLOR=", "TERM=xterm", "LC_ALL=C.UTF-8"}, .cwd = t.path(), .terminal = &term});
    // Gives the program time to start and block in the middle of its output before the signal
    // arrives.
    usleep(300000);
    kill(pid, SIGINT);
    std::string shown;
    int sig = 0;
    // -2 means still running, -1 ended by a signal, and any other value is the exit code.
    int status = -2;
    for (int i = 0; i < 50 && status == -2; ++i) {
        // Reading has to go on while waiting: a program blocked on a full terminal could not write
        // its closing sequence or end. Fifty rounds of 0.05 seconds limit this to about two and a
        // half seconds.
        shown += term.drain(0.05);
        int s = 0;
        pid_t done = waitpid(pid, &s, WNOHANG);
        if (done == pid)
            status = WIFSIGNALED(s) ? (sig = WTERMSIG(s), -1) : WEXITSTATUS(s);
    }
    if (status == -2)
        status = wait_for(pid, &sig);
    shown += term.drain(0.1);
    EXPECT_EQ(status, -1);
    // The program must die of the signal itself, not exit with a code, so that its parent can see
    // the interruption.
    EXPECT_EQ(sig, SIGINT);
    ASSERT_GE(shown.size(), OFF.size());
    // The very last bytes must be the reset, otherwise the user's prompt would stay coloured.
    EXPECT_EQ(shown.substr(shown.size() - OFF.size()), OFF) << testing::PrintToString(shown.substr(shown.size() - 40));
}

TEST(DirlistColor, RandomTablesAndNames)
{
    // Bounded random input for the colour table and the name renderers.
    TempDir t;
    t.dir("d");
    unsigned seed = 12345;
    // A linear congruential generator with a fixed start, so each run gives the same names and
    // tables. Unsigned arithmetic wraps as intended, and bits 16 to 23 are used because the low
    // bits of such a generator repeat quickly.
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0xff; };
    int made = 0;
    for (int i = 0; i < 40; ++i) {
        std::string name;
        // One to twelve bytes. NUL and slash cannot occur in a file name, so they become x.
        for (int n = 1 + static_cast<int>(next() % 12); n > 0; --n) {
            char c = static_cast<char>(next());
            name += (c == '\0' || c == '/') ? 'x' : c;
        }
        if (name == "." || name == "..")
            continue;
        // Creation is exclusive, so a name that comes up twice fails the second time and is not
        // counted again.
        int fd = open((t / "d/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
        made += fd >= 0 && close(fd) == 0;
    }
    for (const char* style : {"-q", "-b", "-B", "-w"}) {
        Result r = dirlist({style, "-A"}, t / "d");
        EXPECT_EQ(r.status, 0) << style;
        // Raw output may contain newlines from the names themselves, so counting lines only works
        // for the styles that replace or escape them.
        if (std::string(style) != "-w") {
            EXPECT_EQ(lines(r.out).size(), static_cast<size_t>(made)) << style;
        }
    }
    for (int i = 0; i < 100; ++i) {
        std::string table;
        // Up to 29 characters from 1 to 127. NUL is left out because it would end the environment
        // value.
        for (int n = static_cast<int>(next() % 30); n > 0; --n)
            table += static_cast<char>(1 + next() % 127);
        Result r = dirlist({"-A"}, t / "d",
                           {.env = {"CLICOLOR=", "CLICOLOR_FORCE=1", "TERM=xterm", "DIRLISTCOLORS=" + table}});
        ASSERT_EQ(r.status, 0) << testing::PrintToString(table);
    }
}
