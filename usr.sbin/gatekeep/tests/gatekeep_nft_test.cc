// gatekeep on Linux's own packet filter: no /dev/pf, so the session's
// rules, set elements and conntrack entries are real, in a network
// namespace of the test's own (set up and inspected here through
// libnftables and libnetfilter_conntrack). Otherwise as in gatekeep_test:
// a private mount and pid namespace with the gateway's files, the system
// log captured, a test user whose effective id is root.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <libnetfilter_conntrack/libnetfilter_conntrack.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "host/pf.h"
#include "host/pf_open.h"
#include "netns.h"

using namespace harness;

namespace {

// Group of the sandbox's /var/gatekeep, which has mode 0770, and the effective group that Session
// gives gatekeep, as a setgid program would have it.
constexpr gid_t GATE_GID = 4300;
// Serves as both the user id and the user's own group id. The broker test spells the value out in
// its expected "4201" strings, so the two change together.
constexpr uid_t U1 = 4201;
// Has the form of SSH_CLIENT: client address, client port, server port. Session cuts it at the
// first space to get the address.
const std::string CLIENT = "10.0.0.1 50000 22";

// The administrator's part: the table, a base chain that jumps to the
// anchor's chain, and the two sets.
const std::string TABLE = "add table inet gatekeep\n"
                          "add chain inet gatekeep gatekeep\n"
                          "add chain inet gatekeep input { type filter hook input priority 0; policy accept; }\n"
                          "add rule inet gatekeep input jump gatekeep\n"
                          "add set inet gatekeep gatekeep_users { type ipv4_addr; }\n"
                          "add set inet gatekeep gatekeep_users6 { type ipv6_addr; }\n";

// Polls every 10 ms. The condition is tested before the clock, so it runs at least once even with
// a limit of zero, and a false result means it failed on a check made after the deadline or just
// before it. The steady clock keeps changes of the system time from moving the deadline.
bool wait_until(const std::function<bool()>& done, double seconds = 10)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Runs nftables commands in the test's namespace; their output, or
// "ERROR: ..." when they fail.
std::string nft(const std::string& commands)
{
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    // Without these two calls libnftables prints to stdout and stderr, and there would be no text
    // to return.
    nft_ctx_buffer_output(ctx);
    nft_ctx_buffer_error(ctx);
    // The buffers belong to ctx, so their text is copied into out before the context is freed.
    std::string out = nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0
                          ? nft_ctx_get_output_buffer(ctx)
                          : std::string("ERROR: ") + nft_ctx_get_error_buffer(ctx);
    nft_ctx_free(ctx);
    return out;
}

// The whole table as text, compared before and after a session to show that nothing was left
// behind or lost. When the table does not exist this is the "ERROR: ..." text of nft().
std::string table() { return nft("list table inet gatekeep\n"); }

// ---- conntrack entries: "SRC DST" of the original direction

void add_state(const std::string& src, const std::string& dst, uint16_t port)
{
    // Creates the entry for a UDP flow from src, at the given port, to port 53 of dst. A different
    // port per call keeps flows between the same two addresses apart. The function returns void
    // because the ASSERT macros need that.
    nfct_handle* h = nfct_open(CONNTRACK, 0);
    ASSERT_NE(h, nullptr);
    nf_conntrack* ct = nfct_new();
    bool v6 = src.find(':') != std::string::npos;
    // Sixteen bytes hold either kind of address; for IPv4 inet_pton fills the first four.
    unsigned char a[16], b[16];
    ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, src.c_str(), a), 1);
    ASSERT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, dst.c_str(), b), 1);
    nfct_set_attr_u8(ct, ATTR_L3PROTO, v6 ? AF_INET6 : AF_INET);
    nfct_set_attr(ct, v6 ? ATTR_IPV6_SRC : ATTR_IPV4_SRC, a);
    nfct_set_attr(ct, v6 ? ATTR_IPV6_DST : ATTR_IPV4_DST, b);
    nfct_set_attr_u8(ct, ATTR_L4PROTO, IPPROTO_UDP);
    nfct_set_attr_u16(ct, ATTR_PORT_SRC, htons(port));
    nfct_set_attr_u16(ct, ATTR_PORT_DST, htons(53));
    // Derives the reply direction by swapping the addresses and ports set above, so it has to come
    // after them.
    nfct_setobjopt(ct, NFCT_SOPT_SETUP_REPLY);
    // In seconds, long enough that the entry does not expire by itself while a test runs and pass
    // for one that the teardown killed.
    nfct_set_attr_u32(ct, ATTR_TIMEOUT, 300);
    EXPECT_EQ(nfct_query(h, NFCT_Q_CREATE, ct), 0) << strerror(errno);
    nfct_destroy(ct);
    nfct_close(h);
}

// Callback of the dump in states(), run once per entry, with data pointing at that function's
// vector. Ports are left out, so two flows between the same addresses give equal strings.
// Returning NFCT_CB_CONTINUE keeps the dump going to the next entry.
int collect_state(enum nf_conntrack_msg_type, nf_conntrack* ct, void* data)
{
    int af = nfct_get_attr_u8(ct, ATTR_L3PROTO);
    char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
    inet_ntop(af, nfct_get_attr(ct, af == AF_INET ? ATTR_IPV4_SRC : ATTR_IPV6_SRC), src, sizeof src);
    inet_ntop(af, nfct_get_attr(ct, af == AF_INET ? ATTR_IPV4_DST : ATTR_IPV6_DST), dst, sizeof dst);
    static_cast<std::vector<std::string>*>(data)->push_back(std::string(src) + " " + dst);
    return NFCT_CB_CONTINUE;
}

// Lists the entries of both address families, since AF_UNSPEC does not narrow the dump. The kernel
// gives them in no useful order, so they are sorted to let tests compare whole lists. A failed
// open yields "ERROR", which cannot be mistaken for an empty table.
std::vector<std::string> states()
{
    std::vector<std::string> out;
    nfct_handle* h = nfct_open(CONNTRACK, 0);
    if (h == nullptr)
        return {"ERROR"};
    nfct_callback_register(h, NFCT_T_ALL, collect_state, &out);
    uint32_t family = AF_UNSPEC;
    nfct_query(h, NFCT_Q_DUMP, &family);
    nfct_close(h);
    std::sort(out.begin(), out.end());
    return out;
}

