// The sandbox: a holder process keeps a private mount namespace (and, when
// asked, a pid namespace with a first process of its own) alive until the
// Sandbox is destroyed. The test process changes the namespace from short
// helper children that enter it, reaches files in it through
// /proc/<holder>/root, and talks to the holder over a stream socket (log
// capture). Programs enter it in detail::sandbox_enter.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sandbox.h"

namespace harness {

namespace {

// ---- framed messages on the control socket: a 32-bit length, then bytes

// Writes everything; on a socket a peer that is gone is an error, not SIGPIPE.
bool write_all(int fd, const char* data, size_t size)
{
    // A socket or pipe may take only part of the data, so pointer and remaining size move on by
    // what went out. With size 0 nothing is sent and the result is true, which lets an empty frame
    // body pass.
    while (size > 0) {
        ssize_t put = send(fd, data, size, MSG_NOSIGNAL);
        // send() works on sockets alone. The same function also writes to pipes, plain files and
        // standard error, where send() fails with ENOTSOCK and write() takes over.
        if (put < 0 && errno == ENOTSOCK)
            put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += put;
        size -= static_cast<size_t>(put);
    }
    return true;
}

// Fills exactly `size` bytes or fails. End of file part way counts as failure, so a peer that
// closed its end shows up in recv_frame as false.
bool read_all(int fd, char* data, size_t size)
{
    while (size > 0) {
        ssize_t got = ::read(fd, data, size);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool send_frame(int fd, std::string_view text)
{
    // The length goes out in host byte order: both ends are processes on one machine, one forked
    // from the other.
    uint32_t size = static_cast<uint32_t>(text.size());
    return write_all(fd, reinterpret_cast<const char*>(&size), sizeof size) && write_all(fd, text.data(), text.size());
}

// Blocks until a whole frame has come. The holder's main loop relies on the false result to learn
// that the test has closed its end.
bool recv_frame(int fd, std::string& text)
{
    uint32_t size = 0;
    if (!read_all(fd, reinterpret_cast<char*>(&size), sizeof size))
        return false;
    text.resize(size);
    return read_all(fd, text.data(), size);
}

std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

// ---- the holder

constexpr int CONTROL_FD = 3;

// Moves every datagram waiting on the log socket into `messages`.
void drain_log(int log, std::vector<std::string>& messages)
{
    static char buf[65536];
    for (;;) {
        // MSG_DONTWAIT makes an empty queue fail with EAGAIN, which ends the loop. A result of 0
        // is an empty datagram, not an end of file, and is stored as an empty message.
        ssize_t got = recv(log, buf, sizeof buf, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        messages.emplace_back(buf, static_cast<size_t>(got));
    }
}

// Returns the bound descriptor, or -1 with `error` filled in. The mode is set by chmod because
// bind() applies the umask, and a sender needs write permission on the socket file, whatever user
// it runs as.
int bind_log_socket(const std::string& at, std::string& error)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit together with its terminating zero: with the 108 bytes sun_path has on
    // Linux, 107 characters are the limit.
    if (at.size() >= sizeof addr.sun_path) {
        error = "log socket path too long: " + at;
        return -1;
    }
    memcpy(addr.sun_path, at.c_str(), at.size() + 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || chmod(at.c_str(), 0666) < 0) {
        error = errno_text("log socket " + at);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// The first process of a new pid namespace: mounts that namespace's /proc,
// then only lets the kernel reap orphans until it is killed. It runs as the
// small sandbox-init program when that is built (the ready pipe closes on
// exec), else goes on as a copy of the test.
[[noreturn]] void init_main(int ready)
{
    // Should the holder die without its own cleanup, the kernel kills this process too, and the
    // whole pid namespace with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A proc mount shows the pid namespace of the process that mounts it, so this has to be done
    // here: the holder itself stays in the outer pid namespace. The mount is seen by everything
    // that enters the sandbox, since the mount namespace is shared with the holder.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
        std::string error = errno_text("mounting /proc");
        write_all(ready, error.data(), error.size());
        _exit(1);
    }
    // Ignoring SIGCHLD makes the kernel reap children without a wait. An ignored signal stays
    // ignored across exec, so this holds for the sandbox-init program as well.
    signal(SIGCHLD, SIG_IGN);
#ifdef SANDBOX_INIT
    execl(SANDBOX_INIT, "sandbox-init", static_cast<char*>(nullptr));
#endif
    // Reached when there was no exec to close the pipe. The holder reads it until end of file and
    // would otherwise wait for ever.
    close(ready);
    for (;;)
        pause();
}

// Finishes all setup before it sends the one "ready <pid>" frame (pid 0 without a pid namespace),
// then answers each request with one reply until the control socket closes. A failure during setup
// goes out as an "error ..." frame in place of "ready".
[[noreturn]] void holder_main(int control, pid_t parent, const std::string& stage, bool pid_namespace)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl() took effect, and then no death signal would come. A
    // changed parent pid reveals that.
    if (getppid() != parent)
        _exit(1);
    // Keep no descriptor of the test process open (a pipe it waits on), only
    // the control socket and standard error.
    if (dup2(control, CONTROL_FD) < 0)
        _exit(1);
    closefrom(CONTROL_FD + 1);
    // Standard input and output go to /dev/null. open() takes the lowest free number, which is 0,
    // 1 or 2 if the test ran with one of those closed; hence the extra descriptor is closed only
    // when it is above 2.
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        if (null_fd > 2)
            close(null_fd);
    }
    // The constructor strips the "error " prefix and keeps the rest as its error text. _exit()
    // rather than exit(), because exit handlers and unflushed stdio buffers copied from the test
    // must not run or be written a second time.
    auto fail = [](const std::string& error) {
        send_frame(CONTROL_FD, "error " + error);
        _exit(1);
    };
    if (unshare(CLONE_NEWNS | (pid_namespace ? CLONE_NEWPID : 0)) < 0)
        fail(errno_text("unshare"));
    // Has to come before any other mount: where the host's mounts are shared, mounts made here
    // would otherwise spread back to the host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        fail(errno_text("making mounts private"));
    // Overlay layers and the log socket live in this tmpfs and vanish with the namespace. On the
    // host the stage directory stays empty, so a plain rmdir() is enough to remove it.
    if (mount("harness", stage.c_str(), "tmpfs", 0, "mode=0755") < 0)
        fail(errno_text("staging tmpfs"));

    pid_t init = 0;
    if (pid_namespace) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) < 0)
            fail(errno_text("pipe"));
        // unshare(CLONE_NEWPID) does not move the caller, only the children it forks afterwards;
        // the first of them becomes pid 1 in there. `init` is its number as seen from outside,
        // which is what the test needs for /proc/<init>.
        init = fork();
        if (init < 0)
            fail(errno_text("fork"));
        if (init == 0) {
            close(ready[0]);
            // A copy of the control socket kept here would hide the holder's death from the test,
            // which waits for end of file on the other end.
            close(CONTROL_FD);
            init_main(ready[1]);
        }
        // The holder's own copy of the write end would keep the read below from ever reaching end
        // of file.
        close(ready[1]);
        std::string error;
        char buf[256];
        ssize_t got;
        // Ends when the first process executes sandbox-init, closes the pipe or exits. Text read
        // here is its error; no text means that /proc is mounted.
        while ((got = read(ready[0], buf, sizeof buf)) > 0)
            error.append(buf, static_cast<size_t>(got));
        close(ready[0]);
        if (!error.empty())
            fail(error);
    }
    send_frame(CONTROL_FD, "ready " + std::to_string(init));

