// Containers, lists, instances and leaf-lists in each encoding, attributes,
// and the end of a document.
#include "handle.h"

#include <cstring>

namespace xo {

namespace {

bool pretty(const xo_handle_t* h) { return (h->flags & XOF_PRETTY) != 0; }

// The guard matters because the product is cast to size_t: a depth of 0 or less must write
// nothing, not turn into a huge count.
void indent(xo_handle_t* h, int depth)
{
    if (depth > 0)
        h->out.append(static_cast<size_t>(depth * h->indent_step), ' ');
}

// Indentation level of the members of the innermost JSON construct.
int json_depth(const xo_handle_t* h)
{
    // Frame 0 counts only while its brace is written, so under XOF_NO_TOP top-level members sit at
    // level 0. With the brace written and a container, a list and a marker open, the result is 1 +
    // 2 = 3, as the marker adds nothing.
    int depth = h->top_open ? 1 : 0;
    for (size_t i = 1; i < h->stack.size(); i++)
        depth += h->stack[i].kind != Kind::marker;
    return depth;
}

// The construct members are written into: markers are transparent.
Frame& member_frame(xo_handle_t* h)
{
    // The walk ends at frame 0 at the latest. Members before and inside a marker therefore share
    // one `first` flag, which keeps the commas right across the marker's edge.
    size_t i = h->stack.size() - 1;
    while (i > 0 && h->stack[i].kind == Kind::marker)
        i--;
    return h->stack[i];
}

bool is_list(const Frame& f) { return f.kind == Kind::list || f.kind == Kind::leaf_list; }

// The words are spliced into "xo_close_%s" in the messages of close_frame, so they must match the
// public function names.
const char* kind_name(Kind k)
{
    switch (k) {
    case Kind::container: return "container";
    case Kind::list: return "list";
    case Kind::instance: return "instance";
    case Kind::leaf_list: return "leaf-list";
    case Kind::marker: return "marker";
    default: return "top";
    }
}

// Writes the end of the innermost construct and drops it.
void close_top(xo_handle_t* h)
{
    // Frame 0 must stay, so callers make sure that another frame is on top. The frame is popped
    // last because its kind, its name and the depth that includes it are still needed for the
    // closing text.
    Frame& f = h->stack.back();
    if (h->style == XO_STYLE_JSON) {
        if (f.kind != Kind::marker) {
            if (pretty(h)) {
                h->out += '\n';
                // The depth still counts this frame, so one level less lines the bracket up with
                // the line that opened the construct.
                indent(h, json_depth(h) - 1);
            }
            h->out += (f.kind == Kind::list || f.kind == Kind::leaf_list) ? ']' : '}';
        }
    } else if (h->style == XO_STYLE_XML) {
        // Lists, leaf-lists and markers have no element of their own in XML. They are just popped,
        // as is every frame in the text and HTML styles.
        if (f.kind == Kind::container || f.kind == Kind::instance) {
            if (pretty(h))
                indent(h, xml_depth(h) - 1);
            h->out += "</";
            append_xml_name(h->out, f.name);
            h->out += '>';
            if (pretty(h))
                h->out += '\n';
        }
    }
    h->stack.pop_back();
}

// Stops at the first container, instance or marker, so lists outside a marker stay open.
void close_lists(xo_handle_t* h)
{
    while (h->stack.size() > 1 && is_list(h->stack.back()))
        close_top(h);
}

void write_open(xo_handle_t* h, Kind kind, std::string_view name)
{
    if (h->style == XO_STYLE_JSON && kind != Kind::marker) {
        // Must run before the push below: the comma and indentation belong to the parent, and the
        // new frame has to start with `first` still true.
        json_member_start(h, true);
        // Instances are array elements in JSON and so carry no name; the list around them has it.
        if (kind == Kind::instance) {
            h->out += '{';
        } else {
            append_json_name(h, h->out, name);
            h->out += kind == Kind::container ? ": {" : ": [";
        }
    } else if (h->style == XO_STYLE_XML && (kind == Kind::container || kind == Kind::instance)) {
        // Also before the push, so that the tag is indented at the parent's level.
        xml_start_tag(h, name);
        h->out += '>';
        if (pretty(h))
            h->out += '\n';
        h->wrote_member = true;
    }
    h->stack.push(kind, name);
}

} // namespace

// Writes "<name" and the pending attributes, indented when pretty; the
// caller ends the tag.
void xml_start_tag(xo_handle_t* h, std::string_view name)
{
    if (pretty(h))
        indent(h, xml_depth(h));
    h->out += '<';
    append_xml_name(h->out, name);
    h->out += h->attrs;
    // Clearing ties the attributes to a single element. Opening a list writes no tag in XML, so
    // attributes set before it wait for the next element, such as the first instance.
    h->attrs.clear();
}

// Counts just the frames that wrote an element. A container holding a list holding an instance
// gives 2.
int xml_depth(const xo_handle_t* h)
{
    int depth = 0;
    for (const Frame& f : h->stack)
        depth += f.kind == Kind::container || f.kind == Kind::instance;
    return depth;
}

// Starts a JSON member: the enclosing brace when none is open yet, the
// separator after an earlier sibling, and the indentation.
void json_member_start(xo_handle_t* h, bool structural)
{
    if (h->stack.size() == 1 && !h->top_open) [[unlikely]] {
        // With no member written so far, XOF_NOT_FIRST makes frame 0 look as if it had one, so the
        // coming member gets a separator in front.
        if (!h->wrote_member && (h->flags & XOF_NOT_FIRST))
            h->stack[0].first = false;
        // Under XOF_NO_TOP top_open stays false, so this block is entered again for later members
        // at the top level.
        if (!(h->flags & XOF_NO_TOP)) {
            h->out += '{';
            h->top_open = true;
            // The version brings its own trailing comma because frame 0 still has `first` set, so
            // the code below adds none. Clearing the string keeps it from being written twice.
            if (!h->version.empty()) {
                if (pretty(h)) {
                    h->out += '\n';
                    indent(h, 1);
                }
                h->out += "\"__version\": \"";
                escape_json(h->out, h->version);
                h->out += "\", ";
                h->version.clear();
            }
        }
    }
    Frame& f = member_frame(h);
    // `structural` changes compact output only: ", " before a construct, "," before a plain value.
    // A first member gets a newline in pretty mode, except at the top level without a brace, where
    // it would leave a blank line at the start.
    if (!f.first)
        h->out += pretty(h) ? ",\n" : structural ? ", " : ",";
    else if (pretty(h) && (h->stack.size() > 1 || h->top_open))
        h->out += '\n';
    f.first = false;
    if (pretty(h))
        indent(h, json_depth(h));
    h->wrote_member = true;
}

// Gets the hierarchy ready for a value: an ordinary value ends open lists;
// a leaf-list value joins the leaf-list (or empty list) of its name or
// starts one.
void prepare_value(xo_handle_t* h, std::string_view name, bool leaf, const std::string* key)
{
    // Outside JSON, list frames have no closing text, so they can be popped without going through
    // close_top.
    if (h->style != XO_STYLE_JSON) {
        if (!leaf)
            while (h->stack.size() > 1 && is_list(h->stack.back()))
                h->stack.pop_back();
        h->wrote_member = true;
        return;
    }
    if (!leaf) {
        close_lists(h);
        json_member_start(h, false);
        // `key` already holds the escaped name and its colon, saving the work of building them.
        // With XOF_UNDERSCORES the name is built afresh by append_json_name, which is given the
        // handle.
        if (key != nullptr && !(h->flags & XOF_UNDERSCORES)) {
            h->out += *key;
        } else {
            append_json_name(h, h->out, name);
            h->out += ':';
        }
        if (pretty(h))
            h->out += ' ';
        return;
    }
    Frame* f = &h->stack.back();
    // A list that already holds instances has `first` and `leafy` both false and does not qualify;
    // it is closed and a new array started. For two values of "id", the first call opens the array
    // and the second finds that frame on top and adds just a comma.
    bool inside = (f->kind == Kind::leaf_list && f->name == name) ||
                  (f->kind == Kind::list && f->name == name && (f->first || f->leafy));
    if (!inside) {
        close_lists(h);
        json_member_start(h, true);
        append_json_name(h, h->out, name);
        h->out += ": [";
        // `f` has to be taken again: close_lists may have popped its frame, and push may move the
        // frames in memory.
        f = &h->stack.push(Kind::leaf_list, name);
    }
    // Keeps a list opened explicitly joinable after its first value, when `first` no longer holds.
    f->leafy = true;
    if (!f->first)
        h->out += ',';
    if (pretty(h)) {
        h->out += '\n';
        indent(h, json_depth(h));
    }
    f->first = false;
}

// Does nothing when a line is already open, so it can be called ahead of any line content.
void html_line_open(xo_handle_t* h)
{
    if (h->line_open)
        return;
    h->line_open = true;
    h->out += "<div class=\"line\">";
    if (pretty(h))
        h->out += '\n';
}

void html_line_close(xo_handle_t* h)
{
    // With no line open, one is opened first, so the result is an empty line div rather than a
    // stray end tag.
    html_line_open(h);
    h->out += "</div>";
    if (pretty(h))
        h->out += '\n';
    h->line_open = false;
}

// Leaves the start tag unfinished after the class attribute, so the caller can add further
// attributes and must write the '>'. The colour classes follow `cls` directly and have to bring
// their own leading space.
void html_div_start(xo_handle_t* h, const char* cls)
{
    html_line_open(h);
    if (pretty(h))
        indent(h, 1);
    h->out += "<div class=\"";
    h->out += cls;
    h->out += h->color_classes;
    h->out += '"';
}

void html_div_end(xo_handle_t* h)
{
    h->out += "</div>";
    if (pretty(h))
        h->out += '\n';
}

int open_frame(xo_handle_t* h, Kind kind, std::string_view name)
{
    size_t before = h->out.size();
    if (kind == Kind::instance) {
        const Frame& top = h->stack.back();
        // An instance still open under the same name is taken as finished. Opening "user" twice in
        // compact JSON thus gives a list with "{}, {" in it, without a close call between.
        if (top.kind == Kind::instance && std::string_view(top.name) == name)
            close_top(h);
        // Looked up again because the frame on top may just have been popped. If it is not a list
        // of this name, one is opened implicitly; a leaf-list does not count.
        const Frame& now = h->stack.back();
        if (!(now.kind == Kind::list && std::string_view(now.name) == name)) {
            close_lists(h);
            write_open(h, Kind::list, name);
        }
    } else {
        // Containers, lists and markers start where members go, not inside
        // an array.
        close_lists(h);
    }
    write_open(h, kind, name);
    // Taken before the flush, which may shrink the buffer and spoil the difference.
    int written = static_cast<int>(h->out.size() - before);
    flush_if_full(h);
    return written;
}

// Closes the nearest open construct of this kind and name (any name when
// name is null), and everything opened inside it.
int close_frame(xo_handle_t* h, Kind kind, const char* name)
{
    size_t before = h->out.size();
    const char* shown = name != nullptr ? name : "";
    std::string_view wanted = shown;
    if (h->stack.size() == 1) {
        failure(h, "close with empty stack: '%s'", shown);
        return -1;
    }
    // Frame 0 can't be closed, so index 0 is free to mean that nothing was found.
    size_t match = 0;
    for (size_t i = h->stack.size() - 1; i >= 1; i--) {
        const Frame& f = h->stack[i];
        // A leaf-list can be closed as a list, since prepare_value may have started it without an
        // open call.
        bool same_kind = f.kind == kind || (kind == Kind::list && f.kind == Kind::leaf_list);
        if (same_kind && (name == nullptr || std::string_view(f.name) == wanted)) {
            match = i;
            break;
        }
        // A marker shields what lies outside it: the search gives up here with the stack
        // unchanged. Closing a marker may pass over inner markers, which are then closed with it.
        if (f.kind == Kind::marker && kind != Kind::marker) {
            failure(h, "xo_close_%s can't close across marker '%s'", kind_name(kind), f.name.c_str());
            return -1;
        }
    }
    if (match == 0) {
        // The flag silences the warning only; the caller still gets -1.
        if (!(h->flags & XOF_IGNORE_CLOSE))
            failure(h, "xo_close_%s can't find match for '%s'", kind_name(kind), shown);
        return -1;
    }
    // Includes the matched frame itself. With match 2 and size 5, frames 4, 3 and 2 are closed and
    // size 2 remains.
    while (h->stack.size() > match)
        close_top(h);
    int written = static_cast<int>(h->out.size() - before);
    flush_if_full(h);
    return written;
}

// Unlike close_frame, this goes through markers as well; frame 0 remains for further output.
void close_all(xo_handle_t* h)
{
    while (h->stack.size() > 1)
        close_top(h);
}

} // namespace xo

