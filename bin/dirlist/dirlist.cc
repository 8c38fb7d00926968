// dirlist: lists files and directories.
#include "dirlist.h"

#include "host/fflags.h"
#include "host/flush.h"
#include "host/getbsize.h"
#include "host/getopt.h"
#include "host/mac.h"
#include "host/names.h"
#include "host/strtonum.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>
#include <xo.h>

namespace dirlist {

// Filled in stages by main: the terminal test first, then the environment, then the command line,
// so a later source overrides an earlier one. After that set-up, the code here changes only
// no_tabs, in read_presets.
Options opt;
int term_width = 80;
long block_size = 1;
// The flags given to fts_open. They are also read by label_of, which must follow or not follow
// links as the walk does.
int walk_options = 0;
int exit_status = 0;
// Becomes true once a printer has run or a heading has been written. traverse uses it to decide
// whether the next directory needs a blank line before its heading.
bool output_started = false;

namespace {

using namespace host;

constexpr const char* OPTIONS = "1ABCD:FGHILPRSTUWXZabcdfghiklmnopqrstuwxy,";

Printer printer = print_single_column;

// Width presets of DIRLIST_COLWIDTHS, in the order of the variable.
struct Presets {
    // inode, blocks, links and size arrive as counts of digits, and read_presets turns them into
    // the largest number of that many digits, so that display can compare them with real values.
    // The other fields are column widths and are used as given.
    uintmax_t inode = 0;
    long blocks = 0;
    unsigned long links = 0;
    unsigned user = 0;
    unsigned group = 0;
    int flags = 0;
    intmax_t size = 0;
    unsigned long name = 0;
    unsigned long label = 0;
};

// The largest number of `digits` digits (0 for none). Counts past 18
// digits are taken as 18: the widest preset that 64 bits hold.
uint64_t widest_of(long long digits)
{
    if (digits <= 0)
        return 0;
    if (digits > 18)
        digits = 18;
    // Builds the power of ten and takes one off: 3 digits give 1000 and so 999. With at most 18
    // digits, n reaches 10^18, which fits in 64 bits.
    uint64_t n = 1;
    while (digits-- > 0)
        n *= 10;
    return n - 1;
}

int digits_of(uint64_t n)
{
    // Zero still takes one column, so the count starts at 1. For 1234 the loop divides three times
    // and the result is 4.
    int d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Reads DIRLIST_COLWIDTHS into *p; false when it is not set or empty.
bool read_presets(Presets* p)
{
    const char* value = getenv("DIRLIST_COLWIDTHS");
    if (value == nullptr || *value == '\0')
        return false;
    // An empty field counts as 0.
    std::string copy;
    // At worst each character gains a '0' before it and one more follows the end, so this reserve
    // covers the whole copy.
    copy.reserve(strlen(value) * 2 + 2);
    // sscanf cannot match an empty number, so each empty field gets a '0': "::5" becomes "0:0:5".
    // A leading colon counts as following an empty field.
    for (const char* s = value; *s; ++s) {
        if (*s == ':' && (s == value || s[-1] == ':'))
            copy.push_back('0');
        copy.push_back(*s);
    }
    // The value is not empty here, so back() is valid. A trailing colon leaves an empty last
    // field, which the loop above does not see.
    if (copy.back() == ':')
        copy.push_back('0');
    long long blocks = 0, size = 0;
    intmax_t size_read = 0;
    long blocks_read = 0;
    // Conversion stops at the first field that does not parse, and the fields after it keep their
    // zero defaults, which leave the measured widths to decide.
    int n = sscanf(copy.c_str(), " %ju : %ld : %lu : %u : %u : %i : %jd : %lu : %lu ", &p->inode, &blocks_read,
                   &p->links, &p->user, &p->group, &p->flags, &size_read, &p->name, &p->label);
    blocks = blocks_read;
    size = size_read;
    // The clamp to 18 comes before the cast, so a huge unsigned value cannot turn negative and be
    // taken as no digits at all.
    p->inode = widest_of(p->inode > 18 ? 18 : static_cast<long long>(p->inode));
    p->blocks = static_cast<long>(widest_of(blocks));
    p->links = widest_of(p->links > 18 ? 18 : static_cast<long long>(p->links));
    p->size = static_cast<intmax_t>(widest_of(size));
    opt.no_tabs = true;
    // With all nine fields read, n is 9 and no_tabs stays set. A shorter list allows tabs again,
    // unless colour is on, which needs them off in any case.
    if (n >= 0 && n <= 8 && !opt.color)
        opt.no_tabs = false;
    return true;
}

// EntryNames of one listing, reused by every listing.
class NamesPool {
public:
    // Returns a slot that still holds whatever the last listing left in it, so the caller must set
    // every field it will later read or free.
    EntryNames* take()
    {
        // True when each block is full, and also at the first call, when there are none. The
        // 1025th slot of a listing is then block 1, index 0. The vector holds pointers to the
        // blocks, so growing it does not move slots already handed out.
        if (used_ == blocks_.size() * BLOCK) {
            blocks_.emplace_back(new (std::nothrow) EntryNames[BLOCK]);
            if (!blocks_.back())
                xo_err(1, "malloc");
        }
        EntryNames* e = &blocks_[used_ / BLOCK][used_ % BLOCK];
        ++used_;
        return e;
    }
    // Keeps the blocks for the next listing and frees nothing inside the slots. The flags and
    // label texts must be freed before this, as display does.
    void release() { used_ = 0; }

private:
    static constexpr size_t BLOCK = 1024;
    std::vector<std::unique_ptr<EntryNames[]>> blocks_;
    size_t used_ = 0;
};

NamesPool names_pool;

// The decimal text of a numeric owner or group, made once per id and kept
// until the exit, like the name caches.
const char* id_text(unsigned id)
{
    // Elements of an unordered_map stay where they are when it grows, so the returned pointers
    // remain valid while later ids are added.
    static std::unordered_map<unsigned, std::string> texts;
    auto it = texts.find(id);
    if (it == texts.end())
        it = texts.emplace(id, std::to_string(id)).first;
    return it->second.c_str();
}

// The label of a shown entry, as newly allocated text ("-" when unreadable).
char* label_of(const FTSENT* parent, const FTSENT* p)
{
    // The caller owns the returned text and must free it; display does so after printing. Failures
    // only warn, and "-" stands in for the label.
    mac_t label;
    char* text = nullptr;
    const char* dir = parent ? parent->fts_path : "";
    if (mac_prepare_file_label(&label) == -1) {
        xo_warn("MAC label for %s/%s", dir, p->fts_name);
    } else {
        // Unless the walk follows links (-L), the label read is that of the link itself.
        int atflags = (walk_options & FTS_LOGICAL) ? 0 : AT_SYMLINK_NOFOLLOW;
        if (mac_get_at(p->fts_dirfd, p->fts_accpath, label, atflags) == -1 || mac_to_text(label, &text) == -1) {
            xo_warn("MAC label for %s/%s", dir, p->fts_name);
            text = nullptr;
        }
        mac_free(label);
    }
    // A file without a label shows "-", as one whose label cannot be read.
    if (text != nullptr && *text == '\0') {
        free(text);
        text = nullptr;
    }
    // The placeholder is a heap copy, so the caller can free the result without knowing which case
    // produced it.
    if (text == nullptr && (text = strdup("-")) == nullptr)
        xo_err(1, "malloc");
    return text;
}

int text_width(const char* s) { return static_cast<int>(strlen(s)); }

// Works in two passes. The first marks each entry as shown or hidden through fts_number and
// gathers the widest value of each column; the printer then makes the second with the finished
// widths. A null parent means the list is the operands themselves.
void display(const FTSENT* parent, FTSENT* list)
{
    Presets pre;
    bool have_presets = read_presets(&pre);
    // The presets are the starting maxima, so they act as minimum widths: a wider entry still
    // widens its column.
    uint64_t max_blocks = have_presets && pre.blocks > 0 ? static_cast<uint64_t>(pre.blocks) : 0;
    uint64_t max_inode = pre.inode;
    uint64_t max_links = pre.links;
    uint64_t max_size = pre.size > 0 ? static_cast<uint64_t>(pre.size) : 0;
    int max_user = static_cast<int>(pre.user), max_group = static_cast<int>(pre.group);
    int max_flags = pre.flags, max_label = static_cast<int>(pre.label);
    int max_name = static_cast<int>(pre.name > INT_MAX ? INT_MAX : pre.name);
    int device_width = 0;

    const bool need_sizes = opt.long_format || opt.show_inode || opt.show_blocks;
    const bool escapes = opt.octal_escapes || opt.c_escapes;
    DisplayList dl;
    int count = 0;
    size_t index = 0;
    for (FTSENT* p = list; p; p = p->fts_link) {
        prefetch_entry(list, index++, p);
        // Saved now because fts_number is reused below as the print mark; settle_access_list needs
        // the earlier value.
        const long list_read = p->fts_number; // what read_access_list kept
        if (p->fts_info == FTS_ERR || p->fts_info == FTS_NS) {
            xo_warnx("%s: %s", p->fts_name, strerror(p->fts_errno));
            p->fts_number = NO_PRINT;
            exit_status = 1;
            continue;
        }
        // Operand directories are left out here because traverse lists their contents under their
        // own headings, unless -d asks for the directory itself. The dot test is only in the other
        // branch, so an operand such as ".profile" is always shown.
        if (parent == nullptr) {
            if (p->fts_info == FTS_D && !opt.list_dir_as_file) {
                p->fts_number = NO_PRINT;
                continue;
            }
        } else if (p->fts_name[0] == '.' && !opt.show_dot_entries) {
            p->fts_number = NO_PRINT;
            continue;
        }
        p->fts_number = 0;
        int name_len = static_cast<int>(p->fts_namelen);
        // Escapes can make a name longer on output than it is on disk, so the column is sized by
        // the longer of the two.
        if (escapes) {
            int e = escaped_length(p->fts_name, p->fts_namelen);
            if (e > name_len)
                name_len = e;
        }
        if (name_len > max_name)
            max_name = name_len;
        if (need_sizes) {
            const FileStatus* sp = p->fts_statp;
            uint64_t blocks = static_cast<uint64_t>(sp->st_blocks);
            if (blocks > max_blocks)
                max_blocks = blocks;
            if (sp->st_ino > max_inode)
                max_inode = sp->st_ino;
            if (sp->st_nlink > max_links)
                max_links = sp->st_nlink;
            if (sp->st_size > 0 && static_cast<uint64_t>(sp->st_size) > max_size)
                max_size = static_cast<uint64_t>(sp->st_size);
            dl.block_total += blocks;
        }
        if (opt.long_format) {
            const FileStatus* sp = p->fts_statp;
            EntryNames* np = names_pool.take();
            if (opt.numeric_ids) {
                np->user = id_text(sp->st_uid);
                np->group = id_text(sp->st_gid);
            } else {
                np->user = user_from_uid(sp->st_uid, 0);
                np->group = group_from_gid(sp->st_gid, 0);
            }
            int w = text_width(np->user);
            if (w > max_user)
                max_user = w;
            w = text_width(np->group);
            if (w > max_group)
                max_group = w;
            // The slot may hold freed pointers from an earlier listing. They are cleared because
            // the clean-up below frees both fields whether or not these options are on.
            np->flags = nullptr;
            np->label = nullptr;
            if (opt.show_flags) {
                np->flags = fflagstostr(sp->st_flags);
                if (np->flags == nullptr)
                    xo_err(1, "fflagstostr");
                // A file without flags shows "-", copied to the heap so that the clean-up can free
                // it like any other flags text.
                if (*np->flags == '\0') {
                    free(np->flags);
                    if ((np->flags = strdup("-")) == nullptr)
                        xo_err(1, "malloc");
                }
                w = text_width(np->flags);
                if (w > max_flags)
                    max_flags = w;
            }
            if (opt.show_label) {
                np->label = label_of(parent, p);
                w = text_width(np->label);
                if (w > max_label)
                    max_label = w;
            }
            // Devices show their number in hexadecimal in the size column, so its length is
            // measured too: 0x1a3 needs 5 columns.
            if (S_ISCHR(sp->st_mode) || S_ISBLK(sp->st_mode)) {
                char buf[32];
                int n = snprintf(buf, sizeof buf, "%#jx", static_cast<uintmax_t>(sp->st_rdev));
                if (n > device_width)
                    device_width = n;
            }
            p->fts_pointer = np;
            settle_access_list(p, list_read, np);
        }
        ++count;
    }

    // With nothing to show there is no output, except for a directory under -l or -s, where the
    // printer still runs with entry_count 0.
    if (count == 0) {
        if (parent == nullptr || !(opt.long_format || opt.show_blocks)) {
            names_pool.release();
            return;
        }
    }
    dl.list = list;
    dl.entry_count = count;
    dl.max_name_len = max_name;
    if (need_sizes) {
        // The width is measured after conversion to the display unit, since that is the number
        // printed.
        dl.block_width = digits_of(blocks_of(max_blocks));
        dl.inode_width = digits_of(max_inode);
        dl.links_width = digits_of(max_links);
        int size_width = opt.human_sizes ? 5 : digits_of(max_size);
        // Sizes and device numbers share one column, so the wider wins. With separators, a 7 digit
        // size gains (7 - 1) / 3 = 2 columns, enough for "1,234,567".
        dl.size_width = device_width > size_width ? device_width : size_width;
        dl.user_width = max_user;
        dl.group_width = max_group;
        dl.flags_width = max_flags;
        dl.label_width = max_label;
        if (opt.thousands)
            dl.size_width += (dl.size_width - 1) / 3;
    }
    printer(dl);
    output_started = true;
    if (opt.long_format) {
        // Only entries marked as shown were given a slot. The user and group texts are not freed,
        // as they belong to the caches; fts_pointer is cleared because its slot is about to be
        // reused.
        for (FTSENT* p = list; p; p = p->fts_link) {
            if (p->fts_number == NO_PRINT)
                continue;
            auto* np = static_cast<EntryNames*>(p->fts_pointer);
            free(np->flags);
            free(np->label);
            p->fts_pointer = nullptr;
        }
        names_pool.release();
    }
}

void traverse(int argc, char** argv, int options)
{
    (void)argc;
    // This must come before walk_sorts_entries(false) below, while the comparison still orders the
    // operands. With -f there is no comparison.
    FTS* ftsp = fts_open(argv, options, opt.no_sort ? nullptr : entry_comparison());
    if (ftsp == nullptr)
        xo_err(1, "fts_open");
    // A listing only reads each entry's status (and, in the long format,
    // its access list, read with the status): for a wide directory the
    // calls run on several threads.
    fts_set_parallel_status(ftsp, true);
    if (opt.long_format)
        fts_set_status_hook(ftsp, read_access_list);
    int operands = 0;
    while (argv[operands])
        ++operands;

    // Without -R the walk never goes into a listed directory, so the
    // entries of each are sorted here, by keys packed for the sort, rather
    // than by the walk (which keeps sorting the operands it was given).
    const bool sort_here = !opt.no_sort && !opt.recursive;
    if (sort_here)
        walk_sorts_entries(false);
    else if (!opt.no_sort)
        fts_set_sort_key(ftsp, entry_sort_key());

    // Before the first fts_read, fts_children returns the operands, so the files among them are
    // printed ahead of any directory.
    if (FTSENT* list = fts_children(ftsp, 0))
        display(nullptr, list);
    if (opt.list_dir_as_file) {
        fts_close(ftsp);
        return;
    }
    // FTS_NAMEONLY fills in little more than the names. That is enough only when no status is
    // wanted, the walk goes no deeper, and label_of does not need the entry's path and directory
    // descriptor.
    int child_options = ((options & FTS_NOSTAT) && !opt.recursive && !opt.show_label) ? FTS_NAMEONLY : 0;
    bool list_open = false;
    FTSENT* p;
    while ((p = fts_read(ftsp)) != nullptr) {
        switch (p->fts_info) {
        case FTS_DC: xo_warnx("%s: directory causes a cycle", p->fts_name); break;
        case FTS_DNR:
        case FTS_ERR:
            xo_warnx("%s: %s", p->fts_path, strerror(p->fts_errno));
            exit_status = 1;
            break;
        case FTS_D: {
            // Operands are at the root level, so a hidden directory named on the command line is
            // still listed.
            if (p->fts_level != FTS_ROOTLEVEL && p->fts_name[0] == '.' && !opt.show_dot_entries) {
                // A hidden directory is neither listed nor entered.
                fts_set(ftsp, p, FTS_SKIP);
                break;
            }
            // The list is opened at the first directory, so a run that shows only files does not
            // emit an empty one.
            if (!list_open) {
                xo_open_list("directory");
                list_open = true;
            }
            xo_open_instance("directory");
            // Once there is output, each directory gets a blank line and a heading. Before that it
            // gets a heading only if there are several operands, so a lone directory is listed
            // without one, while the directories -R finds after its listing have theirs.
            if (output_started) {
                xo_emit("\n");
                print_name("path", p->fts_path);
                xo_emit(":\n");
            } else if (operands > 1) {
                print_name("path", p->fts_path);
                xo_emit(":\n");
                output_started = true;
            }
            FTSENT* children = fts_children(ftsp, child_options);
            // Sorting relinks the entries, so the head may change and the returned pointer must
            // replace the old one.
            if (sort_here)
                children = sort_listing(children);
            display(p, children);
            xo_close_instance("directory");
            // Without -R the children have been listed already, and the skip keeps fts_read from
            // visiting them.
            if (children != nullptr && !opt.recursive)
                fts_set(ftsp, p, FTS_SKIP);
            break;
        }
        default: break;
        }
    }
    // fts_read returns null both at the end, with errno 0, and on failure. errno is saved first
    // because closing the list may change it.
    int error = errno;
    if (list_open)
        xo_close_list("directory");
    if (error != 0) {
        errno = error;
        xo_err(1, "fts_read");
    }
    fts_close(ftsp);
}

// The output width from COLUMNS: 80 when it is not a number in range.
void read_columns(const char* value)
{
    const char* problem = nullptr;
    // Zero is accepted as a width; negative numbers, values above INT_MAX and text that is not a
    // number give 80.
    long long n = strtonum(value, 0, INT_MAX, &problem);
    term_width = problem ? 80 : static_cast<int>(n);
}

} // namespace

} // namespace dirlist

int main(int argc, char** argv)
{
    using namespace dirlist;
    using namespace host;

    // Must precede choose_collation, which asks for the current collation locale; without this
    // call it would be "C" whatever the environment says.
    setlocale(LC_ALL, "");
    if (isatty(STDOUT_FILENO)) {
        term_width = 80;
        const char* columns = getenv("COLUMNS");
        struct winsize win;
        // A COLUMNS that is set and not empty wins over the terminal's own size, and 80 remains if
        // neither gives a width.
        if (columns != nullptr && *columns != '\0')
            read_columns(columns);
        else if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &win) != -1 && win.ws_col > 0)
            term_width = win.ws_col;
        opt.question_marks = true;
    } else {
        // One entry per line is only the default away from a terminal: -C, -x, -l and -m each
        // clear it.
        opt.single_column = true;
        if (const char* columns = getenv("COLUMNS"))
            read_columns(columns);
    }
    if (getenv("DIRLIST_SAMESORT") != nullptr)
        opt.same_sort = true;

    // Takes libxo's own options out of argv, so it has to run before getopt, which would reject
    // them.
    argc = xo_parse_args(argc, argv);
    if (argc < 0)
        return 1;
    xo_set_flags(nullptr, XOF_COLUMNS);
    xo_set_version("1");
    walk_options = FTS_PHYSICAL;

    int ch;
    // Options that exclude each other clear their rivals as they are read, so the last one given
    // wins: -l -1 ends in single column, -1 -l in the long format.
    while ((ch = host::getopt(argc, argv, OPTIONS)) != -1) {
        switch (ch) {
        case '1':
            opt.single_column = true;
            opt.long_format = opt.stream_format = false;
            break;
        case 'A': opt.show_dot_entries = true; break;
        case 'B':
            opt.octal_escapes = true;
            opt.question_marks = opt.c_escapes = false;
            break;
        case 'C': opt.single_column = opt.long_format = opt.sort_across = false; break;
        case 'D': opt.time_format = host::optarg; break;
        case 'F':
            opt.type_chars = true;
            opt.slash_only = false;
            break;
        case 'G': setenv("CLICOLOR", "", 1); break;
        case 'H':
            walk_options |= FTS_COMFOLLOW;
            opt.no_follow = false;
            break;
        case 'I': opt.no_auto_dot = true; break;
        case 'L':
            // fts takes either the logical or the physical walk, so both bits are cleared before
            // one is set.
            walk_options &= ~(FTS_LOGICAL | FTS_PHYSICAL);
            walk_options |= FTS_LOGICAL;
            opt.no_follow = false;
            break;
        case 'P':
            walk_options &= ~(FTS_COMFOLLOW | FTS_LOGICAL | FTS_PHYSICAL);
            walk_options |= FTS_PHYSICAL;
            // Also stops the default further down from adding FTS_COMFOLLOW again.
            opt.no_follow = true;
            break;
        case 'R': opt.recursive = true; break;
        case 'S':
            opt.sort_by_size = true;
            opt.sort_by_time = false;
            break;
        case 'T': opt.full_time = true; break;
        case 'U':
            // Chooses which time is used but does not turn on sorting by time; that takes -t. The
            // same holds for -c and -u.
            opt.use_birth_time = true;
            opt.use_access_time = opt.use_change_time = false;
            break;
        case 'W': opt.show_whiteouts = true; break;
        case 'Z': opt.show_label = true; break;
        case 'a':
            // FTS_SEEDOT makes the walk return "." and ".." as well, which -A leaves out.
            walk_options |= FTS_SEEDOT;
            opt.show_dot_entries = true;
            break;
        case 'b':
            opt.c_escapes = true;
            opt.question_marks = opt.octal_escapes = false;
            break;
        case 'c':
            opt.use_change_time = true;
            opt.use_access_time = opt.use_birth_time = false;
            break;
        case 'd':
            opt.list_dir_as_file = true;
            // A later -R can set this again, but traverse returns after the operands whenever -d
            // is on.
            opt.recursive = false;
            break;
        case 'f':
            opt.no_sort = true;
            walk_options |= FTS_SEEDOT;
            opt.show_dot_entries = true;
            break;
        case 'g': break;
        case 'h': opt.human_sizes = true; break;
        case 'i': opt.show_inode = true; break;
        case 'k':
            opt.kilo_blocks = true;
            opt.human_sizes = false;
            break;
        case 'l':
            opt.long_format = true;
            opt.single_column = opt.stream_format = false;
            break;
        case 'm':
            opt.stream_format = true;
            opt.single_column = opt.long_format = false;
            break;
        case 'n': opt.numeric_ids = true; break;
        case 'o': opt.show_flags = true; break;
        // -p shares type_chars with -F, and slash_only tells them apart; a later -F clears it.
        case 'p': opt.slash_only = opt.type_chars = true; break;
        case 'q':
            opt.question_marks = true;
            opt.octal_escapes = opt.c_escapes = false;
            break;
        case 'r': opt.reverse_sort = true; break;
        case 's': opt.show_blocks = true; break;
        case 't':
            opt.sort_by_time = true;
            opt.sort_by_size = false;
            break;
        case 'u':
            opt.use_access_time = true;
            opt.use_birth_time = opt.use_change_time = false;
            break;
        case 'w': opt.question_marks = opt.octal_escapes = opt.c_escapes = false; break;
        case 'x':
            opt.sort_across = true;
            opt.long_format = opt.single_column = false;
            break;
        case 'y': opt.same_sort = true; break;
        case ',': opt.thousands = true; break;
        default: usage(); // also -X, which the option string accepts
        }
    }
    argc -= host::optind;
    argv += host::optind;

    // The superuser sees dot entries by default, and -I turns that off.
    if (!opt.show_dot_entries && getuid() == 0 && !opt.no_auto_dot)
        opt.show_dot_entries = true;

    color_setup();
    if (opt.color)
        opt.no_tabs = true;

    // None of these features is on, so names alone will do and the walk can skip reading each
    // status.
    if (!(opt.color || opt.type_chars || opt.show_inode || opt.long_format || opt.show_blocks || opt.sort_by_time ||
          opt.sort_by_size))
        walk_options |= FTS_NOSTAT;
    // By default a link named as an operand is followed, so a link to a directory lists that
    // directory. Formats that show the link itself turn this off; -p alone does not, as it marks
    // only directories.
    if (!(opt.long_format || opt.no_follow || opt.list_dir_as_file) &&
        !(opt.color || (opt.type_chars && !opt.slash_only)))
        walk_options |= FTS_COMFOLLOW;
    if (opt.show_whiteouts)
        walk_options |= FTS_WHITEOUT;

    if (opt.show_inode || opt.long_format || opt.show_blocks) {
        if (opt.kilo_blocks) {
            // Counted in 512-byte units: -k gives 1024 / 512 = 2, and a block size of 4096 from
            // getbsize gives 8.
            block_size = 2;
        } else {
            int header_len;
            long bytes;
            getbsize(&header_len, &bytes);
            block_size = bytes / 512;
        }
    }

    // The order matters: choose_ordering picks its functions by the collation found here, and
    // traverse then looks up the comparison that matches them.
    choose_collation();
    choose_ordering();

    // With none of the three set, as on a terminal without format options, the output goes in
    // columns.
    if (opt.single_column)
        printer = print_single_column;
    else if (opt.long_format)
        printer = print_long;
    else if (opt.stream_format)
        printer = print_stream;
    else
        printer = print_columns;

    // fts_open takes writable strings in a null-terminated array, so the default operand is a char
    // array and not a literal. It counts as one operand, so its listing has no heading.
    static char dot[] = ".";
    static char* dot_operands[] = {dot, nullptr};
    if (argc == 0) {
        argv = dot_operands;
        argc = 1;
    }

    xo_open_container("file-information");
    traverse(argc, argv, walk_options);
    xo_close_container("file-information");
    // A failure to write the output is reported here and gives status 1, whatever exit_status
    // holds.
    if (xo_finish() < 0) {
        xo_warn("stdout");
        return 1;
    }
    return host::finish_stdout(exit_status);
}
