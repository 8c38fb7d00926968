// The keyword table, format lists, the keyword listing and the header line.
#include "taskview.h"

#include <cstddef>
#include <cstring>
#include <err.h>
#include <string>
#include <string_view>
#include <xo.h>

namespace taskview {

using host::ProcessRecord;

// Selected columns in output order. Repeated calls to parse_format_list add to this one list, and
// print_header_line walks it from front to back.
std::vector<Column> columns;

namespace {

constexpr unsigned A = NEEDS_ARGS, L = LEFT_JUSTIFY, X = NEEDS_EXTENDED, C = CAP_127;

// Here text is the name of another row, not a header. The printer stays null, which is harmless
// because parse_format_list follows the alias before it would append a column.
constexpr KeywordDef alias(const char* name, const char* text)
{
    return {name, "", text, nullptr, 0, nullptr, 0, 0, nullptr, 0};
}

constexpr KeywordDef printed(const char* name, const char* header, const char* field, unsigned flags, Printer printer)
{
    return {name, header, nullptr, field, flags, printer, 0, 0, nullptr, 0};
}

// These rows share one printer, so offset, type and format are all that tell them apart. The three
// must agree with the ProcessRecord member that the row names.
constexpr KeywordDef record(const char* name, const char* header, const char* field, unsigned flags, size_t offset,
                            int type, const char* format)
{
    return {name, header, nullptr, field, flags, col_record_value, offset, type, format, 0};
}

// Offsets here count from the start of rusage, not ProcessRecord. Each such row carries
// NEEDS_EXTENDED and is declared as S64 printed with "ld".
constexpr KeywordDef usage(const char* name, const char* header, const char* field, size_t offset)
{
    return {name, header, nullptr, field, X, col_usage_value, offset, S64, "ld", 0};
}

#define REC(f) offsetof(ProcessRecord, f)
#define RU(f) offsetof(rusage, f)

// Sorted by name (byte order): lookup_keyword searches it by halves.
constexpr KeywordDef keywords[] = {
    printed("%cpu", "%CPU", "percent-cpu", 0, col_cpu_percent),
    printed("%mem", "%MEM", "percent-memory", 0, col_mem_percent),
    record("acflag", "ACFLG", "accounting-flag", 0, REC(acct_flags), U16, "x"),
    alias("acflg", "acflag"),
    printed("args", "COMMAND", "arguments", A | L | X, col_args),
    alias("blocked", "sigmask"),
    alias("caught", "sigcatch"),
    printed("class", "CLASS", "login-class", L, col_login_class),
    printed("comm", "COMMAND", "command", L, col_comm),
    printed("command", "COMMAND", "command", A | L | X, col_command),
    record("cow", "COW", "copy-on-write-faults", 0, REC(cow_faults), U32, "u"),
    record("cpu", "CPU", "cpu-usage", 0, REC(cpu_estimate), U32, "d"),
    alias("cputime", "time"),
    record("dsiz", "DSIZ", "data-size", 0, REC(data_pages), PAGES, "ld"),
    alias("egid", "gid"),
    alias("egroup", "group"),
    printed("emul", "EMUL", "emulation-envirnment", L, col_emulation),
    printed("etime", "ELAPSED", "elapsed-time", X, col_elapsed),
    printed("etimes", "ELAPSED", "elapsed-times", X, col_elapsed_seconds),
    alias("euid", "uid"),
    record("f", "F", "flags", 0, REC(flags), S64, "lx"),
    record("f2", "F2", "flags2", 0, REC(flags2), S32, "08x"),
    record("fib", "FIB", "fib", 0, REC(fib), S32, "d"),
    alias("flags", "f"),
    alias("flags2", "f2"),
    record("gid", "GID", "gid", 0, REC(egid), U32, "u"),
    printed("group", "GROUP", "group", L, col_group),
    alias("ignored", "sigignore"),
    usage("inblk", "INBLK", "read-blocks", RU(ru_inblock)),
    alias("inblock", "inblk"),
    record("jid", "JID", "jail-id", 0, REC(jail_id), S32, "d"),
    record("jobc", "JOBC", "job-control-count", 0, REC(job_count), S16, "d"),
    record("ktrace", "KTRACE", "ktrace", 0, REC(trace_flags), S32, "x"),
    printed("label", "LABEL", "label", L, col_label),
    printed("lim", "LIM", "memory-limit", 0, col_limit),
    printed("lockname", "LOCK", "lock-name", L, col_lock),
    printed("login", "LOGIN", "login-name", L, col_login),
    alias("logname", "login"),
    printed("lstart", "STARTED", "start-time", L | X, col_start_full),
    record("lwp", "LWP", "process-thread-id", 0, REC(thread_id), U32, "d"),
    usage("majflt", "MAJFLT", "major-faults", RU(ru_majflt)),
    usage("minflt", "MINFLT", "minor-faults", RU(ru_minflt)),
    usage("msgrcv", "MSGRCV", "received-messages", RU(ru_msgrcv)),
    usage("msgsnd", "MSGSND", "sent-messages", RU(ru_msgsnd)),
    printed("mwchan", "MWCHAN", "wait-channel", L, col_wait_or_lock),
    alias("ni", "nice"),
    record("nice", "NI", "nice", 0, REC(nice), S8, "d"),
    usage("nivcsw", "NIVCSW", "involuntary-context-switches", RU(ru_nivcsw)),
    record("nlwp", "NLWP", "threads", 0, REC(thread_count), U32, "d"),
    alias("nsignals", "nsigs"),
    usage("nsigs", "NSIGS", "signals-taken", RU(ru_nsignals)),
    usage("nswap", "NSWAP", "swaps", RU(ru_nswap)),
    usage("nvcsw", "NVCSW", "voluntary-context-switches", RU(ru_nvcsw)),
    printed("nwchan", "NWCHAN", "wait-channel-address", L, col_wait_address),
    usage("oublk", "OUBLK", "written-blocks", RU(ru_oublock)),
    alias("oublock", "oublk"),
    record("paddr", "PADDR", "process-address", 0, REC(proc_address), ADDR, "lx"),
    printed("pagein", "PAGEIN", "pageins", X, col_page_ins),
    alias("pcpu", "%cpu"),
    alias("pending", "sig"),
    record("pgid", "PGID", "process-group", 0, REC(pgid), U32, "d"),
    record("pid", "PID", "pid", 0, REC(pid), U32, "d"),
    alias("pmem", "%mem"),
    record("ppid", "PPID", "ppid", 0, REC(ppid), U32, "d"),
    printed("pri", "PRI", "priority", 0, col_priority),
    record("re", "RE", "residency-time", C, REC(resident_secs), U32, "d"),
    record("rgid", "RGID", "real-gid", 0, REC(rgid), U32, "u"),
    printed("rgroup", "RGROUP", "real-group", L, col_real_group),
    record("rss", "RSS", "rss", 0, REC(rss_pages), PAGES, "ld"),
    printed("rtprio", "RTPRIO", "realtime-priority", 0, col_rt_priority),
    record("ruid", "RUID", "real-uid", 0, REC(ruid), U32, "u"),
    printed("ruser", "RUSER", "real-user", L, col_real_user),
    record("sid", "SID", "sid", 0, REC(sid), U32, "d"),
    record("sig", "PENDING", "signals-pending", 0, REC(sig_pending), S32, "x"),
    record("sigcatch", "CAUGHT", "signals-caught", 0, REC(sig_caught), U32, "x"),
    record("sigignore", "IGNORED", "signals-ignored", 0, REC(sig_ignored), U32, "x"),
    record("sigmask", "BLOCKED", "signal-mask", 0, REC(sig_blocked), U32, "x"),
    record("sl", "SL", "sleep-time", C, REC(sleep_secs), U32, "d"),
    record("ssiz", "SSIZ", "stack-size", 0, REC(stack_pages), PAGES, "ld"),
    printed("start", "STARTED", "start-time", L | X, col_start),
    alias("stat", "state"),
    printed("state", "STAT", "state", L, col_state),
    record("svgid", "SVGID", "saved-gid", 0, REC(svgid), U32, "u"),
    record("svuid", "SVUID", "saved-uid", 0, REC(svuid), U32, "u"),
    printed("systime", "SYSTIME", "system-time", X, col_system_time),
    record("tdaddr", "TDADDR", "thread-address", 0, REC(thread_address), ADDR, "lx"),
    printed("tdev", "TDEV", "terminal-device", 0, col_tty_number),
    printed("tdnam", "TDNAM", "terminal-device-name", L, col_thread_name),
    printed("time", "TIME", "cpu-time", X, col_cpu_time),
    record("tpgid", "TPGID", "terminal-process-gid", 0, REC(tpgid), U32, "d"),
    record("tracer", "TRACER", "tracer", 0, REC(tracer), U32, "d"),
    record("tsid", "TSID", "terminal-sid", 0, REC(tsid), U32, "d"),
    record("tsiz", "TSIZ", "text-size", 0, REC(text_pages), PAGES, "ld"),
    printed("tt", "TT ", "terminal-name", 0, col_tty_short),
    printed("tty", "TTY", "tty", L, col_tty_name),
    printed("ucomm", "UCOMM", "accounting-name", L, col_comm),
    record("uid", "UID", "uid", 0, REC(uid), U32, "u"),
    printed("upr", "UPR", "user-priority", 0, col_user_priority),
    record("uprocp", "UPROCP", "process-address", 0, REC(proc_address), ADDR, "lx"),
    printed("user", "USER", "user", L, col_user),
    printed("usertime", "USERTIME", "user-time", X, col_user_time),
    alias("usrpri", "upr"),
    alias("vsize", "vsz"),
    printed("vsz", "VSZ", "virtual-size", 0, col_vsize),
    printed("wchan", "WCHAN", "wait-channel", L, col_wait),
    record("xstat", "XSTAT", "exit-status", 0, REC(exit_code), U16, "x"),
    {"", nullptr, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0},
};

#undef REC
#undef RU

// Leaves out the end marker, whose empty name would sort before "%cpu" and break the order that
// the search relies on.
constexpr size_t KEYWORD_COUNT = sizeof keywords / sizeof keywords[0] - 1;
// Adding or removing a row means changing this number too, or the build stops.
static_assert(KEYWORD_COUNT == 106);

// Compares each name with the one before it. Equal neighbours also fail, so a duplicate keyword
// cannot slip in and leave one of its rows unreachable.
constexpr bool table_sorted()
{
    for (size_t i = 1; i < KEYWORD_COUNT; ++i)
        if (std::string_view(keywords[i - 1].name) >= std::string_view(keywords[i].name))
            return false;
    return true;
}
static_assert(table_sorted(), "keywords must stay in byte order");

// The equals sign is deliberately absent: parse_format_list treats it separately, because
// separators after it belong to the header.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\n'; }

// A null header selects the row's own header, while an empty one is kept as a blank header. The
// two cases must stay distinct for "pid=" to work.
void append_column(const KeywordDef& row, const char* header)
{
    columns.push_back({header ? header : row.header, row});
}

} // namespace

// In this table only the alias rows and the end marker lack a field name, so the fallback to the
// keyword matters for them alone.
const char* field_name(const KeywordDef& def) { return def.field ? def.field : def.name; }

// Returns the row exactly as stored, so an alias comes back unresolved and the caller must follow
// it. Unknown and empty names give null. With 106 rows, at most seven names are compared.
const KeywordDef* lookup_keyword(const char* name)
{
    // The candidates are the rows from low up to but not including high. That is why high moves to
    // mid but low moves past it; otherwise the loop might not end.
    size_t low = 0, high = KEYWORD_COUNT;
    while (low < high) {
        size_t mid = (low + high) / 2;
        int cmp = strcmp(name, keywords[mid].name);
        if (cmp == 0)
            return &keywords[mid];
        if (cmp < 0)
            high = mid;
        else
            low = mid + 1;
    }
    return nullptr;
}

// Matches on the keyword, so a changed header makes no difference. The pointer refers into columns
// and may dangle once another column is appended.
Column* find_column(const KeywordDef& row)
{
    for (Column& c : columns)
        if (strcmp(c.def.name, row.name) == 0)
            return &c;
    return nullptr;
}

// Appends the columns named in text. For "pid,user=Owner, main" it adds pid with its usual header,
// then user with the header "Owner, main". A nonzero user_flag allows the same keyword twice; with
// zero, repeats are dropped. Unknown keywords are reported and skipped, and set the exit status to
// 1.
void parse_format_list(const char* text, int user_flag)
{
    std::string copy(text);
    size_t pos = 0;
    while (pos < copy.size()) {
        size_t stop = pos;
        while (stop < copy.size() && copy[stop] != '=' && !is_separator(copy[stop]))
            ++stop;
        std::string item;
        // Taking everything from pos lets a header hold blanks, commas and further equals signs,
        // so an item with a header has to be the last in its text.
        if (stop < copy.size() && copy[stop] == '=') {
            // The header after '=' takes the rest of the text.
            item = copy.substr(pos);
            pos = copy.size();
        } else {
            item = copy.substr(pos, stop - pos);
            pos = stop;
            while (pos < copy.size() && is_separator(copy[pos]))
                ++pos;
            // Leading separators produce an empty item. The position has already moved past them,
            // so the loop still advances.
            if (item.empty())
                continue;
        }
        size_t eq = item.find('=');
        std::string keyword = item.substr(0, eq);
        // Stays null when there is no equals sign. Otherwise it points into header_text, which
        // lives until the end of this pass and so outlasts the append.
        const char* header = nullptr;
        std::string header_text;
        if (eq != std::string::npos) {
            header_text = item.substr(eq + 1);
            header = header_text.c_str();
        }
        const KeywordDef* row = lookup_keyword(keyword.c_str());
        if (!row) {
            warnx("%s: keyword not found", keyword.c_str());
            settings.exit_status = 1;
            continue;
        }
        // Parsing the target name again applies the same duplicate check and carries the header
        // along: "pcpu=Load" becomes "%cpu=Load". Every alias in the table names a real row, so
        // this goes one level deep; a cycle of aliases would never return.
        if (row->alias) {
            if (header)
                parse_format_list((std::string(row->alias) + "=" + header_text).c_str(), user_flag);
            else
                parse_format_list(row->alias, user_flag);
            continue;
        }
        // A repeat is dropped together with any header it brought, so the first occurrence keeps
        // its place and title.
        if (!user_flag && find_column(*row))
            continue;
        append_column(*row, header);
    }
    // Tests the whole shared list, not just this call. A text with only unknown keywords is
    // therefore survivable if an earlier call added a column; otherwise the valid names are listed
    // and the program exits.
    if (columns.empty()) {
        warnx("no valid keywords; valid keywords:");
        list_keywords();
        exit(1);
    }
}

// Aliases are listed along with real keywords. A term_width of 0 turns wrapping off and puts all
// names on one line.
void list_keywords()
{
    xo_open_list("key");
    const char* separator = "";
    int line = 0;
    for (const KeywordDef* row = keywords; row->name[0] != '\0'; ++row) {
        int n = static_cast<int>(strlen(row->name));
        if (settings.term_width != 0) {
            // Counts each name plus one separator. At width 10, "%cpu" and "%mem" bring the count
            // to 10 and still fit; "acflag" would make 17, so it starts a new line and the count
            // restarts at 6.
            line += n + 1;
            if (line > settings.term_width) {
                line = n;
                separator = "\n";
            }
        }
        xo_emit("{P:/%s}{l:key/%s}", separator, row->name);
        // Goes back to a blank after every name, so a line break is used only once.
        separator = " ";
    }
    xo_emit("\n");
    xo_close_list("key");
}

// Column widths must already be set in columns, since they are only read here. A header longer
// than its width is printed whole, because the width is a minimum.
void print_header_line()
{
    bool any = false;
    for (const Column& c : columns)
        if (!c.header.empty())
            any = true;
    // When every header is blank, as with "pid=" alone, nothing is printed, not even an empty
    // line.
    if (!any)
        return;
    for (const Column& c : columns) {
        // Compares addresses, since the same keyword may appear twice. The list cannot be empty
        // here, as at least one header was found.
        bool last = &c == &columns.back();
        // Padding a left-justified last header would only add trailing blanks, so it is left out.
        // Right-justified headers need their padding even in last place, because it comes before
        // the text.
        if (c.def.keyword_flags & LEFT_JUSTIFY) {
            if (last)
                xo_emit("{T:/%s}", c.header.c_str());
            else
                xo_emit("{T:/%-*s}", c.def.width, c.header.c_str());
        } else {
            xo_emit("{T:/%*s}", c.def.width, c.header.c_str());
        }
        if (!last)
            xo_emit("{P: }");
    }
    xo_emit("\n");
}

} // namespace taskview
