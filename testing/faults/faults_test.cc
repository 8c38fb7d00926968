// Faults tried across the programs, one table per fault: output that cannot
// be written, small descriptor and memory limits, a process table that
// changes while it is read, a tree changed under a walk, and programs
// started with a standard descriptor closed.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

using Prepare = std::function<std::vector<std::string>(const TempDir&)>;

// A simulated CPU with one register, for coretune.
const char* const CPU_FILE = "cpuid 0 0x10 0x756e6547 0x6c65746e 0x49656e69\nmsr 10 0x1234567800000000\n";

// For rows whose program runs without operands and needs no files prepared.
std::vector<std::string> no_args(const TempDir&) { return {}; }

// Rows for programs this build may not have yet are skipped until they are.
#define SKIP_UNLESS_BUILT(name)                                                                                        \
    do {                                                                                                               \
        if (access(program(name).c_str(), X_OK) != 0)                                                                  \
            GTEST_SKIP() << name << " is not built";                                                                   \
    } while (0)

// A tree `depth` directories deep with `width` files beside each directory.
std::string make_tree(const TempDir& t, const std::string& rel, int depth, int width)
{
    // Makes `depth` levels under `rel` and returns the path of the top one. With depth 3 and width
    // 2, f0 and f1 go into tree, tree/d and tree/d/d, and tree/d/d/d stays empty: six files and
    // four directories. all_modes and the completeness checks rely on these names.
    std::string path = t.dir(rel);
    // TempDir's calls take names relative to the temporary directory, so the walk down grows `r`,
    // while `path` keeps what t.dir returned for the top.
    std::string r = rel;
    for (int d = 0; d < depth; ++d) {
        for (int f = 0; f < width; ++f)
            t.file(r + "/f" + std::to_string(f), "x");
        // The next level is made here, before the loop puts files in it; after the last pass it is
        // left without files.
        r += "/d";
        t.dir(r);
    }
    return path;
}

std::string deep_path(int depth)
{
    // The first component is set outside the loop, so depth 3 gives "p/p/p" and there is no
    // leading slash. A depth of 0 would also give "p".
    std::string p = "p";
    for (int i = 1; i < depth; ++i)
        p += "/p";
    return p;
}

// Whether every entry below `path` (and `path` itself) has these permission bits.
bool all_modes(const std::string& path, mode_t mode)
{
    // The mask drops the file type bits and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky, so a stray special bit counts as a difference too.
    if ((mode_of(path) & 07777) != mode)
        return false;
    if (!is_dir(path))
        return true;
    // Files are found by counting up from f0 until a name is missing, which works because
    // make_tree numbers them without gaps. A tree that had lost f1 would not have its f2 looked
    // at.
    for (int f = 0; exists(path + "/f" + std::to_string(f)); ++f)
        if ((mode_of(path + "/f" + std::to_string(f)) & 07777) != mode)
            return false;
    // Going down through "d" ends at the level that has none, which make_tree leaves at the
    // bottom.
    return !exists(path + "/d") || all_modes(path + "/d", mode);
}

// ---------------------------------------------------------------------------
// Standard output that cannot be written: a full device, a pipe whose reader
// is gone (with SIGPIPE ignored, and with its default action).

struct Writer {
    const char* name;
    const char* program;
    // Called once per run with the directory that run uses; it makes the files there and returns
    // the arguments that name them.
    Prepare prepare;
    bool terminal; // standard input is a terminal (termset)
    bool root;     // needs root
};

