// Helpers for the library's unit tests: a handle writing into a string, and
// validation of documents with jq and xmllint.
#pragma once

#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "harness.h"
#include "xo.h"

namespace xotest {

// A handle of one style whose output is collected in `out`.
class Doc {
public:
    explicit Doc(xo_style_t style, xo_xof_flags_t flags = 0)
    {
        h = xo_create(style, flags);
        xo_clear_flags(h, XOF_FLUSH_LINE);
        xo_set_writer(h, &out, &Doc::append, nullptr, nullptr);
    }
    ~Doc() { xo_destroy(h); }
    Doc(const Doc&) = delete;
    Doc& operator=(const Doc&) = delete;

    const std::string& finish()
    {
        xo_finish_h(h);
        return out;
    }

    xo_handle_t* h;
    std::string out;

private:
    static ssize_t append(void* opaque, const char* data)
    {
        static_cast<std::string*>(opaque)->append(data);
        return static_cast<ssize_t>(std::strlen(data));
    }
};

// jq's compact rendering of a JSON text, or "" (with a failure) when jq
// rejects it.
inline std::string jq(const std::string& json, const std::string& filter = ".")
{
    harness::Options o;
    o.input = json;
    harness::Result r = harness::run("/usr/bin/jq", {"-c", filter}, o);
    if (r.status != 0)
        return "jq rejected: " + r.err;
    return r.out;
}

// Whether xmllint accepts the text as well-formed XML. Fragments with several
// top-level elements are checked inside a wrapper element.
inline bool xml_ok(const std::string& xml, bool wrap = false)
{
    harness::Options o;
    o.input = wrap ? "<xo-wrapper>" + xml + "</xo-wrapper>" : xml;
    harness::Result r = harness::run("/usr/bin/xmllint", {"--noout", "-"}, o);
    return r.status == 0;
}

// A test name made of the case's name: letters and digits, '_' for the rest.
template <typename Param>
std::string param_name(const testing::TestParamInfo<Param>& info)
{
    std::string n;
    for (const char* p = info.param.name; *p != '\0'; p++)
        n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

} // namespace xotest
