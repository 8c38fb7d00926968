// dirlist: the printers, time stamps, type characters and colours.
#include "dirlist.h"

#include "host/acl.h"
#include "host/humanize.h"
#include "host/langinfo.h"
#include "host/mode.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <cwctype>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <termcap.h>
#include <unistd.h>
#include <xo.h>

namespace dirlist {

namespace {

using host::FileStatus;

// print_name's format for a field name, made once per name.
const char* name_format(const char* field)
{
    // The first letter picks the one literal worth comparing with, so a known field name costs a
    // single strcmp and needs no string building.
    switch (field[0]) {
    case 'n':
        if (!strcmp(field, "name"))
            return "{:name/%hs}";
        break;
    case 'p':
        if (!strcmp(field, "path"))
            return "{:path/%hs}";
        break;
    case 't':
        if (!strcmp(field, "target"))
            return "{:target/%hs}";
        break;
    }
    // Every other field name shares this one string, so a returned pointer holds only until the
    // next call with such a name.
    static std::string other;
    other = std::string("{:") + field + "/%hs}";
    return other.c_str();
}

// The total line of a directory listing with -s or -l.
void print_total(const DisplayList& dl)
{
    // File operands, which sit at the root level, get no total. An empty listing has no entry to
    // take the level from and still gets one.
    if ((dl.list == nullptr || dl.list->fts_level != host::FTS_ROOTLEVEL) && (opt.show_blocks || opt.long_format))
        xo_emit("{L:total} {:total-blocks/%lu}\n", static_cast<unsigned long>(blocks_of(dl.block_total)));
}

// --- Time stamps -------------------------------------------------------------

constexpr time_t SIX_MONTHS = 15724800; // 182 days
constexpr size_t CHAR_MAX_BYTES = 6;

// Zero until the first stamp is printed. After that it stays fixed, so all entries are judged
// recent or old against the same moment.
time_t now;
int day_first = -1; // undetermined
// Month padding: -1 not measured, 0 off, 1 on.
int month_padding = -1;
// Trailing blanks for each month name, meaningful only while month_padding is 1.
int month_pad[12];
int month_max_width;

// Measures the locale's abbreviated month names in terminal columns, not bytes, so that print_time
// can pad the shorter ones and keep the columns after them aligned.
void measure_months()
{
    // Set before the work starts: each early return below then leaves padding off, and print_time,
    // which measures only while this is negative, does not try again.
    month_padding = 0;
    int widths[12];
    for (int i = 0; i < 12; ++i) {
        const char* name = nl_langinfo(static_cast<nl_item>(ABMON_1 + i));
        size_t left = strlen(name);
        mbstate_t state{};
        int width = 0;
        while (left > 0) {
            wchar_t wc;
            size_t len = mbrtowc(&wc, name, left < CHAR_MAX_BYTES ? left : CHAR_MAX_BYTES, &state);
            // An invalid or an incomplete multibyte sequence leaves the width unknown, so padding
            // is given up for all twelve months.
            if (len == static_cast<size_t>(-1) || len == static_cast<size_t>(-2))
                return;
            int w = wcwidth(wc);
            if (len == 0 || w < 0)
                return;
            width += w;
            name += len, left -= len;
        }
        widths[i] = width;
    }
    month_max_width = 0;
    for (int w : widths)
        month_max_width = w > month_max_width ? w : month_max_width;
    // With a widest name of 4 columns, a name of 3 gets a padding of 1 and the widest gets 0.
    for (int i = 0; i < 12; ++i)
        month_pad[i] = month_max_width - widths[i];
    month_padding = 1;
}

// Writes one stamp twice: as display text, made by strftime or taken from a small cache, and as
// raw seconds for the encoded styles. The formats, month widths and cache live in statics, so
// calls must not overlap.
void print_time(const char* field, time_t seconds)
{
    // Asked once: a locale whose month and day order begins with 'd' puts the day ahead of the
    // month in all the built-in formats.
    if (day_first < 0)
        day_first = host::nl_langinfo(host::D_MD_ORDER)[0] == 'd';
    if (now == 0)
        now = time(nullptr);
    const char* format;
    // A format given by the user wins over the full one. Without either, times within 182 days of
    // now, past or future, show hour and minute, and others show the year.
    if (opt.time_format)
        format = opt.time_format;
    else if (opt.full_time)
        format = day_first ? "%e %b %T %Y" : "%b %e %T %Y";
    else if (seconds > now - SIX_MONTHS && seconds < now + SIX_MONTHS)
        format = day_first ? "%e %b %R" : "%b %e %R";
    else
        format = day_first ? "%e %b  %Y" : "%b %e  %Y";

    // Entries of one directory share few distinct times: the texts of the
    // last ones made are kept, each under its seconds and its format.
    struct MadeTime {
        time_t seconds;
        const char* format;
        char text[80];
    };
    // Direct-mapped: a time has only the slot of its seconds modulo 64, so 100 and 164 both use
    // slot 36 and evict each other.
    static MadeTime made[64];
    MadeTime& slot = made[static_cast<uint64_t>(seconds) % 64];
    char* text = slot.text;
    struct tm* tm = nullptr;
    // Formats are compared by address, which is enough because they are literals or the one option
    // string. An unused slot has a null format and so can't match.
    if (slot.format != format || slot.seconds != seconds) {
        slot.format = format;
        slot.seconds = seconds;
        text[0] = '\0';
        // tm is set on a cache miss only, which is what makes a hit skip all the formatting below.
        // The text was emptied first, so a time that can't be converted prints as nothing.
        tm = localtime(&seconds);
    }
    if (tm != nullptr) {
        static std::string padded;
        if (const char* b = strstr(format, "%b")) {
            if (month_padding < 0)
                measure_months();
            // strftime can't pad a month name, so the first %b is replaced by the name and its
            // blanks. With "Mar" one column short of the widest, "%b %e %R" becomes "Mar  %e %R".
            // The slot has already stored the original format pointer, so changing the local one
            // leaves the cache key intact.
            if (month_padding == 1 && month_max_width != 0) {
                padded.assign(format, static_cast<size_t>(b - format));
                padded += nl_langinfo(static_cast<nl_item>(ABMON_1 + tm->tm_mon));
                padded.append(static_cast<size_t>(month_pad[tm->tm_mon]), ' ');
                padded += b + 2;
                format = padded.c_str();
            }
        }
        // A zero return means the text did not fit in 80 bytes or came out empty, and the buffer
        // can't be relied on then.
        if (strftime(text, sizeof slot.text, format, tm) == 0)
            text[0] = '\0';
    }
    // The display text and the encoded seconds in one call; the attribute
    // lands on the encoded element (display fields write none). The format
    // is made once per field name.
    static const char* format_field = nullptr;
    static std::string time_fields;
    // Compared by address: print_long passes the same literal for all entries of a listing, so the
    // string is rebuilt only when the kind of time changes.
    if (field != format_field) {
        format_field = field;
        time_fields = std::string("{d:") + field + "/%hs} {en:" + field + "/%ld}";
    }
    xo_attr("value", "%ld", static_cast<long>(seconds));
    xo_emit(time_fields.c_str(), text, static_cast<long>(seconds));
}

// --- Long format helpers -----------------------------------------------------

const char* type_word(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFBLK: return "block";
    case S_IFCHR: return "character";
    case S_IFDIR: return "directory";
    case S_IFIFO: return "fifo";
    case S_IFLNK: return "symlink";
    case S_IFSOCK: return "socket";
    }
    // A plain file, and also any type the switch does not name.
    return "regular";
}

// The path an entry's messages name it by.
std::string entry_path(const FTSENT* p)
{
    // A root entry is named as it stands. Others are joined to their parent's path, so "b" under
    // "a" gives "a/b".
    if (p->fts_level == host::FTS_ROOTLEVEL)
        return p->fts_name;
    std::string path = p->fts_parent->fts_path;
    path += '/';
    path += p->fts_name;
    return path;
}

// Whether the entry's file system keeps access lists: 1 or 0, -1 with
// errno when that cannot be asked (once; the file system then counts as
// keeping none). Support is asked once per file system (device), as the
// entries of one listing share it.
int acl_support(const FTSENT* p)
{
    // Remembers the last device only, so a listing that alternates between file systems asks again
    // at each change. This state has no locking, which is why settle_access_list asks and not
    // read_access_list, which runs on the walk's threads.
    static bool known = false;
    static dev_t device;
    static bool supported;
    const FileStatus* sp = p->fts_statp;
    if (known && sp->st_dev == device)
        return supported;
    // The answer "no" is stored before asking. If the query fails, this call returns -1 and the
    // next one for the same device returns 0, so the failure is reported once.
    known = true;
    device = sp->st_dev;
    supported = false;
    for (int name : {host::_PC_ACL_NFS4, host::_PC_ACL_EXTENDED}) {
        long r = host::pathconfat(p->fts_dirfd, p->fts_accpath, name, AT_SYMLINK_NOFOLLOW);
        if (r > 0) {
            supported = true;
            break;
        }
        // EINVAL only says that this kind of list is not known here, so the other kind is still
        // tried. Any other error ends the query with errno left for the caller.
        if (r < 0 && errno != EINVAL)
            return -1;
    }
    return supported;
}

void print_link_target(const FTSENT* p)
{
    // readlinkat adds no terminator, so the last byte is kept for one. A target longer than 1024
    // bytes is cut there.
    char target[1025];
    ssize_t n = readlinkat(p->fts_dirfd, p->fts_accpath, target, 1024);
    if (n < 0) {
        // Saved first, because building the path in the message may change errno.
        int error = errno;
        xo_error("\ndirlist: %s: %s\n", entry_path(p).c_str(), strerror(error));
        return;
    }
    target[n] = '\0';
    xo_emit(" -> ");
    print_name("target", target);
}

// --- Colours ------------------------------------------------------------------

struct ColorClass {
    int fg;
    int bg;
    bool bold;
};

// The order is that of the letter pairs in DEFAULT_COLORS and in the user's value: the number of a
// class is the position of its pair. A new class needs its pair added at the same place.
enum { C_DIR, C_LNK, C_SOCK, C_FIFO, C_EXEC, C_BLK, C_CHR, C_SUID, C_SGID, C_WSDIR, C_WDIR, C_NUMCOLORS };

// Two letters for each class, foreground then background. The first pair "ex" gives C_DIR
// foreground 4 and leaves the background alone.
constexpr char DEFAULT_COLORS[] = "exfxcxdxbxegedabagacad";

ColorClass colors[C_NUMCOLORS];

// tgetstr stores the capability strings here and the pointers below lead into it, so it must last
// as long as they are used.
char termcap_area[2048];
char* enter_bold;
char* attrs_off;
char* fg_color;
char* bg_color;
char* color_off;

// Output function for tputs in normal printing. Going through libxo keeps the escape bytes in
// order with the text around them, and as decorations they stay out of the encoded styles.
int put_decoration(int c)
{
    xo_emit("{D:/%c}", c);
    return 0;
}

// Output function for tputs in the signal handler: it writes straight to the descriptor, past
// libxo and its buffering.
int put_raw(int c)
{
    char ch = static_cast<char>(c);
    (void)!write(STDOUT_FILENO, &ch, 1);
    return 0;
}

// Gives the terminal its normal colours back, then restores the default action and sends the
// signal again, so that the process still ends by that signal and its parent sees so.
void restore_on_signal(int sig)
{
    if (color_off)
        tputs(color_off, 1, put_raw);
    if (attrs_off)
        tputs(attrs_off, 1, put_raw);
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
}

void print_color(int c)
{
    if (colors[c].bold && enter_bold)
        tputs(enter_bold, 1, put_decoration);
    // A colour of -1 leaves what the terminal has. Otherwise tgoto puts the colour number into the
    // capability string.
    if (colors[c].fg != -1)
        if (char* s = tgoto(fg_color, 0, colors[c].fg))
            tputs(s, 1, put_decoration);
    if (colors[c].bg != -1)
        if (char* s = tgoto(bg_color, 0, colors[c].bg))
            tputs(s, 1, put_decoration);
}

} // namespace

