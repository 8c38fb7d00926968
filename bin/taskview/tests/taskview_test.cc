#include "harness.h"
#include "sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string TABLE = SOURCE_DIR "/tests/fixtures/basic";

harness::Result taskview(std::vector<std::string> args, harness::Options options = {})
{
    options.env.push_back("TZ=UTC");
    options.env.push_back("LC_ALL=C");
    bool has_columns = false;
    for (const std::string& e : options.env)
        has_columns |= e.rfind("COLUMNS=", 0) == 0;
    if (!has_columns)
        options.env.push_back("COLUMNS=200");
    return harness::run(harness::program("taskview"), args, options);
}

// taskview over the saved table.
harness::Result table(std::vector<std::string> args, harness::Options options = {})
{
    args.insert(args.begin(), {"-M", TABLE});
    return taskview(args, options);
}

// A child that waits until it is killed.
struct Idle {
    pid_t pid;
    explicit Idle(std::vector<std::string> args = {}, harness::Options options = {})
    {
        pid = harness::spawn(IDLE_PROGRAM, args, options);
        usleep(50000); // let it reach its exec
    }
    ~Idle()
    {
        kill(pid, SIGKILL);
        harness::wait_for(pid);
    }
    std::string id() const { return std::to_string(pid); }
};

// Whether one line of `out`, without its padding, is `text`.
bool has_line(const std::string& out, const std::string& text)
{
    for (const std::string& line : harness::lines(out))
        if (line.substr(line.find_first_not_of(' ') == std::string::npos ? 0 : line.find_first_not_of(' ')) == text)
            return true;
    return false;
}

// "-o NAME=" for each name: the columns without headers.
std::vector<std::string> bare(std::initializer_list<const char*> names, std::vector<std::string> more = {})
{
    std::vector<std::string> args;
    for (const char* name : names)
        args.insert(args.end(), {"-o", std::string(name) + "="});
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
};

