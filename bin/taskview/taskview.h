// taskview: the program-wide records shared by its source files.
#pragma once

#include "host/procinfo.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <sys/ioctl.h>
#include <vector>

namespace taskview {

// Keyword flags.
inline constexpr unsigned NEEDS_ARGS = 0x1;
inline constexpr unsigned LEFT_JUSTIFY = 0x2;
inline constexpr unsigned NEEDS_EXTENDED = 0x4;
// The tests expect `re` to stop at 127 even when the elapsed seconds are 9223372036854775807.
inline constexpr unsigned CAP_127 = 0x10;

// How the generic printers read a record field.
enum ValueType : int { S8, U8, S16, U16, S32, U32, S64, U64, ADDR, PAGES };

enum SortOrder : int { SORT_DEFAULT = 0, SORT_MEM = 1, SORT_CPU = 2 };

// Printer takes both by reference, so incomplete types are enough here. KeywordDef stores a
// Printer and Column holds a KeywordDef by value, which fixes the order of the definitions below.
struct Column;
struct ProcessEntry;

// Renders one column of one process into `out`; false when the value is absent.
using Printer = bool (*)(const ProcessEntry& entry, const Column& column, std::string& out);

struct KeywordDef {
    const char* name;
    const char* header;
    const char* alias; // format text an alias row stands for
    const char* field; // structured-output name; the keyword when null
    unsigned keyword_flags;
    Printer printer;
    size_t record_field; // byte offset into ProcessRecord (or rusage)
    // A ValueType. It must match the member found at record_field, because a byte offset carries
    // no type and a mismatch would read the wrong bytes.
    int value_type;
    const char* value_format;
    int16_t width;
};

struct Column {
    // Kept apart from def.header because the user can replace it: `user=USER NAME,tt` gives one
    // column headed "USER NAME,tt". When every header is empty, no header line is printed.
    std::string header;
    KeywordDef def;
};

struct ProcessEntry {
    // Not owned: the record must stay alive and in place for as long as the entry is used.
    const host::ProcessRecord* record;
    std::string args;               // rendered arguments (empty when not needed)
    // An empty string is not the same as no value: with -e, a process whose environment is empty
    // still gets the separating blank before its command.
    std::optional<std::string> env; // rendered environment, when needed
    int resident;
    double cpu_percent;
    uint64_t mem_size;
    int depth;
    // Must not grow with depth beyond what a line can show: in a chain of 12,000 generations the
    // whole prefixes would take 144 MB, and the tests allow 96 MB of address space.
    std::string tree; // tree prefix; empty at depth 0
    std::vector<std::string> values;
    std::vector<unsigned char> present;
};

struct SelectionList;
using ElementAdder = int (*)(SelectionList& list, const char* element);

struct SelectionList {
    ElementAdder add_element;
    const char* list_name;
    // The default lets a list be initialized with just its adder and name. Values stay until
    // cleared, so select_fuzz.cc empties the list after each input.
    std::vector<uint32_t> values = {};
};

struct Settings {
    // 0 means unlimited, which is also what a COLUMNS that is not a number gives. One -w raises 50
    // to 131 but does not narrow an unlimited line; a second -w lifts the limit.
    int term_width = 79;
    // With -h on a 10-row terminal the tests expect 7 process lines, an empty line, then the
    // header again.
    int header_every = 0;
    // -1 means neither -x nor -X has decided, so the -x implied by a user list can still be
    // overridden by an explicit -X.
    int keep_no_tty = -1;
    int implied_keep_no_tty = 0;
    int select_all = 0;
    int selector_count = 0;
    int format_given = 0;
    int sort_order = SORT_DEFAULT;
    int show_threads = 0;
    int raw_cpu = 0;
    int command_only = 0;
    int sum_children = 0;
    int need_env = 0;
    int force_read = 0;
    // Siblings keep the sort order: with -r, pid 202 at 10.1% comes before 201 at 0.0% under their
    // parent 200.
    int tree_mode = 0;
    const char* core_file = "/dev/null";
    const char* system_file = nullptr;
    int need_extended = 0;
    int need_args = 0;
    int option_error = 0;
    // Can be nonzero after normal output: `pid,bogus` still prints the pid column, but exits with
    // 1.
    int exit_status = 0;
    time_t now = 0;
    int pid_max = 99999;
    // Stays zeroed when COLUMNS is set, since the terminal is not asked then.
    winsize window{};
};

// fuzz.cc defines its own `settings`, so it cannot be linked together with another definition of
// it.
extern Settings settings;
extern SelectionList group_list, jail_list, pid_list, tty_list, user_list;

// The column list, in the order the keywords were given; complete before
// any column is printed.
extern std::vector<Column> columns;

// keyword.cc
void parse_format_list(const char* text, int user_flag);
const KeywordDef* lookup_keyword(const char* name);
// Appending to `columns` can reallocate it, so do not keep a pointer to a column across an append.
Column* find_column(const KeywordDef& row);
void list_keywords();
void print_header_line();
const char* field_name(const KeywordDef& def);

// nlist.cc
int read_tunables();
extern int fscale;
extern uint32_t ccpu;
extern uint64_t avail_pages;

// print.cc
double compute_cpu_percent(const ProcessEntry& entry);
double compute_mem_percent(const ProcessEntry& entry);
bool col_args(const ProcessEntry&, const Column&, std::string&);
bool col_command(const ProcessEntry&, const Column&, std::string&);
bool col_comm(const ProcessEntry&, const Column&, std::string&);
bool col_thread_name(const ProcessEntry&, const Column&, std::string&);
bool col_login(const ProcessEntry&, const Column&, std::string&);
bool col_state(const ProcessEntry&, const Column&, std::string&);
bool col_priority(const ProcessEntry&, const Column&, std::string&);
bool col_user_priority(const ProcessEntry&, const Column&, std::string&);
bool col_user(const ProcessEntry&, const Column&, std::string&);
bool col_real_user(const ProcessEntry&, const Column&, std::string&);
bool col_group(const ProcessEntry&, const Column&, std::string&);
bool col_real_group(const ProcessEntry&, const Column&, std::string&);
bool col_tty_number(const ProcessEntry&, const Column&, std::string&);
bool col_tty_short(const ProcessEntry&, const Column&, std::string&);
bool col_tty_name(const ProcessEntry&, const Column&, std::string&);
// The form depends on age: hour and minute at 3 hours, weekday and hour at 3 days, day, month and
// year at 30 days.
bool col_start(const ProcessEntry&, const Column&, std::string&);
bool col_start_full(const ProcessEntry&, const Column&, std::string&);
bool col_lock(const ProcessEntry&, const Column&, std::string&);
bool col_wait(const ProcessEntry&, const Column&, std::string&);
bool col_wait_address(const ProcessEntry&, const Column&, std::string&);
bool col_wait_or_lock(const ProcessEntry&, const Column&, std::string&);
bool col_vsize(const ProcessEntry&, const Column&, std::string&);
bool col_cpu_time(const ProcessEntry&, const Column&, std::string&);
bool col_system_time(const ProcessEntry&, const Column&, std::string&);
bool col_user_time(const ProcessEntry&, const Column&, std::string&);
bool col_elapsed(const ProcessEntry&, const Column&, std::string&);
bool col_elapsed_seconds(const ProcessEntry&, const Column&, std::string&);
bool col_cpu_percent(const ProcessEntry&, const Column&, std::string&);
bool col_mem_percent(const ProcessEntry&, const Column&, std::string&);
bool col_page_ins(const ProcessEntry&, const Column&, std::string&);
bool col_limit(const ProcessEntry&, const Column&, std::string&);
bool col_rt_priority(const ProcessEntry&, const Column&, std::string&);
bool col_emulation(const ProcessEntry&, const Column&, std::string&);
bool col_label(const ProcessEntry&, const Column&, std::string&);
bool col_login_class(const ProcessEntry&, const Column&, std::string&);
bool col_record_value(const ProcessEntry&, const Column&, std::string&);
// Here record_field is an offset into rusage, not ProcessRecord; giving a row the wrong one of
// these two printers would read unrelated bytes.
bool col_usage_value(const ProcessEntry&, const Column&, std::string&);

// fmt.cc
const char* join_visible(char** list);
// `list` and `thread` may be null. A null list differs from a list of empty strings: the first
// shows just the bracketed name, as in "[p3]", the second " (empty)".
std::string render_arguments(char** list, const char* command, const char* thread, int limit);

} // namespace taskview
