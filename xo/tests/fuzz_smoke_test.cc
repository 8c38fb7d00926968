// A bounded fuzz pass for every build: mutated formats through xo_emit in
// each style must not crash, and well-formed results stay valid documents.
#include <gtest/gtest.h>
#include <random>

#include "fuzz_emit.h"
#include "xo_test_util.h"

namespace {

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

constexpr char alphabet[] = "{}:/%\\[]CDEGLNPTUVWacdeghklnpqtw0123456789.*-+ #'sdxufgcSplhjzq,\n\xc3\xa9\xff";

std::string mutate(std::mt19937& rng, std::string s)
{
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; k++) {
        size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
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

TEST(FuzzSmoke, MutatedFormatsInEveryStyle)
{
    std::mt19937 rng(20261222);
    int valid_checked = 0;
    for (int round = 0; round < 3000; round++) {
        std::string fmt = mutate(rng, seeds[rng() % (sizeof seeds / sizeof *seeds)]);
        for (xo_style_t style : {XO_STYLE_TEXT, XO_STYLE_XML, XO_STYLE_JSON, XO_STYLE_HTML}) {
            xo_xof_flags_t flags = (round & 1) ? XOF_PRETTY | XOF_COLUMNS | XOF_UNITS | XOF_KEYS | XOF_XPATH : 0;
            xotest::Doc d(style, flags | XOF_COLOR);
            xo_open_container_h(d.h, "top");
            int r = xofuzz::emit(d.h, fmt);
            const std::string& out = d.finish();
            // An occasional sample of accepted formats goes through the validators.
            if (r >= 0 && round % 150 == 0 && out.size() < 100000) {
                if (style == XO_STYLE_JSON) {
                    EXPECT_EQ(xotest::jq(out).rfind("jq rejected", 0), std::string::npos) << fmt << "\n" << out;
                } else if (style == XO_STYLE_XML) {
                    EXPECT_TRUE(xotest::xml_ok(out)) << fmt << "\n" << out;
                }
                valid_checked++;
            }
        }
    }
    EXPECT_GT(valid_checked, 0);
}

} // namespace