    int log = -1;
    std::vector<std::string> messages;
    for (;;) {
        // While there is no log socket, the second entry is left out by passing a count of 1 to
        // poll().
        pollfd fds[2] = {{CONTROL_FD, POLLIN, 0}, {log, POLLIN, 0}};
        if (poll(fds, log >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Emptied as messages arrive, not just on request, so that the socket's queue does not
        // fill up and hold back the programs that log.
        if (log >= 0 && fds[1].revents)
            drain_log(log, messages);
        // Tested for any event and not just POLLIN: a hang-up also has to reach recv_frame, whose
        // failure ends the loop.
        if (!fds[0].revents)
            continue;
        std::string command;
        if (!recv_frame(CONTROL_FD, command))
            break; // the Sandbox is gone
        std::string reply = "ok";
        if (command == "syslog") {
            std::string error;
            if (log < 0 && (log = bind_log_socket(stage + "/log", error)) < 0)
                reply = "error " + error;
        } else if (command == "lines") {
            // A message can have arrived since the drain above. Draining again puts everything
            // sent before the request into this answer.
            if (log >= 0)
                drain_log(log, messages);
            // Each message is packed as a 32-bit length and its bytes, so it may contain newlines
            // or zeros: "hi" takes 4 + 2 = 6 bytes. `messages` is not cleared, so each request
            // returns the log from its beginning.
            reply.clear();
            for (const auto& m : messages) {
                uint32_t size = static_cast<uint32_t>(m.size());
                reply.append(reinterpret_cast<const char*>(&size), sizeof size);
                reply += m;
            }
        } else {
            reply = "error unknown request " + command;
        }
        if (!send_frame(CONTROL_FD, reply))
            break;
    }
    if (init > 0) {
        // Ending the first process ends every process of the namespace. It
        // is gone once the others are reaped, and the test may not yet have
        // reaped a program it spawned: wait a little, not for ever.
        kill(init, SIGKILL);
        for (int tries = 0; tries < 200 && waitpid(init, nullptr, WNOHANG) == 0; tries++)
            usleep(1000);
    }
    _exit(0);
}

// ---- helpers for paths

std::vector<std::string> components(std::string_view path)
{
    // Empty parts are dropped: "/a//b/" gives "a" and "b". The names "." and ".." are kept and
    // left to the caller.
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos)
            slash = path.size();
        if (slash > start)
            out.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

std::string parent_of(const std::string& path)
{
    // Works on the text alone: "/etc/x" gives "/etc", while "/x", "x" and "/" give "/". The walk
    // upwards in make_writable therefore ends at the root at the latest.
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Strictly below, by whole components: "/usr/lib" is below "/usr", but "/usrlocal" and "/usr"
// itself are not. The root needs its own case because it already ends in the slash that is looked
// for after `top`.
bool is_below(const std::string& path, const std::string& top)
{
    if (top == "/")
        return path.size() > 1 && path[0] == '/';
    return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

// Mount points from a mountinfo text, with its octal escapes undone.
std::vector<std::string> mount_points(const std::string& mountinfo)
{
    std::vector<std::string> out;
    for (const auto& line : lines(mountinfo)) {
        size_t at = 0;
        // The mount point is the fifth field, so the loop stops at the fourth space. In "36 35
        // 98:0 / /mnt rw" that is the one before "/mnt".
        for (int field = 0; field < 4 && at != std::string::npos; field++)
            at = line.find(' ', at + (field ? 1 : 0));
        if (at == std::string::npos)
            continue;
        size_t end = line.find(' ', at + 1);
        std::string raw = line.substr(at + 1, end - at - 1), point;
        for (size_t i = 0; i < raw.size(); i++) {
            // A backslash and three octal digits stand for one byte: "\040" is 4 * 8 = 32, a
            // space. Adding 3 here and 1 in the loop header skips all four characters.
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                point += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                point += raw[i];
            }
        }
        out.push_back(point);
    }
    return out;
}

// Reads to end of file; on a pipe that comes when the last write end is closed. A read error also
// ends the loop, and what was read so far is returned.
std::string read_fd(int fd)
{
    std::string text;
    char buf[65536];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(got));
    return text;
}

// Runs `work` in a child that has entered the mount namespace of `holder`;
// `work` gets the namespace's mount table and fills `reply` with its
// answer, or with an error when it returns false (thrown here).
std::string run_inside(pid_t holder, const std::function<bool(const std::string& mountinfo, std::string& reply)>& work)
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) < 0)
        throw std::runtime_error(errno_text("sandbox: pipe"));
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error(errno_text("sandbox: fork"));
    if (pid == 0) {
        close(result[0]);
        std::string reply;
        bool ok = false;
        std::string proc = "/proc/" + std::to_string(holder);
        // Both files are opened before setns(). Afterwards /proc can be the sandbox's own, where
        // the holder's pid does not exist.
        int ns = open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
        int table = open((proc + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || table < 0)
            reply = errno_text("sandbox: opening " + proc);
        else if (setns(ns, CLONE_NEWNS) < 0 || chdir("/") < 0)
            reply = errno_text("sandbox: entering the mount namespace");
        else
            ok = work(read_fd(table), reply);
        // The first letter tells success from failure even when the reply is empty. A message with
        // no bytes at all means the child died before it could answer.
        std::string message = (ok ? "O" : "E") + reply;
        write_all(result[1], message.data(), message.size());
        _exit(0);
    }
    close(result[1]);
    // Read before waiting: a child with a reply larger than the pipe's buffer would block in its
    // write while the test blocked in waitpid().
    std::string message = read_fd(result[0]);
    close(result[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    if (message.empty() || message[0] != 'O')
        throw std::runtime_error(message.empty() ? "sandbox: helper failed" : message.substr(1));
    return message.substr(1);
}

// Reads errno, so it has to follow the failed call directly. It returns false so that a `work`
// function can report and leave in one statement.
bool fail(std::string& reply, const std::string& what)
{
    reply = errno_text(what);
    return false;
}

// Lays a writable overlay over `dir` (a real path inside the namespace),
// its layers under `base`, and brings back the mounts that were below it.
bool overlay(const std::string& dir, const std::string& base, const std::string& mountinfo, std::string& reply)
{
    // Everything is mounted below the root, some of it in ways a bind cannot
    // copy: it is never overlaid as a whole.
    if (dir == "/") {
        reply = "sandbox: cannot place entries directly in /";
        return false;
    }
    // In the option string a comma ends an option, a colon separates lower layers and a backslash
    // escapes.
    if (dir.find_first_of(",:\\") != std::string::npos) {
        reply = "sandbox: cannot overlay a path with ',', ':' or '\\': " + dir;
        return false;
    }
    // The topmost mounts below `dir`: shorter paths first, so that a mount
    // nested in another is left to the recursive bind of that one.
    std::vector<std::string> points = mount_points(mountinfo), below;
    std::stable_sort(points.begin(), points.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const auto& point : points) {
        if (!is_below(point, dir))
            continue;
        // For `dir` "/dev" and mounts on "/dev/pts", "/dev/shm" and "/dev/shm/x", the first two
        // are kept. Comparing for equality drops a point listed twice, as happens when one mount
        // is stacked on another.
        bool covered = false;
        for (const auto& b : below)
            covered = covered || b == point || is_below(point, b);
        if (!covered)
            below.push_back(point);
    }
    // The empty name comes first, as it makes `base` itself. Upper and work directory have to be
    // on one filesystem, here the stage's tmpfs.
    for (const char* sub : {"", "/u", "/w", "/old"})
        if (mkdir((base + sub).c_str(), 0755) < 0)
            return fail(reply, "sandbox: mkdir " + base + sub);
    // Has to happen before the overlay is mounted: from then on the path `dir` leads into the
    // overlay, and the old mounts below it can no longer be reached by name.
    if (!below.empty() && mount(dir.c_str(), (base + "/old").c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
        return fail(reply, "sandbox: keeping the mounts below " + dir);
    std::string options = "lowerdir=" + dir + ",upperdir=" + base + "/u,workdir=" + base + "/w";
    // `dir` serves as its own lower layer: it is looked up before the new mount covers it. The
    // overlay does not show mounts inside its lower layer, which is why they are bound back below.
    if (mount("harness", dir.c_str(), "overlay", 0, options.c_str()) < 0)
        return fail(reply, "sandbox: overlay on " + dir);
    for (const auto& point : below) {
        // With `dir` "/dev", the mount on "/dev/pts" is found again at base + "/old/pts".
        std::string from = base + "/old" + point.substr(dir.size());
        if (mount(from.c_str(), point.c_str(), nullptr, MS_BIND | MS_REC, nullptr) < 0)
            return fail(reply, "sandbox: bringing back " + point);
    }
    return true;
}

} // namespace

// ---- the Sandbox

Sandbox::Sandbox(SandboxOptions options)
{
    // Failures in this constructor are kept in error_ rather than thrown. require() throws that
    // text at the next use, and sandbox_enter prints it.
    if (!is_root()) {
        error_ = "sandbox needs root";
        return;
    }
    std::string templ = "/tmp/harness-sandbox.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) {
        error_ = errno_text("sandbox: mkdtemp");
        return;
    }
    stage_ = templ;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0) {
        error_ = errno_text("sandbox: socketpair");
        rmdir(stage_.c_str());
        return;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(pair[0]);
        holder_main(pair[1], owner_, stage_, options.pid_namespace);
    }
    // With this copy closed, recv_frame fails when the holder dies early, instead of waiting for
    // ever.
    close(pair[1]);
    std::string ready;
    if (pid < 0 || !recv_frame(pair[0], ready) || ready.rfind("ready ", 0) != 0) {
        error_ = pid < 0                         ? errno_text("sandbox: fork")
                 : ready.rfind("error ", 0) == 0 ? "sandbox: " + ready.substr(6)
                                                 : "sandbox: holder failed";
        close(pair[0]);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
        rmdir(stage_.c_str());
        return;
    }
    control_ = pair[0];
    holder_ = pid;
    // "ready 0" means there is no pid namespace, and init_ is then left as it was. Other code
    // tests init_ > 0 to tell the two kinds of sandbox apart.
    pid_t init = static_cast<pid_t>(std::stol(ready.substr(6)));
    if (init > 0)
        init_ = init;
    // The stage is a tmpfs private to the sandbox, so directories below it need no overlay.
    writable_.push_back(stage_);
}

Sandbox::~Sandbox()
{
    if (getpid() != owner_)
        return; // a forked copy: the sandbox is not its to end
    // Must run while the holder is alive, since the namespace is identified through the holder's
    // /proc entry. With a pid namespace the holder ends the members itself by killing the first
    // process.
    if (holder_ > 0 && init_ <= 0)
        end_members();
    if (control_ >= 0)
        close(control_); // the holder sees the end and leaves
    if (holder_ > 0) {
        int status;
        // Polled rather than waited for, to have a time limit. The holder may itself need about
        // 0.2 s to see its pid namespace end.
        for (int tries = 0; waitpid(holder_, &status, WNOHANG) == 0; tries++) {
            if (tries == 5000) { // 5 s
                kill(holder_, SIGKILL);
                waitpid(holder_, &status, 0);
                break;
            }
            usleep(1000);
        }
    }
    if (!stage_.empty())
        rmdir(stage_.c_str());
}

// Without a pid namespace nothing ends the programs that entered, nor what
// they left running: find them by their mount namespace.
void Sandbox::end_members() const
{
    struct stat ours;
    if (stat(("/proc/" + std::to_string(holder_) + "/ns/mnt").c_str(), &ours) < 0)
        return;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return;
    while (dirent* e = readdir(proc)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        // Names such as "self" or "cpuinfo" are not numbers throughout and are skipped. The holder
        // is in the namespace too, but has to survive to leave in its own way.
        if (*end != '\0' || pid <= 0 || pid == holder_)
            continue;
        struct stat st;
        std::string ns = std::string("/proc/") + e->d_name + "/ns/mnt";
        // Two processes share a namespace exactly when their ns files have the same device and
        // inode. A process that ended meanwhile just fails the stat().
        if (stat(ns.c_str(), &st) == 0 && st.st_ino == ours.st_ino && st.st_dev == ours.st_dev)
            kill(static_cast<pid_t>(pid), SIGKILL);
    }
    closedir(proc);
}

void Sandbox::require() const
{
    if (!ok())
        throw std::runtime_error(error_);
}

// One frame out, one frame back: requests and replies stay in step because each call waits for its
// answer. A reply that starts with "error " becomes an exception.
std::string Sandbox::request(const std::string& command)
{
    require();
    std::string reply;
    if (!send_frame(control_, command) || !recv_frame(control_, reply))
        throw std::runtime_error("sandbox: the holder is gone");
    if (reply.rfind("error ", 0) == 0)
        throw std::runtime_error("sandbox: " + reply.substr(6));
    return reply;
}

// Turns a path inside the sandbox into one the test can open. Links are followed here by hand,
// because the kernel would resolve an absolute link from the test's own root and so leave the
// sandbox. With /var/run linked to "/run", "/var/run/x" becomes /proc/<holder>/root/run/x.
std::string Sandbox::path(std::string_view sandbox_path) const
{
    require();
    if (sandbox_path.empty() || sandbox_path[0] != '/')
        throw std::runtime_error("sandbox: not an absolute path: " + std::string(sandbox_path));
    const std::string root = "/proc/" + std::to_string(holder_) + "/root";
    std::deque<std::string> todo;
    for (auto& c : components(sandbox_path))
        todo.push_back(std::move(c));
    std::vector<std::string> done;
    auto joined = [&] {
        std::string p;
        for (const auto& d : done)
            p += "/" + d;
        return p;
    };
    int links = 0;
    while (!todo.empty()) {
        std::string name = std::move(todo.front());
        todo.pop_front();
        if (name == ".")
            continue;
        // Goes up from the already resolved path, as the kernel does, and at the root stays there.
        if (name == "..") {
            if (!done.empty())
                done.pop_back();
            continue;
        }
        if (todo.empty()) { // the last component stays as it is
            done.push_back(name);
            break;
        }
        char target[PATH_MAX];
        ssize_t size = readlink((root + joined() + "/" + name).c_str(), target, sizeof target);
        // readlink() fails on anything that is not a link, and the name is then taken as it
        // stands. The count rises just for real links; past 40 of them names are no longer
        // followed, so a circle of links comes to an end.
        if (size <= 0 || ++links > 40) {
            done.push_back(name);
            continue;
        }
        std::string_view link(target, static_cast<size_t>(size));
        // The link's parts go ahead of what is still to do. A relative link continues from `done`,
        // which holds the directory the link is in; an absolute one starts over.
        auto parts = components(link);
        todo.insert(todo.begin(), parts.begin(), parts.end());
        if (link[0] == '/')
            done.clear();
    }
    std::string rel = joined();
    // For the root itself the slash is added, so that the result leads through /proc/<holder>/root
    // instead of naming that link.
    return root + (rel.empty() ? "/" : rel);
}

// Returns the number a process has in its innermost pid namespace, or -1 when it is gone or its
// status has no NSpid line.
pid_t Sandbox::pid_inside(pid_t host_pid) const
{
    std::string status;
    try {
        status = read_file("/proc/" + std::to_string(host_pid) + "/status");
    } catch (const std::runtime_error&) {
        return -1;
    }
    size_t at = status.find("\nNSpid:");
    if (at == std::string::npos)
        return -1;
    size_t end = status.find('\n', at + 1);
    // NSpid lists the pids from the outer to the innermost namespace, so the last one counts:
    // "NSpid: 4312 7" gives 7. Without a nested namespace the single entry is the pid as the test
    // sees it.
    size_t last = status.find_last_of(" \t", end);
    return static_cast<pid_t>(std::stol(status.substr(last + 1, end - last - 1)));
}

// Makes `dir` exist, missing parents included, on a filesystem that belongs to the sandbox, so
// that writes do not reach the host. A directory already on such a filesystem gets no further
// overlay.
void Sandbox::make_writable(const std::string& dir)
{
    require();
    std::string base = stage_ + "/overlay" + std::to_string(overlays_);
    std::string added = run_inside(holder_, [&](const std::string& mountinfo, std::string& reply) {
        std::vector<std::string> missing;
        std::string existing = dir;
        struct stat st;
        // Climbs to the nearest existing directory and collects the missing names, innermost
        // first. For "/opt/a/b" with just /opt present, `missing` is "b", "a"; the loop further
        // down creates them in reverse.
        while (stat(existing.c_str(), &st) < 0) {
            if (errno != ENOENT)
                return fail(reply, "sandbox: " + existing);
            missing.push_back(existing.substr(existing.find_last_of('/') + 1));
            existing = parent_of(existing);
        }
        if (!S_ISDIR(st.st_mode)) {
            reply = "sandbox: not a directory: " + existing;
            return false;
        }
        char real[PATH_MAX];
        // Entries of writable_ and the mount table hold real paths, so links must be resolved
        // before comparing with them.
        if (realpath(existing.c_str(), real) == nullptr)
            return fail(reply, "sandbox: " + existing);
        std::string at = real;
        bool ours = false;
        for (const auto& top : writable_) {
            struct stat top_st;
            // Lying below a writable top is not enough: a host mount brought back below an
            // overlay, such as /dev/pts under /dev, is still the host's. Its device number
            // differs, and it then gets an overlay of its own.
            if ((at == top || is_below(at, top)) && stat(top.c_str(), &top_st) == 0 && top_st.st_dev == st.st_dev)
                ours = true;
        }
        if (!ours) {
            if (!overlay(at, base, mountinfo, reply))
                return false;
            // Set just when an overlay was laid, so an empty reply tells the test process that
            // there is nothing to record.
            reply = at;
        }
        for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
            at += (at == "/" ? "" : "/") + *name;
            // An existing directory is fine: for a missing "/opt/a/" the last name is empty, and
            // the second mkdir() meets the directory the first one made.
            if (mkdir(at.c_str(), 0755) < 0 && errno != EEXIST)
                return fail(reply, "sandbox: mkdir " + at);
        }
        return true;
    });
    // Recorded here because the child's copies of these members are gone. The raised count gives
    // the next overlay a fresh base directory.
    if (!added.empty()) {
        writable_.push_back(added);
        overlays_++;
    }
}

