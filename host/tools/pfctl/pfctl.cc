// pfctl -p device [-q] -a anchor [-D name=value]... -f rulesfile: loads the
// rules of a file into the ruleset at an anchor of the packet filter.
//
// Each line of the file is one rule; "#" starts a comment, and lines left
// empty are skipped. "$name" is replaced by the value a -D option defined
// for it (letters, digits and "_"); an undefined macro is an error, and so
// is an unreadable file. A device "/dev/fd/N" is the inherited descriptor N
// itself, used without reopening it: a reopen through /dev/fd would check
// permissions afresh, and the caller hands over a descriptor that its own
// user could not open. Errors: a message on standard error and status 1.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/fd.h"
#include "host/getopt.h"
#include "host/pf.h"
#include "host/pf_open.h"
#include "host/strtonum.h"

namespace {

struct Settings {
    const char* device = "/dev/pf";
    const char* anchor = nullptr;
    const char* rules_file = nullptr;
    std::vector<std::pair<std::string, std::string>> macros;
};

Settings settings;

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: pfctl [-q] [-p device] -a anchor [-D macro=value] ... -f file\n");
    std::exit(1);
}

bool macro_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "name=value": a name of macro characters; a value on one line.
void define_macro(const char* text)
{
    std::string_view t = text;
    size_t eq = t.find('=');
    std::string_view name = t.substr(0, eq);
    bool ok = eq != std::string_view::npos && !name.empty();
    for (char c : name)
        ok = ok && macro_char(c);
    std::string_view value = ok ? t.substr(eq + 1) : std::string_view();
    if (!ok || value.find_first_of("\n\r") != std::string_view::npos)
        errx(1, "invalid macro definition: %s", text);
    for (auto& [n, v] : settings.macros) {
        if (n == name) {
            v = value;
            return;
        }
    }
    settings.macros.emplace_back(name, value);
}

const std::string* macro_value(std::string_view name)
{
    for (const auto& [n, v] : settings.macros) {
        if (n == name)
            return &v;
    }
    return nullptr;
}

void trim(std::string_view* s)
{
    while (!s->empty() && std::isspace(static_cast<unsigned char>(s->front())))
        s->remove_prefix(1);
    while (!s->empty() && std::isspace(static_cast<unsigned char>(s->back())))
        s->remove_suffix(1);
}

// One line of the file as a rule, comments cut and macros expanded; empty
// when nothing is left of it.
std::string expand_line(std::string_view line, unsigned number)
{
    line = line.substr(0, line.find('#'));
    trim(&line);
    std::string out;
    for (size_t i = 0; i < line.size(); i++) {
        if (line[i] != '$') {
            out += line[i];
            continue;
        }
        size_t end = i + 1;
        while (end < line.size() && macro_char(line[end]))
            end++;
        std::string_view name = line.substr(i + 1, end - i - 1);
        if (name.empty()) {
            out += '$';
            continue;
        }
        const std::string* value = macro_value(name);
        if (value == nullptr)
            errx(1, "%s:%u: macro '%.*s' not defined", settings.rules_file, number, static_cast<int>(name.size()),
                 name.data());
        out += *value;
        i = end - 1;
    }
    return out;
}

std::vector<std::string> read_rules()
{
    std::FILE* file = std::strcmp(settings.rules_file, "-") == 0 ? stdin : std::fopen(settings.rules_file, "re");
    if (file == nullptr)
        err(1, "%s", settings.rules_file);
    std::vector<std::string> rules;
    char* line = nullptr;
    size_t capacity = 0;
    unsigned number = 0;
    ssize_t length;
    errno = 0;
    while ((length = getline(&line, &capacity, file)) >= 0) {
        number++;
        std::string_view text(line, static_cast<size_t>(length));
        if (text.find('\0') != std::string_view::npos)
            errx(1, "%s:%u: syntax error", settings.rules_file, number);
        std::string rule = expand_line(text, number);
        if (!rule.empty())
            rules.push_back(std::move(rule));
        errno = 0;
    }
    if (errno != 0 || std::ferror(file))
        err(1, "%s", settings.rules_file);
    std::free(line);
    if (file != stdin)
        std::fclose(file);
    return rules;
}

// The device: an inherited descriptor by its /dev/fd name, or opened.
host::UniqueFd open_device()
{
    std::string_view device = settings.device;
    if (device.starts_with("/dev/fd/")) {
        const char* errstr = nullptr;
        long long fd = host::strtonum(settings.device + 8, 0, 1 << 30, &errstr);
        if (errstr != nullptr)
            errx(1, "%s: invalid descriptor", settings.device);
        if (fcntl(static_cast<int>(fd), F_GETFD) < 0)
            err(1, "%s", settings.device);
        return host::UniqueFd(static_cast<int>(fd));
    }
    int fd = host::pf_open(settings.device, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        err(1, "%s", settings.device);
    return host::UniqueFd(fd);
}

} // namespace

int main(int argc, char* argv[])
{
    int ch;
    while ((ch = host::getopt(argc, argv, "a:D:f:p:q")) != -1) {
        switch (ch) {
        case 'a': settings.anchor = host::optarg; break;
        case 'D': define_macro(host::optarg); break;
        case 'f': settings.rules_file = host::optarg; break;
        case 'p': settings.device = host::optarg; break;
        case 'q': break; // nothing is reported on success anyway
        default: usage();
        }
    }
    if (host::optind != argc || settings.anchor == nullptr || settings.rules_file == nullptr)
        usage();

    std::vector<std::string> rules = read_rules();
    host::UniqueFd device = open_device();
    if (host::pf_load_rules(device.get(), settings.anchor, rules) < 0) {
        int error = errno;
        std::fputs(host::pf_backend_message().c_str(), stderr); // the packet filter's own account
        errno = error;
        err(1, "cannot load rules into anchor %s", settings.anchor);
    }
    return 0;
}