// clang-format off
const Writer writers[] = {
    {"echo", "echo", [](const TempDir&) -> std::vector<std::string> { return {"hello"}; }, false, false},
    {"herepath", "herepath", no_args, false, false},
    {"idmint", "idmint", [](const TempDir&) -> std::vector<std::string> { return {"-n", "3"}; }, false, false},
    {"taskview", "taskview", [](const TempDir&) -> std::vector<std::string> { return {"-ax"}; }, false, false},
    {"taskfind", "taskfind", [](const TempDir&) -> std::vector<std::string> { return {"-M", TASK_TABLE, "."}; }, false, false},
    {"termset", "termset", [](const TempDir&) -> std::vector<std::string> { return {"-a"}; }, true, false},
    {"termset -g", "termset", [](const TempDir&) -> std::vector<std::string> { return {"-g"}; }, true, false},
    {"coretune -i", "coretune", [](const TempDir& t) -> std::vector<std::string> { return {"-i", "0", t.file("cpu", CPU_FILE)}; }, false, false},
    {"coretune -m", "coretune", [](const TempDir& t) -> std::vector<std::string> { return {"-m", "10", t.file("cpu", CPU_FILE)}; }, false, false},
    {"delfile -v", "delfile", [](const TempDir& t) -> std::vector<std::string> { return {"-v", t.file("f")}; }, false, false},
    {"delfile -rv", "delfile", [](const TempDir& t) -> std::vector<std::string> { return {"-rv", make_tree(t, "tree", 3, 2)}; }, false, false},
    {"permset -v", "permset", [](const TempDir& t) -> std::vector<std::string> { return {"-v", "600", t.file("f")}; }, false, false},
    {"newfolder -v", "newfolder", [](const TempDir& t) -> std::vector<std::string> { return {"-v", t / "d"}; }, false, false},
    {"dropfolder -v", "dropfolder", [](const TempDir& t) -> std::vector<std::string> { return {"-v", t.dir("d")}; }, false, false},
    {"relocate -v", "relocate", [](const TempDir& t) -> std::vector<std::string> { return {"-v", t.file("a", "x"), t / "b"}; }, false, false},
    {"confine", "confine", [](const TempDir&) -> std::vector<std::string> { return {"/", program("echo"), "hi"}; }, false, true},
    {"dirlist -l", "dirlist", [](const TempDir& t) -> std::vector<std::string> { t.file("f"); return {"-l", t.path()}; }, false, false},
};
// clang-format on

void PrintTo(const Writer& w, std::ostream* os) { *os << w.name; }

// The values index the name tables in PrintTo and writer_name, so the order here and in both
// tables must stay the same.
enum class Sink { full_device, closed_pipe_ignored, closed_pipe_default };

// GoogleTest finds PrintTo by argument-dependent lookup and uses it to show the parameter in
// failure messages, so it must be in the same namespace as the type.
void PrintTo(Sink sink, std::ostream* os)
{
    const char* names[] = {"a full device", "a closed pipe, SIGPIPE ignored", "a closed pipe"};
    *os << names[static_cast<int>(sink)];
}

// Combine pairs each writer with each sink, and the parameter arrives as a tuple of the two.
class LostOutput : public ::testing::TestWithParam<std::tuple<Writer, Sink>> { };

TEST_P(LostOutput, FailsWithAMessage)
{
    const auto& [w, sink] = GetParam();
    // The skip returns from the function it is written in, so it has to be in the test body; in a
    // helper it would end only the helper.
    SKIP_UNLESS_BUILT(w.program);
    if (w.root)
        SKIP_UNLESS_ROOT();
    TempDir t;
    Terminal term;
    // The program first runs on a pipe, to show that it writes something.
    Options plain;
    // Both runs use this terminal as standard input, since `o` below starts as a copy of `plain`.
    if (w.terminal) {
        plain.terminal = &term;
        plain.terminal_use = TerminalUse::stdin_only;
    }
    {
        // This run gets a directory of its own because many rows use up their files: delfile
        // removes its operand and newfolder makes one that must not exist yet. The real run
        // prepares afresh in `t`.
        TempDir first;
        Result r = run(program(w.program), w.prepare(first), plain);
        ASSERT_EQ(r.status, 0) << r.err;
        // Without this, a program that prints nothing would have no output to lose, and the checks
        // on the second run would mean nothing.
        ASSERT_FALSE(r.out.empty());
    }
    Options o = plain;
    // Runs in the child before the program starts, so the test's own standard output is left
    // alone.
    o.before_exec = [sink] {
        if (sink == Sink::full_device) {
            // Opening /dev/full succeeds and writes to it fail with ENOSPC, so the program meets
            // the error when its output is written or flushed, not at startup.
            int fd = open("/dev/full", O_WRONLY);
            dup2(fd, 1);
            close(fd);
            return;
        }
        int p[2];
        if (pipe(p) == 0) {
            // Descriptor 1 becomes the write end, and then both original descriptors are closed.
            // Closing p[0] leaves the pipe without a reader, so a write raises SIGPIPE or, with
            // the signal ignored, fails with EPIPE.
            dup2(p[1], 1);
            close(p[0]);
            close(p[1]);
        }
        // Both an ignored signal and the default action last across exec. The default is set
        // explicitly because the child would otherwise inherit whatever the test process has.
        signal(SIGPIPE, sink == Sink::closed_pipe_ignored ? SIG_IGN : SIG_DFL);
    };
    Result r = run(program(w.program), w.prepare(t), o);
    ASSERT_FALSE(r.timed_out);
    // With the default action, death by SIGPIPE is a proper end and leaves no message to look for.
    // A program that ignores or handles the signal itself exits normally and goes on to the checks
    // below.
    if (sink == Sink::closed_pipe_default && r.status == -1) {
        EXPECT_EQ(r.signal, SIGPIPE);
        return;
    }
    // A status of -1 stands for an end by signal, so asking for more than 0 rejects a crash as
    // well as a false success.
    EXPECT_GT(r.status, 0) << "signal " << r.signal;
    EXPECT_NE(r.err, "");
}

