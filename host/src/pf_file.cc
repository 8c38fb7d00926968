// The simulated packet-filter device: a regular file holding the filter
// state as text, one record per line (docs/gatekeep.md). Every request
// reads the whole file under an exclusive flock on the caller's descriptor,
// and a request that changes the state rewrites it in place under the same
// lock. Lines this code does not know are kept as they are, in their place.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "pf_backend.h"

namespace host::pf {

namespace {

// The state file's size limit: a simulated device is small, and anything
// larger is taken for a mistake rather than read into memory.
constexpr off_t MAX_STATE = 64 << 20;

// Scoped hold on the exclusive flock: taken in the constructor and given back in the destructor,
// so that every return of file_request releases it.
class Lock {
public:
    explicit Lock(int fd) : fd_(fd)
    {
        // Only an interrupted wait is tried again. On any other failure ok_ stays false and errno
        // still tells why, which file_request returns.
        while ((ok_ = flock(fd_, LOCK_EX) == 0) == false && errno == EINTR) { }
    }
    ~Lock()
    {
        // The descriptor belongs to the caller and stays open after the request, so the lock has
        // to be released here rather than by a close.
        if (ok_)
            flock(fd_, LOCK_UN);
    }
    // A copy would release the lock when it is destroyed, while the first object still counts on
    // holding it.
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    bool ok() const { return ok_; }

private:
    int fd_;
    bool ok_ = false;
};

// Reads at offset 0 without moving the descriptor's offset, which the
// caller (and a child holding the same open file) may rely on.
int read_lines(int fd, std::vector<std::string>* lines)
{
    struct stat st;
    if (fstat(fd, &st) < 0)
        return errno;
    if (st.st_size > MAX_STATE)
        return EFBIG;
    std::string text;
    char buffer[65536];
    for (off_t offset = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
        // Checked again while reading, because the size from fstat does not bound what pread goes
        // on to deliver if the file grows.
        if (offset > MAX_STATE)
            return EFBIG;
    }
    // A last line without a line end counts as a full line, so "a\nb" and "a\nb\n" both give two
    // lines. Empty lines are kept too, because write_lines puts back whatever is in the vector.
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines->push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return 0;
}

int write_lines(int fd, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += '\n';
    }
    // pwrite may take less than it was offered, so the loop goes on from what has been written.
    // Like pread, it leaves the shared file offset alone.
    for (size_t done = 0; done < text.size();) {
        ssize_t n = pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    // When the new text is shorter than the old, the old tail would still follow it and be read as
    // records next time; cutting the file to the new length removes it.
    if (ftruncate(fd, static_cast<off_t>(text.size())) < 0)
        return errno;
    return 0;
}

// The blank-separated fields of a line; `rest` gets the text after the
// first `keep` fields (the rule text of a rule line).
std::vector<std::string_view> fields(std::string_view line, size_t keep = 0, std::string_view* rest = nullptr)
{
    // The fields are views into the caller's line: they are valid only while that line is neither
    // changed nor erased.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (true) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            i++;
        if (i == line.size())
            break;
        // With `keep` 2, "rule a pass in" gives the fields "rule" and "a" and the rest "pass in".
        // Without `rest`, `keep` has no effect and the whole line is split.
        if (rest != nullptr && out.size() == keep) {
            *rest = line.substr(i);
            break;
        }
        size_t end = i;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t')
            end++;
        out.push_back(line.substr(i, end - i));
        i = end;
    }
    return out;
}

std::string_view keyword(std::string_view line)
{
    auto f = fields(line, 1, nullptr);
    return f.empty() || f[0].front() == '#' ? std::string_view() : f[0];
}

// The path a ruleset or rule line names, or nullopt-like empty view.
bool ruleset_path(std::string_view line, std::string_view* path)
{
    auto f = fields(line);
    if (f.size() < 2 || (f[0] != "ruleset" && f[0] != "rule"))
        return false;
    // Outer slashes are trimmed so that "/a/b/" compares equal to a request's "a/b". A path of
    // slashes alone ends up empty and the line is not taken as naming a ruleset.
    std::string_view p = f[1];
    while (!p.empty() && p.front() == '/')
        p.remove_prefix(1);
    while (!p.empty() && p.back() == '/')
        p.remove_suffix(1);
    *path = p;
    return !p.empty();
}

bool is_rule_of(std::string_view line, const std::string& path)
{
    std::string_view p;
    // The keyword is tested as well because ruleset_path accepts both "ruleset" and "rule" lines.
    // The path must match in full: a rule of "a/b" is not one of "a".
    return keyword(line) == "rule" && ruleset_path(line, &p) && p == path;
}

bool is_ruleset_line_of(std::string_view line, const std::string& path)
{
    std::string_view p;
    return keyword(line) == "ruleset" && ruleset_path(line, &p) && p == path;
}

// "fail REQUEST ERRNO": the error number a request is made to fail with.
int failure_for(const std::vector<std::string>& lines, std::string_view request)
{
    for (const std::string& line : lines) {
        auto f = fields(line);
        if (f.size() < 3 || f[0] != "fail" || f[1] != request)
            continue;
        std::string number(f[2]);
        // Only a 0x prefix selects base 16, so "0x10" is 16 while "010" is 10. A number that does
        // not parse or is outside 1 to 4095 is passed over, and a later matching line can still
        // apply.
        bool hex = number.starts_with("0x") || number.starts_with("0X");
        char* end = nullptr;
        long value = std::strtol(number.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
        if (*end == '\0' && value > 0 && value < 4096)
            return static_cast<int>(value);
    }
    return 0;
}

// A ruleset exists when some line names it or one below it. The character after the prefix must be
// "/", so "a" is found through "a/b" but not through "ab".
bool exists(const std::vector<std::string>& lines, const std::string& path)
{
    if (path.empty())
        return true;
    for (const std::string& line : lines) {
        std::string_view p;
        if (ruleset_path(line, &p) && p.starts_with(path) && (p.size() == path.size() || p[path.size()] == '/'))
            return true;
    }
    return false;
}

// The names directly below `path`, in the order the file first has them.
std::vector<std::string> children(const std::vector<std::string>& lines, const std::string& path)
{
    std::vector<std::string> out;
    std::string prefix = path.empty() ? std::string() : path + "/";
    for (const std::string& line : lines) {
        std::string_view p;
        if (!ruleset_path(line, &p) || !p.starts_with(prefix) || p.size() == prefix.size())
            continue;
        // For `path` "a", the line "rule a/b/c pass" leaves "b/c" and so yields "b": a level in
        // between is listed even without a line of its own.
        std::string_view rest = p.substr(prefix.size());
        std::string name(rest.substr(0, rest.find('/')));
        bool seen = false;
        for (const std::string& n : out)
            seen = seen || n == name;
        if (!seen)
            out.push_back(name);
    }
    return out;
}

bool parse_address(std::string_view text, Address* out)
{
    std::string t(text);
    if (inet_pton(AF_INET, t.c_str(), &out->addr.v4) == 1) {
        out->af = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, t.c_str(), &out->addr.v6) == 1) {
        out->af = AF_INET6;
        return true;
    }
    return false;
}

// "ADDRESS/PREFIX", the prefix in decimal (the address's full length when absent).
bool parse_entry(std::string_view text, Address* out)
{
    size_t slash = text.find('/');
    if (!parse_address(text.substr(0, slash), out))
        return false;
    int full = out->af == AF_INET ? 32 : 128;
    out->prefix = full;
    if (slash == std::string_view::npos)
        return true;
    std::string number(text.substr(slash + 1));
    char* end = nullptr;
    long value = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || value < 0 || value > full)
        return false;
    out->prefix = static_cast<int>(value);
    return true;
}

