// Containers, lists, instances, leaf-lists, attributes and document ends.
#include <cerrno>
#include <gtest/gtest.h>

#include "xo_test_util.h"

namespace {

using xotest::Doc;

// The ship listing: a container, a titled list of two keyed instances with
// units, an attribute on the first instance's key and a total line.
void fleet(xo_handle_t* h)
{
    // Has to come before the container: XML carries the version as an attribute of the first
    // element, JSON as the first member.
    xo_set_version_h(h, "2");
    xo_open_container_h(h, "fleet");
    // Titles and padding show up in text and HTML only, but their arguments are consumed in every
    // style.
    xo_emit_h(h, "{T:/%-6s}{P: }{T:/%5s}\n", "NAME", "SPEED");
    xo_open_list_h(h, "ship");
    const char* names[] = {"Ariel", "Bo<b>"};
    unsigned speeds[] = {12, 7};
    for (int i = 0; i < 2; i++) {
        xo_open_instance_h(h, "ship");
        // The attribute is held until the next element is written, so it lands on the name field
        // below and not on the instance opened above. JSON leaves it out.
        if (i == 0)
            xo_attr_h(h, "id", "%d", 7);
        // The key has two formats for one argument: "%-6s" pads it for display and "%s" encodes it
        // bare. "Ariel" is thus "Ariel " in text and HTML, but "Ariel" in JSON and XML.
        xo_emit_h(h, "{k:name/%-6s/%s}{P: }{:speed/%5u}{Uw:kn}\n", names[i], speeds[i]);
        xo_close_instance_h(h, "ship");
    }
    xo_close_list_h(h, "ship");
    xo_emit_h(h, "{Lwc:Total}{:count/%d}\n", 2);
    xo_close_container_h(h, "fleet");
}

// Gives each body a fresh handle and finishes it, so a body may leave levels open. The result is
// returned by value because finish() refers to a string that dies with the Doc.
std::string run(xo_style_t style, xo_xof_flags_t flags, void (*body)(xo_handle_t*))
{
    Doc d(style, flags);
    body(d.h);
    return d.finish();
}

TEST(Fleet, EveryStyle)
{
    EXPECT_EQ(run(XO_STYLE_TEXT, 0, fleet), "NAME   SPEED\nAriel     12 kn\nBo<b>      7 kn\nTotal: 2\n");
    EXPECT_EQ(run(XO_STYLE_JSON, 0, fleet),
              "{\"__version\": \"2\", \"fleet\": {\"ship\": [{\"name\":\"Ariel\",\"speed\":12}, "
              "{\"name\":\"Bo<b>\",\"speed\":7}],\"count\":2}}\n");
    // The comparison is byte for byte and includes the space after the version's comma. An editor
    // that strips trailing blanks breaks this test.
    EXPECT_EQ(run(XO_STYLE_JSON, XOF_PRETTY, fleet), R"({
  "__version": "2", 
  "fleet": {
    "ship": [
      {
        "name": "Ariel",
        "speed": 12
      },
      {
        "name": "Bo<b>",
        "speed": 7
      }
    ],
    "count": 2
  }
}
)");
    // XML has no element for the list itself: each instance becomes its own ship element.
    EXPECT_EQ(run(XO_STYLE_XML, 0, fleet),
              "<fleet version=\"2\"><ship><name id=\"7\">Ariel</name><speed>12</speed></ship><ship>"
              "<name>Bo&lt;b&gt;</name><speed>7</speed></ship><count>2</count></fleet>");
    // The units field follows the speed in the format, yet its text has to appear in the start tag
    // of the speed element.
    EXPECT_EQ(run(XO_STYLE_XML, XOF_PRETTY | XOF_KEYS | XOF_UNITS, fleet), R"(<fleet version="2">
  <ship>
    <name id="7" key="key">Ariel</name>
    <speed units="kn">12</speed>
  </ship>
  <ship>
    <name key="key">Bo&lt;b&gt;</name>
    <speed units="kn">7</speed>
  </ship>
  <count>2</count>
</fleet>
)");
    std::string html = run(XO_STYLE_HTML, XOF_PRETTY, fleet);
    // Compares the output up to the second ship's line. If that line is missing, find returns
    // npos, the whole document is compared and the test fails.
    EXPECT_EQ(html.substr(0, html.find("<div class=\"line\">\n  <div class=\"data\" data-tag=\"name\">Bo")),
              R"(<div class="line">
  <div class="title">NAME  </div>
  <div class="padding"> </div>
  <div class="title">SPEED</div>
</div>
<div class="line">
  <div class="data" data-tag="name">Ariel </div>
  <div class="padding"> </div>
  <div class="data" data-tag="speed">   12</div>
  <div class="padding"> </div>
  <div class="units">kn</div>
</div>
)");
    html = run(XO_STYLE_HTML, XOF_PRETTY | XOF_XPATH | XOF_KEYS, fleet);
    // A key's own path has no predicate for itself. Fields after it in the same instance do, as
    // the speed below shows with [name = 'Ariel'].
    EXPECT_NE(
        html.find(R"(<div class="data" data-tag="name" data-xpath="/fleet/ship/name" data-key="key">Ariel </div>)"),
        std::string::npos)
        << html;
    EXPECT_NE(
        html.find(R"(<div class="data" data-tag="speed" data-xpath="/fleet/ship[name = 'Ariel']/speed">   12</div>)"),
        std::string::npos)
        << html;
    // Beyond the exact text, the output must also parse, and the second name must come back from
    // jq unchanged.
    for (xo_xof_flags_t flags : {xo_xof_flags_t{0}, XOF_PRETTY | XOF_KEYS | XOF_UNITS}) {
        EXPECT_EQ(xotest::jq(run(XO_STYLE_JSON, flags, fleet), ".fleet.ship[1].name"), "\"Bo<b>\"\n");
        EXPECT_TRUE(xotest::xml_ok(run(XO_STYLE_XML, flags, fleet)));
        EXPECT_TRUE(xotest::xml_ok(run(XO_STYLE_HTML, flags | XOF_XPATH | XOF_INFO, fleet), true));
    }
}

