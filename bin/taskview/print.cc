// Column printers: each renders one value of one process.
#include "taskview.h"

#include "host/devname.h"
#include "host/mac.h"
#include "host/names.h"
#include "host/saturate.h"
#include "host/vis.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <xo.h>

namespace taskview {

using host::ProcessRecord;

namespace {

// Decimal text of a number, without the cost of a printf.
template <typename Number>
void decimal(std::string& out, Number value)
{
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room. Its end pointer gives the length; no terminator is written.
    char buf[24];
    out.assign(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
}

void format(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Tries a stack buffer first and formats a second time only for longer text, when the first return
// value gives the exact length needed. A formatting error yields an empty string.
void format(std::string& out, const char* fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    // vsnprintf needs a byte for the terminator, so 255 characters are copied from buf and 256
    // already take the second pass.
    if (static_cast<size_t>(n) < sizeof buf) {
        out.assign(buf, static_cast<size_t>(n));
        return;
    }
    out.resize(static_cast<size_t>(n));
    // The first pass used up ap, so it has to be started again. The extra byte in the size is for
    // the terminator, which falls on the string's own.
    va_start(ap, fmt);
    vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
}

// A process with a single thread shows no thread name even when threads are asked for.
bool threads_shown(const ProcessRecord& r) { return settings.show_threads && r.thread_count > 1; }

// Compares addresses, so the argument must be an element of the columns vector itself; a copy
// would not count as last.
bool is_last(const Column& column) { return &column == &columns.back(); }

char decimal_point()
{
    // Looked up once and kept, so the locale has to be set before the first time is printed; run
    // calls setlocale before anything else can ask.
    static char point = '\0';
    if (point == '\0') {
        const lconv* lc = localeconv();
        point = lc && lc->decimal_point ? lc->decimal_point[0] : '.';
    }
    return point;
}

// The visible form of `text` for the args and command columns.
std::string visible(const char* text)
{
    // strvis can turn one byte into four, as in an octal escape, so this is the worst case plus
    // the terminator. The return value then cuts the string to what was written.
    std::string out(strlen(text) * 4 + 1, '\0');
    int n = host::strvis(out.data(), text, host::VIS_TAB | host::VIS_NL | host::VIS_NOSLASH);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Writes minutes:seconds.hundredths, with minutes growing on instead of turning into hours. Adding
// 5000 microseconds rounds to the nearest hundredth, and usecs may hold more than a second because
// the excess is carried: 75 s and 996000 us become 1001000 us, hence 76 s and 0 hundredths,
// printed as 1:16.00. A process that is not resident shows zero time.
void time_text(std::string& out, const ProcessEntry& e, long secs, long usecs)
{
    long hundredths = 0;
    if (e.resident) {
        usecs += 5000;
        hundredths = (usecs / 10000) % 100;
        secs += usecs / 1000000;
    } else {
        secs = 0;
    }
    decimal(out, secs / 60);
    // The units digit needs no % 60 first, because 60 is a multiple of 10.
    const char rest[] = {':',
                         static_cast<char>('0' + secs % 60 / 10),
                         static_cast<char>('0' + secs % 10),
                         decimal_point(),
                         static_cast<char>('0' + hundredths / 10),
                         static_cast<char>('0' + hundredths % 10)};
    out.append(rest, sizeof rest);
}

// Returns false both for no terminal and for a device without a name. In the first case *name is
// left unset, so callers must test the result before using it.
bool tty_name_of(const ProcessRecord& r, const char** name)
{
    if (r.tty_dev == host::NODEV)
        return false;
    *name = host::devname(r.tty_dev, S_IFCHR);
    return *name != nullptr;
}

} // namespace

namespace {

// A page count in KiB; a count no memory could hold stops at the limit.
long kibibytes(int64_t pages) { return static_cast<long>(host::mul_saturated<int64_t>(pages, getpagesize()) >> 10); }

// Prints the field that lies def.record_field bytes from base. The formats d, u and ld go through
// decimal for speed; the others, and capped values, go through format. The parts of def must
// agree: value_type decides how many bytes are read, and value_format has to suit the type then
// passed to format.
bool print_field(const unsigned char* base, const KeywordDef& def, std::string& out)
{
    char fmt[32];
    // value_format is stored without its percent sign, so ld becomes %ld.
    snprintf(fmt, sizeof fmt, "%%%s", def.value_format);
    const unsigned char* p = base + def.record_field;
    // Copies the bytes instead of casting the pointer, so neither alignment nor aliasing rules
    // matter. The argument only supplies the type.
    auto get = [&](auto value) {
        memcpy(&value, p, sizeof value);
        return value;
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    bool plain_decimal =
        strcmp(def.value_format, "d") == 0 || strcmp(def.value_format, "u") == 0 || strcmp(def.value_format, "ld") == 0;
    if (plain_decimal) {
        switch (def.value_type) {
        case S32: decimal(out, get(int32_t{})); return true;
        case U32:
            // A capped field leaves this switch and is formatted by the one below, which applies
            // the limit.
            if (!(def.keyword_flags & CAP_127)) {
                // Read as the conversion reads it: "%d" shows the bits as signed.
                uint32_t v = get(uint32_t{});
                if (def.value_format[0] == 'd')
                    decimal(out, static_cast<int32_t>(v));
                else
                    decimal(out, v);
                return true;
            }
            break;
        case PAGES: decimal(out, kibibytes(get(int64_t{}))); return true;
        case S64: decimal(out, static_cast<long>(get(int64_t{}))); return true;
        default: break;
        }
    }
    switch (def.value_type) {
    case S8: format(out, fmt, static_cast<int>(get(int8_t{}))); break;
    case U8: format(out, fmt, static_cast<unsigned>(get(uint8_t{}))); break;
    case S16: format(out, fmt, static_cast<int>(get(int16_t{}))); break;
    case U16: format(out, fmt, static_cast<unsigned>(get(uint16_t{}))); break;
    case S32: format(out, fmt, get(int32_t{})); break;
    case U32: {
        uint32_t v = get(uint32_t{});
        // With CAP_127 a value of 127 stays as it is and 200 prints as 127.
        if ((def.keyword_flags & CAP_127) && v >= 128)
            v = 127;
        format(out, fmt, v);
        break;
    }
    case S64: format(out, fmt, static_cast<long>(get(int64_t{}))); break;
    case U64:
    case ADDR: format(out, fmt, static_cast<unsigned long>(get(uint64_t{}))); break;
    case PAGES: format(out, fmt, kibibytes(get(int64_t{}))); break;
    // A keyword whose type is not handled above ends the run.
    default: xo_errx(1, "unknown type %d", def.value_type);
    }
#pragma GCC diagnostic pop
    return true;
}

} // namespace

// Here record_field is an offset into ProcessRecord.
bool col_record_value(const ProcessEntry& e, const Column& column, std::string& out)
{
    return print_field(reinterpret_cast<const unsigned char*>(e.record), column.def, out);
}

// Here record_field is an offset into the rusage inside the record, and wanted_groups reads it the
// same way. As with the other printers, returning false makes the table show a dash in place of a
// value.
bool col_usage_value(const ProcessEntry& e, const Column& column, std::string& out)
{
    if (!e.resident)
        return false;
    return print_field(reinterpret_cast<const unsigned char*>(&e.record->usage), column.def, out);
}

bool col_args(const ProcessEntry& e, const Column& column, std::string& out)
{
    out = visible(e.args.c_str());
    // Only the last column may run long. Elsewhere the text is cut to 16 bytes of its visible
    // form, so one long command line does not widen the column for all rows.
    if (!is_last(column) && out.size() > 16)
        out.resize(16);
    return true;
}

// The tree prefix and the environment appear only when this is the last column, where they cannot
// push other columns aside. Under command_only the bare name replaces the arguments and the
// environment is left out.
bool col_command(const ProcessEntry& e, const Column& column, std::string& out)
{
    const ProcessRecord& r = *e.record;
    if (settings.command_only) {
        if (!is_last(column)) {
            out = r.command_name;
            return true;
        }
        bool t = threads_shown(r);
        // Thread names are stored in two pieces that are printed one after the other: command srv
        // with the pieces wor and ker gives srv/worker behind the tree prefix.
        format(out, "%s%s%s%s%s", e.tree.c_str(), r.command_name, t ? "/" : "", t ? r.thread_name : "",
               t ? r.thread_name_more : "");
        return true;
    }
    std::string args = visible(e.args.c_str());
    if (!is_last(column)) {
        if (args.size() > 16)
            args.resize(16);
        out = std::move(args);
        return true;
    }
    out = e.tree;
    // Present only when the environment was asked for; it goes ahead of the arguments with one
    // blank between.
    if (e.env) {
        out += visible(e.env->c_str());
        out += ' ';
    }
    out += args;
    return true;
}

// As the last column this gives the same text as col_command under command_only. Further left the
// tree prefix is dropped but, unlike there, the thread name stays.
bool col_comm(const ProcessEntry& e, const Column& column, std::string& out)
{
    const ProcessRecord& r = *e.record;
    if (is_last(column)) {
        bool t = threads_shown(r);
        format(out, "%s%s%s%s%s", e.tree.c_str(), r.command_name, t ? "/" : "", t ? r.thread_name : "",
               t ? r.thread_name_more : "");
    } else if (threads_shown(r)) {
        format(out, "%s/%s%s", r.command_name, r.thread_name, r.thread_name_more);
    } else {
        out = r.command_name;
    }
    return true;
}

bool col_thread_name(const ProcessEntry& e, const Column&, std::string& out)
{
    const ProcessRecord& r = *e.record;
    // The blanks count as a present value, so rows without a thread name show them and not a dash.
    if (threads_shown(r))
        format(out, "%s%s", r.thread_name, r.thread_name_more);
    else
        out = "      ";
    return true;
}

bool col_login(const ProcessEntry& e, const Column&, std::string& out)
{
    if (e.record->login[0] == '\0')
        return false;
    out = e.record->login;
    return true;
}

// Builds one state letter followed by flag letters in a fixed order. W and L each have two
// meanings, told apart by place: a leading L is the lock state, a later one a system process or a
// positive lock_count. A resident process in a short interruptible sleep, with nice 5 and leading
// its session, gives SNs.
bool col_state(const ProcessEntry& e, const Column&, std::string& out)
{
    const ProcessRecord& r = *e.record;
    // One state letter and nine flag tests that add at most one letter each make 10 at most.
    // Another flag means counting again.
    char letters[11];
    size_t n = 0;
    switch (r.state) {
    case host::STATE_NEW:
    case host::STATE_RUNNABLE: letters[n++] = 'R'; break;
    case host::STATE_SLEEPING:
        if (!(r.thread_flags & host::THREAD_INTERRUPTIBLE))
            letters[n++] = 'D';
        else
            letters[n++] = r.sleep_secs > 19 ? 'I' : 'S';
        break;
    case host::STATE_STOPPED: letters[n++] = 'T'; break;
    case host::STATE_ZOMBIE: letters[n++] = 'Z'; break;
    case host::STATE_AWAITING_INTERRUPT: letters[n++] = 'W'; break;
    case host::STATE_ON_LOCK: letters[n++] = 'L'; break;
    default: letters[n++] = '?'; break;
    }
    if (!(r.flags & host::PROC_RESIDENT))
        letters[n++] = 'W';
    if (r.nice < 0)
        letters[n++] = '<';
    else if (r.nice > 0)
        letters[n++] = 'N';
    if (r.flags & host::PROC_TRACED)
        letters[n++] = 'X';
    // A zombie already shows Z, so E is kept for processes still on their way out.
    if ((r.flags & host::PROC_EXITING) && r.state != host::STATE_ZOMBIE)
        letters[n++] = 'E';
    if (r.flags & host::PROC_PARENT_WAITS)
        letters[n++] = 'V';
    if ((r.flags & host::PROC_SYSTEM) || r.lock_count > 0)
        letters[n++] = 'L';
    if (r.info_flags & host::INFO_SESSION_LEADER)
        letters[n++] = 's';
    // The plus marks a process in the terminal's foreground process group.
    if ((r.flags & host::PROC_CONTROLLING_TTY) && r.pgid == r.tpgid)
        letters[n++] = '+';
    if (r.flags & host::PROC_JAILED)
        letters[n++] = 'J';
    out.assign(letters, n);
    return true;
}

// Level 120 prints as 20 and level 84 as -16.
bool col_priority(const ProcessEntry& e, const Column&, std::string& out)
{
    format(out, "%d", e.record->pri_level - 100);
    return true;
}

bool col_user_priority(const ProcessEntry& e, const Column&, std::string& out)
{
    format(out, "%d", e.record->pri_user - 100);
    return true;
}

bool col_user(const ProcessEntry& e, const Column&, std::string& out)
{
    out = host::user_from_uid(e.record->uid, 0);
    return true;
}

bool col_real_user(const ProcessEntry& e, const Column&, std::string& out)
{
    out = host::user_from_uid(e.record->ruid, 0);
    return true;
}

bool col_group(const ProcessEntry& e, const Column&, std::string& out)
{
    out = host::group_from_gid(e.record->egid, 0);
    return true;
}

bool col_real_group(const ProcessEntry& e, const Column&, std::string& out)
{
    out = host::group_from_gid(e.record->rgid, 0);
    return true;
}

bool col_tty_number(const ProcessEntry& e, const Column&, std::string& out)
{
    if (e.record->tty_dev == host::NODEV)
        out = "-";
    else
        format(out, "%#jx", static_cast<uintmax_t>(e.record->tty_dev));
    return true;
}

// Shortens the device name and adds one character, a blank when INFO_TTY_SESSION is set and a dash
// otherwise: ttyv0 becomes v0 and pts/3 becomes 3. The text for no terminal carries a trailing
// blank of its own, so it lines up with the rest.
bool col_tty_short(const ProcessEntry& e, const Column&, std::string& out)
{
    const char* name;
    if (!tty_name_of(*e.record, &name)) {
        out = "- ";
        return true;
    }
    if (strncmp(name, "tty", 3) == 0 || strncmp(name, "cua", 3) == 0)
        name += 3;
    if (strncmp(name, "pts/", 4) == 0)
        name += 4;
    format(out, "%s%c", name, (e.record->info_flags & host::INFO_TTY_SESSION) ? ' ' : '-');
    return true;
}

bool col_tty_name(const ProcessEntry& e, const Column&, std::string& out)
{
    const char* name;
    out = tty_name_of(*e.record, &name) ? name : "-";
    return true;
}

bool col_start(const ProcessEntry& e, const Column&, std::string& out)
{
    if (!e.resident)
        return false;
    time_t start = e.record->start_time.tv_sec;
    tm local;
    if (!localtime_r(&start, &local))
        return false; // a date beyond the calendar's years
    // The difference saturates, so an absurd start time cannot overflow it. Ages up to 86399 s,
    // and starts in the future, show the clock time; up to 604799 s, just under seven days,
    // weekday and hour; beyond that the date. Each form is 7 characters in the C locale, which
    // keeps the column even.
    time_t d = host::sub_saturated(settings.now, start);
    const char* fmt = d <= 86399 ? "%H:%M  " : d <= 604799 ? "%a%H  " : "%e%b%y";
    char buf[100];
    size_t n = strftime(buf, sizeof buf, fmt, &local);
    out.assign(buf, n);
    return true;
}

bool col_start_full(const ProcessEntry& e, const Column&, std::string& out)
{
    if (!e.resident)
        return false;
    time_t start = e.record->start_time.tv_sec;
    tm local;
    if (!localtime_r(&start, &local))
        return false;
    char buf[100];
    size_t n = strftime(buf, sizeof buf, "%c", &local);
    out.assign(buf, n);
    return true;
}

bool col_lock(const ProcessEntry& e, const Column&, std::string& out)
{
    if (!(e.record->info_flags & host::INFO_ON_LOCK))
        return false;
    // The flag can be set while the name is empty, and the question marks then stand for it.
    out = e.record->lock_name[0] ? e.record->lock_name : "???";
    return true;
}

bool col_wait(const ProcessEntry& e, const Column&, std::string& out)
{
    const ProcessRecord& r = *e.record;
    if (r.wait_channel == 0)
        return false;
    // The wait message is preferred; without one the channel's address is shown in hex.
    if (r.wait_message[0])
        out = r.wait_message;
    else
        format(out, "%lx", static_cast<unsigned long>(r.wait_channel));
    return true;
}

bool col_wait_address(const ProcessEntry& e, const Column&, std::string& out)
{
    if (e.record->wait_channel == 0)
        return false;
    format(out, "%0lx", static_cast<unsigned long>(e.record->wait_channel));
    return true;
}

// Leans on the tests in both printers: with neither a channel nor a lock, col_lock returns false
// and a dash is shown.
bool col_wait_or_lock(const ProcessEntry& e, const Column& column, std::string& out)
{
    if (e.record->wait_channel != 0)
        return col_wait(e, column, out);
    return col_lock(e, column, out);
}

bool col_vsize(const ProcessEntry& e, const Column&, std::string& out)
{
    // Shifting by 10 divides by 1024 and drops the remainder, so 2047 gives 1.
    format(out, "%lu", static_cast<unsigned long>(e.record->vm_size >> 10));
    return true;
}

bool col_cpu_time(const ProcessEntry& e, const Column&, std::string& out)
{
    const ProcessRecord& r = *e.record;
    long secs = static_cast<long>(r.run_time_us / 1000000), usecs = static_cast<long>(r.run_time_us % 1000000);
    // The sum of microseconds may pass one million, which time_text carries: 900000 plus 600000
    // adds one second and 50 hundredths.
    if (settings.sum_children) {
        secs += r.child_time.tv_sec;
        usecs += r.child_time.tv_usec;
    }
    time_text(out, e, secs, usecs);
    return true;
}

namespace {

// A time of the usage record, with the children's when they are summed.
void usage_time(std::string& out, const ProcessEntry& e, const timeval& own, const timeval& children)
{
    long secs = own.tv_sec, usecs = own.tv_usec;
    if (settings.sum_children) {
        secs += children.tv_sec;
        usecs += children.tv_usec;
    }
    time_text(out, e, secs, usecs);
}

} // namespace

bool col_system_time(const ProcessEntry& e, const Column&, std::string& out)
{
    usage_time(out, e, e.record->usage.ru_stime, e.record->child_usage.ru_stime);
    return true;
}

bool col_user_time(const ProcessEntry& e, const Column&, std::string& out)
{
    usage_time(out, e, e.record->usage.ru_utime, e.record->child_usage.ru_utime);
    return true;
}

bool col_elapsed(const ProcessEntry& e, const Column&, std::string& out)
{
    if (!e.resident)
        return false;
    // Each step takes out the largest unit and keeps the rest: 93784 s is 1 day leaving 7384, 2
    // hours leaving 184, then 3 minutes and 4 seconds, printed as 1-02:03:04 with the day padded
    // to three places. Hours are left out only when days are zero too, so 309 s prints as 05:09.
    long elapsed = host::sub_saturated<long>(settings.now, e.record->start_time.tv_sec);
    long days = elapsed / 86400;
    elapsed %= 86400;
    int hours = static_cast<int>(elapsed / 3600);
    elapsed %= 3600;
    int minutes = static_cast<int>(elapsed / 60), seconds = static_cast<int>(elapsed % 60);
    if (days)
        format(out, "%3ld-%02d:%02d:%02d", days, hours, minutes, seconds);
    else if (hours)
        format(out, "%02d:%02d:%02d", hours, minutes, seconds);
    else
        format(out, "%02d:%02d", minutes, seconds);
    return true;
}

bool col_elapsed_seconds(const ProcessEntry& e, const Column&, std::string& out)
{
    if (!e.resident)
        return false;
    format(out, "%jd", static_cast<intmax_t>(host::sub_saturated<long>(settings.now, e.record->start_time.tv_sec)));
    return true;
}

// Scales the fixed-point load by fscale: with fscale 2048, a cpu_fixed of 512 is 25 percent. The
// decaying average behind it has not caught up in a young process, so unless raw_cpu is set the
// result is divided by 1 - (ccpu/fscale)^resident_secs. With a ratio of 0.5 and 2 seconds that
// divisor is 0.75, giving 33.3.
double compute_cpu_percent(const ProcessEntry& e)
{
    const ProcessRecord& r = *e.record;
    if (read_tunables() != 0)
        return 0.0;
    // Zero seconds would make the divisor below 1 - 1 = 0.
    if (r.resident_secs == 0 || !(r.flags & host::PROC_RESIDENT))
        return 0.0;
    double p = 100.0 * static_cast<double>(r.cpu_fixed) / static_cast<double>(fscale);
    if (settings.raw_cpu)
        return p;
    return p / (1.0 - std::exp(r.resident_secs * std::log(static_cast<double>(ccpu) / fscale)));
}

double compute_mem_percent(const ProcessEntry& e)
{
    if (read_tunables() != 0 || !e.resident)
        return 0.0;
    // The ratio is taken in float and only then widened; 250 of 1000 pages gives 25.0.
    return 100.0 * static_cast<double>(static_cast<float>(e.record->rss_pages) / static_cast<float>(avail_pages));
}

// Prints the figure that complete_run stored before sorting, so the column and the CPU sort order
// agree.
bool col_cpu_percent(const ProcessEntry& e, const Column&, std::string& out)
{
    format(out, "%.1f", e.cpu_percent);
    return true;
}

bool col_mem_percent(const ProcessEntry& e, const Column&, std::string& out)
{
    format(out, "%.1f", compute_mem_percent(e));
    return true;
}

// Unlike the columns of col_usage_value, this one shows 0 and not a dash for a process that is not
// resident.
bool col_page_ins(const ProcessEntry& e, const Column&, std::string& out)
{
    format(out, "%ld", e.resident ? static_cast<long>(e.record->usage.ru_majflt) : 0L);
    return true;
}

// Returns false whatever the process, so the column holds a dash in each row.
bool col_limit(const ProcessEntry&, const Column&, std::string&) { return false; }

// Shows pri_level as stored, without the 100 that col_priority takes off. A class outside the four
// named ones prints as class:level.
bool col_rt_priority(const ProcessEntry& e, const Column&, std::string& out)
{
    const ProcessRecord& r = *e.record;
    switch (r.pri_class) {
    case host::CLASS_INTERRUPT: format(out, "intr:%u", r.pri_level); break;
    case host::CLASS_REALTIME: format(out, "real:%u", r.pri_level); break;
    case host::CLASS_IDLE: format(out, "idle:%u", r.pri_level); break;
    case host::CLASS_TIMESHARE: out = "normal"; break;
    default: format(out, "%u:%u", r.pri_class, r.pri_level); break;
    }
    return true;
}

bool col_emulation(const ProcessEntry& e, const Column&, std::string& out)
{
    out = e.record->emulation;
    return true;
}

// Once the label is prepared it is freed on each path, and the text from mac_to_text is freed here
// after copying. A failed step gives a dash; only the first one also warns.
bool col_label(const ProcessEntry& e, const Column&, std::string& out)
{
    host::mac_t label;
    if (host::mac_prepare_process_label(&label) == -1) {
        xo_warn("mac_prepare_process_label");
        return false;
    }
    bool found = false;
    if (host::mac_get_pid(e.record->pid, label) == 0) {
        char* text;
        if (host::mac_to_text(label, &text) == 0) {
            out = text;
            free(text);
            found = true;
        }
    }
    host::mac_free(label);
    return found;
}

bool col_login_class(const ProcessEntry& e, const Column&, std::string& out)
{
    out = (e.record->flags & host::PROC_SYSTEM) ? "-" : e.record->login_class;
    return true;
}

} // namespace taskview
