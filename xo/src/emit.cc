// Emitting parsed formats: each token in each style.
#include "handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace xo {

namespace {

// Turns a format string and its arguments into text, XML, JSON or HTML in the buffer h->out. The
// xo_emit calls meet in xo_emit_hvf, which gets a parsed token list from find_format's cache and
// hands it to emit_tokens; the xo_emit_field calls build a single token instead and skip the
// cache. Fields draw from one shared argument list in token order, so a field that prints nothing
// must still consume its arguments. Offsets into h->out are kept for units and anchors; they hold
// until the buffer is written out, which h->flushes detects.
constexpr int ANCHOR_LIMIT = 8192;

bool encoded(const xo_handle_t* h) { return h->style == XO_STYLE_XML || h->style == XO_STYLE_JSON; }

bool pretty(const xo_handle_t* h) { return (h->flags & XOF_PRETTY) != 0; }

// Strips spaces at both ends, but not tabs or newlines: " 42 " has b = 1 and e = 2, so two
// characters are kept. A string of nothing but spaces becomes empty.
void trim_blanks(std::string& s)
{
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) {
        s.clear();
        return;
    }
    size_t e = s.find_last_not_of(' ');
    s.assign(s, b, e - b + 1);
}

// The xpath of a field: open containers and instances (with the predicates of
// their keys) and the field name.
void append_xpath(xo_handle_t* h, std::string& dest, std::string_view name)
{
    std::string path;
    // Frames of any other kind add no step. A container "top", an instance "item" with the
    // predicate [id='7'] and the field "size" give /top/item[id='7']/size.
    for (const Frame& f : h->stack) {
        if (f.kind == Kind::container || f.kind == Kind::instance) {
            path += '/';
            path += f.name;
            path += f.predicates;
        }
    }
    path += '/';
    path += name;
    // The predicates hold raw values, so the finished path is escaped once here. Escaping them in
    // add_predicate as well would escape them twice.
    escape_xml(dest, path, true);
}

// Binary search, so the table must be sorted by xi_name in ascending byte order; in an unsorted
// one an existing name can be missed. Returns null for an unknown name or an empty table.
const xo_info_t* find_info(xo_handle_t* h, std::string_view name)
{
    int lo = 0, hi = h->info_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = name.compare(h->info[mid].xi_name);
        if (c == 0)
            return &h->info[mid];
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return nullptr;
}

// Text output of a non-value role: text in TEXT, a div of the class in HTML.
void emit_role_text(xo_handle_t* h, const char* cls, std::string_view text)
{
    // XML and JSON match neither branch: nothing is written and h->columns stays as it was.
    if (h->style == XO_STYLE_TEXT) {
        h->out += text;
        h->columns += utf8_columns(text);
    } else if (h->style == XO_STYLE_HTML) {
        html_div_start(h, cls);
        h->out += '>';
        escape_xml(h->out, text, false);
        html_div_end(h);
        // Counted on the text before escaping, so '<' takes one column although an entity goes
        // into h->out.
        h->columns += utf8_columns(text);
    }
}

void emit_plain_text(xo_handle_t* h, const Token& t)
{
    std::string_view text = t.content;
    // Text of this role is written as it stands, without the escape handling done for HTML below.
    if (t.role == '{') {
        emit_role_text(h, "text", text);
        return;
    }
    if (h->style == XO_STYLE_TEXT) {
        h->out += text;
        h->columns += t.columns;
    } else if (h->style == XO_STYLE_HTML) {
        // In HTML, '%' and '\' escape the character after them.
        std::string& b = h->content_buf;
        b.clear();
        for (size_t i = 0; i < text.size(); i++) {
            // "5%%" gives "5%": the first '%' is skipped and the character after it is copied
            // unexamined. A '%' or '\' at the very end has nothing to escape and is dropped.
            if ((text[i] == '%' || text[i] == '\\') && i + 1 < text.size())
                i++;
            else if (text[i] == '%' || text[i] == '\\')
                continue;
            b += text[i];
        }
        emit_role_text(h, "text", b);
    }
}

