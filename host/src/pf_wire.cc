// The messages to and from the packet-filter broker, and the client side
// of a request. The encoding is a flat sequence of little-endian integers
// and length-prefixed byte strings; the decoder checks every length against
// what is left, because the broker decodes what any holder of the
// descriptor sends.
#include "pf_wire.h"

#include "host/pf_open.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <new>
#include <utility>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host::pf {

namespace {

class Writer {
public:
    void u32(uint32_t v)
    {
        for (int i = 0; i < 4; i++)
            out_ += static_cast<char>(v >> (8 * i));
    }
    void u64(uint64_t v)
    {
        u32(static_cast<uint32_t>(v));
        u32(static_cast<uint32_t>(v >> 32));
    }
    void bytes(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
    void str(const std::string& s)
    {
        u32(static_cast<uint32_t>(s.size()));
        out_ += s;
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(const std::string& in) : in_(in) { }
    bool u32(uint32_t* v)
    {
        if (in_.size() - at_ < 4)
            return ok_ = false;
        *v = 0;
        for (int i = 0; i < 4; i++)
            *v |= static_cast<uint32_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        at_ += 4;
        return true;
    }
    bool i32(int* v)
    {
        uint32_t u = 0;
        if (!u32(&u))
            return false;
        *v = static_cast<int>(u);
        return true;
    }
    bool u64(uint64_t* v)
    {
        uint32_t lo = 0, hi = 0;
        if (!u32(&lo) || !u32(&hi))
            return false;
        *v = lo | static_cast<uint64_t>(hi) << 32;
        return true;
    }
    bool bytes(void* data, size_t size)
    {
        if (in_.size() - at_ < size)
            return ok_ = false;
        std::memcpy(data, in_.data() + at_, size);
        at_ += size;
        return true;
    }
    bool str(std::string* s)
    {
        uint32_t size = 0;
        if (!u32(&size) || in_.size() - at_ < size)
            return ok_ = false;
        s->assign(in_, at_, size);
        at_ += size;
        return true;
    }
    // A count of items that each take at least `least` bytes: never more
    // than the rest of the message could hold.
    bool count(uint32_t* n, size_t least)
    {
        if (!u32(n) || *n > (in_.size() - at_) / least)
            return ok_ = false;
        return true;
    }
    bool done() const { return ok_ && at_ == in_.size(); }

private:
    const std::string& in_;
    size_t at_ = 0;
    bool ok_ = true;
};

constexpr uint32_t LAST_KIND = static_cast<uint32_t>(Kind::load_rules);

std::string last_message;

// The opener's own ends of the pairs to its brokers, by the shared end that
// pf_open returned (and that end's socket, so that a descriptor number
// closed and used again is not taken for it). A child forked from the
// opener does not use them: its requests go on the shared end.
struct Channel {
    int fd;
    std::pair<dev_t, ino_t> socket;
    pid_t opener;
    int own;
};
std::vector<Channel> channels;

std::pair<dev_t, ino_t> socket_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return {0, 0};
    return {st.st_dev, st.st_ino};
}

int channel_for(int fd)
{
    std::pair<dev_t, ino_t> socket = socket_of(fd);
    for (const Channel& c : channels)
        if (c.fd == fd && c.socket == socket && c.opener == getpid())
            return c.own;
    return fd;
}

} // namespace

int add_own_channel(int fd, int own)
{
    // Those whose shared end is gone, or that a forked child inherited, are
    // closed first.
    std::erase_if(channels, [](const Channel& c) {
        bool gone = c.opener != getpid() || socket_of(c.fd) != c.socket;
        if (gone)
            close(c.own);
        return gone;
    });
    try {
        channels.push_back({fd, socket_of(fd), getpid(), own});
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

std::string encode_request(uint64_t id, const Request& r)
{
    Writer w;
    w.u64(id);
    w.u32(static_cast<uint32_t>(r.kind));
    w.str(r.path);
    w.u32(r.index);
    w.u32(static_cast<uint32_t>(r.elements.size()));
    for (const auto& [kind, anchor] : r.elements) {
        w.u32(static_cast<uint32_t>(kind));
        w.str(anchor);
    }
    w.str(r.table);
    w.u32(static_cast<uint32_t>(r.addrs.size()));
    for (const Address& a : r.addrs) {
        w.u32(static_cast<uint32_t>(a.af));
        w.u32(static_cast<uint32_t>(a.prefix));
        w.bytes(&a.addr, sizeof a.addr);
    }
    w.u32(static_cast<uint32_t>(r.af));
    for (const pf_addr* a : {&r.src, &r.src_mask, &r.dst, &r.dst_mask})
        w.bytes(a, sizeof *a);
    w.u32(static_cast<uint32_t>(r.rules.size()));
    for (const std::string& rule : r.rules)
        w.str(rule);
    return w.take();
}

bool decode_request(const std::string& message, uint64_t* id, Request* r)
{
    Reader in(message);
    uint32_t kind = 0, n = 0;
    if (!in.u64(id) || !in.u32(&kind) || kind > LAST_KIND || !in.str(&r->path) || !in.u32(&r->index))
        return false;
    r->kind = static_cast<Kind>(kind);
    if (!in.count(&n, 8))
        return false;
    for (uint32_t i = 0; i < n; i++) {
        int rs_num = 0;
        std::string anchor;
        if (!in.i32(&rs_num) || !in.str(&anchor))
            return false;
        r->elements.emplace_back(rs_num, std::move(anchor));
    }
    if (!in.str(&r->table) || !in.count(&n, 8 + sizeof(pf_addr)))
        return false;
    for (uint32_t i = 0; i < n; i++) {
        Address a;
        if (!in.i32(&a.af) || !in.i32(&a.prefix) || !in.bytes(&a.addr, sizeof a.addr))
            return false;
        r->addrs.push_back(a);
    }
    if (!in.i32(&r->af))
        return false;
    for (pf_addr* a : {&r->src, &r->src_mask, &r->dst, &r->dst_mask}) {
        if (!in.bytes(a, sizeof *a))
            return false;
    }
    if (!in.count(&n, 4))
        return false;
    for (uint32_t i = 0; i < n; i++) {
        std::string rule;
        if (!in.str(&rule))
            return false;
        r->rules.push_back(std::move(rule));
    }
    return in.done();
}

std::string encode_reply(const Reply& reply)
{
    Writer w;
    w.u64(reply.id);
    w.u32(static_cast<uint32_t>(reply.error));
    w.u32(reply.count);
    w.str(reply.child);
    w.u32(static_cast<uint32_t>(reply.changed));
    w.str(reply.message);
    return w.take();
}

bool decode_reply(const std::string& message, Reply* reply)
{
    Reader in(message);
    return in.u64(&reply->id) && in.i32(&reply->error) && in.u32(&reply->count) && in.str(&reply->child) &&
           in.i32(&reply->changed) && in.str(&reply->message) && in.done();
}

int broker_request(int fd, Request& request)
{
    fd = channel_for(fd);
    static uint32_t counter = 0;
    uint64_t id = static_cast<uint64_t>(getpid()) << 32 | ++counter;
    std::string out = encode_request(id, request);
    if (out.size() > MAX_MESSAGE)
        return EMSGSIZE;
    std::string in(MAX_MESSAGE, '\0');
    // The broker waits until its replies are read. Replies nobody reads (of
    // a holder that died, or never read them) would stop it, and this
    // request waiting to be sent with it: so while the request waits, they
    // are taken off the pair (none is this request's, which is not sent).
    for (;;) {
        if (send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0)
            break;
        if (errno == EPIPE)
            return ENXIO;
        if (errno != EAGAIN && errno != EINTR)
            return errno;
        pollfd ready{fd, POLLIN | POLLOUT, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR)
            return errno;
        if ((ready.revents & POLLIN) != 0)
            recv(fd, in.data(), in.size(), MSG_DONTWAIT | MSG_TRUNC);
    }

    for (;;) {
        ssize_t n = recv(fd, in.data(), in.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return ENXIO; // the broker is gone
        if (static_cast<size_t>(n) > in.size())
            return EPROTO;
        Reply reply;
        if (!decode_reply(in.substr(0, static_cast<size_t>(n)), &reply))
            return EPROTO;
        if (reply.id != id)
            continue;
        last_message = reply.message;
        request.count = reply.count;
        request.child = reply.child;
        request.changed = reply.changed;
        return reply.error;
    }
}

const std::string& broker_message() { return last_message; }

} // namespace host::pf

namespace host {

const std::string& pf_backend_message() { return pf::broker_message(); }

} // namespace host
