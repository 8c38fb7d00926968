/*
 * Checks the text form of file modes and the two-step handling of mode expressions: setmode
 * compiles an expression, and getmode applies the result to a mode. Both are driven by tables of
 * input and expected output. An operator without a class letter depends on the process umask, so
 * the tests that use one fix the umask through a scope object first. Refused expressions must give
 * an empty result and EINVAL.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "host/mode.h"

namespace {

// Sets the process-wide umask for a scope and restores the previous one on exit, even when an
// ASSERT returns early. Nested scopes unwind in reverse order, so an inner one hands back the
// outer one's mask.
struct UmaskScope {
    mode_t saved;
    explicit UmaskScope(mode_t mask) : saved(umask(mask)) { }
    ~UmaskScope() { umask(saved); }
};

} // namespace

TEST(Strmode, Texts)
{
    struct Case {
        mode_t mode;
        const char* text;
        // clang-format off
    } cases[] = {
        {S_IFREG | 0644, "-rw-r--r-- "}, {S_IFDIR | 0755, "drwxr-xr-x "},
        {S_IFREG | 04755, "-rwsr-xr-x "}, {S_IFREG | 04644, "-rwSr--r-- "},
        {S_IFREG | 02755, "-rwxr-sr-x "}, {S_IFREG | 02745, "-rwxr-Sr-x "},
        {S_IFDIR | 01777, "drwxrwxrwt "}, {S_IFDIR | 01776, "drwxrwxrwT "},
        {S_IFLNK | 0777, "lrwxrwxrwx "}, {S_IFCHR | 0620, "crw--w---- "},
        {S_IFBLK | 0660, "brw-rw---- "}, {S_IFIFO | 0600, "prw------- "},
        {S_IFSOCK | 0755, "srwxr-xr-x "}, {0, "?--------- "},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Exactly fits the text: one type letter, nine permission letters, a trailing space and
        // the terminator.
        char buf[12];
        host::strmode(c.mode, buf);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(Setmode, Expressions)
{
    // Fixes the result of operators without a class: +w asks for 0222, the mask 022 leaves 0200,
    // and so 0444 becomes 0644. With a+w the mask plays no part and the result is 0666.
    UmaskScope mask(022);
    struct Case {
        const char* expression;
        // Rows with X carry a file type because X grants execute only to a directory or to a file
        // that already has an execute bit: a=rX turns 0600 into 0555 on a directory but 0444 on a
        // regular file.
        mode_t from;
        mode_t to;
        // clang-format off
    } cases[] = {
        {"755", 0, 0755},
        {"0", 07777, 0},
        {"7777", 0, 07777},
        {"g-w", 0777, 0757},
        {"u+x", 0644, 0744},
        {"+x", 0644, 0755}, // no class: limited by the umask
        {"+w", 0444, 0644},
        {"a+w", 0444, 0666},
        {"=r", 0777, 0444},
        {"u=rwx,go=rx", 0, 0755},
        {"go=", 0777, 0700},
        {"u+r-w", 0200, 0400}, // several operators share the class list
        {"a=rX", S_IFDIR | 0600, S_IFDIR | 0555},
        {"a=rX", S_IFREG | 0600, S_IFREG | 0444},
        {"a+X", S_IFREG | 0100, S_IFREG | 0111},
        {"g=u", 0750, 0770},
        {"o=g", 0750, 0755},
        {"go-u", 0777, 0700},
        {"g+u", 0640, 0660},
        {"u+s", 0755, 04755},
        {"g+s", 0755, 02755},
        {"o+s", 0755, 0755}, // set-id means nothing for others alone
        {"+t", 0755, 01755},
        {"o+t", 0755, 0755},
        {"a-t", 01777, 0777},
        {"u=rw,g=r,o=", 0777, 0640},
        {"ug+rw,o-rwx", 0007, 0660},
        {"=", 0777, 0},
        {"u=", S_IFREG | 04755, S_IFREG | 055},
        {"-", 0644, 0644}, // an operator alone changes nothing
        {"a-X", S_IFDIR | 0755, S_IFDIR | 0644},
        {"a-X", S_IFREG | 0744, S_IFREG | 0644},
        {"a-X", S_IFREG | 0644, S_IFREG | 0644},
        {"go-X", S_IFREG | 0711, S_IFREG | 0700},
        {"a-x+X", S_IFDIR | 0644, S_IFDIR | 0755},
        {"a-x+X", S_IFREG | 0755, S_IFREG | 0755}, // X looks at the mode before the change
        {"+X", S_IFBLK | 0600, S_IFBLK | 0600},
        {"u=rwx,g+s", 0, 02700},
        {"o=u-w", 0750, 0755},
        {"=rw,+X", S_IFDIR, S_IFDIR | 0755},
        {"=rw,+X", S_IFREG | 0100, S_IFREG | 0755},
        {"u=rwx,g=rx,o=", 07777, 01750}, // '=' on classes leaves the sticky bit
        {"+rwxt", 0700, 01755},          // t beside other bits, no class: both apply
        {"=rt", 0777, 01444},
        {"-wt", 01777, 0577},
        {"=r", 01777, 01444}, // '=' without t leaves the sticky bit
    };
    // clang-format on
    for (const auto& c : cases) {
        auto change = host::setmode(c.expression);
        // Must be an ASSERT, as the next line dereferences the result.
        ASSERT_TRUE(change) << c.expression;
        EXPECT_EQ(host::getmode(*change, c.from), c.to) << c.expression << std::oct << " from 0" << c.from;
    }
}

TEST(Setmode, InvalidExpressions)
{
    // Covers digits outside octal, a value above 07777, missing or unknown operators, unknown
    // letters, empty clauses and trailing text.
    for (const char* bad :
         {"", "8", "0778", "17777", "x", "u", "u+z", "u+r,", "u+r,,g+w", "a+r x", "+r:", "u*r", "755x"}) {
        errno = 0;
        EXPECT_FALSE(host::setmode(bad)) << '"' << bad << '"';
        EXPECT_EQ(errno, EINVAL) << bad;
    }
}

TEST(Setmode, UmaskIsReadAtCompileTime)
{
    std::optional<host::ModeChange> change;
    {
        UmaskScope mask(077);
        change = host::setmode("+rwx");
    }
    // With the umask now 0, a mask read by getmode would give 0777; the 077 in force at setmode
    // leaves 0700.
    UmaskScope other(0);
    EXPECT_EQ(host::getmode(*change, 0), 0700u);
    {
        UmaskScope mask(077);
        change = host::setmode("=rwxt");
    }
    // The mask cuts rwx to 0700 but does not touch t, and '=' without a class clears the old group
    // and other bits.
    EXPECT_EQ(host::getmode(*change, 0777), 01700u);
}