// --- Shared field writers ----------------------------------------------------

int print_name(const char* field, const char* text) { return xo_emit(name_format(field), render_name(text)); }

// Returns the columns written, 0 or 1, which print_entry_short adds to its width.
int print_type_char(mode_t mode)
{
    if (opt.slash_only) {
        if (S_ISDIR(mode)) {
            xo_emit("{D:\\/}{e:type/directory}");
            return 1;
        }
        return 0;
    }
    switch (mode & S_IFMT) {
    case S_IFDIR: xo_emit("{D:/\\/}{e:type/directory}"); return 1;
    case S_IFIFO: xo_emit("{D:|}{e:type/fifo}"); return 1;
    case S_IFLNK: xo_emit("{D:@}{e:type/link}"); return 1;
    case S_IFSOCK: xo_emit("{D:=}{e:type/socket}"); return 1;
    }
    // Reached only by types the switch does not mark. One execute bit, whoever it is for, is
    // enough.
    if (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
        xo_emit("{D:*}{e:executable/}");
        return 1;
    }
    return 0;
}

// Returns the columns the entry took on screen, from which print_columns and print_stream work out
// padding and line breaks. Colour sequences are left out of the sum, as they take no room.
int print_entry_short(const FTSENT* p, int inode_width, int block_width)
{
    const FileStatus* sp = p->fts_statp;
    int columns = 0;
    if (opt.show_inode)
        columns += xo_emit("{t:inode/%*ju} ", inode_width, static_cast<uintmax_t>(sp->st_ino));
    if (opt.show_blocks)
        columns += xo_emit("{t:size/%*jd} ", block_width, static_cast<intmax_t>(blocks_of(sp->st_blocks)));
    bool colored = opt.color && color_start(sp->st_mode);
    columns += print_name("name", p->fts_name);
    if (colored)
        color_end();
    if (opt.type_chars)
        columns += print_type_char(sp->st_mode);
    return columns;
}

