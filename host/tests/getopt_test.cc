/*
 * Runs the option parser over small command lines and compares a compact text of the outcome. The
 * parser keeps its position in globals, so each run first sets optind and optreset. The table and
 * reset tests go through one helper that silences messages, while the diagnostics test drives the
 * parser directly and captures what it prints.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/getopt.h"

namespace {

// Parses argv with optstring and renders what getopt returned:
// "a", "b=x", "?c" for an error on c, then "|" and the operands left.
std::string parse(std::vector<std::string> args, const char* optstring)
{
    // The pointers refer to the strings in `args`, which must not be resized or reassigned while
    // parsing runs.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Index 1 skips the program name, and optreset drops any position inside a cluster such as
    // -ab. Without both, a parse would start where the last one stopped.
    host::optind = 1;
    host::optreset = 1;
    host::opterr = 0;
    std::string out;
    int c;
    int argc = static_cast<int>(args.size());
    while ((c = host::getopt(argc, argv.data(), optstring)) != -1) {
        // On an error the letter is in optopt, not in the return value. A missing argument returns
        // ':' when optstring starts with a colon and '?' otherwise.
        if (c == '?' || c == ':')
            out += std::string(1, static_cast<char>(c)) + static_cast<char>(host::optopt) + " ";
        else if (host::optarg)
            out += std::string(1, static_cast<char>(c)) + "=" + host::optarg + " ";
        else
            out += std::string(1, static_cast<char>(c)) + " ";
    }
    out += "|";
    // Once getopt has returned -1, optind is the index of the first operand. Each operand gets a
    // leading space, so an empty one shows as "| ".
    for (int i = host::optind; i < argc; i++)
        out += " " + args[static_cast<size_t>(i)];
    return out;
}

} // namespace

TEST(Getopt, Table)
{
    struct Case {
        std::vector<std::string> args;
        const char* optstring;
        const char* expected;
    } cases[] = {
        {{"p", "-ab", "-c", "x", "file"}, "abc:", "a b c=x | file"},
        {{"p", "-cx", "file"}, "abc:", "c=x | file"},
        {{"p", "file", "-a"}, "a", "| file -a"}, // no permutation
        {{"p", "-a", "--", "-b"}, "ab", "a | -b"},
        {{"p", "-", "-a"}, "a", "| - -a"}, // lone dash is an operand
        {{"p", "-z", "-a"}, "a", "?z a |"},
        {{"p", "-c"}, "c:", "?c |"},
        {{"p", "-c"}, ":c:", ":c |"},
        {{"p", "-a:"}, "a", "a ?: |"},
        {{"p", "-aa", "-a"}, "a", "a a a |"},
        {{"p", "-m", "-x", "y"}, "m:x", "m=-x | y"}, // an argument may look like an option
        {{"p", "-o"}, "o::", "o |"},
        {{"p", "-ofoo"}, "o::", "o=foo |"},
        {{"p"}, "a", "|"},
        {{"p", ""}, "a", "| "},
    };
    // The index picks the first argument for the failure message, or the program name when it
    // stands alone: 1 % 3 is 1, but 1 % 1 is 0.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.args, c.optstring), c.expected) << c.optstring << " " << c.args[1 % c.args.size()];
}

TEST(Getopt, ResetRestartsMidArgument)
{
    EXPECT_EQ(parse({"p", "-ab"}, "a"), "a ?b |");
    EXPECT_EQ(parse({"p", "-b"}, "b"), "b |"); // no state left from the last parse
}

TEST(Getopt, Diagnostics)
{
    // -z is unknown and -c comes last with no argument left, so one run yields both messages, in
    // that order.
    std::vector<std::string> args = {"prog", "-z", "-c"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    host::optind = 1;
    host::optreset = 1;
    host::opterr = 1;
    testing::internal::CaptureStderr();
    while (host::getopt(3, argv.data(), "c:") != -1) { }
    std::string err = testing::internal::GetCapturedStderr();
    // Messages start with the running program's short name, not with the "prog" passed in argv.
    std::string name = program_invocation_short_name;
    EXPECT_EQ(err, name + ": illegal option -- z\n" + name + ": option requires an argument -- c\n");
}