void Sandbox::place_dir(const std::string& sandbox_path, mode_t mode)
{
    make_writable(sandbox_path);
    // Set explicitly because new directories are made with 0755 less the umask. It also applies to
    // a directory that was there before.
    if (chmod(path(sandbox_path).c_str(), mode) < 0)
        throw std::runtime_error(errno_text("sandbox: chmod " + sandbox_path));
}

void Sandbox::place_file(const std::string& sandbox_path, std::string_view content, mode_t mode)
{
    // Once the parent is on a sandbox filesystem, the file can be written from outside through
    // path(), and a host file of the same name keeps its content.
    make_writable(parent_of(sandbox_path));
    write_file(path(sandbox_path), content, mode);
}

void Sandbox::place_program(const std::string& sandbox_path, const std::string& built_program)
{
    // `built_program` is a path of the test process, not one inside the sandbox.
    place_file(sandbox_path, read_file(built_program), 0755);
}

void Sandbox::place_symlink(const std::string& target, const std::string& sandbox_path)
{
    make_writable(parent_of(sandbox_path));
    std::string at = path(sandbox_path);
    // The result is ignored because usually nothing is there. If something could not be removed,
    // symlink() fails and reports it.
    unlink(at.c_str());
    if (symlink(target.c_str(), at.c_str()) < 0)
        throw std::runtime_error(errno_text("sandbox: symlink " + sandbox_path));
}