// What read_access_list keeps in fts_number until the entry is displayed:
// nothing yet (0), a plain or an extended list, or a failure and its errno.
constexpr long LIST_PLAIN = 2, LIST_EXTENDED = 3, LIST_FAILED = 4;

namespace {

// An entry's list as kept in fts_number.

long read_list(const FTSENT* p, mode_t mode)
{
    int r = host::acl_is_extended_entry(p->fts_dirfd, p->fts_accpath, mode);
    // The errno is folded into the one number that fits in fts_number: an errno of 13 is kept as
    // 17. The values start at 2 so that none equals NO_PRINT.
    return r < 0 ? LIST_FAILED + errno : r > 0 ? LIST_EXTENDED : LIST_PLAIN;
}

} // namespace

void read_access_list(FTSENT* p)
{
    // Zero tells settle_access_list that nothing was read. It stays so for entries whose status
    // could not be taken, since their mode means nothing.
    p->fts_number = 0;
    if (p->fts_info == host::FTS_NS || p->fts_info == host::FTS_ERR)
        return;
    mode_t mode = p->fts_statp->st_mode;
    p->fts_number = S_ISCHR(mode) || S_ISBLK(mode) ? LIST_PLAIN : read_list(p, mode);
}

// Combines the list read during the walk with what the file system supports. The support is asked
// first, so a failed read counts only where lists are kept at all.
void settle_access_list(const FTSENT* p, long read, EntryNames* np)
{
    np->acl = ACL_PLAIN;
    const FileStatus* sp = p->fts_statp;
    if (S_ISCHR(sp->st_mode) || S_ISBLK(sp->st_mode))
        return;
    int supported = acl_support(p);
    if (supported < 0) {
        np->acl = ACL_FAILED;
        np->acl_errno = errno;
        return;
    }
    if (!supported)
        return;
    if (read == 0) // status taken without the hook
        read = read_list(p, sp->st_mode);
    // At or above LIST_FAILED the rest is the errno, so 17 gives back 13.
    if (read >= LIST_FAILED) {
        np->acl = ACL_FAILED;
        np->acl_errno = static_cast<int>(read - LIST_FAILED);
    } else if (read == LIST_EXTENDED) {
        np->acl = ACL_EXTENDED;
    }
}