std::string format_entry(const Address& a)
{
    char text[INET6_ADDRSTRLEN];
    inet_ntop(a.af, &a.addr, text, sizeof text);
    return std::string(text) + "/" + std::to_string(a.prefix);
}

bool same_entry(const Address& a, const Address& b)
{
    size_t size = a.af == AF_INET ? 4 : 16;
    return a.af == b.af && a.prefix == b.prefix && std::memcmp(&a.addr, &b.addr, size) == 0;
}

// A table is known by a "table-exists" line or by any entry. Without the former, removing its last
// entry makes the table disappear, and the next change to it fails with ESRCH.
bool table_exists(const std::vector<std::string>& lines, const std::string& table)
{
    for (const std::string& line : lines) {
        auto f = fields(line);
        if (f.size() >= 2 && (f[0] == "table-exists" || f[0] == "table") && f[1] == table)
            return true;
    }
    return false;
}

// Bits outside the mask are ignored, so an all-zero mask matches every address. All 16 bytes are
// compared for either family; parsed IPv4 addresses have zeros after the first four.
bool masked_equal(const pf_addr& a, const pf_addr& b, const pf_addr& mask)
{
    for (int i = 0; i < 16; i++) {
        if ((a.addr8[i] & mask.addr8[i]) != (b.addr8[i] & mask.addr8[i]))
            return false;
    }
    return true;
}

int change_table(std::vector<std::string>& lines, Request& r)
{
    if (!table_exists(lines, r.table))
        return ESRCH;
    for (const Address& a : r.addrs) {
        bool found = false;
        for (size_t i = 0; i < lines.size();) {
            auto f = fields(lines[i]);
            Address entry;
            if (f.size() >= 3 && f[0] == "table" && f[1] == r.table && parse_entry(f[2], &entry) &&
                same_entry(entry, a)) {
                found = true;
                if (r.kind == Kind::del_addrs) {
                    // The next line moves into position i, so i is not advanced. The scan then
                    // goes on, which removes repeated entries too and counts each one.
                    lines.erase(lines.begin() + static_cast<long>(i));
                    r.changed++;
                    continue;
                }
            }
            i++;
        }
        // The new line is part of `lines` at once, so the same address given twice in one request
        // is added and counted once.
        if (r.kind == Kind::add_addrs && !found) {
            lines.push_back("table " + r.table + " " + format_entry(a));
            r.changed++;
        }
    }
    return 0;
}

