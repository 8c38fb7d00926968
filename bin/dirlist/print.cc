// dirlist: the printers and the field writers they share.
#include "dirlist.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <xo.h>

namespace dirlist {

namespace {

// The format of print_name for one field name, made once per name.
const char* name_format(const char* field)
{
    static std::string name = "{:name/%hs}";
    static std::string path = "{:path/%hs}";
    static std::string target = "{:target/%hs}";
    if (!strcmp(field, "name"))
        return name.c_str();
    if (!strcmp(field, "path"))
        return path.c_str();
    if (!strcmp(field, "target"))
        return target.c_str();
    static std::string other;
    other = std::string("{:") + field + "/%hs}";
    return other.c_str();
}

} // namespace

int print_name(const char* field, const char* text) { return xo_emit(name_format(field), render_name(text)); }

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
    if (mode & (S_IXUSR | S_IXGRP | S_IXOTH)) {
        xo_emit("{D:*}{e:executable/}");
        return 1;
    }
    return 0;
}

int print_entry_short(const FTSENT* p, int inode_width, int block_width)
{
    const host::FileStatus* sp = p->fts_statp;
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

void print_single_column(const DisplayList& dl)
{
    xo_open_list("entry");
    for (const FTSENT* p = dl.list; p; p = p->fts_link) {
        if (p->fts_number == NO_PRINT)
            continue;
        xo_open_instance("entry");
        print_entry_short(p, dl.inode_width, dl.block_width);
        xo_close_instance("entry");
        xo_emit("\n");
    }
    xo_close_list("entry");
}

void print_long(const DisplayList& dl) { print_single_column(dl); }
void print_stream(const DisplayList& dl) { print_single_column(dl); }
void print_columns(const DisplayList& dl) { print_single_column(dl); }

void color_setup() { }
bool color_start(mode_t) { return false; }
void color_end() { }

} // namespace dirlist