// --- Printers ----------------------------------------------------------------

void print_single_column(const DisplayList& dl)
{
    // A text line holding the name alone is written by one emit; text shows
    // nothing of the list and its instances, so they are not opened.
    if (xo_get_style(nullptr) == XO_STYLE_TEXT && !opt.show_inode && !opt.show_blocks && !opt.color &&
        !opt.type_chars) {
        size_t index = 0;
        for (const FTSENT* p = dl.list; p; p = p->fts_link) {
            // The index counts hidden entries too, because prefetch_entry needs the position in
            // the list and not among the printed names.
            prefetch_entry(dl.list, index++, p);
            if (p->fts_number != NO_PRINT)
                xo_emit("{:name/%hs}\n", render_name(p->fts_name));
        }
        return;
    }
    xo_open_list("entry");
    size_t index = 0;
    for (const FTSENT* p = dl.list; p; p = p->fts_link) {
        prefetch_entry(dl.list, index++, p);
        if (p->fts_number == NO_PRINT)
            continue;
        xo_open_instance("entry");
        print_entry_short(p, dl.inode_width, dl.block_width);
        xo_close_instance("entry");
        xo_emit("\n");
    }
    xo_close_list("entry");
}

// Needs an EntryNames in fts_pointer of each shown entry and the widths in dl already measured.
// Hidden entries are skipped before that pointer is read.
void print_long(const DisplayList& dl)
{
    print_total(dl);
    // The size format depends on the listing's width only.
    char size_format[40];
    // The doubled percent signs leave a format for xo_emit: a width of 5 gives "{:size/%5s} " for
    // the scaled text and a %5jd field for a plain number.
    if (opt.human_sizes)
        snprintf(size_format, sizeof size_format, "{:size/%%%ds} ", dl.size_width);
    else
        snprintf(size_format, sizeof size_format, "{:size/%%%dj%sd} ", dl.size_width, opt.thousands ? "'" : "");
    // Must test the options in the same order as the choice of `t` below, or a time would be
    // printed under another one's name.
    const char* time_field = opt.use_access_time   ? "access-time"
                             : opt.use_birth_time  ? "birth-time"
                             : opt.use_change_time ? "change-time"
                                                   : "modify-time";

    xo_open_list("entry");
    size_t index = 0;
    for (const FTSENT* p = dl.list; p; p = p->fts_link) {
        prefetch_entry(dl.list, index++, p);
        if (p->fts_number == NO_PRINT)
            continue;
        const FileStatus* sp = p->fts_statp;
        const auto* np = static_cast<const EntryNames*>(p->fts_pointer);
        xo_open_instance("entry");
        // The text may be render_name's own buffer and is used again after the time stamp. Nothing
        // in between may render another name; the link target does so, but only once this one has
        // been written.
        const char* name = render_name(p->fts_name);
        // Encoded styles get the name here, as the key at the head of the record. Text shows it
        // after the time, through the display-only field.
        if (name)
            xo_emit("{ke:name/%hs}", name);
        if (opt.show_inode)
            xo_emit("{t:inode/%*ju} ", dl.inode_width, static_cast<uintmax_t>(sp->st_ino));
        if (opt.show_blocks)
            xo_emit("{t:blocks/%*jd} ", dl.block_width, static_cast<intmax_t>(blocks_of(sp->st_blocks)));

        char mode_text[12];
        host::strmode(sp->st_mode, mode_text);
        // strmode writes ten mode characters, one more place for this mark, and the terminator.
        if (np->acl == ACL_EXTENDED) {
            mode_text[10] = '+';
        } else if (np->acl == ACL_FAILED) {
            // xo_warn adds the message for the current errno, and the failure happened earlier, so
            // its number is put back first.
            errno = np->acl_errno;
            xo_warn("%s", entry_path(p).c_str());
        }
        unsigned perms = sp->st_mode & 07777;
        xo_attr("value", "%03o", perms);
        if (opt.numeric_ids)
            xo_emit("{t:mode/%s}{e:mode_octal/%03o} {t:links/%*u} {td:user/%-*s}{e:user/%ju}  "
                    "{td:group/%-*s}{e:group/%ju}  ",
                    mode_text, perms, dl.links_width, static_cast<unsigned>(sp->st_nlink), dl.user_width, np->user,
                    static_cast<uintmax_t>(sp->st_uid), dl.group_width, np->group, static_cast<uintmax_t>(sp->st_gid));
        else
            xo_emit("{t:mode/%s}{e:mode_octal/%03o} {t:links/%*u} {t:user/%-*s}  {t:group/%-*s}  {e:type/%s}",
                    mode_text, perms, dl.links_width, static_cast<unsigned>(sp->st_nlink), dl.user_width, np->user,
                    dl.group_width, np->group, type_word(sp->st_mode));
        if (opt.show_flags)
            xo_emit("{:flags/%-*s} ", dl.flags_width, np->flags);
        if (opt.show_label)
            xo_emit("{t:label/%-*s} ", dl.label_width, np->label);

        // Device nodes show their device number in hexadecimal in the size column.
        if (S_ISCHR(sp->st_mode) || S_ISBLK(sp->st_mode)) {
            xo_emit("{:device/%#*jx} ", dl.size_width, static_cast<uintmax_t>(sp->st_rdev));
        } else if (opt.human_sizes) {
            // Room for four characters and the terminator, so 1536 bytes show as "1.5K". The
            // attribute set below carries the exact count.
            char buf[5];
            host::humanize_number(buf, sizeof buf, static_cast<int64_t>(sp->st_size), "", host::HN_AUTOSCALE,
                                  host::HN_B | host::HN_NOSPACE | host::HN_DECIMAL);
            xo_attr("value", "%jd", static_cast<intmax_t>(sp->st_size));
            xo_emit(size_format, buf);
        } else {
            xo_emit(size_format, static_cast<intmax_t>(sp->st_size));
        }

        const timespec& t = opt.use_access_time   ? sp->st_atim
                            : opt.use_birth_time  ? sp->st_birthtim
                            : opt.use_change_time ? sp->st_ctim
                                                  : sp->st_mtim;
        print_time(time_field, t.tv_sec);

        bool colored = opt.color && color_start(sp->st_mode);
        if (name)
            xo_emit("{dk:name/%hs}", name);
        if (colored)
            color_end();
        if (opt.type_chars)
            print_type_char(sp->st_mode);
        if (S_ISLNK(sp->st_mode))
            print_link_target(p);
        xo_close_instance("entry");
        xo_emit("\n");
    }
    xo_close_list("entry");
}