int kill_states(std::vector<std::string>& lines, Request& r)
{
    for (size_t i = 0; i < lines.size();) {
        auto f = fields(lines[i]);
        Address src, dst;
        // A state goes only when both of its ends match. Lines whose addresses do not parse or
        // differ in family are left alone.
        if (f.size() >= 3 && f[0] == "state" && parse_address(f[1], &src) && parse_address(f[2], &dst) &&
            src.af == dst.af && (r.af == 0 || r.af == src.af) && masked_equal(src.addr, r.src, r.src_mask) &&
            masked_equal(dst.addr, r.dst, r.dst_mask)) {
            lines.erase(lines.begin() + static_cast<long>(i));
            r.changed++;
            continue;
        }
        i++;
    }
    return 0;
}

// Empties the listed rulesets: their rules go, and a ruleset left without
// rules goes too (it still exists while rulesets below it do).
void commit(std::vector<std::string>& lines, const Request& r)
{
    for (const auto& element : r.elements) {
        const int kind = element.first;
        const std::string& anchor = element.second;
        if (anchor.empty())
            continue;
        // Rule lines carry no kind, so any kind except PF_RULESET_TABLE removes all rules of the
        // anchor. For that kind the rules stay, and with them the "ruleset" line.
        if (kind != PF_RULESET_TABLE)
            std::erase_if(lines, [&](const std::string& line) { return is_rule_of(line, anchor); });
        bool has_rules = false;
        for (const std::string& line : lines)
            has_rules = has_rules || is_rule_of(line, anchor);
        if (!has_rules)
            std::erase_if(lines, [&](const std::string& line) { return is_ruleset_line_of(line, anchor); });
    }
}

void load_rules(std::vector<std::string>& lines, const Request& r)
{
    std::erase_if(lines, [&](const std::string& line) { return is_rule_of(line, r.path); });
    bool listed = false;
    for (const std::string& line : lines)
        listed = listed || is_ruleset_line_of(line, r.path);
    // The "ruleset" line keeps a ruleset loaded with no rules in existence. One that is already
    // there stays in its place, while the new rules go to the end in the order given.
    if (!listed)
        lines.push_back("ruleset " + r.path);
    for (const std::string& rule : r.rules)
        lines.push_back("rule " + r.path + " " + rule);
}

} // namespace

int file_request(int fd, Request& r)
{
    // Held from before the read until after the write, so that no other holder of the lock changes
    // the file in between and has its change overwritten.
    Lock lock(fd);
    if (!lock.ok())
        return errno;
    std::vector<std::string> lines;
    if (int error = read_lines(fd, &lines); error != 0)
        return error;

    // A load stands for three device requests, so a "fail" line for any of them applies, the
    // earliest step first. This is checked before anything changes, so a forced failure leaves the
    // file as it was.
    if (r.kind == Kind::load_rules) {
        for (const char* step : {"DIOCXBEGIN", "DIOCADDRULE", "DIOCXCOMMIT"}) {
            if (int error = failure_for(lines, step); error != 0)
                return error;
        }
    } else if (int error = failure_for(lines, r.name); error != 0) {
        return error;
    }

    switch (r.kind) {
    case Kind::count_children:
        if (!exists(lines, r.path))
            return EINVAL;
        r.count = static_cast<uint32_t>(children(lines, r.path).size());
        return 0;
    case Kind::child_name: {
        if (!exists(lines, r.path))
            return EINVAL;
        auto names = children(lines, r.path);
        // With three children the indexes 0 to 2 are valid and 3 gives EBUSY. The list is built
        // anew for each request, so an index holds only as long as the file does not change.
        if (r.index >= names.size())
            return EBUSY;
        if (names[r.index].size() >= PF_ANCHOR_NAME_SIZE)
            return ENAMETOOLONG;
        r.child = names[r.index];
        return 0;
    }
    // No transaction is recorded: commit works from the elements of its own request alone.
    case Kind::begin: return 0;
    case Kind::commit: commit(lines, r); break;
    case Kind::add_addrs:
    case Kind::del_addrs:
        if (int error = change_table(lines, r); error != 0)
            return error;
        if (r.changed == 0)
            return 0;
        break;
    case Kind::kill_states:
        kill_states(lines, r);
        if (r.changed == 0)
            return 0;
        break;
    case Kind::load_rules: load_rules(lines, r); break;
    }
    // Reached only by requests that may have changed `lines`; queries and changes that matched
    // nothing have returned without touching the file.
    return write_lines(fd, lines);
}

} // namespace host::pf