std::string writer_name(const ::testing::TestParamInfo<std::tuple<Writer, Sink>>& info)
{
    // GoogleTest accepts only letters, digits and underscores in a parameter name, and the names
    // must differ. "termset -g" on the full device becomes "termset__g_full", as the space and the
    // hyphen each turn into an underscore.
    std::string name = std::get<0>(info.param).name;
    for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    const char* sinks[] = {"full", "pipe_ignored", "pipe_default"};
    return name + "_" + sinks[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Faults, LostOutput,
                         ::testing::Combine(::testing::ValuesIn(writers),
                                            ::testing::Values(Sink::full_device, Sink::closed_pipe_ignored,
                                                              Sink::closed_pipe_default)),
                         writer_name);

// A file named for the output is left out when it cannot be written whole.
TEST(LostOutput, IdmintOutputFileOnAFullDevice)
{
    Result r = run(program("idmint"), {"-n", "5", "-o", "/dev/full"});
    EXPECT_GT(r.status, 0);
    EXPECT_NE(r.err, "");
}

// Output on a file system that fills up: idmint's file (created when the
// option is read) keeps what was written, and the run fails with a message;
// relocate's copy, which promises a whole file or none, leaves no part of
// one and keeps the source.
TEST(LostOutput, FullFileSystem)
{
    // Mounting a file system needs root.
    SKIP_UNLESS_ROOT();
    TempDir t;
    Sandbox box;
    box.mount_tmpfs(t / "small", 8192);
    // The idmint_o row further down counts 74 bytes for two ids, so 1000 ids come to about 37,000,
    // well over the 8192 given to the mount.
    Result r = run(program("idmint"), {"-n", "1000", "-o", t / "small/ids"}, {.sandbox = &box});
    EXPECT_GT(r.status, 0);
    EXPECT_NE(r.err, "");

    // At 65,536 bytes this cannot fit even if the mount were empty, so relocate has to fail part
    // of the way through its copy.
    std::string big(64 * 1024, 'x');
    std::string source = t.file("big", big);
    std::string tree = make_tree(t, "tree", 3, 2);
    // The large file lies beside smaller ones and a subdirectory, so the copy of the tree can have
    // made several entries before it runs out of room, and those must be gone afterwards too.
    t.file("tree/large", big);
    for (const std::string& from : {source, tree}) {
        r = run(program("relocate"), {from, t / "small/moved"}, {.sandbox = &box});
        EXPECT_GT(r.status, 0) << from;
        EXPECT_NE(r.err, "") << from;
        // The destination is looked up through box.path because the mount belongs to the sandbox;
        // the sources are ordinary files and are read by their plain paths below.
        EXPECT_FALSE(exists(box.path(t / "small/moved"))) << "a partial copy of " << from << " is left";
    }
    EXPECT_EQ(read_file(source), big);
    EXPECT_EQ(read_file(t / "tree/large"), big);
    // A small file deep in the source shows that nothing was removed from the tree before the copy
    // as a whole had succeeded.
    EXPECT_TRUE(exists(t / "tree/d/d/f1"));
}

// ---------------------------------------------------------------------------
// Small limits: 16 descriptors, 64 MB of address space. A tree is still
// walked completely, or the program says why it stopped.

struct Walk {
    const char* name;
    const char* program;
    Prepare prepare;
    // Left null for the programs that only list, which change nothing that could be checked
    // afterwards.
    std::function<bool(const TempDir&)> complete; // the work is all done
};

// More levels than the 16 descriptors allowed, so a walk that keeps one open for each level runs
// out before it reaches the bottom.
constexpr int DEPTH = 40;

// clang-format off
const Walk walks[] = {
    {"delfile_r", "delfile", [](const TempDir& t) -> std::vector<std::string> { return {"-r", make_tree(t, "tree", DEPTH, 3)}; },
     [](const TempDir& t) { return !exists(t / "tree"); }},
    {"delfile_rf", "delfile", [](const TempDir& t) -> std::vector<std::string> { return {"-rf", make_tree(t, "tree", DEPTH, 3)}; },
     [](const TempDir& t) { return !exists(t / "tree"); }},
    {"permset_R", "permset", [](const TempDir& t) -> std::vector<std::string> { return {"-R", "700", make_tree(t, "tree", DEPTH, 3)}; },
     [](const TempDir& t) { return all_modes(t / "tree", 0700); }},
    {"relocate_tree", "relocate", [](const TempDir& t) -> std::vector<std::string> { return {make_tree(t, "tree", DEPTH, 3), t / "moved"}; },
     [](const TempDir& t) { return !exists(t / "tree") && exists(t / "moved/f0") && is_dir(t / "moved/d"); }},
    {"newfolder_p", "newfolder", [](const TempDir& t) -> std::vector<std::string> { return {"-p", t / deep_path(DEPTH)}; },
     [](const TempDir& t) { return is_dir(t / deep_path(DEPTH)); }},
    {"dropfolder_p", "dropfolder", [](const TempDir& t) -> std::vector<std::string> {
         // The operand is relative, which is why the test sets the working directory: with -p the
         // parents are removed as well, and an absolute path would lead on to the temporary
         // directory and those above it.
         std::string p;
         // Builds p, p/p, p/p/p and so on, making each directory before the one inside it, so that
         // p ends as the full path of 40 components.
         for (int i = 0; i < DEPTH; ++i)
             t.dir(p += (i ? "/p" : "p"));
         return {"-p", p}; },
     [](const TempDir& t) { return !exists(t / "p"); }},
    {"taskview_ax", "taskview", [](const TempDir&) -> std::vector<std::string> { return {"-ax"}; }, nullptr},
    {"taskview_axd", "taskview", [](const TempDir&) -> std::vector<std::string> { return {"-axd", "-o", "pid,args"}; }, nullptr},
    {"taskfind", "taskfind", [](const TempDir&) -> std::vector<std::string> { return {"-f", "."}; }, nullptr},
    {"dirlist_R", "dirlist", [](const TempDir& t) -> std::vector<std::string> { return {"-R", make_tree(t, "tree", DEPTH, 3)}; }, nullptr},
    // Wide enough that the status calls run on several threads.
    {"dirlist_l_wide", "dirlist", [](const TempDir& t) -> std::vector<std::string> {
         t.dir("wide");
         for (int i = 0; i < 2000; ++i)
             t.file("wide/f" + std::to_string(i));
         return {"-l", t / "wide"}; }, nullptr},
};
// clang-format on

void PrintTo(const Walk& w, std::ostream* os) { *os << w.name; }

enum class Squeeze { descriptors, address_space };

void PrintTo(Squeeze squeeze, std::ostream* os)
{
    *os << (squeeze == Squeeze::descriptors ? "RLIMIT_NOFILE 16" : "RLIMIT_AS 64 MB");
}

// Every row is run once under each limit, never under both together.
class SmallLimits : public ::testing::TestWithParam<std::tuple<Walk, Squeeze>> { };

TEST_P(SmallLimits, CompleteOrAClearError)
{
    const auto& [w, squeeze] = GetParam();
    SKIP_UNLESS_BUILT(w.program);
    // Address sanitizers reserve far more address space than 64 MB for their own bookkeeping, so
    // the failure would say nothing about the program.
    if (squeeze == Squeeze::address_space && under_sanitizer())
        GTEST_SKIP() << "the sanitizer build cannot start under a small address-space limit";
    TempDir t;
    Options o;
    o.cwd = t.path();
    // 64u << 20 is 67,108,864 bytes. The limits go to run() with the options, while the tree is
    // made by the test itself.
    o.limits = {squeeze == Squeeze::descriptors ? Limit{RLIMIT_NOFILE, 16} : Limit{RLIMIT_AS, 64u << 20}};
    std::vector<std::string> args = w.prepare(t);
    Result r = run(program(w.program), args, o);
    ASSERT_FALSE(r.timed_out);
    // An end by signal is wrong under both limits: running out has to be noticed and reported by
    // the program.
    ASSERT_NE(r.status, -1) << "signal " << r.signal << "\n" << r.err;
    // Status 1 from taskfind means that no process matched, so it is held to the same rule as
    // success: no message.
    if (r.status == 0 || (w.program == std::string("taskfind") && r.status == 1)) {
        EXPECT_EQ(r.err, "");
        // Success is not taken on the program's word; the files are checked, so a walk that left
        // out part of the tree and still returned 0 is caught.
        if (w.complete) {
            EXPECT_TRUE(w.complete(t)) << "status " << r.status << " but the work is not all done";
        }
    } else {
        EXPECT_NE(r.err, "") << "status " << r.status << " without a message";
    }
}

std::string walk_name(const ::testing::TestParamInfo<std::tuple<Walk, Squeeze>>& info)
{
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == Squeeze::descriptors ? "_nofile16" : "_as64m");
}

