// A bounded fuzz pass for every build: mutated formats through xo_emit in
// each style must not crash, and well-formed results stay valid documents.
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

#include "fuzz_emit.h"
#include "xo_test_util.h"

namespace {

// Starting points for mutate, picked by index. At most 13 characters of a seed count toward the
// limit of 60 in too_many_arguments, and six edits add at most six, so emit refuses none of the
// mutated formats. Keep new seeds well below that limit, or their rounds test nothing.
const char* const seeds[] = {
    "{:pid/%5d} {:name/%-10s} {:size/%8ju}\n",
    "{Lwc:Cost}{:cost/%u}\n",
    "{T:Name/%-6s}|{T:/%5s}\n",
    "a {{b}} c{L:on\\/off}{D:/\\/}{D:%%}\n",
    "({[:10}{:a/%d}/{:b/%d}{]:})({[:-4}{:c/%d}{]:})\n",
    "{h,hn-decimal,hn-space:size/%u}{Uw:B}{Np:file,files}\n",
    "{C:fg-red,bold}{k:name/%-6s/%s}{C:}{e:x/}{l:n/%d}{t:t/%*.*s}\n",
    "{:a/%5..2048s}{:b/%..4s}{:c/%-5..3s}{:w/%ls}{:c/%lc}{:e/%6.6m}\n",
    "{E:disk full}{W:/%s}{a:}{La:}{q:n/%d}{n:f/%s}{:g/%g}\n",
    "{:size/%7j'd}{:p/%p}{:x/%#*jx}{:o/%03o}\n",
};

// Mostly characters with a meaning in the format syntax, so that edits tend to change its
// structure. The last three bytes are a two-byte UTF-8 character, which a single edit can split,
// and a byte that is never valid in UTF-8.
constexpr char alphabet[] = "{}:/%\\[]CDEGLNPTUVWacdeghklnpqtw0123456789.*-+ #'sdxufgcSplhjzq,\n\xc3\xa9\xff";

std::string mutate(std::mt19937& rng, std::string s)
{
    // One to six edits, each working on the result of the one before.
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; k++) {
        // The position may equal the length, which lets an insertion append. The erase and
        // overwrite cases check for it and then leave the string alone.
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        // The minus one leaves out the terminating NUL, which would cut the format short at
        // c_str().
        char c = alphabet[rng() % (sizeof alphabet - 1)];
        switch (rng() % 3) {
        case 0: s.insert(at, 1, c); break;
        case 1:
            if (at < s.size())
                s.erase(at, 1);
            break;
        default:
            if (at < s.size())
                s[at] = c;
            break;
        }
    }
    return s;
}

std::string repeat(const std::string& s, int n)
{
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// The fuzz driver refuses every format that could read past the arguments
// it passes.
TEST(FuzzSmoke, ArgumentCountCoversWhatFieldsTake)
{
    // Each takes more than the driver passes.
    for (const std::string& fmt : {
             // Counted per repetition, "{a:}" scores 2 for the brace and the modifier, so 33
             // copies give 66, past the limit of 60. "{:n/%*.*d}" scores 4, so 22 copies give 88.
             repeat("{a:}", 33), // the content, then the default "%s"
             repeat("{:n}", 65), // the default "%s"
             repeat("{a:/%d}", 33),
             repeat("{:n/%*.*d}", 22),
             repeat("{T:/%s}{a:}", 22),
         })
        EXPECT_TRUE(xofuzz::too_many_arguments(fmt)) << fmt;
    // The other direction: 4 counted characters times 10 is 40, so an ordinary format still gets
    // through.
    EXPECT_FALSE(xofuzz::too_many_arguments(repeat("{a:}{:n/%d}", 10)));
}

TEST(FuzzSmoke, MutatedFormatsInEveryStyle)
{
    // A fixed seed, so a failing format comes up again on the next run.
    std::mt19937 rng(20261222);
    int valid_checked = 0;
    for (int round = 0; round < 3000; round++) {
        std::string fmt = mutate(rng, seeds[rng() % (sizeof seeds / sizeof *seeds)]);
        for (xo_style_t style : {XO_STYLE_TEXT, XO_STYLE_XML, XO_STYLE_JSON, XO_STYLE_HTML}) {
            xo_xof_flags_t flags = (round & 1) ? XOF_PRETTY | XOF_COLUMNS | XOF_UNITS | XOF_KEYS | XOF_XPATH : 0;
            xotest::Doc d(style, flags | XOF_COLOR);
            // Gives the document a single root, which XML needs because xml_ok is called without
            // its wrapper here.
            xo_open_container_h(d.h, "top");
            int r = xofuzz::emit(d.h, fmt);
            const std::string& out = d.finish();
            // An occasional sample of accepted formats goes through the validators.
            if (r >= 0 && round % 150 == 0 && out.size() < 100000) {
                // jq reports a rejection as text starting with "jq rejected"; rfind with position
                // 0 looks for it at the start only.
                if (style == XO_STYLE_JSON) {
                    EXPECT_EQ(xotest::jq(out).rfind("jq rejected", 0), std::string::npos) << fmt << "\n" << out;
                } else if (style == XO_STYLE_XML) {
                    EXPECT_TRUE(xotest::xml_ok(out)) << fmt << "\n" << out;
                }
                valid_checked++;
            }
        }
    }
    // Fails if no round passed the sampling condition, as the validators would then never have
    // run.
    EXPECT_GT(valid_checked, 0);
}

} // namespace

