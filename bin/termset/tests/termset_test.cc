// termset as its users meet it: runs on real pseudo-terminals, read back
// with the attribute and window-size requests.
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "host/termspeed.h"

namespace {

// Error texts are compared whole, so the usage line is part of the expected stderr wherever a word
// is rejected with print_usage. A change of the wording there has to be made here as well.
const std::string usage = "usage: termset [-a | -e | -g] [-f file] [arguments]\n";

// Reads through the slave descriptor with the host call, so c_ispeed and c_ospeed hold rates such
// as 9600, not the C library's speed codes. The check is an EXPECT because a fatal assertion
// cannot stand in a function that returns a value; if the read fails, the caller goes on with the
// zeroed record.
termios read_back(const harness::Terminal& term)
{
    termios t{};
    EXPECT_EQ(host::tcgetattr(term.slave(), &t), 0);
    return t;
}

// The fatal assertion returns from this helper alone, so the calling test keeps running after a
// failed write, with the failure recorded.
void write_modes(const harness::Terminal& term, const termios& t)
{
    ASSERT_EQ(host::tcsetattr(term.slave(), TCSANOW, &t), 0);
}

// A terminal in the host's sane state at 9600 bits per second, 24 by 80.
struct SaneTerminal : harness::Terminal {
    // The base class must open the terminal first, since write_modes needs its slave descriptor.
    // The record starts uninitialised and relies on cfmakesane to fill it. The write goes through
    // a helper because a gtest fatal assertion cannot be used directly in a constructor.
    SaneTerminal() : harness::Terminal(24, 80)
    {
        termios t;
        host::cfmakesane(&t);
        write_modes(*this, t);
    }
};

// With the terminal on standard input alone, output and errors are captured apart and do not pass
// through terminal output processing. Expected texts therefore end in \n, while the runs that
// print to a terminal expect \r\n.
harness::Result termset(harness::Terminal& term, const std::vector<std::string>& args)
{
    harness::Options options;
    options.terminal = &term;
    options.terminal_use = harness::TerminalUse::stdin_only;
    return harness::run(harness::program("termset"), args, options);
}

// What the attribute write can change, compared as a whole.
void expect_same(const termios& want, const termios& got)
{
    // Flag words are printed in octal on a mismatch, the base in which the system headers commonly
    // give them.
    EXPECT_EQ(want.c_iflag, got.c_iflag) << std::oct << want.c_iflag << " " << got.c_iflag;
    EXPECT_EQ(want.c_oflag, got.c_oflag) << std::oct << want.c_oflag << " " << got.c_oflag;
    EXPECT_EQ(want.c_cflag, got.c_cflag) << std::oct << want.c_cflag << " " << got.c_cflag;
    EXPECT_EQ(want.c_lflag, got.c_lflag) << std::oct << want.c_lflag << " " << got.c_lflag;
    // Compares slots 0 to 16. The random-vector parser test treats the slots from 17 on as ones
    // this host lacks, so their bytes are left out here.
    EXPECT_EQ(0, std::memcmp(want.c_cc, got.c_cc, 17));
    EXPECT_EQ(want.c_ispeed, got.c_ispeed);
    EXPECT_EQ(want.c_ospeed, got.c_ospeed);
}

// Six lines: two of lflags, two of iflags, one of oflags, one of cflags. Tests that index into the
// output count on this; after the speed line at index 0, the cflags line is at index 6.
const std::string sane_full_flags = "lflags: icanon isig iexten echo echoe -echok echoke -echonl echoctl\n"
                                    "\t-echoprt -noflsh -tostop -flusho -pendin -extproc\n"
                                    "iflags: -istrip icrnl -inlcr -igncr ixon -ixoff ixany imaxbel -ignbrk\n"
                                    "\tbrkint -inpck -ignpar -parmrk\n"
                                    "oflags: opost onlcr -ocrnl tab0 -onocr -onlret\n"
                                    "cflags: cread cs8 -parenb -parodd hupcl -clocal -cstopb -crtscts\n";

// Names and values stand in columns eight characters wide, nine to a row, and the last one in a
// row is padded too. The trailing spaces are therefore part of the expected text, and an editor
// that strips them breaks the comparison.
const std::string sane_columns = "speed 9600 baud; 24 rows; 80 columns;\n" + sane_full_flags +
                                 "discard eof     eol     eol2    erase   intr    kill    lnext   min     \n"
                                 "^O      ^D      <undef> <undef> ^?      ^C      ^U      ^V      1       \n"
                                 "quit    reprint start   stop    susp    time    werase  \n"
                                 "^\\      ^R      ^Q      ^S      ^Z      0       ^W      \n";

const std::string sane_list = "speed 9600 baud; 24 rows; 80 columns;\n" + sane_full_flags +
                              "cchars: discard = ^O; eof = ^D; eol = <undef>; eol2 = <undef>;\n"
                              "\terase = ^?; intr = ^C; kill = ^U; lnext = ^V; min = 1; quit = ^\\;\n"
                              "\treprint = ^R; start = ^Q; stop = ^S; susp = ^Z; time = 0;\n"
                              "\twerase = ^W;\n";

// Flag words and characters are hexadecimal without a prefix, speeds are decimal. For example
// oflag=5 is OPOST (1) plus ONLCR (4), and erase=7f is the ^? of the display. iflag=2d02 adds up
// BRKINT 2, ICRNL 100, IXON 400, IXANY 800 and IMAXBEL 2000.
const std::string sane_saved =
    "gfmt1:cflag=4bd:iflag=2d02:lflag=8a1b:oflag=5:discard=f:eof=4:eol=0:eol2=0:erase=7f:intr=3:kill=15:"
    "lnext=16:min=1:quit=1c:reprint=12:start=11:stop=13:susp=1a:time=0:werase=17:ispeed=9600:ospeed=9600\n";

// One run on a fresh sane terminal: its arguments and the exact standard output. Status 0 and an
// empty standard error are required as well.
struct OutputCase {
    std::vector<std::string> args;
    std::string out;
};

TEST(TermsetDisplay, ArgumentsToExactOutput)
{
    // The last display option wins, also within one word, because each overwrites the same format
    // variable: -ag prints the saved line. The option loop takes "--" since it consists of option
    // characters, getopt ends there, and -echo after it is read as a setting. The empty argument
    // list shows that the short display has defaults of its own: echoe, echoke and echoctl are on
    // in the sane state and are still listed.
    const OutputCase cases[] = {
        {{}, "speed 9600 baud;\nlflags: echoe echoke echoctl\noflags: tab0\ncflags: cs8 -parenb\n"},
        {{"-e"}, sane_columns},
        {{"-a"}, sane_list},
        {{"-g"}, sane_saved},
        {{"-e", "-g"}, sane_saved},
        {{"-g", "-e"}, sane_columns},
        {{"-ag"}, sane_saved},
        {{"all"}, sane_columns},
        {{"everything"}, sane_columns},
        {{"echo"}, ""},
        {{"9600", "speed"}, "9600\n"},
        {{"250000", "speed"}, "250000\n"},
        {{"ospeed", "1200", "speed"}, "1200\n"},
        {{"size"}, "24 80\n"},
        {{"rows", "30", "size", "cols", "100", "size"}, "30 80\n30 100\n"},
        {{"--", "-echo", "speed"}, "9600\n"},
        // The display shows the terminal before the arguments; all shows
        // what the earlier arguments made.
        {{"-g", "-echo"}, sane_saved},
        {{"intr", "^a", "speed", "ispeed", "300", "all"},
         "9600\nispeed 300 baud; ospeed 9600 baud; 24 rows; 80 columns;\n" + sane_full_flags +
             "discard eof     eol     eol2    erase   intr    kill    lnext   min     \n"
             "^O      ^D      <undef> <undef> ^?      ^A      ^U      ^V      1       \n"
             "quit    reprint start   stop    susp    time    werase  \n"
             "^\\      ^R      ^Q      ^S      ^Z      0       ^W      \n"},
    };
    for (const auto& c : cases) {
        // A new terminal for each case keeps the settings one case writes, such as 250000 baud,
        // out of the next.
        SaneTerminal term;
        auto r = termset(term, c.args);
        std::string what = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(r.out, c.out) << what;
        EXPECT_EQ(r.err, "") << what;
    }
}

// Only what differs from the defaults, item by item; parity and size words
// seen through "all" because a pseudo-terminal keeps eight bits.
TEST(TermsetDisplay, ChangedOnlyAndFlagGroups)
{
    SaneTerminal term;
    termios t = read_back(term);
    // The short display lists what differs from its own defaults, so clearing bits can make words
    // vanish. ECHO is on by default and shows as -echo, while ECHOE, ECHOKE and ECHOCTL are off by
    // default and drop out of the line once cleared.
    t.c_lflag &= ~(ECHO | ECHOE | ECHOKE | ECHOCTL);
    t.c_lflag |= TOSTOP | EXTPROC;
    t.c_iflag &= ~IXANY;
    t.c_iflag |= IGNPAR;
    t.c_oflag |= TAB3 | OCRNL;
    t.c_cflag |= CLOCAL | CRTSCTS;
    // The three slots cover three renderings: 0x01 is ^A, 0xe1 is the meta bit 0x80 plus 0x61 and
    // prints as M-a, and min is a number, so 200 prints as 200. Unchanged characters are not
    // listed.
    t.c_cc[VINTR] = 0x01;
    t.c_cc[VMIN] = 200;
    t.c_cc[VEOL] = 0xe1;
    write_modes(term, t);
    auto r = termset(term, {});
    EXPECT_EQ(r.out, "speed 9600 baud;\n"
                     "lflags: -echo tostop extproc\n"
                     "iflags: -ixany ignpar\n"
                     "oflags: ocrnl tab3\n"
                     "cflags: cs8 -parenb clocal crtscts\n"
                     "eol     intr    min     \n"
                     "M-a     ^A      200     \n");

    // A parity word sets size and parity together: evenp and parity give cs7 parenb -parodd, and
    // oddp gives the same with parodd. The negated forms return to cs8 with both parity flags off,
    // whichever parity was set before, as oddp followed by -evenp shows. pass8 runs the other way:
    // it clears parity, and -pass8 turns on even parity with seven bits.
    const std::pair<std::vector<std::string>, std::string> cflag_cases[] = {
        {{"cs7"}, "cflags: cread cs7 -parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"cs5"}, "cflags: cread cs5 -parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"evenp"}, "cflags: cread cs7 parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"parity"}, "cflags: cread cs7 parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"oddp"}, "cflags: cread cs7 parenb parodd hupcl -clocal -cstopb -crtscts"},
        {{"-pass8"}, "cflags: cread cs7 parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"oddp", "-oddp"}, "cflags: cread cs8 -parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"oddp", "-evenp"}, "cflags: cread cs8 -parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"oddp", "pass8"}, "cflags: cread cs8 -parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"oddp", "-parity"}, "cflags: cread cs8 -parenb -parodd hupcl -clocal -cstopb -crtscts"},
        {{"ctsflow", "-hup", "cstopb"}, "cflags: cread cs8 -parenb -parodd -hupcl -clocal cstopb crtscts"},
    };
    for (const auto& [args, line] : cflag_cases) {
        SaneTerminal sane;
        auto all = args;
        // The added "all" prints the record in memory after the earlier words were applied and
        // before the write-back, so the pseudo-terminal has had no chance to force the size back
        // to eight bits.
        all.push_back("all");
        auto lines = harness::lines(termset(sane, all).out);
        // Fatal, because the next check indexes element 6 and a short output would read past the
        // end of the vector.
        ASSERT_GE(lines.size(), 7u);
        EXPECT_EQ(lines[6], line) << ::testing::PrintToString(args);
    }
}

