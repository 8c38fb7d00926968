// Fuzz target: the simulated packet-filter device. The input is the state
// file; every kind of request is made on it in the order a gateway session
// makes them (rulesets listed, rules loaded, a table entry added, states
// killed, the transaction that empties the rules, the entry removed).
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "../src/pf_backend.h"

namespace {

// Global because the atexit handler takes no arguments. It is set on the first input and then
// reused for the whole run.
std::string state_path;

void remove_state() { unlink(state_path.c_str()); }

// The braces value-initialize the request, so fields that a kind does not fill in start from
// defaults and not from stack contents.
host::pf::Request request(host::pf::Kind kind, const char* name)
{
    host::pf::Request r{};
    r.kind = kind;
    r.name = name;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using host::pf::Kind;
    if (state_path.empty()) {
        const char* tmp = getenv("TMPDIR");
        // The process id keeps fuzzers running side by side from sharing one state file.
        state_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/pf-fuzz." + std::to_string(getpid());
        atexit(remove_state);
    }
    // O_TRUNC drops whatever the requests of the previous input left behind, so a finding depends
    // on the current input alone.
    int fd = open(state_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // A short write aborts too, since the requests would otherwise run on a state that is not the
    // input.
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();

    host::pf::Address entry;
    entry.af = AF_INET;
    inet_pton(AF_INET, "10.0.0.7", &entry.addr);
    entry.prefix = 32;

    for (const char* path : {"", "gatekeep", "gatekeep/u1(42)"}) {
        auto count = request(Kind::count_children, "DIOCGETRULESETS");
        count.path = path;
        // Results are ignored here and below: a request may fail on a damaged state, and only a
        // crash or abort counts as a finding.
        host::pf::file_request(fd, count);
        // The count comes from the state under test, so the cap of four keeps a huge number from
        // stalling the run.
        for (uint32_t i = 0; i < count.count && i < 4; ++i) {
            auto child = request(Kind::child_name, "DIOCGETRULESET");
            child.path = path;
            child.index = i;
            host::pf::file_request(fd, child);
        }
    }
    auto load = request(Kind::load_rules, "DIOCADDRULE");
    load.path = "gatekeep/u1(42)";
    load.rules = {"pass in quick from 10.0.0.7", "pass out quick to 10.0.0.7"};
    host::pf::file_request(fd, load);

    auto add = request(Kind::add_addrs, "DIOCRADDADDRS");
    add.table = "gatekeep_users";
    add.addrs = {entry};
    host::pf::file_request(fd, add);

    auto kill = request(Kind::kill_states, "DIOCKILLSTATES");
    kill.af = AF_INET;
    kill.src = entry.addr;
    // An all-ones mask narrows the kill to the single source address.
    inet_pton(AF_INET, "255.255.255.255", &kill.src_mask);
    host::pf::file_request(fd, kill);

    // Begin must precede commit. Both name the same ruleset elements, but each is a fresh request,
    // so nothing written into the first reaches the second.
    for (Kind kind : {Kind::begin, Kind::commit}) {
        auto t = request(kind, kind == Kind::begin ? "DIOCXBEGIN" : "DIOCXCOMMIT");
        for (int rule_kind : {0, 1, 2, 3, 4, 6})
            t.elements.emplace_back(rule_kind, "gatekeep/u1(42)");
        host::pf::file_request(fd, t);
    }

    auto del = request(Kind::del_addrs, "DIOCRDELADDRS");
    del.table = "gatekeep_users";
    del.addrs = {entry};
    host::pf::file_request(fd, del);
    close(fd);
    return 0;
}
