/*
 * Drives the relocate program as a child process and compares its exit status, its exact output
 * and the files left behind with what is expected. The first group of tests moves files inside a
 * scratch directory or from there to a tmpfs under /dev/shm. The second group uses CrossDevice,
 * which mounts a tmpfs inside a sandbox; tests put the copy and removal utilities, or scripts that
 * fail, at /bin there and read results on the mount through inside(). Many tests skip themselves
 * without root, and each builds its own directories, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <thread>
#include <unistd.h>

#include "harness.h"

using namespace harness;

namespace {

const std::string relocate = program("relocate");
const std::string usage_text = "usage: relocate [-f | -i | -n] [-hv] source target\n"
                               "       relocate [-f | -i | -n] [-v] source ... directory\n";

// Runs relocate with the scratch directory as working directory, so the operands, and the names
// repeated in its messages, can be short relative ones.
Result in_dir(const TempDir& dir, const std::vector<std::string>& args, std::optional<std::string> input = {})
{
    return run(relocate, args, {.input = input, .cwd = dir.path()});
}

// A scratch directory on another file system than TempDir's (/tmp is on the
// root file system here, /dev/shm is a tmpfs).
struct ShmDir {
    std::string path;
    ShmDir()
    {
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char templ[] = "/dev/shm/relocate.XXXXXX";
        path = mkdtemp(templ);
    }
    // The directory belongs to this object. A copy of the object would remove the same tree a
    // second time, so pass it by reference.
    ~ShmDir() { remove_tree(path); }
    std::string operator/(std::string_view rel) const { return path + "/" + std::string(rel); }
};

} // namespace

TEST(Relocate, UsageAndOperandErrors)
{
    TempDir dir;
    dir.file("a", "A");
    dir.file("b", "B");
    dir.file("c", "C");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 64, usage_text},
        {{"a"}, 64, usage_text},
        {{"-z", "a", "b"}, 64, "relocate: illegal option -- z\n" + usage_text},
        {{"a", "b", "c"}, 1, "relocate: c is not a directory\n"},
        {{"missing", "x"}, 1, "relocate: rename missing to x: No such file or directory\n"},
    };
    // The cases share one set of files, so no case may move anything. Status 64 goes with usage
    // errors, 1 with a well-formed request that could not be carried out.
    for (const auto& c : cases) {
        Result r = run(relocate, c.args, {.cwd = dir.path(), .argv0 = "relocate"});
        EXPECT_EQ(r.status, c.status) << c.args.size();
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Three operands whose last one is no directory must be refused before the first move, so b is
    // still in place.
    EXPECT_EQ(read_file(dir / "b"), "B");
}

TEST(Relocate, RenamesAndMovesIntoDirectories)
{
    TempDir dir;
    dir.file("a", "A");
    dir.dir("d");
    dir.dir("tree");
    dir.file("tree/inner", "I");
    dir.file("x", "X");
    dir.file("y", "Y");

    // The slash after d must not be doubled in the printed path: d/ and a give d/a.
    Result r = run(relocate, {"-v", "a", "d/"}, {.cwd = dir.path(), .argv0 = "relocate"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "a -> d/a\n");
    EXPECT_EQ(read_file(dir / "d/a"), "A");

    // The slash after tree has to be ignored when the last component is taken; otherwise that
    // component would be empty and the result would not be d/tree.
    r = in_dir(dir, {"tree/", "d"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "d/tree/inner"), "I");

    r = in_dir(dir, {"-v", "x", "y", "d"});
    EXPECT_EQ(r.out, "x -> d/x\ny -> d/y\n");
    EXPECT_TRUE(exists(dir / "d/x") && exists(dir / "d/y") && !exists(dir / "x"));

    r = in_dir(dir, {"d/x", "renamed"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir / "renamed"), "X");
}

TEST(Relocate, ExistingTargets)
{
    TempDir dir;
    // A case that overwrites leaves no a, and a b holding A, so both files are written anew before
    // each case.
    auto reset = [&] {
        dir.file("a", "A");
        dir.file("b", "B");
    };
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> input;
        std::string out, err, b;
        bool a_left;
    } cases[] = {
        {{"-n", "a", "b"}, {}, "", "", "B", true},
        {{"-nv", "a", "b"}, {}, "b not overwritten\n", "", "B", true},
        {{"-i", "a", "b"}, "\n", "", "overwrite b? (y/n [n]) not overwritten\n", "B", true},
        {{"-i", "a", "b"}, "", "", "overwrite b? (y/n [n]) not overwritten\n", "B", true},
        {{"-i", "a", "b"}, "yes please\n", "", "overwrite b? (y/n [n]) ", "A", false},
        {{"-i", "-f", "a", "b"}, {}, "", "", "A", false},
        {{"-f", "-i", "a", "b"}, "n\n", "", "overwrite b? (y/n [n]) not overwritten\n", "B", true},
        {{"-n", "-f", "a", "b"}, {}, "", "", "A", false},
        {{"a", "b"}, {}, "", "", "A", false},
    };
    // Of -f, -i and -n the last one given wins: -i -f replaces b silently, -f -i asks. End of
    // input and an empty line both count as no, "yes please" counts as yes, and a refusal still
    // ends with status 0.
    for (const auto& c : cases) {
        reset();
        Result r = in_dir(dir, c.args, c.input);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        EXPECT_EQ(read_file(dir / "b"), c.b) << c.args[0];
        EXPECT_EQ(exists(dir / "a"), c.a_left) << c.args[0];
    }
}

TEST(Relocate, ReadOnlyTargetOnTerminalNamesModeAndOwner)
{
    TempDir dir;
    dir.file("a", "A");
    std::string b = dir.file("b", "B", 0444);
    // Owner 65534 supplies the nobody/nogroup of the expected question, and mode 0444 its
    // r--r--r--. The runs in the loop use the same user, because root may write to the file
    // whatever its mode.
    chown(b.c_str(), 65534, 65534);
    // Renaming needs write permission on the directory, which user 65534 gets here.
    chmod(dir.path().c_str(), 0777);
    // The refusal has to come first: it leaves a and b for the second pass, whose yes uses a up.
    for (const char* answer : {"n\n", "y\n"}) {
        Terminal term;
        Result r = run(relocate, {"a", "b"},
                       {.input = answer,
                        .cwd = dir.path(),
                        .uid = 65534,
                        .terminal = &term,
                        .terminal_use = TerminalUse::stdin_only});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string question = "override r--r--r-- nobody/nogroup for b? (y/n [n]) ";
        EXPECT_EQ(r.err, answer[0] == 'y' ? question : question + "not overwritten\n");
    }
    EXPECT_EQ(read_file(dir / "b"), "A");
    // Without a terminal nothing is asked: the target is replaced.
    dir.file("c", "C");
    b = dir.file("b", "B", 0444);
    Result r = in_dir(dir, {"c", "b"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "b"), "C");
}

TEST(Relocate, ReplaceLinkToDirectory)
{
    TempDir dir;
    dir.dir("d");
    dir.symlink("d", "link");
    dir.file("a", "A");
    dir.file("b", "B");
    // Without -h the link is followed to d and a lands inside it; with -h below, the link itself
    // is the target and b takes its place.
    EXPECT_EQ(in_dir(dir, {"a", "link"}).status, 0);
    EXPECT_EQ(read_file(dir / "d/a"), "A");
    EXPECT_EQ(in_dir(dir, {"-h", "b", "link"}).status, 0);
    EXPECT_FALSE(S_ISLNK(mode_of(dir / "link")));
    EXPECT_EQ(read_file(dir / "link"), "B");
    dir.symlink("d", "link2");
    // With -h two sources are a usage error, even though link2 leads to a directory.
    Result r = in_dir(dir, {"-h", "d/a", "b", "link2"});
    EXPECT_EQ(r.status, 64);

    // A link to nothing is an existing target: replaced without a question,
    // on this file system and across file systems alike.
    ShmDir shm;
    dir.symlink("nowhere", "dangling");
    std::string far = shm / "dangling";
    ASSERT_EQ(::symlink("nowhere", far.c_str()), 0);
    // The first target can be reached by a plain rename, the second needs a copy. The source is
    // created again for each, since a move uses it up.
    for (const std::string& target : {dir / "dangling", far}) {
        dir.file("c", "C");
        r = run(relocate, {dir / "c", target});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(target), "C");
    }
}

TEST(Relocate, DestinationPathTooLong)
{
    TempDir dir;
    std::string name(200, 'n');
    std::string deep = dir.path();
    std::string rel;
    // Five components of 200 characters and four slashes make rel 1004 long; each component stays
    // below the usual name limit of 255.
    while (rel.size() < 1000) {
        rel += (rel.empty() ? "" : "/") + name;
        dir.dir(rel);
    }
    std::string long_source(100, 's');
    dir.file(long_source, "L");
    dir.file("ok", "O");
    // rel plus a slash and the 100-character name is 1105 and is refused, while rel/ok is 1007 and
    // fits. The refusal must not stop the second move, yet the final status stays 1.
    Result r = in_dir(dir, {long_source, "ok", rel});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relocate: " + long_source + ": destination pathname too long\n");
    EXPECT_TRUE(exists(dir / long_source));
    EXPECT_TRUE(exists(dir / (rel + "/ok")));

    // 1030 - 1004 gives 26 letters, so this path has 1004 + 1 + 26 = 1031 characters.
    std::string too_long = rel + "/" + std::string(1030 - rel.size(), 'x');
    dir.dir(too_long);
    // The source does not exist, yet the message is about the length: the destination is measured
    // before a missing source is reported.
    r = in_dir(dir, {"ok-missing", too_long});
    EXPECT_EQ(r.err, "relocate: ok-missing: destination pathname too long\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Relocate, CrossDeviceRegularFileKeepsAttributes)
{
    TempDir dir;
    ShmDir shm;
    std::string data;
    // 1 MiB plus 12345 bytes ends in a partial block for common buffer sizes. The 26-letter cycle
    // does not divide a power of two, so a block lost or written twice changes the contents.
    for (int i = 0; i < (1 << 20) + 12345; i++)
        data += static_cast<char>('a' + i % 26);
    std::string src = dir.file("big", data, 0754);
    // Index 0 is the access time and 1 the modification time. Both carry nanoseconds, so a copy
    // that kept whole seconds or microseconds is noticed.
    timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, src.c_str(), times, 0), 0);
    // A list with a named user: version 2, user::rwx, user:4242:r-x, group::r--, mask::r-x, other::r--.
    const uint32_t acl[] = {2,          0x00070001, 0xffffffff, 0x00050002, 4242,      0x00040004,
                            0xffffffff, 0x00050010, 0xffffffff, 0x00040020, 0xffffffff};
    // The file system may not support such lists, in which case the later check is left out. The
    // mode is 0754 either way: with a list the group bits show the mask, r-x.
    bool with_acl = setxattr(src.c_str(), "system.posix_acl_access", acl, sizeof acl, 0) == 0;

    Result r = run(relocate, {"-v", src, shm / "big"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, src + " -> " + shm / "big" + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(src));
    struct stat st; // before reading it, which moves the access time
    ASSERT_EQ(stat((shm / "big").c_str(), &st), 0);
    EXPECT_EQ(read_file(shm / "big"), data);
    EXPECT_EQ(st.st_mode & 07777, 0754u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    if (with_acl) {
        char value[256];
        ssize_t len = getxattr((shm / "big").c_str(), "system.posix_acl_access", value, sizeof value);
        // Eleven 32-bit words make 44 bytes: a 4-byte header and five entries of 8. A lost entry
        // would shorten the value, for example to 36 without the named user.
        EXPECT_EQ(len, static_cast<ssize_t>(sizeof acl));
    }
}

// File capabilities: cap_net_raw permitted and effective (version 2 record).
const uint32_t net_raw_caps[] = {0x02000001, 1u << 13, 0, 0, 0};

TEST(Relocate, CrossDeviceRegularFileKeepsExtendedAttributes)
{
    // Writing trusted and security attributes takes privileges.
    SKIP_UNLESS_ROOT();
    TempDir dir;
    ShmDir shm;
    std::string src = dir.file("tool", "#!/bin/sh\n", 0755);
    // clang-format off
    const std::pair<const char*, std::string> attrs[] = {
        {"user.origin", "downloaded"},
        {"trusted.note", std::string("\0binary\xff", 8)},
        {"security.capability", std::string(reinterpret_cast<const char*>(net_raw_caps), sizeof net_raw_caps)},
    };
    // clang-format on
    for (const auto& [name, value] : attrs)
        ASSERT_EQ(setxattr(src.c_str(), name, value.data(), value.size(), 0), 0) << name;

    std::string dst = shm / "tool";
    Result r = run(relocate, {src, dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(src));
    for (const auto& [name, value] : attrs) {
        // The largest value is the capability record, five words or 20 bytes.
        char got[64];
        ssize_t len = getxattr(dst.c_str(), name, got, sizeof got);
        ASSERT_GE(len, 0) << name;
        // The length is passed on because trusted.note begins with a zero byte and would look
        // empty as a plain C string.
        EXPECT_EQ(std::string(got, static_cast<size_t>(len)), value) << name;
    }
    EXPECT_EQ(mode_of(dst) & 07777, 0755u);
}

TEST(Relocate, CrossDeviceExtendedAttributeThatCannotBeSetFailsTheMove)
{
    SKIP_UNLESS_ROOT();
    TempDir dir;
    ShmDir shm;
    // relocate runs as user 65534 here and needs write permission on both directories, to create
    // the copy in one and to be able to remove the source from the other.
    chmod(dir.path().c_str(), 0777);
    chmod(shm.path.c_str(), 0777);
    std::string src = dir.file("tool", "x", 0755);
    // Changing the owner makes the kernel drop file capabilities, so this has to come before the
    // attribute is set.
    ASSERT_EQ(chown(src.c_str(), 65534, 65534), 0);
    ASSERT_EQ(setxattr(src.c_str(), "security.capability", net_raw_caps, sizeof net_raw_caps, 0), 0);
    ASSERT_EQ(setxattr(src.c_str(), "user.kept", "1", 1, 0), 0);

    // Only a privileged user may set file capabilities.
    std::string dst = shm / "tool";
    Result r = run(relocate, {src, dst}, {.uid = 65534, .gid = 65534});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relocate: " + dst + ": set extended attribute security.capability: Operation not permitted\n");
    // A null buffer of size 0 asks for the length alone. The one byte shows that the other
    // attribute was copied in spite of the failure, and the copy stays in place with its contents.
    EXPECT_EQ(getxattr(dst.c_str(), "user.kept", nullptr, 0), 1);
    EXPECT_EQ(read_file(dst), "x");
}

TEST(Relocate, CrossDeviceSetIdDroppedWhenOwnerCannotBeKept)
{
    SKIP_UNLESS_ROOT();
    TempDir dir;
    ShmDir shm;
    chmod(dir.path().c_str(), 0777);
    chmod(shm.path.c_str(), 0777);
    std::string src = dir.file("tool", "#!/bin/sh\n", 04755); // owned by root
    // User 65534 can read a file of root but cannot give the copy to root. With the set-user-ID
    // bit kept, the tool would run as its new owner, so 04755 becomes 0755.
    Result r = run(relocate, {src, shm / "tool"}, {.uid = 65534});
    // Losing the owner is reported but does not fail the move: the status is 0 and the source is
    // gone.
    EXPECT_EQ(r.status, 0);
    std::string dst = shm / "tool";
    EXPECT_EQ(r.err, "relocate: " + dst + ": set owner/group (was: 0/0): Operation not permitted\n" +
                         "relocate: " + dst + ": owner/group changed; clearing suid/sgid (mode was 04755)\n");
    EXPECT_EQ(mode_of(dst) & 07777, 0755u);
    EXPECT_FALSE(exists(src));
}

TEST(Relocate, DestinationAppearingDuringCopyIsNotOverwritten)
{
    SKIP_UNLESS_ROOT();
    TempDir dir;
    ShmDir shm;
    std::string src = dir.file("a", "new contents");
    std::string dst = shm / "a";
    // Hold relocate at its open of the source until the destination exists.
    int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fan < 0)
        GTEST_SKIP() << "no fanotify permission events";
    // An open of the marked file blocks in the kernel until the holder of fan answers. The mark
    // comes after the test has written the file, so that its own open is not held up.
    ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, src.c_str()), 0);
    // The main thread waits inside run until relocate ends, so the answer has to come from a
    // second thread.
    std::thread gate([&] {
        char buf[4096];
        ssize_t len = read(fan, buf, sizeof buf);
        // Written before the answer is given, the destination is there by the time relocate's open
        // of the source returns.
        write_file(dst, "precious");
        // One read may deliver several events, and each carries an open descriptor that has to be
        // closed. The thread reads once, so a later open of the source by relocate would wait for
        // an answer that does not come.
        for (auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf); FAN_EVENT_OK(ev, len);
             ev = FAN_EVENT_NEXT(ev, len)) {
            fanotify_response answer{ev->fd, FAN_ALLOW};
            (void)!write(fan, &answer, sizeof answer);
            close(ev->fd);
        }
    });
    Result r = run(relocate, {src, dst});
    gate.join();
    // Closing also removes the mark. With the mark in place, reading the source below would block,
    // as no thread is left to answer.
    close(fan);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relocate: fastcopy: open() failed (to): " + dst + ": File exists\n");
    EXPECT_EQ(read_file(dst), "precious");
    EXPECT_EQ(read_file(src), "new contents");
}

TEST(Relocate, SourceSwappedForALinkIsNotCopiedThrough)
{
    SKIP_UNLESS_ROOT();
    TempDir dir;
    ShmDir shm;
    std::string secret = dir.file("secret", "secret", 0600);
    std::string src = dir / "src";
    std::string alt = dir.symlink(secret, "alt");
    // The source's name keeps trading places with a link to the secret
    // while it is moved across file systems: whatever is copied must be the
    // file that was examined, never what the link points to.
    for (int round = 0; round < 200; ++round) {
        write_file(src, "mine");
        std::atomic<bool> stop = false;
        // The exchange is atomic, so src names either the file or the link while both names exist.
        // Its failures are ignored: once relocate has removed src there is nothing to swap.
        std::thread swapper([&] {
            while (!stop)
                renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, alt.c_str(), RENAME_EXCHANGE);
        });
        std::string dst = shm / ("copy" + std::to_string(round));
        // The result is ignored, as a swap at a bad moment may make the move fail; what counts is
        // what reached dst.
        run(relocate, {src, dst});
        stop = true;
        swapper.join();
        // (A link copied as a link, by an installed copy utility, is fine.)
        struct stat st;
        // lstat looks at dst itself. A missing copy passes, while a regular file must hold the
        // text of the file that was examined.
        if (lstat(dst.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
            ASSERT_EQ(read_file(dst), "mine") << round;
        }
        // Either name may be the link by now, or be gone, so both are removed before the link is
        // made again. The swapper has been joined and cannot interfere.
        unlink(src.c_str());
        unlink(alt.c_str());
        dir.symlink(secret, "alt");
    }
    EXPECT_EQ(read_file(secret), "secret");
}

#include "sandbox.h"

namespace {

// A sandbox with the copy and removal utilities at their fixed paths and a
// tmpfs (another file system) at `other` below the scratch directory.
struct CrossDevice {
    // Members are destroyed in reverse order, so the sandbox goes before the directory its tmpfs
    // is mounted in.
    TempDir dir;
    Sandbox box;
    // The path of the mount as relocate sees it; the test itself reaches the files there through
    // inside().
    std::string other;
    // Tests that want the file system to run full pass a size.
    explicit CrossDevice(unsigned long long tmpfs_size = 0)
    {
        other = dir.dir("other");
        box.mount_tmpfs(other, tmpfs_size);
    }
    // Kept out of the constructor so that a test can put failing scripts at these paths or leave
    // them empty.
    void place_utilities()
    {
        box.place_program("/bin/dupfile", program("dupfile"));
        box.place_program("/bin/delfile", program("delfile"));
    }
    Result move(const std::vector<std::string>& args)
    {
        return run(relocate, args, {.cwd = dir.path(), .sandbox = &box});
    }
    std::string inside(const std::string& path) const { return box.path(path); }
};

} // namespace

TEST(RelocateCrossDevice, TreeIsCopiedByTheUtilityThenRemoved)
{
    SKIP_UNLESS_ROOT();
    CrossDevice cd;
    cd.place_utilities();
    cd.dir.dir("tree", 0750);
    cd.dir.dir("tree/sub");
    cd.dir.file("tree/sub/file", "data", 0640);
    cd.dir.symlink("sub/file", "tree/link");
    // A freshly written file would not have such early times, and the 777 nanoseconds show up a
    // copy that kept whole seconds.
    timespec times[2] = {{1000, 5}, {2000, 777}};
    utimensat(AT_FDCWD, (cd.dir / "tree/sub/file").c_str(), times, 0);

    Result r = cd.move({"tree", cd.other});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(cd.dir / "tree"));
    std::string moved = cd.inside(cd.other + "/tree");
    EXPECT_EQ(read_file(moved + "/sub/file"), "data");
    EXPECT_EQ(mode_of(moved) & 07777, 0750u);
    EXPECT_EQ(mode_of(moved + "/sub/file") & 07777, 0640u);
    EXPECT_TRUE(S_ISLNK(mode_of(moved + "/link")));
    struct stat st;
    ASSERT_EQ(lstat((moved + "/sub/file").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 777);

    // A symbolic link is a move for the utilities too.
    cd.dir.symlink("/nowhere", "dangling");
    r = cd.move({"-v", "dangling", cd.other});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "dangling -> " + cd.other + "/dangling\n");
    EXPECT_TRUE(S_ISLNK(mode_of(cd.inside(cd.other + "/dangling"))));
}

TEST(RelocateCrossDevice, VerboseLinesKeepTheOrderOfTheMoves)
{
    SKIP_UNLESS_ROOT();
    CrossDevice cd;
    cd.place_utilities();
    cd.dir.file("first", "1");
    cd.dir.dir("middle");
    cd.dir.file("last", "3");
    // Standard output is a pipe: this program's lines are buffered while
    // the copy utility writes its own.
    Result r = cd.move({"-v", "first", "middle", "last", cd.other});
    EXPECT_EQ(r.status, 0) << r.err;
    // Regular files are copied by relocate itself, the directory by the utility. Without a flush
    // before the utility starts, the line for middle would come ahead of the one for first.
    EXPECT_EQ(r.out,
              "first -> " + cd.other + "/first\nmiddle -> " + cd.other + "/middle\nlast -> " + cd.other + "/last\n");
}

TEST(RelocateCrossDevice, FailingUtilitiesLeaveTheSource)
{
    SKIP_UNLESS_ROOT();
    // In the last case the copy script has to succeed so that the removal can fail; it makes the
    // directory named by its fourth argument, the destination.
    struct Case {
        const char* dupfile; // script, or nullptr for none at all
        const char* delfile;
        std::string err; // after "relocate: "
    } cases[] = {
        {"#!/bin/sh\nexit 1\n", nullptr, "/bin/dupfile d OTHER/d: terminated with 1 (non-zero) status\n"},
        {"#!/bin/sh\nkill -9 $$\n", nullptr, "/bin/dupfile d OTHER/d: did not terminate normally\n"},
        {nullptr, nullptr, "/bin/dupfile d OTHER/d: exec failed\n"},
        {"#!/bin/sh\nmkdir \"$4\"\n", "#!/bin/sh\nexit 2\n", "/bin/delfile d: terminated with 2 (non-zero) status\n"},
    };
    for (const auto& c : cases) {
        CrossDevice cd;
        // A null script leaves the path empty. For dupfile this gives the "exec failed" case;
        // delfile is left out where the copy already fails.
        if (c.dupfile)
            cd.box.place_file("/bin/dupfile", c.dupfile, 0755);
        if (c.delfile)
            cd.box.place_file("/bin/delfile", c.delfile, 0755);
        cd.dir.dir("d");
        cd.dir.file("d/f", "keep");
        Result r = cd.move({"d", cd.other});
        std::string err = c.err;
        // The path of the mount is known only at run time, so the table holds OTHER in its place.
        // The delfile message has none, hence the test for npos.
        if (size_t at = err.find("OTHER"); at != std::string::npos)
            err.replace(at, 5, cd.other);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "relocate: " + err);
        EXPECT_EQ(read_file(cd.dir / "d/f"), "keep");
    }
}

TEST(RelocateCrossDevice, FullFileSystemLeavesSourceAndNoPartialCopy)
{
    SKIP_UNLESS_ROOT();
    // 1 MiB of space against 4 MiB of data makes the copy fail partway. No utility is placed,
    // because relocate copies a regular file itself.
    CrossDevice cd(1 << 20);
    std::string data(4 << 20, 'z');
    cd.dir.file("big", data, 0600);
    Result r = cd.move({"big", cd.other + "/big"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relocate: fastcopy: write() failed: " + cd.other + "/big: No space left on device\n");
    EXPECT_EQ(read_file(cd.dir / "big"), data);
    EXPECT_FALSE(exists(cd.inside(cd.other + "/big")));
}

// Names in a directory, without "." and "..".
std::vector<std::string> entries(const std::string& path)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same as one without entries.
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(RelocateCrossDevice, FailedCopyLeavesTheExistingDestination)
{
    SKIP_UNLESS_ROOT();
    CrossDevice cd(1 << 20);
    cd.place_utilities();
    // 2 MiB cannot fit in the 1 MiB mount. The old contents survive only if they are not given up
    // before the copy is complete.
    std::string data(2 << 20, 'z');
    cd.dir.file("big", data, 0600);
    cd.dir.dir("tree");
    cd.dir.file("tree/big", data);
    std::string other = cd.inside(cd.other);
    write_file(other + "/big", "old file");
    write_file(other + "/tree", "old name");

    Result r = cd.move({"big", cd.other + "/big"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relocate: fastcopy: write() failed: " + cd.other + "/big: No space left on device\n");
    EXPECT_EQ(read_file(cd.dir / "big"), data);
    EXPECT_EQ(read_file(other + "/big"), "old file");

    // A directory over an existing name, copied by the utility.
    r = cd.move({"tree", cd.other});
    EXPECT_EQ(r.status, 1);
    // The text is searched for and not compared whole, which leaves room for messages of the
    // utility itself.
    EXPECT_NE(r.err.find("/bin/dupfile tree " + cd.other + "/tree: terminated with 1 (non-zero) status\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(cd.dir / "tree/big"), data);
    EXPECT_EQ(read_file(other + "/tree"), "old name");
    // Listing the directory finds a leftover copy whatever name it was made under.
    EXPECT_EQ(entries(other), (std::vector<std::string>{"big", "tree"})); // no copy left behind
}

TEST(RelocateCrossDevice, CompleteCopyReplacesTheExistingDestination)
{
    SKIP_UNLESS_ROOT();
    CrossDevice cd;
    cd.place_utilities();
    std::string other = cd.inside(cd.other);
    cd.dir.file("file", "new file");
    write_file(other + "/file", "old file");
    cd.dir.dir("dir");
    cd.dir.file("dir/inner", "new tree");
    mkdir((other + "/dir").c_str(), 0700); // an empty directory: replaced
    cd.dir.dir("over-file");
    cd.dir.file("over-file/inner", "a tree");
    write_file(other + "/over-file", "a file"); // a file: replaced by the tree
    cd.dir.symlink("file", "link");
    mkdir((other + "/link").c_str(), 0700); // an empty directory: replaced by the link
    cd.dir.dir("full");
    mkdir((other + "/full").c_str(), 0700);
    write_file(other + "/full/kept", "kept"); // not empty: refused before copying

    // full is left for a run of its own, since its refusal would turn this status into 1.
    Result r = cd.move({"file", "dir", "over-file", "link", cd.other});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(other + "/file"), "new file");
    EXPECT_EQ(read_file(other + "/dir/inner"), "new tree");
    EXPECT_EQ(read_file(other + "/over-file/inner"), "a tree");
    EXPECT_TRUE(S_ISLNK(mode_of(other + "/link")));
    for (const char* gone : {"file", "dir", "over-file", "link"})
        EXPECT_FALSE(exists(cd.dir / gone)) << gone;

    // A directory may replace an empty one but not one with entries, as with rename itself. The
    // source has to stay and kept must be untouched.
    r = cd.move({"full", cd.other});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relocate: dropfolder " + cd.other + "/full: Directory not empty\n");
    EXPECT_EQ(read_file(other + "/full/kept"), "kept");
    EXPECT_TRUE(is_dir(cd.dir / "full"));
    EXPECT_EQ(entries(other), (std::vector<std::string>{"dir", "file", "full", "link", "over-file"}));
}

TEST(RelocateCrossDevice, MountPointIsRefused)
{
    SKIP_UNLESS_ROOT();
    CrossDevice cd;
    std::string mounted = cd.dir.dir("mounted");
    cd.box.mount_tmpfs(mounted, 0);
    // No utilities are in place, so an attempt to copy the directory would show up as "exec
    // failed" instead of the refusal expected here.
    Result r = cd.move({"mounted", cd.other});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "relocate: cannot rename a mount point\n");
}