void Sandbox::mount_tmpfs(const std::string& sandbox_path, unsigned long long size_bytes)
{
    require();
    // An existing directory can be covered directly; an overlay is needed just to create a missing
    // one.
    if (!exists(path(sandbox_path)))
        make_writable(sandbox_path);
    std::string real = run_inside(holder_, [&](const std::string&, std::string& reply) {
        char at[PATH_MAX];
        struct stat st;
        if (realpath(sandbox_path.c_str(), at) == nullptr || stat(at, &st) < 0)
            return fail(reply, "sandbox: " + sandbox_path);
        char options[128];
        // The new root takes mode and owner from the directory it covers, so a /tmp with 01777
        // gets "mode=1777" and stays usable for other users. A size of 0 leaves the limit to the
        // kernel's default.
        snprintf(options, sizeof options, "mode=%o,uid=%u,gid=%u", st.st_mode & 07777, st.st_uid, st.st_gid);
        std::string text = options;
        if (size_bytes > 0)
            text += ",size=" + std::to_string(size_bytes);
        if (mount("harness", at, "tmpfs", 0, text.c_str()) < 0)
            return fail(reply, "sandbox: tmpfs on " + sandbox_path);
        reply = at;
        return true;
    });
    // Later calls to make_writable below this point then find a matching device and lay no
    // overlay.
    writable_.push_back(real);
}

