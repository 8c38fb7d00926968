/*
 * Checks four small host facilities: range-limited number parsing, version 4 UUIDs and their text
 * form, the Capsicum calls that answer ENOSYS here, and cached user and group names. The tests
 * share no state and can run in any order. The parsing test works through a table, the UUID tests
 * check random output for its fixed positions and one known value for field order, and the last
 * two look at return values and errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "host/capsicum.h"
#include "host/strtonum.h"
#include "host/uuid.h"

TEST(Strtonum, Table)
{
    struct Case {
        const char* text;
        long long min, max, value;
        const char* error;
    } cases[] = {
        {"42", 0, 100, 42, nullptr},
        {"-5", -10, 10, -5, nullptr},
        {"101", 0, 100, 0, "too large"},
        {"-1", 0, 100, 0, "too small"},
        {"", 0, 100, 0, "invalid"},
        {"4x", 0, 100, 0, "invalid"},
        {"99999999999999999999", 0, LLONG_MAX, 0, "too large"},
        {"5", 10, 1, 0, "invalid"},
        {" +7", 0, 10, 7, nullptr},
        {"7 ", 0, 10, 0, "invalid"},
        {"-99999999999999999999", LLONG_MIN, 0, 0, "too small"},
    };
    for (const auto& c : cases) {
        // Both start with stale values, since a successful parse must itself set the error pointer
        // to null and errno to 0.
        const char* error = "unset";
        errno = EBADF;
        EXPECT_EQ(host::strtonum(c.text, c.min, c.max, &error), c.value) << c.text;
        if (c.error) {
            EXPECT_STREQ(error, c.error) << c.text;
            // Bad syntax and an inverted range such as 10 to 1 give EINVAL; a well-formed number
            // outside the range gives ERANGE.
            EXPECT_EQ(errno, std::string_view(c.error) == "invalid" ? EINVAL : ERANGE) << c.text;
        } else {
            EXPECT_EQ(error, nullptr) << c.text;
            EXPECT_EQ(errno, 0) << c.text;
        }
    }
}

TEST(Uuid, BatchIsVersion4AndDistinct)
{
    std::vector<host::uuid> ids(1000);
    ASSERT_EQ(host::uuidgen(ids.data(), ids.size()), 0);
    std::set<std::string> seen;
    for (const auto& id : ids) {
        char* text = nullptr;
        uint32_t status = 99;
        host::uuid_to_string(&id, &text, &status);
        ASSERT_EQ(status, host::uuid_s_ok);
        std::string s = text;
        // The text is heap memory that the caller must free.
        std::free(text);
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s[8], '-');
        // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where
        // the variant bits 10xx leave only 8, 9, a or b.
        EXPECT_EQ(s[14], '4');
        EXPECT_NE(std::string("89ab").find(s[19]), std::string::npos) << s;
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), ids.size());
}

TEST(Uuid, TextFieldOrder)
{
    host::uuid id{0x01234567, 0x89ab, 0x4def, 0x80, 0x12, {0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde}};
    char* text = nullptr;
    uint32_t status;
    host::uuid_to_string(&id, &text, &status);
    EXPECT_STREQ(text, "01234567-89ab-4def-8012-3456789abcde");
    std::free(text);
}

TEST(Capsicum, UnsupportedButDescriptorsChecked)
{
    host::cap_rights_t rights;
    host::cap_rights_init(&rights, {host::CAP_READ, host::CAP_FSTAT});
    EXPECT_EQ(rights.bits, host::CAP_READ | host::CAP_FSTAT);
    errno = 0;
    EXPECT_EQ(host::cap_rights_limit(0, &rights), -1);
    EXPECT_EQ(errno, ENOSYS);
    // The descriptor is checked before support is: 999, assumed not open, gives EBADF where the
    // open descriptor 0 gives ENOSYS.
    EXPECT_EQ(host::cap_rights_limit(999, &rights), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(host::cap_enter(), -1);
    EXPECT_EQ(errno, ENOSYS);
}

#include "host/names.h"

TEST(Names, KnownUnknownAndCached)
{
    EXPECT_STREQ(host::user_from_uid(0, 0), "root");
    EXPECT_STREQ(host::group_from_gid(0, 0), "root");
    // Assumes no account has this id. With 0 as second argument an unknown id comes back as its
    // digits, with 1 as null.
    EXPECT_STREQ(host::user_from_uid(987654, 0), "987654");
    EXPECT_EQ(host::user_from_uid(987654, 1), nullptr);
    EXPECT_EQ(host::group_from_gid(987654, 1), nullptr);
    // EXPECT_EQ on char pointers compares addresses, not characters.
    EXPECT_EQ(host::user_from_uid(0, 0), host::user_from_uid(0, 0)); // same cached text
}
