// tasksig, taskfind: select processes whose command name (or, with -f, whose
// joined argument list) matches extended regular expressions and meets every
// criterion given, then signal them (tasksig) or print them (taskfind; the
// invocation name chooses). One snapshot of the process table per run.
//
// Exit status: 0 something was acted on, 1 nothing was, 2 usage errors, bad
// list values and patterns that do not compile, 3 every other error.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <regex.h>
#include <string>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/ask.h"
#include "host/flush.h"
#include "host/getopt.h"
#include "host/procinfo.h"
#include "host/progname.h"
#include "host/signals.h"

namespace {

constexpr int STATUS_MATCH = 0, STATUS_NOMATCH = 1, STATUS_BADUSAGE = 2, STATUS_ERROR = 3;

// The largest pid Linux can ever hand out, for a host whose limit cannot be read.
constexpr long PID_LIMIT_FALLBACK = 4194304;

// The joined argument list a pattern is matched against.
constexpr size_t JOINED_ARGS_SIZE = 2048;

enum ListKind { KIND_GENERIC, KIND_USER, KIND_GROUP, KIND_TTY, KIND_PGRP, KIND_JAIL, KIND_SID, KIND_CLASS };

// One item of a criterion list; each list is singly linked, newest first.
struct MatchItem {
    MatchItem* next;
    int64_t number; // -1: no terminal (terminal list), any jail (jail list), class items
    char* name;     // class items only
};

struct Settings {
    int finder_mode = 0;
    int signal_number = SIGTERM;
    const char* delimiter = "\n";
    int quiet = 0;
    int long_output = 0;
    int match_args = 0;
    int exact_match = 0;
    int inverse = 0;
    int newest = 0;
    int oldest = 0;
    int interactive = 0;
    int include_kernel = 0;
    int keep_ancestors = 0;
    int debug_level = 0;
    const char* pidfile_path = nullptr;
    int pidfile_lock = 0;
    const char* core_file = "/dev/null";
    const char* system_file = nullptr;
    int regex_flags = REG_EXTENDED;
    int criteria_given = 0;
    pid_t own_pid = 0;
    long pid_from_file = -1;
};

Settings settings;

MatchItem *real_user_list, *real_group_list, *effective_user_list, *parent_list, *pgrp_list, *tty_list, *session_list,
    *jail_list, *class_list;

host::kvm_t* kd;
host::ProcessRecord* records;
int record_count;
char* selected; // one byte per record
std::vector<int> ancestor_records;

[[noreturn]] void show_usage_tasksig()
{
    const char* options = settings.finder_mode ? "[-LSfilnoqvx] [-d delim]" : "[-signal] [-ILfilnovx]";
    fprintf(stderr,
            "usage: %s %s [-F pidfile] [-G gid] [-M core] [-N system]\n"
            "             [-P ppid] [-U uid] [-c class] [-g pgrp] [-j jail]\n"
            "             [-s sid] [-t tty] [-u euid] pattern ...\n",
            host::getprogname(), options);
    exit(STATUS_BADUSAGE);
}

// The signal a first argument (without its '-') names: a decimal number
// (the empty text is 0) or a signal name with or without "SIG", in any case.
// -1 when it is neither.
int signal_from_text(const char* text)
{
    if (text[strspn(text, "0123456789")] == '\0') {
        // A number too large for a signal is kept as one no signal has, so
        // that it can never wrap around to a real signal.
        long value = 0;
        for (const char* p = text; *p; ++p)
            value = value > INT_MAX / 10 ? INT_MAX : value * 10 + (*p - '0');
        return value > INT_MAX ? INT_MAX : static_cast<int>(value);
    }
    const char* name = strncasecmp(text, "SIG", 3) == 0 ? text + 3 : text;
    for (int sig = 1; sig <= 31; ++sig) {
        const char* known = host::signal_name(sig);
        if (known && strcasecmp(known, name) == 0)
            return sig;
    }
    // The information request has a stand-in on this host.
    if (strcasecmp(name, "INFO") == 0)
        return host::SIGINFO;
    return -1;
}

[[noreturn]] void reject_tty(const char* shown, int error)
{
    if (error == ENOENT)
        errx(STATUS_BADUSAGE, "No such tty: `%s'", shown);
    errno = error;
    err(STATUS_ERROR, "Cannot access `%s'", shown);
}

// The device number of the terminal `element` names, which `path` (and,
// when it is missing, `second_path`) may be.
int64_t tty_number(const char* element, const std::string& path, const std::string& second_path, const char* shown)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && (second_path.empty() || stat(second_path.c_str(), &st) != 0))
        reject_tty(shown, errno);
    if (!S_ISCHR(st.st_mode))
        errx(STATUS_BADUSAGE, "Not a tty: `%s'", element);
    return static_cast<uint32_t>(st.st_rdev);
}