// Writes names one after another with commas, breaking the line before a name that would reach the
// terminal's width.
void print_stream(const DisplayList& dl)
{
    xo_open_list("entry");
    int count = 0;
    const FTSENT* p = dl.list;
    while (p && p->fts_number == NO_PRINT)
        p = p->fts_link;
    while (p) {
        const FTSENT* next = p->fts_link;
        // Hidden entries are passed over here so that `next` tells whether another name really
        // follows; the last one gets no comma.
        while (next && next->fts_number == NO_PRINT)
            next = next->fts_link;
        // The 2 is for the comma and blank. On 80 columns with 70 used, a name of 8 that has a
        // successor makes 80 and moves to the next line.
        if (static_cast<long>(p->fts_namelen) + count + (next ? 2 : 0) >= term_width) {
            xo_emit("\n");
            count = 0;
        }
        xo_open_instance("file");
        count += print_entry_short(p, dl.inode_width, dl.block_width);
        xo_close_instance("file");
        if (next) {
            xo_emit(", ");
            count += 2;
        }
        p = next;
    }
    xo_close_list("entry");
    if (count)
        xo_emit("\n");
}

// Lays the shown entries out in a grid, filled down the columns or, with sort_across, along the
// rows. It falls back to print_single_column when two columns don't fit or the array can't be had.
void print_columns(const DisplayList& dl)
{
    // Grown as needed and never shrunk.
    static const FTSENT** entry_array = nullptr;
    static long capacity = -1;

    const int tab_width = opt.no_tabs ? 1 : 8;
    // A failed realloc leaves the old array and its capacity as they were, so a later, smaller
    // listing can still use them.
    if (dl.entry_count > capacity) {
        void* grown = realloc(entry_array, static_cast<size_t>(dl.entry_count) * sizeof *entry_array);
        if (grown == nullptr) {
            print_single_column(dl);
            return;
        }
        entry_array = static_cast<const FTSENT**>(grown);
        capacity = dl.entry_count;
    }
    int n = 0;
    size_t index = 0;
    // The bound on n keeps the writes inside the array even if more entries are shown than
    // entry_count says.
    for (const FTSENT* p = dl.list; p && n < dl.entry_count; p = p->fts_link) {
        prefetch_entry(dl.list, index++, p);
        if (p->fts_number != NO_PRINT)
            entry_array[n++] = p;
    }

    long column_width = dl.max_name_len;
    if (opt.show_inode)
        column_width += dl.inode_width + 1;
    if (opt.show_blocks)
        column_width += dl.block_width + 1;
    if (opt.type_chars)
        column_width += 1;
    // Rounds up to the next tab stop beyond the text, so at least one column separates neighbours:
    // with tabs of 8, 10 becomes 16 and 16 becomes 24. With a tab width of 1 it just adds one.
    column_width = (column_width + tab_width) & ~static_cast<long>(tab_width - 1);
    if (term_width < 2 * column_width) {
        print_single_column(dl);
        return;
    }
    long columns = term_width / column_width;
    // Rounded up: 12 entries in 5 columns need 3 rows, and filled downwards the first row holds
    // entries 0, 3, 6 and 9.
    long rows = n / columns + (n % columns ? 1 : 0);

    print_total(dl);
    // Text shows nothing of the list and its instances.
    const bool entries = xo_get_style(nullptr) != XO_STYLE_TEXT;
    if (entries)
        xo_open_list("entry");
    long base = 0;
    for (long row = 0; row < rows; ++row) {
        long end = column_width;
        if (!opt.sort_across)
            base = row;
        long count = 0;
        for (long col = 0; col < columns; ++col) {
            // Looks ahead along the printing order: 8 entries on when going across, or the entry
            // in the next column when going down, where neighbours are a whole column apart in the
            // array.
            if (long next = base + (opt.sort_across ? 8 : rows); next < n)
                prefetch_entry_fields(entry_array[next]);
            if (entries)
                xo_open_instance("entry");
            count += print_entry_short(entry_array[base], dl.inode_width, dl.block_width);
            if (entries)
                xo_close_instance("entry");
            base += opt.sort_across ? 1 : rows;
            // Ends a short row. When filling downwards it also ends each full row, because rows *
            // columns is at least n, so no padding follows the last name.
            if (base >= n)
                break;
            long stop;
            // Steps from stop to stop up to the column's end. After 5 columns with an end of 16,
            // it writes two tabs, to 8 and to 16, and stops as 24 is too far.
            while ((stop = (count + tab_width) & ~static_cast<long>(tab_width - 1)) <= end) {
                // Going across, a full row can end with entries still to come, so the padding
                // after its last column is suppressed here.
                if (opt.sort_across && col + 1 >= columns)
                    break;
                xo_emit(opt.no_tabs ? " " : "\t");
                count = stop;
            }
            end += column_width;
        }
        xo_emit("\n");
    }
    if (entries)
        xo_close_list("entry");
}

