/*
 * Runs the built program as a child process on small trees made for the purpose and checks its
 * exit status, its output and what is left on disk. Most cases go through delfile(), which returns
 * when the child has ended. Cases that must act while a question is open use Session, which keeps
 * the child on a pseudo-terminal and collects what it shows. Each test builds its own temporary
 * directory, so they do not depend on their order. Those that change owners, attributes or mounts
 * skip themselves without root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <string>
#include <thread>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

using harness::exists;
using harness::Options;
using harness::Result;
using harness::TempDir;

// usage() prints these two lines under both names, so the unlink cases compare with the same text.
const std::string USAGE = "usage: delfile [-f | -i] [-dIPRrvWx] file ...\n       unlink file\n";
// The questions show this user as nobody/nogroup, so the system must know both names.
constexpr uid_t NOBODY = 65534;

Result delfile(const std::vector<std::string>& args, Options options = {})
{
    return harness::run(harness::program("delfile"), args, options);
}

// Sets or clears inode attributes (immutable, append-only) as root.
bool set_attributes(const std::string& path, int add, int remove = 0)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return false;
    // Reads the present attributes first so that the others survive the change; a bit in both add
    // and remove ends up cleared.
    int attr = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &attr) == 0;
    attr = (attr | add) & ~remove;
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &attr) == 0;
    close(fd);
    return ok;
}

// delfile running on a pseudo-terminal, answering its questions as they come.
struct Session {
    harness::Terminal term;
    pid_t pid = -1;
    // Never trimmed, so wait_for also finds text shown earlier; a question that appears twice
    // cannot be waited for twice.
    std::string seen; // everything the terminal showed so far

    explicit Session(const std::vector<std::string>& args)
    {
        Options o;
        o.terminal = &term;
        pid = harness::spawn(harness::program("delfile"), args, o);
    }
    // Waits (a few seconds at most) until the terminal has shown one of `texts`;
    // returns which one.
    size_t wait_for(const std::vector<std::string>& texts)
    {
        // Fifty rounds of 0.1 seconds. The search comes before the drain, so text already seen is
        // found at once.
        for (int i = 0; i < 50; ++i) {
            for (size_t k = 0; k < texts.size(); ++k)
                if (seen.find(texts[k]) != std::string::npos)
                    return k;
            seen += term.drain(0.1);
        }
        return texts.size();
    }
    void answer(const std::string& question, const std::string& reply)
    {
        // The reply goes out even when the wait ran out; it is left to the checks in the test to
        // notice.
        wait_for({question});
        term.write(reply);
    }
    int finish()
    {
        int status = harness::wait_for(pid);
        seen += term.drain(0.2);
        return status;
    }
};

// A file tree of `count` files in directories of 100.
void make_wide_tree(const TempDir& t, const std::string& top, int count)
{
    t.dir(top);
    // A count of 250 gives d0 and d1 with 100 files each and d2 with 50.
    for (int d = 0; d * 100 < count; ++d) {
        std::string dir = top + "/d" + std::to_string(d);
        t.dir(dir);
        for (int f = 0; f < 100 && d * 100 + f < count; ++f)
            t.file(dir + "/f" + std::to_string(f));
    }
}

// The cases share one directory and run in order, so none may remove "dir" or create "missing";
// the checks after the loop confirm it.
TEST(Delfile, OperandRules)
{
    TempDir t;
    t.dir("dir");
    t.symlink("/", "rootlink");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        // clang-format off
    } cases[] = {
        {{"-f"}, 0, ""},
        {{}, 64, USAGE},
        {{"-q", "x"}, 64, "delfile: illegal option -- q\n" + USAGE},
        {{t / "dir/.", ".."}, 1, "delfile: \".\" and \"..\" may not be removed\n"},
        {{"/"}, 1, "delfile: \"/\" may not be removed\n"},
        {{"-rf", "/"}, 1, "delfile: \"/\" may not be removed\n"},
        // Other names of the root directory are refused the same way.
        {{"-rf", "//", "///"}, 1, "delfile: \"/\" may not be removed\n"},
        {{"-rf", "/./.."}, 1, "delfile: \".\" and \"..\" may not be removed\n"},
        {{"-rf", t / "rootlink/"}, 1, "delfile: \"/\" may not be removed\n"},
        {{t / "dir"}, 1, "delfile: " + t / "dir" + ": is a directory\n"},
        {{"-rf", t / "missing"}, 0, ""},
        {{"-f", t / "missing"}, 0, ""},
        {{"-r", t / "missing"}, 1, "delfile: " + t / "missing" + ": No such file or directory\n"},
        {{t / "missing"}, 1, "delfile: " + t / "missing" + ": No such file or directory\n"},
        {{"-W", t / "dir"}, 1, "delfile: " + t / "dir" + ": File exists\n"},
        {{"-W", t / "missing"}, 1, "delfile: " + t / "missing" + ": Operation not supported\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The child really is given "/", with -rf too, so these cases rest on check_operands
        // dropping it before the walk.
        Result r = delfile(c.args);
        std::string line = c.args.empty() ? "" : c.args.back();
        EXPECT_EQ(r.status, c.status) << line;
        EXPECT_EQ(r.err, c.err) << line;
        EXPECT_EQ(r.out, "") << line;
    }
    EXPECT_TRUE(harness::is_dir("/etc"));
    EXPECT_TRUE(harness::is_dir(t / "dir"));
    EXPECT_FALSE(exists(t / "missing"));
}

// Dot names are refused before the root, whatever the order; the rest goes.
TEST(Delfile, DotNamesRefusedBeforeTheRoot)
{
    TempDir t;
    t.dir("a");
    t.file("v");
    Result r = delfile({"/", "a/.", "v"}, {.cwd = t.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "delfile: \".\" and \"..\" may not be removed\ndelfile: \"/\" may not be removed\n");
    EXPECT_FALSE(exists(t / "v"));
    EXPECT_TRUE(harness::is_dir(t / "a"));
}

TEST(Delfile, RemovesWhatItMayAndReportsTheRest)
{
    TempDir t;
    t.file("x");
    t.file("y");
    t.dir("empty");
    t.symlink(t / "y", "link");
    // The link comes before its target; the target's own line in the output shows that just the
    // link went first.
    Result r = delfile({"-v", t / "x", "..", t / "link", t / "y"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "delfile: \".\" and \"..\" may not be removed\n");
    EXPECT_EQ(r.out, t / "x" + "\n" + t / "link" + "\n" + t / "y" + "\n");
    EXPECT_FALSE(exists(t / "x") || exists(t / "y") || exists(t / "link"));

    // An empty name is no file: -f passes over it, and the rest of the tree
    // removal goes ahead.
    t.dir("tree");
    t.file("tree/f");
    t.file("z");
    r = delfile({"-rf", t / "tree", "", t / "z"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(t / "tree") || exists(t / "z"));
    // Dropping the empty name leaves no operands, and the program ends with success before opening
    // a walk.
    r = delfile({"-rf", ""});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    r = delfile({"-dv", t / "empty"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, t / "empty" + "\n");
    EXPECT_FALSE(exists(t / "empty"));
}

TEST(Delfile, UnlinkPersonality)
{
    TempDir t;
    t.file("one");
    t.file("two");
    t.dir("dir");
    const std::string unlink = harness::program("unlink");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
        // clang-format off
    } cases[] = {
        {{t / "one"}, 0, ""},
        {{"-f", t / "two"}, 64, "unlink: illegal option -- f\n" + USAGE},
        {{t / "two", t / "dir"}, 64, USAGE},
        {{}, 64, USAGE},
        {{t / "dir"}, 1, "unlink: " + t / "dir" + ": is a directory\n"},
        {{t / "one"}, 1, "unlink: " + t / "one" + ": No such file or directory\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        Result r = harness::run(unlink, c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
    }
    EXPECT_TRUE(exists(t / "two"));
}

TEST(Delfile, TreeRemovalInPostOrder)
{
    TempDir t;
    t.dir("tree");
    t.dir("tree/sub");
    t.file("tree/sub/f");
    t.symlink("/etc/passwd", "tree/sub/link");
    // Points back above the tree: following it would reach the test's own directory, which has to
    // survive.
    t.symlink(t.path(), "tree/up");
    Result r = delfile({"-rv", t / "tree"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto out = harness::lines(r.out);
    // Five entries: sub, f, link, up and tree itself. The order among neighbours comes from the
    // directory, so the test fixes just the last.
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out.back(), t / "tree");
    EXPECT_FALSE(exists(t / "tree"));
    EXPECT_TRUE(exists("/etc/passwd"));
    EXPECT_TRUE(harness::is_dir(t.path()));
}

TEST(Delfile, InteractiveAnswersFromPipe)
{
    TempDir t;
    t.file("keep");
    t.file("gone");
    Options o;
    // The first letter decides, so the second line counts as yes. The input is a pipe here, and -i
    // asks all the same.
    o.input = "n\ny and more\n";
    Result r = delfile({"-i", t / "keep", t / "gone"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "remove " + t / "keep" + "? remove " + t / "gone" + "? ");
    EXPECT_TRUE(exists(t / "keep"));
    EXPECT_FALSE(exists(t / "gone"));

    // Declining a directory keeps it and everything in it.
    t.dir("d");
    t.file("d/inner");
    // One answer is enough: a question about d/inner would show up in the error text.
    o.input = "n\n";
    r = delfile({"-ri", t / "d"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "remove " + t / "d" + "? ");
    EXPECT_TRUE(exists(t / "d/inner"));
}

TEST(Delfile, ProtectedFileQuestion)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    // Removing a file takes write permission on its directory, which NOBODY gets this way.
    chmod(t.path().c_str(), 0777);
    const std::string file = t.file("ro", "data", 0444);
    ASSERT_EQ(chown(file.c_str(), NOBODY, NOBODY), 0);
    // Mode 0444 without its type letter; an empty flag text leaves no extra space.
    const std::string question = "override r--r--r-- nobody/nogroup for " + file + "? ";

    harness::Terminal term;
    Options o;
    o.uid = NOBODY;
    o.terminal = &term;
    // Standard error stays separate, so r.err holds the question without the echoed answer.
    o.terminal_use = harness::TerminalUse::stdin_only;
    o.input = "n\n";
    Result r = delfile({file}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, question);
    EXPECT_TRUE(exists(file));

    // -P turns the question into an error: the program stops before reading the "n".
    r = delfile({"-P", file}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "delfile: " + file + ": -P was specified, but file is not writable\n");
    EXPECT_TRUE(exists(file));

    harness::Terminal fresh; // the refused run left its answer unread
    o.terminal = &fresh;
    o.input = "y\n";
    r = delfile({file}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, question);
    EXPECT_FALSE(exists(file));

    // Without a terminal nothing is asked.
    t.file("ro2", "", 0444);
    ASSERT_EQ(chown((t / "ro2").c_str(), NOBODY, NOBODY), 0);
    Options piped;
    piped.uid = NOBODY;
    piped.input = "n\n";
    r = delfile({t / "ro2"}, piped);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(t / "ro2"));
}

TEST(Delfile, ImmutableAndAppendOnlyFiles)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    const std::string immutable = t.file("immutable", "x");
    const std::string append = t.file("append", "x");
    if (!set_attributes(immutable, FS_IMMUTABLE_FL) || !set_attributes(append, FS_APPEND_FL))
        GTEST_SKIP() << "no inode attributes here";
    // Declared after t and so destroyed before it: the attributes come off while the files are
    // still there, even when an assertion ends the test early. Otherwise the files could not be
    // deleted.
    struct Cleanup {
        std::vector<std::string> files;
        ~Cleanup()
        {
            for (auto& f : files)
                set_attributes(f, 0, FS_IMMUTABLE_FL | FS_APPEND_FL);
        }
    } cleanup{{immutable, append}};

    harness::Terminal term;
    Options o;
    o.terminal = &term;
    o.terminal_use = harness::TerminalUse::stdin_only;
    o.input = "y\ny\n";
    Result r = delfile({immutable, append}, o);
    EXPECT_EQ(r.status, 1);
    // schg and sappnd are system flags, so even root is asked. clear_user_flags leaves them in
    // place, and both removals fail after a yes.
    EXPECT_EQ(r.err, "override rw-r--r-- root/root schg for " + immutable + "? delfile: " + immutable +
                         ": Operation not permitted\noverride rw-r--r-- root/root sappnd for " + append +
                         "? delfile: " + append + ": Operation not permitted\n");
    EXPECT_TRUE(exists(immutable));
    EXPECT_TRUE(exists(append));

    // In a tree the protected file stays and so do its parents.
    t.dir("tree");
    t.file("tree/plain");
    const std::string inner = t.file("tree/inner");
    ASSERT_TRUE(set_attributes(inner, FS_IMMUTABLE_FL));
    cleanup.files.push_back(inner);
    r = delfile({"-rf", t / "tree"});
    EXPECT_EQ(r.status, 1);
    // The walk meets the file before it comes back to its directory, which fixes the order of the
    // two messages.
    EXPECT_EQ(r.err,
              "delfile: " + inner + ": Operation not permitted\ndelfile: " + t / "tree" + ": Directory not empty\n");
    EXPECT_TRUE(exists(inner));
    EXPECT_FALSE(exists(t / "tree/plain"));
}

TEST(Delfile, BulkQuestion)
{
    struct Case {
        std::vector<std::string> files, dirs;
        std::vector<std::string> args;
        std::string input;
        // The whole expected error text. "maybe" and the empty line are no answers, so with the
        // final "N" the question appears three times; with no input at all the first question ends
        // in a no.
        std::string question;
        int status;
        bool removed;
        // clang-format off
    } cases[] = {
        {{"a", "b", "c"}, {}, {"-I", "a", "b", "c"}, "", "", 0, true},
        {{"a", "b", "c", "d"}, {}, {"-I", "a", "b", "c", "d"}, "y\n", "remove 4 files? ", 0, true},
        {{}, {"dir"}, {"-rI", "dir"}, "Y\n", "recursively remove dir? ", 0, true},
        {{"f"}, {"d1", "d2"}, {"-rI", "d1", "d2", "f"}, "n\n", "recursively remove 2 dirs and 1 file? ", 1, false},
        {{"f", "g"}, {"d1"}, {"-rI", "d1", "f", "g"}, "maybe\n\nN\n",
         "recursively remove d1 and 2 files? recursively remove d1 and 2 files? recursively remove d1 and 2 files? ",
         1, false},
        {{"a", "b", "c", "d"}, {}, {"-I", "a", "b", "c", "d"}, "", "remove 4 files? ", 1, false},
        {{"a", "b", "c", "d"}, {}, {"-I", "a", "b", "c", "d"}, "yes", "remove 4 files? ", 0, true},
    };
    // clang-format on
    for (const auto& c : cases) {
        TempDir t;
        for (const auto& d : c.dirs) {
            t.dir(d);
            t.file(d + "/inner");
        }
        for (const auto& f : c.files)
            t.file(f);
        Options o;
        o.cwd = t.path();
        o.input = c.input;
        Result r = delfile(c.args, o);
        const std::string what = testing::PrintToString(c.args) + " " + c.input;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.err, c.question) << what;
        for (const auto& f : c.files)
            EXPECT_EQ(exists(t / f), !c.removed) << what;
        for (const auto& d : c.dirs)
            EXPECT_EQ(exists(t / d), !c.removed) << what;
    }
}

TEST(Delfile, BulkQuestionOnceForLargeTree)
{
    TempDir t;
    make_wide_tree(t, "big", 5000);
    harness::Terminal term;
    Options o;
    o.terminal = &term;
    o.terminal_use = harness::TerminalUse::stdin_only;
    // A single answer serves 5000 files in 50 directories. Standard input is a terminal, so the
    // entries do pass through confirm_removal, which stays silent because they are writable and
    // carry no flags.
    o.input = "y\n";
    Result r = delfile({"-rI", t / "big"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "recursively remove " + t / "big" + "? ");
    EXPECT_FALSE(exists(t / "big"));
}

TEST(Delfile, OverwriteBeforeRemoval)
{
    TempDir t;
    const std::string file = t.file("secret", std::string(3000, 'S'));
    // The second name keeps the data readable after the first is gone, and the link count of 2
    // triggers the refusal without -f.
    ASSERT_EQ(link(file.c_str(), (t / "other").c_str()), 0);

    Result r = delfile({"-P", file});
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "delfile: " + file + " (inode " + std::to_string(st.st_ino) +
                         "): not overwritten due to multiple links\n");
    EXPECT_EQ(harness::read_file(t / "other"), std::string(3000, 'S'));

    r = delfile({"-Pf", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(file));
    // The third pass writes 0xff, so that is what remains.
    EXPECT_EQ(harness::read_file(t / "other"), std::string(3000, '\xff'));

    // Inside a tree, through the walk's descriptors.
    t.dir("tree");
    const std::string inner = t.file("tree/inner", std::string(5000, 'S'));
    ASSERT_EQ(link(inner.c_str(), (t / "copy").c_str()), 0);
    // With -f the walk is told to skip the status of files, so overwrite_file can look it up
    // itself through the walk's directory descriptor.
    r = delfile({"-rPf", t / "tree"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(exists(t / "tree"));
    EXPECT_EQ(harness::read_file(t / "copy"), std::string(5000, '\xff'));
}

TEST(Delfile, InformationRequestPrintsNextRemoval)
{
    TempDir t;
    t.file("a");
    t.file("b");
    Session run({"-i", t / "a", t / "b"});
    // The handler is installed before the first question, so after this wait the signal cannot
    // arrive too early and end the program.
    run.wait_for({"remove " + t / "a" + "? "});
    kill(run.pid, SIGUSR1);
    run.answer("remove " + t / "a" + "? ", "y\n");
    run.answer("remove " + t / "b" + "? ", "y\n");
    EXPECT_EQ(run.finish(), 0);
    // The leading newline tells a printed path from the question, where "remove " stands before
    // it; the terminal turns "\n" into "\r\n".
    EXPECT_NE(run.seen.find("\n" + t / "a" + "\r\n"), std::string::npos) << run.seen;
    EXPECT_EQ(run.seen.find("\n" + t / "b" + "\r\n"), std::string::npos) << run.seen;
    EXPECT_FALSE(exists(t / "a") || exists(t / "b"));
}

// A directory replaced by a link to elsewhere after the walk listed it (here
// while the question about it is open) is never entered.
TEST(Delfile, DirectorySwappedForLinkIsNotFollowed)
{
    TempDir t;
    t.dir("tree");
    t.dir("tree/sub");
    t.dir("outside");
    t.file("outside/precious", "keep");
    Session run({"-ri", t / "tree"});
    run.answer("remove " + t / "tree" + "? ", "y\n");
    run.wait_for({"remove " + t / "tree/sub" + "? "});
    // The question is open, so the walk has listed sub but not entered it yet.
    ASSERT_EQ(rename((t / "tree/sub").c_str(), (t / "moved").c_str()), 0);
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "tree/sub").c_str()), 0);
    run.term.write("y\n");
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.seen.find(t / "tree/sub: "), std::string::npos) << run.seen;
    EXPECT_EQ(run.seen.find("precious"), std::string::npos) << run.seen;
    EXPECT_EQ(harness::read_file(t / "outside/precious"), "keep");
}

TEST(Delfile, TreeFaultsReportedRestRemoved)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    chmod(t.path().c_str(), 0777);
    t.dir("tree");
    t.dir("tree/locked");
    t.file("tree/locked/f");
    t.dir("tree/ro");
    t.file("tree/ro/f");
    t.file("tree/plain");
    for (const char* p : {"tree", "tree/locked", "tree/locked/f", "tree/ro", "tree/ro/f", "tree/plain"})
        ASSERT_EQ(lchown((t / p).c_str(), NOBODY, NOBODY), 0);
    // Mode 0 makes locked unreadable, so it is reported as a whole and left. Mode 0555 lets ro be
    // listed but not changed: its file fails first, then ro, which is not empty.
    chmod((t / "tree/locked").c_str(), 0);
    chmod((t / "tree/ro").c_str(), 0555);
    Options o;
    o.uid = NOBODY;
    Result r = delfile({"-rf", t / "tree"}, o);
    chmod((t / "tree/locked").c_str(), 0755);
    chmod((t / "tree/ro").c_str(), 0755);
    EXPECT_EQ(r.status, 1);
    auto err = harness::lines(r.err);
    std::vector<std::string> expected = {
        "delfile: " + t / "tree" + ": Directory not empty",
        "delfile: " + t / "tree/locked" + ": Permission denied",
        "delfile: " + t / "tree/ro" + ": Directory not empty",
        "delfile: " + t / "tree/ro/f" + ": Permission denied",
    };
    // Neighbours come in directory order, which may vary, so both lists are sorted.
    std::sort(err.begin(), err.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(err, expected);
    EXPECT_FALSE(exists(t / "tree/plain"));
    EXPECT_TRUE(exists(t / "tree/locked/f"));
    EXPECT_TRUE(exists(t / "tree/ro/f"));
}

TEST(Delfile, FileVanishingMidWalk)
{
    TempDir t;
    t.dir("tree");
    t.file("tree/a");
    t.file("tree/b");
    Session run({"-ri", t / "tree"});
    run.answer("remove " + t / "tree" + "? ", "y\n");
    // Whichever comes first, remove the other one behind the walk's back.
    size_t first = run.wait_for({"tree/a? ", "tree/b? "});
    ASSERT_LT(first, 2u);
    // The other file has been listed but not yet asked about, so the walk still offers it after it
    // is gone.
    const std::string other = t / (first == 0 ? "tree/b" : "tree/a");
    ASSERT_EQ(unlink(other.c_str()), 0);
    run.term.write("y\n");
    run.answer("remove " + other + "? ", "y\n");
    // Without -f a missing file is a fault, yet the emptied tree still goes.
    EXPECT_EQ(run.finish(), 1);
    EXPECT_NE(run.seen.find("delfile: " + other + ": No such file or directory"), std::string::npos) << run.seen;
    EXPECT_FALSE(exists(t / "tree"));
}

TEST(Delfile, DeeperThanPathMax)
{
    TempDir t;
    int fd = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    // Each level adds 9 characters, about 27000 in all, far over the 4096 of PATH_MAX, so the tree
    // is built step by step through descriptors.
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(mkdirat(fd, "abcdefgh", 0755), 0);
        int next = openat(fd, "abcdefgh", O_RDONLY | O_DIRECTORY);
        close(openat(next, "file", O_CREAT | O_WRONLY, 0644));
        close(fd);
        fd = next;
    }
    close(fd);
    Result r = delfile({"-rf", t / "abcdefgh"});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 200);
    EXPECT_FALSE(exists(t / "abcdefgh"));
}

TEST(Delfile, StaysOnOneFileSystem)
{
    SKIP_UNLESS_ROOT();
    TempDir t;
    t.dir("tree");
    t.file("tree/here");
    t.dir("tree/mnt");
    const std::string mnt = t / "tree/mnt";
    Options o;
    o.before_exec = [mnt] {
        // Runs in the child before delfile starts. The private mount namespace keeps the tmpfs out
        // of sight of the parent and lets it vanish with the child; status 99 tells a failed setup
        // from a result of delfile.
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") < 0)
            _exit(99);
        close(open((mnt + "/there").c_str(), O_CREAT | O_WRONLY, 0644));
    };
    Result r = delfile({"-rfvx", t / "tree"}, o);
    ASSERT_NE(r.status, 99);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, t / "tree/here" + "\n");
    // -x keeps the walk out of the mount, and rmdir cannot remove a mount point, so its parent
    // stays too.
    EXPECT_EQ(r.err,
              "delfile: " + mnt + ": Device or resource busy\ndelfile: " + t / "tree" + ": Directory not empty\n");
}

// A walk that cannot climb back up (directories above the current one were
// moved away while it ran) leaves a tree behind: -f does not hide that.
TEST(Delfile, WalkThatCannotClimbBackFailsEvenWithForce)
{
    TempDir t;
    // Deeper than the walk keeps open, so the top levels are closed and
    // reopened on the way back; the leaf is wide enough to fill a pipe.
    std::string rel = "T";
    t.dir(rel);
    for (int i = 0; i < 40; ++i)
        t.dir(rel += "/c" + std::to_string(i));
    for (int i = 0; i < 600; ++i)
        t.file(rel + "/" + std::string(100, 'f') + std::to_string(i));
    // Standard output is a small pipe nobody reads at first: delfile -v
    // stops in the leaf until it is drained.
    const std::string fifo = t / "out";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened without blocking, since there is no writer yet. A reader must exist before the child
    // opens the pipe for writing, or that open would wait.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    fcntl(reader, F_SETPIPE_SZ, 4096);
    std::thread mover([&] {
        int queued = 0;
        // Waits up to about ten seconds for a full pipe, the sign that delfile is stuck in the
        // leaf.
        for (int i = 0; i < 1000 && queued < 4096; ++i) {
            usleep(10000);
            ioctl(reader, FIONREAD, &queued);
        }
        // The deeper level moves first; once c4 has moved, the path to c5 no longer exists.
        rename((t / "T/c0/c1/c2/c3/c4/c5").c_str(), (t / "moved5").c_str());
        rename((t / "T/c0/c1/c2/c3/c4").c_str(), (t / "moved4").c_str());
        // Blocking again, so the loop reads until delfile closes its end.
        fcntl(reader, F_SETFL, 0);
        char buf[65536];
        while (read(reader, buf, sizeof buf) > 0) { }
    });
    Result r = delfile({"-rfv", t / "T"}, {.stdout_file = fifo});
    mover.join();
    close(reader);
    EXPECT_EQ(r.status, 1);
    // T still exists, so any_exists is true and remove_tree reports the error in spite of -f.
    EXPECT_EQ(r.err, "delfile: fts_read: No such file or directory\n");
    EXPECT_TRUE(harness::is_dir(t / "T/c0/c1/c2/c3"));
}

// The walk sizes its descriptors to the limit it has.
TEST(Delfile, DeepTreeUnderALowDescriptorLimit)
{
    TempDir t;
    std::string rel = "deep";
    // Makes 40 levels, "deep" and 39 times "/d", twice the limit of 20 descriptors. rel ends one
    // step past the last one made, so its final "/d" is cut off for the file.
    for (int i = 0; i < 40; ++i, rel += "/d")
        t.dir(rel);
    t.file(rel.substr(0, rel.size() - 2) + "/f");
    Result r = delfile({"-r", t / "deep"}, {.limits = {{RLIMIT_NOFILE, 20}}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(t / "deep"));
}

TEST(Delfile, FailedOutputIsAnError)
{
    TempDir t;
    t.file("f");
    Options o;
    // Writes to this device fail for lack of space. The short line waits in the buffer, so the
    // error appears in finish, after the removal.
    o.stdout_file = "/dev/full";
    Result r = delfile({"-v", t / "f"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "delfile: stdout: No space left on device\n");
}

} // namespace
