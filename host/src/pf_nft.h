// Inside the packet-filter broker: the requests carried out on nftables and
// conntrack (docs/gatekeep-nftables.md). The anchor is the table
// "inet ANCHOR"; every ruleset below it is a regular chain of that table.
#pragma once

#include <string>
#include <vector>

#include "pf_backend.h"

struct nft_ctx;

namespace host::pf {

// The chain that holds the ruleset at `below` (a path below the anchor,
// components joined by "/"): "ANCHOR/" and each component with every byte
// other than a letter, digit, "." or "-" written as "_" and two lower-case
// hexadecimal digits. Empty when the name would not fit a chain name.
std::string ruleset_chain(const std::string& anchor, const std::string& below);
// The reverse: false for a chain that is not a ruleset's of this anchor.
bool chain_ruleset(const std::string& anchor, const std::string& chain, std::string* below);

// A name nftables takes as a table, chain or set name without quoting.
bool nft_identifier(const std::string& name);

class Nft {
public:
    Nft();
    ~Nft();
    Nft(const Nft&) = delete;
    Nft& operator=(const Nft&) = delete;
    bool ok() const { return ctx_ != nullptr; }

    // Carries out `r` on the table inet `anchor`, whose paths the caller
    // has checked lie below it. 0, or the error number; `message` gets what
    // nftables said about a failure.
    int request(const std::string& anchor, Request& r, std::string* message);

private:
    int run(const std::string& commands, std::string* message);
    int list(const std::string& anchor, struct Listing* out, std::string* message);
    void explain_rules(const std::string& at, const std::vector<std::string>& rules, std::string* message);

    nft_ctx* ctx_ = nullptr;
};

} // namespace host::pf
