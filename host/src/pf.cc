/*
 * Decodes packet filter device requests from the caller's structures into a pf::Request, passes it
 * to a backend chosen by the type of the descriptor, and stores the results back. In pf_ioctl a
 * decode function checks and copies the input, check_writable guards the requests that change
 * state, and carry_out makes the backend call. pf_load_rules builds its request from strings and
 * then shares those last two steps. Helpers return errno values, which the two entry points turn
 * into -1 with errno set.
 */
#include "host/pf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>

#include "pf_backend.h"
#include "pf_wire.h"

namespace host {

namespace {

// Transactions larger than this are refused rather than allocated for.
constexpr int MAX_ELEMENTS = 1024;
constexpr int MAX_ADDRS = 65536;

// A fixed-size name field must hold its terminating NUL.
bool take_field(const char* field, size_t size, std::string* out)
{
    // The search stops at the field's size, so an unterminated name is refused instead of being
    // read past its end.
    const void* end = std::memchr(field, '\0', size);
    if (end == nullptr)
        return false;
    out->assign(field, static_cast<const char*>(end));
    return true;
}

// Anchor paths are normalised as the device names them: no leading or
// trailing "/". Empty components, components too long for a name, and
// blanks or control characters (which no ruleset name holds) are refused.
bool normalise_path(std::string* path)
{
    // The view points into *path, so the result is built as a new string before being assigned
    // back. "/a/b/" becomes "a/b", and "/" becomes the empty path of the main ruleset.
    std::string_view p = *path;
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    if (!pf::valid_components(p))
        return false;
    *path = std::string(p);
    return true;
}

bool take_path(const char* field, std::string* out)
{
    return take_field(field, PF_PATH_SIZE, out) && normalise_path(out);
}

// Unlike valid_components this accepts '/' and sets no length limit; take_field has already
// bounded the length.
bool valid_name(const std::string& name)
{
    if (name.empty())
        return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f)
            return false;
    }
    return true;
}

// A request added to pf_ioctl that changes state must be listed here too, or it would skip the
// check for a writable descriptor.
bool changes_state(unsigned long request)
{
    return request == DIOCXBEGIN || request == DIOCXCOMMIT || request == DIOCRADDADDRS || request == DIOCRDELADDRS ||
           request == DIOCKILLSTATES;
}

// Hands a decoded request to the backend behind the descriptor.
int carry_out(int fd, pf::Request& request)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return errno;
    if (S_ISREG(st.st_mode))
        return pf::file_request(fd, request);
    if (S_ISSOCK(st.st_mode))
        return pf::broker_request(fd, request);
    return ENODEV;
}

// A descriptor opened read-only may only ask.
int check_writable(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return errno;
    // The access mode is a small number rather than a set of flags, so it is masked out and
    // compared.
    return (flags & O_ACCMODE) == O_RDONLY ? EBADF : 0;
}

int decode_ruleset(unsigned long request, pfioc_ruleset* rs, pf::Request* out)
{
    out->kind = request == DIOCGETRULESETS ? pf::Kind::count_children : pf::Kind::child_name;
    out->name = request == DIOCGETRULESETS ? "DIOCGETRULESETS" : "DIOCGETRULESET";
    // On input `nr` is the index of the wanted child; for DIOCGETRULESETS it is later overwritten
    // with the count.
    out->index = rs->nr;
    return take_path(rs->path, &out->path) ? 0 : EINVAL;
}

int decode_transaction(unsigned long request, pfioc_trans* trans, pf::Request* out)
{
    out->kind = request == DIOCXBEGIN ? pf::Kind::begin : pf::Kind::commit;
    out->name = request == DIOCXBEGIN ? "DIOCXBEGIN" : "DIOCXCOMMIT";
    // A different element size means the caller's array has another layout, so this is checked
    // before any element is read.
    if (trans->esize != static_cast<int>(sizeof(pfioc_trans_e)))
        return ENODEV;
    // With the size checked first, a null array is accepted only when there are no elements.
    if (trans->size < 0 || trans->size > MAX_ELEMENTS)
        return EINVAL;
    if (trans->size > 0 && trans->array == nullptr)
        return EFAULT;
    for (int i = 0; i < trans->size; i++) {
        const pfioc_trans_e& e = trans->array[i];
        // The accepted range runs from PF_RULESET_SCRUB to PF_RULESET_TABLE, except for the number
        // just below the last.
        if (e.rs_num < PF_RULESET_SCRUB || e.rs_num > PF_RULESET_TABLE || e.rs_num == PF_RULESET_TABLE - 1)
            return EINVAL;
        // DIOCXBEGIN hands out tickets from 1 upwards, so 0 marks an element that was never begun.
        if (request == DIOCXCOMMIT && e.ticket == 0)
            return EBUSY;
        std::string anchor;
        if (!take_path(e.anchor, &anchor))
            return EINVAL;
        out->elements.emplace_back(e.rs_num, std::move(anchor));
    }
    return 0;
}