// --- Colours -------------------------------------------------------------------

void parse_colors(const char* value)
{
    if (value == nullptr)
        value = "";
    size_t length = strlen(value);
    bool digit_warned = false;
    for (size_t i = 0; i < C_NUMCOLORS; ++i) {
        colors[i].bold = false;
        // Classes beyond the end of a short value keep their defaults: "ex" sets C_DIR only. A
        // null value was made empty above, so it gives defaults throughout.
        const char* pair = length > 2 * i ? value + 2 * i : DEFAULT_COLORS + 2 * i;
        for (int j = 0; j < 2; ++j) {
            char c = pair[j];
            int color;
            if (c >= '0' && c <= '7') {
                color = c - '0';
                if (!digit_warned) {
                    xo_warnx("DIRLISTCOLORS should use characters a-h instead of 0-9 (see the manual page)");
                    digit_warned = true;
                }
            } else if (c >= 'a' && c <= 'h') {
                color = c - 'a';
            } else if (c >= 'A' && c <= 'H') {
                color = c - 'A';
                // An uppercase letter in either place makes the whole class bold, so "Dx" is
                // colour 3 in bold on the untouched background.
                colors[i].bold = true;
            } else if (c == 'x' || c == 'X') {
                color = -1;
            } else {
                xo_warnx("invalid character '%c' in DIRLISTCOLORS env var", c);
                color = -1;
            }
            (j == 0 ? colors[i].fg : colors[i].bg) = color;
        }
    }
}