namespace {

// Random sequences of opens, closes and fields, in any order and nesting,
// still give documents jq and xmllint accept (HTML as a fragment).
TEST(FuzzSmoke, RandomHierarchiesStayValid)
{
    const char* seed = std::getenv("XO_FUZZ_SEED");
    // Without the variable the seed is 7. A value that is not a number makes atoi return 0, which
    // is also a usable seed.
    std::mt19937 rng(seed != nullptr ? static_cast<unsigned>(std::atoi(seed)) : 7u);
    const char* names[] = {"a", "b", "item"};
    for (int round = 0; round < 120; round++) {
        // The operations are drawn before the style loops, so every style and flag set replays the
        // same sequence.
        std::vector<int> ops;
        int count = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < count; k++)
            ops.push_back(static_cast<int>(rng() % 1000));
        for (xo_style_t style : {XO_STYLE_JSON, XO_STYLE_XML, XO_STYLE_HTML}) {
            for (xo_xof_flags_t flags : {xo_xof_flags_t{0}, XOF_PRETTY | XOF_XPATH | XOF_KEYS}) {
                xotest::Doc d(style, flags);
                xo_open_container_h(d.h, "top");
                for (int op : ops) {
                    // One number holds both choices: the last digit picks the call and the rest
                    // picks the name. For 523, the 3 closes a container and 52 % 3 = 1 names it
                    // "b".
                    const char* n = names[(op / 10) % 3];
                    switch (op % 10) {
                    case 0: xo_open_container_h(d.h, n); break;
                    case 1: xo_open_list_h(d.h, n); break;
                    case 2: xo_open_instance_h(d.h, n); break;
                    case 3: xo_close_container_h(d.h, n); break;
                    case 4: xo_close_list_h(d.h, n); break;
                    case 5: xo_close_instance_h(d.h, n); break;
                    // The string holds both kinds of quote and a '<', so each style has to escape
                    // it.
                    case 6: xo_emit_h(d.h, "{k:v/%d}{:s/%s}\n", op, "x'\"<"); break;
                    case 7: xo_emit_h(d.h, "{l:item/%d}", op); break;
                    case 8: xo_emit_h(d.h, "{E:bad}{l:a/%s}", "y"); break;
                    default:
                        xo_open_marker_h(d.h, "m");
                        xo_emit_h(d.h, "{:w/%u}", 1u);
                        xo_close_marker_h(d.h, "m");
                        break;
                    }
                }
                const std::string& out = d.finish();
                if (style == XO_STYLE_JSON) {
                    ASSERT_EQ(xotest::jq(out).rfind("jq rejected", 0), std::string::npos) << out;
                } else {
                    // HTML output can have several top-level elements, so it is checked inside the
                    // wrapper.
                    ASSERT_TRUE(xotest::xml_ok(out, style == XO_STYLE_HTML)) << out;
                }
            }
        }
    }
}

} // namespace
