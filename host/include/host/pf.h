// The packet-filter device: its request codes and argument records, and the
// calls that carry requests out on an open device descriptor.
//
// This host has no packet-filter device of that kind. When the descriptor
// is a regular file (a simulated device, docs/gatekeep.md), the requests
// act on the filter state kept in that file; any other descriptor fails
// with ENODEV, except a socket from host::pf_open (pf_open.h): the broker of
// the nftables backend (docs/gatekeep-nftables.md).
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace host {

inline constexpr int PF_PATH_SIZE = 1024;      // anchor paths
inline constexpr int PF_ANCHOR_NAME_SIZE = 64; // one component of a path
inline constexpr int PF_TABLE_NAME_SIZE = 32;  // table names
inline constexpr int PF_IFNAME_SIZE = 16;
inline constexpr int PF_RULE_LABEL_SIZE = 64;

// Rule kinds of a transaction element; PF_RULESET_TABLE stands for the
// tables of the ruleset.
inline constexpr int PF_RULESET_SCRUB = 0;
inline constexpr int PF_RULESET_FILTER = 1;
inline constexpr int PF_RULESET_NAT = 2;
inline constexpr int PF_RULESET_BINAT = 3;
inline constexpr int PF_RULESET_RDR = 4;
inline constexpr int PF_RULESET_TABLE = 6;

// One address of either family.
union pf_addr {
    in_addr v4;
    in6_addr v6;
    uint8_t addr8[16];
    uint32_t addr32[4];
};

struct pfioc_ruleset {
    uint32_t nr;
    char path[PF_PATH_SIZE];
    char name[PF_ANCHOR_NAME_SIZE];
};

struct pfioc_trans_e {
    int rs_num;
    char anchor[PF_PATH_SIZE];
    uint32_t ticket;
};

struct pfioc_trans {
    int size;  // number of elements
    int esize; // sizeof(pfioc_trans_e)
    pfioc_trans_e* array;
};

struct pfr_table {
    char pfrt_anchor[PF_PATH_SIZE];
    char pfrt_name[PF_TABLE_NAME_SIZE];
    uint32_t pfrt_flags;
    uint8_t pfrt_fback;
};

struct pfr_addr {
    union {
        in_addr pfra_ip4addr;
        in6_addr pfra_ip6addr;
    };
    uint8_t pfra_af;
    uint8_t pfra_net; // prefix length
    uint8_t pfra_not;
    uint8_t pfra_fback;
};

struct pfioc_table {
    pfr_table pfrio_table;
    void* pfrio_buffer;
    int pfrio_esize;
    int pfrio_size;
    int pfrio_size2;
    int pfrio_nadd;
    int pfrio_ndel;
    int pfrio_nchange;
    int pfrio_flags;
    uint32_t pfrio_ticket;
};

struct pf_addr_wrap {
    union {
        struct {
            pf_addr addr;
            pf_addr mask;
        } a;
        char ifname[PF_IFNAME_SIZE];
        char tblname[PF_TABLE_NAME_SIZE];
    } v;
    union {
        void* dyn;
        int dyncnt;
    } p;
    uint8_t type;
    uint8_t iflags;
};

struct pf_rule_addr {
    pf_addr_wrap addr;
    uint16_t port[2];
    uint8_t neg;
    uint8_t port_op;
};

struct pf_state_cmp {
    uint64_t id;
    uint32_t creatorid;
    uint8_t direction;
    uint8_t pad[3];
};

struct pfioc_state_kill {
    pf_state_cmp psk_pfcmp;
    uint8_t psk_af; // 0: either family
    int psk_proto;
    pf_rule_addr psk_src; // a zero mask matches every address
    pf_rule_addr psk_dst;
    char psk_ifname[PF_IFNAME_SIZE];
    char psk_label[PF_RULE_LABEL_SIZE];
    unsigned psk_killed; // set: how many states were removed
};

static_assert(sizeof(pfioc_ruleset) == 1092);
static_assert(sizeof(pfioc_trans) == 16);
static_assert(sizeof(pfioc_trans_e) == 1032);
static_assert(sizeof(pfioc_table) == 1104);
static_assert(sizeof(pfr_addr) == 20);
static_assert(sizeof(pfioc_state_kill) == 224);

// Request codes (direction, size and number, as the host encodes them).
inline constexpr unsigned long DIOCKILLSTATES = 0xC0E04429;
inline constexpr unsigned long DIOCGETRULESETS = 0xC444443A;
inline constexpr unsigned long DIOCGETRULESET = 0xC444443B;
inline constexpr unsigned long DIOCRADDADDRS = 0xC4504443;
inline constexpr unsigned long DIOCRDELADDRS = 0xC4504444;
inline constexpr unsigned long DIOCXBEGIN = 0xC0104451;
inline constexpr unsigned long DIOCXCOMMIT = 0xC0104452;

// Carries out one request on the device open on `fd`. 0, or -1 with errno.
int pf_ioctl(int fd, unsigned long request, void* arg);

// Replaces the rules of the ruleset at `anchor` (created when missing) by
// `rules`, one loaded rule per entry, in one transaction: what the control
// utility does once it has parsed a rules file. 0, or -1 with errno
// (EINVAL for an anchor or a rule the device cannot hold).
int pf_load_rules(int fd, const std::string& anchor, const std::vector<std::string>& rules);

} // namespace host