// A number that does not fit the 32 bits of an id names nothing: refused as
// a name of that kind would be, never cut down to another id.
[[noreturn]] void reject_number(ListKind kind, const char* element)
{
    switch (kind) {
    case KIND_USER: errx(STATUS_BADUSAGE, "Unknown user `%s'", element);
    case KIND_GROUP: errx(STATUS_BADUSAGE, "Unknown group `%s'", element);
    case KIND_JAIL: errx(STATUS_BADUSAGE, "Invalid jail ID or name `%s'", element);
    default: show_usage_tasksig();
    }
}

void add_match_item(MatchItem*& list, ListKind kind, const char* element)
{
    auto* item = static_cast<MatchItem*>(malloc(sizeof(MatchItem)));
    if (!item)
        err(STATUS_ERROR, "Cannot allocate %zu bytes", sizeof(MatchItem));
    item->next = list;
    item->name = nullptr;
    list = item;
    if (kind == KIND_CLASS) {
        item->number = -1;
        item->name = strdup(element);
        if (!item->name)
            err(STATUS_ERROR, "Cannot allocate memory");
        return;
    }

    char* end;
    errno = 0;
    long value = strtol(element, &end, 0);
    bool out_of_range = errno == ERANGE || value < INT32_MIN || value > static_cast<long>(UINT32_MAX);
    item->number = static_cast<uint32_t>(value);

    if (*end != '\0') { // a name
        switch (kind) {
        case KIND_USER: {
            const passwd* pw = getpwnam(element);
            if (!pw)
                errx(STATUS_BADUSAGE, "Unknown user `%s'", element);
            item->number = pw->pw_uid;
            break;
        }
        case KIND_GROUP: {
            const group* gr = getgrnam(element);
            if (!gr)
                errx(STATUS_BADUSAGE, "Unknown group `%s'", element);
            item->number = gr->gr_gid;
            break;
        }
        case KIND_TTY: {
            if (strcmp(element, "-") == 0) {
                item->number = -1;
                break;
            }
            const char* t = strcmp(element, "co") == 0 ? "console" : element;
            item->number = tty_number(element, std::string("/dev/") + t, std::string("/dev/tty") + t, element);
            break;
        }
        case KIND_JAIL:
            if (strcmp(element, "none") == 0) {
                item->number = 0;
            } else if (strcmp(element, "any") == 0) {
                item->number = -1;
            } else {
                int id = host::jail_getid(element);
                if (id == -1)
                    errx(STATUS_BADUSAGE, "Invalid jail ID or name `%s'", element);
                item->number = id;
            }
            break;
        default: show_usage_tasksig();
        }
        return;
    }

    if (kind == KIND_TTY) {
        std::string path = std::string("/dev/pts/") + element;
        item->number = tty_number(element, path, "", path.c_str());
        return;
    }
    if (out_of_range)
        reject_number(kind, element);
    if (kind == KIND_PGRP && item->number == 0)
        item->number = getpgrp();
    else if (kind == KIND_SID && item->number == 0)
        item->number = getsid(0);
    else if (kind == KIND_JAIL && item->number == 0)
        item->number = -1;
}

