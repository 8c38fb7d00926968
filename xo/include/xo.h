// Structured output: one format language rendered as text, XML, JSON or HTML.
//
// Programs describe each line once with tagged fields ("{:pid/%5d}") and the
// library writes plain text or an encoded document, chosen on the command
// line with --libxo (xo_parse_args). Calls without a handle use the default
// handle, which writes to standard output.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

typedef struct xo_handle_s xo_handle_t;

typedef unsigned long long xo_xof_flags_t;

#define XOF_BIT(n) ((xo_xof_flags_t)1 << (n))
#define XOF_CLOSE_FP XOF_BIT(0)   // xo_destroy closes the FILE
#define XOF_PRETTY XOF_BIT(1)     // indent and break lines in XML/JSON/HTML
#define XOF_LOG_SYSLOG XOF_BIT(2) // accepted, no effect
#define XOF_RESV3 XOF_BIT(3)
#define XOF_WARN XOF_BIT(4)     // report misuse of the library on stderr
#define XOF_XPATH XOF_BIT(5)    // HTML: data-xpath attributes
#define XOF_INFO XOF_BIT(6)     // HTML: data-type/data-help from xo_set_info
#define XOF_WARN_XML XOF_BIT(7) // warnings go into the XML document
#define XOF_NO_ENV XOF_BIT(8)
#define XOF_NO_VA_ARG XOF_BIT(9)
#define XOF_DTRT XOF_BIT(10)         // allow xo_close_*_d without names
#define XOF_KEYS XOF_BIT(11)         // mark key fields in XML/HTML
#define XOF_IGNORE_CLOSE XOF_BIT(12) // accept mismatched closes silently
#define XOF_NOT_FIRST XOF_BIT(13)    // JSON: behave as if a member was written
#define XOF_NO_LOCALE XOF_BIT(14)    // do not call setlocale
#define XOF_RESV15 XOF_BIT(15)
#define XOF_NO_TOP XOF_BIT(16) // JSON: no enclosing braces
#define XOF_RESV17 XOF_BIT(17)
#define XOF_UNITS XOF_BIT(18) // units as attributes
#define XOF_RESV19 XOF_BIT(19)
#define XOF_UNDERSCORES XOF_BIT(20) // JSON: '-' in names becomes '_'
#define XOF_COLUMNS XOF_BIT(21)     // xo_emit returns the columns written
#define XOF_FLUSH XOF_BIT(22)       // flush after every call
#define XOF_FLUSH_LINE XOF_BIT(23)  // flush after every line
#define XOF_NO_CLOSE XOF_BIT(24)
#define XOF_COLOR_ALLOWED XOF_BIT(25) // colour when standard output is a terminal
#define XOF_COLOR XOF_BIT(26)         // colour on
#define XOF_NO_HUMANIZE XOF_BIT(27)   // humanize modifier ignored
#define XOF_LOG_GETTEXT XOF_BIT(28)
#define XOF_UTF8 XOF_BIT(29) // text output is UTF-8 whatever the locale
#define XOF_RETAIN_ALL XOF_BIT(30)
#define XOF_RETAIN_NONE XOF_BIT(31)
#define XOF_COLOR_MAP XOF_BIT(32)
#define XOF_CONTINUATION XOF_BIT(33)
#define XOF_DEBUG XOF_BIT(34)

typedef unsigned xo_style_t;
#define XO_STYLE_TEXT 0
#define XO_STYLE_XML 1
#define XO_STYLE_JSON 2
#define XO_STYLE_HTML 3

typedef unsigned xo_emit_flags_t;
#define XOEF_RETAIN (1u << 0)

// Help texts and types for HTML data-type/data-help, sorted by name.
typedef struct xo_info_s {
    const char* xi_name;
    const char* xi_type;
    const char* xi_help;
} xo_info_t;

typedef ssize_t (*xo_write_func_t)(void* opaque, const char* data);
typedef void (*xo_close_func_t)(void* opaque);
typedef int (*xo_flush_func_t)(void* opaque);

// Handles.
xo_handle_t* xo_create(xo_style_t style, xo_xof_flags_t flags);
xo_handle_t* xo_create_to_file(FILE* fp, xo_style_t style, xo_xof_flags_t flags);
void xo_destroy(xo_handle_t* xop);
void xo_set_writer(xo_handle_t* xop, void* opaque, xo_write_func_t write_func, xo_close_func_t close_func,
                   xo_flush_func_t flush_func);
int xo_set_file(FILE* fp);
int xo_set_file_h(xo_handle_t* xop, FILE* fp);