// The order matters: the holder must have bound its socket before it can be bind-mounted, and /dev
// must be an overlay before the host's /dev/log is unlinked in it. The empty file serves as the
// mount point, since a socket cannot be mounted on a directory. A second call does nothing.
void Sandbox::start_syslog()
{
    if (syslog_)
        return;
    request("syslog");
    make_writable("/dev");
    unlink(path("/dev/log").c_str()); // a host's own log socket, if it has one
    place_file("/dev/log", "", 0666);
    std::string socket_path = stage_ + "/log";
    run_inside(holder_, [&](const std::string&, std::string& reply) {
        if (mount(socket_path.c_str(), "/dev/log", nullptr, MS_BIND, nullptr) < 0)
            return fail(reply, "sandbox: binding /dev/log");
        return true;
    });
    syslog_ = true;
}

// Returns everything logged since start_syslog(), not just what is new since the last call.
std::vector<std::string> Sandbox::syslog_lines()
{
    if (!syslog_)
        throw std::runtime_error("sandbox: start_syslog() was not called");
    std::string packed = request("lines");
    std::vector<std::string> out;
    size_t at = 0;
    // Undoes the packing of the holder's "lines" reply. An empty reply gives an empty list.
    while (at + sizeof(uint32_t) <= packed.size()) {
        uint32_t size;
        memcpy(&size, packed.data() + at, sizeof size);
        at += sizeof size;
        out.push_back(packed.substr(at, size));
        at += size;
    }
    return out;
}

