// The argument and saved-state parsers on an in-memory terminal record:
// bounded random input must neither crash nor leave a half-read result
// unnoticed, and every saved line reads back to the record that wrote it.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "host/termspeed.h"
#include "termset.h"

using namespace termset;

namespace {

// Sends standard output and error to /dev/null while alive: keyword
// actions print, rejected arguments warn.
class Quiet {
public:
    Quiet()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = dup(1);
        saved_err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet()
    {
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, 1);
        dup2(saved_err_, 2);
        close(saved_out_);
        close(saved_err_);
    }

private:
    int saved_out_, saved_err_;
};

TermState sane_state()
{
    TermState state;
    host::cfmakesane(&state.settings);
    state.window.ws_row = 24;
    state.window.ws_col = 80;
    return state;
}

bool same_record(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag && a.c_lflag == b.c_lflag &&
           std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 && a.c_ispeed == b.c_ispeed && a.c_ospeed == b.c_ospeed;
}

TEST(TermsetParse, SavedLineReadsBackToItsRecord)
{
    std::mt19937 random(7);
    for (int round = 0; round < 2000; ++round) {
        termios t{};
        t.c_iflag = random();
        t.c_oflag = random();
        t.c_cflag = random();
        t.c_lflag = random();
        for (int i = 0; i < control_char_count; ++i)
            t.c_cc[control_chars[i].slot] = static_cast<cc_t>(random());
        // min and time read back as decimal where the hexadecimal digits
        // allow: up to 9, and from a letter on (10 to 15, 160 to 255).
        for (int slot : {VMIN, VTIME}) {
            unsigned v = random() % 112;
            t.c_cc[slot] = static_cast<cc_t>(v < 16 ? v : v + 144);
        }
        t.c_ispeed = random();
        t.c_ospeed = random();

        std::string line = saved_state_line(t).text;
        ASSERT_EQ(line.back(), '\n');
        line.pop_back();
        termios back{};
        ASSERT_EQ(read_saved_state(back, line.c_str() + 5), 0) << line;
        ASSERT_TRUE(same_record(t, back)) << line;
    }
}

// Random vectors drawn from the vocabulary, its near misses and noise. A
// rejected vector is reported as such; an accepted one leaves every
// control-character slot the host lacks untouched.
TEST(TermsetParse, RandomArgumentVectors)
{
    // clang-format off
    const char* words[] = {
        "sane", "-sane", "raw", "-raw", "cbreak", "-cbreak", "nl", "-nl", "ek", "dec", "extproc", "-extproc",
        "rows", "cols", "columns", "ispeed", "ospeed", "size", "speed", "all", "tty", "intr", "erase", "min",
        "time", "brk", "flush", "rprnt", "echo", "-echo", "cs7", "evenp", "-pass8", "tabs", "-tabs", "crt",
        "ctsflow", "9600", "0", "96k", "4294967296", "^C", "^?", "^-", "undef", "<undef>", "255", "256", "-1",
        "5x", "", "-", "--", "gfmt1", "gfmt1:", "gfmt1:intr=3", "gfmt1:min=10::x", "gfmt1:brk=1", "gfmt1:=",
        "gfmt1:cflag=", "gfmt1:ispeed=-1", "foo", "\xff", "gfmt1:iflag=0x", "gfmt1:eof= -1",
    };
    // clang-format on
    std::mt19937 random(11);
    Quiet quiet;
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::string> storage;
        int count = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) {
            std::string word = words[random() % std::size(words)];
            if (random() % 8 == 0 && !word.empty())
                word[random() % word.size()] = static_cast<char>(random());
            storage.push_back(word);
        }
        std::vector<char*> argv;
        for (auto& s : storage)
            argv.push_back(s.data());
        argv.push_back(nullptr);

        TermState state = sane_state();
        termios before = state.settings;
        int status = apply_arguments(argv.data(), state);
        ASSERT_TRUE(status == 0 || status == 1);
        for (int slot = 17; slot < NCCS; ++slot)
            ASSERT_EQ(state.settings.c_cc[slot], before.c_cc[slot]);
        if (count == 0) {
            ASSERT_FALSE(state.termios_changed);
        }
    }
}

TEST(TermsetParse, RandomSavedStateText)
{
    const char pieces[] = ":=0123456789abcdefxX -+";
    const char* names[] = {"cflag", "iflag", "lflag", "oflag", "ispeed", "ospeed", "intr", "min", "time", "eol2"};
    std::mt19937 random(13);
    Quiet quiet;
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        int length = static_cast<int>(random() % 40);
        while (static_cast<int>(text.size()) < length) {
            if (random() % 4 == 0)
                text += names[random() % std::size(names)];
            else
                text += pieces[random() % (sizeof pieces - 1)];
        }
        termios t{};
        int status = read_saved_state(t, text.c_str());
        ASSERT_TRUE(status == 0 || status == FAILED) << text;
        if (text.find(':') == std::string::npos) {
            ASSERT_EQ(status, FAILED) << text;
        }
    }
}

} // namespace