// Turns colours on only if CLICOLOR is set, output is a terminal or CLICOLOR_FORCE is set, and the
// terminal can set both colours and reset them. On each early return opt.color is left as it was.
void color_setup()
{
    if (getenv("CLICOLOR") == nullptr || !(isatty(STDOUT_FILENO) || getenv("CLICOLOR_FORCE") != nullptr))
        return;
    const char* term = getenv("TERM");
    static char entry[4096];
    if (term == nullptr || *term == '\0' || tgetent(entry, term) != 1)
        return;
    // tgetstr moves this pointer past each string it stores, so the strings follow one another in
    // termcap_area.
    char* area = termcap_area;
    fg_color = tgetstr(const_cast<char*>("AF"), &area);
    bg_color = tgetstr(const_cast<char*>("AB"), &area);
    attrs_off = tgetstr(const_cast<char*>("me"), &area);
    enter_bold = tgetstr(const_cast<char*>("md"), &area);
    color_off = tgetstr(const_cast<char*>("op"), &area);
    if (color_off == nullptr)
        color_off = tgetstr(const_cast<char*>("oc"), &area);
    if (fg_color == nullptr || bg_color == nullptr || color_off == nullptr)
        return;
    opt.color = true;
    // Makes print_columns pad with blanks and round widths to single columns.
    opt.no_tabs = true;
    // The handlers go in only after the reset strings they send have been looked up.
    signal(SIGINT, restore_on_signal);
    signal(SIGQUIT, restore_on_signal);
    parse_colors(getenv("DIRLISTCOLORS"));
}