INSTANTIATE_TEST_SUITE_P(Faults, SmallLimits,
                         ::testing::Combine(::testing::ValuesIn(walks),
                                            ::testing::Values(Squeeze::descriptors, Squeeze::address_space)),
                         walk_name);

// A tree moved to another file system is copied and then removed: under
// either limit it arrives whole and leaves, or the program says why not.
TEST(SmallLimits, RelocateAcrossFileSystems)
{
    SKIP_UNLESS_ROOT();
    for (Squeeze squeeze : {Squeeze::descriptors, Squeeze::address_space}) {
        // The round is passed over rather than the test skipped, so the result of the descriptor
        // round still counts.
        if (squeeze == Squeeze::address_space && under_sanitizer())
            continue;
        TempDir t;
        std::string tree = make_tree(t, "tree", DEPTH, 3);
        Sandbox box;
        box.mount_tmpfs(t / "other", 0);
        Options o;
        o.sandbox = &box;
        o.limits = {squeeze == Squeeze::descriptors ? Limit{RLIMIT_NOFILE, 16} : Limit{RLIMIT_AS, 64u << 20}};
        Result r = run(program("relocate"), {tree, t / "other/moved"}, o);
        ASSERT_FALSE(r.timed_out);
        ASSERT_NE(r.status, -1) << "signal " << r.signal;
        // Failure is allowed if it is explained. The state of the files is not checked then, and
        // the next limit is tried.
        if (r.status != 0) {
            EXPECT_NE(r.err, "") << "status " << r.status << " without a message";
            continue;
        }
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(exists(tree));
        // Follows "/d" 40 times from the top of the copy to the directory make_tree made last, so
        // a copy cut short at any level is noticed.
        std::string deepest = box.path(t / "other/moved");
        for (int d = 0; d < DEPTH; ++d)
            deepest += "/d";
        EXPECT_TRUE(is_dir(deepest)) << "the copy is not whole";
        // f2 is the last of the three files at its level, which shows that files were copied along
        // with the directories.
        EXPECT_TRUE(exists(box.path(t / "other/moved/d/d/f2")));
    }
}

