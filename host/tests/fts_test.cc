#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "host/fchmod.h"
#include "host/fts.h"

namespace {

using Visit = std::function<void(host::FTS*, host::FTSENT*)>;

const char* info_name(int info)
{
    static const char* names[] = {"?", "D",    "DC", "DEFAULT", "DNR", "DOT",    "DP", "ERR",
                                  "F", "INIT", "NS", "NSOK",    "SL",  "SLNONE", "W"};
    return info >= 0 && info <= 14 ? names[info] : "?";
}

int compare_names(const host::FTSENT** a, const host::FTSENT** b)
{
    return std::string((*a)->fts_name).compare((*b)->fts_name);
}

// Walks `paths` and returns one "INFO path" line per entry (paths relative
// to base), calling `visit` on each entry first.
std::vector<std::string> walk(const std::string& base, std::vector<std::string> paths, int options,
                              const Visit& visit = nullptr)
{
    std::vector<char*> argv;
    for (auto& p : paths)
        argv.push_back(p.data());
    argv.push_back(nullptr);
    host::FTS* sp = host::fts_open(argv.data(), options, compare_names);
    EXPECT_NE(sp, nullptr);
    std::vector<std::string> seen;
    while (host::FTSENT* p = host::fts_read(sp)) {
        if (visit)
            visit(sp, p);
        std::string path = p->fts_path;
        if (path.compare(0, base.size() + 1, base + "/") == 0)
            path = path.substr(base.size() + 1);
        seen.push_back(std::string(info_name(p->fts_info)) + " " + path);
    }
    EXPECT_EQ(errno, 0);
    host::fts_close(sp);
    return seen;
}

int open_descriptors()
{
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// A chain of `depth` directories named "dddddddd" below `top`, made
// relative to descriptors since the full path outgrows PATH_MAX.
void make_chain(const std::string& top, int depth)
{
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(mkdirat(fd, "dddddddd", 0755), 0);
        int next = openat(fd, "dddddddd", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    close(openat(fd, "leaf", O_CREAT | O_WRONLY, 0644));
    close(fd);
}

TEST(Fts, PhysicalWalkOrderAndKinds)
{
    harness::TempDir t;
    t.dir("top");
    t.dir("top/sub");
    t.file("top/sub/f", "x");
    t.file("top/a");
    t.symlink("a", "top/link");
    t.symlink("nowhere", "top/dangling");
    const std::string top = t / "top";
    EXPECT_EQ(walk(t.path(), {top}, host::FTS_PHYSICAL),
              (std::vector<std::string>{"D top", "F top/a", "SL top/dangling", "SL top/link", "D top/sub",
                                        "F top/sub/f", "DP top/sub", "DP top"}));
    EXPECT_EQ(walk(t.path(), {top, t / "missing"}, host::FTS_LOGICAL),
              (std::vector<std::string>{"NS missing", "D top", "F top/a", "SLNONE top/dangling", "F top/link",
                                        "D top/sub", "F top/sub/f", "DP top/sub", "DP top"}));
    EXPECT_EQ(walk(t.path(), {top + "/sub"}, host::FTS_PHYSICAL | host::FTS_NOSTAT),
              (std::vector<std::string>{"D top/sub", "NSOK top/sub/f", "DP top/sub"}));
}

TEST(Fts, SkipGivesPostOrderWithoutContents)
{
    harness::TempDir t;
    t.dir("d");
    t.dir("d/skip");
    t.file("d/skip/hidden");
    auto seen = walk(t.path(), {t / "d"}, host::FTS_PHYSICAL, [](host::FTS* sp, host::FTSENT* p) {
        if (p->fts_info == host::FTS_D && std::string(p->fts_name) == "skip")
            host::fts_set(sp, p, host::FTS_SKIP);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"D d", "D d/skip", "DP d/skip", "DP d"}));
}

TEST(Fts, FollowsOperandLinksOnlyWhenAsked)
{
    harness::TempDir t;
    t.dir("real");
    t.file("real/f");
    t.symlink("real", "link");
    t.symlink(".", "real/loop");
    EXPECT_EQ(walk(t.path(), {t / "link"}, host::FTS_PHYSICAL), (std::vector<std::string>{"SL link"}));
    EXPECT_EQ(walk(t.path(), {t / "link"}, host::FTS_PHYSICAL | host::FTS_COMFOLLOW),
              (std::vector<std::string>{"D link", "F link/f", "SL link/loop", "DP link"}));
    EXPECT_EQ(walk(t.path(), {t / "link"}, host::FTS_LOGICAL),
              (std::vector<std::string>{"D link", "F link/f", "DC link/loop", "DP link"}));
}

TEST(Fts, InstructionsAndDots)
{
    harness::TempDir t;
    t.dir("d");
    t.dir("real");
    t.file("real/f");
    t.symlink(t / "real", "d/link");
    // FTS_FOLLOW on a link: returned again with the status of its target,
    // and entered.
    auto seen = walk(t.path(), {t / "d"}, host::FTS_PHYSICAL, [](host::FTS* sp, host::FTSENT* p) {
        if (p->fts_info == host::FTS_SL)
            host::fts_set(sp, p, host::FTS_FOLLOW);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"D d", "SL d/link", "D d/link", "F d/link/f", "DP d/link", "DP d"}));
    EXPECT_EQ(walk(t.path(), {t / "real"}, host::FTS_PHYSICAL | host::FTS_SEEDOT),
              (std::vector<std::string>{"D real", "DOT real/.", "DOT real/..", "F real/f", "DP real"}));
}

TEST(Fts, ChildrenListsCurrentDirectory)
{
    harness::TempDir t;
    t.dir("d");
    t.file("d/b");
    t.file("d/a");
    std::string d = t / "d";
    char* argv[] = {d.data(), nullptr};
    host::FTS* sp = host::fts_open(argv, host::FTS_PHYSICAL, compare_names);
    host::FTSENT* root = host::fts_read(sp);
    ASSERT_EQ(root->fts_info, host::FTS_D);
    std::vector<std::string> names;
    for (host::FTSENT* c = host::fts_children(sp, 0); c; c = c->fts_link)
        names.push_back(c->fts_name);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
    EXPECT_STREQ(host::fts_read(sp)->fts_name, "a"); // the walk goes on with the same list
    host::fts_close(sp);

    sp = host::fts_open(argv, host::FTS_PHYSICAL, compare_names);
    host::fts_read(sp);
    host::FTSENT* names_only = host::fts_children(sp, host::FTS_NAMEONLY);
    ASSERT_NE(names_only, nullptr);
    EXPECT_EQ(names_only->fts_info, host::FTS_NSOK);
    host::FTSENT* first = host::fts_read(sp); // listed again, with status
    EXPECT_EQ(first->fts_info, host::FTS_F);
    EXPECT_EQ(first->fts_statp->st_size, 0);
    host::fts_close(sp);
}

// The walk never enters a directory that was swapped for a link after it
// was listed, and mode changes through the entry's descriptor never follow
// a link put in place of a file.
TEST(Fts, SwappedDirectoryOrFileIsNotFollowed)
{
    harness::TempDir t;
    t.dir("tree");
    t.dir("tree/sub");
    t.file("tree/sub/inner");
    t.file("tree/file", "", 0600);
    t.dir("outside");
    t.file("outside/secret", "", 0600);
    const std::string outside = t / "outside";
    std::vector<std::string> errors;
    auto seen = walk(t.path(), {t / "tree"}, host::FTS_PHYSICAL, [&](host::FTS*, host::FTSENT* p) {
        std::string name = p->fts_name;
        if (p->fts_info == host::FTS_D && name == "sub") {
            ASSERT_EQ(renameat(p->fts_dirfd, "sub", p->fts_dirfd, "sub.moved"), 0);
            ASSERT_EQ(symlinkat(outside.c_str(), p->fts_dirfd, "sub"), 0);
        }
        if (p->fts_info == host::FTS_DNR)
            errors.push_back(name + ": " + strerror(p->fts_errno));
        if (p->fts_info == host::FTS_F && name == "file") {
            ASSERT_EQ(unlinkat(p->fts_dirfd, "file", 0), 0);
            ASSERT_EQ(symlinkat((outside + "/secret").c_str(), p->fts_dirfd, "file"), 0);
            EXPECT_EQ(host::fchmodat(p->fts_dirfd, p->fts_accpath, 0777, AT_SYMLINK_NOFOLLOW), -1);
            EXPECT_EQ(errno, EOPNOTSUPP);
        }
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"D tree", "F tree/file", "D tree/sub", "DNR tree/sub", "DP tree"}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(harness::mode_of(outside + "/secret") & 07777, 0600u);
}

// A chain deeper than PATH_MAX is walked and removed entirely through the
// entries' descriptors, with a bounded number of descriptors open.
TEST(Fts, DeepChainRemovedThroughDescriptors)
{
    harness::TempDir t;
    t.dir("deep");
    make_chain(t / "deep", 3000);
    const std::string deep = t / "deep";
    const int before = open_descriptors();
    int most = 0, entries = 0;
    size_t longest = 0;
    walk(t.path(), {deep}, host::FTS_PHYSICAL | host::FTS_NOSTAT, [&](host::FTS*, host::FTSENT* p) {
        ++entries;
        longest = std::max(longest, strlen(p->fts_path));
        most = std::max(most, open_descriptors() - before);
        if (p->fts_info == host::FTS_DP) {
            EXPECT_EQ(unlinkat(p->fts_dirfd, p->fts_accpath, AT_REMOVEDIR), 0) << p->fts_level;
        } else if (p->fts_info != host::FTS_D) {
            EXPECT_EQ(unlinkat(p->fts_dirfd, p->fts_accpath, 0), 0);
        }
    });
    EXPECT_EQ(entries, 2 * 3001 + 1);
    EXPECT_GT(longest, 3000u * 9);
    EXPECT_LE(most, 40);
    EXPECT_FALSE(harness::exists(deep));
}

// Deeper than the descriptor budget below a followed link: going back up
// cannot go through ".." (which leads to the link target's real parent), so
// the walk reopens the directories it left by name, checked one by one.
TEST(Fts, LogicalWalkComesBackUpThroughLinks)
{
    harness::TempDir t;
    t.dir("top");
    t.dir("top/c1");
    t.dir("top/c1/jump.d");
    make_chain(t / "top/c1/jump.d", 1);
    t.file("top/c1/zz");
    t.dir("other");
    make_chain(t / "other", 60);
    t.symlink(t / "other", "top/c1/jump");
    auto seen = walk(t.path(), {t / "top"}, host::FTS_LOGICAL);
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[seen.size() - 3], "F top/c1/zz");
    EXPECT_EQ(seen.back(), "DP top");
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const std::string& s) { return s.rfind("DP ", 0) == 0; }),
              3 + 60 + 1 + 1);
}

