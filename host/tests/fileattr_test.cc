/*
 * Checks file flags and access-list queries against real files on Linux. Flags are turned into
 * text from a table, then set on a file and read back both through the host status call and
 * through the raw ioctl. Access lists are built byte by byte and stored as extended attributes, so
 * the queries are tested against data they did not produce. The flag round trip needs root, and
 * the list test is skipped where the attribute cannot be set.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "harness.h"
#include "host/acl.h"
#include "host/fflags.h"
#include "host/filestatus.h"

namespace {

TEST(FileFlags, Names)
{
    struct Case {
        uint32_t flags;
        const char* text;
        // clang-format off
    } cases[] = {
        {0, ""},
        {host::SF_IMMUTABLE, "schg"},
        {host::SF_APPEND | host::UF_NODUMP, "sappnd,nodump"},
        {host::UF_IMMUTABLE | host::UF_APPEND, "uappnd,uchg"},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The text is allocated for the caller, who frees it, also when no flag is set and it is
        // empty.
        char* text = host::fflagstostr(c.flags);
        EXPECT_STREQ(text, c.text);
        free(text);
    }
}

TEST(FileFlags, SetAndReadBackThroughStatus)
{
    SKIP_UNLESS_ROOT();
    harness::TempDir t;
    const std::string f = t.file("f");
    ASSERT_EQ(host::chflags(f.c_str(), host::UF_NODUMP | host::UF_IMMUTABLE), 0);
    host::FileStatus st;
    ASSERT_EQ(host::lstat(f.c_str(), &st), 0);
    // The user immutable flag comes back as the system one, since Linux has a single immutable
    // attribute for both.
    EXPECT_EQ(st.st_flags, host::UF_NODUMP | host::SF_IMMUTABLE);
    // An immutable file cannot be unlinked even by root, so the flags have to be cleared before
    // the directory can be cleaned up.
    EXPECT_EQ(unlink(f.c_str()), -1);
    ASSERT_EQ(host::chflags(f.c_str(), 0), 0);
    ASSERT_EQ(host::lstat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_flags, 0u);
    // Attributes the flags do not name (ext4's extent flag) survive.
    int fd = open(f.c_str(), O_RDONLY);
    // Taken while no flags are set, so the only difference expected afterwards is the nodump bit.
    int before = 0, after = 0;
    ioctl(fd, FS_IOC_GETFLAGS, &before);
    ASSERT_EQ(host::fchflags(fd, host::UF_NODUMP), 0);
    ioctl(fd, FS_IOC_GETFLAGS, &after);
    EXPECT_EQ(after, before | FS_NODUMP_FL);
    host::fchflags(fd, 0);
    close(fd);

    t.symlink("f", "link");
    // A link itself cannot carry flags: the call fails instead of changing the target.
    EXPECT_EQ(host::lchflags((t / "link").c_str(), host::UF_NODUMP), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(AccessLists, ExtendedOnlyWithNamedEntriesOrDefaults)
{
    harness::TempDir t;
    const std::string plain = t.file("plain");
    const std::string named = t.file("named");
    const std::string dir = t.dir("dir");
    // version 2, then {tag, perm, id}: user::rw- user:65534:r-- group::r-- mask::r-- other::---
    const uint32_t version = 2;
    // Only the entry with tag 0x02, a named user, goes beyond what the mode bits can express. The
    // fourth column is unused padding.
    const uint16_t entries[][4] = {
        {0x01, 6, 0, 0}, {0x02, 4, 65534, 0}, {0x04, 4, 0, 0}, {0x10, 4, 0, 0}, {0x20, 0, 0, 0}};
    // The attribute is a 4-byte version followed by 8 bytes per entry: 2 for the tag, 2 for the
    // permissions and 4 for the id. Five entries make 44 bytes.
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    for (const auto& e : entries) {
        uint32_t id = e[2];
        acl.append(reinterpret_cast<const char*>(&e[0]), 2);
        acl.append(reinterpret_cast<const char*>(&e[1]), 2);
        acl.append(reinterpret_cast<const char*>(&id), 4);
    }
    if (setxattr(named.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) < 0)
        GTEST_SKIP() << "no access lists here: " << strerror(errno);
    // Default lists exist only on directories. This one gets no access list, so the default alone
    // must make it count as extended.
    ASSERT_EQ(setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    EXPECT_EQ(host::acl_is_extended(AT_FDCWD, plain.c_str(), 0), 0);
    EXPECT_EQ(host::acl_is_extended(AT_FDCWD, named.c_str(), 0), 1);
    EXPECT_EQ(host::acl_is_extended(AT_FDCWD, dir.c_str(), 0), 1);
    EXPECT_EQ(host::pathconfat(AT_FDCWD, plain.c_str(), host::_PC_ACL_NFS4, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    // This asks whether lists are supported here, not whether one is present, so the plain file
    // gives 1 although it has none.
    EXPECT_EQ(host::pathconfat(AT_FDCWD, plain.c_str(), host::_PC_ACL_EXTENDED, 0), 1);
    EXPECT_EQ(host::pathconfat(AT_FDCWD, (t / "missing").c_str(), host::_PC_ACL_EXTENDED, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