// Adds one item per comma-separated element of `text`.
void parse_match_list(MatchItem*& list, ListKind kind, const char* text)
{
    for (const char* start = text;;) {
        const char* comma = strchr(start, ',');
        std::string element(start, comma ? static_cast<size_t>(comma - start) : strlen(start));
        if (element.empty())
            show_usage_tasksig();
        add_match_item(list, kind, element.c_str());
        if (!comma)
            break;
        start = comma + 1;
    }
}

// The pidfile names the one process to consider (-F), which with -L must be
// held locked by its owner.
void read_pidfile()
{
    const char* path = settings.pidfile_path;
    // Not through a symbolic link, and never waiting on a FIFO without a writer.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        err(STATUS_ERROR, "Cannot open pidfile `%s'", path);
    if (settings.pidfile_lock) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            close(fd);
            errx(STATUS_ERROR, "File '%s' can be locked", path);
        }
        if (errno != EWOULDBLOCK)
            errx(STATUS_ERROR, "Error while locking file '%s'", path);
    }
    FILE* f = fdopen(fd, "r");
    if (!f)
        err(STATUS_ERROR, "Cannot open pidfile `%s'", path);
    char line[1024];
    if (!fgets(line, sizeof line, f)) {
        int error = errno;
        bool at_end = feof(f) != 0;
        fclose(f);
        if (at_end)
            errx(STATUS_ERROR, "Pidfile `%s' is empty", path);
        errno = error;
        err(STATUS_ERROR, "Cannot read from pid file `%s'", path);
    }
    fclose(f);

    // The largest pid this host can have bounds the number.
    long pid_limit = PID_LIMIT_FALLBACK;
    int pid_max;
    size_t size = sizeof pid_max;
    if (host::sysctlbyname("kern.pid_max", &pid_max, &size, nullptr, 0) == 0)
        pid_limit = pid_max;
    char* end;
    errno = 0;
    long pid = strtol(line, &end, 10);
    if ((*end != '\0' && !isspace(static_cast<unsigned char>(*end))) || errno == ERANGE || pid < 5 || pid > pid_limit)
        errx(STATUS_ERROR, "Invalid pid in file `%s'", path);
    settings.pid_from_file = pid;
}

// The program itself, and kernel threads unless -S, take part in nothing.
bool skipped(const host::ProcessRecord& r)
{
    return r.pid == settings.own_pid || (!settings.include_kernel && (r.flags & host::PROC_SYSTEM));
}

// The argument list of a process, or nullptr. Kernel threads have none.
char** argument_list(const host::ProcessRecord& r)
{
    if (r.flags & host::PROC_SYSTEM)
        return nullptr;
    return host::kvm_getargv(kd, &r, 0);
}

// The text a pattern is matched against: the command name, or with -f the
// arguments joined by single blanks, cut to the buffer.
const char* candidate_text(const host::ProcessRecord& r, char (&joined)[JOINED_ARGS_SIZE])
{
    if (!settings.match_args)
        return r.command_name;
    char** argv = argument_list(r);
    if (!argv)
        return r.command_name;
    size_t used = 0;
    for (char** arg = argv; *arg && used < sizeof joined - 1; ++arg) {
        if (arg != argv)
            joined[used++] = ' ';
        size_t length = std::min(strlen(*arg), sizeof joined - 1 - used);
        memcpy(joined + used, *arg, length);
        used += length;
    }
    joined[used] = '\0';
    return joined;
}