// One case: body runs on a new handle for each style with the same flags. The name becomes the
// test's name with every character but letters and digits turned into '_', so names must still
// differ after that.
struct Layout {
    const char* name;
    void (*body)(xo_handle_t*);
    xo_xof_flags_t flags;
    const char* json;
    const char* xml; // nullptr: not checked
};

// The expected strings fix the spacing too. Without XOF_PRETTY a field follows its comma directly,
// while a container, list or instance has a space after it.
const Layout layouts[] = {
    {"nothing written", [](xo_handle_t* h) { xo_emit_h(h, "{T:only a title}\n"); }, 0, "{ }\n", ""},
    {"finish twice closes once",
     [](xo_handle_t* h) {
         // run() finishes the handle once more, so three calls in a row must write the closing
         // text just once.
         xo_open_container_h(h, "top");
         xo_emit_h(h, "{:a/%d}", 1);
         xo_finish_h(h);
         xo_finish_h(h);
     },
     0, "{\"top\": {\"a\":1}}\n", "<top><a>1</a></top>"},
    {"field before any container", [](xo_handle_t* h) { xo_emit_h(h, "{:a/%d}{:b/%s}", 1, "x"); }, 0,
     "{\"a\":1,\"b\":\"x\"}\n", nullptr},
    {"leaf lists", [](xo_handle_t* h) { xo_emit_h(h, "{l:n/%d}{l:n/%d}{:x/%s}{l:n/%d}", 1, 2, "y", 3); }, 0,
     "{\"n\": [1,2],\"x\":\"y\", \"n\": [3]}\n", "<n>1</n><n>2</n><x>y</x><n>3</n>"},
    {"leaf values into an opened list",
     [](xo_handle_t* h) {
         // Leaf values with the list's name join the open list. The padding between them does not
         // end it, unlike the ordinary field in the case above.
         xo_open_list_h(h, "key");
         for (const char* k : {"pid", "ppid", "user"})
             xo_emit_h(h, "{P:/%s}{l:key/%s}", " ", k);
         xo_close_list_h(h, "key");
     },
     0, "{\"key\": [\"pid\",\"ppid\",\"user\"]}\n", "<key>pid</key><key>ppid</key><key>user</key>"},
    {"pretty leaf list",
     [](xo_handle_t* h) {
         xo_open_container_h(h, "c");
         xo_emit_h(h, "{l:n/%d}{l:n/%d}", 1, 2);
         xo_close_container_h(h, "c");
     },
     XOF_PRETTY, "{\n  \"c\": {\n    \"n\": [\n      1,\n      2\n    ]\n  }\n}\n",
     "<c>\n  <n>1</n>\n  <n>2</n>\n</c>\n"},
    {"closing a container closes what is inside",
     [](xo_handle_t* h) {
         // Closing "a" also ends the instance and the list inside it, so "w" lands beside "a" at
         // the top level.
         xo_open_container_h(h, "a");
         xo_open_list_h(h, "l");
         xo_open_instance_h(h, "l");
         xo_emit_h(h, "{:v/%d}", 1);
         xo_close_container_h(h, "a");
         xo_emit_h(h, "{:w/%d}", 2);
     },
     0, "{\"a\": {\"l\": [{\"v\":1}]},\"w\":2}\n", nullptr},
    {"unmatched and extra closes write nothing",
     [](xo_handle_t* h) {
         // Neither the unknown name nor the list close with a container's name matches an open
         // level, so "v" still goes into "a". The second close of "a" finds nothing left to close.
         xo_open_container_h(h, "a");
         xo_close_container_h(h, "zzz");
         xo_close_list_h(h, "a");
         xo_emit_h(h, "{:v/%d}", 1);
         xo_close_container_h(h, "a");
         xo_close_container_h(h, "a");
     },
     0, "{\"a\": {\"v\":1}}\n", "<a><v>1</v></a>"},
    {"a field ends a list; a later instance starts another",
     [](xo_handle_t* h) {
         // The field "x" ends the open list. The next instance has no list to join and starts a
         // new one, so the JSON has the member "item" twice, in the order of the calls.
         xo_open_container_h(h, "c");
         xo_open_list_h(h, "item");
         xo_open_instance_h(h, "item");
         xo_close_instance_h(h, "item");
         xo_emit_h(h, "{:x/%d}", 1);
         xo_open_instance_h(h, "item");
         xo_close_instance_h(h, "item");
         xo_close_container_h(h, "c");
     },
     0, "{\"c\": {\"item\": [{}],\"x\":1, \"item\": [{}]}}\n", "<c><item></item><x>1</x><item></item></c>"},
    {"sibling instances without closes",
     [](xo_handle_t* h) {
         // An instance without a list opens one itself, and a second instance of the same name
         // closes the first.
         xo_open_instance_h(h, "e");
         xo_emit_h(h, "{:a/%d}", 1);
         xo_open_instance_h(h, "e");
         xo_emit_h(h, "{:a/%d}", 2);
     },
     0, "{\"e\": [{\"a\":1}, {\"a\":2}]}\n", "<e><a>1</a></e><e><a>2</a></e>"},
    {"empty list and container",
     [](xo_handle_t* h) {
         // The empty list leaves no trace in XML, while the empty container still writes its tags.
         xo_open_list_h(h, "entry");
         xo_close_list_h(h, "entry");
         xo_open_container_h(h, "top");
         xo_close_container_h(h, "top");
     },
     0, "{\"entry\": [], \"top\": {}}\n", "<top></top>"},
    {"pretty empty list",
     [](xo_handle_t* h) {
         xo_open_list_h(h, "entry");
         xo_close_list_h(h, "entry");
     },
     XOF_PRETTY, "{\n  \"entry\": [\n  ]\n}\n", nullptr},
    {"no-top", [](xo_handle_t* h) { xo_emit_h(h, "{:a/%d}", 1); }, XOF_NO_TOP, "\"a\":1", nullptr},
    {"not-first", [](xo_handle_t* h) { xo_open_container_h(h, "a"); }, XOF_NOT_FIRST | XOF_NO_TOP, ", \"a\": {}",
     nullptr},
    {"underscores",
     [](xo_handle_t* h) {
         // The flag changes names in JSON only; XML keeps the hyphens.
         xo_open_container_h(h, "my-top");
         xo_emit_h(h, "{:a-b/%d}", 1);
     },
     XOF_UNDERSCORES, "{\"my_top\": {\"a_b\":1}}\n", "<my-top><a-b>1</a-b></my-top>"},
    {"attributes wait for the next element",
     [](xo_handle_t* h) {
         // Each attribute skips what writes no element: "b" passes over the list and lands on the
         // instance, and "value" passes over the display-only mtime and lands on the encoded one.
         xo_attr_h(h, "a", "%d", 1);
         xo_open_container_h(h, "d");
         xo_open_list_h(h, "e");
         xo_attr_h(h, "b", "%s", "x\"y<");
         xo_open_instance_h(h, "e");
         xo_attr_h(h, "value", "%ld", 1700000000L);
         xo_emit_h(h, "{d:mtime/%s} ", "Nov 14");
         xo_emit_h(h, "{en:mtime/%ld}", 1700000000L);
     },
     0, "{\"d\": {\"e\": [{\"mtime\":1700000000}]}}\n",
     "<d a=\"1\"><e b=\"x&quot;y&lt;\"><mtime value=\"1700000000\">1700000000</mtime></e></d>"},
    {"markers fence closes",
     [](xo_handle_t* h) {
         // The open marker keeps the close of "a" from reaching past it, so "x" stays in "b".
         // Closing the marker ends "b", which was opened inside it, and "y" goes into "a".
         xo_open_container_h(h, "a");
         xo_open_marker_h(h, "m");
         xo_open_container_h(h, "b");
         xo_close_container_h(h, "a");
         xo_emit_h(h, "{:x/%d}", 1);
         xo_close_marker_h(h, "m");
         xo_emit_h(h, "{:y/%d}", 2);
     },
     0, "{\"a\": {\"b\": {\"x\":1},\"y\":2}}\n", "<a><b><x>1</x></b><y>2</y></a>"},
};

