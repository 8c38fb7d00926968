// Handles, the output buffer and the settings calls.
#include "handle.h"

#include <clocale>
#include <link.h>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <unistd.h>

namespace xo {

namespace {

// Creates, configures and destroys handles and moves their buffered output to a file or to a
// caller's writer functions. Public calls pass their handle through resolve, which turns null into
// a default handle on stdout made at first use. Output gathers in h->out until write_out passes it
// on, and live handles are listed so that an exit handler can write what is left. The module also
// finds which memory cannot change, for the format cache, and prints warnings to stderr.
bool locale_set = false;
bool no_setlocale = false;
const char* program = nullptr;

// Never destroyed: the exit-time flush runs after static destructors may have.
std::vector<xo_handle_t*>& live_handles()
{
    static auto* handles = new std::vector<xo_handle_t*>;
    return *handles;
}

// Nothing written must be lost when the program exits without xo_finish.
void flush_all_at_exit()
{
    // Only hands the data to the writer or to stdio; exit itself flushes stdio streams after the
    // registered handlers have run.
    for (xo_handle_t* h : live_handles())
        write_out(h);
}

void init_handle(xo_handle_t* h, FILE* fp)
{
    // One exit handler serves all handles, so it is registered once per process.
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(flush_all_at_exit);
    }
    // Done at most once per process. A handle with XOF_NO_LOCALE leaves locale_set unset, so a
    // later one without that flag may still do it. disable_setlocale has an effect only if called
    // before that.
    if (!locale_set && !no_setlocale && !(h->flags & XOF_NO_LOCALE)) {
        locale_set = true;
        // Only when the program has not chosen a locale of its own.
        const char* now = std::setlocale(LC_CTYPE, nullptr);
        if (now == nullptr || std::strcmp(now, "C") == 0)
            std::setlocale(LC_CTYPE, "");
    }
    h->fp = fp;
    h->out.reserve(BLOCK);
    // On a terminal, lines should appear as they are completed.
    if (fp != nullptr && isatty(fileno(fp)))
        h->flags |= XOF_FLUSH_LINE;
    live_handles().push_back(h);
}

// A half-open address range: end is the first address after it.
struct Span {
    uintptr_t begin, end;
};

std::vector<Span>& readonly_spans()
{
    static auto* spans = new std::vector<Span>;
    return *spans;
}

int collect_readonly(dl_phdr_info* info, size_t, void*)
{
    for (int i = 0; i < info->dlpi_phnum; i++) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        // Keeps loaded segments that lack write permission. Addresses in the headers are relative,
        // so the load address of the object is added.
        if (ph.p_type == PT_LOAD && !(ph.p_flags & PF_W)) {
            uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
            readonly_spans().push_back(Span{begin, begin + ph.p_memsz});
        }
    }
    // Zero tells dl_iterate_phdr to go on to the next object.
    return 0;
}

} // namespace

// Whether p lies in a read-only segment of the program or of a library, so
// that the text there (a string literal) cannot change between calls.
bool in_readonly_image(const void* p)
{
    // The spans are gathered once. Text in a library loaded later is not found and counts as
    // changeable, which only costs find_format a text comparison.
    static bool collected = false;
    if (!collected) {
        collected = true;
        dl_iterate_phdr(collect_readonly, nullptr);
    }
    auto a = reinterpret_cast<uintptr_t>(p);
    for (const Span& s : readonly_spans())
        if (a >= s.begin && a < s.end)
            return true;
    return false;
}

void set_program(const char* name) { program = name; }

void disable_setlocale() { no_setlocale = true; }

xo_handle_t* create_handle(FILE* fp, xo_style_t style, xo_xof_flags_t flags)
{
    auto* h = new xo_handle_s;
    // Style and flags are set before init_handle, which reads the flags to decide on the locale.
    h->style = style;
    h->flags = flags;
    init_handle(h, fp);
    return h;
}