TEST(TaskviewTable, StatesTerminalsAndOrder)
{
    // No terminal first, then by terminal and pid.
    const Case cases[] = {
        {{"-A", "-o", "pid,state,tt"},
         "PID STAT TT \n"
         "  1 Ss    - \n"
         "  2 SL    - \n"
         "  3 IL    - \n"
         "100 Zs    - \n"
         "300 DWsJ  - \n"
         "400 TX    - \n"
         "500 Ss    - \n"
         "600 LLs   - \n"
         "200 Ss    3 \n"
         "201 SN+   3 \n"
         "202 R<    3 \n"
         "203 SN    3 \n",
         0},
        {{"-A", "-o", "pid,tty,tdev,nice,pri,rtprio", "-p", "201,400"},
         "PID TTY     TDEV NI PRI  RTPRIO\n"
         "400 -          -  0 -11 real:89\n"
         "201 pts/3 0x8803  5  25  normal\n",
         0},
        // A pid operand together with one other selection option picks that pid alone.
        {{"-U", "root", "-o", "pid", "400"}, "PID\n400\n", 0},
    };
    for (const Case& c : cases) {
        harness::Result r = table(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
}

TEST(TaskviewTable, SelectionRules)
{
    SKIP_UNLESS_ROOT(); // the caller's processes are root's in the table
    const Case cases[] = {
        // Without options: the caller's processes that have a terminal.
        {bare({"pid"}), "200\n202\n", 0},
        {bare({"pid"}, {"-x"}), "  1\n  2\n  3\n300\n400\n600\n200\n202\n", 0},
        // A user list implies -x; -X takes it back.
        {bare({"pid"}, {"-U", "nobody,daemon"}), "100\n500\n201\n203\n", 0},
        {bare({"pid"}, {"-U", "nobody,daemon", "-X"}), "201\n203\n", 0},
        // Listed pids are shown even without a terminal; lists combine by "or".
        {bare({"pid"}, {"-X", "-p", "1,201"}), "  1\n201\n", 0},
        {bare({"pid"}, {"-G", "65534", "-p", "1,2"}), "  1\n  2\n100\n400\n201\n203\n", 0},
        {bare({"pid"}, {"-J", "0", "-x"}), "  1\n  2\n  3\n100\n400\n500\n600\n200\n201\n202\n203\n", 0},
        {bare({"pid"}, {"-p", "0"}), "", 1},
    };
    for (const Case& c : cases) {
        harness::Result r = table(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    }
}

TEST(TaskviewTable, CommandsTimesAndRecordFields)
{
    const Case cases[] = {
        {bare({"pid", "etime", "etimes", "start", "lstart", "usertime", "systime", "inblk"}, {"-p", "300"}),
         "300 - - - - 0:00.00 0:00.00 -\n"},
        {bare({"args", "comm"}, {"-p", "202"}), "odd\\nname two wo x) S 1 (y\n"},
        {bare({"command", "state"}, {"-p", "100"}), "<defunct> Zs\n"},
        {bare({"command"}, {"-p", "2"}), "[kthreadd]\n"},
        {bare({"command"}, {"-p", "400"}), "renamed: worker (stopped)\n"},
        {bare({"pid", "time", "minflt", "pagein", "%cpu", "command"}, {"-p", "300"}),
         "300 0:00.00 - 0 0.0 /usr/sbin/flushd -f (flush)\n"},
        {bare({"uid", "ruid", "gid", "sigignore", "sigcatch", "rss", "vsz", "tsiz", "dsiz", "ssiz"}, {"-p", "201"}),
         "65534 65534 65534 200 800 1000 8000 100 400 132\n"},
        {bare({"%cpu", "sl", "re", "lockname", "mwchan"}, {"-p", "600"}), "50.3 127 100 biglock biglock\n"},
        {bare({"%cpu"}, {"-C", "-p", "600"}), "50.0\n"},
        {bare({"wchan", "jid", "class"}, {"-p", "1"}), "do_epoll 0 \n"},
        {bare({"jid", "class"}, {"-p", "300"}), "3 daemon\n"},
        {bare({"class"}, {"-p", "2"}), "-\n"},
        // A list of empty strings is not a missing list.
        {bare({"command"}, {"-p", "203"}), " (empty)\n"},
        {bare({"command"}, {"-e", "-p", "200"}), "HOME=/root TERM=xterm -bash (bash)\n"},
        {bare({"command"}, {"-e", "-p", "300"}), "() /usr/sbin/flushd -f (flush)\n"},
        {bare({"pid", "command"}, {"-c", "-p", "201"}), "201 sleep\n"},
        {bare({"time", "usertime", "systime"}, {"-p", "200"}), "0:00.00 0:00.00 0:00.00\n"},
        {bare({"time", "usertime", "systime"}, {"-S", "-p", "200"}), "0:03.00 0:03.00 0:00.00\n"},
        {bare({"pid", "tracer", "xstat"}, {"-p", "100,400"}), "100 0 100\n400 1   0\n"},
    };
    for (const Case& c : cases) {
        harness::Result r = table(c.args);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << testing::PrintToString(c.args) << r.out;
    }
}

TEST(TaskviewTable, SortOrdersAndTree)
{
    const Case cases[] = {
        {bare({"pid", "command"}, {"-d", "-p", "200,201,202"}),
         "200 -bash (bash)\n201 - sleep 100\n202 - odd\\nname two words (x) S 1 (y)\n", 0},
        // The tree is built from the CPU order: siblings keep it.
        {bare({"pid", "%cpu", "command"}, {"-d", "-r", "-p", "200,201,202"}),
         "200  0.0 -bash (bash)\n202 10.1 - odd\\nname two words (x) S 1 (y)\n201  0.0 - sleep 100\n", 0},
        {bare({"pid"}, {"-r", "-A"}), "600\n202\n  1\n", 0},
        // By memory: text + data + stack of the status file, largest first.
        {bare({"pid"}, {"-m", "-p", "1,201"}), "  1\n201\n", 0},
    };
    for (const Case& c : cases) {
        harness::Result r = table(c.args);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << testing::PrintToString(c.args) << r.out;
    }
}

TEST(TaskviewTable, TreeOfAParentCycle)
{
    // Only a saved table can say that 10 and 11 are each other's parent.
    harness::Result r = taskview({"-M", SOURCE_DIR "/tests/fixtures/cycle", "-A", "-d", "-o", "pid,ppid,command"});
    EXPECT_EQ(r.out, "PID PPID COMMAND\n 10   11 ten\n 11   10 - eleven\n 12   11 `-- twelve\n");
    EXPECT_EQ(r.status, 0);
}

TEST(TaskviewTable, ElapsedTimeOfAnOldProcess)
{
    harness::Result r = table({"-p", "1", "-o", "pid,time,etime,command"});
    std::vector<std::string> lines = harness::lines(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_THAT(lines[1], testing::MatchesRegex("  1 83:45.00 [0-9]+-[0-9][0-9]:[0-9][0-9]:[0-9][0-9] /sbin/init"));
}

// The second table: one process for each state letter, priority class,
// terminal kind and wait channel, a kernel process with two threads, and a
// family whose youngest member is listed before its parent.
harness::Result states(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-M", SOURCE_DIR "/tests/fixtures/states"});
    return taskview(args);
}

TEST(TaskviewTable, PrinterCases)
{
    const Case cases[] = {
        // New/exiting/parent waits, awaiting an interrupt (a system process),
        // sleeps below and at the idle mark, an unknown state, a zombie that
        // is exiting (no E), the foreground of the console.
        {bare({"pid", "state"}, {"-p", "10,11,12,13,14,18,15"}), "10 REV\n11 WL\n12 S<\n13 I\n14 ?\n18 Z\n15 S+\n", 0},
        // No terminal, a serial line of another session, the console.
        {bare({"pid", "tt", "tty", "tdev"}, {"-p", "15,16,17"}),
         "17       -  -           -\n16      S0- ttyS0   0x440\n15 console  console 0x501\n", 0},
        {bare({"pid", "pri", "rtprio", "nice"}, {"-p", "11,12,13,14"}),
         "11 12 intr:112  0\n12 30 idle:130 -5\n13  7    5:107  0\n14 20   normal  0\n", 0},
        // A channel without a message shows its address.
        {bare({"pid", "wchan", "nwchan", "mwchan"}, {"-p", "10,12,17"}),
         "10 -      -    -\n12 select 1    select\n17 dead   dead dead\n", 0},
        // Ids without names show as numbers; a kernel process has no emulation.
        {bare({"pid", "login", "emul", "user", "group"}, {"-p", "10,11"}),
         "10 alice FreeBSD ELF64 4242 4242\n11 -                   root root\n", 0},
        // A tab and a control character, once encoded when joined and once when shown.
        {bare({"pid", "command"}, {"-p", "11,18,19"}), "11 [intr]\n18 <defunct>\n19 tabs a^Ib \\^Ac\n", 0},
        {bare({"args", "pid"}, {"-p", "19"}), "tabs a^Ib \\^Ac 19\n", 0},
        // An empty environment is an empty text, still followed by a blank.
        {bare({"command"}, {"-e", "-p", "10"}), " newborn\n", 0},
        // A kernel process swapped out: its name in parentheses, and "()" for
        // its environment.
        {bare({"pid", "state", "time", "etime", "pagein", "command"}, {"-p", "40"}), "40 SWL 0:00.00 - 0 (swapper)\n",
         0},
        {bare({"command"}, {"-e", "-p", "40"}), "() (swapper)\n", 0},
        // Threads: the kernel process's name pair is cut to 19 inside the brackets.
        {bare({"lwp", "tdnam", "comm", "command"}, {"-H", "-p", "11"}),
         "11 intr            intr/intr            [intr/intr]\n"
         "12 swi4: clock (0) intr/swi4: clock (0) [intr/swi4: clock (0]\n",
         0},
        {bare({"lwp", "tdnam", "command"}, {"-H", "-p", "10"}), "10        newborn\n", 0},
        {bare({"comm", "command"}, {"-c", "-H", "-p", "11"}),
         "intr/intr            intr/intr\nintr/swi4: clock (0) intr/swi4: clock (0)\n", 0},
    };
    for (const Case& c : cases) {
        harness::Result r = states(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
    }

    // The superuser's -f reads both lists of the swapped-out process (it has none).
    SKIP_UNLESS_ROOT();
    EXPECT_EQ(states(bare({"command"}, {"-f", "-e", "-p", "40"})).out, " [swapper]\n");
}

TEST(TaskviewTable, TreePrefixes)
{
    const std::string family = "29,30,31,32,33,34,35,36";
    const Case cases[] = {
        // 29 comes before its parent 34 in pid order and is moved behind it;
        // a bar stays in front of 33 and 35 while 31 has a later child (36).
        {bare({"pid", "comm"}, {"-d", "-p", family}),
         "30 p30\n"
         "31 - p31\n"
         "32 |-- p32\n"
         "33 | `-- p33\n"
         "35 |   `-- p35\n"
         "36 `-- p36\n"
         "34 - p34\n"
         "29 `-- p29\n",
         0},
        // Not the last column: no prefix.
        {bare({"comm", "pid"}, {"-d", "-p", "30,31"}), "p30 30\np31 31\n", 0},
        {bare({"pid", "command"}, {"-c", "-d", "-p", "30,31,32"}), "30 p30\n31 - p31\n32 `-- p32\n", 0},
        // The other thread of a process is never taken as its parent; the
        // child follows the first entry of its parent's pid.
        {bare({"lwp", "command"}, {"-H", "-d", "-p", "11,20"}),
         "11 [intr/intr]\n20 - child\n12 [intr/swi4: clock (0]\n", 0},
    };
    for (const Case& c : cases) {
        harness::Result r = states(c.args);
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
    }
}

TEST(TaskviewTable, TimesUseTheLocaleDecimalPoint)
{
    // A locale with a decimal comma, compiled for this test.
    harness::TempDir dir;
    harness::Result made =
        harness::run("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", dir.path() + "/de_DE.UTF-8"});
    if (made.status != 0)
        GTEST_SKIP() << "no de_DE locale source: " << made.err;
    harness::Result r =
        harness::run(harness::program("taskview"), {"-M", TABLE, "-p", "1,600", "-o", "pid,time,usertime,%cpu"},
                     {.env = {"LOCPATH=" + dir.path(), "LC_ALL=de_DE.UTF-8", "COLUMNS=100"}});
    EXPECT_EQ(r.out, "PID     TIME USERTIME %CPU\n  1 83:45,00 83:45,00  0,0\n600  0:30,00  0:30,00 50,3\n") << r.err;
}

TEST(TaskviewTable, ThreadsGetOneLineEach)
{
    harness::Result r = table({"-H", "-p", "500", "-o", "pid,lwp,nlwp,state,time,tdnam,comm"});
    EXPECT_EQ(r.out, "PID LWP NLWP STAT    TIME TDNAM    COMMAND\n"
                     "500 500    2 Ss   0:01.20 threaded threaded/threaded\n"
                     "500 501    2 Rs   0:00.80 worker-1 threaded/worker-1\n");
}

TEST(TaskviewFormat, HeadersAliasesAndRepeats)
{
    const Case cases[] = {
        // The header after '=' takes the rest of the argument, blanks and commas included.
        {{"-p", "1", "-o", "pid,user=USER NAME,tt"}, "PID USER NAME,tt\n  1 root\n", 0},
        // All headers empty: no header line.
        {bare({"pid", "nice"}, {"-p", "1"}), "1 0\n", 0},
        {{"-p", "1", "-o", "vsize=V", "-o", "pid,pid"}, "   V PID PID\n8000   1   1\n", 0},
        {{"-p", "1", "-O", "%cpu"}, "PID %CPU TT  STAT     TIME COMMAND\n  1  0.0  -  Ss   83:45.00 /sbin/init\n", 0},
        // -j then -l adds only what -j lacks.
        {{"-p", "1", "-j", "-l", "-j"},
         "USER PID PPID PGID SID JOBC STAT TT      TIME COMMAND    UID CPU PRI NI  VSZ  RSS MWCHAN\n"
         "root   1    0    1   1    0 Ss    -  83:45.00 /sbin/init   0   0  20  0 8000 1000 do_epoll\n",
         0},
        {{"-p", "1", "-o", "pid,bogus"}, "PID\n  1\n", 1},
    };
    for (const Case& c : cases) {
        harness::Result r = table(c.args);
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << testing::PrintToString(c.args) << r.out;
        EXPECT_EQ(r.status, c.status);
    }
}

TEST(TaskviewFormat, KeywordListing)
{
    const std::string vocabulary =
        "%cpu %mem acflag acflg args blocked caught class comm command cow cpu cputime dsiz egid egroup emul etime "
        "etimes euid f f2 fib flags flags2 gid group ignored inblk inblock jid jobc ktrace label lim lockname login "
        "logname lstart lwp majflt minflt msgrcv msgsnd mwchan ni nice nivcsw nlwp nsignals nsigs nswap nvcsw "
        "nwchan oublk oublock paddr pagein pcpu pending pgid pid pmem ppid pri re rgid rgroup rss rtprio ruid ruser "
        "sid sig sigcatch sigignore sigmask sl ssiz start stat state svgid svuid systime tdaddr tdev tdnam time "
        "tpgid tracer tsid tsiz tt tty ucomm uid upr uprocp user usertime usrpri vsize vsz wchan xstat\n";
    harness::Result r = taskview({"-L"}, {.env = {"COLUMNS=0"}});
    EXPECT_EQ(r.out, vocabulary);
    EXPECT_EQ(r.status, 0);

    r = taskview({"-L"}, {.env = {"COLUMNS=40"}});
    std::string joined;
    for (const std::string& line : harness::lines(r.out)) {
        EXPECT_LE(line.size(), 40u) << line;
        joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined + "\n", vocabulary);

    // A listing that cannot be written is a failure.
    r = taskview({"-L"}, {.stdout_file = "/dev/full"});
    EXPECT_EQ(r.err, "taskview: stdout: No space left on device\n");
    EXPECT_EQ(r.status, 1);

    // An unknown keyword alone: the listing and status 1.
    r = table({"-o", "bogus"}, {.env = {"COLUMNS=0"}});
    EXPECT_EQ(r.err, "taskview: bogus: keyword not found\ntaskview: no valid keywords; valid keywords:\n");
    EXPECT_EQ(r.out, vocabulary);
    EXPECT_EQ(r.status, 1);
}

TEST(TaskviewOutput, WidthCutsOnlyTheLastColumn)
{
    harness::Result r = table({"-p", "500", "-o", "pid,command"}, {.env = {"COLUMNS=20"}});
    EXPECT_EQ(r.out, "PID COMMAND\n500 /usr/bin/threade\n"); // 20 characters
    r = table({"-ww", "-p", "500", "-o", "pid,command"}, {.env = {"COLUMNS=20"}});
    EXPECT_EQ(r.out, "PID COMMAND\n500 /usr/bin/threaded --jobs 2\n");
    // Not the last column: cut to 16.
    r = table({"-p", "500", "-o", "command,pid"});
    EXPECT_EQ(r.out, "COMMAND          PID\n/usr/bin/threade 500\n");
}

TEST(TaskviewOutput, WideOptionRaisesThenLiftsTheLimit)
{
    Idle child({std::string(300, 'w')});
    struct Width {
        std::vector<std::string> more;
        std::string columns;
        size_t longest;
    } widths[] = {
        {{}, "COLUMNS=50", 50},          {{"-w"}, "COLUMNS=50", 131},
        {{"-w", "-w"}, "COLUMNS=50", 0}, {{"-w"}, "COLUMNS=0", 0}, // an unlimited line is not narrowed to 131
        {{}, "COLUMNS=junk", 0},                                   // not a number: 0, unlimited
    };
    for (const Width& w : widths) {
        std::vector<std::string> args = w.more;
        args.insert(args.end(), {"-p", child.id()});
        std::vector<std::string> lines =
            harness::lines(taskview(bare({"pid", "command"}, args), {.env = {w.columns}}).out);
        ASSERT_EQ(lines.size(), 1u);
        if (w.longest)
            EXPECT_EQ(lines[0].size(), w.longest) << testing::PrintToString(w.more);
        else
            EXPECT_NE(lines[0].find(std::string(300, 'w')), std::string::npos) << lines[0];
    }
}

TEST(TaskviewOutput, HeaderRepeatsPerPage)
{
    harness::Terminal terminal(10, 80);
    // The page length comes from the window, which is not asked when COLUMNS is set.
    harness::Result r = table({"-h", "-A", "-o", "pid"}, {.env = {"COLUMNS="}, .terminal = &terminal});
    // 10 rows: 7 lines a page, then an empty line and the header again.
    std::vector<std::string> lines;
    for (std::string line : harness::lines(r.out)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 11u) << r.out;
    EXPECT_EQ(lines[0], "PID");
    EXPECT_EQ(lines[8], "");
    EXPECT_EQ(lines[9], "PID");
}

TEST(TaskviewOutput, StructuredStylesAreWholeAndUnpadded)
{
    harness::TempDir dir;
    harness::Result r = table({"--libxo", "json", "-A", "-o", "pid,state,command"}, {.env = {"COLUMNS=20"}});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string file = dir.file("out.json", r.out);
    harness::Result jq = harness::run("/usr/bin/jq", {"-r",
                                                      ".\"process-information\".process[] | select(.pid == \"500\") | "
                                                      ".state + \"|\" + .command",
                                                      file});
    EXPECT_EQ(jq.status, 0) << r.out;
    EXPECT_EQ(jq.out, "Ss|/usr/bin/threaded --jobs 2\n");

    // XML with the same content, accepted by an XML parser.
    r = table({"--libxo", "xml", "-A", "-o", "pid,command"});
    file = dir.file("out.xml", r.out);
    harness::Result lint = harness::run("/usr/bin/xmllint", {"--xpath", "string(//process[pid=202]/command)", file});
    EXPECT_EQ(lint.status, 0) << r.out << lint.err;
    EXPECT_EQ(lint.out, "odd\\nname two words (x) S 1 (y)\n");

    // HTML: the header as titles, the values unpadded under their field names.
    r = table({"--libxo", "html", "-p", "1", "-o", "pid,user"});
    EXPECT_EQ(r.out, "<div class=\"line\"><div class=\"title\">PID</div><div class=\"padding\"> </div>"
                     "<div class=\"title\">USER</div></div>"
                     "<div class=\"line\"><div class=\"data\" data-tag=\"pid\">1</div>"
                     "<div class=\"padding\"> </div><div class=\"data\" data-tag=\"user\">root</div></div>");

    // The keyword listing as one list of names.
    r = taskview({"--libxo", "json", "-L"});
    file = dir.file("keys.json", r.out);
    jq = harness::run("/usr/bin/jq", {"-r", ".key | length, .[0], .[-1]", file});
    EXPECT_EQ(jq.out, "106\n%cpu\nxstat\n") << r.out;
}

TEST(TaskviewOutput, NothingSelectedPrintsTheHeaderOnly)
{
    harness::Result r = table({"-p", "4242"});
    EXPECT_EQ(r.out, "PID TT  STAT TIME COMMAND\n");
    EXPECT_EQ(r.status, 1);
}

TEST(TaskviewOptions, BadInput)
{
    struct Bad {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string usage = "usage: taskview [-aCcdefHhjlmrSTuvwXxZ] [-O fmt | -o fmt] [-G gid[,gid...]]\n"
                              "          [-J jid[,jid...]] [-M core] [-N system]\n"
                              "          [-p pid[,pid...]] [-t tty[,tty...]] [-U user[,user...]]\n"
                              "       taskview [-L]\n";
    const Bad cases[] = {
        {{"-p", "-5"}, "taskview: Invalid process id: -5\n"},
        {{"-p", "12x"}, "taskview: Invalid process id: 12x\n"},
        {{"-p", "99999999999"}, "taskview: process id too large: 99999999999\n"},
        {{"-p", ""}, "taskview: Invalid (zero-length) process id\n"},
        {{"-p", "1,"}, "taskview: Invalid (zero-length) process id\n"},
        {{"-U", "no-such-user,root"}, "taskview: No user named 'no-such-user'\n"},
        {{"-U", "4242424"}, "taskview: No user name or ID matches '4242424'\n"},
        {{"-U", std::string(33, 'u')}, "taskview: user name too long: " + std::string(33, 'u') + "\n"},
        {{"-G", "no-such-group"}, "taskview: No group named 'no-such-group'\n"},
        {{"-G", "4242424"}, "taskview: No group name or ID matches '4242424'\n"},
        {{"-G", ""}, "taskview: Invalid (zero-length) group name\n"},
        {{"-J", "web"}, "taskview: Invalid jail id: web\n"},
        {{"-J", ""}, "taskview: Invalid (zero-length) jail id\n"},
        {{"-t", "nosuch"}, "taskview: /dev/pts/nosuch, /dev/ttynosuch, and /dev/nosuch: No such file or directory\n"},
        {{"-t", "/etc/passwd"}, "taskview: /etc/passwd: Not a terminal\n"},
        {{"-p", std::string(1024, '1')}, "taskview: Value too long: " + std::string(1024, '1') + "\n"},
        {{"-a", "x"}, "taskview: illegal argument: x\n\n" + usage},
        {{"-Q"}, "taskview: illegal option -- Q\n" + usage},
        {{"-T"}, "taskview: stdin: not a terminal\n"},
        {{"-M", "/nonexistent/table"}, "taskview: /nonexistent/table: No such file or directory\n"},
        {{"-M", "/etc/passwd"}, "taskview: /etc/passwd: not a saved process table\n"},
    };
    for (const Bad& c : cases) {
        harness::Result r = table(c.args);
        EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.status, 1);
    }
    // 1023 characters is still an element (then refused as a number).
    harness::Result r = table({"-p", std::string(1023, '1')});
    EXPECT_EQ(r.err, "taskview: process id too large: " + std::string(1023, '1') + "\n");
}

TEST(TaskviewOptions, HugeListsDoNotCrash)
{
    std::string pids, format;
    for (int i = 0; i < 20000; ++i) {
        pids += std::to_string(i % 700) + ",";
        format += "pid,";
    }
    pids += "1";
    harness::Result r = table({"-p", pids, "-o", format + "pid="});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(harness::lines(r.out).size(), 13u); // header and 12 processes
}

TEST(TaskviewOptions, OldStyleFirstArgument)
{
    harness::Result r = table(bare({"pid"}, {}));
    // "201" alone becomes -p201; "ax" becomes -ax.
    r = taskview({"201", "-M", TABLE, "-o", "pid="});
    EXPECT_EQ(r.out, "201\n");
    r = taskview({"ax", "-M", TABLE, "-o", "pid="});
    EXPECT_EQ(harness::lines(r.out).size(), 12u);
    r = taskview({"ax300,202", "-M", TABLE, "-o", "pid="});
    EXPECT_EQ(r.out, "300\n202\n");
    r = taskview({"-x201", "-M", TABLE, "-o", "pid="});
    EXPECT_EQ(r.out, "201\n");

    // A trailing "t" is -T unless a terminal name follows it.
    struct Rewrite {
        std::vector<std::string> args;
        std::string err;
    } rewrites[] = {
        {{"t"}, "taskview: stdin: not a terminal\n"},
        {{"at", "-M", TABLE}, "taskview: stdin: not a terminal\n"},
        {{"t", "nosuch"}, "taskview: /dev/pts/nosuch, /dev/ttynosuch, and /dev/nosuch: No such file or directory\n"},
    };
    for (const Rewrite& w : rewrites) {
        r = taskview(w.args);
        EXPECT_EQ(r.err, w.err) << testing::PrintToString(w.args);
        EXPECT_EQ(r.status, 1);
    }
}

TEST(TaskviewLive, SelectsChildrenByPidUserAndGroup)
{
    Idle child({"alpha", "beta gamma", "-n", "renamed"});
    harness::Result r = taskview(bare({"pid", "comm", "args"}, {"-p", child.id()}));
    EXPECT_EQ(r.out, child.id() + " renamed " IDLE_PROGRAM " alpha beta gamma -n renamed (renamed)\n");
    EXPECT_EQ(r.status, 0);

    SKIP_UNLESS_ROOT();
    Idle nobody({}, {.uid = 65534, .gid = 65534});
    for (auto args : {std::vector<std::string>{"-U", "nobody"}, {"-G", "65534"}, {"-U", "65534,root"}}) {
        r = taskview(bare({"pid", "user"}, args));
        EXPECT_TRUE(has_line(r.out, nobody.id() + " nobody")) << r.out;
        EXPECT_FALSE(has_line(r.out, nobody.id() + " root")) << r.out;
    }
    r = taskview(bare({"pid", "rgroup"}, {"-p", nobody.id()}));
    EXPECT_EQ(r.out, nobody.id() + " nogroup\n");
    for (auto args : {std::vector<std::string>{"-U", "root"}, {"-U", "root,daemon"}}) {
        r = taskview(bare({"pid"}, args));
        EXPECT_FALSE(has_line(r.out, nobody.id())) << r.out;
        EXPECT_TRUE(has_line(r.out, child.id())) << r.out;
    }
}

TEST(TaskviewLive, SelectsByTerminal)
{
    harness::Terminal terminal;
    Idle child({}, {.terminal = &terminal});
    std::string name = terminal.slave_name().substr(5); // without /dev/
    // (A bare number would find the console /dev/ttyN first on this host.)
    for (const std::string& t : {name, terminal.slave_name()}) {
        harness::Result r = taskview(bare({"pid", "tty", "state"}, {"-t", t}));
        EXPECT_EQ(r.out, child.id() + " " + name + " Ss+\n") << t;
    }
    // Without -x a process with a terminal is kept, one without is not.
    harness::Result r = taskview({"-X", "-p", child.id(), "-o", "pid="});
    EXPECT_EQ(r.out, child.id() + "\n");
}

TEST(TaskviewLive, TerminalOfStandardInput)
{
    harness::Terminal terminal;
    harness::Result r = taskview(bare({"tty", "comm"}, {"-T"}),
                                 {.terminal = &terminal, .terminal_use = harness::TerminalUse::stdin_only});
    std::string name = terminal.slave_name().substr(5);
    EXPECT_EQ(r.out, name + " taskview\n") << r.err;
}

TEST(TaskviewLive, ZombieShowsDefunct)
{
    Idle parent({"-z"});
    usleep(100000);
    harness::Result r = taskview(bare({"ppid", "state", "command"}, {"-x"}));
    EXPECT_NE(r.out.find(parent.id() + " Z"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<defunct>"), std::string::npos);
}

} // namespace

namespace {

TEST(TaskviewNamespace, FixedProcessSet)
{
    SKIP_UNLESS_ROOT();
    harness::Sandbox box({.pid_namespace = true});
    ASSERT_TRUE(box.ok()) << box.error();
    harness::Terminal terminal;
    Idle quiet({"one"}, {.sandbox = &box});
    Idle loud({"two", "-n", "loud"}, {.terminal = &terminal, .sandbox = &box});
    std::string q = std::to_string(box.pid_inside(quiet.pid)), l = std::to_string(box.pid_inside(loud.pid));
    harness::Result r = taskview({"-A", "-o", "pid,tt,comm,args"}, {.sandbox = &box});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = harness::lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out; // header, the first process, both children, taskview
    EXPECT_THAT(lines[0], testing::MatchesRegex("PID TT +COMMAND +COMMAND"));
    EXPECT_THAT(r.out, testing::HasSubstr(" " + q + "  -  taskview_idle " IDLE_PROGRAM " one\n"));
    EXPECT_THAT(lines[4], testing::MatchesRegex(" *" + l + " +[0-9]+  loud +" IDLE_PROGRAM " two -n loud \\(loud\\)"));

    // With -X only the process with a terminal; -U of nobody finds none of them.
    r = taskview({"-A", "-X", "-o", "pid="}, {.sandbox = &box});
    EXPECT_EQ(r.out, l + "\n");
    r = taskview({"-U", "nobody"}, {.sandbox = &box});
    EXPECT_EQ(r.out, "PID TT  STAT TIME COMMAND\n");
    EXPECT_EQ(r.status, 1);
}

} // namespace

namespace {

TEST(TaskviewLive, UnreadableFilesLeaveFieldsEmpty)
{
    SKIP_UNLESS_ROOT();
    // As nobody, io, exe and wchan of root's processes cannot be read; the
    // processes are listed all the same.
    harness::Options as_nobody{.uid = 65534, .gid = 65534};
    Idle child;
    harness::Result r = taskview(bare({"pid", "inblk", "emul", "wchan"}, {"-p", child.id()}), as_nobody);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, child.id() + " 0  -\n");
}

} // namespace

namespace {

TEST(TaskviewLive, CpuShareOfASpinnerAndASleeper)
{
    Idle spinner({"-s"}), sleeper;
    usleep(1300000); // both at least a second old
    std::vector<std::string> pids = {"-p", spinner.id() + "," + sleeper.id()};
    harness::Result r = taskview(bare({"pid", "%cpu"}, pids));
    double spin = -1, sleep = -1, raw = -1;
    for (const std::string& line : harness::lines(r.out)) {
        long pid = 0;
        double cpu = 0;
        if (sscanf(line.c_str(), "%ld %lf", &pid, &cpu) == 2)
            (pid == spinner.pid ? spin : sleep) = cpu;
    }
    EXPECT_GT(spin, 30.0) << r.out;
    EXPECT_LT(sleep, 5.0) << r.out;
    // The uncorrected figure of a young process is far lower.
    r = taskview(bare({"%cpu"}, {"-C", "-p", spinner.id()}));
    raw = atof(r.out.c_str());
    EXPECT_LT(raw, spin / 2) << r.out;
    EXPECT_GT(raw, 0.5) << r.out;
}

TEST(TaskviewLive, DescendancyTree)
{
    Idle top({"-t", "-n", "top"});
    usleep(100000);
    // The test's own tree: top, kid1 (with grandkid) and kid2.
    harness::Result r = taskview({"-d", "-x", "-o", "comm"});
    std::vector<std::string> lines = harness::lines(r.out);
    size_t at = 0;
    while (at < lines.size() && lines[at].find("top") == std::string::npos)
        ++at;
    ASSERT_LT(at + 3, lines.size()) << r.out;
    // The children's prefix keeps the parent's, its own connector turned
    // into a bar (more siblings of the parent follow) or a blank.
    std::string parent = lines[at].substr(0, lines[at].find("top"));
    std::string indent;
    if (parent.size() >= 4)
        indent = parent.substr(0, parent.size() - 4) + (parent[parent.size() - 4] == '|' ? "| " : "  ");
    EXPECT_EQ(lines[at + 1], indent + "|-- kid1");
    EXPECT_EQ(lines[at + 2], indent + "| `-- grandkid");
    EXPECT_EQ(lines[at + 3], indent + "`-- kid2");
}

} // namespace

namespace {

TEST(TaskviewLive, ProcessesEndingDuringTheSnapshotAreSkippedQuietly)
{
    // Children that end as fast as they start, reaped at once.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        while (!stop) {
            pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            if (pid > 0)
                waitpid(pid, nullptr, 0);
        }
    });
    for (int i = 0; i < 20; ++i) {
        harness::Result r = taskview({"-ax", "-o", "pid,user,state,nvcsw,inblk,wchan,command"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        r = taskview({"-axH", "-o", "pid,lwp,command"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
    }
    stop = true;
    churn.join();
}

} // namespace

namespace {

// A saved table of one process started `age` seconds ago.
std::string table_of_age(const harness::TempDir& dir, long age)
{
    std::string name = "t" + std::to_string(age);
    std::string root = dir.dir(name);
    harness::write_file(root + "/stat", "btime " + std::to_string(time(nullptr) - age) + "\n");
    std::string pid = dir.dir(name + "/7");
    harness::write_file(pid + "/stat",
                        "7 (aged) S 1 7 7 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 0 4096 1 0 0 0 0 0 0 0 0 0 0 0 0 0 "
                        "0 17 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    harness::write_file(pid + "/status", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
    return root;
}

TEST(TaskviewTable, StartAndElapsedByAge)
{
    harness::TempDir dir;
    struct Age {
        long seconds;
        const char* start;   // pattern of the start column
        const char* elapsed; // pattern of the elapsed column
    } ages[] = {
        {65, "[0-9][0-9]:[0-9][0-9]  ", "01:0[0-9]"},
        {3 * 3600 + 5, "[0-9][0-9]:[0-9][0-9]  ", "03:00:0[0-9]"},
        {3 * 86400, "(Mon|Tue|Wed|Thu|Fri|Sat|Sun)[0-9][0-9]  ", "  3-00:00:0[0-9]"},
        {30 * 86400, "[ 1-3][0-9](Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)[0-9][0-9]", " 30-00:00:0[0-9]"},
    };
    for (const Age& a : ages) {
        harness::Result r =
            taskview({"-M", table_of_age(dir, a.seconds), "-A", "-o", "start=", "-o", "etime=", "-o", "etimes="});
        EXPECT_THAT(r.out, testing::MatchesRegex(std::string(a.start) + " +" + a.elapsed + " +[0-9]+\n")) << a.seconds;
    }
}

} // namespace

namespace {

// A saved table made at test time: for what a repository cannot hold (named
// pipes, links to devices) and for tables too large to keep.
class MadeTable {
public:
    explicit MadeTable(const std::string& btime = "1700000000") : root(dir.dir("table"))
    {
        harness::write_file(root + "/stat", "btime " + btime + "\n");
    }

    // Process `name` (its directory name, normally the pid) with a stat line
    // whose fields (numbered from 1) default to a sleeping process of root
    // without a terminal; `fields` replaces some of them. Without its other
    // files (`bare`) the process shows as [pNAME] and its ids as root's.
    std::string process(const std::string& name, std::map<int, std::string> fields = {}, bool bare = false)
    {
        std::string pid_dir = dir.dir("table/" + name);
        harness::write_file(pid_dir + "/stat", stat_line(name, fields));
        if (bare)
            return pid_dir;
        harness::write_file(pid_dir + "/status", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
        harness::write_file(pid_dir + "/cmdline", "p" + name + std::string(1, '\0'));
        return pid_dir;
    }

    static std::string stat_line(const std::string& pid, const std::map<int, std::string>& fields)
    {
        std::vector<std::string> f(53, "0");
        f[1] = pid;
        f[2] = "(p" + pid + ")";
        f[3] = "S";
        f[4] = "1";
        f[5] = f[6] = pid;
        f[8] = "-1";
        f[9] = "4194304";
        f[18] = "20";
        f[20] = "1";
        for (const auto& [number, value] : fields)
            f[static_cast<size_t>(number)] = value;
        std::string line = f[1];
        for (size_t i = 2; i <= 52; ++i)
            line += " " + f[i];
        return line + "\n";
    }

    void fifo(const std::string& rel) const { ASSERT_EQ(mkfifo((root + "/" + rel).c_str(), 0644), 0) << rel; }

    harness::TempDir dir;
    std::string root;
};

TEST(TaskviewTable, ProcessFilesThatAreNoFilesAreSkippedNotWaitedFor)
{
    MadeTable t;
    t.process("1");
    t.process("2");
    t.process("3");
    t.process("4");
    t.process("5");
    unlink((t.root + "/stat").c_str());
    t.fifo("stat"); // the table's boot time
    unlink((t.root + "/2/status").c_str());
    t.fifo("2/status");
    unlink((t.root + "/3/cmdline").c_str());
    t.dir.symlink("/dev/zero", "table/3/cmdline");
    t.fifo("3/environ");
    t.dir.symlink("/dev/zero", "table/4/extra");
    unlink((t.root + "/5/stat").c_str());
    t.fifo("5/stat"); // no stat line: no process
    // Unlimited width and structured output read the lists without a limit.
    for (const std::vector<std::string>& more : {std::vector<std::string>{"-ww"}, {"--libxo", "json"}}) {
        std::vector<std::string> args = {"-M", t.root, "-A", "-e", "-o", "pid,user,command"};
        args.insert(args.end(), more.begin(), more.end());
        harness::Result r = taskview(args, {.timeout = 10});
        ASSERT_FALSE(r.timed_out) << testing::PrintToString(more);
        EXPECT_EQ(r.status, 0) << r.err;
        if (more[0] == "-ww") {
            EXPECT_EQ(r.out, "PID USER COMMAND\n"
                             "  1 root  p1\n"
                             "  2 root  p2\n"
                             "  3 root  [p3]\n"
                             "  4 root  p4\n");
        }
    }
}

TEST(TaskviewTable, HugeNumbersStopAtTheirLimits)
{
    const std::string big = "99999999999999999999", small = "-99999999999999999999";
    // Long before any calendar: no start date, the longest elapsed time.
    MadeTable past(small);
    std::string p = past.process("7", {{14, big}, {15, big}, {16, big}, {17, big}, {18, big}, {24, big}});
    harness::write_file(p + "/status", "Uid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\nVmExe:\t" + big + " kB\nVmData:\t" + big +
                                           " kB\nVmStk:\t" + big + " kB\n");
    past.dir.dir("table/7/task");
    for (const char* tid : {"7", "8"}) {
        std::string task = past.dir.dir("table/7/task/" + std::string(tid));
        harness::write_file(task + "/stat", MadeTable::stat_line(tid, {}));
        harness::write_file(task + "/status",
                            "Name:\tp7\nvoluntary_ctxt_switches:\t" + big + "\nnonvoluntary_ctxt_switches:\t0\n");
    }
    past.process("8", {{18, small}, {24, small}});
    harness::Result r = taskview({"-M", past.root, "-A", "-m", "-S", "-o",
                                  "pid,pri,rss,tsiz,time,systime,nvcsw,start,lstart,etime,etimes,re,%cpu"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "PID PRI               RSS             TSIZ               TIME            SYSTIME               NVCSW "
              "STARTED STARTED                  ELAPSED             ELAPSED  RE     %CPU\n"
              "  7 155  9007199254740991 9007199254740988 307445734561:49.55 307445734561:49.55 9223372036854775807 "
              "-       -       106751991167300-15:30:07 9223372036854775807 127 214748.4\n"
              "  8   1 -9007199254740992                0            0:00.00            0:00.00                   0 "
              "-       -       106751991167300-15:30:07 9223372036854775807 127      0.0\n");
    // Long after: started in the future.
    MadeTable future(big);
    future.process("9", {{22, big}});
    r = taskview(bare({"start", "lstart", "etime", "etimes", "re"}, {"-M", future.root, "-A"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, testing::MatchesRegex("- +- +-[0-9]+-[-:0-9]+ +-9223372[0-9]+ +0\n"));
}

TEST(TaskviewOutput, ExtremeColumnsNeverOverflow)
{
    std::string whole = table({"-ww", "-A", "-o", "pid,command"}).out;
    for (const char* columns : {"COLUMNS=-2147483648", "COLUMNS=-99999999999", "COLUMNS=1000000000",
                                "COLUMNS=2147483647", "COLUMNS=99999999999999999999"}) {
        harness::Result r = table({"-A", "-o", "pid,command"}, {.env = {columns}});
        EXPECT_EQ(r.status, 0) << columns << ": " << r.err;
        EXPECT_EQ(r.out, whole) << columns;
    }
}

TEST(TaskviewTable, OnlyCanonicalPidNamesAreProcesses)
{
    MadeTable t;
    // Names that read as pid 1 by a loose conversion.
    for (const char* name : {"1", "4294967297", "01", "18446744073709551617", "+1", "-1", "1x"})
        t.process(name);
    harness::Result r = taskview({"-M", t.root, "-A", "-o", "pid=", "-o", "comm="});
    EXPECT_EQ(r.out, "1 p1\n");
}

TEST(TaskviewTable, DeepTreeCostsWhatItsOutputCosts)
{
    // A chain of 12,000 generations: the whole prefixes would need 144 MB.
    constexpr int DEPTH = 12000;
    MadeTable t;
    for (int pid = 1; pid <= DEPTH; ++pid)
        t.process(std::to_string(pid), {{4, std::to_string(pid - 1)}}, true);
    harness::Options options{.env = {"COLUMNS=60"}};
    if (!harness::under_sanitizer())
        options.limits.push_back({RLIMIT_AS, 96u << 20});
    harness::Result tree = taskview({"-M", t.root, "-A", "-d", "-o", "pid,command"}, options);
    ASSERT_EQ(tree.status, 0) << tree.err;

    std::vector<std::string> lines = harness::lines(tree.out);
    ASSERT_EQ(lines.size(), DEPTH + 1u);
    EXPECT_EQ(lines[1], "    1 [p1]");
    EXPECT_EQ(lines[2], "    2 - [p2]");
    EXPECT_EQ(lines[3], "    3 `-- [p3]");
    EXPECT_EQ(lines[5], "    5     `-- [p5]");
    EXPECT_EQ(lines[DEPTH], std::to_string(DEPTH) + std::string(60 - 5, ' '));
}

} // namespace
