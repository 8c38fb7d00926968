/*
 * Runs idmint and checks the number, form and uniqueness of the identifiers it prints, on standard
 * output or in a file. One shared helper validates the text; the other tests look at how counts
 * are parsed, how large counts are split into batches and how output errors are reported.
 */
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

using namespace harness;

namespace {

const std::string USAGE = "usage: idmint [-1] [-n count] [-o filename]\n";

// Version 4, variant 10xx, lower-case hexadecimal in 8-4-4-4-12 groups.
const std::regex uuid_line("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Checks that `text` holds `count` distinct well-formed identifiers.
void expect_identifiers(const std::string& text, size_t count)
{
    std::vector<std::string> ids = lines(text);
    ASSERT_EQ(ids.size(), count);
    // Each line is 36 characters and a newline. The total therefore also shows that the last line
    // is terminated and that nothing else was printed.
    ASSERT_EQ(text.size(), count * 37);
    for (const auto& id : ids)
        ASSERT_TRUE(std::regex_match(id, uuid_line)) << id;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), count);
}

} // namespace

// The count goes through strtol, which accepts leading blanks and a plus sign. 4294967297 is 2^32
// + 1, so its low 32 bits give 1.
TEST(Idmint, PrintsTheRequestedNumberOfIdentifiers)
{
    // clang-format off
    const std::vector<std::pair<std::vector<std::string>, size_t>> cases = {
        {{}, 1},
        {{"-n", "3"}, 3},
        {{"-n3"}, 3},
        {{"-n", " +2"}, 2},
        {{"-1", "-n", "5"}, 5},
        {{"-n", "4294967297"}, 1}, // only the low 32 bits count
        {{"--"}, 1},
    };
    // clang-format on
    for (const auto& [args, count] : cases) {
        Result r = run(program("idmint"), args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_identifiers(r.out, count);
    }
}

TEST(Idmint, LargeCountsSpanSeveralRequests)
{
    // 150000 takes three batches of 65536, 65536 and 18928. The bundled `-1n` asks for every
    // identifier separately and must give the same result.
    for (const char* mode : {"-n", "-1n"}) {
        Result r = run(program("idmint"), {mode, "150000"});
        EXPECT_EQ(r.status, 0);
        expect_identifiers(r.out, 150000);
    }
}

// 4294967296 has low 32 bits of 0. The twenty-digit number is clamped by strtol to the largest
// long, whose low 32 bits read as -1 where long has 64 bits. Base 10 stops at the x of 0x10.
TEST(Idmint, BadCommandLinesPrintUsage)
{
    // clang-format off
    const std::vector<std::vector<std::string>> cases = {
        {"-n", "0"}, {"-n", "-2"}, {"-n", "3x"}, {"-n", ""}, {"-n", "2", "-n", "3"}, {"-n", "4294967296"},
        {"-n", "0x10"}, {"-n", "99999999999999999999"}, {"-x"}, {"-n"}, {"extra"}, {"-n", "2", "extra"},
    };
    // clang-format on
    for (const auto& args : cases) {
        Result r = run(program("idmint"), args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "");
        // Searched for rather than compared, since an option error puts its own message before the
        // usage text.
        EXPECT_NE(r.err.find(USAGE), std::string::npos) << r.err;
    }
}

TEST(Idmint, WritesToAFile)
{
    TempDir dir;
    std::string f = dir / "f";
    write_file(f, "old contents that must go\n");
    Result r = run(program("idmint"), {"-n", "3", "-o", f});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    expect_identifiers(read_file(f), 3);

    // Files are opened while options are being parsed, so the first one already exists when the
    // second -o is refused.
    Result twice = run(program("idmint"), {"-o", dir / "a", "-o", dir / "b"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "idmint: multiple output files not allowed\n");
    EXPECT_TRUE(exists(dir / "a"));
    EXPECT_FALSE(exists(dir / "b"));

    Result missing = run(program("idmint"), {"-o", dir / "no/such"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "idmint: fopen: No such file or directory\n");
}

TEST(Idmint, FailedOutputIsReported)
{
    Result closed = run(program("idmint"), {}, {.close_stdout = true});
    EXPECT_EQ(closed.status, 1);
    EXPECT_EQ(closed.err, "idmint: stdout: Bad file descriptor\n");

    // A full device fails at the first block: a huge count must not run on.
    Result full = run(program("idmint"), {"-n", "2147483647", "-o", "/dev/full"}, {.timeout = 10});
    // One batch is 65536 * 37 = 2424832 bytes, more than the 1 MiB output buffer, so the error
    // shows in the check after the first batch.
    EXPECT_FALSE(full.timed_out);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "idmint: /dev/full: No space left on device\n");
}