int decode_table(unsigned long request, pfioc_table* io, pf::Request* out)
{
    out->kind = request == DIOCRADDADDRS ? pf::Kind::add_addrs : pf::Kind::del_addrs;
    out->name = request == DIOCRADDADDRS ? "DIOCRADDADDRS" : "DIOCRDELADDRS";
    std::string anchor;
    // The anchor may be empty but the table name may not.
    if (!take_field(io->pfrio_table.pfrt_anchor, PF_PATH_SIZE, &anchor) ||
        !take_field(io->pfrio_table.pfrt_name, PF_TABLE_NAME_SIZE, &out->table) || !valid_name(out->table))
        return EINVAL;
    // Tables are kept for the main ruleset only.
    if (!normalise_path(&anchor) || !anchor.empty())
        return ESRCH;
    if (io->pfrio_esize != static_cast<int>(sizeof(pfr_addr)) || io->pfrio_size < 0 || io->pfrio_size > MAX_ADDRS)
        return EINVAL;
    if (io->pfrio_size > 0 && io->pfrio_buffer == nullptr)
        return EFAULT;
    const auto* addrs = static_cast<const pfr_addr*>(io->pfrio_buffer);
    for (int i = 0; i < io->pfrio_size; i++) {
        // The family decides both the prefix limit and which union member is copied. One bad entry
        // refuses the whole request, since nothing reaches the backend until decoding has
        // finished.
        pf::Address a;
        a.af = addrs[i].pfra_af;
        a.prefix = addrs[i].pfra_net;
        if (a.af == AF_INET && a.prefix <= 32)
            a.addr.v4 = addrs[i].pfra_ip4addr;
        else if (a.af == AF_INET6 && a.prefix <= 128)
            a.addr.v6 = addrs[i].pfra_ip6addr;
        else
            return EINVAL;
        out->addrs.push_back(a);
    }
    return 0;
}

int decode_kill(pfioc_state_kill* kill, pf::Request* out)
{
    out->kind = pf::Kind::kill_states;
    out->name = "DIOCKILLSTATES";
    // Family 0 is accepted beside the two address families, and the addresses and masks are copied
    // as given.
    out->af = kill->psk_af;
    if (out->af != 0 && out->af != AF_INET && out->af != AF_INET6)
        return EINVAL;
    out->src = kill->psk_src.addr.v.a.addr;
    out->src_mask = kill->psk_src.addr.v.a.mask;
    out->dst = kill->psk_dst.addr.v.a.addr;
    out->dst_mask = kill->psk_dst.addr.v.a.mask;
    return 0;
}

} // namespace

int pf_ioctl(int fd, unsigned long request, void* arg)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    pf::Request r{};
    int error = 0;
    switch (request) {
    case DIOCGETRULESETS:
    case DIOCGETRULESET: error = decode_ruleset(request, static_cast<pfioc_ruleset*>(arg), &r); break;
    case DIOCXBEGIN:
    case DIOCXCOMMIT: error = decode_transaction(request, static_cast<pfioc_trans*>(arg), &r); break;
    case DIOCRADDADDRS:
    case DIOCRDELADDRS: error = decode_table(request, static_cast<pfioc_table*>(arg), &r); break;
    case DIOCKILLSTATES: error = decode_kill(static_cast<pfioc_state_kill*>(arg), &r); break;
    default: error = ENOTTY; break;
    }
    // This runs after decoding, so a malformed request reports its own error even on a read-only
    // descriptor.
    if (error == 0 && changes_state(request))
        error = check_writable(fd);
    if (error == 0)
        error = carry_out(fd, r);
    // On failure the caller's structure is left as it was, because results are stored only below.
    if (error != 0) {
        errno = error;
        return -1;
    }

    switch (request) {
    case DIOCGETRULESETS: static_cast<pfioc_ruleset*>(arg)->nr = r.count; break;
    case DIOCGETRULESET: {
        auto* rs = static_cast<pfioc_ruleset*>(arg);
        // Clearing the field first supplies the terminating NUL, which relies on the child name
        // being shorter than the field.
        std::memset(rs->name, 0, sizeof rs->name);
        std::memcpy(rs->name, r.child.data(), r.child.size());
        break;
    }
    case DIOCXBEGIN: {
        auto* trans = static_cast<pfioc_trans*>(arg);
        // Three elements get tickets 1, 2 and 3; 0 is avoided because a commit refuses it.
        for (int i = 0; i < trans->size; i++)
            trans->array[i].ticket = static_cast<uint32_t>(i) + 1;
        break;
    }
    case DIOCRADDADDRS: static_cast<pfioc_table*>(arg)->pfrio_nadd = r.changed; break;
    case DIOCRDELADDRS: static_cast<pfioc_table*>(arg)->pfrio_ndel = r.changed; break;
    case DIOCKILLSTATES: static_cast<pfioc_state_kill*>(arg)->psk_killed = static_cast<unsigned>(r.changed); break;
    default: break;
    }
    return 0;
}

int pf_load_rules(int fd, const std::string& anchor, const std::vector<std::string>& rules)
{
    pf::Request r{};
    r.kind = pf::Kind::load_rules;
    r.name = "DIOCADDRULE";
    r.path = anchor;
    int error = 0;
    // Rules cannot be loaded into the main ruleset here: "/" normalises to an empty path and
    // fails.
    if (!normalise_path(&r.path) || r.path.empty())
        error = EINVAL;
    for (const std::string& rule : rules) {
        // The explicit length of 3 keeps the NUL in the search set; a plain literal would end
        // before it.
        if (rule.empty() || rule.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
            error = EINVAL;
    }
    r.rules = rules;
    if (error == 0)
        error = check_writable(fd);
    if (error == 0)
        error = carry_out(fd, r);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return 0;
}

namespace pf {

// A component must have between 1 and PF_ANCHOR_NAME_SIZE - 1 characters, which leaves room for a
// NUL. "a//b" fails at the second slash and "a/" at the final test, while an empty path passes.
bool valid_components(std::string_view path)
{
    size_t component = 0;
    for (char c : path) {
        auto u = static_cast<unsigned char>(c);
        if (u <= ' ' || u == 0x7f)
            return false;
        if (c == '/') {
            if (component == 0)
                return false;
            component = 0;
        } else if (++component >= PF_ANCHOR_NAME_SIZE) {
            return false;
        }
    }
    return path.empty() || component > 0;
}

} // namespace pf

} // namespace host