// Found by GoogleTest when it prints a parameter, so failures show the case's name and not the
// bytes of the struct.
void PrintTo(const Layout& c, std::ostream* os) { *os << c.name; }

class Layouts : public testing::TestWithParam<Layout> { };

TEST_P(Layouts, JsonAndXml)
{
    const Layout& l = GetParam();
    std::string json = run(XO_STYLE_JSON, l.flags, l.body);
    EXPECT_EQ(json, l.json);
    // With these flags the JSON is a fragment such as "a":1, which jq cannot parse as a document.
    if (!(l.flags & (XOF_NO_TOP | XOF_NOT_FIRST))) {
        EXPECT_EQ(xotest::jq(json).rfind("jq rejected", 0), std::string::npos) << json;
    }
    if (l.xml != nullptr) {
        std::string xml = run(XO_STYLE_XML, l.flags, l.body);
        EXPECT_EQ(xml, l.xml);
        // Wrapped because several cases write more than one top-level element, or none.
        EXPECT_TRUE(xotest::xml_ok(xml, true)) << xml;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Layouts, testing::ValuesIn(layouts), xotest::param_name<Layout>);

TEST(Html, LinesAndFinish)
{
    Doc d(XO_STYLE_HTML, XOF_PRETTY);
    // The leading newline gives a line of its own with nothing in it. The second line has no
    // newline, so finish() has to close it.
    xo_emit_h(d.h, "\n{:a/%d}", 1);
    EXPECT_EQ(
        d.finish(),
        "<div class=\"line\">\n</div>\n<div class=\"line\">\n  <div class=\"data\" data-tag=\"a\">1</div>\n</div>\n");
}

TEST(Html, InfoKeysAndHumanize)
{
    static xo_info_t info[] = {{"name", "string", "File name"}, {"size", "number", "Size in bytes"}};
    Doc d(XO_STYLE_HTML, XOF_PRETTY | XOF_XPATH | XOF_INFO | XOF_KEYS | XOF_UNITS);
    xo_set_info(d.h, info, 2);
    xo_open_container_h(d.h, "d");
    xo_open_list_h(d.h, "e");
    xo_open_instance_h(d.h, "e");
    EXPECT_EQ(xo_emit_h(d.h, "{k:name/%s} {h:size/%u}{Uw:B}\n", "f1", 123456u), 0);
    std::string out = d.finish();
    // 123456 / 1024 is about 120.6, shown rounded as 121K, while data-number keeps the exact
    // value. The type and help text come from the info entry with the field's name.
    EXPECT_NE(out.find(R"(<div class="data" data-tag="size" data-units="B" data-xpath="/d/e[name = 'f1']/size" )"
                       R"(data-type="number" data-help="Size in bytes" data-number="123456">121K</div>)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<div class=\"padding\"> </div>\n</div>"), std::string::npos) << out;
}

TEST(Html, EncodeOnlyKeysQualifyXpaths)
{
    Doc d(XO_STYLE_HTML, XOF_XPATH);
    xo_open_container_h(d.h, "d");
    xo_open_instance_h(d.h, "e");
    // The encode-only key is not displayed but still qualifies the paths of the fields after it.
    // The display-only key adds no predicate, so "v" has just the one for id.
    xo_emit_h(d.h, "{ke:id/%d}{dk:name/%s}{:v/%d}", 5, "n", 1);
    EXPECT_EQ(d.finish(),
              "<div class=\"line\"><div class=\"data\" data-tag=\"name\" data-xpath=\"/d/e[id='5']/name\">n</div>"
              "<div class=\"data\" data-tag=\"v\" data-xpath=\"/d/e[id='5']/v\">1</div></div>");
}

TEST(Columns, CountedPerCall)
{
    Doc t(XO_STYLE_TEXT, XOF_COLUMNS);
    // The result is in display columns, not bytes: "Name: " takes 6 and the two wide characters
    // take 2 each, which gives 10. The later calls start again from zero.
    EXPECT_EQ(xo_emit_h(t.h, "{Lwc:Name}{:name/%s}\n", "\xe6\x97\xa5\xe6\x9c\xac"), 10);
    // The value is cut to 4 columns and the bar adds one; the encode-only field adds nothing.
    EXPECT_EQ(xo_emit_h(t.h, "{:a/%-4..4s}|{e:b/%s}", "123456", "hidden"), 5);
    // Shown as 118M, which is 4 columns.
    EXPECT_EQ(xo_emit_h(t.h, "{h:s/%u}", 123456789u), 4);
    Doc j(XO_STYLE_JSON, XOF_COLUMNS);
    xo_open_container_h(j.h, "c");
    // In JSON only the value counts, without label or quotes. The column limit in the next call
    // does not apply either, so all 6 characters count.
    EXPECT_EQ(xo_emit_h(j.h, "{Lwc:Name}{:name/%s}\n", "\xe6\x97\xa5\xe6\x9c\xac"), 4);
    EXPECT_EQ(xo_emit_h(j.h, "{:a/%-4..4s}", "123456"), 6);
    Doc plain(XO_STYLE_TEXT);
    EXPECT_EQ(xo_emit_h(plain.h, "{:a/%s}", "abc"), 0);
}

TEST(Colors, SequencesAndClasses)
{
    Doc t(XO_STYLE_TEXT, XOF_COLOR);
    xo_emit_h(t.h, "{C:fg-red,bold}x{C:no-bold}y{C:}{C:bg-blue}z{C:reset}");
    // Bold is turned off by a full reset, so the red still in effect is set again in the same
    // sequence.
    EXPECT_EQ(t.finish(), "\033[1;31mx\033[0;31my\033[0m\033[44mz\033[0m");
    Doc off(XO_STYLE_TEXT);
    xo_emit_h(off.h, "{C:fg-red}x{C:}");
    EXPECT_EQ(off.finish(), "x");
    Doc h(XO_STYLE_HTML, XOF_COLOR);
    xo_emit_h(h.h, "{C:bold,fg-red}{:a/%d}", 1);
    // In HTML the colors become classes on the element that follows.
    EXPECT_EQ(h.finish(),
              "<div class=\"line\"><div class=\"data effect-bold color-fg-red\" data-tag=\"a\">1</div></div>");
}

TEST(Messages, FollowTheStyle)
{
    Doc x(XO_STYLE_XML);
    xo_open_container_h(x.h, "top");
    // A message without a newline gets one, while the usage text below already ends in one and
    // gets no second.
    xo_message_hc(x.h, 0, "note %d", 1);
    xo_error_h(x.h, "usage: %s\n", "x");
    EXPECT_EQ(x.finish(), "<top><message>note 1\n</message><error><message>usage: x\n</message></error></top>");
    Doc j(XO_STYLE_JSON);
    xo_error_h(j.h, "usage: %s\n", "x");
    // JSON has no place for a plain message, so only the error appears in the output.
    xo_message_hc(j.h, 0, "ignored");
    EXPECT_EQ(j.finish(), "{\"error\": {\"message\":\"usage: x\\n\"}}\n");
    Doc t(XO_STYLE_TEXT);
    // A nonzero code appends the system's text for that error after a colon; the calls above pass
    // 0 and get none.
    xo_message_hc(t.h, EPERM, "cannot");
    EXPECT_EQ(t.finish(), "cannot: Operation not permitted\n");
}

} // namespace
