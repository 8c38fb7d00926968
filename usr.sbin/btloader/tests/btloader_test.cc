// btloader against an emulated adapter: every case checks the transfers
// that reached the device, byte for byte, against the firmware files it
// prepared, besides the program's output, errors and status.

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"
#include "usb_emulator.h"

using namespace harness;

namespace {

// The program's whole usage text, compared exactly, so a changed word in usage() has to be changed
// here as well.
const std::string USAGE = "Usage: btloader (-D) -d ugenX.Y (-f firmware path) (-I)\n"
                          "    -D: enable debugging\n"
                          "    -d: device to operate upon\n"
                          "    -f: firmware path, if not default\n"
                          "    -I: enable informational output\n";

// In decimal this is 822149120, the number the expected -I lines spell out. PATCH_NAME and
// SYSCFG_NAME carry the same value in hexadecimal, so the three have to change together.
constexpr uint32_t ROM = 0x31010000;
// The adapter's own build. A patch loads only if its trailer names a higher one, which is why the
// tests build theirs with BUILD + 1.
constexpr uint32_t BUILD = 10;
constexpr uint32_t RAM = 5;
const std::string PATCH_NAME = "ar3k/AthrBT_0x31010000.dfu";
const std::string SYSCFG_NAME = "ar3k/ramps_0x31010000_40.dfu"; // reference clock code 1

// Lowest byte first: 0x31010000 becomes the bytes 00 00 01 31, the order used both in the version
// record and in a patch trailer.
std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Built by length and not from a C string, so that state 0 is still one byte and not an empty
// reply.
std::string state_byte(uint8_t state) { return std::string(1, static_cast<char>(state)); }

// Three numbers of 4 bytes, the clock byte and 7 filler bytes make the 20 bytes the program asks
// for. The filler is not zero, so reading it by mistake would show up in a result.
std::string version_record(uint32_t rom, uint32_t build, uint32_t ram, uint8_t clock)
{
    return le32(rom) + le32(build) + le32(ram) + std::string(1, static_cast<char>(clock)) + std::string(7, '\x5a');
}

// Bytes that differ from chunk to chunk, so a chunk out of place shows.
std::string pattern(size_t size, unsigned seed)
{
    // The i * 31 part alone repeats after 256 bytes and would make all 4096-byte blocks alike. The
    // i / 4096 * 13 part shifts each block: with seed 1, byte 0 is 7 and byte 4096 is 20.
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((i * 31 + seed * 7 + i / 4096 * 13) & 0xff);
    return s;
}

// A patch file: a body and the trailer naming the versions it is made for.
std::string patch_file(size_t size, uint32_t rom, uint32_t build)
{
    // size has to be at least 8, since the subtraction is unsigned and would wrap. With exactly 8
    // the body is empty and the file is nothing but its trailer.
    return pattern(size - 8, 1) + le32(rom) + le32(build);
}

std::string digest(const std::string& data)
{
    static const char digits[] = "0123456789abcdef";
    // Up to 24 bytes are shown in full, so the 20-byte head of a download can be read in a failure
    // message. Longer data becomes a 64-bit FNV-1a hash, and empty data an empty string.
    if (data.size() <= 24) {
        std::string out;
        // The unsigned type matters: with a signed char, a byte of 0x80 or more would give a
        // negative index into digits.
        for (unsigned char c : data) {
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        return out;
    }
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : data)
        h = (h ^ c) * 1099511628211ull;
    char buf[32];
    snprintf(buf, sizeof buf, "fnv:%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// One transfer as a line: "in TYPE REQ VALUE INDEX LENGTH",
// "out TYPE REQ VALUE INDEX LENGTH DATA" or "bulk ENDPOINT LENGTH DATA".
std::string render(const UsbTransfer& t)
{
    char head[64];
    if (t.type == UsbTransfer::Type::bulk) {
        snprintf(head, sizeof head, "bulk %02x %u ", t.endpoint, t.length);
        return head + digest(t.data);
    }
    // The top bit of a USB request type gives the direction: 0xc0 reads from the device, 0x40
    // writes to it.
    bool in = t.request_type & 0x80;
    snprintf(head, sizeof head, "%s %02x %02x %x %x %u", in ? "in" : "out", t.request_type, t.request, t.value, t.index,
             t.length);
    // A read is shown by its requested length alone, without the data that came back. A short
    // reply therefore renders the same as a full one.
    return in ? std::string(head) : head + (" " + digest(t.data));
}

std::vector<std::string> rendered(const UsbDevice& dev)
{
    std::vector<std::string> out;
    for (const UsbTransfer& t : dev.log())
        out.push_back(render(t));
    return out;
}

using Stream = std::vector<std::string>;

// These four lines are what render() makes of the requests without a file: a 1-byte read, a
// 20-byte read and two writes with no data. They have to follow any change of its format.
const std::string GET_STATE = "in c0 05 0 0 1";
const std::string GET_VERSION = "in c0 09 0 0 20";
// The space at the end belongs here: render() puts it before the data, and the digest of no data
// is empty.
const std::string SET_NORMAL_MODE = "out 40 07 0 0 0 ";
const std::string SWITCH_PID = "out 40 0a 0 0 0 ";

// The download of a whole file: its first 20 bytes by control request, the
// rest in chunks of 4096 bytes on bulk endpoint 0x02.
Stream download(const std::string& file)
{
    // A file of 20 bytes or less fits in the control request, so head equals the file size and the
    // loop below adds no bulk transfer.
    size_t head = std::min<size_t>(20, file.size());
    Stream s = {"out 40 01 0 0 " + std::to_string(head) + " " + digest(file.substr(0, head))};
    // The chunks are counted from byte 20, not from the start of the file. For 4117 bytes the
    // offsets are 20 and 4116, and substr cuts the last chunk down to 1 byte.
    for (size_t off = head; off < file.size(); off += 4096) {
        std::string chunk = file.substr(off, 4096);
        s.push_back("bulk 02 " + std::to_string(chunk.size()) + " " + digest(chunk));
    }
    return s;
}

// Joins the expected parts in order, so a test can list a run step by step and put a whole
// download between single requests.
Stream concat(std::initializer_list<Stream> parts)
{
    Stream out;
    for (const Stream& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An adapter at bus 1, address 2 answering the state and version requests,
// and a firmware directory.
struct Adapter {
    UsbEmulator usb;
    // Refers to the device held by usb, so usb has to be declared first: it is then constructed
    // before dev is bound to it.
    UsbDevice& dev;
    TempDir fw;

    // By default this is an AR3012 from the program's table with bcdDevice 1, the case in which
    // the full load runs. From 2 on the program would leave it alone.
    explicit Adapter(UsbDeviceConfig config = {.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 1}, uint8_t state = 0,
                     std::string version = version_record(ROM, BUILD, RAM, 1))
        : dev(usb.add(config))
    {
        // The answers are set once and do not follow what the program sends. After a patch
        // download the state still reads as before, so the later steps decide on the value given
        // here.
        dev.on_control(0xC0, 5, UsbReply::bytes(state_byte(state)));
        dev.on_control(0xC0, 9, UsbReply::bytes(version));
        // The patch and configuration names both start with this directory, so it has to exist
        // before a test adds those files.
        fw.dir("ar3k");
    }

    // The -f goes at the end, where it overrides an earlier one. Pass false for with_dir when the
    // arguments must reach the program exactly as given, or when no -f is wanted.
    Result run(std::vector<std::string> args, bool with_dir = true)
    {
        if (with_dir) {
            args.push_back("-f");
            args.push_back(fw.path());
        }
        return harness::run(program("btloader"), args, {.env = usb.env(), .timeout = 30});
    }
};

} // namespace

TEST(Btloader, UsageErrorsTouchNoDevice)
{
    // Besides missing options and bad names, the cases hold the letters the option string knows
    // but the program refuses, and two errors for which getopt prints a line first. In one case a
    // good -d is followed by a bad one, which must still fail.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // clang-format off
    const Case cases[] = {
        {{}, USAGE},
        {{"-D", "-I"}, USAGE},
        {{"-h"}, USAGE},
        {{"-h", "-d", "ugen1.2"}, USAGE},
        {{"-d", "ugen1.2x"}, USAGE},
        {{"-d", "ugen1"}, USAGE},
        {{"-d", "ugen1."}, USAGE},
        {{"-d", "ugen.2"}, USAGE},
        {{"-d", "usb1.2"}, USAGE},
        {{"-d", "ugen+1.2"}, USAGE},
        {{"-d", "ugen1.-2"}, USAGE},
        {{"-d", " ugen1.2"}, USAGE},
        {{"-d", "ugen1.2", "-d", "ugen1"}, USAGE},
        {{"-m", "x", "-d", "ugen1.2"}, USAGE},
        {{"-d", "ugen1.2", "-p", "x"}, USAGE},
        {{"-v", "1", "-d", "ugen1.2"}, USAGE},
        {{"-x", "-d", "ugen1.2"}, "btloader: illegal option -- x\n" + USAGE},
        {{"-d"}, "btloader: option requires an argument -- d\n" + USAGE},
    };
    // clang-format on
    Adapter a;
    // One adapter serves all cases. It sits at ugen1.2, the name many of them use, so a command
    // line accepted by mistake would find it and open it.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Result r = a.run(c.args, false);
        EXPECT_EQ(r.status, 127);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // Checked once after the loop, the count covers all the cases together.
    EXPECT_EQ(a.dev.opens(), 0);
}

// Random device names: exactly those of the form ugenX.Y pass the parse
// (and then find no device in an empty test bed).
TEST(Btloader, RandomDeviceNames)
{
    UsbEmulator usb; // no devices: nothing real is ever reached
    // A fixed seed gives the same number sequence on each run, so a failing name comes up again.
    std::mt19937 random(17);
    const std::string alphabet = "ugen0123456789.+- x";
    const std::regex valid("ugen[0-9]+\\.[0-9]+");
    int accepted = 0;
    for (int i = 0; i < 150; i++) {
        // Two names in three start with the right prefix. With up to six random characters and,
        // half the time, a "number.number" tail, both valid names and near misses turn up.
        std::string name = random() % 3 ? "ugen" : "";
        for (size_t n = random() % 7; n > 0; n--)
            name += alphabet[random() % alphabet.size()];
        // Numbers go up to 299, past what 8 bits hold, since an oversized number is still a valid
        // name. After random digits the tail can still fit: "ugen12" plus "45.7" is ugen1245.7.
        if (random() % 2)
            name += std::to_string(random() % 300) + "." + std::to_string(random() % 300);
        // regex_match has to cover the whole string, like the parser, which accepts nothing after
        // the address.
        bool ok = std::regex_match(name, valid);
        Result r = run(program("btloader"), {"-d", name}, {.env = usb.env()});
        SCOPED_TRACE(name);
        // A valid name gets through the parse and fails at the lookup with 1, while a bad one ends
        // in usage with 127. The status alone tells how far the run came.
        EXPECT_EQ(r.status, ok ? 1 : 127);
        EXPECT_EQ(r.err, ok ? "main: device not found\n" : USAGE);
        accepted += ok;
    }
    // Guards the test itself: if nearly all names were invalid, the loop would say little about
    // the accepting side.
    EXPECT_GT(accepted, 10);
}

// With too few descriptors for the library's event handling, it cannot
// start; the message names the program as it was called.
TEST(Btloader, LibraryThatCannotStart)
{
    // The limit of 5 leaves descriptors 0 to 4, of which the standard streams normally take three.
    // No emulator is needed, since the run ends before it looks for a device.
    Result r =
        run(program("btloader"), {"-d", "ugen1.2"}, {.argv0 = "/some/where/btloader", .limits = {{RLIMIT_NOFILE, 5}}});
    // The same status as a usage error, although the arguments are good; only the message tells
    // the two apart.
    EXPECT_EQ(r.status, 127);
    EXPECT_EQ(r.out, "");
    // The code -99 is LIBUSB_ERROR_OTHER. The full path stands here because this message prints
    // argv[0] as it is, unlike the debugging lines.
    EXPECT_EQ(r.err, "/some/where/btloader: libusb_init failed: code -99\n");
}

TEST(Btloader, FindsTheDeviceByBusAndAddress)
{
    // The bus and address are those the program should arrive at after keeping the low 8 bits: 256
    // becomes 0, 259 becomes 3 and 263 becomes 7. Leading zeros change nothing.
    struct Case {
        std::string name;
        uint8_t bus, address;
        std::string debug_line;
    };
    // clang-format off
    const Case cases[] = {
        {"ugen0.3", 0, 3, "btloader: opening dev 0.3\n"},
        {"ugen256.3", 0, 3, "btloader: opening dev 0.3\n"},
        {"ugen3.7", 3, 7, "btloader: opening dev 3.7\n"},
        {"ugen259.263", 3, 7, "btloader: opening dev 3.7\n"},
        {"ugen0003.0007", 3, 7, "btloader: opening dev 3.7\n"},
        {"ugen1.2", 1, 2, "btloader: opening dev 1.2\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The older part, beside decoys on the same bus and at the same address.
        UsbEmulator usb;
        // Each decoy shares one of the two numbers with the target, so a lookup that compared only
        // the bus or only the address could pick the wrong device. They are added first and may
        // well be listed first.
        UsbDevice& decoy1 = usb.add({.bus = c.bus, .address = static_cast<uint8_t>(c.address + 1)});
        UsbDevice& decoy2 = usb.add({.bus = static_cast<uint8_t>(c.bus + 1), .address = c.address});
        UsbDevice& dev = usb.add({.bus = c.bus, .address = c.address});
        dev.on_control(0xC0, 5, UsbReply::bytes(state_byte(0)));
        dev.on_control(0xC0, 9, UsbReply::bytes(version_record(ROM, BUILD, RAM, 0)));
        TempDir fw;
        // 30 bytes split into the 20 of the control request and one bulk chunk of 10, which is the
        // "10 bytes, offset 20" line below.
        std::string file = pattern(30, 2);
        fw.file("ath3k-1.fw", file);
        Result r = run(program("btloader"), {"-D", "-d", c.name, "-f", fw.path()}, {.env = usb.env()});
        EXPECT_EQ(r.status, 0);
        // The debugging line shows the reduced numbers, not the text of the option. No
        // found-AR3012 line may appear, as the default ids are not in the table.
        EXPECT_EQ(r.err, c.debug_line + "main: state=0x00\nath3k_init_firmware: loading ath3k-1.fw\n" +
                             "ath3k_load_fwfile: file=" + fw.path() + "/ath3k-1.fw, size=30\n" +
                             "ath3k_load_fwfile: transferring 10 bytes, offset 20\n");
        EXPECT_EQ(rendered(dev), concat({{GET_STATE, GET_VERSION}, download(file)}));
        EXPECT_EQ(decoy1.opens() + decoy2.opens(), 0);
    }
}

TEST(Btloader, LookupAndOpenFailures)
{
    Adapter a;
    // The first two names each have one number right and one wrong. The two with a zero check that
    // 0 is compared like other numbers and does not match just anything.
    for (const char* name : {"ugen1.3", "ugen2.2", "ugen0.2", "ugen1.0"}) {
        Result r = a.run({"-d", name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "main: device not found\n");
    }
    EXPECT_EQ(a.dev.opens(), 0);
    // The debugging line names the program by the last part of its name.
    Result named = run(program("btloader"), {"-D", "-d", "ugen1.3"}, {.env = a.usb.env(), .argv0 = "/x/y/loader"});
    // The program was started as /x/y/loader, and the message says only "loader".
    EXPECT_EQ(named.status, 1);
    EXPECT_EQ(named.err, "loader: opening dev 1.3\nmain: device not found\n");

    // Listed, but its node cannot be opened. The library, at the debug
    // level the program sets, tells why in lines of its own before ours.
    auto ends_with = [](const std::string& text, const std::string& end) {
        // The size is compared first, because the unsigned subtraction would wrap for a text
        // shorter than the ending.
        return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
    };
    Adapter closed({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 1, .openable = false});
    Result r = closed.run({"-d", "ugen1.2"});
    EXPECT_EQ(r.status, 1);
    // rfind with position 0 looks only at the start of the text, so this asks whether the output
    // begins with the found line.
    EXPECT_EQ(r.err.rfind("ath3k_is_3012: found AR3012\n", 0), 0u) << r.err;
    // The code -4 is LIBUSB_ERROR_NO_DEVICE. The newline at the front of the expected ending makes
    // sure the message is a line of its own.
    EXPECT_TRUE(ends_with(r.err, "\nmain: libusb_open() failed: code -4\n")) << r.err;
    // The same failure for a device outside the AR3012 table, which takes the other path up to the
    // open.
    Adapter other(UsbDeviceConfig{.openable = false});
    r = other.run({"-d", "ugen1.2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(ends_with(r.err, "\nmain: libusb_open() failed: code -4\n")) << r.err;
    // An AR3012 that is left alone is not even opened.
    Adapter left({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 2, .openable = false});
    r = left.run({"-d", "ugen1.2"});
    // Status 0 although the node cannot be opened: the bcdDevice check returns before libusb_open
    // is tried.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\n");
}

TEST(Btloader, EveryAr3012WithBcdDevice2IsLeftAlone)
{
    // clang-format off
    const uint16_t ids[][2] = {
        {0x0489, 0xe04e}, {0x0489, 0xe04d}, {0x0489, 0xe056}, {0x0489, 0xe057}, {0x0489, 0xe05f}, {0x04c5, 0x1330},
        {0x04ca, 0x3004}, {0x04ca, 0x3005}, {0x04ca, 0x3006}, {0x04ca, 0x3008}, {0x04ca, 0x300b}, {0x0930, 0x0219},
        {0x0930, 0x0220}, {0x0b05, 0x17d0}, {0x0cf3, 0x0036}, {0x0cf3, 0x3004}, {0x0cf3, 0x3005}, {0x0cf3, 0x3008},
        {0x0cf3, 0x311d}, {0x0cf3, 0x311e}, {0x0cf3, 0x311f}, {0x0cf3, 0x3121}, {0x0cf3, 0x817a}, {0x0cf3, 0xe004},
        {0x0cf3, 0xe005}, {0x0cf3, 0xe003}, {0x13d3, 0x3362}, {0x13d3, 0x3375}, {0x13d3, 0x3393}, {0x13d3, 0x3402},
        {0x0489, 0xe036}, {0x0489, 0xe03c},
    };
    // clang-format on
    for (const auto& id : ids) {
        // Hexadecimal, so that a failing pair can be looked up in the table as it is written
        // there.
        SCOPED_TRACE(testing::Message() << std::hex << id[0] << ":" << id[1]);
        // The ids are copied from the program's table. If an entry were lost there, the adapter
        // would be taken for the older part and opened, and the checks below would fail.
        Adapter a({.vendor = id[0], .product = id[1], .bcd_device = 2});
        Result r = a.run({"-D", "-d", "ugen1.2"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "btloader: opening dev 1.2\nath3k_is_3012: found AR3012\nmain: AR3012; bcdDevice=2, exiting\n");
        // Neither opened nor sent anything: the decision rests on the device descriptor alone.
        EXPECT_EQ(a.dev.opens(), 0);
        EXPECT_TRUE(a.dev.log().empty());
    }
    // Without -D only the found line; a larger bcdDevice is left alone too.
    Adapter a({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 0x0100});
    // 0x0100 is 256, so the check has to be "2 or more" and not "equal to 2".
    Result r = a.run({"-d", "ugen1.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\n");
    EXPECT_EQ(a.dev.opens(), 0);
}

TEST(Btloader, OtherDevicesGetTheSingleFileWhateverTheirBcdDevice)
{
    // The values lie on both sides of 2. The limit applies only to devices in the table, so here
    // even 0xffff gets its file.
    for (uint16_t bcd : {0x0001, 0x0002, 0xffff}) {
        // Near neighbours of table entries are not AR3012 adapters.
        Adapter a({.vendor = 0x0cf3, .product = 0x3003, .bcd_device = bcd});
        // 21 bytes is the smallest size that needs a bulk transfer: 20 in the control request and
        // 1 after it.
        std::string file = pattern(21, 3);
        a.fw.file("ath3k-1.fw", file);
        // Options end at the first operand; operands are ignored.
        Result r =
            run(program("btloader"), {"-f", a.fw.path(), "-d", "ugen1.2", "operand", "-D"}, {.env = a.usb.env()});
        EXPECT_EQ(r.status, 0);
        // The -D after the operand must not count, or debugging lines would appear here.
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(rendered(a.dev), concat({{GET_STATE, GET_VERSION}, download(file)}));
    }
}

TEST(Btloader, LoadsAnAr3012)
{
    Adapter a; // state 0: no patch yet, not in normal mode
    // 4117 bytes give the control request, one full chunk and a last chunk of 1 byte. Build 11 is
    // above the adapter's 10, so the patch is accepted.
    std::string patch = patch_file(20 + 4096 + 1, ROM, BUILD + 1);
    std::string syscfg = pattern(21, 4);
    a.fw.file(PATCH_NAME, patch);
    a.fw.file(SYSCFG_NAME, syscfg);
    // A file for a different clock must not be taken.
    a.fw.file("ar3k/ramps_0x31010000_26.dfu", pattern(5, 5));
    std::string dir = a.fw.path();

    Result r = a.run({"-D", "-I", "-d", "ugen1.2"});
    EXPECT_EQ(r.status, 0);
    // 0x31010000 prints as 822149120. The patch line comes from its trailer, and its build_ver=11
    // is BUILD + 1.
    EXPECT_EQ(r.out, "ROM version: 822149120, build version: 10, ram version: 5, ref clock=1\n"
                     "ath3k_load_patch: file " +
                         dir + "/" + PATCH_NAME + ": rom_ver=822149120, build_ver=11\n" +
                         "ath3k_load_syscfg: syscfg file = " + dir + "/" + SYSCFG_NAME + "\n");
    EXPECT_EQ(r.err, "btloader: opening dev 1.2\nath3k_is_3012: found AR3012\nmain: state=0x00\n"
                     "ath3k_load_fwfile: file=" +
                         dir + "/" + PATCH_NAME + ", size=4117\n" +
                         "ath3k_load_fwfile: transferring 4096 bytes, offset 20\n"
                         "ath3k_load_fwfile: transferring 1 bytes, offset 4116\n"
                         "ath3k_load_fwfile: file=" +
                         dir + "/" + SYSCFG_NAME + ", size=21\n" +
                         "ath3k_load_fwfile: transferring 1 bytes, offset 20\n");
    // The first two requests are made by main. The patch step and the configuration step each read
    // state and version again, and the normal-mode step reads the state once more before it
    // writes.
    EXPECT_EQ(rendered(a.dev), concat({{GET_STATE, GET_VERSION},
                                       {GET_STATE, GET_VERSION},
                                       download(patch),
                                       {GET_STATE, GET_VERSION},
                                       download(syscfg),
                                       {GET_STATE, SET_NORMAL_MODE, SWITCH_PID}}));

    // The bytes sent are the files, in order, trailer included.
    std::string sent;
    // Requests that carry no payload add nothing, so what remains is the two files back to back.
    // This checks the content without download(), which builds the expected transfers above.
    for (const UsbTransfer& t : a.dev.log())
        sent += t.data;
    EXPECT_EQ(sent, patch + syscfg);

    // Informational lines that cannot be written make a failure, after
    // the same load.
    Adapter full;
    full.fw.file(PATCH_NAME, patch);
    full.fw.file(SYSCFG_NAME, syscfg);
    // Writes to /dev/full fail with "No space left on device", so the -I lines cannot get out.
    r = run(program("btloader"), {"-I", "-d", "ugen1.2", "-f", full.fw.path()},
            {.env = full.usb.env(), .stdout_file = "/dev/full"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\nbtloader: stdout: No space left on device\n");
    // The lost output may change only the status, not the transfers: the adapter gets the same
    // load.
    EXPECT_EQ(rendered(full.dev), rendered(a.dev));

    // Quietly, the same requests and no messages.
    Adapter quiet;
    quiet.fw.file(PATCH_NAME, patch);
    quiet.fw.file(SYSCFG_NAME, syscfg);
    r = quiet.run({"-d", "ugen1.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\n");
    // -D and -I only add messages, so the transfers have to match those of the talkative run.
    EXPECT_EQ(rendered(quiet.dev), rendered(a.dev));
}

TEST(Btloader, FileSizesSplitIntoControlAndBulkChunks)
{
    // The sizes sit at the edges: 1, 19 and 20 need no bulk transfer, 21 needs a single byte, 4116
    // fills one chunk exactly, 4117 starts a second, and 12313 makes three full chunks and one of
    // 5.
    for (size_t size : {1, 19, 20, 21, 4116, 4117, 20 + 3 * 4096 + 5}) {
        SCOPED_TRACE(size);
        // The default ids are outside the AR3012 table, so a single file is sent and no version
        // trailer is looked at. That allows sizes below 8.
        Adapter a(UsbDeviceConfig{});
        std::string file = pattern(size, static_cast<unsigned>(size));
        a.fw.file("ath3k-1.fw", file);
        Result r = a.run({"-d", "ugen1.2"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(rendered(a.dev), concat({{GET_STATE, GET_VERSION}, download(file)}));
    }
}

TEST(Btloader, ReferenceClockNamesTheSystemConfiguration)
{
    // Codes 0, 1 and 2 choose the endings 26, 40 and 19, and the two others tried, 3 and 7, both
    // fall back to 0. The ROM version 0xabcd is padded to eight hexadecimal digits in the name.
    struct Case {
        uint8_t code;
        std::string name;
    };
    const Case cases[] = {
        {0, "ar3k/ramps_0x0000abcd_26.dfu"}, {1, "ar3k/ramps_0x0000abcd_40.dfu"}, {2, "ar3k/ramps_0x0000abcd_19.dfu"},
        {3, "ar3k/ramps_0x0000abcd_0.dfu"},  {7, "ar3k/ramps_0x0000abcd_0.dfu"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The patch is already in: the load goes straight to the configuration.
        Adapter a({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 1}, 0x80, version_record(0xabcd, 1, 2, c.code));
        std::string syscfg = pattern(40, c.code);
        a.fw.file(c.name, syscfg);
        Result r = a.run({"-I", "-d", "ugen1.2"});
        EXPECT_EQ(r.status, 0);
        // 43981 is 0xabcd in decimal; the same number stands in the file name as 0000abcd.
        EXPECT_EQ(r.out, "ROM version: 43981, build version: 1, ram version: 2, ref clock=" + std::to_string(c.code) +
                             "\nath3k_load_patch: Patch already downloaded\n"
                             "ath3k_load_syscfg: syscfg file = " +
                             a.fw.path() + "/" + c.name + "\n");
        EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\n");
        // With the patch already in, that step reads the state and stops, without a version
        // request. Hence two state reads in a row before the version is read for the
        // configuration.
        EXPECT_EQ(rendered(a.dev), concat({{GET_STATE, GET_VERSION, GET_STATE, GET_STATE, GET_VERSION},
                                           download(syscfg),
                                           {GET_STATE, SET_NORMAL_MODE, SWITCH_PID}}));
    }
}

TEST(Btloader, StateDecidesWhichStepsSendAnything)
{
    // Two parts of the byte count on their own. Bit 0x80 means the patch is in, and the low six
    // bits equal to 0x0e mean normal mode. So 0x4e & 0x3f = 0x0e is normal mode without the patch,
    // and 0xce is both.
    struct Case {
        uint8_t state;
        bool patch;       // the patch is sent
        bool normal_mode; // the set-normal-mode request is sent
        std::string out;  // with -I
        std::string err;  // with -D, after the common lines
    };
    const std::string already = "ath3k_load_patch: Patch already downloaded\n";
    const std::string normal = "ath3k_set_normal_mode: firmware is already in normal mode\n";
    // clang-format off
    const Case cases[] = {
        {0x00, true, true, "", ""},
        {0x0d, true, true, "", ""},
        {0x4e, true, false, "", normal},   // the low six bits count
        {0x0e, true, false, "", normal},
        {0x80, false, true, already, ""},
        {0x8e, false, false, already, normal},
        {0xce, false, false, already, normal},
    };
    // clang-format on
    std::string patch = patch_file(100, ROM, BUILD + 1);
    // 30 bytes, so the configuration always shows as one bulk chunk of 10. The patch of 100 bytes
    // likewise gives one chunk of 80.
    std::string syscfg = pattern(30, 6);
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        Adapter a({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 1}, c.state);
        a.fw.file(PATCH_NAME, patch);
        a.fw.file(SYSCFG_NAME, syscfg);
        Result r = a.run({"-d", "ugen1.2", "-I", "-D"});
        EXPECT_EQ(r.status, 0);
        std::string dir = a.fw.path();
        // The patch step prints one line in either case, the file's versions or the note that the
        // patch is already there, and the configuration line follows it.
        std::string out =
            "ROM version: 822149120, build version: 10, ram version: 5, ref clock=1\n" +
            (c.patch ? "ath3k_load_patch: file " + dir + "/" + PATCH_NAME + ": rom_ver=822149120, build_ver=11\n"
                     : c.out) +
            "ath3k_load_syscfg: syscfg file = " + dir + "/" + SYSCFG_NAME + "\n";
        EXPECT_EQ(r.out, out);
        char state_line[32];
        snprintf(state_line, sizeof state_line, "main: state=0x%02x\n", c.state);
        // The order follows the run: main's lines first, then the downloads, and the normal-mode
        // message last, as that step comes after both files.
        std::string err = "btloader: opening dev 1.2\nath3k_is_3012: found AR3012\n" + std::string(state_line);
        if (c.patch)
            err += "ath3k_load_fwfile: file=" + dir + "/" + PATCH_NAME + ", size=100\n" +
                   "ath3k_load_fwfile: transferring 80 bytes, offset 20\n";
        err += "ath3k_load_fwfile: file=" + dir + "/" + SYSCFG_NAME + ", size=30\n" +
               "ath3k_load_fwfile: transferring 10 bytes, offset 20\n" + c.err;
        EXPECT_EQ(r.err, err);
        // These three requests are common to all states: main's two and the state read that opens
        // the patch step. Only if the patch is missing does a version read and its download
        // follow.
        Stream expected = {GET_STATE, GET_VERSION, GET_STATE};
        if (c.patch)
            expected = concat({expected, {GET_VERSION}, download(patch)});
        expected = concat({expected, {GET_STATE, GET_VERSION}, download(syscfg), {GET_STATE}});
        if (c.normal_mode)
            expected.push_back(SET_NORMAL_MODE);
        // The switch is sent for each state, even when the normal-mode request before it was
        // skipped.
        expected.push_back(SWITCH_PID);
        EXPECT_EQ(rendered(a.dev), expected);
    }
}

TEST(Btloader, PatchVersionsDecideTheLoad)
{
    // A patch loads if its ROM version equals the adapter's and its build is higher. In a signed
    // comparison 0x80000000 would be negative and come out below 0x7fffffff, so the last two cases
    // would swap their results.
    struct Case {
        uint32_t adapter_build;
        uint32_t patch_rom, patch_build;
        bool loaded;
    };
    // clang-format off
    const Case cases[] = {
        {10, ROM, 11, true},
        {10, ROM, 10, false},             // the same build
        {10, ROM, 9, false},              // an older build
        {10, ROM + 1, 11, false},         // made for another ROM
        {0x7fffffff, ROM, 0x80000000, true}, // compared unsigned
        {0x80000000, ROM, 0x7fffffff, false},
    };
    // clang-format on
    std::string syscfg = pattern(25, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.adapter_build << " " << c.patch_rom << " " << c.patch_build);
        Adapter a({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 1}, 0x00,
                  version_record(ROM, c.adapter_build, RAM, 1));
        // The file keeps the name made from ROM even when its trailer says ROM + 1. The program
        // finds the file by name, so it is the trailer that has to stop the load.
        std::string patch = patch_file(64, c.patch_rom, c.patch_build);
        a.fw.file(PATCH_NAME, patch);
        a.fw.file(SYSCFG_NAME, syscfg);
        Result r = a.run({"-D", "-d", "ugen1.2"});
        // 0 for a refused patch as well, since a failed load step does not reach the exit status.
        EXPECT_EQ(r.status, 0);
        if (c.loaded) {
            EXPECT_EQ(rendered(a.dev), concat({{GET_STATE, GET_VERSION, GET_STATE, GET_VERSION},
                                               download(patch),
                                               {GET_STATE, GET_VERSION},
                                               download(syscfg),
                                               {GET_STATE, SET_NORMAL_MODE, SWITCH_PID}}));
        } else {
            // The refusal comes before the first byte is sent, and the configuration, the mode
            // change and the switch are not tried either.
            EXPECT_EQ(rendered(a.dev), (Stream{GET_STATE, GET_VERSION, GET_STATE, GET_VERSION}));
            EXPECT_NE(r.err.find("\nPatch file version mismatch!\nLoading patch file failed\n"), std::string::npos)
                << r.err;
        }
    }
    // Without -D the mismatch itself is not reported.
    Adapter a;
    // The patch has the same build as the adapter, 10 against 10, so it is refused.
    a.fw.file(PATCH_NAME, patch_file(64, ROM, BUILD));
    Result r = a.run({"-d", "ugen1.2"});
    EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\nLoading patch file failed\n");
}

TEST(Btloader, DefaultFirmwareDirectoryAndTheLastF)
{
    // The files have to appear under the system's firmware directory within the sandbox, and the
    // test is skipped where it does not run as root.
    SKIP_UNLESS_ROOT();
    const std::string dir = BTLOADER_FIRMWARE_DIR;
    Sandbox box;
    std::string patch = patch_file(30, ROM, BUILD + 1);
    std::string syscfg = pattern(22, 8);
    // dir already ends in a slash, so the name is appended directly. The program adds a slash of
    // its own.
    box.place_file(dir + PATCH_NAME, patch);
    box.place_file(dir + SYSCFG_NAME, syscfg);

    Adapter a;
    // Called directly and not through Adapter::run, which would add the -f that this case must
    // leave out.
    Result r = run(program("btloader"), {"-I", "-d", "ugen1.2"}, {.env = a.usb.env(), .sandbox = &box});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\n");
    // The default directory ends in a slash: the names hold a doubled one.
    EXPECT_EQ(r.out, "ROM version: 822149120, build version: 10, ram version: 5, ref clock=1\n"
                     "ath3k_load_patch: file " +
                         dir + "/" + PATCH_NAME + ": rom_ver=822149120, build_ver=11\n" +
                         "ath3k_load_syscfg: syscfg file = " + dir + "/" + SYSCFG_NAME + "\n");
    Stream full = concat({{GET_STATE, GET_VERSION, GET_STATE, GET_VERSION},
                          download(patch),
                          {GET_STATE, GET_VERSION},
                          download(syscfg),
                          {GET_STATE, SET_NORMAL_MODE, SWITCH_PID}});
    EXPECT_EQ(rendered(a.dev), full);

    // -f given twice: the last one counts.
    Adapter b;
    // Holds no files, so if the first -f counted, the load would stop at the missing patch and
    // full would not be reached.
    TempDir empty;
    r = run(program("btloader"), {"-d", "ugen1.2", "-f", empty.path(), "-f", dir},
            {.env = b.usb.env(), .sandbox = &box});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\n");
    EXPECT_EQ(rendered(b.dev), full);
}

// Faults at each transfer of a full AR3012 load. The transfers, by index:
// 0 state, 1 version (main); 2 state, 3 version, 4 download start, 5 and 6
// bulk chunks (patch); 7 state, 8 version, 9 download start, 10 bulk chunk
// (system configuration); 11 state, 12 set normal mode; 13 switch.
TEST(Btloader, DeviceFaultsAtEachStep)
{
    // index counts transfers from 0, so a fault that ends the run leaves index + 1 transfers in
    // the log. A run that carries on past the fault, as with index 7, shows all 14.
    struct Case {
        size_t index;
        UsbReply reply;
        std::vector<std::string> args;
        std::string err; // after the found-AR3012 line
        // 1 for a fault in main's own two requests, 0 for one inside the load, which is only
        // reported on stderr.
        int status;
        size_t sent; // transfers that reached the device
    };
    // The numbers after these texts are libusb's codes: -1 input/output error, -4 no device, -7
    // timeout, -9 stalled pipe. Short replies have no code, so for state and version only main's
    // message or the step's message appears.
    const std::string state_failed = "ath3k_get_state: libusb_control_transfer() failed: code=";
    const std::string version_failed = "ath3k_get_version: libusb_control_transfer() failed: code=";
    const std::string gone = "No such device (it may have been disconnected)";
    // clang-format off
    const Case cases[] = {
        {0, UsbReply::stall(), {}, state_failed + "-9\nmain: ath3k_get_state() failed!\n", 1, 1},
        {0, UsbReply::bytes(""), {}, "main: ath3k_get_state() failed!\n", 1, 1},
        {0, UsbReply::disconnect(), {}, state_failed + "-4\nmain: ath3k_get_state() failed!\n", 1, 1},
        {1, UsbReply::stall(), {}, version_failed + "-9\nmain: ath3k_get_version() failed!\n", 1, 2},
        {1, UsbReply::bytes(std::string(19, '\1')), {}, "main: ath3k_get_version() failed!\n", 1, 2},
        {1, UsbReply::error(), {}, version_failed + "-1\nmain: ath3k_get_version() failed!\n", 1, 2},
        {1, UsbReply::timeout(), {}, version_failed + "-7\nmain: ath3k_get_version() failed!\n", 1, 2},
        {2, UsbReply::stall(), {}, state_failed + "-9\nLoading patch file failed\n", 0, 3},
        {2, UsbReply::bytes(""), {}, "Loading patch file failed\n", 0, 3},
        {3, UsbReply::stall(), {}, version_failed + "-9\nLoading patch file failed\n", 0, 4},
        {3, UsbReply::bytes(std::string(12, '\0')), {}, "Loading patch file failed\n", 0, 4},
        {4, UsbReply::stall(), {}, "Can't switch to config mode; ret=-9\nLoading patch file failed\n", 0, 5},
        {4, UsbReply::accept(10), {}, "Can't switch to config mode; ret=10\nLoading patch file failed\n", 0, 5},
        {4, UsbReply::disconnect(), {}, "Can't switch to config mode; ret=-4\nLoading patch file failed\n", 0, 5},
        {5, UsbReply::stall(), {}, "Can't load firmware: err=Pipe error, size=4096\nLoading patch file failed\n", 0, 6},
        {5, UsbReply::accept(4095), {}, "Can't load firmware: err=Success, size=4096\nLoading patch file failed\n", 0, 6},
        {5, UsbReply::error(), {}, "Can't load firmware: err=Input/Output Error, size=4096\nLoading patch file failed\n", 0, 6},
        {5, UsbReply::timeout(), {}, "Can't load firmware: err=Operation timed out, size=4096\nLoading patch file failed\n", 0, 6},
        {5, UsbReply::disconnect(), {}, "Can't load firmware: err=" + gone + ", size=4096\nLoading patch file failed\n", 0, 6},
        {6, UsbReply::accept(0), {}, "Can't load firmware: err=Success, size=1\nLoading patch file failed\n", 0, 7},
        // The configuration step reads the state but does not need it.
        {7, UsbReply::stall(), {}, state_failed + "-9\n", 0, 14},
        {8, UsbReply::stall(), {}, version_failed + "-9\nLoading sysconfig file failed\n", 0, 9},
        {9, UsbReply::stall(), {}, "Can't switch to config mode; ret=-9\nLoading sysconfig file failed\n", 0, 10},
        {10, UsbReply::disconnect(), {}, "Can't load firmware: err=" + gone + ", size=1\nLoading sysconfig file failed\n", 0, 11},
        {11, UsbReply::stall(), {}, state_failed + "-9\nSet normal mode failed\n", 0, 12},
        {12, UsbReply::stall(), {}, "ath3k_set_normal_mode: libusb_control_transfer() failed: code=-9\nSet normal mode failed\n", 0, 13},
        {12, UsbReply::disconnect(), {}, "ath3k_set_normal_mode: libusb_control_transfer() failed: code=-4\nSet normal mode failed\n", 0, 13},
        // A failed switch is reported only with -D.
        {13, UsbReply::stall(), {}, "", 0, 14},
        {13, UsbReply::disconnect(), {"-D"}, "ath3k_switch_pid: libusb_control_transfer() failed: code=-4\n", 0, 14},
    };
    // clang-format on
    std::string patch = patch_file(20 + 4096 + 1, ROM, BUILD + 1);
    std::string syscfg = pattern(21, 4);
    // The undisturbed load of 14 transfers, numbered as in the list above; the cases compare
    // against a leading part of it.
    const Stream full = concat({{GET_STATE, GET_VERSION, GET_STATE, GET_VERSION},
                                download(patch),
                                {GET_STATE, GET_VERSION},
                                download(syscfg),
                                {GET_STATE, SET_NORMAL_MODE, SWITCH_PID}});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "transfer " << c.index << ": " << c.err);
        Adapter a;
        a.fw.file(PATCH_NAME, patch);
        a.fw.file(SYSCFG_NAME, syscfg);
        // Replaces the answer to this one transfer, while the others keep the replies set up by
        // Adapter.
        a.dev.on_transfer(c.index, c.reply);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", "ugen1.2"});
        Result r = a.run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        if (c.args.empty()) {
            EXPECT_EQ(r.err, "ath3k_is_3012: found AR3012\n" + c.err);
        } else { // after the debugging lines
            EXPECT_GT(r.err.size(), c.err.size());
            // With -D the debugging lines come first, so only the end of the output is compared.
            // The min keeps the start position from wrapping if the output is shorter than
            // expected.
            EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), c.err.size())), c.err) << r.err;
        }
        // A faulted transfer still counts as sent, so the slice includes it and checks that
        // nothing follows where the load must stop.
        EXPECT_EQ(rendered(a.dev), Stream(full.begin(), full.begin() + static_cast<long>(c.sent)));
        // Every transfer has a one-second limit: a fault never waits for the
        // harness's 30-second kill, however loaded the machine.
        EXPECT_FALSE(r.timed_out);
        // Well above the one-second limit of a single transfer, to allow for a slow machine, and
        // still below the 30 seconds after which the harness stops the program.
        EXPECT_LT(r.seconds, 20);
    }
}

TEST(Btloader, FirmwareFileFaults)
{
    // The faults are in the files, not in the device, so the status is 0 throughout and the
    // message and transfers tell the cases apart.
    struct Case {
        const char* what;
        bool ar3012;
        std::function<void(const TempDir&)> make; // the firmware files
        std::vector<std::string> args;
        std::string err; // "DIR" stands for the firmware directory
        Stream sent;     // after the state and version requests of main
    };
    // Returns a function that writes one file later, once the case's directory exists. It captures
    // name and content by value, because both parameters are gone by the time it is called.
    auto file = [](std::string name, std::string content) {
        return [name, content](const TempDir& fw) { fw.file(name, content); };
    };
    // The directory differs for each adapter, so DIR holds its place until the case runs and the
    // loop below fills in the path.
    const std::string open_failed = "btloader: ath3k_fw_read: open: DIR/";
    const std::string noent = ": No such file or directory\n";
    const Stream patch_state = {GET_STATE, GET_VERSION};
    // Also present in the cases with a missing patch, which shows that the configuration is not
    // sent on its own when the patch step fails.
    std::string syscfg = pattern(21, 9);
    // clang-format off
    const Case cases[] = {
        {"missing patch", true, file(SYSCFG_NAME, syscfg), {},
         open_failed + PATCH_NAME + noent + "Loading patch file failed\n", patch_state},
        {"missing patch, -D", true, file(SYSCFG_NAME, syscfg), {"-D"},
         open_failed + PATCH_NAME + noent + "ath3k_load_patch: ath3k_fw_read() failed\nLoading patch file failed\n", patch_state},
        {"patch shorter than its trailer", true, file(PATCH_NAME, std::string(7, '\1')), {},
         "ath3k_load_patch: file DIR/" + PATCH_NAME + ": 7 bytes, too short for the version trailer\n"
         "Loading patch file failed\n", patch_state},
        {"empty patch", true, file(PATCH_NAME, ""), {},
         "ath3k_fw_read: DIR/" + PATCH_NAME + ": empty file\nLoading patch file failed\n", patch_state},
        {"missing configuration", true, file(PATCH_NAME, patch_file(8, ROM, BUILD + 1)), {},
         open_failed + SYSCFG_NAME + noent + "ath3k_load_syscfg: ath3k_fw_read() failed\nLoading sysconfig file failed\n",
         concat({patch_state, download(patch_file(8, ROM, BUILD + 1)), {GET_STATE, GET_VERSION}})},
        {"missing file", false, [](const TempDir&) {}, {},
         open_failed + "ath3k-1.fw" + noent + "ath3k_init_firmware: ath3k_fw_read() failed\n", {}},
        {"empty file", false, file("ath3k-1.fw", ""), {},
         "ath3k_fw_read: DIR/ath3k-1.fw: empty file\nath3k_init_firmware: ath3k_fw_read() failed\n", {}},
        {"directory", false, [](const TempDir& fw) { fw.dir("ath3k-1.fw"); }, {},
         "btloader: ath3k_fw_read: read: Is a directory\nath3k_init_firmware: ath3k_fw_read() failed\n", {}},
        {"named pipe", false, [](const TempDir& fw) { mkfifo((fw / "ath3k-1.fw").c_str(), 0644); }, {},
         "ath3k_fw_read: DIR/ath3k-1.fw: empty file\nath3k_init_firmware: ath3k_fw_read() failed\n", {}},
        {"too large", false,
         [](const TempDir& fw) {
             std::string p = fw.file("ath3k-1.fw");
             // 0x80000000 is 2147483648, one more than the int32_t length of an image can hold.
             // truncate sets the size without writing the data. A fatal assertion may stand here
             // because the function returns nothing.
             ASSERT_EQ(truncate(p.c_str(), 0x80000000LL), 0);
         }, {},
         "ath3k_fw_read: DIR/ath3k-1.fw: file too large (2147483648 bytes)\nath3k_init_firmware: ath3k_fw_read() failed\n", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // bcd_device is left at its default, which has to stay below 2, or the program would leave
        // the AR3012 alone and no file would be read.
        Adapter a(c.ar3012 ? UsbDeviceConfig{.vendor = 0x0cf3, .product = 0x3004} : UsbDeviceConfig{});
        c.make(a.fw);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", "ugen1.2"});
        Result r = a.run(args);
        EXPECT_EQ(r.status, 0);
        std::string err = c.err;
        // Each pass searches from the start again, so the loop ends only because the path put in
        // does not itself contain "DIR".
        for (size_t at; (at = err.find("DIR")) != std::string::npos;)
            err.replace(at, 3, a.fw.path());
        std::string prefix = c.ar3012 ? "ath3k_is_3012: found AR3012\n" : "";
        // With -D the opening line comes before the found line and the state line after it, so the
        // prefix is built around the latter.
        if (!c.args.empty())
            prefix = "btloader: opening dev 1.2\n" + prefix + "main: state=0x00\n";
        EXPECT_EQ(r.err, prefix + err);
        // main's two requests go out before a file is opened, so they are expected even where
        // c.sent is empty.
        EXPECT_EQ(rendered(a.dev), concat({{GET_STATE, GET_VERSION}, c.sent}));
    }
}

// A file whose read returns less than its size says: sysfs attributes
// report a size of a page and hold a few bytes.
TEST(Btloader, ShortReadOfTheFirmwareFile)
{
    std::string source;
    size_t length = 0;
    // Which of these exist and can be read depends on the kernel and its settings, so the first
    // that fits is taken.
    for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                                  "/sys/kernel/kexec_loaded", "/sys/power/state", "/sys/kernel/rcu_expedited"}) {
        struct stat sb;
        // The page-sized status is the point: the program expects 4096 bytes from it and gets
        // fewer.
        if (stat(candidate, &sb) == 0 && sb.st_size == 4096) {
            std::string content;
            try {
                content = read_file(candidate);
            } catch (...) {
                // An attribute may be listed and still refuse to be read; then the next one is
                // tried.
                continue;
            }
            // Empty content is passed over, as the test is about a read that gives some bytes but
            // too few. The length found here goes into the expected message.
            if (!content.empty() && content.size() < 4096) {
                source = candidate;
                length = content.size();
                break;
            }
        }
    }
    if (source.empty())
        GTEST_SKIP() << "no sysfs attribute with a page-sized status here";
    Adapter a(UsbDeviceConfig{});
    // A link and not a copy, since a copy would be an ordinary file whose size matches its
    // content.
    a.fw.symlink(source, "ath3k-1.fw");
    Result r = a.run({"-d", "ugen1.2"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ath3k_fw_read: read len " + std::to_string(length) +
                         " != file size 4096\nath3k_init_firmware: ath3k_fw_read() failed\n");
    // The short file is refused as a whole: none of the bytes that were read reach the adapter.
    EXPECT_EQ(rendered(a.dev), (Stream{GET_STATE, GET_VERSION}));
}