// Meta characters and numbers in the list form. (The sane list above already
// has an item ending at column 72 and one that would reach 73 and wraps.)
TEST(TermsetDisplay, ControlCharactersWrapInTheList)
{
    SaneTerminal term;
    termios t = read_back(term);
    // The high bit prints as M- and the low seven bits are rendered by themselves: 0x80 leaves 0,
    // shown as ^@, and 0xff leaves 0x7f, shown as ^?. A plain 0 is different and prints as
    // <undef>, as eol does here.
    t.c_cc[VDISCARD] = 0x80; // M-^@
    t.c_cc[VEOF] = 0xff;     // M-^?
    t.c_cc[VTIME] = 255;
    write_modes(term, t);
    auto lines = harness::lines(termset(term, {"-a"}).out);
    // Seven lines of speed and flags, then four of control characters. Index 7 is thus the first
    // cchars line and index 9 the third, which holds time.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[7], "cchars: discard = M-^@; eof = M-^?; eol = <undef>; eol2 = <undef>;");
    EXPECT_EQ(lines[9], "\treprint = ^R; start = ^Q; stop = ^S; susp = ^Z; time = 255;");
}

TEST(TermsetDisplay, SplitSpeedsAndRatesWithoutCode)
{
    SaneTerminal term;
    termios t = read_back(term);
    host::cfsetispeed(&t, 1200);
    // 250000 has no speed code in the C library, so it can be shown only if the rate itself is
    // carried through. Two different speeds also switch the header from the single "speed" form to
    // ispeed and ospeed.
    host::cfsetospeed(&t, 250000);
    write_modes(term, t);
    auto r = termset(term, {});
    EXPECT_EQ(harness::lines(r.out).at(0), "ispeed 1200 baud; ospeed 250000 baud;");
}

