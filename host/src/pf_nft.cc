// The packet-filter requests on Linux's own filter: rulesets as chains of
// the table inet ANCHOR, loaded, listed and removed through libnftables in
// one transaction per request; the address table as the sets TABLE (IPv4)
// and TABLE6 (IPv6) of that table; filter states as conntrack entries,
// removed through the netfilter netlink interface.
//
// Every request lists the table afresh (JSON output, read with jansson), so
// the broker keeps no state of its own that could go stale while other
// sessions change their own chains.
#include "pf_nft.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <jansson.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <nftables/libnftables.h>
#include <string_view>
#include <vector>

namespace host::pf {

namespace {

// nftables' limit for chain names, with the terminating NUL.
constexpr size_t CHAIN_NAME_SIZE = 256;

bool kept(unsigned char c) { return std::isalnum(c) || c == '.' || c == '-'; }

constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c)
{
    const char* at = std::strchr(HEX, c);
    return c != '\0' && at != nullptr ? static_cast<int>(at - HEX) : -1;
}

} // namespace

bool nft_identifier(const std::string& name)
{
    if (name.empty() || name.size() >= CHAIN_NAME_SIZE || !std::isalpha(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-')
            return false;
    }
    return true;
}

std::string ruleset_chain(const std::string& anchor, const std::string& below)
{
    std::string out = anchor + "/";
    for (char c : below) {
        auto u = static_cast<unsigned char>(c);
        if (kept(u) || c == '/') {
            out += c;
        } else {
            out += '_';
            out += HEX[u >> 4];
            out += HEX[u & 15];
        }
    }
    return out.size() < CHAIN_NAME_SIZE ? out : std::string();
}

bool chain_ruleset(const std::string& anchor, const std::string& chain, std::string* below)
{
    if (chain.size() <= anchor.size() + 1 || chain.compare(0, anchor.size(), anchor) != 0 ||
        chain[anchor.size()] != '/')
        return false;
    std::string out;
    size_t component = 0;
    for (size_t i = anchor.size() + 1; i < chain.size(); i++) {
        char c = chain[i];
        if (c == '/') {
            if (component == 0)
                return false;
            component = 0;
            out += c;
            continue;
        }
        if (c == '_') {
            // Only the one spelling ruleset_chain writes, so that no two
            // chains name the same ruleset.
            int hi = i + 2 < chain.size() ? hex_value(chain[i + 1]) : -1;
            int lo = hi >= 0 ? hex_value(chain[i + 2]) : -1;
            if (lo < 0)
                return false;
            auto u = static_cast<unsigned char>(hi << 4 | lo);
            if (kept(u) || u == '/' || u <= ' ' || u == 0x7f)
                return false;
            c = static_cast<char>(u);
            i += 2;
        } else if (!kept(static_cast<unsigned char>(c))) {
            return false;
        }
        out += c;
        if (++component >= PF_ANCHOR_NAME_SIZE)
            return false;
    }
    if (component == 0)
        return false;
    *below = out;
    return true;
}

// What one listing of the table shows.
struct Listing {
    bool exists = false;
    std::vector<std::string> chains; // in the order nftables lists them
    struct Rule {
        std::string chain;
        long long handle = 0;
        std::vector<std::string> targets; // chains it jumps or goes to
    };
    std::vector<Rule> rules;
    struct Set {
        std::string name;
        std::vector<std::string> elements; // single addresses and prefixes, as listed
    };
    std::vector<Set> sets;
    std::vector<std::string> tables; // when listing the tables

    bool has_chain(const std::string& name) const
    {
        for (const std::string& c : chains)
            if (c == name)
                return true;
        return false;
    }
    const Set* set(const std::string& name) const
    {
        for (const Set& s : sets)
            if (s.name == name)
                return &s;
        return nullptr;
    }
};

namespace {

std::string json_text(json_t* object, const char* key)
{
    const char* s = json_string_value(json_object_get(object, key));
    return s != nullptr ? s : "";
}

// The jump and goto targets anywhere in a rule's expressions.
void collect_targets(json_t* value, std::vector<std::string>* targets)
{
    if (json_is_array(value)) {
        size_t i;
        json_t* item;
        json_array_foreach(value, i, item) collect_targets(item, targets);
    } else if (json_is_object(value)) {
        const char* key;
        json_t* item;
        json_object_foreach(value, key, item)
        {
            if ((std::strcmp(key, "jump") == 0 || std::strcmp(key, "goto") == 0) && json_is_object(item))
                targets->push_back(json_text(item, "target"));
            else
                collect_targets(item, targets);
        }
    }
}

// A set element as text: a plain address, or an address with its prefix.
std::string element_text(json_t* e)
{
    if (json_is_string(e))
        return json_string_value(e);
    if (json_t* inner = json_object_get(e, "elem"))
        return element_text(json_object_get(inner, "val"));
    if (json_t* prefix = json_object_get(e, "prefix"))
        return json_text(prefix, "addr") + "/" + std::to_string(json_integer_value(json_object_get(prefix, "len")));
    return "";
}

bool parse_listing(const char* text, Listing* out)
{
    json_error_t error;
    json_t* root = json_loads(text, 0, &error);
    json_t* items = json_object_get(root, "nftables");
    if (!json_is_array(items)) {
        json_decref(root);
        return false;
    }
    out->exists = true;
    size_t i;
    json_t* item;
    json_array_foreach(items, i, item)
    {
        if (json_t* t = json_object_get(item, "table")) {
            out->tables.push_back(json_text(t, "name"));
        } else if (json_t* chain = json_object_get(item, "chain")) {
            out->chains.push_back(json_text(chain, "name"));
        } else if (json_t* rule = json_object_get(item, "rule")) {
            Listing::Rule r;
            r.chain = json_text(rule, "chain");
            r.handle = json_integer_value(json_object_get(rule, "handle"));
            collect_targets(json_object_get(rule, "expr"), &r.targets);
            out->rules.push_back(std::move(r));
        } else if (json_t* set = json_object_get(item, "set")) {
            Listing::Set s;
            s.name = json_text(set, "name");
            size_t j;
            json_t* e;
            json_array_foreach(json_object_get(set, "elem"), j, e) s.elements.push_back(element_text(e));
            out->sets.push_back(std::move(s));
        }
    }
    json_decref(root);
    return true;
}

std::string address_text(const Address& a)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(a.af, &a.addr, text, sizeof text);
    std::string out = text;
    if (a.prefix != (a.af == AF_INET ? 32 : 128))
        out += "/" + std::to_string(a.prefix);
    return out;
}

// Listed elements are compared as addresses, so that the way nftables
// spells one (IPv6 above all) does not matter.
bool same_element(const std::string& listed, const Address& a)
{
    std::string_view l = listed;
    int prefix = a.af == AF_INET ? 32 : 128;
    size_t slash = l.find('/');
    if (slash != std::string_view::npos) {
        prefix = std::atoi(std::string(l.substr(slash + 1)).c_str());
        l = l.substr(0, slash);
    }
    pf_addr addr{};
    return prefix == a.prefix && inet_pton(a.af, std::string(l).c_str(), &addr) == 1 &&
           std::memcmp(&addr, &a.addr, a.af == AF_INET ? 4 : 16) == 0;
}

bool masked_equal(const pf_addr& a, const pf_addr& b, const pf_addr& mask)
{
    for (int i = 0; i < 16; i++) {
        if ((a.addr8[i] ^ b.addr8[i]) & mask.addr8[i])
            return false;
    }
    return true;
}

struct KillScan {
    const Request* request;
    std::vector<nf_conntrack*> matches;
};

int match_state(enum nf_conntrack_msg_type, nf_conntrack* ct, void* data)
{
    auto* scan = static_cast<KillScan*>(data);
    const Request& r = *scan->request;
    int af = nfct_get_attr_u8(ct, ATTR_ORIG_L3PROTO);
    if ((af != AF_INET && af != AF_INET6) || (r.af != 0 && r.af != af))
        return NFCT_CB_CONTINUE;
    // The original direction's addresses: who opened the connection to whom.
    pf_addr src{}, dst{};
    size_t size = af == AF_INET ? 4 : 16;
    std::memcpy(&src, nfct_get_attr(ct, af == AF_INET ? ATTR_ORIG_IPV4_SRC : ATTR_ORIG_IPV6_SRC), size);
    std::memcpy(&dst, nfct_get_attr(ct, af == AF_INET ? ATTR_ORIG_IPV4_DST : ATTR_ORIG_IPV6_DST), size);
    if (masked_equal(src, r.src, r.src_mask) && masked_equal(dst, r.dst, r.dst_mask)) {
        if (nf_conntrack* copy = nfct_clone(ct))
            scan->matches.push_back(copy);
    }
    return NFCT_CB_CONTINUE;
}

int kill_states(Request& r)
{
    nfct_handle* h = nfct_open(CONNTRACK, 0);
    if (h == nullptr)
        return errno != 0 ? errno : EIO;
    KillScan scan{&r, {}};
    nfct_callback_register(h, NFCT_T_ALL, match_state, &scan);
    uint32_t family = AF_UNSPEC;
    int error = nfct_query(h, NFCT_Q_DUMP, &family) < 0 ? errno : 0;
    nfct_callback_unregister(h);
    for (nf_conntrack* ct : scan.matches) {
        // An entry that timed out meanwhile is gone all the same.
        if (error == 0) {
            if (nfct_query(h, NFCT_Q_DESTROY, ct) == 0)
                r.changed++;
            else if (errno != ENOENT)
                error = errno;
        }
        nfct_destroy(ct);
    }
    nfct_close(h);
    return error;
}

// The next component below `parent` of the ruleset at `below`, or empty.
std::string next_component(const std::string& parent, const std::string& below)
{
    std::string_view rest = below;
    if (!parent.empty()) {
        if (!rest.starts_with(parent) || rest.size() <= parent.size() || rest[parent.size()] != '/')
            return "";
        rest.remove_prefix(parent.size() + 1);
    }
    return std::string(rest.substr(0, rest.find('/')));
}

} // namespace

