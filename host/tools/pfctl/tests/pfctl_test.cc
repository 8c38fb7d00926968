// The simulated packet-filter device (through the host calls) and the
// control utility that loads rules into it.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "host/fd.h"
#include "host/pf.h"

using namespace harness;

namespace {

// Checks a simulated packet filter whose state is the text of a regular file. Device makes such a
// file in its own temporary directory and holds a descriptor on it; the helpers turn plain
// arguments into the structures that host::pf_ioctl takes and report errno or 0. The tests compare
// both the answers and the text left in the file, so the order of lines and the survival of
// unrelated ones count too. The last two run the pfctl program itself against such a file.
struct Device {
    TempDir dir;
    std::string path;
    host::UniqueFd fd;
    explicit Device(const std::string& state, int flags = O_RDWR)
    {
        path = dir.file("pf", state, 0600);
        fd.reset(open(path.c_str(), flags));
    }
    std::string state() const { return read_file(path); }
};

// Children of a path, by DIOCGETRULESETS and DIOCGETRULESET; errno on failure.
std::vector<std::string> children(int fd, const std::string& path, int* error)
{
    host::pfioc_ruleset rs{};
    // std::string::copy writes no terminator; the zeroed structure and the byte held back supply
    // it. The same holds for the anchor and table names below.
    path.copy(rs.path, sizeof rs.path - 1);
    *error = 0;
    if (host::pf_ioctl(fd, host::DIOCGETRULESETS, &rs) < 0) {
        *error = errno;
        return {};
    }
    std::vector<std::string> names;
    // The first request leaves the number of children in rs.nr. It is saved in n because the loop
    // reuses rs.nr as the index to ask for: two children mean n is 2 and requests 0 and 1. A
    // failure midway returns the names read so far.
    for (uint32_t i = 0, n = rs.nr; i < n; i++) {
        rs.nr = i;
        if (host::pf_ioctl(fd, host::DIOCGETRULESET, &rs) < 0) {
            *error = errno;
            return names;
        }
        names.emplace_back(rs.name);
    }
    return names;
}

// DIOCXBEGIN and DIOCXCOMMIT over every rule kind and the tables of `anchor`.
int empty_ruleset(int fd, const std::string& anchor)
{
    host::pfioc_trans_e e[6]{};
    const int kinds[6] = {0, 1, 2, 3, 4, 6};
    for (int i = 0; i < 6; i++) {
        e[i].rs_num = kinds[i];
        anchor.copy(e[i].anchor, sizeof e[i].anchor - 1);
    }
    // One array serves both calls, because in the pf interface begin stores a ticket in each
    // element and commit has to present it. No rules are added in between, so the commit puts an
    // empty set in place. If begin fails, commit is not tried.
    host::pfioc_trans t{6, sizeof(host::pfioc_trans_e), e};
    if (host::pf_ioctl(fd, host::DIOCXBEGIN, &t) < 0 || host::pf_ioctl(fd, host::DIOCXCOMMIT, &t) < 0)
        return errno;
    return 0;
}

int change_table(int fd, unsigned long request, const std::string& table, const char* address, int* changed)
{
    host::pfr_addr a{};
    // Text that does not parse as IPv4 is taken as IPv6. The prefix covers the full address, 32 or
    // 128 bits, so the entry stands for a single host.
    if (inet_pton(AF_INET, address, &a.pfra_ip4addr) == 1) {
        a.pfra_af = AF_INET;
        a.pfra_net = 32;
    } else {
        inet_pton(AF_INET6, address, &a.pfra_ip6addr);
        a.pfra_af = AF_INET6;
        a.pfra_net = 128;
    }
    host::pfioc_table io{};
    table.copy(io.pfrio_table.pfrt_name, sizeof io.pfrio_table.pfrt_name - 1);
    io.pfrio_buffer = &a;
    io.pfrio_esize = sizeof a;
    io.pfrio_size = 1;
    // On failure *changed keeps its old value, so callers may read it only after a return of 0.
    if (host::pf_ioctl(fd, request, &io) < 0)
        return errno;
    *changed = request == host::DIOCRADDADDRS ? io.pfrio_nadd : io.pfrio_ndel;
    return 0;
}

int kill_states(int fd, const char* address, bool source, unsigned* killed)
{
    host::pfioc_state_kill k{};
    k.psk_af = AF_INET;
    // Only the chosen side gets an address and a full mask, which demands an exact match. The
    // other side stays zeroed, and a zero mask matches any address.
    host::pf_addr_wrap& w = source ? k.psk_src.addr : k.psk_dst.addr;
    inet_pton(AF_INET, address, &w.v.a.addr.v4);
    std::memset(&w.v.a.mask, 0xff, sizeof w.v.a.mask);
    if (host::pf_ioctl(fd, host::DIOCKILLSTATES, &k) < 0)
        return errno;
    *killed = k.psk_killed;
    return 0;
}

// u1(100) is named by two lines, u2(200) only as the parent of sub, and other only by a rule. The
// comment and the unknown line are there to show that changes leave them alone.
const std::string TREE = "# a comment\n"
                         "ruleset gatekeep/u1(100)\n"
                         "rule gatekeep/u1(100) pass in from 10.0.0.1\n"
                         "something unknown\n"
                         "ruleset gatekeep/u2(200)/sub\n"
                         "rule other/x block all\n";

} // namespace