void pattern_pass(int argc, char** argv)
{
    char joined[JOINED_ARGS_SIZE];
    for (int p = 0; p < argc; ++p) {
        regex_t re;
        // Only -x looks at where the match lies; without it the engine need
        // not find the match's bounds.
        int rc = regcomp(&re, argv[p], settings.regex_flags | (settings.exact_match ? 0 : REG_NOSUB));
        if (rc != 0) {
            char message[2048];
            regerror(rc, &re, message, sizeof message);
            errx(STATUS_BADUSAGE, "Cannot compile regular expression `%s' (%s)", argv[p], message);
        }
        for (int i = 0; i < record_count; ++i) {
            const host::ProcessRecord& r = records[i];
            if (skipped(r)) {
                if (settings.debug_level > 0)
                    fprintf(stderr, "* Skipped %5d %3d %s\n", r.pid, static_cast<int>(r.uid), r.command_name);
                continue;
            }
            const char* text = candidate_text(r, joined);
            regmatch_t match;
            rc = regexec(&re, text, settings.exact_match ? 1 : 0, &match, 0);
            if (rc == 0) {
                if (!settings.exact_match || (match.rm_so == 0 && static_cast<size_t>(match.rm_eo) == strlen(text)))
                    selected[i] = 1;
            } else if (rc != REG_NOMATCH) {
                char message[2048];
                regerror(rc, &re, message, sizeof message);
                errx(STATUS_ERROR, "Regular expression evaluation error (%s)", message);
            }
            if (settings.debug_level > 1)
                fprintf(stderr, "* %s %5d %3d %s\n", selected[i] ? "Matched" : "NoMatch", r.pid,
                        static_cast<int>(r.uid), text);
        }
        regfree(&re);
    }
}

bool holds_number(const MatchItem* list, uint32_t value)
{
    for (const MatchItem* item = list; item; item = item->next)
        if (static_cast<uint32_t>(item->number) == value)
            return true;
    return false;
}

bool holds_tty(const host::ProcessRecord& r)
{
    for (const MatchItem* item = tty_list; item; item = item->next) {
        if (item->number == -1 && (!(r.flags & host::PROC_CONTROLLING_TTY) || r.tty_dev == host::NODEV))
            return true;
        if (static_cast<uint32_t>(item->number) == r.tty_dev)
            return true;
    }
    return false;
}

bool holds_jail(const host::ProcessRecord& r)
{
    for (const MatchItem* item = jail_list; item; item = item->next) {
        if (item->number == -1 ? r.jail_id > 0
                               : static_cast<uint32_t>(item->number) == static_cast<uint32_t>(r.jail_id))
            return true;
    }
    return false;
}

bool holds_class(const host::ProcessRecord& r)
{
    if (r.flags & host::PROC_SYSTEM)
        return false;
    for (const MatchItem* item = class_list; item; item = item->next)
        if (strcmp(item->name, r.login_class) == 0)
            return true;
    return false;
}

// Whether the record meets every criterion list that was given.
bool meets_criteria(const host::ProcessRecord& r)
{
    auto fails = [](const MatchItem* list, uint32_t value) { return list && !holds_number(list, value); };
    return !(fails(real_user_list, r.ruid) || fails(real_group_list, r.rgid) || fails(effective_user_list, r.uid) ||
             fails(parent_list, static_cast<uint32_t>(r.ppid)) || fails(pgrp_list, static_cast<uint32_t>(r.pgid)) ||
             (tty_list && !holds_tty(r)) || fails(session_list, static_cast<uint32_t>(r.sid)) ||
             (jail_list && !holds_jail(r)) || (class_list && !holds_class(r)));
}

void criteria_pass(bool have_patterns)
{
    for (int i = 0; i < record_count; ++i) {
        const host::ProcessRecord& r = records[i];
        if (skipped(r))
            continue;
        if ((settings.pid_from_file >= 0 && r.pid != settings.pid_from_file) || !meets_criteria(r)) {
            selected[i] = 0;
            continue;
        }
        if (!have_patterns)
            selected[i] = 1;
    }
}

// The program's parent, grandparent and further ancestors found in the
// snapshot are never selected.
void ancestor_pass()
{
    pid_t p = settings.own_pid;
    // A saved table may hold a parent cycle: each record is visited once at most.
    for (int steps = 0; p != 0 && steps <= record_count; ++steps) {
        int found = -1;
        for (int i = 0; i < record_count; ++i) {
            if (!skipped(records[i]) && records[i].pid == p) {
                found = i;
                break;
            }
        }
        if (found >= 0) {
            selected[found] = 0;
            ancestor_records.push_back(found);
            p = records[found].ppid;
        } else if (p == settings.own_pid) {
            p = getppid();
        } else {
            break;
        }
    }
}