// Returns false, having written nothing, for a file with no execute bit. Callers then skip
// color_end, so the two stay paired.
bool color_start(mode_t mode)
{
    int c;
    switch (mode & S_IFMT) {
    // A directory writable by others has its own class, split by the sticky bit: 01777 is C_WSDIR
    // and 0777 is C_WDIR.
    case S_IFDIR: c = (mode & S_IWOTH) ? ((mode & S_ISVTX) ? C_WSDIR : C_WDIR) : C_DIR; break;
    case S_IFLNK: c = C_LNK; break;
    case S_IFSOCK: c = C_SOCK; break;
    case S_IFIFO: c = C_FIFO; break;
    case S_IFBLK: c = C_BLK; break;
    case S_IFCHR: c = C_CHR; break;
    default:
        if (!(mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
            return false;
        // The setuid bit wins over setgid, and both count only on a file with an execute bit:
        // 04755 is C_SUID, 04644 has no colour.
        c = (mode & S_ISUID) ? C_SUID : (mode & S_ISGID) ? C_SGID : C_EXEC;
    }
    print_color(c);
    return true;
}

// To be called only after color_start returned true: color_setup has then made sure that color_off
// exists. The second string, which also ends bold, is optional.
void color_end()
{
    tputs(color_off, 1, put_decoration);
    if (attrs_off)
        tputs(attrs_off, 1, put_decoration);
}

} // namespace dirlist
