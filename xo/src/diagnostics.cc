// Warnings, fatal errors, error reports and messages.
#include "handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace xo {

namespace {

// "prog: message[: error text]\n" on stderr (or inside the XML document
// with the warn-xml flag).
void warn_text(xo_handle_t* h, int code, const std::string& message)
{
    std::string line;
    if (program_name() != nullptr) {
        line = program_name();
        line += ": ";
    }
    line += message;
    // A negative code means no error text. Zero still counts as a code here, unlike in
    // message_hcv, which requires one above zero.
    if (code >= 0) {
        line += ": ";
        line += std::strerror(code);
    }
    if ((h->flags & XOF_WARN_XML) && h->style == XO_STYLE_XML) {
        // The warning becomes an error container in the document and the function returns early,
        // so nothing reaches stderr and no newline is added.
        std::string text = line;
        open_frame(h, Kind::container, "error");
        emit_message_value(h, text);
        close_frame(h, Kind::container, "error");
        return;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// Reports through the default handle and puts errno back afterwards, since formatting and writing
// may change it and a warning should not disturb the caller's error handling.
void warn_v(int code, const char* fmt, va_list ap)
{
    int saved = errno;
    warn_text(resolve(nullptr), code, vformat(fmt, ap));
    errno = saved;
}

// Finishes the default handle's output before exiting, after the warning is out, because with the
// warn-xml flag the warning is itself part of that document. It never returns, which is why its
// callers have no va_end.
[[noreturn]] void err_v(int eval, int code, const char* fmt, va_list ap)
{
    warn_text(resolve(nullptr), code, vformat(fmt, ap));
    xo_finish();
    std::exit(eval);
}

// Renders an xo format as plain text, for the xo_emit_warn family.
std::string emit_to_text(const char* fmt, va_list ap)
{
    // Handle and buffer are created once and shared by all later calls. The handle has its own
    // text style, so the fields come out as plain text whatever style the default handle uses.
    static xo_handle_t* text_handle = nullptr;
    static std::string captured;
    if (text_handle == nullptr) {
        text_handle = xo_create(XO_STYLE_TEXT, 0);
        xo_set_writer(
            text_handle, &captured,
            [](void* opaque, const char* data) -> ssize_t {
                // The writer receives a NUL-terminated string and reports its full length as
                // written.
                static_cast<std::string*>(opaque)->append(data);
                return static_cast<ssize_t>(std::strlen(data));
            },
            nullptr, nullptr);
    }
    captured.clear();
    xo_emit_hv(text_handle, fmt, ap);
    // Output may still sit in the handle's buffer, so it has to be flushed into the captured
    // string before that is read.
    xo_flush_h(text_handle);
    std::string text;
    // Swapping hands the text over without copying and leaves the shared buffer empty.
    text.swap(captured);
    return text;
}

// Same contract as warn_v, but the format is an xo field format, so it is rendered by emit_to_text
// first. The code arrives as an argument because rendering may overwrite errno.
void emit_warn_v(int code, const char* fmt, va_list ap)
{
    int saved = errno;
    std::string text = emit_to_text(fmt, ap);
    warn_text(resolve(nullptr), code, text);
    errno = saved;
}

[[noreturn]] void emit_err_v(int eval, int code, const char* fmt, va_list ap)
{
    std::string text = emit_to_text(fmt, ap);
    warn_text(resolve(nullptr), code, text);
    xo_finish();
    std::exit(eval);
}

// Reports an error in the handle's own style. With add_newline, "disk full" becomes "disk full\n",
// while text already ending in a newline is left alone; an empty message becomes a single newline.
void error_v(xo_handle_t* h, const char* fmt, va_list ap, bool add_newline)
{
    std::string text = vformat(fmt, ap);
    if (add_newline && (text.empty() || text.back() != '\n'))
        text += '\n';
    switch (h->style) {
    // Text style bypasses the handle's buffer and goes to stderr, keeping errors apart from normal
    // output.
    case XO_STYLE_TEXT: std::fwrite(text.data(), 1, text.size(), stderr); break;
    case XO_STYLE_HTML:
        html_div_start(h, "error");
        h->out += '>';
        escape_xml(h->out, text, false);
        html_div_end(h);
        html_line_close(h);
        xo_flush_h(h);
        break;
    // XML and JSON share this path: the error is a container holding the message, written into the
    // document at the current position.
    default:
        open_frame(h, Kind::container, "error");
        emit_message_value(h, text);
        close_frame(h, Kind::container, "error");
        flush_if_full(h);
        break;
    }
}

} // namespace

// A trailing newline in the message marks it as complete and suppresses the error text too. With
// code 2, "open failed" becomes "open failed: No such file or directory\n", but "open failed\n"
// stays as it is and the code is ignored.
void message_hcv(xo_handle_t* h, int code, const char* fmt, va_list ap)
{
    std::string text = vformat(fmt, ap);
    if (text.empty() || text.back() != '\n') {
        if (code > 0) {
            text += ": ";
            text += std::strerror(code);
        }
        text += '\n';
    }
    switch (h->style) {
    // Unlike error_v, this appends to the handle's buffer, so the message keeps its place after
    // earlier output, and then flushes at once.
    case XO_STYLE_TEXT:
        h->out += text;
        xo_flush_h(h);
        break;
    case XO_STYLE_XML:
        // Indentation follows the nesting: depth 2 with a step of 2 gives four spaces.
        if (h->flags & XOF_PRETTY)
            h->out.append(static_cast<size_t>(xml_depth(h) * h->indent_step), ' ');
        h->out += "<message>";
        escape_xml(h->out, text, false);
        h->out += "</message>";
        if (h->flags & XOF_PRETTY)
            h->out += '\n';
        flush_if_full(h);
        break;
    case XO_STYLE_HTML:
        html_div_start(h, "message");
        h->out += '>';
        escape_xml(h->out, text, false);
        html_div_end(h);
        flush_if_full(h);
        break;
    // Other styles, JSON among them, drop the message without writing anything.
    default: break;
    }
}

} // namespace xo

void xo_warn(const char* fmt, ...)
{
    // errno is read first, before any later call can change it.
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    xo::warn_v(code, fmt, ap);
    va_end(ap);
}

void xo_warnx(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // The code -1 is negative, so warn_text leaves out the error text.
    xo::warn_v(-1, fmt, ap);
    va_end(ap);
}

void xo_warn_c(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::warn_v(code, fmt, ap);
    va_end(ap);
}

// Calls warn_text directly because warn_v always uses the default handle, and therefore has to
// save and restore errno itself.
void xo_warn_hc(xo_handle_t* xop, int code, const char* fmt, ...)
{
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    xo::warn_text(xo::resolve(xop), code, xo::vformat(fmt, ap));
    va_end(ap);
    errno = saved;
}

void xo_err(int eval, const char* fmt, ...)
{
    // Captured up front, as formatting the message could replace the error being reported.
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    xo::err_v(eval, code, fmt, ap);
}

// Exits with eval and prints the message alone, as -1 turns off the error text.
void xo_errx(int eval, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::err_v(eval, -1, fmt, ap);
}

void xo_errc(int eval, int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::err_v(eval, code, fmt, ap);
}

void xo_emit_warn(const char* fmt, ...)
{
    // Rendering the fields runs a good deal of library code, so errno has to be taken before it
    // starts.
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    xo::emit_warn_v(code, fmt, ap);
    va_end(ap);
}

void xo_emit_warnx(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::emit_warn_v(-1, fmt, ap);
    va_end(ap);
}

void xo_emit_warn_c(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::emit_warn_v(code, fmt, ap);
    va_end(ap);
}

void xo_emit_err(int eval, const char* fmt, ...)
{
    // Taken before rendering, so the exit message names the error the caller saw.
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    xo::emit_err_v(eval, code, fmt, ap);
}

void xo_emit_errx(int eval, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::emit_err_v(eval, -1, fmt, ap);
}

void xo_emit_errc(int eval, int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::emit_err_v(eval, code, fmt, ap);
}

void xo_error_h(xo_handle_t* xop, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::error_v(xo::resolve(xop), fmt, ap, false);
    va_end(ap);
}

void xo_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::error_v(xo::resolve(nullptr), fmt, ap, false);
    va_end(ap);
}

