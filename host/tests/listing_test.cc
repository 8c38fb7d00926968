#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/getbsize.h"

TEST(Getbsize, UnitsBoundsAndFallbacks)
{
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
    unsetenv("BLOCKSIZE");
}