// The chain of the ruleset u1(PID).
std::string chain_of(pid_t pid) { return "gatekeep/u1_28" + std::to_string(pid) + "_29"; }

// Everything a session needs from its surroundings: the private network, the sandbox with
// gatekeep's files and user, the system log and the administrator's table. The constructor cannot
// skip or fail a test itself, so it stops early and leaves network and box for the GATEWAY macro
// to check.
struct Gateway {
    std::string why;
    // Members are initialised in the order they are declared: why must exist before its address is
    // passed here, and the network is entered before the sandbox is set up.
    bool network = enter_private_network(&why);
    Sandbox box{{.pid_namespace = true}};
    // The table as the administrator left it, taken before a session starts. A full teardown has
    // to bring back exactly this text.
    std::string initial;

    explicit Gateway(const std::string& rules = "ip saddr $user_ip accept comment \"$user_id\"\n",
                     const std::string& admin = TABLE)
    {
        if (!network || !box.ok())
            return;
        box.place_file("/etc/gatekeep/gatekeep.conf", "");
        box.place_file("/etc/gatekeep/gatekeep.rules", rules);
        box.place_dir("/var/gatekeep", 0770);
        // With mode 0770 this owner and group let in root and members of the gate group, but not
        // the test user under its own ids.
        chown(box.path("/var/gatekeep").c_str(), 0, GATE_GID);
        box.place_program("/sbin/pfctl", program("pfctl"));
        box.start_syslog();
        box.add_group("gate", GATE_GID);
        box.add_user("u1", U1, U1, "/nonexistent", "/usr/sbin/gatekeep");
        // Passing an empty string leaves the namespace without a gatekeep table, for the test of a
        // missing anchor.
        if (!admin.empty())
            nft(admin);
        initial = table();
    }

    std::vector<std::string> log()
    {
        std::vector<std::string> out;
        static const std::regex line(R"(<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d [^:]+: (.*))");
        for (const std::string& raw : box.syslog_lines()) {
            std::smatch m;
            out.push_back(std::regex_match(raw, m, line) ? m[1].str() : raw);
        }
        return out;
    }
    std::string all_log()
    {
        std::string s;
        for (const std::string& t : log())
            s += t + "\n";
        return s;
    }
};

// A macro and not a function, because GTEST_SKIP and the ASSERT macros return from the function
// they stand in, which must be the test. The root check comes first, since building the gateway
// needs privileges. The gateway lives until the end of the enclosing block, so in a loop each
// round builds its own.
#define GATEWAY(name, ...)                                                                                             \
    SKIP_UNLESS_ROOT();                                                                                                \
    Gateway name{__VA_ARGS__};                                                                                         \
    if (!name.network)                                                                                                 \
        GTEST_SKIP() << name.why;                                                                                      \
    ASSERT_TRUE(name.box.ok()) << name.box.error()

// One login that runs gatekeep in the gateway's sandbox on a terminal of its own. A pid of -1
// means that there is no process left to end: a test that waits for gatekeep itself sets it, so
// that the destructor does not signal a process id that has already been reaped.
struct Session {
    Gateway& gw;
    Terminal term;
    pid_t pid = -1;
    std::string key;