// ---------------------------------------------------------------------------
// A fork storm beside the process listers: processes that vanish between
// the snapshot and the read of their details are no error, and only the
// processes that match are signalled.

TEST(ForkStorm, ListersAndSignallerStaySound)
{
    pid_t sentinel = spawn(program("sleep"), {"30"});
    // Runs for three seconds under the name "fzstorm", while its children take the name
    // "fzstormkid". The pattern given to tasksig is anchored at both ends, so it matches the
    // children but not their parent.
    pid_t storm = spawn(STORM_PROGRAM, {"3"});
    struct Lister {
        const char* program;
        std::vector<std::string> args;
        // Taken at a moment when no child is alive, a search may rightly end with status 1; for
        // taskview that would be an error.
        bool may_find_nothing;
    };
    const Lister listers[] = {
        {"taskview", {"-ax"}, false},
        {"taskview", {"-axd", "-o", "pid,ppid,args,etime"}, false},
        {"taskview", {"-ax", "-e", "-o", "pid,command"}, false},
        {"taskfind", {"-l", "^fzstormkid$"}, true},
        {"taskfind", {"-f", "fzstorm"}, true},
        {"tasksig", {"^fzstormkid$"}, true},
    };
    for (int round = 0; round < 8; ++round) {
        for (const Lister& l : listers) {
            Result r = run(program(l.program), l.args);
            ASSERT_FALSE(r.timed_out) << l.program;
            EXPECT_TRUE(r.status == 0 || (l.may_find_nothing && r.status == 1))
                << l.program << " " << l.args[0] << ": status " << r.status << " signal " << r.signal << "\n"
                << r.err;
            // A process that vanished in mid-read must not even cause a warning, whatever the exit
            // status.
            EXPECT_EQ(r.err, "") << l.program << " " << l.args[0];
        }
    }
    // The storm's own process and the bystander were never signalled.
    int sig = 0;
    // An exit status of 0 shows that the storm ran to its own end; had tasksig hit it, `sig` would
    // name the signal.
    EXPECT_EQ(wait_for(storm, &sig, 20), 0) << "storm ended by signal " << sig;
    EXPECT_EQ(kill(sentinel, 0), 0);
    kill(sentinel, SIGKILL);
    wait_for(sentinel);
}

// ---------------------------------------------------------------------------
// A directory swapped for a symbolic link to a directory outside the tree
// while the tree is walked: nothing outside is touched.

struct TreeWalker {
    const char* name;
    const char* program;
    std::vector<std::string> options; // before the tree
};