// Renders a format whose single conversion takes the given text.
bool render_content_v(xo_handle_t* h, std::string& dest, const Program& program, int count, ...)
{
    va_list ap;
    va_start(ap, count);
    // render takes its values from a va_list, and passing the text through the variable arguments
    // is how it gets into one. Both ap and the copy need their own va_end.
    Args own;
    va_copy(own.ap, ap);
    render(h, dest, program, own, Target::display);
    va_end(own.ap);
    va_end(ap);
    return true;
}

// Succeeds only for a format with exactly one conversion, a plain %s with optional flags, width
// and precision. The one argument supplied is a char pointer, so "%d", "%*s" or "%s%s" would read
// something that is not there; they return false and role_text falls back to the bare content.
bool render_content(xo_handle_t* h, std::string& dest, std::string_view f, std::string_view content)
{
    size_t conversions = 0;
    for (size_t i = 0; i < f.size(); i++) {
        if (f[i] == '\\' || (f[i] == '%' && i + 1 < f.size() && f[i + 1] == '%')) {
            i++;
        } else if (f[i] == '%') {
            conversions++;
            size_t j = i + 1;
            // strchr also finds the terminator of its set, so a null character inside f has to be
            // excluded separately.
            while (j < f.size() && std::strchr("-+ #0'123456789.", f[j]) != nullptr && f[j] != '\0')
                j++;
            if (j >= f.size() || f[j] != 's')
                return false;
        }
    }
    Program program;
    if (conversions != 1 || !compile(f, program))
        return false;
    // A string_view need not end in a null character, which %s relies on, hence the copy.
    std::string text(content);
    return render_content_v(h, dest, program, 1, text.c_str());
}

// The text of a role field that is not a value: its content, or its format
// applied to the arguments (titles apply a format to their content).
std::string_view role_text(xo_handle_t* h, const Token& t, std::string_view content, Args& args, bool consume_only)
{
    // The returned view may point into h->scratch, so it must be copied before anything else
    // writes there; emit_field does so before it emits the text.
    std::string& b = h->scratch;
    b.clear();
    if (!content.empty() && !t.has_format) {
        // The content holds singular and plural: "hour,hours" gives "hour" if h->last_number is 1
        // and "hours" otherwise. Without a comma the content is used whole.
        if ((t.mods & MOD_PLURAL) && content.find(',') != std::string_view::npos) {
            size_t comma = content.find(',');
            return h->last_number == 1 ? content.substr(0, comma) : content.substr(comma + 1);
        }
        return content;
    }
    if (!t.has_format)
        return {};
    if (t.role == 'T' && !content.empty()) {
        // The format is applied to the content; no argument is used.
        if (!render_content(h, b, t.format, content))
            return content;
        return b;
    }
    render(h, b, t.display, args, consume_only ? Target::skip : Target::display);
    return b;
}

// Colon and blank extras of labels, titles and values.
void emit_extras(xo_handle_t* h, const Token& t, bool before)
{
    if (!(t.mods & (MOD_COLON | MOD_WHITE)))
        return;
    // Notes and units follow a value, so their blank goes in front; other roles get colon and
    // blank behind. A label "Size" with both modifiers gives "Size: ", and a unit "KB" after 10
    // with the blank gives "10 KB". Callers pass before = true ahead of the text and false after
    // it.
    bool reversed = t.role == 'N' || t.role == 'U';
    if (before) {
        if (reversed && (t.mods & MOD_WHITE))
            emit_role_text(h, "padding", " ");
        return;
    }
    if ((t.mods & MOD_COLON) && !reversed)
        emit_role_text(h, "decoration", ":");
    if ((t.mods & MOD_WHITE) && !reversed)
        emit_role_text(h, "padding", " ");
}