bool later(const timeval& a, const timeval& b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

// Keeps only the newest (first among equals) or the oldest (last among
// equals) selected record.
void newest_oldest_pass()
{
    int best = -1;
    for (int i = 0; i < record_count; ++i) {
        if (!selected[i])
            continue;
        if (best < 0) {
            best = i;
            continue;
        }
        bool is_later = later(records[i].start_time, records[best].start_time);
        if ((settings.newest && is_later) || (settings.oldest && !is_later))
            best = i;
    }
    for (int i = 0; i < record_count; ++i)
        selected[i] = i == best;
}

// The process line, without a line end.
void show_process(const host::ProcessRecord& r)
{
    if (settings.quiet)
        return;
    bool with_command = settings.long_output || !settings.finder_mode;
    char** argv = with_command && settings.match_args ? argument_list(r) : nullptr;
    if (argv) {
        printf("%d ", r.pid);
        for (char** arg = argv; *arg; ++arg)
            printf(arg == argv ? "%s" : " %s", *arg);
    } else if (with_command) {
        printf("%d %s", r.pid, r.command_name);
    } else {
        printf("%d", r.pid);
    }
}

int signal_action(const host::ProcessRecord& r)
{
    if (settings.interactive) {
        printf("kill ");
        show_process(r);
        printf("? ");
        fflush(stdout);
        // A declined process counts as acted on.
        if (!host::read_yes())
            return 1;
    }
    if (kill(r.pid, settings.signal_number) == 0)
        return 1;
    // A process that ended since the snapshot is no error.
    if (errno != ESRCH)
        warn("signalling pid %d", r.pid);
    return 0;
}

int print_action(const host::ProcessRecord& r)
{
    show_process(r);
    if (!settings.quiet)
        printf("%s", settings.delimiter);
    return 1;
}

bool is_ancestor(int index)
{
    for (int a : ancestor_records)
        if (a == index)
            return true;
    return false;
}

int action_loop()
{
    int acted = 0, listed = 0;
    for (int i = 0; i < record_count; ++i) {
        const host::ProcessRecord& r = records[i];
        if (skipped(r))
            continue;
        if (selected[i]) {
            if (!settings.finder_mode && settings.long_output) {
                printf("kill -%d %d\n", settings.signal_number, r.pid);
                listed = 1;
            }
            if (settings.inverse)
                continue;
        } else if (!settings.inverse) {
            continue;
        }
        // Under -v the signaller still spares its ancestors (the finder
        // lists them).
        if (!settings.finder_mode && is_ancestor(i))
            continue;
        acted |= settings.finder_mode ? print_action(r) : signal_action(r);
    }
    if (!settings.finder_mode && settings.long_output && !listed)
        fprintf(stderr, "No matching processes belonging to you were found\n");
    return acted ? STATUS_MATCH : STATUS_NOMATCH;
}

// The field groups of the snapshot the options need.
unsigned wanted_groups(bool have_patterns)
{
    unsigned want = 0;
    if (settings.debug_level > 0)
        want |= host::WANT_IDS;
    // The status file has the real ids, and the effective user even of a
    // process that made itself non-dumpable.
    if (real_user_list || real_group_list || effective_user_list)
        want |= host::WANT_STATUS;
    if (settings.match_args && (have_patterns || settings.long_output || !settings.finder_mode))
        want |= host::WANT_ARGS;
    return want;
}

} // namespace