namespace {

// A colon would end the field, a newline the entry, and a comma would split the name in a group's
// member list.
void check_name(const std::string& name)
{
    if (name.empty() || name.find_first_of(":\n,") != std::string::npos)
        throw std::runtime_error("sandbox: unusable user or group name: " + name);
}

// The entries of a colon-separated database as rows of fields.
std::vector<std::vector<std::string>> rows_of(const std::string& text)
{
    std::vector<std::vector<std::string>> rows;
    for (const auto& line : lines(text)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            size_t colon = line.find(':', start);
            // Empty fields are kept: "a::b" gives three. Without a further colon the length is
            // huge and substr() stops at the end of the line, so each row has at least one field
            // and row[0] can be read.
            fields.push_back(line.substr(start, colon - start));
            if (colon == std::string::npos)
                break;
            start = colon + 1;
        }
        rows.push_back(std::move(fields));
    }
    return rows;
}

} // namespace

void Sandbox::append_line(const std::string& file, const std::string& line)
{
    std::string at = path(file);
    std::string text = read_file(at);
    // Without this the new entry would run on from a last line that lacks its newline.
    if (!text.empty() && text.back() != '\n')
        text += '\n';
    text += line + "\n";
    // Rewritten in place rather than replaced, so the file keeps its owner and mode, which matters
    // for /etc/shadow.
    int fd = open(at.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool written = fd >= 0 && write_all(fd, text.data(), text.size());
    if (fd >= 0)
        close(fd);
    if (!written)
        throw std::runtime_error(errno_text("sandbox: writing " + file));
}

void Sandbox::add_user(const std::string& name, uid_t uid, gid_t gid, const std::string& home, const std::string& shell)
{
    check_name(name);
    if ((home + shell).find_first_of(":\n") != std::string::npos)
        throw std::runtime_error("sandbox: unusable home or shell for " + name);
    make_writable("/etc");
    for (const auto& row : rows_of(read_file(path("/etc/passwd"))))
        if (row[0] == name)
            throw std::runtime_error("sandbox: user exists already: " + name);
    // Gives a line such as "bob:x:1000:1000::/home/bob:/bin/sh". The home directory is named here
    // but not created.
    append_line("/etc/passwd",
                name + ":x:" + std::to_string(uid) + ":" + std::to_string(gid) + "::" + home + ":" + shell);
    // "*" matches no password, so the account exists but has no password login.
    if (exists(path("/etc/shadow")))
        append_line("/etc/shadow", name + ":*:::::::");
    bool have_group = false;
    for (const auto& row : rows_of(read_file(path("/etc/group"))))
        have_group = have_group || (row.size() > 2 && row[2] == std::to_string(gid));
    // No group has this gid yet, so one with the user's own name is added. An existing group with
    // the gid is used whatever its name.
    if (!have_group)
        add_group(name, gid);
}

void Sandbox::add_group(const std::string& name, gid_t gid, const std::vector<std::string>& members)
{
    check_name(name);
    std::string list;
    for (const auto& m : members) {
        check_name(m);
        list += (list.empty() ? "" : ",") + m;
    }
    make_writable("/etc");
    for (const auto& row : rows_of(read_file(path("/etc/group"))))
        if (row[0] == name)
            throw std::runtime_error("sandbox: group exists already: " + name);
    // Members {"a", "b"} end up as "a,b"; without members the last field is empty.
    append_line("/etc/group", name + ":x:" + std::to_string(gid) + ":" + list);
}

// ---- entering

namespace {

volatile pid_t relay_target = 0;

void pass_on(int sig) { kill(relay_target, sig); }

// The process between the test and a program in the pid namespace: it
// passes signals on and ends the way the program ended.
[[noreturn]] void relay(pid_t child)
{
    // Descriptors kept open here would hold the test's pipes open after the program has closed
    // them or ended.
    closefrom(0);
    // Set before the handlers are installed: with the target still 0, kill() would signal the
    // whole process group.
    relay_target = child;
    struct sigaction action { };
    action.sa_handler = pass_on;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < 32; sig++)
        if (sig != SIGKILL && sig != SIGSTOP && sig != SIGCHLD)
            sigaction(sig, &action, nullptr);
    // sandbox_enter blocked all signals before the fork. Those that arrived since are pending and
    // reach pass_on now.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            _exit(127);
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    // The program died of a signal, so the relay ends by the same one and the test's waitpid()
    // sees the same status. The core limit of 0 prevents a second dump. The last line is reached
    // if the signal did not kill: 11 would give 139.
    int sig = WTERMSIG(status);
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(sig, SIG_DFL);
    kill(getpid(), sig);
    _exit(128 + sig);
}

[[noreturn]] void enter_fail(const std::string& what)
{
    std::string text = "harness: sandbox: " + what + "\n";
    write_all(2, text.data(), text.size());
    _exit(127);
}

} // namespace