// Units: text, or an attribute of the value just written with the units flag.
void emit_units(xo_handle_t* h, const Token& t, std::string_view text)
{
    if (h->flags & XOF_UNITS) {
        if (h->style == XO_STYLE_TEXT) {
            emit_extras(h, t, true);
            emit_role_text(h, "units", text);
            return;
        }
        // A JSON member has no attribute to hold the units, so they are dropped.
        if (h->style == XO_STYLE_JSON)
            return;
        if (h->style == XO_STYLE_HTML)
            emit_extras(h, t, true);
        // units_at is set by emit_encoded_value or emit_html_value. It is unusable if no value was
        // written, if an earlier unit already took it, or if the buffer has been written out
        // since, because the offset then refers to text that is gone.
        if (h->units_at == std::string::npos || h->units_flushes != h->flushes) {
            failure(h, "units without a value to attach to");
            return;
        }
        std::string attr = h->style == XO_STYLE_XML ? " units=\"" : " data-units=\"";
        escape_xml(attr, text, true);
        attr += '"';
        // Inserts into text already in the buffer: <size>10</size> becomes <size
        // units="KB">10</size>. The offset is then cleared so that a second unit cannot attach to
        // the same value.
        h->out.insert(h->units_at, attr);
        h->units_at = std::string::npos;
        return;
    }
    if (encoded(h))
        return;
    emit_extras(h, t, true);
    emit_role_text(h, "units", text);
}

// An encoded value member: JSON "name":value or XML <name>value</name>.
void emit_encoded_value(xo_handle_t* h, const Token& t, std::string_view name, std::string& value, bool was_null,
                        bool from_content)
{
    bool leaf = (t.mods & MOD_LEAF_LIST) != 0;
    if (h->style == XO_STYLE_JSON) {
        // Comparing pointers tells whether the name is the token's own text. Only then does the
        // key stored in the token match; a name taken from an argument or a fixed one such as
        // "message" passes null.
        prepare_value(h, name, leaf, name.data() == t.text.data() ? &t.json_key : nullptr);
        // The order of these tests decides the form. An unquoted null comes first, then the
        // explicit modifiers, and only after them the hints compiled from the format. Those hints
        // describe t.encode, so they are ignored when the value is ready-made content
        // (from_content).
        if (was_null && (t.mods & MOD_NO_QUOTES)) {
            h->out += "null";
        } else if (t.mods & MOD_QUOTES) {
            goto quoted;
        } else if (t.mods & MOD_NO_QUOTES) {
            append_json_bare(h->out, value);
        } else if (!from_content && t.encode_empty) {
            h->out += "true";
        } else if (!from_content && t.json_bare) {
            if (t.json_trusted)
                h->out += value;
            else
                append_json_bare(h->out, value);
        } else {
        quoted:
            h->out += '"';
            escape_json(h->out, value);
            h->out += '"';
        }
        return;
    }
    // XML
    prepare_value(h, name, leaf);
    xml_start_tag(h, name);
    if ((t.mods & MOD_KEY) && (h->flags & XOF_KEYS))
        h->out += " key=\"key\"";
    // Taken just before the '>' so that emit_units can add its attribute inside the start tag. The
    // flush count is stored with it to show later whether the offset still holds.
    h->units_at = h->out.size();
    h->units_flushes = h->flushes;
    h->out += '>';
    if (was_null && (t.mods & MOD_NO_QUOTES))
        h->out += "null";
    else
        escape_xml(h->out, value, false);
    h->out += "</";
    append_xml_name(h->out, name);
    h->out += '>';
    if (pretty(h))
        h->out += '\n';
}

void emit_html_value(xo_handle_t* h, const Token& t, std::string_view name, const std::string& value,
                     const std::string& number)
{
    html_div_start(h, "data");
    if (!name.empty()) {
        h->out += " data-tag=\"";
        escape_xml(h->out, name, true);
        h->out += '"';
    }
    // Units are inserted here, behind data-tag and ahead of the attributes that follow.
    h->units_at = h->out.size();
    h->units_flushes = h->flushes;
    if (h->flags & XOF_XPATH) {
        h->out += " data-xpath=\"";
        append_xpath(h, h->out, name);
        h->out += '"';
    }
    if ((h->flags & XOF_INFO) && h->info != nullptr) {
        if (const xo_info_t* info = find_info(h, name)) {
            if (info->xi_type != nullptr) {
                h->out += " data-type=\"";
                escape_xml(h->out, info->xi_type, true);
                h->out += '"';
            }
            if (info->xi_help != nullptr) {
                h->out += " data-help=\"";
                escape_xml(h->out, info->xi_help, true);
                h->out += '"';
            }
        }
    }
    if ((t.mods & MOD_KEY) && (h->flags & XOF_KEYS))
        h->out += " data-key=\"key\"";
    // Set only for humanized values: 123456 shown as "121K" keeps data-number="123456", so the
    // exact number is not lost.
    if (!number.empty()) {
        h->out += " data-number=\"";
        escape_xml(h->out, number, true);
        h->out += '"';
    }
    h->out += '>';
    escape_xml(h->out, value, false);
    html_div_end(h);
}

