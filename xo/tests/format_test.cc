// The format language in each style: one row per (format, arguments) with
// the text, XML, JSON and HTML each produces inside a container "top".
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "xo_test_util.h"

namespace {

using xotest::Doc;

// Checks the format language by running each table row through the text, XML, JSON and HTML
// styles. A row's emit function makes the library calls; run_case wraps them in a container "top"
// on a fresh document and returns the finished output, which one parameterized test for each style
// compares with the matching field. A null XML, JSON or HTML expectation skips that comparison,
// but the output must still be accepted as well formed. The round-trip test at the end stands
// apart from the table and lets jq and xmllint read values back.
struct Case {
    const char* name;
    // Called once for each style, so a row must set up whatever it depends on, such as errno,
    // inside this function.
    std::function<void(xo_handle_t*)> emit;
    // Must not be null, unlike the three fields below, because the text test compares it without a
    // check.
    const char* text;
    const char* xml;  // inside <top>...</top>
    const char* json; // inside {"top": {...}}
    // The whole output, since the container adds nothing to HTML.
    const char* html;
};

// A plain width pads only text and HTML: "%5d" shows "   42" but encodes 42. A width behind a '-'
// flag stays in the encodings too, so "%-6s" gives "init  " in all four styles.
const Case cases[] = {
    {"values",
     [](xo_handle_t* h) { xo_emit_h(h, "{:pid/%5d} {:name/%-6s} {:size/%8ju}\n", 42, "init", uintmax_t{1024}); },
     "   42 init       1024\n", "<pid>42</pid><name>init  </name><size>1024</size>",
     R"("pid":42,"name":"init  ","size":1024)",
     R"(<div class="line"><div class="data" data-tag="pid">   42</div><div class="text"> </div>)"
     R"(<div class="data" data-tag="name">init  </div><div class="text"> </div>)"
     R"(<div class="data" data-tag="size">    1024</div></div>)"},
    {"label colon white", [](xo_handle_t* h) { xo_emit_h(h, "{Lwc:Cost}{:cost/%u}\n", 5u); }, "Cost: 5\n",
     "<cost>5</cost>", R"("cost":5)",
     R"(<div class="line"><div class="label">Cost</div><div class="decoration">:</div>)"
     R"(<div class="padding"> </div><div class="data" data-tag="cost">5</div></div>)"},
    {"long names", [](xo_handle_t* h) { xo_emit_h(h, "{L,white,colon:Cost}{V,quotes:n/%d}\n", 5); }, "Cost: 5\n",
     "<n>5</n>", R"("n":"5")", nullptr},
    {"title formats content", [](xo_handle_t* h) { xo_emit_h(h, "{T:Name/%-6s}|{T:/%5s}\n", "X"); }, "Name  |    X\n",
     "", "",
     R"(<div class="line"><div class="title">Name  </div><div class="text">|</div>)"
     R"(<div class="title">    X</div></div>)"},
    {"escaped braces and slash", [](xo_handle_t* h) { xo_emit_h(h, "a {{b}} c{L:on\\/off}{D:/\\/}{D:%%}\n"); },
     "a {b} con/off/%\n", "", "", nullptr},
    {"percent and backslash in plain text", [](xo_handle_t* h) { xo_emit_h(h, "100% and %%\n"); }, "100% and %%\n", "",
     "", R"(<div class="line"><div class="text">100 and %</div></div>)"},
    {"empty padding takes no argument", [](xo_handle_t* h) { xo_emit_h(h, "X{P:}X{:v/%d}\n", 7); }, "XX7\n", "<v>7</v>",
     R"("v":7)",
     R"(<div class="line"><div class="text">X</div><div class="text">X</div>)"
     R"(<div class="data" data-tag="v">7</div></div>)"},
    {"literal formats", [](xo_handle_t* h) { xo_emit_h(h, "{:type/ethernet} {:t/%4du}\n", 18); }, "ethernet   18u\n",
     "<type>ethernet</type><t>18u</t>", R"("type":"ethernet","t":"18u")", nullptr},
    {"default format is %s", [](xo_handle_t* h) { xo_emit_h(h, "{:name}\n", "n1"); }, "n1\n", "<name>n1</name>",
     R"("name":"n1")", nullptr},
    {"quoting follows the conversion",
     [](xo_handle_t* h) {
         // JSON leaves %d and %5.2f bare but quotes %x, %s and %c, even when the string is "12".
         // The q modifier forces quotes and n drops them. The encoding-only field h has an empty
         // format and takes no argument; it becomes an empty XML element and true in JSON.
         xo_emit_h(h, "{:a/%d}{:b/%x}{:c/%5.2f}{:d/%s}{:e/%c}{q:f/%d}{n:g/%s}{e:h/}", 1, 255u, 2.5, "12", 'Z', 5,
                   "true");
     },
     "1ff 2.5012Z5true", "<a>1</a><b>ff</b><c>2.50</c><d>12</d><e>Z</e><f>5</f><g>true</g><h></h>",
     R"("a":1,"b":"ff","c":2.50,"d":"12","e":"Z","f":"5","g":true,"h":true)", nullptr},
    {"invalid bare numbers are mended",
     [](xo_handle_t* h) { xo_emit_h(h, "{:a/%+d}{:b/%g}{:c/%#o}{n:d/%s}", 3, INFINITY, 8u, "x y"); }, "+3inf010x y",
     "<a>+3</a><b>inf</b><c>010</c><d>x y</d>", R"("a":3,"b":"inf","c":"010","d":"x y")", nullptr},
    {"null strings",
     [](xo_handle_t* h) {
         // A null string prints as (null), and only the n modifier turns it into a bare null in
         // the encodings. The expected JSON needs the x delimiter because it contains )" itself,
         // which would end a plain raw string early.
         xo_emit_h(h, "{:a/%s} {n:b/%s}\n", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
     },
     "(null) (null)\n", "<a>(null)</a><b>null</b>", R"x("a":"(null)","b":null)x", nullptr},
    {"display and encoding only",
     [](xo_handle_t* h) { xo_emit_h(h, "{d:a/%s}{e:b/%d}|{ke:k/%hs}{dk:k/%hs}\n", "x", 3, "e", "d"); }, "x|d\n",
     "<b>3</b><k>e</k>", R"("b":3,"k":"e")",
     R"(<div class="line"><div class="data" data-tag="a">x</div><div class="text">|</div>)"
     R"(<div class="data" data-tag="k">d</div></div>)"},
    {"trim", [](xo_handle_t* h) { xo_emit_h(h, "{t:a/%s}|{t:b/%5d}\n", "  x  ", 3); }, "  x  |    3\n",
     "<a>x</a><b>3</b>", R"("a":"x","b":3)", nullptr},
    {"widths leak into encodings as in printf",
     [](xo_handle_t* h) { xo_emit_h(h, "{:a/%-4s}{:b/%*d}{:c/%-4s/%s}", "ab", 4, 9, "cd"); }, "ab     9cd  ",
     "<a>ab  </a><b>   9</b><c>cd</c>", R"("a":"ab  ","b":   9,"c":"cd")", nullptr},
    {"string groups",
     [](xo_handle_t* h) {
         // The second number cuts the string in every style, the third only limits the display
         // columns: "%.3s" encodes abc, while "%..4s" shows abcd and encodes all of abcdefgh. In
         // "%-5..3s" the first character takes two columns and the next would make four, so one
         // character is shown, followed by three blanks to fill five columns.
         xo_emit_h(h, "[{:a/%5..2048s}][{:b/%..4s}][{:c/%.3s}][{:d/%-5..3s}][{:e/%-4..4s}]\n", "12", "abcdefgh",
                   "abcdefgh", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9exx", "123456");
     },
     "[   12][abcd][abc][\xe6\x97\xa5   ][1234]\n",
     "<a>12</a><b>abcdefgh</b><c>abc</c><d>\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9exx</d><e>123456</e>",
     "\"a\":\"12\",\"b\":\"abcdefgh\",\"c\":\"abc\",\"d\":\"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9exx\",\"e\":\"123456\"",
     nullptr},
    {"star groups", [](xo_handle_t* h) { xo_emit_h(h, "[{:a/%*.*s}][{:b/%-*s}]\n", 6, 2, "abcdef", -1, "xy"); },
     "[    ab][xy]\n", "<a>    ab</a><b>xy</b>", R"("a":"    ab","b":"xy")", nullptr},
    {"integers like printf",
     [](xo_handle_t* h) {
         // The length modifiers narrow as in C: 300 under %hhd is 300 - 256 = 44, and 70000 under
         // %hu is 70000 - 65536 = 4464. Zero under "%.0d" prints nothing at all.
         xo_emit_h(h,
                   "{:a/%05d}|{:b/%-5d}|{:c/%+.3d}|{:d/%#x}|{:e/%#o}|{:f/%hhd}|{:g/%hu}|{:h/%lld}|{:i/%zu}|{:j/"
                   "%.0d}|{:k/% d}\n",
                   -42, 7, 5, 255u, 0u, 300, 70000u, -1LL, size_t{9}, 0, 1);
     },
     "-0042|7    |+005|0xff|0|44|4464|-1|9|| 1\n", nullptr, nullptr, nullptr},
    {"long forms", [](xo_handle_t* h) { xo_emit_h(h, "{:a/%D}|{:b/%O}|{:c/%U}\n", -5L, 8UL, 7UL); }, "-5|10|7\n",
     "<a>-5</a><b>10</b><c>7</c>", R"("a":-5,"b":10,"c":7)", nullptr},
    {"thousands flag after the length",
     [](xo_handle_t* h) { xo_emit_h(h, "{:size/%7j'd}|{:b/%'5u}\n", intmax_t{1234}, 99u); }, "   1234|   99\n",
     "<size>1234</size><b>   99</b>", R"("size":"1234","b":"   99")", nullptr},
    {"errno text",
     [](xo_handle_t* h) {
         // Set right before the call, as creating the document or opening the container could
         // change errno. %m takes no argument, so the 3 belongs to the %d after it.
         errno = EBADF;
         xo_emit_h(h, "{:e/%6.6m}|{:f/%d}\n", 3);
     },
     "Bad fi|3\n", "<e>Bad fi</e><f>3</f>", R"("e":"Bad fi","f":3)", nullptr},
    {"units and notes", [](xo_handle_t* h) { xo_emit_h(h, "{:d/%u}{Uw:miles} {:n/%d} {Np:file,files}\n", 50u, 3); },
     "50 miles 3 files\n", "<d>50</d><n>3</n>", R"("d":50,"n":3)",
     R"(<div class="line"><div class="data" data-tag="d">50</div><div class="padding"> </div>)"
     R"(<div class="units">miles</div><div class="text"> </div><div class="data" data-tag="n">3</div>)"
     R"(<div class="text"> </div><div class="note">files</div></div>)"},
    {"plural singular", [](xo_handle_t* h) { xo_emit_h(h, "{:n/%d} {Np:file,files}\n", 1); }, "1 file\n", "<n>1</n>",
     R"("n":1)", nullptr},
    {"humanize", [](xo_handle_t* h) { xo_emit_h(h, "{h:size/%u} {h,hn-decimal:b/%u}\n", 123456u, 5632u); },
     "121K 5.5K\n", "<size>123456</size><b>5632</b>", R"("size":123456,"b":5632)",
     R"(<div class="line"><div class="data" data-tag="size" data-number="123456">121K</div>)"
     R"(<div class="text"> </div><div class="data" data-tag="b" data-number="5632">5.5K</div></div>)"},
    {"humanize variants",
     [](xo_handle_t* h) {
         // Scaling divides by 1024, or by 1000 with a small k under hn-1000. A decimal appears
         // only below 10 after rounding: 10239 / 1024 is 9.999 and shows as 10K. 1342172800 lies
         // just under 1.25 G, hence 1.2G, or 1G without decimals. 999999 / 1024 is 976.6 and
         // rounds to 977K, and values below 1024 get no suffix.
         xo_emit_h(h,
                   "{h,hn-1000,hn-decimal:a/%u} {h,hn-space:b/%u} {h:c/%u} {h:d/%u} {h,hn-decimal:e/%u} {h:f/%u} "
                   "{h,hn-decimal:g/%u} {h:i/%ju}\n",
                   1500u, 57u * 1024, 0u, 1023u, 10239u, 1342172800u, 1342172800u, uintmax_t{999999});
     },
     "1.5k 57 K 0 1023 10K 1G 1.2G 977K\n", nullptr, nullptr, nullptr},
    {"anchors",
     [](xo_handle_t* h) {
         // A positive width pads on the left, a negative one on the right: "1/2" in 10 columns
         // gets seven blanks in front. The last pair takes its width from the argument of the
         // closing anchor, so the final 3 is read after the value 4.
         xo_emit_h(h, "({[:10}{:a/%d}/{:b/%d}{]:})({[:-4}{:c/%d}{]:})({[:}{:d/%d}{]:/%d})\n", 1, 2, 3, 4, 3);
     },
     "(       1/2)(3   )(  4)\n", "<a>1</a><b>2</b><c>3</c><d>4</d>", R"("a":1,"b":2,"c":3,"d":4)", nullptr},
    {"argument modifier", [](xo_handle_t* h) { xo_emit_h(h, "{a:}|{La:}\n", "host", "my-box", "lab"); }, "my-box|lab\n",
     "<host>my-box</host>", R"("host":"my-box")", nullptr},
    {"error and warning roles", [](xo_handle_t* h) { xo_emit_h(h, "{E:disk full}{W:/%s}\n", "hot"); }, "disk fullhot\n",
     "<__error><message>disk full</message></__error><__warning><message>hot</message></__warning>",
     R"("__error": {"message":"disk full"}, "__warning": {"message":"hot"})",
     R"(<div class="line"><div class="error">disk full</div><div class="warning">hot</div></div>)"},
    {"escaping", [](xo_handle_t* h) { xo_emit_h(h, "{:s/%s}\n", "a\"b\\c<d>&\te\x01\n\xff"); },
     "a\"b\\c<d>&\te\x01\n\xff\n", "<s>a\"b\\c&lt;d&gt;&amp;\te?\n?</s>", R"("s":"a\"b\\c<d>&\te\u0001\n?")",
     "<div class=\"line\"><div class=\"data\" data-tag=\"s\">a\"b\\c&lt;d&gt;&amp;\te?\n?</div></div>"},
    {"wide strings and characters",
     [](xo_handle_t* h) { xo_emit_h(h, "{:w/%ls}{:c/%lc}\n", L"\u00e9t\u00e9", wint_t{0x65e5}); },
     "\xc3\xa9t\xc3\xa9\xe6\x97\xa5\n", "<w>\xc3\xa9t\xc3\xa9</w><c>\xe6\x97\xa5</c>",
     "\"w\":\"\xc3\xa9t\xc3\xa9\",\"c\":\"\xe6\x97\xa5\"", nullptr},
    {"names that XML cannot hold", [](xo_handle_t* h) { xo_emit_h(h, "{:1bad/%d}{:a b/%d}", 1, 2); }, "12",
     "<_1bad>1</_1bad><a_b>2</a_b>", R"("1bad":1,"a b":2)", nullptr},
    {"value without a name", [](xo_handle_t* h) { xo_emit_h(h, "{:/%d}", 1); }, "1",
     "<missing-field-name>1</missing-field-name>", R"("missing-field-name":1)",
     R"(<div class="line"><div class="data">1</div></div>)"},
    {"percent after a conversion", [](xo_handle_t* h) { xo_emit_h(h, "{:p/%d%%}", 5); }, "5%", "<p>5%</p>",
     R"("p":"5%")", R"(<div class="line"><div class="data" data-tag="p">5%</div></div>)"},
    {"emit field", [](xo_handle_t* h) { xo_emit_field_h(h, "Vt", "v", "%s", nullptr, " x "); }, " x ", "<v>x</v>",
     R"("v":"x")", nullptr},
    // A format buffer rewritten between calls (same length, then a prefix
    // of the old text) is read anew each time.
    {"format rewritten in place",
     [](xo_handle_t* h) {
         char format[16];
         // The address is the same on each pass, so a parsed format remembered by pointer alone
         // would produce the name a three times.
         for (const char* text : {"{:a/%d}-", "{:b/%d}+", "{:c/%d}"}) {
             std::strcpy(format, text);
             xo_emit_h(h, format, 7);
         }
     },
     "7-7+7", "<a>7</a><b>7</b><c>7</c>", R"("a":7,"b":7,"c":7)", nullptr},
};

std::string run_case(const Case& c, xo_style_t style)
{
    Doc d(style);
    xo_open_container_h(d.h, "top");
    c.emit(d.h);
    xo_close_container_h(d.h, "top");
    return d.finish();
}

// GoogleTest finds this through the namespace of Case, so it has to stay beside the type; without
// it a failure would print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Format : public testing::TestWithParam<Case> { };

TEST_P(Format, Text) { EXPECT_EQ(run_case(GetParam(), XO_STYLE_TEXT), GetParam().text); }

TEST_P(Format, Xml)
{
    const Case& c = GetParam();
    std::string out = run_case(c, XO_STYLE_XML);
    // An empty string is not null: it demands that nothing at all appears inside <top>.
    if (c.xml != nullptr) {
        EXPECT_EQ(out, std::string("<top>") + c.xml + "</top>");
    }
    EXPECT_TRUE(xotest::xml_ok(out)) << out;
}

TEST_P(Format, Json)
{
    const Case& c = GetParam();
    std::string out = run_case(c, XO_STYLE_JSON);
    if (c.json != nullptr) {
        EXPECT_EQ(out, std::string("{\"top\": {") + c.json + "}}\n");
    }
    // Searching backwards from position 0 can match only at the very start, so this tests that the
    // result does not begin with "jq rejected".
    EXPECT_EQ(xotest::jq(out).rfind("jq rejected", 0), std::string::npos) << out;
}

TEST_P(Format, Html)
{
    const Case& c = GetParam();
    std::string out = run_case(c, XO_STYLE_HTML);
    if (c.html != nullptr) {
        EXPECT_EQ(out, c.html);
    }
    EXPECT_TRUE(xotest::xml_ok(out, true)) << out;
}

// Runs the four tests above for each row, so a new row in the table needs no further registration.
INSTANTIATE_TEST_SUITE_P(Cases, Format, testing::ValuesIn(cases), xotest::param_name<Case>);

} // namespace

namespace {

// Values with quotes, escapes, control characters and non-ASCII text come
// back unchanged from jq and xmllint.
TEST(RoundTrip, JsonAndXmlValues)
{
    // The blank after \x07 matters, because the e of "esc" would otherwise be read as another hex
    // digit. The "\r" survives XML only as a character reference, since a parser reads a raw one
    // as a line feed.
    const std::string values[] = {
        "plain",
        "quote \" and \\ backslash",
        "tab\tnew\nline\rreturn",
        "bell\x07 esc\x1b",
        "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9",
        "<tag> & 'apos'",
        "",
        "  padded  ",
    };
    for (const std::string& v : values) {
        Doc j(XO_STYLE_JSON);
        // Left open on purpose of brevity here: finish has to close it, or jq would get an
        // incomplete document.
        xo_open_container_h(j.h, "top");
        xo_emit_h(j.h, "{:v/%s}", v.c_str());
        EXPECT_EQ(xotest::jq(j.finish(), ".top.v"), xotest::jq("\"" +
                                                               [&] {
                                                                   std::string e;
                                                                   for (char c : v) {
                                                                       // With a signed char, UTF-8 bytes such as 0xE6 would
                                                                       // be negative and pass for control characters below.
                                                                       unsigned char u = static_cast<unsigned char>(c);
                                                                       if (c == '"' || c == '\\')
                                                                           e += '\\';
                                                                       if (u < 0x20) {
                                                                           char buf[8];
                                                                           std::snprintf(buf, sizeof buf, "\\u%04x", u);
                                                                           e += buf;
                                                                       } else {
                                                                           e += c;
                                                                       }
                                                                   }
                                                                   return e;
                                                               }() +
                                                               "\""))
            << v;
        // XML cannot carry most control characters; the others survive.
        if (v.find_first_of("\x07\x1b") != std::string::npos)
            continue;
        Doc x(XO_STYLE_XML);
        xo_open_container_h(x.h, "top");
        xo_emit_h(x.h, "{:v/%s}", v.c_str());
        harness::Options o;
        o.input = x.finish();
        // The "-" makes xmllint read the document from its input, and string() returns the
        // element's text with the references decoded.
        harness::Result r = harness::run("/usr/bin/xmllint", {"--xpath", "string(/top/v)", "-"}, o);
        EXPECT_EQ(r.status, 0) << v;
        // xmllint ends its result with a line feed, so even the empty value gives "\n".
        EXPECT_EQ(r.out, v + "\n") << v;
    }
}

} // namespace