using xo::Kind;

namespace {

int open_checked(xo_handle_t* xop, Kind kind, const char* name)
{
    xo_handle_t* h = xo::resolve(xop);
    // A null name is warned about, but the construct is still opened under an empty name, so a
    // later close has something to match.
    if (name == nullptr) {
        xo::failure(h, "NULL passed for container name");
        name = "";
    }
    return xo::open_frame(h, kind, name);
}

// A null name is valid here and closes the nearest construct of the kind.
int close_checked(xo_handle_t* xop, Kind kind, const char* name)
{
    return xo::close_frame(xo::resolve(xop), kind, name);
}

} // namespace

// The _hd and _d opens act exactly like the plain ones. The closes differ: they take no name and
// so match by kind alone.
int xo_open_container_h(xo_handle_t* xop, const char* name) { return open_checked(xop, Kind::container, name); }
int xo_open_container(const char* name) { return open_checked(nullptr, Kind::container, name); }
int xo_open_container_hd(xo_handle_t* xop, const char* name) { return open_checked(xop, Kind::container, name); }
int xo_open_container_d(const char* name) { return open_checked(nullptr, Kind::container, name); }
int xo_close_container_h(xo_handle_t* xop, const char* name) { return close_checked(xop, Kind::container, name); }
int xo_close_container(const char* name) { return close_checked(nullptr, Kind::container, name); }
int xo_close_container_hd(xo_handle_t* xop) { return close_checked(xop, Kind::container, nullptr); }
int xo_close_container_d(void) { return close_checked(nullptr, Kind::container, nullptr); }