// Adds a key's value to the predicates of the open instance (HTML xpath).
void add_predicate(xo_handle_t* h, std::string_view name, std::string_view value)
{
    // Keys outside an instance add nothing, since a predicate tells apart instances of the same
    // name.
    Frame& f = h->stack.back();
    if (f.kind != Kind::instance)
        return;
    // Padding from the field's format is not part of the key: "  7" for the key "id" gives
    // [id='7'], or [id = '7'] when pretty.
    size_t b = value.find_first_not_of(' ');
    size_t e = value.find_last_not_of(' ');
    value = b == std::string_view::npos ? std::string_view() : value.substr(b, e - b + 1);
    f.predicates += '[';
    f.predicates += name;
    f.predicates += pretty(h) ? " = '" : "='";
    f.predicates += value;
    f.predicates += "']";
}

// Renders one value field for the current style. Text and HTML use the display format, XML and
// JSON the encoding format, and each path runs render even if nothing is shown, so that the
// arguments of later fields stay aligned. h->stack must hold at least one frame.
void emit_value(xo_handle_t* h, const Token& t, std::string_view name, Args& args)
{
    const Program& fmt = t.display;
    std::string& value = h->scratch;
    value.clear();
    bool was_null = false;
    Frame& frame = h->stack.back();
    // Within an instance, keys should come before other values. Breaking this order gives a
    // warning, and the field is emitted all the same.
    if (!(t.mods & MOD_KEY))
        frame.values_seen = true;
    else if (frame.kind == Kind::instance && frame.values_seen)
        failure(h, "key field emitted after normal value field: '%.*s'", static_cast<int>(name.size()), name.data());
    if (name.empty() && h->style != XO_STYLE_TEXT)
        failure(h, "missing field name: %.*s", static_cast<int>(t.format.size()), t.format.data());

    if (h->style == XO_STYLE_TEXT) {
        if (t.mods & MOD_ENCODE) {
            render(h, value, fmt, args, Target::skip);
            return;
        }
        // Humanizing has to see the finished number, so it is rendered into scratch first and its
        // columns are counted afterwards. Other values go straight into h->out.
        if ((t.mods & MOD_HUMANIZE) && !(h->flags & XOF_NO_HUMANIZE)) {
            render(h, value, fmt, args, Target::display);
            humanize(value, t.mods);
            h->out += value;
            h->columns += utf8_columns(value);
        } else {
            h->columns += render(h, h->out, fmt, args, Target::display);
        }
        emit_extras(h, t, false);
        return;
    }
    if (h->style == XO_STYLE_HTML) {
        // Rendered before the encode-only test because such a field must still consume its
        // arguments and, if it is a key, supply a predicate.
        int cols = render(h, value, fmt, args, Target::display);
        // Keys shown in the data (not display-only ones) qualify later xpaths.
        bool predicate = (t.mods & MOD_KEY) && !(t.mods & MOD_DISPLAY) && (h->flags & XOF_XPATH);
        if (t.mods & MOD_ENCODE) {
            if (predicate)
                add_predicate(h, name, value);
            return;
        }
        std::string number;
        if ((t.mods & MOD_HUMANIZE) && !(h->flags & XOF_NO_HUMANIZE)) {
            number = value;
            humanize(value, t.mods);
            cols = utf8_columns(value);
        }
        emit_html_value(h, t, name, value, number);
        // Added after the value is written, so a key's own xpath does not contain its own
        // predicate. A humanized key uses the original number, not the short form.
        if (predicate)
            add_predicate(h, name, number.empty() ? value : number);
        h->columns += cols;
        emit_extras(h, t, false);
        return;
    }
    if (t.mods & MOD_DISPLAY) {
        render(h, value, t.encode, args, Target::skip);
        return;
    }
    h->columns += render(h, value, t.encode, args, Target::encode, &was_null);
    if (t.mods & MOD_TRIM)
        trim_blanks(value);
    emit_encoded_value(h, t, name, value, was_null, false);
}