Nft::Nft()
{
    ctx_ = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx_ != nullptr && (nft_ctx_buffer_output(ctx_) != 0 || nft_ctx_buffer_error(ctx_) != 0)) {
        nft_ctx_free(ctx_);
        ctx_ = nullptr;
    }
}

Nft::~Nft()
{
    if (ctx_ != nullptr)
        nft_ctx_free(ctx_);
}

// All the commands in one buffer are one nftables transaction: either every
// one takes effect or none does.
int Nft::run(const std::string& commands, std::string* message)
{
    nft_ctx_output_set_flags(ctx_, 0);
    if (nft_run_cmd_from_buffer(ctx_, commands.c_str()) == 0)
        return 0;
    *message = nft_ctx_get_error_buffer(ctx_);
    return message->find("Operation not permitted") != std::string::npos ? EPERM : EINVAL;
}

// nftables (1.0.6) shows the first line of a buffer under any error in it,
// which points at the wrong command. So a failed load is tried again one
// rule at a time without committing, and the message names the first rule
// that fails with what nftables said about it.
void Nft::explain_rules(const std::string& at, const std::vector<std::string>& rules, std::string* message)
{
    nft_ctx_output_set_flags(ctx_, 0);
    nft_ctx_set_dry_run(ctx_, true);
    for (const std::string& rule : rules) {
        if (nft_run_cmd_from_buffer(ctx_, ("add chain " + at + "\nadd rule " + at + " " + rule + "\n").c_str()) == 0)
            continue;
        std::string said = nft_ctx_get_error_buffer(ctx_);
        *message = said.substr(0, said.find('\n')) + "\n  " + rule + "\n";
        break;
    }
    nft_ctx_set_dry_run(ctx_, false);
}