    explicit Session(Gateway& g, const std::string& client = CLIENT) : gw(g), key(client.substr(0, client.find(' ')))
    {
        Options o;
        o.env = {"SSH_TTY=/dev/pts/9", "SSH_CLIENT=" + client};
        // A leading dash in argv[0] is how login programs start a login shell.
        o.argv0 = "-gatekeep";
        o.sandbox = &gw.box;
        o.timeout = 20;
        o.terminal = &term;
        // Gives the child the ids a setuid-root program has when the user starts it: the real ids
        // stay the user's, the effective and saved user id are root's. If a call fails the child
        // exits with 126 and does not run gatekeep under other ids.
        o.before_exec = [] {
            gid_t gate = GATE_GID;
            if (setgroups(1, &gate) < 0 || setresgid(U1, GATE_GID, GATE_GID) < 0 || setresuid(U1, 0, 0) < 0)
                _exit(126);
        };
        pid = spawn(program("gatekeep"), {}, o);
    }
    // SIGKILL leaves gatekeep no chance to tear down, so its chain and address stay in the table.
    // A test that checks the teardown calls end() first.
    ~Session()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            wait_for(pid);
        }
    }
    // The process id as gatekeep sees it in its own pid namespace. The pid file and the chain name
    // carry this one, while kill, wait_for and the test's /proc need the outer pid.
    pid_t inside() const { return gw.box.pid_inside(pid); }
    // The session counts as up when two things hold. Its pid file starts with its own id, where
    // the newline in record keeps 12 from matching 123; and its process name contains an '@',
    // which the program's file name does not, so gatekeep has renamed itself by then. The files
    // are tested for existence before they are read, as they may not be there yet.
    bool wait_up()
    {
        std::string record = std::to_string(inside()) + "\n";
        std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        return wait_until([&] {
            std::string path = gw.box.path("/var/gatekeep/" + key);
            return exists(path) && read_file(path).starts_with(record) && exists(comm) &&
                   read_file(comm).find('@') != std::string::npos;
        });
    }
    // Signals gatekeep, waits up to 15 seconds and returns its status. It needs a session that has
    // not been reaped: with pid at -1, kill would address every process the caller may signal.
    int end(int sig = SIGHUP)
    {
        kill(pid, sig);
        int status = wait_for(pid, nullptr, 15);
        pid = -1;
        return status;
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(GatekeepNft, ASessionLoadsItsChainAndAddressAndTheTeardownRemovesThemWithTheStates)
{
    // The other address stands for a host outside the session. The IPv6 case shows that the
    // address goes into the second set, gatekeep_users6.
    struct Case {
        std::string client, address, set, other;
    };
    // clang-format off
    const Case cases[] = {
        {"10.0.0.1 50000 22", "10.0.0.1", "gatekeep_users", "10.0.0.2"},
        {"2001:db8::7 50000 22", "2001:db8::7", "gatekeep_users6", "2001:db8::8"},
    };
    // clang-format on
    for (const Case& c : cases) {
        GATEWAY(gw, "counter comment \"$user_id from $user_ip\"\n");
        // One flow from the logged-in address, one to it and one that does not involve it. The
        // teardown has to end the first two and leave the third.
        add_state(c.address, c.other, 1000);
        add_state(c.other, c.address, 1001);
        add_state(c.other, c.other, 1002);
        std::vector<std::string> before = states();
        // This count relies on the network being new for each case. The entry that survives the
        // first case would otherwise make it 4.
        ASSERT_EQ(before.size(), 3u) << c.client;

        Session s(gw, c.client);
        ASSERT_TRUE(s.wait_up()) << gw.all_log() << s.term.drain();
        // nftables does not take brackets in a chain name, so they appear as an underscore and
        // their hexadecimal code: the ruleset u1(1234) is the chain gatekeep/u1_281234_29.
        std::string chain = chain_of(s.inside());
        std::string t = table();
        // Both macros have been replaced in the loaded rule. The text is matched up to the closing
        // brace, so a second rule in the chain would fail the test too.
        EXPECT_TRUE(has(t, "\tchain " + chain + " {\n\t\tcounter packets 0 bytes 0 comment \"u1 from " + c.address +
                               "\"\n\t}\n"))
            << t;
        EXPECT_TRUE(has(t, "\tchain gatekeep {\n\t\tjump " + chain + "\n\t}\n")) << t;
        EXPECT_TRUE(has(nft("list set inet gatekeep " + c.set + "\n"), "elements = { " + c.address + " }")) << t;
        // Logging in leaves existing flows alone; they are ended at the teardown.
        EXPECT_EQ(states(), before);

        EXPECT_EQ(s.end(), 0);
        // Comparing the full text covers the chain, the jump to it and the set element at once.
        EXPECT_EQ(table(), gw.initial) << c.client;
        EXPECT_EQ(states(), std::vector<std::string>{c.other + " " + c.other}) << c.client;
        // The backend logs nothing of its own.
        auto log = gw.log();
        ASSERT_EQ(log.size(), 2u) << gw.all_log();
        EXPECT_EQ(log[0], "allowing " + c.address + ", user u1");
        EXPECT_TRUE(log[1].starts_with("removed " + c.address + ", user u1 - duration ")) << log[1];
    }
}

TEST(GatekeepNft, ChainsOfDeadSessionsArePurgedAndLiveOnesKept)
{
    GATEWAY(gw, "counter comment \"$user_id $user_ip\"\n");
    // A session killed outright leaves its chain and jump behind.
    Session first(gw);
    ASSERT_TRUE(first.wait_up()) << gw.all_log();
    std::string dead = chain_of(first.inside());
    // SIGKILL cannot be caught, so no teardown runs, and the next line makes sure that there
    // really is something to purge.
    first.end(SIGKILL);
    EXPECT_TRUE(has(table(), "jump " + dead + "\n"));

    // Left by others: a dead session's chain with one below it, and a chain
    // of pid 1 (the namespace's first process, alive).
    nft("add chain inet gatekeep gatekeep/u2_2899999_29\n"
        "add chain inet gatekeep gatekeep/u2_2899999_29/sub\n"
        "add rule inet gatekeep gatekeep/u2_2899999_29 jump gatekeep/u2_2899999_29/sub\n"
        "add rule inet gatekeep gatekeep jump gatekeep/u2_2899999_29\n"
        "add chain inet gatekeep gatekeep/1\n"
        "add rule inet gatekeep gatekeep jump gatekeep/1\n");

    // The purge happens while this session starts, so once it is up the leftovers have to be gone.
    Session second(gw);
    ASSERT_TRUE(second.wait_up()) << gw.all_log();
    std::string t = table();
    EXPECT_FALSE(has(t, dead)) << t;
    // The name u2_2899999_29 reads as u2(99999): _28 opens the bracket, 99999 is the process id,
    // _29 closes it. The searched text is a prefix of that chain, of the one below it and of the
    // jumps to both.
    EXPECT_FALSE(has(t, "u2_28")) << t;
    // The chain of process 1 keeps its jump, and the new session's jump is added after it. No jump
    // of the dead sessions may remain between the braces.
    EXPECT_TRUE(has(t, "\tchain gatekeep {\n\t\tjump gatekeep/1\n\t\tjump " + chain_of(second.inside()) + "\n\t}\n"))
        << t;
    EXPECT_EQ(second.end(), 0);
    // The teardown takes out the session's own jump and leaves the one it found.
    EXPECT_TRUE(has(table(), "\tchain gatekeep {\n\t\tjump gatekeep/1\n\t}\n")) << table();
}

TEST(GatekeepNft, ARulesFileTheFilterRejectsLeavesTheTableUnchanged)
{
    // A rule nftables refuses, and one that would end its command and start
    // another (the broker refuses it before nftables sees it).
    for (const char* rules : {"counter\nnot a rule\n", "accept; add table inet elsewhere\n"}) {
        GATEWAY(gw, rules);
        Session s(gw);
        // Nobody signals this session: it ends by itself once the rules are refused, with status
        // 0. It is reaped here, so pid is cleared for the destructor.
        EXPECT_EQ(wait_for(s.pid, nullptr, 15), 0) << rules;
        s.pid = -1;
        // A terminal turns a written "\n" into "\r\n", so a line that gatekeep ends with "\r\n"
        // reaches the other side with two carriage returns.
        EXPECT_TRUE(has(s.term.drain(), "Unable to modify filters\r\r\n")) << rules;
        // The first file begins with a valid rule, so an unchanged table also shows that no part
        // of a refused file is kept.
        EXPECT_EQ(table(), gw.initial) << rules;
        EXPECT_TRUE(has(nft("list tables\n"), "table inet gatekeep\n")) << rules;
        EXPECT_FALSE(has(nft("list tables\n"), "elsewhere")) << rules;
        // The one line logged is about pfctl. There is no "allowing" line, because the session did
        // not come up.
        EXPECT_EQ(gw.log(), std::vector<std::string>{"pfctl exited abnormally"}) << gw.all_log();
    }
}

TEST(GatekeepNft, AMissingSetIsAMissingTableAndAMissingAnchorLoadsNothing)
{
    {
        // The table and the anchor's chain exist but neither set does. The session still has to
        // come up and tear down as usual.
        GATEWAY(gw, "counter\n", "add table inet gatekeep\nadd chain inet gatekeep gatekeep\n");
        Session s(gw);
        ASSERT_TRUE(s.wait_up()) << gw.all_log();
        EXPECT_EQ(s.end(), 0);
        EXPECT_EQ(table(), gw.initial);
        // Neither the set's absence nor the states of its address are errors.
        auto log = gw.log();
        ASSERT_EQ(log.size(), 2u) << gw.all_log();
        EXPECT_TRUE(log[1].starts_with("removed 10.0.0.1, user u1")) << log[1];
    }
    {
        // With no table at all there is no anchor to load into, so the session ends by itself. The
        // last check of this block shows that gatekeep did not create the table on its own.
        GATEWAY(gw, "counter\n", "");
        Session s(gw);
        EXPECT_EQ(wait_for(s.pid, nullptr, 15), 0);
        s.pid = -1;
        EXPECT_TRUE(has(s.term.drain(), "Unable to modify filters")) << gw.all_log();
        EXPECT_EQ(nft("list tables\n"), "");
    }
}

// ---- traffic through a veth pair: the gateway is the test's namespace
// (10.77.0.1), the client a namespace of its own (10.77.0.2).

namespace {

// The rules in the traffic test contain 7777 as text and have to follow a change here.
constexpr uint16_t PORT = 7777;

// Runs the ip tool in the test's network or, given a namespace, in that one. The child joins it
// just before exec, so the test itself stays where it is. A failure is reported with the tool's
// error text, and the result lets the caller stop.
bool ip(const std::vector<std::string>& args, const NetNamespace* in = nullptr)
{
    Options o;
    o.timeout = 10;
    if (in != nullptr)
        o.before_exec = [in] {
            if (!in->join())
                _exit(125);
        };
    Result r = run("/bin/ip", args, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0;
}

// Sends a few datagrams from the client to the gateway's port; true when
// one arrives within about a second.
bool delivered(int server, const NetNamespace& client)
{
    char drain[64];
    // Datagrams that arrived after an earlier call had its answer may still be queued. Left there,
    // they would make this call return true without anything passing the filter now.
    while (recv(server, drain, sizeof drain, MSG_DONTWAIT) > 0) { }
    // Sending is done in a child because joining the client's namespace changes the network of the
    // process that does it, and the server socket's side must stay in the gateway's.
    pid_t child = fork();
    if (child == 0) {
        // If the join or the socket fails, s is negative, the loop sends nothing and the caller
        // sees an undelivered result.
        int s = client.join() ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(PORT);
        inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
        // Five datagrams 200 ms apart take one second, and the parent polls for 1200 ms, so the
        // last one still has time to arrive. Repeating keeps a single loss from deciding the
        // result.
        for (int i = 0; i < 5 && s >= 0; i++) {
            sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            usleep(200000);
        }
        _exit(0);
    }
    pollfd p{server, POLLIN, 0};
    bool got = poll(&p, 1, 1200) == 1;
    // On success the child is usually still sending, so it is stopped before it is reaped.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return got;
}

} // namespace

TEST(GatekeepNft, TheRulesFilterTheLoggedInAddressUntilTheTeardown)
{
    // The drop rule stands after the jump to the anchor's chain. An accept in the session's chain
    // ends the evaluation of the input chain before the drop is reached; without a session the
    // jump finds nothing and the packet is dropped.
    GATEWAY(gw, "ip saddr $user_ip udp dport 7777 accept\n",
            TABLE + "add rule inet gatekeep input iifname \"gk0\" udp dport 7777 drop\n");
    NetNamespace client;
    ASSERT_TRUE(client.ok());
    // The peer gk1 is created directly in the client's namespace, named by a process that lives
    // there. That is why its address and state are set with &client below.
    ASSERT_TRUE(
        ip({"link", "add", "gk0", "type", "veth", "peer", "name", "gk1", "netns", std::to_string(client.holder())}));
    ASSERT_TRUE(ip({"addr", "add", "10.77.0.1/24", "dev", "gk0"}));
    ASSERT_TRUE(ip({"link", "set", "gk0", "up"}));
    ASSERT_TRUE(ip({"addr", "add", "10.77.0.2/24", "dev", "gk1"}, &client));
    ASSERT_TRUE(ip({"link", "set", "gk1", "up"}, &client));

    // SOCK_CLOEXEC keeps the programs started later from inheriting the server socket.
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(PORT);
    inet_pton(AF_INET, "10.77.0.1", &at.sin_addr);
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);

    // Shows that the drop rule is effective before anyone logs in. The same call succeeding during
    // the session rules out a link that does not work.
    EXPECT_FALSE(delivered(server, client));
    {
        // The login has to carry the veth client's own address, because that is what $user_ip
        // becomes in the accept rule.
        Session s(gw, "10.77.0.2 50000 22");
        ASSERT_TRUE(s.wait_up()) << gw.all_log();
        EXPECT_TRUE(delivered(server, client)) << table();
        EXPECT_EQ(s.end(), 0);
    }
    EXPECT_FALSE(delivered(server, client)) << table();
    close(server);
}

// ---- the broker: least privilege and the requests it refuses

namespace {

// Names in a directory without "." and "..". One that cannot be opened gives an empty list, which
// also covers a process that has just exited.
std::vector<std::string> list_dir(const std::string& path)
{
    std::vector<std::string> out;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// Values as /proc/PID/status prints them. The uid and gid strings hold four numbers separated by
// tabs: real, effective, saved and file system id.
struct ProcStatus {
    std::string uid, gid, cap_eff, cap_prm, cap_bnd, no_new_privs;
    std::vector<std::string> fds; // what each descriptor is open on
};

// readlink does not add a terminator, so the string is built from the returned length. A link that
// cannot be read gives "".
std::string link(const std::string& path)
{
    char target[256];
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
}

// The processes of the sandbox's pid namespace that hold exactly
// CAP_NET_ADMIN.
std::vector<ProcStatus> brokers(const Sandbox& box)
{
    std::vector<ProcStatus> out;
    // The link text names the namespace, so two processes are in the same pid namespace exactly
    // when their texts are equal.
    std::string ns = link("/proc/" + std::to_string(box.init()) + "/ns/pid");
    for (const std::string& entry : list_dir("/proc")) {
        if (entry.find_first_not_of("0123456789") != std::string::npos || link("/proc/" + entry + "/ns/pid") != ns)
            continue;
        std::string status;
        // A process can exit between the listing of /proc and this read. It is passed over and
        // does not fail the test.
        try {
            status = read_file("/proc/" + entry + "/status");
        } catch (...) {
            continue;
        }
        // Finds a value by its line. The 3 added to the name's length covers the newline before
        // the name and the colon and tab after it: for CapEff the value starts 6 + 3 = 9
        // characters after at. The search for the end starts at at + 1 to step over that first
        // newline. A missing field gives "".
        auto field = [&](const std::string& name) {
            size_t at = status.find("\n" + name + ":\t");
            return at == std::string::npos
                       ? ""
                       : status.substr(at + name.size() + 3, status.find('\n', at + 1) - at - name.size() - 3);
        };
        // CAP_NET_ADMIN is capability number 12, and 1 << 12 is 0x1000, so this text means that
        // capability and no other.
        if (field("CapEff") != "0000000000001000")
            continue;
        ProcStatus p{field("Uid"),    field("Gid"),    field("CapEff"),
                     field("CapPrm"), field("CapBnd"), field("NoNewPrivs")};
        for (const std::string& fd : list_dir("/proc/" + entry + "/fd")) {
            std::string target = link("/proc/" + entry + "/fd/" + fd);
            // Socket links carry an inode number that differs from run to run, so it is cut off to
            // make the list comparable.
            p.fds.push_back(target.starts_with("socket:") ? "socket" : target);
        }
        out.push_back(p);
    }
    return out;
}

} // namespace

TEST(GatekeepNft, TheBrokerKeepsOnlyTheNetworkCapabilityUnderTheUsersIdsAndEndsWithTheSession)
{
    GATEWAY(gw, "counter\n");
    // Without this check a process that was there before the login could be taken for the
    // session's broker.
    ASSERT_TRUE(brokers(gw.box).empty());
    Session s(gw);
    ASSERT_TRUE(s.wait_up()) << gw.all_log();
    auto found = brokers(gw.box);
    ASSERT_EQ(found.size(), 1u);
    // These are the user's real ids. The session's effective root id and its gate group, 4300,
    // must not remain in any of the four places.
    EXPECT_EQ(found[0].uid, "4201\t4201\t4201\t4201");
    EXPECT_EQ(found[0].gid, "4201\t4201\t4201\t4201");
    EXPECT_EQ(found[0].cap_prm, "0000000000001000");
    EXPECT_EQ(found[0].cap_bnd, "0000000000001000");
    EXPECT_EQ(found[0].no_new_privs, "1");
    // Nothing of the session's but the socket pairs: /dev/null on the
    // standard descriptors, the ends of the shared pair and of gatekeep's own,
    // the netlink socket of libnftables and a pidfd of the session.
    std::sort(found[0].fds.begin(), found[0].fds.end());
    // Sorting puts the paths first, then "anon_inode:", then the sockets, which fixes the order
    // written here.
    EXPECT_EQ(found[0].fds, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null", "anon_inode:[pidfd]",
                                                      "socket", "socket", "socket"}));
    EXPECT_EQ(s.end(), 0);
    // The broker is a process of its own and may outlive gatekeep for a moment, so its end is
    // polled for and not checked once.
    EXPECT_TRUE(wait_until([&] { return brokers(gw.box).empty(); }, 5));
}