int xo_open_list_h(xo_handle_t* xop, const char* name) { return open_checked(xop, Kind::list, name); }
int xo_open_list(const char* name) { return open_checked(nullptr, Kind::list, name); }
int xo_open_list_hd(xo_handle_t* xop, const char* name) { return open_checked(xop, Kind::list, name); }
int xo_open_list_d(const char* name) { return open_checked(nullptr, Kind::list, name); }
int xo_close_list_h(xo_handle_t* xop, const char* name) { return close_checked(xop, Kind::list, name); }
int xo_close_list(const char* name) { return close_checked(nullptr, Kind::list, name); }
int xo_close_list_hd(xo_handle_t* xop) { return close_checked(xop, Kind::list, nullptr); }
int xo_close_list_d(void) { return close_checked(nullptr, Kind::list, nullptr); }

int xo_open_instance_h(xo_handle_t* xop, const char* name) { return open_checked(xop, Kind::instance, name); }
int xo_open_instance(const char* name) { return open_checked(nullptr, Kind::instance, name); }
int xo_open_instance_hd(xo_handle_t* xop, const char* name) { return open_checked(xop, Kind::instance, name); }
int xo_open_instance_d(const char* name) { return open_checked(nullptr, Kind::instance, name); }
// Closing an instance leaves its list open for a sibling; the list ends with its own close, an
// ordinary value or another construct.
int xo_close_instance_h(xo_handle_t* xop, const char* name) { return close_checked(xop, Kind::instance, name); }
int xo_close_instance(const char* name) { return close_checked(nullptr, Kind::instance, name); }
int xo_close_instance_hd(xo_handle_t* xop) { return close_checked(xop, Kind::instance, nullptr); }
int xo_close_instance_d(void) { return close_checked(nullptr, Kind::instance, nullptr); }

