// The library as a program meets it: --libxo options on the command line,
// diagnostics, exit statuses and output that survives exit.
#include <gtest/gtest.h>

#include "harness.h"
#include "xo_test_util.h"

namespace {

// Runs the driver program as a child process and compares its exit status, standard output and
// standard error with what is expected. Separate processes are needed because several scenarios
// end the program themselves, through exit, xo_err or xo_errx, and because the --libxo options
// arrive through argv. Each test hands drive the arguments, plus harness options where the
// environment, standard output or a terminal matters, and reads the Result that comes back.
harness::Result drive(const std::vector<std::string>& args, const harness::Options& o = {})
{
    return harness::run(XO_DRIVER, args, o);
}

struct OptionCase {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
};

TEST(ParseArgs, FormsAndErrors)
{
    // The argc shown is the count left after xo_parse_args has taken its options out: "args a b"
    // gives 4 for program, scenario, a and b. An option is removed even after "--", so "args --
    // --libxo=xml z" also ends at 4. A second style or an unknown letter only warns and keeps
    // status 0, while an unknown word makes xo_parse_args negative and main return 1.
    const OptionCase cases[] = {
        {{"args", "a", "b"}, 0, "a\nb\n4yes\n", ""},
        {{"--libxo", "json", "args", "a"}, 0, "{\"top\": {\"arg\": [\"a\"],\"argc\":3,\"null\":\"yes\"}}\n", ""},
        {{"--libxo=json,pre", "args"},
         0,
         "{\n  \"top\": {\n    \"arg\": [\n    ],\n    \"argc\": 2,\n    \"null\": \"yes\"\n  }\n}\n",
         ""},
        {{"--libxo:X", "args", "--", "--libxo=xml", "z"},
         0,
         "<top><arg>--</arg><arg>z</arg><argc>4</argc><null>yes</null></top>",
         ""},
        {{"--libxo", ":JP", "args"},
         0,
         "{\n  \"top\": {\n    \"arg\": [\n    ],\n    \"argc\": 2,\n    \"null\": \"yes\"\n  }\n}\n",
         ""},
        {{"--libxo=json,xml", "args"},
         0,
         "{\"top\": {\"arg\": [],\"argc\":2,\"null\":\"yes\"}}\n",
         "xo_driver: ignoring multiple styles: 'xml'\n"},
        {{"--libxo:Jq", "args"},
         0,
         "{\"top\": {\"arg\": [],\"argc\":2,\"null\":\"yes\"}}\n",
         "xo_driver: unknown option: 'q'\n"},
        {{"--libxo=bogus", "args"}, 1, "", "xo_driver: unknown libxo option value: 'bogus'\n"},
        {{"--libxo=json,,pretty", "args"}, 1, "", "xo_driver: unknown libxo option value: ''\n"},
        {{"--libxofoo", "args"}, 1, "", "xo_driver: unknown libxo option: '--libxofoo'\n"},
        {{"args", "--libxo"}, 1, "", "xo_driver: missing libxo option\n"},
        {{"--libxo-check"}, 121, "", ""},
    };
    for (const OptionCase& c : cases) {
        harness::Result r = drive(c.args);
        std::string shown;
        // Rows have no name, so the joined arguments identify the one that failed.
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(r.status, c.status) << shown;
        EXPECT_EQ(r.out, c.out) << shown;
        EXPECT_EQ(r.err, c.err) << shown;
    }
}

TEST(Diagnostics, FollowTheStyle)
{
    harness::Result r = drive({"--libxo", "json", "err"});
    EXPECT_EQ(r.status, 3);
    // The driver calls xo_err with "top" still open, so both closing braces must come from xo_err
    // before it exits.
    EXPECT_EQ(r.out, "{\"top\": {\"a\":1}}\n");
    EXPECT_EQ(r.err, "xo_driver: fatal here: Permission denied\n");

    r = drive({"errx"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "xo_driver: bad 7\n");

    r = drive({"--libxo", "xml", "warn"});
    EXPECT_EQ(r.out, "<top><a>1</a></top>");
    // The format "plain\n" keeps its own newline and gets a second one on standard error; inside
    // the XML element below only its own remains.
    EXPECT_EQ(r.err, "xo_driver: missing f: No such file or directory\nxo_driver: plain\n\n");
    // With warn-xml the warnings, error text included, become elements of the document.
    r = drive({"--libxo", "xml,warn-xml", "warn"});
    EXPECT_EQ(r.out, "<top><error><message>xo_driver: missing f: No such file or directory</message></error>"
                     "<error><message>xo_driver: plain\n</message></error><a>1</a></top>");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(xotest::xml_ok(r.out));

    r = drive({"error"});
    // In text style xo_error writes to standard error, without the program name; in JSON the same
    // message joins the document.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: x\n");
    r = drive({"--libxo", "json", "error"});
    EXPECT_EQ(r.out, "{\"top\": {\"error\": {\"message\":\"usage: x\\n\"}}}\n");
    EXPECT_EQ(r.err, "");
    r = drive({"--libxo", "html", "error"});
    EXPECT_EQ(r.out, "<div class=\"line\"><div class=\"error\">usage: x\n</div></div>");
}

TEST(Diagnostics, MalformedFormats)
{
    const std::pair<const char*, const char*> cases[] = {
        {"{LT:x}", "field descriptor uses multiple types"},
        {"{Z:x}", "field descriptor uses unknown modifier"},
        {"ok {a}", "missing content (':')"},
        {"{:x/%d", "missing closing '}'"},
        {"a {{b", "missing closing '}}'"},
        {"x\\", "backslash at the end of string"},
        {"{:x/%n}", "unsupported format: '%n'"},
    };
    for (const auto& [fmt, message] : cases) {
        harness::Result quiet = drive({"badfmt", fmt});
        // The -1 is xo_emit's result, printed by the driver's next call. Nothing else may appear,
        // so "ok {a}" must be refused before its leading "ok " is written.
        EXPECT_EQ(quiet.out, "-1\n") << fmt;
        EXPECT_EQ(quiet.err, "") << fmt;
        harness::Result loud = drive({"--libxo", "warn", "badfmt", fmt});
        EXPECT_EQ(loud.out, "-1\n") << fmt;
        EXPECT_EQ(loud.err, std::string("xo_driver: ") + message + "\n") << fmt;
    }
}

TEST(Locale, MultibyteStringsFollowTheLocale)
{
    harness::Options c;
    // With none of these set the locale falls back to "C", where the two bytes of the accented
    // letter each become '?' under %hs, while %s takes UTF-8 whatever the locale.
    c.unset = {"LANG", "LC_ALL", "LC_CTYPE"};
    harness::Result r = drive({"--libxo", "json", "hs", "\xc3\xa9x"}, c);
    EXPECT_EQ(r.out, "{\"top\": {\"n\":\"??x\",\"u\":\"\xc3\xa9x\"}}\n");
    r = drive({"hs", "\xc3\xa9x"}, c);
    EXPECT_EQ(r.out, "??x|\xc3\xa9x\n");
    harness::Options u = c;
    u.env = {"LC_ALL=C.UTF-8"};
    r = drive({"--libxo", "json", "hs", "\xc3\xa9x"}, u);
    EXPECT_EQ(r.out, "{\"top\": {\"n\":\"\xc3\xa9x\",\"u\":\"\xc3\xa9x\"}}\n");
}

TEST(Output, SurvivesExitWithoutFinish)
{
    harness::Result r = drive({"exit"});
    EXPECT_EQ(r.out, "1\n");
    r = drive({"--libxo", "json", "exit"});
    // Exit writes out what is buffered but closes nothing, so the JSON stays cut off here.
    EXPECT_EQ(r.out, "{\"top\": {\"a\":1");
}

TEST(Output, LargeOutputIsComplete)
{
    harness::Result r = drive({"big"});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = harness::lines(r.out);
    ASSERT_EQ(lines.size(), 20000u);
    // Lines count from 0 as the driver's loop does, so a lost or repeated block before this point
    // would shift the number. The size assertion above keeps the index in range.
    EXPECT_EQ(lines[12345], "12345 padding padding padding");
}

TEST(Output, WriteErrorsReachTheProgram)
{
    harness::Options o;
    // Opening /dev/full works but writing to it fails for lack of space, which the driver finds
    // through fflush and ferror.
    o.stdout_file = "/dev/full";
    harness::Result r = drive({"big"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "xo_driver: stdout: write failed\n");
}

TEST(Output, TerminalGetsEachLineAtOnce)
{
    harness::Terminal term;
    harness::Options o;
    o.terminal = &term;
    harness::Result r = drive({"args", "x"}, o);
    EXPECT_EQ(r.status, 0);
    // The terminal turns each "\n" into "\r\n".
    EXPECT_NE(r.out.find("x\r\n"), std::string::npos) << r.out;
}

} // namespace