namespace detail {

pid_t sandbox_fork(Sandbox* sandbox)
{
    if (sandbox == nullptr || sandbox->init_ <= 0)
        return fork();
    // Forking from inside the namespace makes the child a direct child of
    // the test: its pid, status and signals need no go-between, and what it
    // leaves behind is reaped by the namespace's first process.
    int own = open("/proc/self/ns/pid", O_RDONLY | O_CLOEXEC);
    int target = open(("/proc/" + std::to_string(sandbox->init_) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
    pid_t pid;
    if (own >= 0 && target >= 0 && setns(target, CLONE_NEWPID) == 0) {
        pid = fork();
        // Saved because the setns() below can overwrite the errno of a failed fork, which the
        // caller may want to see.
        int error = errno;
        // The child stays where it is (it cannot go back up); the test must
        // come back, or its later forks would land in the sandbox.
        if (pid != 0 && setns(own, CLONE_NEWPID) < 0)
            abort();
        errno = error;
    } else {
        pid = fork(); // sandbox_enter goes the longer way
    }
    if (own >= 0)
        close(own);
    if (target >= 0)
        close(target);
    return pid;
}

// Runs in the child that is to become the program. It returns in the process that goes on to be
// the program; on the longer way the calling process stays behind as relay. Errors end the process
// with 127.
void sandbox_enter(Sandbox& sandbox)
{
    if (!sandbox.ok())
        enter_fail(sandbox.error());
    char cwd[PATH_MAX];
    // Asked before setns(), which moves the working directory to the root of the new namespace.
    bool have_cwd = getcwd(cwd, sizeof cwd) != nullptr;
    std::string proc = "/proc/" + std::to_string(sandbox.holder_);
    int mnt = open((proc + "/ns/mnt").c_str(), O_RDONLY | O_CLOEXEC);
    int pid_ns = -1;
    if (sandbox.init_ > 0) {
        std::string target = "/proc/" + std::to_string(sandbox.init_) + "/ns/pid";
        struct stat mine, theirs;
        // The pid namespaces are looked up while /proc is still the outer one; after the mount
        // namespace changes, these pids mean nothing there.
        if (stat("/proc/self/ns/pid", &mine) < 0 || stat(target.c_str(), &theirs) < 0)
            enter_fail(errno_text("looking at the pid namespaces"));
        // True after the short way in sandbox_fork. pid_ns then stays -1 and no further fork is
        // needed.
        bool inside = mine.st_ino == theirs.st_ino && mine.st_dev == theirs.st_dev;
        if (!inside && (pid_ns = open(target.c_str(), O_RDONLY | O_CLOEXEC)) < 0)
            enter_fail(errno_text("opening the pid namespace"));
    }
    if (mnt < 0)
        enter_fail(errno_text("opening the mount namespace"));
    if (setns(mnt, CLONE_NEWNS) < 0)
        enter_fail(errno_text("entering the mount namespace"));
    close(mnt);
    // Same working directory by name, when the sandbox has it.
    if (!have_cwd || chdir(cwd) < 0) {
        if (chdir("/") < 0)
            enter_fail(errno_text("chdir /"));
    }
    if (pid_ns < 0)
        return;
    // Affects children alone, hence the fork below.
    if (setns(pid_ns, CLONE_NEWPID) < 0)
        enter_fail(errno_text("entering the pid namespace"));
    close(pid_ns);
    sigset_t all, old;
    sigfillset(&all);
    // Keeps a signal from killing the relay between the fork and the installation of its handlers,
    // which would lose it for the program.
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t child = fork();
    if (child < 0)
        enter_fail(errno_text("fork"));
    if (child > 0)
        relay(child);
    // SIGKILL cannot be passed on by the relay; this makes the program die with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

} // namespace detail

} // namespace harness