void destroy_handle(xo_handle_t* h)
{
    // The handle must leave the list before it is deleted, or the flush at exit would use freed
    // memory. Buffered output is not written here; xo_destroy does that first.
    auto& handles = live_handles();
    for (size_t i = 0; i < handles.size(); i++) {
        if (handles[i] == h) {
            handles.erase(handles.begin() + static_cast<long>(i));
            break;
        }
    }
    delete h;
}

xo_handle_t* resolve(xo_handle_t* h)
{
    if (h != nullptr)
        return h;
    static xo_handle_t* default_handle = nullptr;
    if (default_handle == nullptr) {
        default_handle = new xo_handle_s;
        init_handle(default_handle, stdout);
        default_handle->is_default = true;
    }
    return default_handle;
}

const char* program_name() { return program; }

bool is_utf8_locale()
{
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

// Writes everything buffered. Returns -1 when the writer failed.
int write_out(xo_handle_t* h)
{
    int status = 0;
    if (!h->out.empty()) {
        // Tells holders of offsets into h->out, such as units_at and the anchor, that these no
        // longer apply.
        h->flushes++;
        if (h->write_func != nullptr) {
            // The writer gets no length, so the text must end in a null character. fwrite takes a
            // size and needs none.
            h->out.push_back('\0');
            if (h->write_func(h->opaque, h->out.data()) < 0)
                status = -1;
        } else if (h->fp != nullptr) {
            if (std::fwrite(h->out.data(), 1, h->out.size(), h->fp) != h->out.size())
                status = -1;
        }
        // Cleared after a failure too, so the data is not tried again. With neither writer nor
        // file the output is simply discarded.
        h->out.clear();
    }
    return status;
}

void write_full_block(xo_handle_t* h) { write_out(h); }

// Formats printf-style text of any length.
std::string vformat(const char* fmt, va_list vap)
{
    std::string text;
    if (fmt == nullptr)
        return text;
    char buf[1024];
    va_list ap;
    // The arguments may be walked twice, and a va_list cannot be reused after vsnprintf, so each
    // pass takes a fresh copy.
    va_copy(ap, vap);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // n excludes the terminator, so a text of exactly 1024 characters does not fit either. The
    // string gets room for the terminator and is then cut back to n. A formatting error gives an
    // empty string.
    if (n >= static_cast<int>(sizeof buf)) {
        text.resize(static_cast<size_t>(n) + 1);
        va_copy(ap, vap);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        va_end(ap);
        text.resize(static_cast<size_t>(n));
    } else if (n > 0) {
        text.assign(buf, static_cast<size_t>(n));
    }
#pragma GCC diagnostic pop
    return text;
}

namespace {

// "prog: text" and a newline on stderr, in one write.
void say(const char* fmt, va_list ap)
{
    std::string line;
    if (program != nullptr) {
        line = program;
        line += ": ";
    }
    line += vformat(fmt, ap);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

void failure(xo_handle_t* h, const char* fmt, ...)
{
    // Warnings about wrong use appear only with XOF_WARN; complain prints regardless of any
    // handle.
    if (!(h->flags & XOF_WARN))
        return;
    va_list ap;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
}

void complain(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
}

} // namespace xo

using xo::resolve;

xo_handle_t* xo_create(xo_style_t style, xo_xof_flags_t flags) { return xo::create_handle(stdout, style, flags); }

xo_handle_t* xo_create_to_file(FILE* fp, xo_style_t style, xo_xof_flags_t flags)
{
    return xo::create_handle(fp, style, flags);
}

void xo_destroy(xo_handle_t* xop)
{
    xo_handle_t* h = resolve(xop);
    // The order matters: buffered text goes out, then the flush, then the close, and the handle is
    // freed last. Caller functions take precedence over the file, which is closed only with
    // XOF_CLOSE_FP.
    xo::write_out(h);
    if (h->flush_func != nullptr)
        h->flush_func(h->opaque);
    else if (h->fp != nullptr)
        std::fflush(h->fp);
    if (h->close_func != nullptr)
        h->close_func(h->opaque);
    else if (h->fp != nullptr && (h->flags & XOF_CLOSE_FP))
        std::fclose(h->fp);
    // resolve keeps a static pointer to the default handle, so it is not freed. It merely loses
    // its file, and its output is dropped until a new destination is set.
    if (!h->is_default)
        xo::destroy_handle(h);
    else
        h->fp = nullptr;
}

void xo_set_writer(xo_handle_t* xop, void* opaque, xo_write_func_t write_func, xo_close_func_t close_func,
                   xo_flush_func_t flush_func)
{
    xo_handle_t* h = resolve(xop);
    // What is already buffered belongs to the old destination, so it is written before the switch.
    xo::write_out(h);
    h->opaque = opaque;
    h->write_func = write_func;
    h->close_func = close_func;
    h->flush_func = flush_func;
}

int xo_set_file_h(xo_handle_t* xop, FILE* fp)
{
    xo_handle_t* h = resolve(xop);
    if (fp == nullptr)
        return -1;
    xo::write_out(h);
    h->fp = fp;
    // write_out prefers a writer function over the file, so it must be cleared for fp to take
    // effect.
    h->write_func = nullptr;
    return 0;
}

int xo_set_file(FILE* fp) { return xo_set_file_h(nullptr, fp); }

xo_style_t xo_get_style(xo_handle_t* xop) { return resolve(xop)->style; }

void xo_set_style(xo_handle_t* xop, xo_style_t style)
{
    // Values beyond the last style are ignored and the current style stays.
    if (style <= XO_STYLE_HTML)
        resolve(xop)->style = style;
}

int xo_set_style_name(xo_handle_t* xop, const char* name)
{
    // The position of a name is its style value, so the order must match the XO_STYLE constants.
    static constexpr const char* names[] = {"text", "xml", "json", "html"};
    if (name == nullptr)
        return -1;
    for (xo_style_t s = 0; s < 4; s++) {
        if (std::strcmp(name, names[s]) == 0) {
            resolve(xop)->style = s;
            return 0;
        }
    }
    return -1;
}

void xo_set_flags(xo_handle_t* xop, xo_xof_flags_t flags) { resolve(xop)->flags |= flags; }

void xo_clear_flags(xo_handle_t* xop, xo_xof_flags_t flags) { resolve(xop)->flags &= ~flags; }

xo_xof_flags_t xo_get_flags(xo_handle_t* xop) { return resolve(xop)->flags; }

void xo_set_info(xo_handle_t* xop, xo_info_t* infop, int count)
{
    xo_handle_t* h = resolve(xop);
    // A negative count means the table ends with an entry whose name is null or empty, and the
    // entries are counted here.
    if (infop != nullptr && count < 0) {
        count = 0;
        while (infop[count].xi_name != nullptr && infop[count].xi_name[0] != '\0')
            count++;
    }
    // Only the pointer is kept, so the table must outlive its use by the handle, and it must be
    // sorted by name for find_info.
    h->info = infop;
    h->info_count = infop != nullptr ? count : 0;
}

void xo_set_version_h(xo_handle_t* xop, const char* version)
{
    xo_handle_t* h = resolve(xop);
    // A version containing a double quote is refused without notice, as it would end the quoted
    // string it is placed in.
    if (version == nullptr || std::strchr(version, '"') != nullptr)
        return;
    if (h->style == XO_STYLE_JSON)
        h->version = version;
    else if (h->style == XO_STYLE_XML)
        xo_attr_h(h, "version", "%s", version);
}

void xo_set_version(const char* version) { xo_set_version_h(nullptr, version); }

void xo_set_program(const char* name) { xo::set_program(name); }

void xo_no_setlocale(void) { xo::disable_setlocale(); }

int xo_flush_h(xo_handle_t* xop)
{
    xo_handle_t* h = resolve(xop);
    int status = xo::write_out(h);
    if (h->flush_func != nullptr) {
        // The flush runs even if writing failed, and either failure makes the result -1. Without a
        // flush function, the file is flushed only if no writer has taken its place.
        if (h->flush_func(h->opaque) < 0)
            status = -1;
    } else if (h->write_func == nullptr && h->fp != nullptr && std::fflush(h->fp) != 0) {
        status = -1;
    }
    return status;
}

int xo_flush(void) { return xo_flush_h(nullptr); }
