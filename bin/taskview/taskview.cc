// taskview: lists the processes of one snapshot of the process table.
#include "taskview.h"

#include "host/flush.h"
#include "host/getopt.h"
#include "host/procinfo.h"
#include "host/saturate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <grp.h>
#include <new>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <unistd.h>
#include <vector>
#include <xo.h>

namespace taskview {

// Shared by the whole run: run fills it from the options, complete_run settles what is still open,
// and the printers and compare_entries read it.
Settings settings;

namespace {

// Declared ahead because the lists below hold pointers to them. Each stores one value and returns
// 1, or warns, records the error through refuse and returns 0.
int add_group_value(SelectionList& list, const char* element);
int add_jail_value(SelectionList& list, const char* element);
int add_pid_value(SelectionList& list, const char* element);
int add_tty_value(SelectionList& list, const char* element);
int add_user_value(SelectionList& list, const char* element);

} // namespace

// Pairs the parser for one element with the word used in its messages, so that
// add_selection_values can serve all five lists. What a parser stores must be the number that
// keep_record compares with a process record.
SelectionList group_list{add_group_value, "group"};
SelectionList jail_list{add_jail_value, "jail id"};
SelectionList pid_list{add_pid_value, "process id"};
SelectionList tty_list{add_tty_value, "tty"};
SelectionList user_list{add_user_value, "user"};

namespace {

// A colon after a letter means that the option takes a value. getopt and
// rewrite_old_style_argument both work from this string, so they agree on which options do.
constexpr const char* OPTIONS = "AaCcdefG:gHhjJ:LlM:mN:O:o:p:rSTt:U:uvwXxZ";
// In bytes: an element of 1023 is accepted, one of 1024 is refused with a warning.
constexpr size_t ELEMENT_MAX = 1023;
constexpr size_t NAME_MAX_LENGTH = 32;

// Built-in formats: each is emptied after its first use.
char default_format[] = "pid,tt,state,time,command";
char jobs_format[] = "user,pid,ppid,pgid,sid,jobc,state,tt,time,command";
char long_format[] = "uid,pid,ppid,cpu,pri,nice,vsz,rss,mwchan,state,tt,time,command";
// The list given with -O is placed between this one and o2_format.
char o1_format[] = "pid";
char o2_format[] = "tt,state,time,command";
char user_format[] = "user,pid,%cpu,%mem,vsz,rss,tt,state,start,time,command";
char vm_format[] = "pid,state,time,sl,re,pagein,vsz,rss,lim,tsiz,%cpu,%mem,command";
char label_format[] = "label";

[[noreturn]] void show_usage()
{
    xo_error("%s\n%s\n%s\n%s\n", "usage: taskview [-aCcdefHhjlmrSTuvwXxZ] [-O fmt | -o fmt] [-G gid[,gid...]]",
             "          [-J jid[,jid...]] [-M core] [-N system]",
             "          [-p pid[,pid...]] [-t tty[,tty...]] [-U user[,user...]]", "       taskview [-L]");
    xo_finish();
    exit(1);
}

// Writing a terminator at the start makes a repeated option pass an empty list. The text must
// therefore be a writable array, not a string literal.
void parse_builtin(char* text, int user_flag)
{
    parse_format_list(text, user_flag);
    text[0] = '\0';
}

// A list grows to twice its capacity plus 2 (0, 2, 6, 14, ...); a failed
// enlargement ends the run with its own message rather than "malloc failed".
void store_element(SelectionList& list, uint32_t value)
{
    std::vector<uint32_t>& values = list.values;
    // Growing here, ahead of push_back, keeps the reallocation inside the try block; push_back
    // then finds room waiting.
    if (values.size() == values.capacity()) {
        size_t capacity = values.capacity() * 2 + 2;
        // run installs a handler that ends the program. With none installed a failed reserve
        // throws instead, and the message can name the list and the size. The old handler is put
        // back only after success, since xo_errx does not return.
        std::new_handler quit = std::set_new_handler(nullptr);
        try {
            values.reserve(capacity);
        } catch (const std::exception&) {
            xo_errx(1, "realloc to %zu %ss failed", capacity, list.list_name);
        }
        std::set_new_handler(quit);
    }
    values.push_back(value);
}

// Lets parsing go on after a bad value. run tests option_error once, after the last argument, so a
// single run can report several mistakes.
int refuse()
{
    settings.option_error = 1;
    return 0;
}

// A complete decimal number that fits in 32 bits.
bool parse_id(const char* text, uint32_t* id)
{
    // Keeps out what strtoull would accept in front of a number, blanks and signs, as well as the
    // empty string.
    if (!isdigit(static_cast<unsigned char>(*text)))
        return false;
    // strtoull sets errno on overflow but does not clear it on success. 4294967295 passes the
    // tests below and 4294967296 does not.
    errno = 0;
    char* end;
    unsigned long long v = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX)
        return false;
    *id = static_cast<uint32_t>(v);
    return true;
}

// The checks a user or group name passes before it is looked up.
bool name_acceptable(const SelectionList& list, const char* element)
{
    if (*element == '\0') {
        xo_warnx("Invalid (zero-length) %s name", list.list_name);
        return false;
    }
    // A name of 32 bytes passes and one of 33 is refused.
    if (strlen(element) > NAME_MAX_LENGTH) {
        xo_warnx("%s name too long: %s", list.list_name, element);
        return false;
    }
    return true;
}

// Takes a number as a group ID first and as a name second, so 20 means group ID 20 even if some
// group is called 20. add_user_value goes the other way round.
int add_group_value(SelectionList& list, const char* element)
{
    if (!name_acceptable(list, element))
        return refuse();
    uint32_t id;
    const group* gr = nullptr;
    bool numeric = parse_id(element, &id);
    if (numeric)
        gr = getgrgid(id);
    if (!gr)
        gr = getgrnam(element);
    if (!gr) {
        xo_warnx("No %s %s '%s'", list.list_name, numeric ? "name or ID matches" : "named", element);
        return refuse();
    }
    store_element(list, gr->gr_gid);
    return 1;
}

// Looks the text up as a name first and only then as a number, so a user whose name is all digits
// wins over the user ID of the same value.
int add_user_value(SelectionList& list, const char* element)
{
    if (!name_acceptable(list, element))
        return refuse();
    const passwd* pw = getpwnam(element);
    if (!pw) {
        uint32_t id;
        if (!parse_id(element, &id)) {
            xo_warnx("No %s named '%s'", list.list_name, element);
            return refuse();
        }
        pw = getpwuid(id);
        if (!pw) {
            xo_warnx("No %s name or ID matches '%s'", list.list_name, element);
            return refuse();
        }
    }
    store_element(list, pw->pw_uid);
    return 1;
}

int add_jail_value(SelectionList& list, const char* element)
{
    if (*element == '\0') {
        warnx("Invalid (zero-length) jail id");
        return refuse();
    }
    // Negative results are refused before the conversion to uint32_t, which therefore keeps the
    // value.
    int id = host::jail_getid(element);
    if (id < 0) {
        warnx("Invalid %s: %s", list.list_name, element);
        return refuse();
    }
    store_element(list, static_cast<uint32_t>(id));
    return 1;
}

// Compares with pid_max, so run has to read that limit before it parses the options. Zero is
// accepted. A negative number, a lack of digits or trailing text is invalid, while a number above
// pid_max or beyond the range of long is too large.
int add_pid_value(SelectionList& list, const char* element)
{
    if (*element == '\0') {
        xo_warnx("Invalid (zero-length) process id");
        return refuse();
    }
    errno = 0;
    char* end;
    long v = strtol(element, &end, 10);
    if (end == element || v < 0 || *end != '\0') {
        xo_warnx("Invalid %s: %s", list.list_name, element);
        return refuse();
    }
    if (errno == ERANGE || v > settings.pid_max) {
        xo_warnx("%s too large: %s", list.list_name, element);
        return refuse();
    }
    store_element(list, static_cast<uint32_t>(v));
    return 1;
}

// stat follows symbolic links, so a link to a character device counts too.
bool is_char_device(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

// Turns a terminal name into a device number, the form in which records hold it. A path is taken
// as it is and co means the console. For v0 it tries /dev/ttyv0, then /dev/pts/v0, and falls back
// to /dev/v0; 3 ends up as /dev/pts/3 where there is no /dev/tty3.
int add_tty_value(SelectionList& list, const char* element)
{
    std::string path, tty_path, pts_path;
    if (element[0] == '/') {
        path = element;
    } else if (strcmp(element, "co") == 0) {
        path = "/dev/console";
    } else {
        path = std::string("/dev/") + element;
        // Names that already start with tty or pts/ are complete, so no guesses are made for them
        // and the two extra paths stay empty.
        if (path.compare(0, 8, "/dev/tty") != 0 && path.compare(0, 9, "/dev/pts/") != 0 && path != "/dev/console") {
            tty_path = std::string("/dev/tty") + element;
            pts_path = std::string("/dev/pts/") + element;
            if (is_char_device(tty_path.c_str()))
                path = tty_path;
            else if (is_char_device(pts_path.c_str()))
                path = pts_path;
        }
    }
    struct stat st;
    // The chosen path is tested here however it was found. A filled pts_path shows that three
    // places were tried, and the messages then name all three.
    if (stat(path.c_str(), &st) != 0) {
        if (!pts_path.empty())
            xo_warn("%s, %s, and %s", pts_path.c_str(), tty_path.c_str(), path.c_str());
        else
            xo_warn("%s", path.c_str());
        return refuse();
    }
    if (!S_ISCHR(st.st_mode)) {
        if (!pts_path.empty())
            xo_warnx("%s, %s, and %s: Not a terminal", pts_path.c_str(), tty_path.c_str(), path.c_str());
        else
            xo_warnx("%s: Not a terminal", path.c_str());
        return refuse();
    }
    store_element(list, static_cast<uint32_t>(st.st_rdev));
    return 1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Splits the text at commas and blanks and hands each piece to the list's own parser, so 1,2 3
// gives three values. An empty piece is passed on as an empty string for the parser to refuse:
// this happens for an empty text, between the commas of 1,,2 and after the comma that ends a list.
void add_selection_values(SelectionList& list, const char* text)
{
    if (*text == '\0') {
        list.add_element(list, "");
        return;
    }
    const char* p = text;
    while (*p) {
        while (is_blank(*p))
            ++p;
        const char* start = p;
        while (*p && !is_blank(*p) && *p != ',')
            ++p;
        size_t length = static_cast<size_t>(p - start);
        if (length > ELEMENT_MAX) {
            xo_warnx("Value too long: %.*s", static_cast<int>(length), start);
            settings.option_error = 1;
        } else {
            std::string element(start, length);
            // The result is not needed, because a refusal has already set option_error.
            list.add_element(list, element.c_str());
        }
        // Blanks before a comma belong to it, so "1 , 2" holds two values and no empty one between
        // them.
        while (is_blank(*p))
            ++p;
        if (*p == ',') {
            ++p;
            // The loop stops at the terminator, so the empty piece behind a final comma has to be
            // handed over here.
            if (*p == '\0')
                list.add_element(list, "");
        }
    }
}

// An empty list holds nothing, so a list that was not given matches no process in keep_record.
bool list_holds(const SelectionList& list, uint32_t value)
{
    return std::find(list.values.begin(), list.values.end(), value) != list.values.end();
}

} // namespace

// Rewrites a first argument given without a dash ("aux", "1234", "t"). A
// rewritten argument lives until the program ends, as argv does.
char* rewrite_old_style_argument(const char* option_string, char* argument, const char* next_argument)
{
    // The first letter that takes a value. What follows it in the word is that value and not more
    // letters, so digits there must not be taken for process IDs.
    const char* valued = nullptr;
    for (const char* p = argument; *p; ++p) {
        // In the option string the colon is a marker and not an option.
        if (*p == ':')
            continue;
        const char* o = strchr(option_string, *p);
        if (o && o[1] == ':') {
            valued = p;
            break;
        }
    }
    // -p12 comes back unchanged, and so does --libxo=json, whose o is a letter that takes a value.
    if (valued && argument[0] == '-')
        return argument;
    size_t length = strlen(argument);
    const char* pid_part = nullptr;
    if (length > 0) {
        char* last = argument + length - 1;
        // The word ends in t and no earlier letter takes a value. If the next argument is absent
        // or starts with a dash or a digit, t has no terminal name to take and becomes T, the
        // terminal on standard input. In "t v0" the t stays and v0 becomes its value.
        if (*last == 't' && argument[0] != '-' && valued == last) {
            if (!next_argument || next_argument[0] == '-' || isdigit(static_cast<unsigned char>(next_argument[0])))
                *last = 'T';
        } else if (!valued && isdigit(static_cast<unsigned char>(*last))) {
            // Walks back over the digits and commas at the end of the word: in aux12,34 the
            // process IDs start at the 1. The last character is a digit, so this part is not
            // empty.
            size_t start = length;
            auto in_pid_part = [](char c) { return isdigit(static_cast<unsigned char>(c)) || c == ','; };
            while (start > 0 && in_pid_part(argument[start - 1]))
                --start;
            pid_part = argument + start;
        }
    }
    // A dashed word without process IDs at its end needs no change.
    if (argument[0] == '-' && !pid_part)
        return argument;
    // Static because argv keeps the returned pointer. A dashed argument is appended to whatever
    // the string holds, so the string must be empty on entry, as it is for the single call that
    // run makes.
    static std::string result;
    if (argument[0] != '-')
        result = "-";
    // The pieces go together as dash, letters, p and process IDs: aux12,34 becomes -auxp12,34,
    // 1234 becomes -p1234 and -ax7 becomes -axp7.
    size_t head = pid_part ? static_cast<size_t>(pid_part - argument) : length;
    result.append(argument, head);
    if (pid_part) {
        result += 'p';
        result += pid_part;
    }
    return result.data();
}

namespace {

// Negative when left comes first. The CPU and memory orders put the largest first and fall through
// on a tie to the common keys: terminal, with processes that have none in front, then process ID,
// then thread ID. mem_size is filled only for SORT_MEM, so it is compared only then.
int compare_entries(const void* left, const void* right)
{
    const auto* a = static_cast<const ProcessEntry*>(left);
    const auto* b = static_cast<const ProcessEntry*>(right);
    if (settings.sort_order == SORT_CPU && a->cpu_percent != b->cpu_percent)
        return a->cpu_percent > b->cpu_percent ? -1 : 1;
    if (settings.sort_order == SORT_MEM && a->mem_size != b->mem_size)
        return a->mem_size > b->mem_size ? -1 : 1;
    uint32_t ta = a->record->tty_dev, tb = b->record->tty_dev;
    if (ta != tb) {
        if (ta == host::NODEV)
            return -1;
        if (tb == host::NODEV)
            return 1;
        return ta < tb ? -1 : 1;
    }
    if (a->record->pid != b->record->pid)
        return a->record->pid < b->record->pid ? -1 : 1;
    if (a->record->thread_id != b->record->thread_id)
        return a->record->thread_id < b->record->thread_id ? -1 : 1;
    return 0;
}

// Arranges the sorted entries as the descendancy tree: each process follows
// its parent (the first entry holding the parent's pid), children in sort
// order, after the parent's earlier descendants; processes whose parent is
// not listed stay where they are. This is the order that moving each block of
// a process and its descendants behind its parent's block gives, built here
// in linear time. Entries caught in a parent cycle (only a saved table can
// hold one) are placed as if their parent were missing. Prefixes are built
// only as far as a line of `width` characters shows them (0: whole), so a
// deep tree costs what its output costs.
void arrange_tree(std::vector<ProcessEntry>& e, size_t width)
{
    size_t n = e.size();
    constexpr size_t NONE = static_cast<size_t>(-1);
    std::unordered_map<int32_t, size_t> first_of_pid;
    first_of_pid.reserve(n);
    // emplace leaves an existing key alone, so when several threads share a pid their children
    // hang below the first of them in sort order.
    for (size_t i = 0; i < n; ++i)
        first_of_pid.emplace(e[i].record->pid, i);
    std::vector<size_t> parent(n, NONE), first_child(n, NONE), next_sibling(n, NONE), last_child(n, NONE);
    for (size_t i = 0; i < n; ++i) {
        // A process that is its own parent stays a root, as it cannot hang below itself.
        if (e[i].record->ppid == e[i].record->pid)
            continue;
        auto it = first_of_pid.find(e[i].record->ppid);
        if (it == first_of_pid.end())
            continue;
        parent[i] = it->second;
    }
    // Break parent cycles: walk up from each entry, marking the path.
    std::vector<unsigned char> state(n, 0); // 0 unseen, 1 on the current path, 2 done
    std::vector<size_t> path;
    for (size_t i = 0; i < n; ++i) {
        size_t at = i;
        path.clear();
        // The walk stops at a root, at an entry settled by an earlier walk or at one on its own
        // path. Each entry is marked only once, so all walks together take linear time.
        while (at != NONE && state[at] == 0) {
            state[at] = 1;
            path.push_back(at);
            at = parent[at];
        }
        // If two entries are each other's parent, the walk from the first marks both and comes
        // back to it; the first then loses its parent and becomes a root with the second below it.
        if (at != NONE && state[at] == 1)
            parent[at] = NONE; // the cycle closes here
        for (size_t p : path)
            state[p] = 2;
    }
    // Entries are visited in sort order and appended at the end of their parent's list, so
    // siblings keep that order.
    for (size_t i = 0; i < n; ++i) {
        size_t p = parent[i];
        if (p == NONE)
            continue;
        if (last_child[p] == NONE)
            first_child[p] = i;
        else
            next_sibling[last_child[p]] = i;
        last_child[p] = i;
    }
    std::vector<ProcessEntry> arranged;
    arranged.reserve(n);
    // Whether each arranged entry has a later sibling: the first entry after
    // its descendants that is not deeper than it has its depth.
    std::vector<bool> later_sibling;
    later_sibling.reserve(n);
    int greatest = 0;
    std::vector<std::pair<size_t, int>> stack;
    std::vector<size_t> kids;
    for (size_t root = 0; root < n; ++root) {
        if (parent[root] != NONE)
            continue;
        stack.emplace_back(root, 0);
        // An explicit stack instead of recursion, so a long chain of parents cannot exhaust the
        // call stack. With cycles gone each entry hangs below exactly one root and is moved out
        // once.
        while (!stack.empty()) {
            auto [i, depth] = stack.back();
            stack.pop_back();
            e[i].depth = depth;
            greatest = std::max(greatest, depth);
            // e[i] has been moved from after this, so the rest of the loop works from the index
            // arrays alone.
            arranged.push_back(std::move(e[i]));
            later_sibling.push_back(next_sibling[i] != NONE);
            // Children go on the stack last first, so the first comes out first.
            kids.clear();
            for (size_t c = first_child[i]; c != NONE; c = next_sibling[c])
                kids.push_back(c);
            for (auto k = kids.rbegin(); k != kids.rend(); ++k)
                stack.emplace_back(*k, depth + 1);
        }
    }
    // Holds n entries again, now in tree order with parents ahead of their descendants; the prefix
    // loop below counts on both.
    e = std::move(arranged);

    // Bit k tells whether the latest entry at depth k + 2 has a later sibling. In tree order that
    // entry is the ancestor of the deeper rows that follow it, so one bit for each depth is
    // enough.
    std::vector<unsigned char> more((static_cast<size_t>(greatest) + 7) / 8 + 1, 0);
    auto bit = [&](int k) { return (more[static_cast<size_t>(k) / 8] >> (k % 8)) & 1; };
    auto set_bit = [&](int k, bool on) {
        auto& byte = more[static_cast<size_t>(k) / 8];
        byte = static_cast<unsigned char>(on ? byte | (1u << (k % 8)) : byte & ~(1u << (k % 8)));
    };
    for (size_t s = 0; s < n; ++s) {
        int l = e[s].depth;
        if (l == 0)
            continue;
        // Two characters for each level. Depth 1 gets "- ", depth 2 gets "|-- " or, for a last
        // child, "`-- ". A last child at depth 3 gets "| `-- " while its parent still has a
        // sibling to come.
        size_t whole = 2 * static_cast<size_t>(l);
        std::string& prefix = e[s].tree;
        prefix.assign(width != 0 ? std::min(whole, width) : whole, ' ');
        // Positions refer to the whole prefix, and the test drops what lies past the cut.
        auto put = [&](size_t at, char c) {
            if (at < prefix.size())
                prefix[at] = c;
        };
        // Draws the lines of those ancestors at depths 2 to l - 1 that have siblings still to
        // come. The entry's own branch, at position 2 * (l - 2), is set below.
        for (int k = 0; k <= l - 3 && 2 * static_cast<size_t>(k) < prefix.size(); ++k)
            if (bit(k))
                prefix[2 * static_cast<size_t>(k)] = '|';
        if (l >= 2) {
            bool sibling = later_sibling[s];
            // Replaces what the previous entry at this depth left behind, ready for the
            // descendants that follow.
            set_bit(l - 2, sibling);
            put(whole - 4, sibling ? '|' : '`');
            put(whole - 3, '-');
        }
        put(whole - 2, '-');
        put(whole - 1, ' ');
    }
}

// The field groups of the process source the columns and selection need.
unsigned wanted_groups()
{
    using namespace host;
    // col_record_value and col_usage_value serve many columns, so the printer alone does not tell
    // which field is read, but the offset does. A new column or printer that reads a field of one
    // of these groups has to be added here, or its group is not asked for.
    unsigned want = 0;
    for (const Column& c : columns) {
        const KeywordDef& d = c.def;
        if (d.printer == col_record_value) {
            size_t f = d.record_field;
            if (f == offsetof(ProcessRecord, uid) || f == offsetof(ProcessRecord, egid))
                want |= WANT_IDS;
            if (f == offsetof(ProcessRecord, ruid) || f == offsetof(ProcessRecord, svuid) ||
                f == offsetof(ProcessRecord, rgid) || f == offsetof(ProcessRecord, svgid) ||
                f == offsetof(ProcessRecord, tracer) || f == offsetof(ProcessRecord, text_pages) ||
                f == offsetof(ProcessRecord, data_pages) || f == offsetof(ProcessRecord, stack_pages) ||
                f == offsetof(ProcessRecord, sig_pending) || f == offsetof(ProcessRecord, sig_blocked) ||
                f == offsetof(ProcessRecord, sig_ignored) || f == offsetof(ProcessRecord, sig_caught))
                want |= WANT_STATUS;
        } else if (d.printer == col_usage_value) {
            size_t f = d.record_field;
            if (f == offsetof(rusage, ru_nvcsw) || f == offsetof(rusage, ru_nivcsw))
                want |= WANT_SWITCHES;
            if (f == offsetof(rusage, ru_inblock) || f == offsetof(rusage, ru_oublock))
                want |= WANT_IO;
        } else if (d.printer == col_user || d.printer == col_group) {
            want |= WANT_IDS;
        } else if (d.printer == col_real_user || d.printer == col_real_group) {
            want |= WANT_STATUS;
        } else if (d.printer == col_wait || d.printer == col_wait_address || d.printer == col_wait_or_lock) {
            want |= WANT_WCHAN;
        } else if (d.printer == col_login) {
            want |= WANT_LOGIN;
        } else if (d.printer == col_emulation) {
            want |= WANT_EMUL;
        }
    }
    // Selection and sorting read fields that no column may show: keep_record compares uid and
    // rgid, and SORT_MEM adds up text, data and stack pages.
    if (!user_list.values.empty())
        want |= WANT_IDS;
    if (settings.sort_order == SORT_MEM || !group_list.values.empty())
        want |= WANT_STATUS;
    // need_extended is tested as well because complete_run skips both arguments and environment
    // when it is not set.
    if (settings.need_extended && settings.need_args)
        want |= WANT_ARGS;
    if (settings.need_extended && settings.need_env)
        want |= WANT_ENV;
    return want;
}

// A listed process ID is kept whatever its terminal or owner. The others must first pass the
// terminal rule, and then one match in one of the remaining lists is enough.
bool keep_record(const host::ProcessRecord& r)
{
    if (!pid_list.values.empty() && list_holds(pid_list, static_cast<uint32_t>(r.pid)))
        return true;
    if (settings.keep_no_tty == 0 && (r.tty_dev == host::NODEV || !(r.flags & host::PROC_CONTROLLING_TTY)))
        return false;
    // Also zero when complete_run has left the selection to the process source, which makes the
    // list test below needless.
    if (settings.selector_count == 0)
        return true;
    return list_holds(group_list, r.rgid) || list_holds(jail_list, static_cast<uint32_t>(r.jail_id)) ||
           list_holds(tty_list, r.tty_dev) || list_holds(user_list, r.uid);
}

// Ends a run that wrote to standard output: libxo's output is finished into
// it (a write failing there is reported with its own error), then standard
// output is checked as every program checks it. A lost write is status 1.
[[noreturn]] void finish_output(int status)
{
    if (xo_finish() < 0)
        err(1, "stdout");
    exit(host::finish_stdout(status));
}

// Runs once the options are settled, in an order that matters. Columns, selection and needs come
// first, because kvm_want is told of them before the snapshot is taken. Records are then filtered
// into entries, sorted and, if asked, arranged as a tree. All values are rendered to find the
// column widths, and only then are the rows printed. It ends the program on each path.
[[noreturn]] void complete_run()
{
    char errbuf[host::KVM_ERRBUF_SIZE] = "";
    host::kvm_t* kd = host::kvm_openfiles(settings.system_file, settings.core_file, nullptr, O_RDONLY, errbuf);
    if (!kd)
        xo_errx(1, "%s", errbuf);
    if (!settings.format_given)
        parse_builtin(default_format, 0);
    // Without a selection the listing covers the processes of the real user ID.
    if (settings.selector_count == 0) {
        store_element(user_list, getuid());
        settings.selector_count = 1;
    }
    for (const Column& c : columns) {
        if (c.def.keyword_flags & NEEDS_EXTENDED)
            settings.need_extended = 1;
        if (c.def.keyword_flags & NEEDS_ARGS)
            settings.need_args = 1;
    }

    int selector = settings.show_threads ? host::SNAPSHOT_ALL : host::SNAPSHOT_PROC;
    int argument = 0;
    // A single selector with a single value is handed to the process source, and selector_count
    // drops to 0 so that keep_record skips its list test. Two values, as in -U with two users, are
    // filtered in keep_record instead, and so are jails, which have no entry in this table.
    if (settings.selector_count == 1) {
        struct Choice {
            SelectionList* list;
            int selector;
        };
        const Choice choices[] = {{&group_list, host::SNAPSHOT_RGID},
                                  {&pid_list, host::SNAPSHOT_PID},
                                  {&tty_list, host::SNAPSHOT_TTY},
                                  {&user_list, host::SNAPSHOT_UID}};
        bool chosen = false;
        for (const Choice& choice : choices) {
            if (choice.list->values.size() == 1) {
                // After -H show_threads holds SNAPSHOT_THREADS itself, so adding it asks for
                // threads along with the chosen selection.
                selector = choice.selector + settings.show_threads;
                argument = static_cast<int>(choice.list->values[0]);
                settings.selector_count = 0;
                chosen = true;
                break;
            }
        }
        // With -a or -A as the single selector the lists are empty, and the list test in
        // keep_record would drop each record.
        if (!chosen && settings.select_all)
            settings.selector_count = 0;
    }

    // Structured output is never cut: its lists are read whole.
    int fetch_limit = xo_get_style(nullptr) == XO_STYLE_TEXT ? settings.term_width : 0;
    host::kvm_want(kd, wanted_groups(), fetch_limit);
    int count = -1;
    host::ProcessRecord* records = host::kvm_getprocs(kd, selector, argument, &count);
    if ((!records && count > 0) || (records && count < 0))
        xo_errx(1, "%s", host::kvm_geterr(kd));
    // count may still be -1 here, and the cast in reserve below would turn that into an enormous
    // size.
    if (!records)
        count = 0;

    std::vector<ProcessEntry> entries;
    entries.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        const host::ProcessRecord& r = records[i];
        if (!keep_record(r))
            continue;
        ProcessEntry& e = entries.emplace_back();
        // The entry points into the snapshot instead of copying from it, so records must stay
        // valid until the last row is printed.
        e.record = &r;
        e.resident = (r.flags & host::PROC_RESIDENT) ? 1 : 0;
        // Computed ahead of the sort, which may order by it.
        e.cpu_percent = compute_cpu_percent(e);
        if (settings.sort_order == SORT_MEM)
            e.mem_size = static_cast<uint64_t>(
                host::add_saturated(host::add_saturated(r.text_pages, r.data_pages), r.stack_pages));
        if (!settings.need_extended)
            continue;
        const char* thread = settings.show_threads && r.thread_count > 1 ? r.thread_name : nullptr;
        // A zombie has no argument memory left to read. For a process that is not resident the
        // arguments are fetched only when forced or when args_address is set; otherwise the
        // command name stands in for them in parentheses, as in (cron).
        if (settings.need_args) {
            if (r.state == host::STATE_ZOMBIE) {
                e.args = "<defunct>";
            } else if (e.resident || settings.force_read || r.args_address != 0) {
                char** argv = host::kvm_getargv(kd, &r, fetch_limit);
                e.args = render_arguments(argv, r.command_name, thread, 19);
            } else {
                e.args = "(" + std::string(r.command_name) + ")";
            }
        }
        if (settings.need_env) {
            if (settings.force_read || e.resident) {
                char** envv = host::kvm_getenvv(kd, &r, fetch_limit);
                e.env = render_arguments(envv, nullptr, nullptr, 0);
            } else {
                e.env = "()";
            }
        }
    }

    // Widths start at the length of the header and grow below to the widest value. They are set
    // this early because an empty listing prints its header too.
    for (Column& c : columns)
        c.def.width = static_cast<int16_t>(std::min<size_t>(c.header.size(), INT16_MAX));
    // An empty listing is reported through exit status 1, after the header.
    if (entries.empty()) {
        print_header_line();
        finish_output(1);
    }
    // Entries own vectors, so they are sorted as objects, not moved as bytes.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ProcessEntry& a, const ProcessEntry& b) { return compare_entries(&a, &b) < 0; });
    // Must follow the sort, because roots and siblings come out in the order they have here.
    if (settings.tree_mode)
        arrange_tree(entries, fetch_limit > 0 ? static_cast<size_t>(fetch_limit) : 0);

    size_t ncolumns = columns.size();
    // Each row is rendered before the first is printed, since a column's width is known only after
    // its last value.
    for (ProcessEntry& e : entries) {
        e.values.resize(ncolumns);
        e.present.resize(ncolumns);
        for (size_t i = 0; i < ncolumns; ++i) {
            Column& c = columns[i];
            e.present[i] = c.def.printer(e, c, e.values[i]);
            // An absent value takes the one character of its dash.
            size_t length = e.present[i] ? e.values[i].size() : 1;
            if (length > static_cast<size_t>(c.def.width))
                c.def.width = static_cast<int16_t>(std::min<size_t>(length, INT16_MAX));
        }
    }

    xo_open_container("process-information");
    print_header_line();
    bool text_style = xo_get_style(nullptr) == XO_STYLE_TEXT;
    // Zero switches off the cutting of the last column in the print loop.
    if (!text_style)
        settings.term_width = 0;
    xo_open_list("process");
    int lines = 0;
    // One field format per column for the whole run, each with what follows
    // the field (the blank between columns, or the end of the line); only a
    // last column cut to the line width needs one of its own.
    auto field_format = [&](const Column& c, int max_width) {
        // Compares addresses, so callers must pass an element of columns and not a copy.
        bool last = &c == &columns.back();
        bool left = (c.def.keyword_flags & LEFT_JUSTIFY) != 0;
        // Structured output needs no padding, and in a left-justified last column padding would
        // only leave blanks at the end of the line.
        int min_width = (!text_style || (last && left)) ? 0 : c.def.width;
        char text[256];
        // A left-justified column named user with width 8 gives "{:user/%-8..2048s}{P: }". The
        // last column ends in a newline instead of the blank.
        snprintf(text, sizeof text, "{:%s/%%%s%d..%ds}%s", field_name(c.def), left ? "-" : "", min_width, max_width,
                 last ? "\n" : "{P: }");
        return std::make_pair(std::string(text), min_width);
    };
    std::vector<std::pair<std::string, int>> formats;
    for (const Column& c : columns)
        formats.push_back(field_format(c, 2048));
    for (ProcessEntry& e : entries) {
        xo_open_instance("process");
        long long line_length = 0; // widths of up to INT16_MAX, of any number of columns
        for (size_t i = 0; i < ncolumns; ++i) {
            const char* value = e.present[i] ? e.values[i].c_str() : "-";
            // With a line of 79 and 40 characters taken by the columns before, room is 39, and a
            // last value of 60 characters is cut to 39. The cut needs a format of its own, as room
            // depends on the line.
            if (i + 1 == ncolumns && settings.term_width != 0 && e.present[i]) {
                long long room = settings.term_width - line_length;
                if (room > 0 && static_cast<size_t>(room) < e.values[i].size()) {
                    xo_emit(field_format(columns[i], static_cast<int>(room)).first.c_str(), value);
                    continue;
                }
            }
            xo_emit(formats[i].first.c_str(), value);
            // Adds the padded width and the blank that follows it.
            line_length += formats[i].second + 1;
        }
        xo_close_instance("process");
        if (settings.header_every != 0) {
            // With header_every 24, lines reaches 20 after twenty rows, and after the twenty-first
            // a blank line and the header are printed. The option -h sets no value below 6, so the
            // difference stays positive.
            if (lines == settings.header_every - 4) {
                xo_emit("\n");
                print_header_line();
                lines = 0;
            } else {
                ++lines;
            }
        }
    }
    xo_close_list("process");
    xo_close_container("process-information");
    finish_output(settings.exit_status);
}

} // namespace

int run(int argc, char** argv)
{
    // Running out of memory then ends the run with a message instead of an uncaught exception.
    // store_element takes this handler away for a moment to give a message of its own.
    std::set_new_handler([] { xo_errx(1, "malloc failed"); });
    setlocale(LC_ALL, "");
    // Read once, so that the ages in all rows are measured from the same moment.
    settings.now = time(nullptr);

    const char* columns = getenv("COLUMNS");
    // A non-empty COLUMNS wins over the terminal, and a value of 0 means no limit. Otherwise the
    // size comes from the first of standard output, error and input that can report one, and 79
    // serves when none does or the width is 0.
    if (columns && *columns) {
        // Read as atoi reads it (leading digits, else 0), but a number
        // beyond the range of an int stops at its limit.
        settings.term_width = host::clamp_to<int>(strtol(columns, nullptr, 10));
    } else if ((ioctl(STDOUT_FILENO, TIOCGWINSZ, &settings.window) == -1 &&
                ioctl(STDERR_FILENO, TIOCGWINSZ, &settings.window) == -1 &&
                ioctl(STDIN_FILENO, TIOCGWINSZ, &settings.window) == -1) ||
               settings.window.ws_col == 0) {
        settings.term_width = 79;
    } else {
        // A window of 80 columns gives 79, which keeps the last column free.
        settings.term_width = settings.window.ws_col - 1;
    }

    // Has to come before the option parsers, which know options by their dash; aux would otherwise
    // count as a plain argument. The next argument is passed only to tell t from T.
    if (argc > 1)
        argv[1] = rewrite_old_style_argument(OPTIONS, argv[1], argc > 2 ? argv[2] : nullptr);

    int pid_max;
    size_t size = sizeof pid_max;
    // On failure the limit already in settings stays in force and the run goes on.
    if (host::sysctlbyname("kern.pid_max", &pid_max, &size, nullptr, 0) < 0)
        xo_warn("unable to read kern.pid_max");
    else
        settings.pid_max = pid_max;

    // Takes libxo's own options out of argv, so that getopt does not meet them.
    argc = xo_parse_args(argc, argv);
    if (argc < 0)
        exit(1);

    int wide = 0;
    int ch;
    while ((ch = host::getopt(argc, argv, OPTIONS)) != -1) {
        switch (ch) {
        // Does what -a and -x do together. Counting as a selector keeps complete_run from falling
        // back to the user's own processes.
        case 'A':
            settings.select_all = 1;
            settings.keep_no_tty = 1;
            ++settings.selector_count;
            break;
        case 'a':
            settings.select_all = 1;
            ++settings.selector_count;
            break;
        case 'C': settings.raw_cpu = 1; break;
        case 'c': settings.command_only = 1; break;
        case 'd': settings.tree_mode = 1; break;
        case 'e': settings.need_env = 1; break;
        // Has no effect, and says nothing, unless the real user or group ID is 0.
        case 'f':
            if (getuid() == 0 || getgid() == 0)
                settings.force_read = 1;
            break;
        // implied_keep_no_tty is only a default; it is used after the loop if none of -A, -x and
        // -X has decided.
        case 'G':
            add_selection_values(group_list, host::optarg);
            ++settings.selector_count;
            settings.implied_keep_no_tty = 1;
            break;
        case 'g': break;
        case 'H': settings.show_threads = host::SNAPSHOT_THREADS; break;
        // A window of 5 rows or fewer is too short to repeat headers by, so 22 is used instead.
        case 'h': settings.header_every = settings.window.ws_row > 5 ? settings.window.ws_row : 22; break;
        case 'J':
            add_selection_values(jail_list, host::optarg);
            ++settings.selector_count;
            settings.implied_keep_no_tty = 1;
            break;
        case 'j':
            parse_builtin(jobs_format, 0);
            settings.format_given = 1;
            break;
        // finish_output does not return, so control does not run on into the next case.
        case 'L': list_keywords(); finish_output(0);
        case 'l':
            parse_builtin(long_format, 0);
            settings.format_given = 1;
            break;
        case 'M': settings.core_file = host::optarg; break;
        case 'm': settings.sort_order = SORT_MEM; break;
        case 'N': settings.system_file = host::optarg; break;
        // Surrounds the user's list: -O ppid asks for pid, then ppid, then tt, state, time and
        // command. Both built-in parts are emptied afterwards, so a second -O adds only its own
        // list.
        case 'O':
            settings.format_given = 1;
            parse_format_list(o1_format, 1);
            parse_format_list(host::optarg, 1);
            parse_format_list(o2_format, 1);
            o1_format[0] = '\0';
            o2_format[0] = '\0';
            break;
        case 'o':
            settings.format_given = 1;
            parse_format_list(host::optarg, 1);
            break;
        // Needs no implied_keep_no_tty, because keep_record accepts a listed process ID before it
        // looks at the terminal.
        case 'p':
            add_selection_values(pid_list, host::optarg);
            ++settings.selector_count;
            break;
        case 'r': settings.sort_order = SORT_CPU; break;
        case 'S': settings.sum_children = 1; break;
        case 'T': {
            // ttyname gives a full path, which add_tty_value uses as it stands.
            const char* name = ttyname(STDIN_FILENO);
            if (!name)
                xo_errx(1, "stdin: not a terminal");
            add_selection_values(tty_list, name);
            ++settings.selector_count;
            settings.implied_keep_no_tty = 1;
            break;
        }
        case 't':
            add_selection_values(tty_list, host::optarg);
            ++settings.selector_count;
            settings.implied_keep_no_tty = 1;
            break;
        case 'U':
            add_selection_values(user_list, host::optarg);
            ++settings.selector_count;
            settings.implied_keep_no_tty = 1;
            break;
        // This option, -v, -m and -r write the same sort_order, so the last of them on the command
        // line decides.
        case 'u':
            parse_builtin(user_format, 0);
            settings.sort_order = SORT_CPU;
            settings.format_given = 1;
            break;
        case 'v':
            parse_builtin(vm_format, 0);
            settings.sort_order = SORT_MEM;
            settings.format_given = 1;
            break;
        case 'w':
            // The first -w widens a limited line; an unlimited one stays so.
            if (wide++ == 0) {
                // A width of 79 becomes 131, while one already above 130 is kept. A second -w
                // removes the limit altogether.
                if (settings.term_width != 0 && settings.term_width <= 130)
                    settings.term_width = 131;
            } else {
                settings.term_width = 0;
            }
            break;
        case 'X': settings.keep_no_tty = 0; break;
        case 'x': settings.keep_no_tty = 1; break;
        // format_given is left alone, so with -Z by itself complete_run still parses the default
        // list after this one.
        case 'Z': parse_builtin(label_format, 0); break;
        default: show_usage();
        }
    }
    // What remains after the options must be process IDs. Only the first character is tested here;
    // add_pid_value checks the rest.
    for (int i = host::optind; i < argc; ++i) {
        if (!isdigit(static_cast<unsigned char>(argv[i][0]))) {
            xo_warnx("illegal argument: %s\n", argv[i]);
            show_usage();
        }
        add_selection_values(pid_list, argv[i]);
    }
    if (settings.option_error)
        exit(1);
    // -1 means that none of -A, -x and -X was given, so the default implied by the selectors
    // applies.
    if (settings.keep_no_tty == -1)
        settings.keep_no_tty = settings.implied_keep_no_tty;
    complete_run();
}

} // namespace taskview

int main(int argc, char** argv) { return taskview::run(argc, argv); }