// Error and warning roles: text, or a container holding the message.
void emit_message_role(xo_handle_t* h, const Token& t, std::string_view text)
{
    if (!encoded(h)) {
        emit_role_text(h, t.role == 'E' ? "error" : "warning", text);
        return;
    }
    std::string message(text);
    // In JSON this gives "__error": {"message": "..."}. Closing must name the same container as
    // opening.
    open_frame(h, Kind::container, t.role == 'E' ? "__error" : "__warning");
    Token m;
    // Forces a string, so a message such as "42" does not turn into a bare JSON number.
    m.mods = MOD_QUOTES;
    emit_encoded_value(h, m, "message", message, false, true);
    close_frame(h, Kind::container, t.role == 'E' ? "__error" : "__warning");
}

// The width comes from the rendered format if there is one, else from the content. Text that is
// not a number gives 0, for which anchor_stop adds no padding.
int anchor_width(xo_handle_t* h, const Token& t, std::string_view content, Args& args)
{
    if (t.has_format) {
        std::string b;
        render(h, b, t.display, args, Target::display);
        return std::atoi(b.c_str());
    }
    std::string c(content);
    return std::atoi(c.c_str());
}

void anchor_start(xo_handle_t* h, const Token& t, std::string_view content, Args& args)
{
    // Only one anchor is recorded at a time: a second start replaces the first.
    if (h->anchor.open)
        failure(h, "the anchor already recording is discarded");
    // Runs before the offset is taken, so whatever it writes stays ahead of padding inserted at
    // the anchor.
    if (h->style == XO_STYLE_HTML)
        html_line_open(h);
    h->anchor.open = true;
    h->anchor.width = anchor_width(h, t, content, args);
    h->anchor.offset = h->out.size();
    h->anchor.columns = h->columns;
    h->anchor_flushes = h->flushes;
}

void anchor_stop(xo_handle_t* h, const Token& t, std::string_view content, Args& args)
{
    if (!h->anchor.open) {
        failure(h, "no start anchor");
        // Nothing will be padded, but the width argument still has to be consumed for the fields
        // that follow.
        if (t.has_format)
            anchor_width(h, t, content, args);
        return;
    }
    h->anchor.open = false;
    int width = h->anchor.width;
    // A width given at the stop replaces the one from the start anchor.
    if (t.has_format || !content.empty())
        width = anchor_width(h, t, content, args);
    // Checked before the width is negated below, which would overflow for the smallest int.
    if (width > ANCHOR_LIMIT || width < -ANCHOR_LIMIT) {
        failure(h, "width over %d", ANCHOR_LIMIT);
        return;
    }
    if (encoded(h) || width == 0)
        return;
    // Columns written since the start anchor. With width 10 and 3 columns used, 7 blanks are
    // missing; text already as wide as asked gets none and is not cut.
    int used = h->columns - h->anchor.columns;
    int fill = (width < 0 ? -width : width) - used;
    if (fill <= 0)
        return;
    std::string pad;
    if (h->style == XO_STYLE_HTML) {
        std::string saved;
        // emit_role_text appends to h->out, so an empty buffer is swapped in to catch the padding
        // div, then swapped back. The columns it counted are taken off again because they are
        // added once at the end for both styles.
        saved.swap(h->out);
        emit_role_text(h, "padding", std::string(static_cast<size_t>(fill), ' '));
        h->columns -= fill;
        pad.swap(h->out);
        h->out.swap(saved);
    } else {
        pad.assign(static_cast<size_t>(fill), ' ');
    }
    // A positive width pads in front of the text (right-aligned), a negative one behind it
    // (left-aligned). If the buffer was written out since the start, the front can no longer be
    // reached and the padding goes to the end.
    if (width > 0 && h->anchor_flushes == h->flushes && h->anchor.offset <= h->out.size())
        h->out.insert(h->anchor.offset, pad);
    else
        h->out += pad;
    h->columns += fill;
}