// The change is applied to the record read from the terminal before the run, giving the record
// expected afterwards. An empty change means that the arguments cancel out or restate the sane
// value.
struct ChangeCase {
    std::vector<std::string> args;
    std::function<void(termios&)> change;
};

TEST(TermsetChanges, ArgumentsToAttributes)
{
    // Makes a change that stores one control character. Slot and value are captured by copy, as
    // the closure outlives this call inside the table.
    auto cc = [](int slot, cc_t value) { return [=](termios& t) { t.c_cc[slot] = value; }; };
    // The table fixes the less obvious effects of words. nl and decctlq turn flags off, so their
    // negated forms turn them on again. For control characters, "^-", "undef", "<undef>", a lone
    // "^" and an empty word store 0, and a longer word counts by its first byte. min and time take
    // numbers: -1 is stored as 255, and an empty word as 0.
    const ChangeCase cases[] = {
        {{"-echo"}, [](termios& t) { t.c_lflag &= ~ECHO; }},
        {{"-echo", "echo"}, [](termios&) {}},
        {{"-icanon", "-isig", "-iexten"}, [](termios& t) { t.c_lflag &= ~(ICANON | ISIG | IEXTEN); }},
        {{"nl"},
         [](termios& t) {
             t.c_iflag &= ~ICRNL;
             t.c_oflag &= ~ONLCR;
         }},
        {{"nl", "-nl"}, [](termios&) {}},
        {{"decctlq"}, [](termios& t) { t.c_iflag &= ~IXANY; }},
        {{"decctlq", "-decctlq"}, [](termios&) {}},
        {{"litout"}, [](termios& t) { t.c_oflag &= ~OPOST; }},
        {{"-tabs"}, [](termios& t) { t.c_oflag |= TAB3; }},
        {{"oxtabs", "tabs"}, [](termios&) {}},
        {{"tab3"}, [](termios& t) { t.c_oflag |= TAB3; }},
        {{"crt", "-crt"}, [](termios& t) { t.c_lflag = (t.c_lflag & ~(ECHOE | ECHOKE | ECHOCTL)) | ECHOK; }},
        {{"echoprt", "crt"}, [](termios&) {}},
        {{"tandem", "-flow", "igncr", "inlcr", "istrip", "parmrk", "inpck", "ignbrk", "-brkint", "-imaxbel"},
         [](termios& t) {
             // tandem is the word for IXOFF and flow the one for IXON; the remaining words carry
             // the names of their flags.
             t.c_iflag =
                 (t.c_iflag | IXOFF | IGNCR | INLCR | ISTRIP | PARMRK | INPCK | IGNBRK) & ~(IXON | BRKINT | IMAXBEL);
         }},
        {{"crtscts"}, [](termios& t) { t.c_cflag |= CRTSCTS; }},
        {{"rtsflow", "clocal", "-hupcl"}, [](termios& t) { t.c_cflag = (t.c_cflag | CRTSCTS | CLOCAL) & ~HUPCL; }},
        {{"extproc"}, [](termios& t) { t.c_lflag |= EXTPROC; }},
        {{"extproc", "-extproc"}, [](termios&) {}},
        {{"flusho", "pendin", "noflsh", "tostop", "echonl", "ctlecho"},
         [](termios& t) { t.c_lflag |= FLUSHO | PENDIN | NOFLSH | TOSTOP | ECHONL | ECHOCTL; }},
        {{"onocr", "onlret", "-onlcr", "ocrnl"},
         [](termios& t) { t.c_oflag = (t.c_oflag | ONOCR | ONLRET | OCRNL) & ~ONLCR; }},
        // Control characters.
        {{"intr", "^c"}, cc(VINTR, 0x03)},
        {{"intr", "^C", "quit", "\x05"},
         [](termios& t) {
             // The value for quit was passed as the raw byte 5 rather than in caret form; a single
             // literal byte is stored as it is.
             t.c_cc[VINTR] = 3;
             t.c_cc[VQUIT] = 5;
         }},
        {{"erase", "^H"}, cc(VERASE, 0x08)},
        {{"erase", "^H", "erase", "^?"}, [](termios&) {}},
        {{"erase", "^-"}, cc(VERASE, 0)},
        {{"erase", "undef"}, cc(VERASE, 0)},
        {{"kill", "<undef>"}, cc(VKILL, 0)},
        {{"eof", "^"}, cc(VEOF, 0)},
        {{"werase", "abc"}, cc(VWERASE, 'a')},
        {{"lnext", ""}, cc(VLNEXT, 0)},
        {{"brk", "^B"}, cc(VEOL, 0x02)},
        {{"rprnt", "^T"}, cc(VREPRINT, 0x14)},
        {{"flush", "^P"}, cc(VDISCARD, 0x10)},
        {{"eol2", "\xe1"}, cc(VEOL2, 0xe1)},
        {{"min", "255"}, cc(VMIN, 255)},
        {{"min", "-1"}, cc(VMIN, 255)},
        {{"min", ""}, cc(VMIN, 0)},
        {{"min", "undef"}, cc(VMIN, 0)},
        {{"time", "7"}, cc(VTIME, 7)},
        // Keywords.
        {{"echoprt", "-echoe", "-echoctl", "intr", "^A", "erase", "^H", "kill", "^X", "dec"},
         [](termios& t) { t.c_iflag &= ~IXANY; }},
        {{"erase", "^H", "kill", "^X", "intr", "^A", "ek"}, cc(VINTR, 0x01)},
        {{"-isig", "-iexten", "-brkint", "-ixon", "-imaxbel", "-opost", "cbreak"},
         [](termios& t) { t.c_lflag &= ~ICANON; }},
        {{"raw"},
         [](termios& t) {
             // The C library's own cfmakeraw serves as the reference for the raw keyword. It can
             // be used on a record whose speeds are rates because it does not touch the speed
             // fields.
             cfmakeraw(&t);
             t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | CS8;
         }},
    };
    for (const auto& c : cases) {
        SaneTerminal term;
        // The expected record starts from what the terminal reports, not from what the constructor
        // wrote, so bits the pseudo-terminal imposes are on both sides of the comparison.
        termios want = read_back(term);
        c.change(want);
        auto r = termset(term, c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        // Setting words print nothing, so both streams are joined and checked together; any stray
        // text or warning fails the case.
        EXPECT_EQ(r.out + r.err, "");
        expect_same(want, read_back(term));
    }
}

// Every form of the sane reset gives the same attributes from a scrambled
// terminal: the echo-style preferences, tostop and noflsh survive, clocal,
// UTF-8 input and the speeds stay, the control characters are untouched;
// upper-case mapping is reset like every other flag.
TEST(TermsetChanges, SaneReset)
{
    for (const char* word : {"sane", "cooked", "-raw", "-cbreak"}) {
        SCOPED_TRACE(word);
        SaneTerminal term;
        termios t = read_back(term);
        // Starting from raw mode clears many flags that sane has on. The lines below add flags it
        // has off, so the reset is tested in both directions.
        cfmakeraw(&t);
        t.c_lflag |= TOSTOP | ECHOPRT | FLUSHO | EXTPROC;
        t.c_lflag &= ~(ECHOE | ECHOKE);
        t.c_cflag |= CLOCAL | CSTOPB | CRTSCTS;
        t.c_oflag |= TAB3 | OLCUC;
        t.c_iflag |= IUTF8 | IUCLC;
        t.c_cc[VINTR] = 0x01;
        host::cfsetospeed(&t, 4800);
        host::cfsetispeed(&t, 4800);
        write_modes(term, t);

        termios want;
        host::cfmakesane(&want);
        // Preferences survive as set bits added to the sane flags. ECHOPRT and TOSTOP were on and
        // stay on, whereas ECHOE and ECHOKE were cleared above and come back, since the sane flags
        // include them. FLUSHO and EXTPROC are not kept.
        want.c_lflag |= TOSTOP | ECHOPRT;
        want.c_cflag |= CLOCAL;
        want.c_iflag |= IUTF8;
        // The reset must not restore default characters, so the expected record takes over the
        // whole array, including the changed intr and the min and time values.
        std::memcpy(want.c_cc, t.c_cc, sizeof want.c_cc);
        // The sane record has a speed of 9600. Putting 4800 back into the expected record checks
        // that the reset leaves the terminal's speeds alone.
        host::cfsetospeed(&want, 4800);
        host::cfsetispeed(&want, 4800);
        auto r = termset(term, {word});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_same(want, read_back(term));
    }
}

TEST(TermsetChanges, SpeedsAndWindow)
{
    // A bare number sets both speeds, while ispeed and ospeed set one and leave the other at 9600.
    // They also differ in strictness: "ispeed 57600abc" takes the leading digits, whereas a bare
    // "96k" is rejected, as the error table shows.
    struct {
        std::vector<std::string> args;
        speed_t ispeed, ospeed;
    } const cases[] = {
        {{"38400"}, 38400, 38400},
        {{"0"}, 0, 0},
        {{"250000"}, 250000, 250000},
        {{"ispeed", "1200", "ospeed", "2400"}, 1200, 2400},
        {{"ospeed", "115200"}, 9600, 115200},
        {{"ispeed", "57600abc"}, 57600, 9600},
        {{"gfmt1:ispeed=300:ospeed=600"}, 300, 600},
    };
    for (const auto& c : cases) {
        SaneTerminal term;
        auto r = termset(term, c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        termios t = read_back(term);
        EXPECT_EQ(t.c_ispeed, c.ispeed);
        EXPECT_EQ(t.c_ospeed, c.ospeed);
        // The C library's own view agrees for rates that have a code.
        if (auto code = host::speed_code(c.ospeed)) {
            // term.get() supplies the record in the C library's form, where cfgetospeed returns a
            // speed code. That is why it is compared with the code and not with the rate.
            termios plain = term.get();
            EXPECT_EQ(cfgetospeed(&plain), *code);
        }
    }

    // The window fields are 16 bits wide, so 70000 is stored as 70000 - 65536 = 4464. A word
    // without digits gives 0. The dimension that is not named keeps its value from the 24 by 80
    // terminal.
    struct {
        std::vector<std::string> args;
        unsigned short rows, cols;
    } const windows[] = {
        {{"rows", "30", "cols", "100"}, 30, 100},
        {{"columns", "132"}, 24, 132},
        {{"rows", "70000"}, 4464, 80},
        {{"rows", "abc"}, 0, 80},
    };
    for (const auto& w : windows) {
        SaneTerminal term;
        termios before = read_back(term);
        auto r = termset(term, w.args);
        SCOPED_TRACE(::testing::PrintToString(w.args));
        EXPECT_EQ(r.status, 0) << r.err;
        unsigned short rows, cols;
        term.window(&rows, &cols);
        EXPECT_EQ(rows, w.rows);
        EXPECT_EQ(cols, w.cols);
        // A run that changes just the window must leave the attributes as they were.
        expect_same(before, read_back(term));
    }
}

TEST(TermsetChanges, SavedStateFields)
{
    // Reading ends at an empty field, so quit=1 after "::" has no effect. Characters are
    // hexadecimal: intr=10 stores 16, and erase=108 keeps the low byte, 8. min and time try
    // decimal first, so min=10 stores 10 and time=1f stops at the f and stores 1. Text between
    // gfmt1 and the first colon is skipped.
    struct {
        std::string arg;
        std::function<void(termios&)> change;
    } const cases[] = {
        {"gfmt1:", [](termios&) {}},
        {"gfmt1:intr=1::quit=1", [](termios& t) { t.c_cc[VINTR] = 1; }},
        {"gfmt1:intr=10", [](termios& t) { t.c_cc[VINTR] = 16; }},
        {"gfmt1:min=10:time=0x5", [](termios& t) { t.c_cc[VMIN] = 10; }}, // decimal, stops at x
        // Hexadecimal where no decimal digit leads; decimal digits first win.
        {"gfmt1:min=a:time=ff:ospeed=c",
         [](termios& t) {
             // No decimal digit leads in a, ff and c, so they are read as hexadecimal: 10, 255 and
             // a rate of 12.
             t.c_cc[VMIN] = 10;
             t.c_cc[VTIME] = 255;
             host::cfsetospeed(&t, 12);
         }},
        {"gfmt1:time=1f", [](termios& t) { t.c_cc[VTIME] = 1; }},
        {"gfmt1xyz:intr=1", [](termios& t) { t.c_cc[VINTR] = 1; }},
        {"gfmt1:erase=108", [](termios& t) { t.c_cc[VERASE] = 8; }},
        {"gfmt1:lflag= 0x8a33:werase=4zz",
         [](termios& t) {
             // A leading blank and a 0x prefix are accepted in a hexadecimal field, and reading
             // stops at the first character that is not a digit, so 4zz gives 4.
             t.c_lflag = 0x8a33;
             t.c_cc[VWERASE] = 4;
         }},
        {"gfmt1:iflag=-1", [](termios& t) { t.c_iflag = 0xffffffff; }},
    };
    for (const auto& c : cases) {
        SaneTerminal term;
        termios want = read_back(term);
        c.change(want);
        auto r = termset(term, {c.arg});
        SCOPED_TRACE(c.arg);
        EXPECT_EQ(r.status, 0) << r.err;
        expect_same(want, read_back(term));
    }
}

// The -g line given back restores every state, also rates without a code
// and split speeds. min and time are written in hexadecimal and read back
// as decimal where the digits allow: values up to 9 survive, and so do
// those written with a letter first (10 to 15, 160 to 255).
TEST(TermsetSavedState, RoundTripOfManyStates)
{
    const tcflag_t iflags[] = {IGNBRK, BRKINT, IGNPAR, PARMRK, INPCK, ISTRIP,  INLCR,
                               IGNCR,  ICRNL,  IXON,   IXOFF,  IXANY, IMAXBEL, IUTF8};
    // TAB3 covers more than one bit but is picked as a unit, so no partial tab delay arises.
    const tcflag_t oflags[] = {OPOST, ONLCR, OCRNL, ONOCR, ONLRET, TAB3};
    const tcflag_t lflags[] = {ISIG,    ICANON,  ECHO,   ECHOE,  ECHOK,  ECHONL, NOFLSH, TOSTOP,
                               ECHOCTL, ECHOPRT, ECHOKE, FLUSHO, PENDIN, IEXTEN, EXTPROC};
    // Character size and parity are left out because a pseudo-terminal keeps eight bits and no
    // parity; random values there would not come back.
    const tcflag_t cflags[] = {CSTOPB, HUPCL, CLOCAL, CRTSCTS};
    const speed_t rates[] = {0, 50, 300, 9600, 38400, 115200, 250000, 4000000, 31337};
    unsigned seed = 12345;
    // A small generator with a fixed seed, so each run of the test sees the same states. Unsigned
    // arithmetic wraps by definition, and the shift by 8 skips the low bits, which repeat with
    // short periods in generators of this kind.
    auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xffff; };
    auto pick = [&](auto const& flags) {
        tcflag_t word = 0;
        for (tcflag_t f : flags)
            if (next() & 1)
                word |= f;
        return word;
    };
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        SaneTerminal term;
        termios t = read_back(term);
        t.c_iflag = pick(iflags);
        t.c_oflag = pick(oflags);
        t.c_lflag = pick(lflags);
        t.c_cflag = (t.c_cflag & ~(CSTOPB | HUPCL | CLOCAL | CRTSCTS)) | pick(cflags);
        for (int slot : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSTART, VSTOP, VSUSP, VEOL, VREPRINT, VDISCARD, VWERASE,
                         VLNEXT, VEOL2})
            t.c_cc[slot] = static_cast<cc_t>(next());
        auto surviving = [&] {
            // Draws 0 to 111: values below 16 stay as they are, and 16 to 111 move up by 144 to
            // 160 to 255. Both ranges are the ones that read back unchanged.
            unsigned v = next() % 112;
            return static_cast<cc_t>(v < 16 ? v : v + 144);
        };
        t.c_cc[VMIN] = surviving();
        t.c_cc[VTIME] = surviving();
        host::cfsetospeed(&t, rates[next() % std::size(rates)]);
        // Rounds 0, 3, 6 and 9 draw the input speed separately, which can give split speeds; the
        // other rounds use the output speed for both.
        host::cfsetispeed(&t, round % 3 ? t.c_ospeed : rates[next() % std::size(rates)]);
        write_modes(term, t);
        // Taken after the write, so that whatever the kernel adjusted is already included. This is
        // the state the printed line has to reproduce.
        termios saved = read_back(term);

        auto g = termset(term, {"-g"});
        ASSERT_EQ(g.status, 0) << g.err;
        // Fatal, because the next line subtracts 1 from the size to drop the newline, and on an
        // empty string that would wrap around.
        ASSERT_FALSE(g.out.empty());
        std::string line = g.out.substr(0, g.out.size() - 1);

        // The line is applied to a second terminal in the sane state. Applied to the first one, a
        // field that was silently skipped would still compare equal.
        SaneTerminal other;
        auto r = termset(other, {line});
        EXPECT_EQ(r.status, 0) << r.err;
        expect_same(saved, read_back(other));
    }

    SaneTerminal term;
    termios t = read_back(term);
    // The values between the surviving ranges change on the way: 16 is written as 10 and read back
    // as decimal 10. The time value 10 is written as a, has no decimal digit and comes back as 10.
    t.c_cc[VMIN] = 16;
    t.c_cc[VTIME] = 10;
    write_modes(term, t);
    auto g = termset(term, {"-g"});
    EXPECT_NE(g.out.find(":min=10:"), std::string::npos);
    EXPECT_NE(g.out.find(":time=a:"), std::string::npos);
    auto r = termset(term, {g.out.substr(0, g.out.size() - 1)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_back(term).c_cc[VMIN], 10);
    EXPECT_EQ(read_back(term).c_cc[VTIME], 10);
}