// Listing a wide directory opens none of its subdirectories ahead of time.
TEST(Fts, WideDirectoryHoldsFewDescriptors)
{
    harness::TempDir t;
    const std::string wide = t.dir("wide");
    int fd = open(wide.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < 2000; ++i) {
        std::string name = "d" + std::to_string(i);
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        close(openat(fd, (name + "/f").c_str(), O_CREAT | O_WRONLY, 0644));
    }
    close(fd);
    const int before = open_descriptors();
    int most = 0, entries = 0;
    walk(t.path(), {wide}, host::FTS_PHYSICAL, [&](host::FTS*, host::FTSENT*) {
        ++entries;
        most = std::max(most, open_descriptors() - before);
    });
    EXPECT_EQ(entries, 2 + 2000 * 3);
    EXPECT_LE(most, 4);
}

// A wide directory's status calls run on several threads: every entry has
// its own status, and the hook sees each entry once, after the status.
TEST(Fts, WideDirectoryStatusAndHook)
{
    harness::TempDir t;
    const std::string wide = t.dir("wide");
    int fd = open(wide.c_str(), O_RDONLY | O_DIRECTORY);
    constexpr int N = 3000;
    for (int i = 0; i < N; ++i) {
        std::string name = "f" + std::to_string(i);
        int f = openat(fd, name.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_EQ(ftruncate(f, i), 0);
        close(f);
    }
    ASSERT_EQ(mkdirat(fd, "sub", 0755), 0);
    ASSERT_EQ(symlinkat("f1", fd, "link"), 0);
    close(fd);
    char* argv[] = {const_cast<char*>(wide.c_str()), nullptr};
    host::FTS* sp = host::fts_open(argv, host::FTS_PHYSICAL, compare_names);
    ASSERT_NE(sp, nullptr);
    host::fts_set_parallel_status(sp, true);
    host::fts_set_status_hook(sp, [](host::FTSENT* p) { p->fts_number = p->fts_number * 10 + 1; });
    ASSERT_NE(host::fts_read(sp), nullptr);
    int files = 0, wrong = 0;
    for (host::FTSENT* p = host::fts_children(sp, 0); p; p = p->fts_link) {
        std::string name = p->fts_name;
        wrong += p->fts_number != 1;
        if (name == "sub")
            wrong += p->fts_info != host::FTS_D;
        else if (name == "link")
            wrong += p->fts_info != host::FTS_SL;
        else
            wrong += p->fts_info != host::FTS_F || p->fts_statp->st_size != std::stoi(name.substr(1));
        files += name[0] == 'f';
    }
    EXPECT_EQ(files, N);
    EXPECT_EQ(wrong, 0);
    host::fts_close(sp);
}

TEST(Fts, ChmodFollowsOnlyWithoutNoFollow)
{
    harness::TempDir t;
    t.file("target", "", 0600);
    t.symlink("target", "link");
    int dir = open(t.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(host::fchmodat(dir, "link", 0644, AT_SYMLINK_NOFOLLOW), -1);
    EXPECT_EQ(harness::mode_of(t / "target") & 07777, 0600u);
    EXPECT_EQ(host::fchmodat(dir, "target", 0640, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(harness::mode_of(t / "target") & 07777, 0640u);
    EXPECT_EQ(host::fchmodat(dir, "link", 0604, 0), 0);
    EXPECT_EQ(harness::mode_of(t / "target") & 07777, 0604u);
    close(dir);
}

} // namespace

namespace {

// Lowers the soft descriptor limit so that exactly `room` descriptors are
// free below it; restores it at the end of the scope.
struct FewDescriptors {
    rlimit saved{};
    explicit FewDescriptors(int room)
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int fd = 0;
        for (int free = 0;; ++fd)
            if (fcntl(fd, F_GETFD) < 0 && ++free == room)
                break;
        rlimit low = saved;
        low.rlim_cur = static_cast<rlim_t>(fd + 1);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    ~FewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved); }
};

// Removes a 60-deep chain below `top` with a walk opened by `open_walk`,
// returning what went wrong ("" when nothing did).
std::string remove_chain(const std::string& top, const std::function<host::FTS*(char**)>& open_walk,
                         const std::function<void()>& before_walk = nullptr)
{
    make_chain(top, 60);
    std::string path = top;
    char* argv[] = {path.data(), nullptr};
    host::FTS* sp = open_walk(argv);
    if (!sp)
        return "fts_open failed";
    if (before_walk)
        before_walk();
    std::string problems;
    while (host::FTSENT* p = host::fts_read(sp)) {
        if (p->fts_info == host::FTS_DNR || p->fts_info == host::FTS_ERR)
            problems += std::string(p->fts_path).substr(top.size()) + ": " + strerror(p->fts_errno) + "\n";
        else if (p->fts_info == host::FTS_DP)
            unlinkat(p->fts_dirfd, p->fts_accpath, AT_REMOVEDIR);
        else if (p->fts_info != host::FTS_D)
            unlinkat(p->fts_dirfd, p->fts_accpath, 0);
    }
    if (errno != 0)
        problems += std::string("fts_read: ") + strerror(errno) + "\n";
    host::fts_close(sp);
    if (harness::exists(top))
        problems += "tree left\n";
    return problems;
}

} // namespace

// The walk keeps no more directories open than the descriptor limit allows,
// and when the process runs out anyway (the limit lowered under it, or the
// caller holding more) it closes shallower levels and goes on.
TEST(Fts, DescriptorLimitBoundsTheOpenLevels)
{
    harness::TempDir t;
    const int options = host::FTS_PHYSICAL | host::FTS_NOSTAT;
    auto open_walk = [](char** argv) { return host::fts_open(argv, options, nullptr); };
    {
        FewDescriptors few(12);
        EXPECT_EQ(remove_chain(t.dir("sized"), open_walk), "");
    }
    {
        std::unique_ptr<FewDescriptors> few;
        EXPECT_EQ(remove_chain(t.dir("running-out"), open_walk, [&] { few = std::make_unique<FewDescriptors>(5); }),
                  "");
    }
}
