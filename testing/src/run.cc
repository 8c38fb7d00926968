/*
 * Runs a program as a child process and gathers its exit status, output and run time. The argument
 * vector and environment are built in the parent; then comes the fork, through the sandbox code,
 * and the child arranges descriptors, session, limits and identity before it calls exec. The
 * waiting variant drives one poll loop that feeds input, collects output and watches for exit or
 * deadline. The other returns the pid at once and leaves reaping to a later wait. A failed setup
 * step in the child is reported on its standard error with exit status 127.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"
#include "sandbox.h"

extern char** environ;

namespace harness {

std::string program(std::string_view name) { return std::string(PROGRAM_DIR) + "/" + std::string(name); }

namespace {

double now()
{
    using namespace std::chrono;
    // The steady clock ignores changes to the system time, so deadlines built on it hold.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> build_environment(const Options& options)
{
    std::vector<std::string> env;
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    auto dropped = [&](const std::string& name) {
        for (const auto& u : options.unset)
            if (u == name)
                return true;
        for (const auto& e : options.env)
            if (name_of(e) == name)
                return true;
        return false;
    };
    // Inherited entries that env replaces are left out, so the name is not doubled: with PATH=/bin
    // inherited and PATH=/x in env, only PATH=/x remains. The unset list does not affect entries
    // that env adds.
    if (!options.clean_env)
        for (char** e = environ; *e; e++)
            if (!dropped(name_of(*e)))
                env.emplace_back(*e);
    for (const auto& e : options.env)
        env.push_back(e);
    return env;
}

void child_fail(const char* what)
{
    char buf[256];
    int n = snprintf(buf, sizeof buf, "harness: %s: %s\n", what, strerror(errno));
    if (n > 0 && ::write(2, buf, static_cast<size_t>(n)) < 0) { }
    // _exit skips exit handlers and the flushing of stdio buffers, which here are copies of the
    // test process's own.
    _exit(127);
}

// -1 marks an end that is not open; close_pair and the choice of standard input rely on it.
struct Pipes {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
};

// The argument vector and environment of the child, made before the fork:
// a test process with other threads (the USB emulator's, GLib's) must not
// allocate in the child, where an allocator lock another thread held at the
// fork stays locked for good (the sanitizer's allocator has no fork
// handling).
struct ExecPlan {
    std::string path;
    std::vector<std::string> env;
    std::string arg0;
    std::vector<char*> envp;
    std::vector<char*> argv;

    // Pointers are taken only after the strings are in their final place. Those for args point
    // into the caller's vector, which has to live until the exec.
    ExecPlan(const std::string& program, const std::vector<std::string>& args, const Options& options)
        : path(program), env(build_environment(options)), arg0(options.argv0 ? *options.argv0 : program)
    {
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        argv.push_back(arg0.data());
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
    }
    ExecPlan(const ExecPlan&) = delete; // argv and envp point into the strings
    ExecPlan& operator=(const ExecPlan&) = delete;
};

// In the child: set up descriptors, identity and environment, then exec.
[[noreturn]] void start_child(const ExecPlan& plan, const Options& options, const Pipes& p, bool collect)
{
    int null_fd = open("/dev/null", O_RDWR);
    int in_fd = p.in[0] >= 0 ? p.in[0] : null_fd;
    int out_fd = collect ? p.out[1] : null_fd;
    int err_fd = collect ? p.err[1] : null_fd;
    if (options.terminal) {
        in_fd = options.terminal->slave();
        if (options.terminal_use == TerminalUse::all)
            out_fd = err_fd = options.terminal->slave();
    }
    // A file wins over the terminal for standard output. It is opened before the sandbox and cwd
    // steps, so its name is resolved as the test process sees it.
    if (!options.stdout_file.empty()) {
        out_fd = open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out_fd < 0)
            child_fail("stdout file");
    }
    // dup2 leaves close-on-exec off on the copies, so they survive exec although the pipes have it
    // set.
    if (dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        child_fail("dup2");
    // Later steps, before_exec included, cannot use descriptors held by the test and must open
    // what they need by name.
    closefrom(3);

    // Entered with the descriptors in place, so that failures show in the
    // captured standard error.
    if (options.sandbox)
        detail::sandbox_enter(*options.sandbox);
    // Only a session leader can acquire a controlling terminal, hence setsid first. Descriptor 0
    // is the slave in both terminal modes.
    if (options.terminal) {
        if (setsid() < 0)
            child_fail("setsid");
        if (ioctl(0, TIOCSCTTY, 0) < 0)
            child_fail("TIOCSCTTY");
    } else {
        // A separate process group (setsid makes one too) keeps the test itself out of the group
        // that run() kills on a timeout.
        setpgid(0, 0);
    }
    if (options.close_stdin)
        close(0);
    if (options.close_stdout)
        close(1);

    if (options.umask != static_cast<mode_t>(-1))
        umask(options.umask);
    for (const Limit& limit : options.limits) {
        rlimit value{limit.value, limit.value};
        if (setrlimit(limit.resource, &value) < 0)
            child_fail("setrlimit");
    }
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) < 0)
        child_fail("chdir");
    // Groups change before the user, because giving up root also gives up the right to set them. A
    // uid of 1000 alone sets the gid to 1000 too. Limits and cwd were handled above, still with
    // the test's own rights.
    if (options.uid || options.gid) {
        gid_t gid = options.gid ? *options.gid : static_cast<gid_t>(*options.uid);
        if (setgroups(1, &gid) < 0 || setresgid(gid, gid, gid) < 0 ||
            (options.uid && setresuid(*options.uid, *options.uid, *options.uid) < 0))
            child_fail("dropping privileges");
    }
    // An ignored SIGPIPE and blocked signals would otherwise carry over through exec.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Runs with the final descriptors, limits and identity. It may exec by itself, as
    // exec_without_arguments does, and then execve below is not reached.
    if (options.before_exec)
        options.before_exec();

    execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(plan.path.c_str());
    _exit(127);
}

void close_pair(int fds[2])
{
    for (int i = 0; i < 2; i++)
        if (fds[i] >= 0) {
            close(fds[i]);
            fds[i] = -1;
        }
}

} // namespace

pid_t spawn(const std::string& path, const std::vector<std::string>& args, const Options& options)
{
    Pipes p;
    if (options.input) {
        if (pipe2(p.in, O_CLOEXEC) < 0)
            return -1;
    }
    ExecPlan plan(path, args, options);
    pid_t pid = detail::sandbox_fork(options.sandbox);
    if (pid == 0)
        start_child(plan, options, p, false);
    if (pid < 0) {
        close_pair(p.in);
        return -1;
    }
    if (p.in[0] >= 0) {
        close(p.in[0]);
        // Small inputs only: larger ones belong to run().
        if (::write(p.in[1], options.input->data(), options.input->size()) < 0) { }
        // Closing the write end is what gives the program its end of input.
        close(p.in[1]);
    }
    return pid;
}

int wait_for(pid_t pid, int* sig, double timeout)
{
    double deadline = now() + timeout;
    int status = 0;
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            break;
        // Not a waitable child, for instance one already reaped: -1 as for a death by signal, but
        // *sig is left untouched.
        if (got < 0)
            return -1;
        if (now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(1000);
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (sig)
        *sig = WTERMSIG(status);
    return -1;
}

Result run(const std::string& path, const std::vector<std::string>& args, const Options& options)
{
    Result result;
    Pipes p;
    if ((options.input && !options.terminal && pipe2(p.in, O_CLOEXEC) < 0) || pipe2(p.out, O_CLOEXEC) < 0 ||
        pipe2(p.err, O_CLOEXEC) < 0) {
        result.err = "harness: pipe failed";
        return result;
    }
    ExecPlan plan(path, args, options);
    double start = now();
    pid_t pid = detail::sandbox_fork(options.sandbox);
    if (pid < 0) {
        result.err = "harness: fork failed";
        return result;
    }
    if (pid == 0)
        start_child(plan, options, p, true);

    // The parent must drop its copies of the child's ends: a write end kept here would hold back
    // end of file on the output pipes and keep the loop going until the deadline.
    close(p.in[0]);
    close(p.out[1]);
    close(p.err[1]);
    p.in[0] = p.out[1] = p.err[1] = -1;

    // A pidfd turns readable when the process exits, so poll can watch it beside the pipes. Where
    // the call fails, the loop asks waitpid instead, waking at least about every 10 ms.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    std::string input = options.input ? *options.input : std::string();
    size_t input_done = 0;
    int in_fd = p.in[1];
    if (options.terminal && options.input) {
        options.terminal->write(input);
        input_done = input.size();
    }
    // Non-blocking, since otherwise program and test could each wait on a full pipe, one for its
    // output and the other for its input to be read.
    if (in_fd >= 0)
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    int master = (options.terminal && options.terminal_use == TerminalUse::all) ? options.terminal->master() : -1;
    if (master >= 0)
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);

    bool exited = false;
    int status = 0;
    double deadline = start + options.timeout;
    char buf[65536];
    int out_fd = p.out[0], err_fd = p.err[0];
    // Ends normally once both pipes are at end of file and the child is reaped. A descendant that
    // keeps a pipe open holds the loop until the deadline, even after the program has ended.
    while (out_fd >= 0 || err_fd >= 0 || !exited) {
        // An empty input closes the pipe on the first pass.
        if (in_fd >= 0 && input_done >= input.size()) {
            close(in_fd);
            in_fd = p.in[1] = -1;
        }
        pollfd fds[5];
        int n = 0;
        int i_out = -1, i_err = -1, i_in = -1, i_master = -1, i_pid = -1;
        if (out_fd >= 0) {
            i_out = n;
            fds[n++] = {out_fd, POLLIN, 0};
        }
        if (err_fd >= 0) {
            i_err = n;
            fds[n++] = {err_fd, POLLIN, 0};
        }
        if (in_fd >= 0) {
            i_in = n;
            fds[n++] = {in_fd, POLLOUT, 0};
        }
        if (master >= 0) {
            i_master = n;
            fds[n++] = {master, POLLIN, 0};
        }
        if (!exited && pidfd >= 0) {
            i_pid = n;
            fds[n++] = {pidfd, POLLIN, 0};
        }
        double left = deadline - now();
        if (left <= 0) {
            result.timed_out = true;
            // The group first, to reach descendants, then the pid itself in case the child has not
            // made its group yet.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        // The added millisecond makes up for the lost fraction: 0.4 ms left gives 1, not a zero
        // timeout that would spin.
        int wait_ms = static_cast<int>(left * 1000) + 1;
        if (pidfd < 0 && !exited)
            wait_ms = std::min(wait_ms, 10);
        if (poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR)
            break;
        // End of file or a real error sets the caller's descriptor to -1, which drops it from the
        // next poll and lets the loop end.
        auto take = [&](int& fd, std::string& into) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                into.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(fd);
                fd = -1;
            }
        };
        if (i_out >= 0 && fds[i_out].revents)
            take(out_fd, result.out);
        if (i_err >= 0 && fds[i_err].revents)
            take(err_fd, result.err);
        // The test holds the slave open as well, so the master is no sign of the end and plays no
        // part in the loop condition.
        if (i_master >= 0 && (fds[i_master].revents & POLLIN)) {
            ssize_t got = read(master, buf, sizeof buf);
            if (got > 0)
                result.out.append(buf, static_cast<size_t>(got));
        }
        if (i_in >= 0 && fds[i_in].revents) {
            ssize_t put = ::write(in_fd, input.data() + input_done, input.size() - input_done);
            if (put > 0)
                input_done += static_cast<size_t>(put);
            else if (put < 0 && errno != EAGAIN) {
                // Counting the rest as written makes the next pass close the pipe.
                input_done = input.size();
            }
        }
        if (!exited && (pidfd < 0 || (i_pid >= 0 && fds[i_pid].revents))) {
            if (waitpid(pid, &status, WNOHANG) == pid)
                exited = true;
        }
    }
    // Reached after a timeout or a failed poll; the child must still be reaped, and status is not
    // filled in before that.
    if (!exited)
        waitpid(pid, &status, 0);
    if (master >= 0) { // what is still buffered on the terminal
        // The master is non-blocking, so this stops once its buffer is empty.
        for (;;) {
            ssize_t got = read(master, buf, sizeof buf);
            if (got <= 0)
                break;
            result.out.append(buf, static_cast<size_t>(got));
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    if (out_fd >= 0)
        close(out_fd);
    if (err_fd >= 0)
        close(err_fd);
    // in_fd is only a copy of p.in[1]. After a timeout with input unsent the pipe is still open
    // and is closed here; otherwise both are already -1.
    close_pair(p.in);
    result.seconds = now() - start;
    if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.status = -1;
        result.signal = WTERMSIG(status);
    }
    return result;
}

} // namespace harness
