/*
 * Opens a pseudo-terminal pair for a test and holds both ends until the object is destroyed. Modes
 * are read and set through the slave, the side a program uses, while text goes in and comes out
 * through the master. Resizing through the master is seen by a later size query on the slave,
 * since both ends share one kernel terminal.
 */
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

#include "harness.h"

namespace harness {

Terminal::Terminal(unsigned short rows, unsigned short cols)
{
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) < 0)
        throw std::runtime_error("openpty failed");
    // Programs a test executes do not inherit these two descriptors by accident.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
}

Terminal::~Terminal()
{
    if (master_ >= 0)
        close(master_);
    if (slave_ >= 0)
        close(slave_);
}

std::string Terminal::slave_name() const
{
    char name[128];
    if (ttyname_r(slave_, name, sizeof name) != 0)
        return {};
    return name;
}

termios Terminal::get() const
{
    termios modes{};
    if (tcgetattr(slave_, &modes) < 0)
        throw std::runtime_error("tcgetattr failed");
    return modes;
}

void Terminal::set(const termios& modes) const
{
    if (tcsetattr(slave_, TCSANOW, &modes) < 0)
        throw std::runtime_error("tcsetattr failed");
}

void Terminal::resize(unsigned short rows, unsigned short cols) const
{
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    ioctl(master_, TIOCSWINSZ, &size);
}

void Terminal::window(unsigned short* rows, unsigned short* cols) const
{
    winsize size{};
    ioctl(slave_, TIOCGWINSZ, &size);
    *rows = size.ws_row;
    *cols = size.ws_col;
}

void Terminal::write(std::string_view text) const
{
    size_t done = 0;
    // A write may take only part of the text, so the loop goes on from what was accepted.
    while (done < text.size()) {
        ssize_t put = ::write(master_, text.data() + done, text.size() - done);
        if (put < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            throw std::runtime_error("write to terminal failed");
        }
        done += static_cast<size_t>(put);
    }
}

std::string Terminal::drain(double seconds) const
{
    std::string text;
    char buf[4096];
    int wait_ms = static_cast<int>(seconds * 1000);
    for (;;) {
        pollfd fd{master_, POLLIN, 0};
        if (poll(&fd, 1, wait_ms) <= 0)
            break;
        ssize_t got = read(master_, buf, sizeof buf);
        if (got <= 0)
            break;
        text.append(buf, static_cast<size_t>(got));
        // The full wait applies only to the first output. After that, 20 ms of silence ends the
        // collection, so a drain(2) answered at once returns soon after the output stops.
        wait_ms = 20;
    }
    return text;
}

} // namespace harness