TEST(GatekeepNft, WithoutPrivilegesTheDeviceCannotBeOpened)
{
    GATEWAY(gw);
    Options o;
    o.env = {"SSH_TTY=/dev/pts/9", "SSH_CLIENT=" + CLIENT};
    o.argv0 = "-gatekeep";
    o.sandbox = &gw.box;
    // The program runs with the user's id as its effective one too, unlike in Session, so opening
    // the device is refused with EPERM.
    o.uid = U1;
    Result r = run(program("gatekeep"), {}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(gw.log(), std::vector<std::string>{"cannot open packet filter device (Operation not permitted)"});
    EXPECT_EQ(table(), gw.initial);
}

TEST(GatekeepNft, TheBrokerActsOnlyOnTheFirstRequestsAnchor)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    // A second table, with a chain named like itself just as gatekeep's is, gives the requests a
    // target that would exist if the broker let them through.
    nft(TABLE + "add table inet other\nadd chain inet other other\n");
    std::string other = nft("list table inet other\n");
    int fd = host::pf_open("/dev/pf", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);

    // Each of these helpers sends one request and returns 0 or the errno it failed with, which is
    // what the table of cases compares.
    auto rulesets = [&](const char* path) {
        host::pfioc_ruleset rs{};
        std::strcpy(rs.path, path);
        return host::pf_ioctl(fd, host::DIOCGETRULESETS, &rs) == 0 ? 0 : errno;
    };
    auto transaction = [&](const char* anchor) {
        host::pfioc_trans_e e{};
        e.rs_num = host::PF_RULESET_FILTER;
        std::strcpy(e.anchor, anchor);
        host::pfioc_trans t{1, sizeof e, &e};
        return host::pf_ioctl(fd, host::DIOCXBEGIN, &t) == 0 ? 0 : errno;
    };
    auto load = [&](const char* anchor, const std::string& rule) {
        return host::pf_load_rules(fd, anchor, {rule}) == 0 ? 0 : errno;
    };
    host::pfr_addr addr{};
    inet_pton(AF_INET, "10.0.0.9", &addr.pfra_ip4addr);
    addr.pfra_af = AF_INET;
    addr.pfra_net = 32;
    auto add = [&](const char* set) {
        host::pfioc_table io{};
        std::strcpy(io.pfrio_table.pfrt_name, set);
        io.pfrio_buffer = &addr;
        io.pfrio_esize = sizeof addr;
        io.pfrio_size = 1;
        return host::pf_ioctl(fd, host::DIOCRADDADDRS, &io) == 0 ? 0 : errno;
    };
    // An all-ones mask makes the request mean one address. Left at zero, the mask matches any
    // address, which is the "every state" case.
    auto kill_states = [&](bool by_source, bool masked) {
        host::pfioc_state_kill k{};
        k.psk_af = AF_INET;
        host::pf_rule_addr& side = by_source ? k.psk_src : k.psk_dst;
        side.addr.v.a.addr.v4 = addr.pfra_ip4addr;
        if (masked)
            std::memset(&side.addr.v.a.mask, 0xff, sizeof side.addr.v.a.mask);
        return host::pf_ioctl(fd, host::DIOCKILLSTATES, &k) == 0 ? 0 : errno;
    };

    struct Case {
        const char* what;
        std::function<int()> request;
        int error;
    };
    // clang-format off
    const Case cases[] = {
        {"kill before any address",       [&] { return kill_states(true, true); },   EPERM},
        {"the anchor, binding it",        [&] { return rulesets("gatekeep"); },       0},
        {"another table",                 [&] { return rulesets("other"); },          EPERM},
        {"a missing ruleset",             [&] { return rulesets("gatekeep/x"); },     EINVAL},
        {"a transaction on the anchor",   [&] { return transaction("gatekeep"); },    EINVAL},
        {"a transaction elsewhere",       [&] { return transaction("other/x"); },     EPERM},
        {"a ruleset two levels down",     [&] { return load("gatekeep/a/b", "counter"); }, EINVAL},
        {"a rule that ends its command",  [&] { return load("gatekeep/a", "accept; flush ruleset"); }, EINVAL},
        {"an open quote",                 [&] { return load("gatekeep/a", "accept comment \"x"); }, EINVAL},
        {"a quoted semicolon",            [&] { return load("gatekeep/a", "accept comment \"x;y\""); }, 0},
        {"an address not in the table",   [&] { return kill_states(false, true); },  EPERM},
        {"a missing set",                 [&] { return add("nosuch"); },              ESRCH},
        {"the table's address",           [&] { return add("gatekeep_users"); },     0},
        {"its states by source",          [&] { return kill_states(true, true); },   0},
        {"its states by destination",     [&] { return kill_states(false, true); },  0},
        {"every state",                   [&] { return kill_states(true, false); },  EPERM},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(c.request(), c.error) << c.what;
    close(fd);
    // The refused requests for the other table must have left it as it was.
    EXPECT_EQ(nft("list table inet other\n"), other);
    // The quoted semicolon was loaded as part of the comment and did not end the command.
    EXPECT_TRUE(has(table(), "comment \"x;y\"")) << table();
    EXPECT_TRUE(has(nft("list set inet gatekeep gatekeep_users\n"), "elements = { 10.0.0.9 }"));

    // A device opened read-only may only ask.
    fd = host::pf_open("/dev/pf", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    // Asking about the anchor works through a read-only descriptor, while the two requests that
    // change something fail with EBADF.
    EXPECT_EQ(rulesets("gatekeep"), 0);
    EXPECT_EQ(add("gatekeep_users"), EBADF);
    EXPECT_EQ(load("gatekeep/a", "counter"), EBADF);
    close(fd);
}

TEST(GatekeepNft, PfctlLoadsAtomicallyAndReportsWhatTheFilterSaid)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    nft(TABLE);
    std::string initial = table();
    TempDir dir;
    std::string good = dir.path() + "/good", bad = dir.path() + "/bad";
    // The comment and the blank line are there to be skipped, and the rules use both macros given
    // with -D.
    write_file(good, "# rules\nip saddr $user_ip counter\n\ncounter comment \"$user_id\"\n");
    write_file(bad, "counter\nnot a rule\n");
    std::vector<std::string> macros = {"-D", "user_ip=10.0.0.4", "-D", "user_id=u4"};

    std::vector<std::string> args = {"-q", "-a", "gatekeep/u4(44)"};
    args.insert(args.end(), macros.begin(), macros.end());
    // The file name is kept as the last argument, so that args.back() can swap in the good file
    // below.
    args.insert(args.end(), {"-f", bad});
    Result r = run(program("pfctl"), args);
    EXPECT_EQ(r.status, 1);
    // nftables' account, and the rule it is about.
    EXPECT_TRUE(r.err.starts_with("Error: syntax error")) << r.err;
    EXPECT_TRUE(has(r.err, "\n  not a rule\npfctl: ")) << r.err;
    EXPECT_TRUE(has(r.err, "pfctl: cannot load rules into anchor gatekeep/u4(44): Invalid argument\n")) << r.err;
    // The bad file's first line is a valid rule, so the unchanged table shows that loading is all
    // or nothing.
    EXPECT_EQ(table(), initial);

    args.back() = good;
    r = run(program("pfctl"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(has(table(), "\tchain gatekeep/u4_2844_29 {\n\t\tip saddr 10.0.0.4 counter packets 0 bytes 0\n"
                             "\t\tcounter packets 0 bytes 0 comment \"u4\"\n\t}\n"))
        << table();
    // Loading again replaces the rules and keeps one jump.
    write_file(good, "counter comment \"again\"\n");
    r = run(program("pfctl"), args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string t = table();
    EXPECT_TRUE(has(t, "\tchain gatekeep/u4_2844_29 {\n\t\tcounter packets 0 bytes 0 comment \"again\"\n\t}\n")) << t;
    // The match runs from the chain's opening to its closing brace, so a second jump from the
    // reload would fail it.
    EXPECT_TRUE(has(t, "\tchain gatekeep {\n\t\tjump gatekeep/u4_2844_29\n\t}\n")) << t;

    // Only the device's own path falls back on nftables.
    r = run(program("pfctl"), {"-p", dir.path() + "/pf", "-a", "gatekeep/x", "-f", good});
    // The path given with -p does not exist, so pfctl fails as it would for any missing device
    // although nftables is available.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "pfctl: " + dir.path() + "/pf: No such file or directory\n");
}

// ---- what a holder of the descriptor can send: requests one at a time

namespace {

// Sent as the first request on a descriptor, this also binds the broker to the anchor. The path
// has to fit rs.path with its terminator, as strcpy does not check.
int rulesets(int fd, const std::string& path)
{
    host::pfioc_ruleset rs{};
    std::strcpy(rs.path, path.c_str());
    return host::pf_ioctl(fd, host::DIOCGETRULESETS, &rs) == 0 ? 0 : errno;
}

// The transaction that empties a ruleset, as the purge sends it.
int empty_ruleset(int fd, const std::string& path)
{
    // Beginning and committing with no rule in between replaces the ruleset with an empty one.
    // Both calls get the same t and e, because in pf's interface the begin writes a ticket there
    // that the commit hands back. If the begin fails, the commit is not sent and its errno is
    // returned.
    host::pfioc_trans_e e{};
    e.rs_num = host::PF_RULESET_FILTER;
    std::strcpy(e.anchor, path.c_str());
    host::pfioc_trans t{1, sizeof e, &e};
    return host::pf_ioctl(fd, host::DIOCXBEGIN, &t) == 0 && host::pf_ioctl(fd, host::DIOCXCOMMIT, &t) == 0 ? 0 : errno;
}

int load(int fd, const std::string& path, const std::string& rule)
{
    return host::pf_load_rules(fd, path, {rule}) == 0 ? 0 : errno;
}

int add_address(int fd, const std::string& address, int prefix = 32, const char* set = "gatekeep_users")
{
    host::pfr_addr a{};
    inet_pton(AF_INET, address.c_str(), &a.pfra_ip4addr);
    a.pfra_af = AF_INET;
    a.pfra_net = static_cast<uint8_t>(prefix);
    host::pfioc_table io{};
    std::strcpy(io.pfrio_table.pfrt_name, set);
    io.pfrio_buffer = &a;
    io.pfrio_esize = sizeof a;
    io.pfrio_size = 1;
    return host::pf_ioctl(fd, host::DIOCRADDADDRS, &io) == 0 ? 0 : errno;
}

int kill_address(int fd, const std::string& address)
{
    host::pfioc_state_kill k{};
    k.psk_af = AF_INET;
    inet_pton(AF_INET, address.c_str(), &k.psk_src.addr.v.a.addr.v4);
    // The source is one exact address. The destination stays zero, mask included, and so matches
    // any.
    std::memset(&k.psk_src.addr.v.a.mask, 0xff, sizeof k.psk_src.addr.v.a.mask);
    return host::pf_ioctl(fd, host::DIOCKILLSTATES, &k) == 0 ? 0 : errno;
}

// Runs `body` in a child, bounded to ten seconds: its result, or -1 when
// it did not end by itself.
int in_child(const std::function<int()>& body)
{
    // The child shares the descriptor but has a process id of its own, which is how tests pose as
    // something other than the session. The result travels as an exit status, so it has to lie
    // between 0 and 255, as 0 and the errno values do. If the alarm kills the child, it has not
    // exited by itself and the result is -1.
    pid_t child = fork();
    if (child == 0) {
        alarm(10);
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens the device as gatekeep does (the user's real id, root's effective
// one), binds the anchor as the purge's first request does, drops to the
// user and runs `body` on the descriptor, in a child bounded to ten
// seconds: `body`'s results, one per case.
std::vector<int> as_session(const std::function<std::vector<int>(int fd)>& body)
{
    int out[2];
    if (pipe(out) < 0)
        return {};
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        alarm(10);
        // The effective id has to be root's for the open. The later setresuid also replaces the
        // saved id, so from then on the child cannot get root back and the body acts with the
        // user's rights alone.
        if (setresuid(U1, 0, 0) < 0)
            _exit(1);
        int fd = host::pf_open("/dev/pf", O_RDWR | O_CLOEXEC);
        // Binding comes before the body runs, so the body's requests are judged against the anchor
        // gatekeep.
        if (fd < 0 || rulesets(fd, "gatekeep") != 0 || setresuid(U1, U1, U1) < 0)
            _exit(1);
        std::vector<int> results = body(fd);
        write(out[1], results.data(), results.size() * sizeof(int));
        _exit(0);
    }
    // The parent has to close its copy of the write end, or the loop below would not see the end
    // of the data. For the same reason a body must end the processes it forks: they hold a copy
    // too.
    close(out[1]);
    std::vector<int> results;
    int value;
    while (read(out[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value))
        results.push_back(value);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A child that failed to set up or ran into the alarm gives an empty list, which does not
    // match the results a test expects.
    if (status != 0)
        return {};
    return results;
}
} // namespace

TEST(GatekeepNftBroker, RepliesNobodyReadsDoNotStopTheNextRequest)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    nft(TABLE);
    int fd = host::pf_open("/dev/pf", O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << strerror(errno);
    // A holder that sends and never reads, until the broker stops taking
    // requests because its replies have nowhere to go.
    const std::string junk(64, 'x');
    // Each round fills the socket until a send would block, then gives the broker 50 ms to take
    // more. A round that sends nothing shows that the broker has stopped reading. The limit of 100
    // rounds bounds the loop to about five seconds; sent starts at 1 just to enter it.
    for (int round = 0, sent = 1; sent > 0 && round < 100; round++) {
        for (sent = 0; send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0; sent++) { }
        // A send that fails for another reason would mean that the broker went away, not that the
        // socket is full.
        ASSERT_EQ(errno, EAGAIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The request is made in a child so that a broker that is stuck gives -1 after ten seconds and
    // does not hang the test.
    EXPECT_EQ(in_child([&] { return rulesets(fd, "gatekeep"); }), 0);
    close(fd);
}

TEST(GatekeepNftBroker, EndsWithItsOpenerThoughAnotherProcessKeepsTheDescriptor)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    nft(TABLE);
    int result[2];
    ASSERT_EQ(pipe(result), 0);
    pid_t opener = fork();
    if (opener == 0) {
        close(result[0]);
        int fd = host::pf_open("/dev/pf", O_RDWR | O_CLOEXEC);
        if (fd < 0 || rulesets(fd, "gatekeep") != 0)
            _exit(1);
        // The grandchild inherits the descriptor and the opener exits right after the fork, so the
        // broker loses its opener while its socket still has a holder.
        if (fork() == 0) {
            // A process of the user's that keeps the descriptor after the
            // session: the broker is to be gone, not to answer it.
            alarm(10);
            int error = 0;
            // The broker may need a moment to notice, so the request is repeated until it gives
            // ENXIO. After five seconds the last answer is sent as it is, so that a failure shows
            // what the broker replied.
            wait_until([&] { return (error = rulesets(fd, "gatekeep")) == ENXIO; }, 5);
            write(result[1], &error, sizeof error);
            _exit(0);
        }
        _exit(0);
    }
    close(result[1]);
    int status = 0;
    waitpid(opener, &status, 0);
    ASSERT_EQ(status, 0);
    int error = -1;
    // The grandchild is not the test's own child and cannot be waited for, so its answer comes
    // through the pipe.
    EXPECT_EQ(read(result[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
    EXPECT_EQ(error, ENXIO) << strerror(error);
    close(result[0]);
}

TEST(GatekeepNftBroker, ASessionLoadsOnlyItsOwnRulesetAndRemovesOnlyItsOwnAndStaleOnes)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    // Another session that is still running, and one that is gone.
    pid_t live = fork();
    if (live == 0) {
        alarm(20);
        pause();
        _exit(0);
    }
    pid_t dead = fork();
    if (dead == 0)
        _exit(0);
    // Reaping matters here: until then the process id still exists as a zombie, and the ruleset
    // would not belong to a process that is gone.
    waitpid(dead, nullptr, 0);
    std::string other = "gatekeep/u2_28" + std::to_string(live) + "_29";
    std::string stale = "gatekeep/u3_28" + std::to_string(dead) + "_29";
    // The live session gets a chain with a rule and a jump, so that damage to any of the three
    // shows. The stale one has a chain without a jump.
    nft(TABLE + "add chain inet gatekeep " + other + "\nadd rule inet gatekeep " + other +
        " counter\nadd rule inet gatekeep gatekeep jump " + other + "\nadd chain inet gatekeep " + stale + "\n");

    // getpid() in the body is the process that opened the device, so own is a ruleset in the name
    // of the session itself.
    std::vector<int> results = as_session([&](int fd) {
        std::string own = "gatekeep/u1(" + std::to_string(getpid()) + ")";
        std::string others = "gatekeep/u2(" + std::to_string(live) + ")";
        return std::vector<int>{
            load(fd, others, "accept"),
            empty_ruleset(fd, others),
            load(fd, "gatekeep/zzz", "accept"), // no owner: no purge would ever remove it
            load(fd, "gatekeep/u1(4000000000)", "accept"),
            empty_ruleset(fd, "gatekeep/u3(" + std::to_string(dead) + ")"),
            load(fd, own, "counter"),
            empty_ruleset(fd, own),
        };
    });
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    // In the order of the requests: another live session's ruleset can be neither loaded nor
    // emptied, a name without an owner and one whose number is too large for a process id are
    // refused, the dead session's may be emptied, and the session's own may be loaded and emptied.
    EXPECT_EQ(results, (std::vector<int>{EPERM, EPERM, EPERM, EPERM, 0, 0, 0}));
    std::string t = table();
    EXPECT_TRUE(has(t, "\tchain " + other + " {\n\t\tcounter packets 0 bytes 0\n\t}\n")) << t;
    EXPECT_TRUE(has(t, "\tchain gatekeep {\n\t\tjump " + other + "\n\t}\n")) << t;
    EXPECT_FALSE(has(t, stale)) << t;
    EXPECT_FALSE(has(t, "zzz")) << t;
    EXPECT_FALSE(has(t, "gatekeep/u1_28")) << t;
}

TEST(GatekeepNftBroker, OnlyTheSessionItselfChangesTheTableKillsStatesAndEmptiesRulesets)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    nft(TABLE);
    // A flow from an address that is not logged in. A child that managed to add that address could
    // then have the flow killed.
    add_state("10.9.9.9", "10.0.0.50", 4000);
    // The session's children (pfctl, and whatever a user makes of it) send
    // each case from a process of their own; the session itself the last two.
    std::vector<int> results = as_session([&](int fd) {
        std::string own = "gatekeep/u1(" + std::to_string(getpid()) + ")";
        return std::vector<int>{
            in_child([&] { return rulesets(fd, "gatekeep"); }),
            in_child([&] { return load(fd, own, "counter"); }),
            in_child([&] { return add_address(fd, "10.9.9.9"); }),
            in_child([&] { return add_address(fd, "0.0.0.0", 0); }),
            in_child([&] { return add_address(fd, "10.9.9.9") == 0 ? kill_address(fd, "10.9.9.9") : EPERM; }),
            in_child([&] { return empty_ruleset(fd, own); }),
            add_address(fd, "10.0.0.1"),
            empty_ruleset(fd, own),
        };
    });
    // A child may ask about the anchor and load the session's ruleset, which pfctl needs. Adding
    // an address, a whole prefix, killing states and emptying the ruleset are refused to it, while
    // the last two requests come from the session and succeed.
    EXPECT_EQ(results, (std::vector<int>{0, 0, EPERM, EPERM, EPERM, EPERM, 0, 0}));
    EXPECT_EQ(states(), std::vector<std::string>{"10.9.9.9 10.0.0.50"});
    EXPECT_TRUE(has(nft("list set inet gatekeep gatekeep_users\n"), "elements = { 10.0.0.1 }"))
        << nft("list set inet gatekeep gatekeep_users\n");
}

TEST(GatekeepNftBroker, AProcessThatTakesEveryReplyDoesNotStopTheSessionsRequests)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    nft(TABLE);
    std::vector<int> results = as_session([&](int fd) {
        // A process of the user's that reads from the descriptor for as long
        // as the session runs.
        pid_t thief = fork();
        // The reader shares the session's descriptor and competes for whatever arrives on it. If
        // answers came back there, some of them would be lost to it and a request would wait in
        // vain.
        if (thief == 0) {
            alarm(10);
            char buffer[65536];
            for (;;)
                recv(fd, buffer, sizeof buffer, 0);
        }
        std::vector<int> out;
        // Twenty requests in a row give the reader many chances to take an answer, and each of
        // them must still return 0.
        for (int i = 0; i < 20; i++)
            out.push_back(rulesets(fd, "gatekeep"));
        kill(thief, SIGKILL);
        // The reader also holds the write end of as_session's pipe, so it must be gone before the
        // results can be read to their end.
        waitpid(thief, nullptr, 0);
        return out;
    });
    EXPECT_EQ(results, std::vector<int>(20, 0));
}

TEST(GatekeepNftBroker, NothingLoadsTheSessionsRulesetAgainOnceItsTeardownRemovedIt)
{
    SKIP_UNLESS_ROOT();
    std::string why;
    if (!enter_private_network(&why))
        GTEST_SKIP() << why;
    nft(TABLE);
    std::vector<int> results = as_session([&](int fd) {
        // The name is made before any fork, so the children use the session's process id and not
        // their own.
        std::string own = "gatekeep/u1(" + std::to_string(getpid()) + ")";
        int loaded = in_child([&] { return load(fd, own, "counter"); });
        // A process of the user's that loads the session's ruleset again
        // and again, through the teardown and after it.
        pid_t again = fork();
        if (again == 0) {
            alarm(10);
            for (;;)
                load(fd, own, "accept");
        }
        // Lets the loader get going, so that the teardown meets loads both before and while it
        // empties the ruleset.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int emptied = empty_ruleset(fd, own);
        // Leaves the loader time to try again after the teardown. A load accepted in these 200 ms
        // would leave a chain that the last check finds.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(again, SIGKILL);
        waitpid(again, nullptr, 0);
        return std::vector<int>{loaded, emptied};
    });
    EXPECT_EQ(results, (std::vector<int>{0, 0}));
    std::string t = table();
    EXPECT_FALSE(has(t, "gatekeep/u1_28")) << t;
}