void emit_field(xo_handle_t* h, const Token& t, Args& args)
{
    std::string_view content;
    // The content argument comes before those of the format, so it must be fetched first. Null
    // counts as empty, and name_buf keeps the text alive while content points to it.
    if (t.mods & MOD_ARGUMENT) {
        const char* c = va_arg(args.ap, const char*);
        h->name_buf = c != nullptr ? c : "";
        content = h->name_buf;
    } else {
        content = t.text;
    }
    // Display-only fields are hidden in XML and JSON, encode-only fields in text and HTML.
    bool hidden = encoded(h) ? (t.mods & MOD_DISPLAY) != 0 : (t.mods & MOD_ENCODE) != 0;
    switch (t.role) {
    case 'V': {
        // Nothing to name and nothing to render, and no argument is taken.
        if (!t.has_format && content.empty() && !(t.mods & MOD_ARGUMENT))
            return;
        emit_value(h, t, content, args);
        return;
    }
    case 'G': return;
    case 'C': {
        std::string_view spec = role_text(h, t, content, args, false);
        if ((h->flags & XOF_COLOR) && !hidden)
            apply_colors(h, spec);
        return;
    }
    case '[': anchor_start(h, t, content, args); return;
    case ']': anchor_stop(h, t, content, args); return;
    default: break;
    }
    if (content.empty() && !t.has_format)
        return;
    // Titles, labels, notes and the like have no place in XML or JSON, so there their arguments
    // are only consumed. Errors, warnings and, with the units flag, units do have a form there and
    // are dropped only when hidden.
    bool consume_only = hidden || encoded(h);
    if (t.role == 'E' || t.role == 'W' || (t.role == 'U' && (h->flags & XOF_UNITS)))
        consume_only = hidden;
    std::string_view text = role_text(h, t, content, args, consume_only);
    if (consume_only)
        return;
    if ((t.mods & MOD_COLON) && (t.role == 'N' || t.role == 'U'))
        failure(h, "colon modifier ignored on notes and units");
    // text may point into h->scratch or name_buf, so it is copied before more output is produced.
    std::string own(text);
    switch (t.role) {
    case 'T': emit_role_text(h, "title", own); break;
    case 'L': emit_role_text(h, "label", own); break;
    case 'N':
        emit_extras(h, t, true);
        emit_role_text(h, "note", own);
        return;
    case 'P': emit_role_text(h, "padding", own); break;
    case 'D': emit_role_text(h, "decoration", own); break;
    case 'U': emit_units(h, t, own); return;
    case 'E':
    case 'W': emit_message_role(h, t, own); return;
    default: break;
    }
    emit_extras(h, t, false);
}

} // namespace

// Writes a "message" member into the frame that is open. The style must be XML or JSON, since
// emit_encoded_value treats anything but JSON as XML.
void emit_message_value(xo_handle_t* h, std::string_view text)
{
    Token m;
    m.mods = MOD_QUOTES;
    std::string message(text);
    emit_encoded_value(h, m, "message", message, false, true);
}

int emit_tokens(xo_handle_t* h, const std::vector<Token>& tokens, Args& args)
{
    bool newline = false;
    for (const Token& t : tokens) {
        switch (t.type) {
        case TokenType::text: emit_plain_text(h, t); break;
        case TokenType::newline:
            newline = true;
            if (h->style == XO_STYLE_TEXT)
                h->out += '\n';
            else if (h->style == XO_STYLE_HTML)
                html_line_close(h);
            break;
        case TokenType::field:
            // Plain values in text are the bulk of most output.
            if (t.role == 'V' && t.mods == 0 && h->style == XO_STYLE_TEXT) {
                // With no modifiers there is no key, humanizing or blank to handle, so emit_value
                // is bypassed. values_seen must still be set here, or the check for late keys
                // would miss this value. A JSON value without a name takes the long way, which
                // warns about it.
                h->stack.back().values_seen = true;
                h->columns += t.plain_string ? render_plain_string(h, h->out, t.display[0].spec, args)
                                             : render(h, h->out, t.display, args, Target::display);
            } else if (t.role == 'V' && t.mods == 0 && h->style == XO_STYLE_JSON && !t.text.empty()) {
                h->stack.back().values_seen = true;
                bool was_null = false;
                h->scratch.clear();
                h->columns += render(h, h->scratch, t.encode, args, Target::encode, &was_null);
                emit_encoded_value(h, t, t.text, h->scratch, was_null, false);
            } else {
                emit_field(h, t, args);
            }
            break;
        }
    }
    // XOF_FLUSH flushes after every call, XOF_FLUSH_LINE only if this call had a newline token.
    // Otherwise the output stays buffered until it fills up.
    if ((h->flags & XOF_FLUSH) || (newline && (h->flags & XOF_FLUSH_LINE)))
        xo_flush_h(h);
    else
        flush_if_full(h);
    return (h->flags & XOF_COLUMNS) ? h->columns : 0;
}

