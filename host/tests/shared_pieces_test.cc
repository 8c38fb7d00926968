// The small pieces programs share: owned descriptors, whole writes, the
// yes/no answer, the end-of-program output check and work over threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <sys/syscall.h>
#include <thread>
#include <vector>
#include <unistd.h>

#include "host/ask.h"
#include "host/fd.h"
#include "host/flush.h"
#include "host/io.h"
#include "host/parallel.h"

namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceAndMoves)
{
    int raw[2];
    ASSERT_EQ(pipe(raw), 0);
    {
        host::UniqueFd a(raw[0]);
        host::UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw[0]);
        host::UniqueFd c;
        c = std::move(b);
        EXPECT_TRUE(is_open(raw[0]));
        host::UniqueFd d(raw[1]);
        EXPECT_EQ(d.release(), raw[1]);
    }
    EXPECT_FALSE(is_open(raw[0]));
    EXPECT_TRUE(is_open(raw[1]));
    close(raw[1]);
}

void on_alarm(int) { }

// A reader that drains slowly while a timer keeps interrupting the writer:
// the writes come back short or with EINTR, and every byte still arrives.
TEST(WriteAll, ShortAndInterruptedWritesComplete)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct sigaction sa { };
    sa.sa_handler = on_alarm; // no SA_RESTART: the write is interrupted
    struct sigaction old { };
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval tick{{0, 200}, {0, 200}};
    setitimer(ITIMER_REAL, &tick, nullptr);

    std::string data(4 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    std::thread reader([&] {
        char buf[3000];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) != 0)
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
    });
    EXPECT_EQ(host::write_all(p[1], data.data(), data.size()), 0);
    close(p[1]);
    reader.join();
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    close(p[0]);
    EXPECT_TRUE(got == data);
}

TEST(WriteAll, ReportsTheFailingWrite)
{
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(host::write_all(fd, "x", 1), -1);
    EXPECT_EQ(errno, ENOSPC);
    close(fd);
}

// Runs read_yes with `input` as standard input; returns the answer and
// what was left unread.
std::pair<bool, std::string> answer(const std::string& input)
{
    FILE* in = tmpfile();
    fputs(input.c_str(), in);
    rewind(in);
    int saved = dup(0);
    dup2(fileno(in), 0);
    clearerr(stdin);
    bool yes = host::read_yes();
    std::string rest;
    int c;
    while ((c = getchar()) != EOF)
        rest += static_cast<char>(c);
    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
    fclose(in);
    return {yes, rest};
}

TEST(ReadYes, FirstCharacterOfOneLine)
{
    struct Case {
        const char* input;
        bool yes;
        const char* rest;
    };
    const Case cases[] = {
        {"y\n", true, ""},       {"Yes please\nnext\n", true, "next\n"},
        {"yn", true, ""},        {"n\ny\n", false, "y\n"},
        {"\ny\n", false, "y\n"}, {" y\n", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        auto [yes, rest] = answer(c.input);
        EXPECT_EQ(yes, c.yes) << c.input;
        EXPECT_EQ(rest, c.rest) << c.input;
    }
}

TEST(FinishStdout, LostWriteIsStatusOne)
{
    EXPECT_EQ(host::finish_stdout(0), 0);
    EXPECT_EQ(host::finish_stdout(3), 3);
    fflush(stdout);
    fflush(stderr);
    int saved_out = dup(1), saved_err = dup(2);
    int full = open("/dev/full", O_WRONLY);
    FILE* err_file = tmpfile();
    ASSERT_GE(full, 0);
    dup2(full, 1);
    dup2(fileno(err_file), 2);
    close(full);
    fputs("lost\n", stdout);
    int status = host::finish_stdout(0);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    clearerr(stdout);
    std::string said(256, '\0');
    rewind(err_file);
    said.resize(fread(said.data(), 1, said.size(), err_file));
    fclose(err_file);
    EXPECT_EQ(status, 1);
    EXPECT_NE(said.find(": stdout: No space left on device\n"), std::string::npos) << said;
}

// Every item is visited once, by jobs of every size one after the other
// (a walk's), and no job sees another's items or function.
TEST(ParallelFor, EveryItemOnceInEveryJob)
{
    std::vector<unsigned> marks(100000);
    unsigned job = 0;
    for (size_t count : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{200}, size_t{100000}}) {
        ++job;
        host::parallel_for(count, 128, [&marks, job](size_t i) { marks[i] = marks[i] * 1000 + job; });
        for (size_t i = 0; i < count; ++i)
            ASSERT_EQ(marks[i] % 1000, job) << "count " << count << " item " << i;
        std::fill(marks.begin(), marks.end(), 0);
    }
    std::vector<int> sums(2000);
    for (int round = 0; round < 2000; ++round) {
        std::vector<int> items(200, round);
        host::parallel_for(items.size(), 128, [&items](size_t i) { items[i] += 1; });
        for (int v : items)
            sums[round] += v - round;
    }
    EXPECT_EQ(std::count(sums.begin(), sums.end(), 200), 2000);
}

pid_t handled_on;

// Workers block signals: a signal sent to the process is handled on the
// program's own thread.
TEST(ParallelFor, SignalsReachTheProgramThread)
{
    host::parallel_for(1000, 128, [](size_t) {});
    struct sigaction sa { };
    sa.sa_handler = [](int) { handled_on = static_cast<pid_t>(syscall(SYS_gettid)); };
    struct sigaction old { };
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    for (int i = 0; i < 50; ++i) {
        handled_on = 0;
        kill(getpid(), SIGUSR1);
        EXPECT_EQ(handled_on, getpid());
    }
    sigaction(SIGUSR1, &old, nullptr);
}

} // namespace