TEST(PfDevice, ListsChildRulesetsInFileOrder)
{
    Device dev(TREE);
    int error;
    // u1(100) is listed once despite its two lines, and u2(200) counts as a child although no line
    // declares it by itself.
    EXPECT_EQ(children(dev.fd.get(), "gatekeep", &error), (std::vector<std::string>{"u1(100)", "u2(200)"}));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(children(dev.fd.get(), "/gatekeep/u2(200)/", &error), std::vector<std::string>{"sub"});
    EXPECT_EQ(children(dev.fd.get(), "", &error), (std::vector<std::string>{"gatekeep", "other"}));
    // A ruleset that exists but has no children gives an empty list without an error; a missing
    // one, as u3 below, gives EINVAL.
    EXPECT_EQ(children(dev.fd.get(), "gatekeep/u1(100)", &error), std::vector<std::string>{});
    EXPECT_EQ(error, 0);
    children(dev.fd.get(), "gatekeep/u3", &error);
    EXPECT_EQ(error, EINVAL);
    // Paths match by whole components, so the beginning of "gatekeep" is not a ruleset.
    children(dev.fd.get(), "gate", &error);
    EXPECT_EQ(error, EINVAL);

    host::pfioc_ruleset rs{};
    std::strcpy(rs.path, "gatekeep");
    // gatekeep has two children, at indexes 0 and 1, so 2 is the first index past the end.
    rs.nr = 2;
    EXPECT_EQ(host::pf_ioctl(dev.fd.get(), host::DIOCGETRULESET, &rs), -1);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(dev.state(), TREE); // asking changes nothing
}

TEST(PfDevice, EmptyTransactionRemovesTheRulesetAndKeepsOtherLines)
{
    Device dev(TREE);
    // Both the ruleset line and the rule line of u1(100) go.
    EXPECT_EQ(empty_ruleset(dev.fd.get(), "gatekeep/u1(100)"), 0);
    EXPECT_EQ(dev.state(), "# a comment\n"
                           "something unknown\n"
                           "ruleset gatekeep/u2(200)/sub\n"
                           "rule other/x block all\n");
    // A ruleset with rulesets below it stays as long as they do.
    EXPECT_EQ(empty_ruleset(dev.fd.get(), "gatekeep/u2(200)"), 0);
    int error;
    EXPECT_EQ(children(dev.fd.get(), "gatekeep/u2(200)", &error), std::vector<std::string>{"sub"});
    // With sub gone, no line mentions anything under gatekeep any more, so the parent vanishes as
    // well and listing it fails.
    EXPECT_EQ(empty_ruleset(dev.fd.get(), "gatekeep/u2(200)/sub"), 0);
    children(dev.fd.get(), "gatekeep", &error);
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(dev.state(), "# a comment\nsomething unknown\nrule other/x block all\n");
}