// A format not found by its address: found by its text, or parsed into a
// slot of its own, and its address noted in `first` (whose former address
// moves to `second`).
[[gnu::noinline]] static const std::vector<Token>* find_format_text(xo_handle_t* h, const char* fmt,
                                                                    LiteralFormat* first, LiteralFormat* second)
{
    // FNV-1a over the text.
    uint64_t hash = 14695981039346656037ull;
    size_t len = 0;
    for (const char* p = fmt; *p != '\0'; p++, len++)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
    // A format may sit in any of PROBE slots from its own: a program's few
    // formats then never evict each other. A new one takes a free slot, or
    // the first.
    constexpr size_t PROBE = 4;
    size_t home = hash % h->formats.size();
    size_t index = home;
    bool found = false;
    for (size_t i = 0; i < PROBE; ++i) {
        size_t k = (home + i) % h->formats.size();
        const CachedFormat& s = h->formats[k];
        // The text is compared even when the hashes agree, since two formats can share a hash.
        if (s.used && s.hash == hash && s.text.size() == len && std::memcmp(s.text.data(), fmt, len) == 0) {
            index = k;
            found = true;
            break;
        }
    }
    if (!found) {
        // If all four slots are taken, index stays at home and the format there is replaced.
        // Literal entries still pointing to that slot are caught by the hash comparison in
        // find_format.
        for (size_t i = 0; i < PROBE; ++i) {
            size_t k = (home + i) % h->formats.size();
            if (!h->formats[k].used) {
                index = k;
                break;
            }
        }
    }
    CachedFormat& slot = h->formats[index];
    if (!found) {
        // Marked unused first, so a format that fails to parse does not leave a slot whose text
        // and tokens disagree. Parsing reads the slot's own copy, not the caller's buffer, which
        // may change after the call.
        slot.used = false;
        slot.text.assign(fmt, len);
        if (!parse_format(h, slot.text))
            return nullptr;
        slot.tokens.swap(h->tokens);
        slot.hash = hash;
        slot.used = true;
    }
    // The former address moves on only if it differs from this one and second does not already
    // hold fmt, so neither slot repeats the other.
    if (first->ptr != nullptr && first->ptr != fmt && second->ptr != fmt)
        *second = *first;
    first->ptr = fmt;
    first->hash = hash;
    // The index is narrowed to a byte, so h->formats may have at most 256 slots.
    first->slot = static_cast<uint8_t>(index);
    first->fixed = in_readonly_image(fmt);
    return &slot.tokens;
}

// Programs emit the same few formats over and over: each is parsed once and
// found again by its address, then by its text. A string literal cannot
// change, so its address is enough; a format built at run time (which may
// be rewritten in place) is compared with the parsed text, cheaper than
// hashing it again. Each address has two neighbouring slots, so two formats
// whose addresses meet do not keep evicting each other. Returns null for a
// malformed format.
const std::vector<Token>* find_format(xo_handle_t* h, const char* fmt)
{
    constexpr size_t SLOTS = std::tuple_size_v<decltype(h->literals)>;
    // Addresses within the same 8 bytes share a key. Flipping the lowest bit gives the neighbour:
    // key 6 pairs with 7, and 7 with 6.
    uintptr_t key = reinterpret_cast<uintptr_t>(fmt) >> 3;
    LiteralFormat* first = h->literals.data() + key % SLOTS;
    LiteralFormat* second = h->literals.data() + (key ^ 1) % SLOTS;
    LiteralFormat* lit = first->ptr == fmt ? first : second;
    if (lit->ptr == fmt) {
        CachedFormat& slot = h->formats[lit->slot];
        // The slot may have been reused for another format since, which the hash reveals. For a
        // changeable buffer, size() + 1 makes strncmp compare the terminator too, so a cached
        // "abc" does not match "abcd".
        if (slot.used && slot.hash == lit->hash &&
            (lit->fixed || std::strncmp(fmt, slot.text.c_str(), slot.text.size() + 1) == 0))
            return &slot.tokens;
    }
    return find_format_text(h, fmt, first, second);
}

} // namespace xo