// The error text must match exactly. The output text is for cases where something was printed
// before the bad argument was reached, and is empty by default.
struct BadCase {
    std::vector<std::string> args;
    std::string err;
    std::string out = "";
};

// Rejected arguments: the message, status 1, and the terminal untouched
// (also by arguments before the bad one).
TEST(TermsetErrors, BadArgumentsChangeNothing)
{
    // What was printed before the rejected word stays printed, as with speed before ispeed or -ag
    // before -everything. For gfmt1 the message depends on how far the field was read: an unknown
    // name or a missing "=" reports the name, a bad value reports name and value. 4294967296 is
    // one above the largest rate accepted, hence the range error rather than "Invalid argument".
    const BadCase cases[] = {
        {{"foo", "echo"}, "termset: illegal option -- foo\n" + usage},
        {{"-echo", "foo"}, "termset: illegal option -- foo\n" + usage},
        {{"-"}, "termset: illegal option -- -\n" + usage},
        {{"Echo"}, "termset: illegal option -- Echo\n" + usage},
        {{"-tab0"}, "termset: illegal option -- -tab0\n" + usage},
        {{"-cs8"}, "termset: illegal option -- -cs8\n" + usage},
        {{"-intr", "^A"}, "termset: illegal option -- -intr\n" + usage},
        {{"-sane"}, "termset: illegal option -- -sane\n" + usage},
        {{"-rows", "3"}, "termset: illegal option -- -rows\n" + usage},
        {{"-all"}, "termset: illegal option -- -all\n" + usage},
        {{"-ag", "-everything"},
         "termset: illegal option -- -everything\n" + usage,
         "gfmt1:cflag=4bd:iflag=2d02:lflag=8b1b:oflag=5:discard=f:eof=4:eol=0:eol2=0:erase=7f:intr=1:kill=15:"
         "lnext=16:min=1:quit=1c:reprint=12:start=11:stop=13:susp=1a:time=0:werase=17:ispeed=9600:ospeed=9600\n"},
        {{"-echo", "rows"}, "termset: option requires an argument -- rows\n" + usage},
        {{"speed", "ispeed"}, "termset: option requires an argument -- ispeed\n" + usage, "9600\n"},
        {{"cols", "5", "intr"}, "termset: option requires an argument -- intr\n" + usage},
        {{"brk"}, "termset: option requires an argument -- brk\n" + usage},
        {{"min", "256"}, "termset: maximum option value is 255 -- min\n" + usage},
        {{"time", "99999999999999999999"}, "termset: maximum option value is 255 -- time\n" + usage},
        {{"min", "5x"}, "termset: option requires a numeric argument -- min\n" + usage},
        {{"time", "abc"}, "termset: option requires a numeric argument -- time\n" + usage},
        {{"96k"}, "termset: speed: Invalid argument\n"},
        {{"4294967296"}, "termset: speed: Numerical result out of range\n"},
        {{"gfmt1"}, "termset: illegal gfmt1 option\n"},
        {{"gfmt1:brk=ff"}, "termset: illegal gfmt1 option -- brk\n"},
        {{"gfmt1:intr"}, "termset: illegal gfmt1 option -- intr\n"},
        {{"gfmt1:intr=1:bogus=1"}, "termset: illegal gfmt1 option -- bogus\n"},
        {{"gfmt1:intr=zz"}, "termset: illegal gfmt1 option -- intr=zz\n"},
        {{"gfmt1:cflag="}, "termset: illegal gfmt1 option -- cflag=\n"},
        {{"gfmt1:min=x"}, "termset: illegal gfmt1 option -- min=x\n"},
        {{"gfmt1:bogus=x"}, "termset: illegal gfmt1 option -- bogus\n"},
        {{"gfmt1:ospeed=x"}, "termset: illegal gfmt1 option -- ospeed=x\n"},
        // Names of flags and slots this host does not have.
        {{"dsusp", "^Y"}, "termset: illegal option -- dsusp\n" + usage},
        {{"status", "^T"}, "termset: illegal option -- status\n" + usage},
        {{"erase2", "^H"}, "termset: illegal option -- erase2\n" + usage},
        {{"altwerase"}, "termset: illegal option -- altwerase\n" + usage},
        {{"mdmbuf"}, "termset: illegal option -- mdmbuf\n" + usage},
        {{"nokerninfo"}, "termset: illegal option -- nokerninfo\n" + usage},
        {{"gfmt1:status=14"}, "termset: illegal gfmt1 option -- status\n"},
        // Changes a run ends in an error after are not made either.
        {{"tty", "foo"}, "termset: illegal option -- foo\n" + usage},
        {{"sane", "raw", "rows", "3", "9600", "extproc", "bad"}, "termset: illegal option -- bad\n" + usage},
    };
    for (const auto& c : cases) {
        SaneTerminal term;
        termios t = read_back(term);
        // This also shapes the expected saved line in the table: TOSTOP adds 0x100 to the sane
        // lflag 8a1b, giving 8b1b, and the next line makes intr=1.
        t.c_lflag |= TOSTOP; // something for sane to keep and raw to change
        t.c_cc[VINTR] = 0x01;
        host::cfsetospeed(&t, 9600);
        write_modes(term, t);
        termios before = read_back(term);
        auto r = termset(term, c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
        // Arguments are applied to a record in memory, and a rejected one ends the run before
        // write_back. Valid words ahead of the bad one, and window changes such as "cols 5",
        // therefore must not reach the terminal.
        expect_same(before, read_back(term));
        unsigned short rows, cols;
        term.window(&rows, &cols);
        EXPECT_EQ(rows, 24);
        EXPECT_EQ(cols, 80);
    }
}

TEST(TermsetOptions, FileOperandAndStandardInput)
{
    SaneTerminal term;
    std::string path = term.slave_name();
    ASSERT_FALSE(path.empty());
    // Standard input is /dev/null here: -f names the terminal to work on.
    auto r = harness::run(harness::program("termset"), {"-f", path, "-echo", "rows", "40", "speed"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "9600\n");
    EXPECT_FALSE(read_back(term).c_lflag & ECHO);
    unsigned short rows, cols;
    term.window(&rows, &cols);
    EXPECT_EQ(rows, 40);

    // Options may be grouped; f at the end of the group takes the next word as its file.
    r = harness::run(harness::program("termset"), {"-gf", path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 6), "gfmt1:");

    r = harness::run(harness::program("termset"), {"echo"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "termset: stdin isn't a terminal\n");

    // /dev/null opens without error but has no attributes to read, so the failure comes from the
    // attribute request and names the -f file instead of stdin. The nonexistent path below fails
    // earlier, at open, with the system's error text.
    r = harness::run(harness::program("termset"), {"-f", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "termset: /dev/null isn't a terminal\n");

    r = harness::run(harness::program("termset"), {"-f", "/nonexistent/tty"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "termset: /nonexistent/tty: No such file or directory\n");

    // A trailing -f without a file leaves standard input in use.
    SaneTerminal second;
    // getopt does not return f when its file is missing, so the option loop ends without opening
    // anything. The word is already consumed, no arguments remain, and the default display
    // follows. A -g given before it stays in force.
    r = termset(second, {"-f"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::lines(r.out).at(0), "speed 9600 baud;");
    r = termset(second, {"-g", "-f"});
    EXPECT_EQ(r.out, sane_saved);
}

// A caller without a controlling terminal (a service, a session started
// for the job) must not gain the -f terminal as one: when such a session
// leader exits, the kernel hangs up its terminal for every other user of
// it. The run is held on a full output pipe while the terminal's session
// is looked at.
TEST(TermsetOptions, FileDoesNotBecomeControllingTerminal)
{
    SaneTerminal term;
    int out[2];
    // Close-on-exec drops both original pipe ends in the started program, leaving it with just the
    // copy on descriptor 1, which dup2 makes without that flag. The pipe then reports end of file
    // once the program exits.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string path = harness::program("termset");
    std::vector<std::string> args = {path, "-f", term.slave_name()};
    // One display is several hundred bytes, so 300 of them exceed the 64 KiB a Linux pipe holds by
    // default. The program blocks in its write with the terminal still open.
    args.insert(args.end(), 300, "all"); // more than a pipe holds
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Makes the child a session leader without a controlling terminal, the situation in which
        // Linux would hand it the next terminal it opens without O_NOCTTY.
        setsid();
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(null, 2);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent's write end has to go, or the read loop below would wait forever for an end of
    // file.
    close(out[1]);
    // Output arrives only after the terminal was opened.
    pollfd ready{out[0], POLLIN, 0};
    // Not fatal on purpose: after a timeout the test still has to drain the pipe and collect the
    // child.
    EXPECT_EQ(poll(&ready, 1, 10000), 1);
    pid_t session = 0;
    // Asked on the master, the request reports the session that has the slave as its controlling
    // terminal, and fails with ENOTTY when there is none.
    int got = ioctl(term.master(), TIOCGSID, &session);
    // Saved at once, because the read, close and wait calls below may overwrite errno.
    int error = errno;

    char buffer[65536];
    // Emptying the pipe releases the blocked program so that it can finish; waiting for it first
    // would deadlock.
    while (read(out[0], buffer, sizeof buffer) > 0) { }
    close(out[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, -1) << "the terminal joined session " << session << " (termset is " << pid << ")";
    EXPECT_EQ(error, ENOTTY);
}

TEST(TermsetOptions, LineDisciplineKeywords)
{
    // Combining the keyword with -echo shows that the attributes are still written after the
    // discipline was set, as write_back returns early if that request fails. Discipline 0 is the
    // terminal one.
    for (const char* word : {"tty", "new", "old"}) {
        SaneTerminal term;
        auto r = termset(term, {word, "-echo"});
        EXPECT_EQ(r.status, 0) << word << r.err;
        EXPECT_FALSE(read_back(term).c_lflag & ECHO);
        int disc = -1;
        ASSERT_EQ(ioctl(term.slave(), TIOCGETD, &disc), 0);
        EXPECT_EQ(disc, 0);
    }
}

// Output to a terminal other than the diagnostics' is worth a warning.
TEST(TermsetOptions, RedirectionWarning)
{
    SaneTerminal term, out_term, err_term;
    harness::Options options;
    options.terminal = &term;
    options.terminal_use = harness::TerminalUse::stdin_only;
    std::string out_path = out_term.slave_name(), err_path = err_term.slave_name();
    // The hook puts output and diagnostics on two different terminals just before the program
    // starts. O_NOCTTY keeps these opens from giving the process a controlling terminal.
    options.before_exec = [&] {
        int out = open(out_path.c_str(), O_RDWR | O_NOCTTY);
        int err = open(err_path.c_str(), O_RDWR | O_NOCTTY);
        dup2(out, 1);
        dup2(err, 2);
    };
    auto r = harness::run(harness::program("termset"), {"speed"}, options);
    EXPECT_EQ(r.status, 0);
    // The text passes through a terminal with ONLCR on, so the newline arrives as \r\n.
    EXPECT_EQ(err_term.drain(), "termset: stdout appears redirected, but stdin is the control descriptor\r\n");
    EXPECT_EQ(out_term.drain(), "9600\r\n");

    // Both on the same terminal: no warning.
    options.terminal_use = harness::TerminalUse::all;
    // Without this reset the hook would again move descriptors 1 and 2 to the two other terminals.
    options.before_exec = nullptr;
    r = harness::run(harness::program("termset"), {"speed"}, options);
    EXPECT_EQ(r.out, "9600\r\n");
}

// A display that cannot be written fails the run before anything changes.
TEST(TermsetOptions, LostOutputIsAFailure)
{
    SaneTerminal term;
    harness::Options options;
    options.terminal = &term;
    options.terminal_use = harness::TerminalUse::stdin_only;
    // Writes to /dev/full fail with "No space left on device". Since stdio buffers the text, the
    // error may not show before the final flush, which termset_main therefore does ahead of
    // write_back.
    options.stdout_file = "/dev/full";
    auto r = harness::run(harness::program("termset"), {"-a", "-echo"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "termset: stdout: No space left on device\n");
    // ECHO still being on shows that -echo was accepted in memory but not written to the terminal.
    EXPECT_TRUE(read_back(term).c_lflag & ECHO);
}

} // namespace