// Differs from xo_error_h only in making sure that the text ends in a newline.
void xo_errorn_h(xo_handle_t* xop, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::error_v(xo::resolve(xop), fmt, ap, true);
    va_end(ap);
}

void xo_errorn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::error_v(xo::resolve(nullptr), fmt, ap, true);
    va_end(ap);
}

// The caller keeps ownership of vap and must call va_end on it.
void xo_message_hcv(xo_handle_t* xop, int code, const char* fmt, va_list vap)
{
    xo::message_hcv(xo::resolve(xop), code, fmt, vap);
}

void xo_message_hc(xo_handle_t* xop, int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::message_hcv(xo::resolve(xop), code, fmt, ap);
    va_end(ap);
}

void xo_message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // Code 0 adds no error text, since message_hcv appends it only for codes above zero.
    xo::message_hcv(xo::resolve(nullptr), 0, fmt, ap);
    va_end(ap);
}

void xo_message_c(int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    xo::message_hcv(xo::resolve(nullptr), code, fmt, ap);
    va_end(ap);
}

void xo_message_e(const char* fmt, ...)
{
    // If errno is 0 at this point, the message is written without error text, just as with
    // xo_message.
    int code = errno;
    va_list ap;
    va_start(ap, fmt);
    xo::message_hcv(xo::resolve(nullptr), code, fmt, ap);
    va_end(ap);
}