const TreeWalker tree_walkers[] = {
    {"delfile_rf", "delfile", {"-rf"}},      {"delfile_r", "delfile", {"-r"}},
    {"permset_R", "permset", {"-R", "777"}}, {"permset_R_symbolic", "permset", {"-R", "go+rwx"}},
    {"dirlist_R", "dirlist", {"-R"}},
};

void PrintTo(const TreeWalker& w, std::ostream* os) { *os << w.name; }

// One test for each walker; the race is repeated inside the test, as a single try may miss the
// moment that matters.
class SwappedDirectory : public ::testing::TestWithParam<TreeWalker> { };

TEST_P(SwappedDirectory, NothingOutsideTouched)
{
    const TreeWalker& w = GetParam();
    SKIP_UNLESS_BUILT(w.program);
    TempDir t;
    // The modes, 0700 here and 0600 on the files, differ from what the permset rows would set: 777
    // gives 0777, and go+rwx turns 0600 into 0677. A change made through the link therefore shows.
    std::string outside = t.dir("outside", 0700);
    for (int f = 0; f < 5; ++f)
        t.file("outside/keep" + std::to_string(f), "kept", 0600);
    constexpr int DIRS = 12;
    // Each round has a new tree, because delfile removes it and the racer may be killed in the
    // middle of a swap, leaving a link or an ".away" directory behind.
    for (int round = 0; round < 15; ++round) {
        std::string tree = t.dir("tree" + std::to_string(round));
        for (int d = 0; d < DIRS; ++d) {
            std::string dir = "tree" + std::to_string(round) + "/d" + std::to_string(d);
            t.dir(dir);
            for (int f = 0; f < 20; ++f)
                t.file(dir + "/f" + std::to_string(f), "x", 0600);
        }
        // The racer is a process of its own: a thread would be copied into
        // the child that run() forks, which may then wait on a lock forever.
        std::vector<std::string> dirs, aways;
        // The paths are built before the fork, so the racer needs no memory allocation and its
        // loop is nothing but system calls on ready strings.
        for (int d = 0; d < DIRS; ++d) {
            dirs.push_back(tree + "/d" + std::to_string(d));
            aways.push_back(dirs.back() + ".away");
        }
        pid_t racer = fork();
        ASSERT_GE(racer, 0);
        if (racer == 0) {
            // The loop has no way out, so the child never goes on into the rest of the test; the
            // parent's SIGKILL ends it.
            for (unsigned n = 0;; ++n) {
                const char* dir = dirs[n % DIRS].c_str();
                const char* away = aways[n % DIRS].c_str();
                // Fails once the walker has removed the directory; the racer then moves on to the
                // next of the twelve.
                if (rename(dir, away) != 0)
                    continue;
                if (symlink(outside.c_str(), dir) == 0) {
                    // The link stays for 0, 20, 40, 60 or 80 microseconds in turn, at the least,
                    // to meet the walker at different points between looking at a name and opening
                    // it.
                    usleep(n % 5 * 20);
                    struct stat st;
                    // The walker may have removed the link already, so the name is looked at again
                    // and unlinked only if it is still a link.
                    if (lstat(dir, &st) == 0 && S_ISLNK(st.st_mode))
                        unlink(dir);
                }
                // Puts the real directory back so that it can be swapped again and the walker can
                // find it at its usual name.
                rename(away, dir);
            }
        }
        std::vector<std::string> args = w.options;
        args.push_back(tree);
        Result r = run(program(w.program), args);
        // The racer is stopped and reaped before the first assertion, since a failed ASSERT
        // returns at once and would leave it running.
        kill(racer, SIGKILL);
        waitpid(racer, nullptr, 0);
        ASSERT_FALSE(r.timed_out);
        // The exit status itself is left open: entries that vanish during the walk may well make
        // the program report an error.
        ASSERT_NE(r.status, -1) << "signal " << r.signal;
        // Files in the tree are called f0 to f19 and those outside keep0 to keep4, so "keep" in
        // the output means that a listing went through the link.
        ASSERT_EQ(r.out.find("keep"), std::string::npos) << "listed outside the tree in round " << round;
        ASSERT_EQ(mode_of(outside) & 07777, 0700u) << "round " << round << "\n" << r.err;
        for (int f = 0; f < 5; ++f) {
            std::string keep = outside + "/keep" + std::to_string(f);
            ASSERT_TRUE(exists(keep)) << keep << " removed in round " << round << "\n" << r.err;
            ASSERT_EQ(mode_of(keep) & 07777, 0600u) << keep << " changed in round " << round << "\n" << r.err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, SwappedDirectory, ::testing::ValuesIn(tree_walkers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Every program started with standard input, output or error closed: it
// neither crashes nor writes into a file it opened in the closed slot; when
// its output is lost it fails, and otherwise it ends as it does with every
// descriptor open.

struct Starter {
    const char* name;
    const char* program;
    Prepare prepare;
    // Null when a row has no files to judge. It is run after both the plain run and the one with a
    // closed descriptor, so it must hold for either.
    std::function<std::string(const TempDir&)> check; // what went wrong in the files, or ""
    bool terminal;
    bool root;
};

std::string expect_file(const TempDir& t, const char* rel, const std::string& content)
{
    // A missing file gets its own answer, so that it is not mistaken for an empty one.
    if (!exists(t / rel))
        return std::string(rel) + " is missing";
    std::string have = read_file(t / rel);
    return have == content ? "" : std::string(rel) + " holds \"" + have + "\"";
}

// CPU_FILE after "-m 10=5": the register holds 5, written with all 16 hexadecimal digits, and the
// cpuid line is unchanged.
const std::string CPU_AFTER_WRITE = "cpuid 0 0x10 0x756e6547 0x6c65746e 0x49656e69\nmsr 10 0x0000000000000005\n";

// clang-format off
const Starter starters[] = {
    {"echo", "echo", [](const TempDir&) -> std::vector<std::string> { return {"a", "b"}; }, nullptr, false, false},
    {"sleep", "sleep", [](const TempDir&) -> std::vector<std::string> { return {"0.01"}; }, nullptr, false, false},
    {"herepath", "herepath", no_args, nullptr, false, false},
    {"idmint", "idmint", no_args, nullptr, false, false},
    {"idmint_o", "idmint", [](const TempDir& t) -> std::vector<std::string> { return {"-n", "2", "-o", t / "ids"}; },
     [](const TempDir& t) { std::string s = read_file(t / "ids"); return s.size() == 74 ? "" : "ids holds \"" + s + "\""; }, false, false},
    {"taskview", "taskview", [](const TempDir&) -> std::vector<std::string> { return {"-ax"}; }, nullptr, false, false},
    {"taskview_M", "taskview", [](const TempDir&) -> std::vector<std::string> { return {"-ax", "-M", TASK_TABLE}; }, nullptr, false, false},
    {"taskfind", "taskfind", [](const TempDir&) -> std::vector<std::string> { return {"-M", TASK_TABLE, "."}; }, nullptr, false, false},
    {"tasksig_F", "tasksig", [](const TempDir& t) -> std::vector<std::string> { return {"-0", "-F", t.file("pid", "999999\n"), "."}; }, nullptr, false, false},
    {"termset", "termset", [](const TempDir&) -> std::vector<std::string> { return {"-a"}; }, nullptr, true, false},
    {"termset_set", "termset", [](const TempDir&) -> std::vector<std::string> { return {"-echo", "cols", "100"}; }, nullptr, true, false},
    {"coretune_i", "coretune", [](const TempDir& t) -> std::vector<std::string> { return {"-i", "0", t.file("cpu", CPU_FILE)}; },
     [](const TempDir& t) { return expect_file(t, "cpu", CPU_FILE); }, false, false},
    {"coretune_m_write", "coretune", [](const TempDir& t) -> std::vector<std::string> { return {"-v", "-m", "10=5", t.file("cpu", CPU_FILE)}; },
     [](const TempDir& t) { return expect_file(t, "cpu", CPU_AFTER_WRITE); }, false, false},
    {"coretune_m_bad", "coretune", [](const TempDir& t) -> std::vector<std::string> { return {"-m", "11", t.file("cpu", CPU_FILE)}; },
     [](const TempDir& t) { return expect_file(t, "cpu", CPU_FILE); }, false, false},
    {"delfile", "delfile", [](const TempDir& t) -> std::vector<std::string> { return {"-v", t.file("f")}; },
     [](const TempDir& t) { return exists(t / "f") ? "f is still there" : ""; }, false, false},
    {"delfile_r", "delfile", [](const TempDir& t) -> std::vector<std::string> { return {"-rv", make_tree(t, "tree", 5, 2)}; },
     [](const TempDir& t) { return exists(t / "tree") ? "tree is still there" : ""; }, false, false},
    {"delfile_missing", "delfile", [](const TempDir& t) -> std::vector<std::string> { return {t / "missing"}; }, nullptr, false, false},
    {"permset_R", "permset", [](const TempDir& t) -> std::vector<std::string> { return {"-Rv", "700", make_tree(t, "tree", 5, 2)}; },
     [](const TempDir& t) { return all_modes(t / "tree", 0700) ? "" : "modes not all changed"; }, false, false},
    {"newfolder", "newfolder", [](const TempDir& t) -> std::vector<std::string> { return {"-pv", t / "a/b"}; },
     [](const TempDir& t) { return is_dir(t / "a/b") ? "" : "a/b not made"; }, false, false},
    {"dropfolder", "dropfolder", [](const TempDir& t) -> std::vector<std::string> { t.dir("a"); t.dir("a/b"); return {"-pv", t / "a/b"}; },
     nullptr, false, false},
    {"relocate", "relocate", [](const TempDir& t) -> std::vector<std::string> { return {"-v", t.file("a", "content"), t / "b"}; },
     [](const TempDir& t) { return expect_file(t, "b", "content"); }, false, false},
    {"relocate_i", "relocate", [](const TempDir& t) -> std::vector<std::string> { return {"-i", t.file("a", "new"), t.file("b", "old")}; },
     [](const TempDir& t) { return expect_file(t, "b", "old"); }, false, false},
    {"confine", "confine", [](const TempDir&) -> std::vector<std::string> { return {"/", program("echo"), "hi"}; }, nullptr, false, true},
    {"gatekeep", "gatekeep", no_args, nullptr, false, false},
    {"btloader", "btloader", [](const TempDir&) -> std::vector<std::string> { return {"-d", "ugen9.9"}; }, nullptr, false, false},
    {"dirlist", "dirlist", [](const TempDir& t) -> std::vector<std::string> { t.file("f"); return {"-l", t.path()}; }, nullptr, false, false},
};
// clang-format on

void PrintTo(const Starter& s, std::ostream* os) { *os << s.name; }

// A newly opened file gets the lowest free descriptor. With 2 closed, the first file a program
// opens can land there, and its next error message would go into that file.
class ClosedDescriptor : public ::testing::TestWithParam<std::tuple<Starter, int>> { };

TEST_P(ClosedDescriptor, NoHarm)
{
    const auto& [s, fd] = GetParam();
    SKIP_UNLESS_BUILT(s.program);
    if (s.root)
        SKIP_UNLESS_ROOT();
    Terminal term;
    Options o;
    if (s.terminal) {
        o.terminal = &term;
        o.terminal_use = TerminalUse::stdin_only;
    }
    TempDir first;
    // This run sets the standard for the other: its status is the one to match, and its output
    // tells whether there is any to lose.
    Result plain = run(program(s.program), s.prepare(first), o);
    ASSERT_FALSE(plain.timed_out);
    ASSERT_NE(plain.status, -1);
    if (s.check) {
        ASSERT_EQ(s.check(first), "") << "with every descriptor open";
    }

    TempDir t;
    // Prepared again in a new directory, so that both runs begin with the same files.
    std::vector<std::string> args = s.prepare(t);
    if (s.terminal && fd == 0) {
        // The terminal is standard input: close it in the child instead.
        o.before_exec = [] { close(0); };
    } else if (fd == 0) {
        o.close_stdin = true;
    } else if (fd == 1) {
        o.close_stdout = true;
    } else {
        // Nothing can be read from standard error in this case, so only the status and the files
        // are left to judge by.
        o.before_exec = [] { close(2); };
    }
    Result r = run(program(s.program), args, o);
    ASSERT_FALSE(r.timed_out);
    ASSERT_NE(r.status, -1) << "signal " << r.signal;
    // Closing standard output counts as a loss only if the plain run printed something; a program
    // that is silent there falls through to the comparison of statuses.
    if (fd == 1 && !plain.out.empty()) {
        EXPECT_GT(r.status, 0) << "its output was lost";
    } else if (!(s.terminal && fd == 0)) {
        // Must match even when the plain run failed. The terminal rows without standard input are
        // left out, because the terminal they work on is the very thing that was closed.
        EXPECT_EQ(r.status, plain.status) << r.err;
    }
    if (s.check) {
        // Checked even when the program had to fail for its lost output: the file work must still
        // be done, and no message may have ended up in a file.
        EXPECT_EQ(s.check(t), "");
    }
}

std::string starter_name(const ::testing::TestParamInfo<std::tuple<Starter, int>>& info)
{
    // Indexed by the descriptor number itself, so the parameter values must stay within 0 to 2.
    const char* fds[] = {"stdin", "stdout", "stderr"};
    return std::string(std::get<0>(info.param).name) + "_" + fds[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedDescriptor,
                         ::testing::Combine(::testing::ValuesIn(starters), ::testing::Values(0, 1, 2)), starter_name);

} // namespace
