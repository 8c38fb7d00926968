// Inside the packet-filter facility: a request decoded from its argument
// record into a form no backend has to know the records for, and the
// backends that carry it out. pf.cc decodes and checks; a backend only acts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/pf.h"

namespace host::pf {

enum class Kind {
    count_children, // DIOCGETRULESETS: how many rulesets sit directly below `path`
    child_name,     // DIOCGETRULESET: the name of the child at `index` below `path`
    begin,          // DIOCXBEGIN: open a transaction over `elements`
    commit,         // DIOCXCOMMIT: empty the rule kinds of `elements`
    add_addrs,      // DIOCRADDADDRS: add `addrs` to `table`
    del_addrs,      // DIOCRDELADDRS: remove `addrs` from `table`
    kill_states,    // DIOCKILLSTATES: remove the states that match
    load_rules,     // replace the rules of `path` by `rules`
};

// One table entry or address to match.
struct Address {
    int af = 0; // AF_INET or AF_INET6
    pf_addr addr{};
    int prefix = 0;
};

struct Request {
    Kind kind;
    const char* name; // the request's name, as fail lines of a simulated device give it
    std::string path; // normalised: no leading, trailing or doubled "/"
    uint32_t index = 0;
    std::vector<std::pair<int, std::string>> elements; // rule kind, normalised anchor
    std::string table;
    std::vector<Address> addrs;
    int af = 0; // 0: either family
    pf_addr src{}, src_mask{}, dst{}, dst_mask{};
    std::vector<std::string> rules;

    // Results.
    uint32_t count = 0;
    std::string child;
    int changed = 0; // entries added, removed or states killed
};

// Whether the components of an anchor path (without leading or trailing
// "/") are ones a ruleset can have: none empty or too long for a name, no
// blanks or control characters. An empty path (the main ruleset) passes.
bool valid_components(std::string_view path);

// The simulated device: the filter state kept in the regular file open on
// `fd`. 0, or the error number the request fails with.
int file_request(int fd, Request& request);

} // namespace host::pf