TEST(PfDevice, TableEntries)
{
    // The table-exists line lets a table be found while it has no entries; it is still there after
    // the last entry is deleted, and a table without one gives ESRCH.
    Device dev("table-exists gatekeep_users\n");
    int changed = -1;
    EXPECT_EQ(change_table(dev.fd.get(), host::DIOCRADDADDRS, "gatekeep_users", "10.0.0.1", &changed), 0);
    EXPECT_EQ(changed, 1);
    // Adding an entry that is already there succeeds, with a count of 0 and no second line.
    EXPECT_EQ(change_table(dev.fd.get(), host::DIOCRADDADDRS, "gatekeep_users", "10.0.0.1", &changed), 0);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(change_table(dev.fd.get(), host::DIOCRADDADDRS, "gatekeep_users", "2001:db8::1", &changed), 0);
    EXPECT_EQ(dev.state(), "table-exists gatekeep_users\n"
                           "table gatekeep_users 10.0.0.1/32\n"
                           "table gatekeep_users 2001:db8::1/128\n");
    // Entries compare as addresses, not as texts.
    EXPECT_EQ(change_table(dev.fd.get(), host::DIOCRDELADDRS, "gatekeep_users", "2001:db8:0::1", &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(change_table(dev.fd.get(), host::DIOCRDELADDRS, "gatekeep_users", "10.0.0.1", &changed), 0);
    EXPECT_EQ(dev.state(), "table-exists gatekeep_users\n");
    EXPECT_EQ(change_table(dev.fd.get(), host::DIOCRADDADDRS, "other", "10.0.0.1", &changed), ESRCH);
    EXPECT_EQ(change_table(dev.fd.get(), host::DIOCRDELADDRS, "other", "10.0.0.1", &changed), ESRCH);
}

TEST(PfDevice, KillsStatesFromAndToAnAddress)
{
    // The first call matches the source of line one, the second the destination of line two, one
    // state each. Line three has another source, and the junk line is no readable state but has to
    // be kept.
    Device dev("state 10.0.0.1 192.0.2.7\nstate 192.0.2.7 10.0.0.1\nstate 10.0.0.2 192.0.2.7\nstate junk\n");
    unsigned killed = 0;
    EXPECT_EQ(kill_states(dev.fd.get(), "10.0.0.1", true, &killed), 0);
    EXPECT_EQ(killed, 1u);
    EXPECT_EQ(kill_states(dev.fd.get(), "10.0.0.1", false, &killed), 0);
    EXPECT_EQ(killed, 1u);
    EXPECT_EQ(dev.state(), "state 10.0.0.2 192.0.2.7\nstate junk\n");
}

TEST(PfDevice, FailLinesAndReadOnlyDescriptors)
{
    // A fail line names a request and the errno it should end with. The number may be written in
    // hexadecimal: 0x16 is 22, which is EINVAL on Linux. The commit fails after a successful
    // begin, and the file must still be unchanged.
    Device dev("fail DIOCKILLSTATES 05\nfail DIOCXCOMMIT 0x16\nruleset a/b\n");
    unsigned killed;
    EXPECT_EQ(kill_states(dev.fd.get(), "10.0.0.1", true, &killed), EIO);
    EXPECT_EQ(empty_ruleset(dev.fd.get(), "a/b"), EINVAL);
    // A rules load is a transaction too.
    EXPECT_EQ(host::pf_load_rules(dev.fd.get(), "a/b", {"pass"}), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev.state(), "fail DIOCKILLSTATES 05\nfail DIOCXCOMMIT 0x16\nruleset a/b\n");

    // Listing works on a read-only descriptor, while both kinds of change give EBADF and leave the
    // file as it was.
    Device ro("ruleset a/b\ntable-exists t\n", O_RDONLY);
    int error, changed;
    EXPECT_EQ(children(ro.fd.get(), "a", &error), std::vector<std::string>{"b"});
    EXPECT_EQ(empty_ruleset(ro.fd.get(), "a/b"), EBADF);
    EXPECT_EQ(change_table(ro.fd.get(), host::DIOCRADDADDRS, "t", "10.0.0.1", &changed), EBADF);
    EXPECT_EQ(ro.state(), "ruleset a/b\ntable-exists t\n");

    // Only a regular file is a simulated device.
    host::UniqueFd null(open("/dev/null", O_RDWR));
    children(null.get(), "", &error);
    EXPECT_EQ(error, ENODEV);
}

TEST(PfDevice, LoadReplacesTheRulesOfAnAnchor)
{
    Device dev("ruleset gw/old\nrule gw/old pass\n");
    // The new rules take the place of the old one under the existing ruleset line; the unknown
    // anchor gw/new is added at the end, with a ruleset line of its own.
    EXPECT_EQ(host::pf_load_rules(dev.fd.get(), "gw/old", {"block in", "pass out"}), 0);
    EXPECT_EQ(host::pf_load_rules(dev.fd.get(), "gw/new", {"pass"}), 0);
    EXPECT_EQ(dev.state(), "ruleset gw/old\nrule gw/old block in\nrule gw/old pass out\nruleset gw/new\n"
                           "rule gw/new pass\n");
    // Names the file cannot hold are refused.
    for (const char* anchor : {"gw/a b", "gw//x", "", "gw/a\nrule x"}) {
        EXPECT_EQ(host::pf_load_rules(dev.fd.get(), anchor, {"pass"}), -1) << anchor;
        EXPECT_EQ(errno, EINVAL);
    }
    // State is kept one item per line, so a rule holding a newline would add a ruleset line of its
    // own.
    EXPECT_EQ(host::pf_load_rules(dev.fd.get(), "gw/x", {"pass\nruleset evil"}), -1);
}

TEST(Pfctl, LoadsExpandedRulesThroughAnInheritedDescriptor)
{
    TempDir dir;
    // The program runs as another user, who needs search permission on the directory to reach the
    // rules file.
    chmod(dir.path().c_str(), 0755);
    std::string device = dir.file("pf", "", 0600);
    // The first two lines leave no rule, and "# u $user_id" is cut off before macros are expanded.
    // In the last line the outer spaces are trimmed, "$user_id" becomes u1, and the "$" at the end
    // has no name after it, so it stays as it is.
    std::string rules = dir.file("r", "# rules\n\npass in from $user_ip to any  # u $user_id\n"
                                      "  block return from $user_ip label \"$user_id\"$ \n");
    // The program runs as nobody, who could not open the device itself.
    Options options;
    options.before_exec = [&] {
        // The order matters: the device has mode 0600, so it must be opened before the user
        // changes. dup2 gives a descriptor without the close-on-exec flag, so number 7 is still
        // open in pfctl.
        if (dup2(open(device.c_str(), O_RDWR), 7) != 7 || setresuid(65534, 65534, 65534) < 0)
            _exit(126);
    };
    // Without root the program still runs, with plain options, but its result is not judged and
    // the test is skipped.
    Result r = run(
        program("pfctl"),
        {"-p", "/dev/fd/7", "-q", "-a", "gatekeep/u1(9)", "-D", "user_id=u1", "-D", "user_ip=10.0.0.1", "-f", rules},
        is_root() ? options : Options{});
    if (!is_root())
        GTEST_SKIP() << "needs root (another user)";
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(device), "ruleset gatekeep/u1(9)\n"
                                 "rule gatekeep/u1(9) pass in from 10.0.0.1 to any\n"
                                 "rule gatekeep/u1(9) block return from 10.0.0.1 label \"u1\"$\n");
}

TEST(Pfctl, Errors)
{
    TempDir dir;
    std::string device = dir.file("pf", "ruleset keep\n");
    // pfctl reads and expands the rules before it opens the device, so the cases meant to fail at
    // the device or at loading define user_ip, and the first case, which does not, stops at the
    // macro.
    std::string rules = dir.file("r", "pass from $user_ip\n");
    const std::string usage = "usage: pfctl [-q] [-p device] -a anchor [-D macro=value] ... -f file\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Each case gives the exact text on standard error; the status is 1 throughout. "a b" passes
    // the argument checks and is refused only when the rules are loaded.
    const Case cases[] = {
        {{"-p", device, "-a", "a", "-f", rules}, "pfctl: " + rules + ":1: macro 'user_ip' not defined\n"},
        {{"-p", device, "-a", "a", "-f", dir / "none"}, "pfctl: " + dir / "none" + ": No such file or directory\n"},
        {{"-p", dir / "nodev", "-a", "a", "-D", "user_ip=x", "-f", rules},
         "pfctl: " + dir / "nodev" + ": No such file or directory\n"},
        {{"-p", "/dev/fd/9", "-a", "a", "-D", "user_ip=x", "-f", rules}, "pfctl: /dev/fd/9: Bad file descriptor\n"},
        {{"-p", device, "-a", "a b", "-D", "user_ip=x", "-f", rules},
         "pfctl: cannot load rules into anchor a b: Invalid argument\n"},
        {{"-p", device, "-a", "a", "-D", "user_ip", "-f", rules}, "pfctl: invalid macro definition: user_ip\n"},
        {{"-p", device, "-a", "a", "-D", "x=a\nb", "-f", rules}, "pfctl: invalid macro definition: x=a\nb\n"},
        {{"-p", device, "-f", rules}, usage},
        {{"-p", device, "-a", "a", "-f", rules, "extra"}, usage},
        {{"-x"}, "pfctl: illegal option -- x\n" + usage},
    };
    for (const Case& c : cases) {
        Result r = run(program("pfctl"), c.args);
        EXPECT_EQ(r.status, 1) << c.args[1];
        EXPECT_EQ(r.err, c.err);
    }
    // No failed run may have touched the device.
    EXPECT_EQ(read_file(device), "ruleset keep\n");
}