int Nft::list(const std::string& anchor, Listing* out, std::string* message)
{
    nft_ctx_output_set_flags(ctx_, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
    if (nft_run_cmd_from_buffer(ctx_, ("list table inet " + anchor + "\n").c_str()) == 0)
        return parse_listing(nft_ctx_get_output_buffer(ctx_), out) ? 0 : EIO;
    // A table that does not exist is an answer; anything else a failure.
    std::string failure = nft_ctx_get_error_buffer(ctx_);
    Listing tables;
    if (nft_run_cmd_from_buffer(ctx_, "list tables inet\n") != 0 ||
        !parse_listing(nft_ctx_get_output_buffer(ctx_), &tables)) {
        *message = failure;
        return failure.find("Operation not permitted") != std::string::npos ? EPERM : EIO;
    }
    for (const std::string& name : tables.tables) {
        if (name == anchor) {
            *message = failure;
            return EIO;
        }
    }
    out->exists = false;
    return 0;
}

int Nft::request(const std::string& anchor, Request& r, std::string* message)
{
    if (r.kind == Kind::kill_states)
        return kill_states(r);
    if (r.kind == Kind::begin)
        return 0; // nothing is held between the two steps

    Listing table;
    if (int error = list(anchor, &table, message); error != 0)
        return error;
    const std::string prefix = "table inet " + anchor;
    // The rulesets of the table, by their paths below the anchor.
    std::vector<std::string> rulesets;
    for (const std::string& chain : table.chains) {
        std::string below;
        if (chain_ruleset(anchor, chain, &below))
            rulesets.push_back(below);
    }
    std::string below = r.path.size() > anchor.size() ? r.path.substr(anchor.size() + 1) : "";

    switch (r.kind) {
    case Kind::count_children:
    case Kind::child_name: {
        bool exists = below.empty() && table.exists && table.has_chain(anchor);
        std::vector<std::string> children;
        for (const std::string& rs : rulesets) {
            std::string child = next_component(below, rs);
            exists = exists || rs == below || !child.empty();
            bool known = child.empty();
            for (const std::string& c : children)
                known = known || c == child;
            if (!known)
                children.push_back(child);
        }
        if (!exists)
            return EINVAL;
        if (r.kind == Kind::count_children) {
            r.count = static_cast<uint32_t>(children.size());
            return 0;
        }
        if (r.index >= children.size())
            return EBUSY;
        if (children[r.index].size() >= PF_ANCHOR_NAME_SIZE)
            return ENAMETOOLONG;
        r.child = children[r.index];
        return 0;
    }
    case Kind::commit: {
        // Emptying every rule kind of a ruleset removes its chain, and with
        // it every rule that jumps there.
        std::string commands;
        std::vector<std::string> done;
        for (const auto& [kind, path] : r.elements) {
            std::string chain = ruleset_chain(anchor, path.substr(anchor.size() + 1));
            bool seen = false;
            for (const std::string& d : done)
                seen = seen || d == chain;
            if (seen || !table.has_chain(chain))
                continue;
            done.push_back(chain);
            for (const Listing::Rule& rule : table.rules) {
                for (const std::string& target : rule.targets) {
                    if (target == chain) {
                        commands += "delete rule inet " + anchor + " " + rule.chain + " handle " +
                                    std::to_string(rule.handle) + "\n";
                        break;
                    }
                }
            }
            commands += "flush chain inet " + anchor + " " + chain + "\n";
            commands += "delete chain inet " + anchor + " " + chain + "\n";
        }
        return commands.empty() ? 0 : run(commands, message);
    }
    case Kind::load_rules: {
        if (!table.exists || !table.has_chain(anchor)) {
            *message = "Error: " + prefix + " with its chain " + anchor + " does not exist\n";
            return EINVAL;
        }
        std::string chain = ruleset_chain(anchor, below);
        if (chain.empty())
            return ENAMETOOLONG;
        std::string at = "inet " + anchor + " " + chain;
        std::string commands = "add chain " + at + "\nflush chain " + at + "\n";
        for (const std::string& rule : r.rules)
            commands += "add rule " + at + " " + rule + "\n";
        bool jumped = false;
        for (const Listing::Rule& rule : table.rules) {
            for (const std::string& target : rule.targets)
                jumped = jumped || (rule.chain == anchor && target == chain);
        }
        if (!jumped)
            commands += "add rule inet " + anchor + " " + anchor + " jump " + chain + "\n";
        int error = run(commands, message);
        if (error == EINVAL)
            explain_rules(at, r.rules, message);
        return error;
    }
    case Kind::add_addrs:
    case Kind::del_addrs: {
        std::string commands;
        for (const Address& a : r.addrs) {
            const Listing::Set* set = table.set(a.af == AF_INET ? r.table : r.table + "6");
            if (set == nullptr)
                return ESRCH;
            bool present = false;
            for (const std::string& e : set->elements)
                present = present || same_element(e, a);
            if (present == (r.kind == Kind::add_addrs))
                continue;
            commands += std::string(r.kind == Kind::add_addrs ? "add" : "delete") + " element inet " + anchor + " " +
                        set->name + " { " + address_text(a) + " }\n";
            r.changed++;
        }
        return commands.empty() ? 0 : run(commands, message);
    }
    default: return EINVAL;
    }
}

} // namespace host::pf