// Style and flags.
xo_style_t xo_get_style(xo_handle_t* xop);
void xo_set_style(xo_handle_t* xop, xo_style_t style);
int xo_set_style_name(xo_handle_t* xop, const char* style);
void xo_set_flags(xo_handle_t* xop, xo_xof_flags_t flags);
void xo_clear_flags(xo_handle_t* xop, xo_xof_flags_t flags);
xo_xof_flags_t xo_get_flags(xo_handle_t* xop);
int xo_set_options(xo_handle_t* xop, const char* input);
void xo_set_info(xo_handle_t* xop, xo_info_t* infop, int count);
void xo_set_version(const char* version);
void xo_set_version_h(xo_handle_t* xop, const char* version);
void xo_set_program(const char* name);
void xo_no_setlocale(void);

// Takes the --libxo options off the command line; returns the new argc or -1.
int xo_parse_args(int argc, char** argv);

// Fields.
int xo_emit(const char* fmt, ...);
int xo_emit_h(xo_handle_t* xop, const char* fmt, ...);
int xo_emit_hv(xo_handle_t* xop, const char* fmt, va_list vap);
int xo_emit_f(xo_emit_flags_t flags, const char* fmt, ...);
int xo_emit_hf(xo_handle_t* xop, xo_emit_flags_t flags, const char* fmt, ...);
int xo_emit_hvf(xo_handle_t* xop, xo_emit_flags_t flags, const char* fmt, va_list vap);
int xo_emit_field(const char* rolmod, const char* contents, const char* fmt, const char* efmt, ...);
int xo_emit_field_h(xo_handle_t* xop, const char* rolmod, const char* contents, const char* fmt, const char* efmt, ...);
int xo_emit_field_hv(xo_handle_t* xop, const char* rolmod, const char* contents, const char* fmt, const char* efmt,
                     va_list vap);
int xo_attr(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int xo_attr_h(xo_handle_t* xop, const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int xo_attr_hv(xo_handle_t* xop, const char* name, const char* fmt, va_list vap);

// Hierarchy.
int xo_open_container(const char* name);
int xo_open_container_h(xo_handle_t* xop, const char* name);
int xo_open_container_d(const char* name);
int xo_open_container_hd(xo_handle_t* xop, const char* name);
int xo_close_container(const char* name);
int xo_close_container_h(xo_handle_t* xop, const char* name);
int xo_close_container_d(void);
int xo_close_container_hd(xo_handle_t* xop);
int xo_open_list(const char* name);
int xo_open_list_h(xo_handle_t* xop, const char* name);
int xo_open_list_d(const char* name);
int xo_open_list_hd(xo_handle_t* xop, const char* name);
int xo_close_list(const char* name);
int xo_close_list_h(xo_handle_t* xop, const char* name);
int xo_close_list_d(void);
int xo_close_list_hd(xo_handle_t* xop);
int xo_open_instance(const char* name);
int xo_open_instance_h(xo_handle_t* xop, const char* name);
int xo_open_instance_d(const char* name);
int xo_open_instance_hd(xo_handle_t* xop, const char* name);
int xo_close_instance(const char* name);
int xo_close_instance_h(xo_handle_t* xop, const char* name);
int xo_close_instance_d(void);
int xo_close_instance_hd(xo_handle_t* xop);
int xo_open_marker(const char* name);
int xo_open_marker_h(xo_handle_t* xop, const char* name);
int xo_close_marker(const char* name);
int xo_close_marker_h(xo_handle_t* xop, const char* name);

// Output.
int xo_flush(void);
int xo_flush_h(xo_handle_t* xop);
int xo_finish(void);
int xo_finish_h(xo_handle_t* xop);
void xo_finish_atexit(void);

// Diagnostics: warnings and fatal errors on stderr ("prog: message").
void xo_warn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xo_warnx(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xo_warn_c(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void xo_warn_hc(xo_handle_t* xop, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void xo_err(int eval, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void xo_errx(int eval, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
[[noreturn]] void xo_errc(int eval, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void xo_emit_warn(const char* fmt, ...);
void xo_emit_warnx(const char* fmt, ...);
void xo_emit_warn_c(int code, const char* fmt, ...);
[[noreturn]] void xo_emit_err(int eval, const char* fmt, ...);
[[noreturn]] void xo_emit_errx(int eval, const char* fmt, ...);
[[noreturn]] void xo_emit_errc(int eval, int code, const char* fmt, ...);

// Errors and messages that follow the output style.
void xo_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xo_error_h(xo_handle_t* xop, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void xo_errorn(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xo_errorn_h(xo_handle_t* xop, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void xo_message(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xo_message_c(int code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void xo_message_e(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void xo_message_hc(xo_handle_t* xop, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void xo_message_hcv(xo_handle_t* xop, int code, const char* fmt, va_list vap);