using xo::Args;

int xo_emit_hvf(xo_handle_t* xop, xo_emit_flags_t, const char* fmt, va_list vap)
{
    xo_handle_t* h = xo::resolve(xop);
    h->saved_errno = errno;
    if (fmt == nullptr)
        return -1;
    const std::vector<xo::Token>* tokens = xo::find_format(h, fmt);
    if (tokens == nullptr)
        return -1;
    h->columns = 0;
    Args args;
    // Works on a copy, so the caller's list is not advanced. Args is passed by reference from here
    // on, which lets successive fields read on from where the last one stopped.
    va_copy(args.ap, vap);
    int n = xo::emit_tokens(h, *tokens, args);
    va_end(args.ap);
    // Output calls may change errno, so the caller gets back the value it had before.
    errno = h->saved_errno;
    return n;
}

int xo_emit_hv(xo_handle_t* xop, const char* fmt, va_list vap) { return xo_emit_hvf(xop, 0, fmt, vap); }

int xo_emit_h(xo_handle_t* xop, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = xo_emit_hvf(xop, 0, fmt, ap);
    va_end(ap);
    return n;
}

int xo_emit(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = xo_emit_hvf(nullptr, 0, fmt, ap);
    va_end(ap);
    return n;
}

int xo_emit_f(xo_emit_flags_t flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = xo_emit_hvf(nullptr, flags, fmt, ap);
    va_end(ap);
    return n;
}

int xo_emit_hf(xo_handle_t* xop, xo_emit_flags_t flags, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = xo_emit_hvf(xop, flags, fmt, ap);
    va_end(ap);
    return n;
}

int xo_emit_field_hv(xo_handle_t* xop, const char* rolmod, const char* contents, const char* fmt, const char* efmt,
                     va_list vap)
{
    xo_handle_t* h = xo::resolve(xop);
    h->saved_errno = errno;
    xo::Token t{xo::TokenType::field};
    if (rolmod != nullptr && !xo::parse_roles(h, rolmod, t))
        return -1;
    t.content = contents != nullptr ? contents : "";
    if (fmt != nullptr) {
        t.has_format = true;
        t.format = fmt;
    }
    if (efmt != nullptr) {
        t.has_eformat = true;
        t.eformat = efmt;
    }
    // Roles, content and formats must be set before compiling. A null fmt or efmt leaves its has_
    // flag unset, which differs from an empty string.
    if (!xo::compile_token(h, t))
        return -1;
    // The field becomes a list of one token, so it runs through the same emit_tokens path as a
    // full format, including the flush at the end.
    h->tokens.clear();
    h->tokens.push_back(t);
    h->columns = 0;
    Args args;
    va_copy(args.ap, vap);
    int n = xo::emit_tokens(h, h->tokens, args);
    va_end(args.ap);
    return n;
}

int xo_emit_field_h(xo_handle_t* xop, const char* rolmod, const char* contents, const char* fmt, const char* efmt, ...)
{
    va_list ap;
    va_start(ap, efmt);
    int n = xo_emit_field_hv(xop, rolmod, contents, fmt, efmt, ap);
    va_end(ap);
    return n;
}

int xo_emit_field(const char* rolmod, const char* contents, const char* fmt, const char* efmt, ...)
{
    va_list ap;
    va_start(ap, efmt);
    int n = xo_emit_field_hv(nullptr, rolmod, contents, fmt, efmt, ap);
    va_end(ap);
    return n;
}
