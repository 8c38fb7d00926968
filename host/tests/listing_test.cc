/*
 * Checks the two helpers that format sizes for listings: the block size and header taken from
 * BLOCKSIZE, and numbers shortened to fit a small buffer. Both tests are tables of input and exact
 * text, and they also check the returned length. The block-size test changes the process
 * environment and clears the variable when done.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/getbsize.h"
#include "host/humanize.h"

#include <cstring>

TEST(Getbsize, UnitsBoundsAndFallbacks)
{
    // A bare suffix counts as one unit. Sizes are held between 512 bytes and 1G, so 100 becomes
    // 512 and 5g becomes 1G; malformed or overflowing values fall back to 512. The header keeps
    // the unit as written: 2m gives 2M, but 1048576 stays a plain number.
    struct Case {
        const char* value; // nullptr: unset
        long bytes;
        const char* header;
    } cases[] = {
        {nullptr, 512, "512-blocks"},
        {"", 512, "512-blocks"},
        {"1k", 1024, "1K-blocks"},
        {"1K", 1024, "1K-blocks"},
        {"K", 1024, "1K-blocks"},
        {"4096", 4096, "4096-blocks"},
        {"2m", 2 * 1024 * 1024, "2M-blocks"},
        {"1048576", 1024 * 1024, "1048576-blocks"},
        {"1g", 1024L * 1024 * 1024, "1G-blocks"},
        {"5g", 1024L * 1024 * 1024, "1G-blocks"},
        {"100", 512, "512-blocks"},
        {"abc", 512, "512-blocks"},
        {"-5", 512, "512-blocks"},
        {"1x", 512, "512-blocks"},
        {"1kk", 512, "512-blocks"},
        {"99999999999999999999g", 512, "512-blocks"},
    };
    for (const auto& c : cases) {
        if (c.value)
            setenv("BLOCKSIZE", c.value, 1);
        else
            unsetenv("BLOCKSIZE");
        int len = 0;
        long bytes = 0;
        std::string header = host::getbsize(&len, &bytes);
        EXPECT_EQ(bytes, c.bytes) << (c.value ? c.value : "unset");
        EXPECT_EQ(header, c.header) << (c.value ? c.value : "unset");
        EXPECT_EQ(len, static_cast<int>(header.size()));
    }
    // The environment outlives the test, so the last table value would otherwise reach later tests
    // in this process.
    unsetenv("BLOCKSIZE");
}

TEST(HumanizeNumber, ListingSizes)
{
    constexpr int LIST = host::HN_B | host::HN_NOSPACE | host::HN_DECIMAL;
    // The length includes the terminating null, so 5 leaves four characters. "1000B" needs five,
    // so 1000 moves up a unit: 1000 / 1024 is 0.98, shown as 1.0K. 1048575 would round to 1024K,
    // also too wide, and becomes 1.0M. A minus sign takes a place too, hence length 6 for -1536.
    struct Case {
        int64_t number;
        size_t len;
        int scale, flags;
        const char* text; // nullptr: does not fit
    } cases[] = {
        {0, 5, host::HN_AUTOSCALE, LIST, "0B"},
        {999, 5, host::HN_AUTOSCALE, LIST, "999B"},
        {1000, 5, host::HN_AUTOSCALE, LIST, "1.0K"},
        {1536, 5, host::HN_AUTOSCALE, LIST, "1.5K"},
        {10199, 5, host::HN_AUTOSCALE, LIST, "10K"}, // 9.96K rounds up: no "10.0K"
        {10239, 5, host::HN_AUTOSCALE, LIST, "10K"},
        {1234567, 5, host::HN_AUTOSCALE, LIST, "1.2M"},
        {1048575, 5, host::HN_AUTOSCALE, LIST, "1.0M"},
        {999 * 1024, 5, host::HN_AUTOSCALE, LIST, "999K"},
        {int64_t{1} << 62, 5, host::HN_AUTOSCALE, LIST, "4.0E"},
        {1536, 5, host::HN_AUTOSCALE, host::HN_NOSPACE, "2K"},
        {2048, 8, 1, 0, "2 K"},
        {1500, 5, host::HN_AUTOSCALE, host::HN_DIVISOR_1000 | host::HN_DECIMAL | host::HN_NOSPACE, "1.5k"},
        {-1536, 6, host::HN_AUTOSCALE, LIST, "-1.5K"},
        {123456, 2, 0, LIST, nullptr},
    };
    for (const auto& c : cases) {
        char buf[16];
        int r = host::humanize_number(buf, c.len, c.number, "", c.scale, c.flags);
        if (c.text) {
            EXPECT_STREQ(buf, c.text) << c.number;
            EXPECT_EQ(r, static_cast<int>(strlen(c.text))) << c.number;
        } else {
            // Only the result is checked here; the buffer's content after a failure is not relied
            // on.
            EXPECT_EQ(r, -1) << c.number;
        }
    }
    char buf[8];
    // With HN_GETSCALE the result is the chosen scale instead of a length: 1536 is shown in K, one
    // division by 1024, so 1.
    EXPECT_EQ(host::humanize_number(buf, 5, 1536, "", host::HN_GETSCALE, LIST), 1);
}