int main(int argc, char** argv)
{
    setlocale(LC_ALL, "");
    if (strcmp(host::getprogname(), "taskfind") == 0)
        settings.finder_mode = 1;

    if (!settings.finder_mode && argc > 1 && argv[1][0] == '-') {
        int sig = signal_from_text(argv[1] + 1);
        if (sig >= 0) {
            settings.signal_number = sig;
            argv[1] = argv[0];
            ++argv;
            --argc;
        }
    }

    int ch;
    while ((ch = host::getopt(argc, argv, "DF:G:ILM:N:P:SU:ac:d:fg:ij:lnoqs:t:u:vx")) != -1) {
        switch (ch) {
        case 'D': ++settings.debug_level; break;
        case 'F':
            settings.pidfile_path = host::optarg;
            settings.criteria_given = 1;
            break;
        case 'G': parse_match_list(real_group_list, KIND_GROUP, host::optarg); break;
        case 'I':
            if (settings.finder_mode)
                show_usage_tasksig();
            settings.interactive = 1;
            break;
        case 'L': settings.pidfile_lock = 1; break;
        case 'M': settings.core_file = host::optarg; break;
        case 'N': settings.system_file = host::optarg; break;
        case 'P': parse_match_list(parent_list, KIND_GENERIC, host::optarg); break;
        case 'S':
            if (!settings.finder_mode)
                show_usage_tasksig();
            settings.include_kernel = 1;
            break;
        case 'U': parse_match_list(real_user_list, KIND_USER, host::optarg); break;
        case 'a': ++settings.keep_ancestors; break;
        case 'c': parse_match_list(class_list, KIND_CLASS, host::optarg); break;
        case 'd':
            if (!settings.finder_mode)
                show_usage_tasksig();
            settings.delimiter = host::optarg;
            break;
        case 'f': settings.match_args = 1; break;
        case 'g': parse_match_list(pgrp_list, KIND_PGRP, host::optarg); break;
        case 'i': settings.regex_flags |= REG_ICASE; break;
        case 'j': parse_match_list(jail_list, KIND_JAIL, host::optarg); break;
        case 'l': settings.long_output = 1; break;
        case 'n':
            settings.newest = 1;
            settings.criteria_given = 1;
            break;
        case 'o':
            settings.oldest = 1;
            settings.criteria_given = 1;
            break;
        case 'q':
            if (!settings.finder_mode)
                show_usage_tasksig();
            settings.quiet = 1;
            break;
        case 's': parse_match_list(session_list, KIND_SID, host::optarg); break;
        case 't': parse_match_list(tty_list, KIND_TTY, host::optarg); break;
        case 'u': parse_match_list(effective_user_list, KIND_USER, host::optarg); break;
        case 'v': settings.inverse = 1; break;
        case 'x': settings.exact_match = 1; break;
        default: show_usage_tasksig();
        }
        if (strchr("GPUcgjstu", ch))
            settings.criteria_given = 1;
    }
    argc -= host::optind;
    argv += host::optind;

    if (!settings.criteria_given && argc == 0)
        show_usage_tasksig();
    if (settings.newest && settings.oldest)
        errx(STATUS_ERROR, "Options -n and -o are mutually exclusive");
    if (settings.pidfile_path)
        read_pidfile();
    else if (settings.pidfile_lock)
        errx(STATUS_ERROR, "Option -L doesn't make sense without -F");

    settings.own_pid = getpid();
    char errbuf[host::KVM_ERRBUF_SIZE] = "";
    kd = host::kvm_openfiles(settings.system_file, settings.core_file, nullptr, O_RDONLY, errbuf);
    if (!kd)
        errx(STATUS_ERROR, "Cannot open kernel files (%s)", errbuf);
    host::kvm_want(kd, wanted_groups(argc > 0), 0);
    if (settings.pid_from_file >= 0)
        records = host::kvm_getprocs(kd, host::SNAPSHOT_PID, static_cast<int>(settings.pid_from_file), &record_count);
    else
        records = host::kvm_getprocs(kd, host::SNAPSHOT_PROC, 0, &record_count);
    if (record_count < 0)
        errx(STATUS_ERROR, "Cannot get process list (%s)", host::kvm_geterr(kd));
    selected = static_cast<char*>(calloc(record_count > 0 ? static_cast<size_t>(record_count) : 1, 1));
    if (!selected)
        err(STATUS_ERROR, "Cannot allocate memory for %d processes", record_count);

    pattern_pass(argc, argv);
    criteria_pass(argc > 0);
    if (!settings.keep_ancestors)
        ancestor_pass();
    if (settings.newest || settings.oldest)
        newest_oldest_pass();

    int status = action_loop();
    // A lost write is an error of its own, not "nothing acted on".
    if (host::flush_stream(stdout) != 0) {
        warn("stdout");
        return STATUS_ERROR;
    }
    return status;
}
