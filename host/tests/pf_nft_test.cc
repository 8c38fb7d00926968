// The pure pieces of the nftables backend: the chain names of rulesets and
// the decoding of the broker's requests (which any holder of the
// descriptor may send).
#include <gtest/gtest.h>
#include <string>

#include "pf_nft.h"
#include "pf_wire.h"

using namespace host::pf;

TEST(PfNft, RulesetChainNamesRoundTrip)
{
    // clang-format off
    const std::pair<std::string, std::string> cases[] = {
        {"u1(812)",            "gatekeep/u1_28812_29"},
        {"812",                "gatekeep/812"},
        {"john.doe-2(7)",      "gatekeep/john.doe-2_287_29"},
        {"a_b",                "gatekeep/a_5fb"},
        {"x(300)y/sub",        "gatekeep/x_28300_29y/sub"},
        {"\xc3\xa9(1)",        "gatekeep/_c3_a9_281_29"},
    };
    // clang-format on
    for (const auto& [below, chain] : cases) {
        EXPECT_EQ(ruleset_chain("gatekeep", below), chain);
        std::string back;
        EXPECT_TRUE(chain_ruleset("gatekeep", chain, &back)) << chain;
        EXPECT_EQ(back, below);
    }
    EXPECT_EQ(ruleset_chain("gatekeep", std::string(100, '(')), ""); // longer than a chain name
}

TEST(PfNft, ChainsThatAreNoRulesetsOfTheAnchor)
{
    for (const char* chain :
         {"gatekeep", "gatekeep/", "input", "other/u1", "gatekeeper/u1", "gatekeep/_41", "gatekeep/_2F", "gatekeep/_2",
          "gatekeep/_zz", "gatekeep/a//b", "gatekeep/a/", "gatekeep/_2fx", "gatekeep/_20"}) {
        std::string below;
        EXPECT_FALSE(chain_ruleset("gatekeep", chain, &below)) << chain;
    }
    std::string below;
    EXPECT_FALSE(chain_ruleset("gatekeep", "gatekeep/" + std::string(64, 'a'), &below));
    EXPECT_TRUE(chain_ruleset("gatekeep", "gatekeep/" + std::string(63, 'a'), &below));
}

TEST(PfNft, RequestsSurviveTheWireAndDamagedOnesAreRefused)
{
    Request r{};
    r.kind = Kind::load_rules;
    r.path = "gatekeep/u1(812)";
    r.elements = {{1, "gatekeep/u1(812)"}};
    r.table = "gatekeep_users";
    r.addrs = {Address{AF_INET, {}, 32}};
    r.rules = {"counter", "accept"};
    std::string message = encode_request(7, r);
    uint64_t id = 0;
    Request back{};
    ASSERT_TRUE(decode_request(message, &id, &back));
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(back.path, r.path);
    EXPECT_EQ(back.elements, r.elements);
    EXPECT_EQ(back.rules, r.rules);
    EXPECT_EQ(back.addrs.size(), 1u);

    // Every cut, a byte too many, and a count larger than the message.
    for (size_t size = 0; size < message.size(); size++) {
        Request cut{};
        EXPECT_FALSE(decode_request(message.substr(0, size), &id, &cut)) << size;
    }
    Request more{};
    EXPECT_FALSE(decode_request(message + "x", &id, &more));
    std::string huge = message;
    huge[message.size() - 4 - 7 - 4 - 6 - 4] = '\xff'; // the rule count
    Request big{};
    EXPECT_FALSE(decode_request(huge, &id, &big));
    std::string kind = message;
    kind[8] = 99;
    EXPECT_FALSE(decode_request(kind, &id, &big));
}
