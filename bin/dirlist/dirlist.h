// dirlist: the program-wide records shared by its source files.
#pragma once

#include "host/fts.h"

#include <cstdint>
#include <sys/types.h>

namespace dirlist {

using host::FTSENT;

// fts_number of an entry that is not shown.
inline constexpr long NO_PRINT = 1;

// The option state: filled by option parsing, fixed before the walk.
struct Options {
    bool single_column = false;
    bool long_format = false;
    bool stream_format = false;
    bool sort_across = false;
    bool show_dot_entries = false;
    bool no_auto_dot = false;
    bool list_dir_as_file = false;
    bool recursive = false;
    bool no_sort = false;
    bool reverse_sort = false;
    bool sort_by_size = false;
    bool sort_by_time = false;
    bool use_access_time = false;
    bool use_birth_time = false;
    bool use_change_time = false;
    bool same_sort = false;
    bool show_inode = false;
    bool show_blocks = false;
    bool human_sizes = false;
    bool kilo_blocks = false;
    bool numeric_ids = false;
    bool show_flags = false;
    bool show_label = false;
    bool full_time = false;
    const char* time_format = nullptr;
    bool type_chars = false;
    bool slash_only = false;
    bool thousands = false;
    bool show_whiteouts = false;
    bool no_follow = false;
    bool question_marks = false;
    bool octal_escapes = false;
    bool c_escapes = false;
    bool color = false;
    bool no_tabs = false;
};

extern Options opt;
extern int term_width;
extern long block_size; // in 512-byte blocks
extern int walk_options;
extern int exit_status;
extern bool output_started;

// What an entry's access list adds to its mode, read before the listing
// is printed; a failure is reported when the entry's line is.
enum AclState { ACL_PLAIN, ACL_EXTENDED, ACL_FAILED };

// The user, group, flags and label texts of one entry in long format.
struct EntryNames {
    const char* user;
    const char* group;
    char* flags; // with show_flags
    char* label; // with show_label
    AclState acl;
    int acl_errno; // with ACL_FAILED
};

// One listing handed to a printer.
struct DisplayList {
    FTSENT* list = nullptr;
    uint64_t block_total = 0;
    int entry_count = 0;
    int max_name_len = 0;
    int block_width = 0;
    int flags_width = 0;
    int label_width = 0;
    int group_width = 0;
    int inode_width = 0;
    int links_width = 0;
    int size_width = 0;
    int user_width = 0;
};

// cmp.cc: the orders.
using Ordering = int (*)(const FTSENT* a, const FTSENT* b);
extern Ordering ordering;
void choose_ordering();
void choose_collation();
int compare_entries(const FTSENT** a, const FTSENT** b);
// compare_entries built for the chosen order (what the walk is given).
host::FtsCompare entry_comparison();
// Sort keys the walk may use for the chosen order, or nullptr.
host::FtsSortKey entry_sort_key();
// Turns the walk's sorting on or off (the comparison then keeps the order).
void walk_sorts_entries(bool on);
// Sorts a directory's entries (linked through fts_link) as the walk would;
// returns the new first entry.
FTSENT* sort_listing(FTSENT* list);

// print.cc: the printers and the field writers they share.
using Printer = void (*)(const DisplayList& dl);
void print_single_column(const DisplayList& dl);
void print_long(const DisplayList& dl);
void print_stream(const DisplayList& dl);
void print_columns(const DisplayList& dl);
int print_entry_short(const FTSENT* p, int inode_width, int block_width);
int print_name(const char* field, const char* text);
int print_type_char(mode_t mode);
// The access list of a long listing's entry. read_access_list is the
// walk's status hook: it reads the list with the status (on the walk's
// threads) and keeps the result in fts_number; settle_access_list turns
// that result (`read`, the fts_number the hook left) into np->acl once the
// entry is displayed, where the entry's file system keeps lists.
void read_access_list(FTSENT* p);
void settle_access_list(const FTSENT* p, long read, EntryNames* np);
// Colours.
void color_setup();
void parse_colors(const char* value);
bool color_start(mode_t mode);
void color_end();

// util.cc: name rendering and the usage text.
// The printed form of a name: the name itself when it needs no change,
// otherwise a text valid until the next call.
const char* render_name(const char* text);
int escaped_length(const char* name, size_t length);
[[noreturn]] void usage();

// A linked list gives the next entry only once the current one is read:
// this fetches early the entry a few places after `p`, at position `i` of
// `list`. Sorted entries (the listing sort_listing put in order) lie
// anywhere in memory; an unsorted listing lies in memory in its order.
void prefetch_entry(const FTSENT* list, size_t i, const FTSENT* p);
// Fetches early the fields of `p` a listing reads.
void prefetch_entry_fields(const FTSENT* p);

// A block count in the listing's unit, rounded up.
inline uint64_t blocks_of(uint64_t blocks)
{
    return (blocks + static_cast<uint64_t>(block_size) - 1) / static_cast<uint64_t>(block_size);
}

} // namespace dirlist