// A marker writes no output of its own, but its frame limits how far later closes can reach.
int xo_open_marker_h(xo_handle_t* xop, const char* name) { return open_checked(xop, Kind::marker, name); }
int xo_open_marker(const char* name) { return open_checked(nullptr, Kind::marker, name); }
int xo_close_marker_h(xo_handle_t* xop, const char* name) { return close_checked(xop, Kind::marker, name); }
int xo_close_marker(const char* name) { return close_checked(nullptr, Kind::marker, name); }

int xo_attr_hv(xo_handle_t* xop, const char* name, const char* fmt, va_list vap)
{
    xo_handle_t* h = xo::resolve(xop);
    // Other styles skip the formatting altogether and report 0 bytes.
    if (h->style != XO_STYLE_XML || name == nullptr || fmt == nullptr)
        return 0;
    std::string value = xo::vformat(fmt, vap);
    size_t before = h->attrs.size();
    // Calls add up until xml_start_tag writes them. Name "id" with value "7" appends a space and
    // id="7", so 7 is returned.
    h->attrs += ' ';
    xo::append_xml_name(h->attrs, name);
    h->attrs += "=\"";
    xo::escape_xml(h->attrs, value, true);
    h->attrs += '"';
    return static_cast<int>(h->attrs.size() - before);
}

int xo_attr_h(xo_handle_t* xop, const char* name, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = xo_attr_hv(xop, name, fmt, ap);
    va_end(ap);
    return n;
}

int xo_attr(const char* name, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = xo_attr_hv(nullptr, name, fmt, ap);
    va_end(ap);
    return n;
}

// Closes everything still open and ends the document. A second call adds
// nothing unless more was written in between.
int xo_finish_h(xo_handle_t* xop)
{
    xo_handle_t* h = xo::resolve(xop);
    // Has to come first, so that the inner brackets precede the document's closing brace.
    xo::close_all(h);
    if (h->style == XO_STYLE_JSON && !(h->flags & XOF_NO_TOP)) {
        if (h->top_open) {
            h->out += (h->flags & XOF_PRETTY) ? "\n}\n" : "}\n";
            h->top_open = false;
        } else if (!h->wrote_member && !h->finished) {
            // A document without any member still yields a valid JSON object. `finished` keeps a
            // second call from writing another.
            h->out += "{ }\n";
        }
    } else if (h->style == XO_STYLE_HTML && h->line_open) {
        xo::html_line_close(h);
    }
    h->finished = true;
    h->anchor.open = false;
    // Lets a member written after this start without a comma.
    h->stack[0].first = true;
    return xo_flush_h(h);
}

int xo_finish(void) { return xo_finish_h(nullptr); }

// Has the signature atexit expects, so the result of the flush is dropped.
void xo_finish_atexit(void) { xo_finish_h(nullptr); }
