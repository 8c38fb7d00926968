// A private mount namespace (and optionally pid namespace) for tests that
// need files at fixed host paths, other file systems, a fixed process set,
// a system log to read, or users that exist nowhere else.
//
//   Sandbox box;                                  // or Sandbox box({.pid_namespace = true});
//   box.place_file("/etc/gatekeep/gatekeep.conf", "...");
//   box.place_program("/sbin/pfctl", program("pfctl"));
//   Result r = run(program("gatekeep"), {}, {.sandbox = &box});
//   EXPECT_EQ(read_file(box.path("/var/gatekeep/x")), "...");
//
// Everything needs root. Without it the constructor does nothing, ok() is
// false, and every other call throws std::runtime_error.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace harness {

namespace detail {
// fork(), with the child made inside the sandbox's pid namespace when it has
// one (a plain fork for a null sandbox or one without).
pid_t sandbox_fork(Sandbox* sandbox);
// In a freshly forked child: move into the sandbox's namespaces. A child of
// a plain fork that still has to enter a pid namespace forks once more and
// only the new process returns; the one in between passes signals on and
// ends as its child ends.
void sandbox_enter(Sandbox& sandbox);
} // namespace detail

struct SandboxOptions {
    bool pid_namespace = false; // programs run in a fresh pid namespace with its own /proc
};

class Sandbox {
public:
    explicit Sandbox(SandboxOptions options = {});
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ok() const { return holder_ > 0; }
    const std::string& error() const { return error_; } // why ok() is false
    bool has_pid_namespace() const { return init_ > 0; }

    // Where the test process itself reaches `sandbox_path` (an absolute path
    // as programs in the sandbox see it). Directories on the way are
    // resolved inside the sandbox; the last component is left as it is, so
    // lstat and readlink see a symbolic link itself.
    std::string path(std::string_view sandbox_path) const;

    // Make an entry exist at a fixed path, creating missing parents (0755).
    // Directories that belong to the host get a writable overlay first, so
    // the host never sees the change (never the root directory itself).
    // Owned by root: chown(path(p).c_str(), ...) for another owner.
    void place_file(const std::string& sandbox_path, std::string_view content, mode_t mode = 0644);
    void place_dir(const std::string& sandbox_path, mode_t mode = 0755);
    void place_program(const std::string& sandbox_path, const std::string& built_program);
    void place_symlink(const std::string& target, const std::string& sandbox_path);

    // A tmpfs of at most `size_bytes` (0: no limit) over `sandbox_path`
    // (created when missing), with the mode and owner of the directory it
    // covers: another file system, and a small one.
    void mount_tmpfs(const std::string& sandbox_path, unsigned long long size_bytes);

    // A datagram socket at /dev/log: what programs send to the system log
    // is kept, and syslog_lines() returns every message so far, raw
    // ("<36>Dec 22 12:48:56 probe[16728]: hello").
    void start_syslog();
    std::vector<std::string> syslog_lines();

    // A user (and a group of the same name, when no group has `gid`) in the
    // sandbox's /etc/passwd, /etc/group and /etc/shadow (password locked).
    void add_user(const std::string& name, uid_t uid, gid_t gid, const std::string& home = "/nonexistent",
                  const std::string& shell = "/bin/sh");
    // A group with the given members (user names).
    void add_group(const std::string& name, gid_t gid, const std::vector<std::string>& members = {});

    // Host process ids of the namespace holder and, with a pid namespace, of
    // its first process.
    pid_t holder() const { return holder_; }
    pid_t init() const { return init_; }
    // The pid a process of the test has in the innermost pid namespace it is
    // in (the sandbox's, for programs run in one); -1 when it is gone.
    pid_t pid_inside(pid_t host_pid) const;
    // The staging tmpfs (an empty directory on the host, removed at the end).
    const std::string& stage() const { return stage_; }

private:
    friend pid_t detail::sandbox_fork(Sandbox*);
    friend void detail::sandbox_enter(Sandbox&);

    void require() const;
    void end_members() const;
    std::string request(const std::string& command);
    void make_writable(const std::string& dir);
    void append_line(const std::string& file, const std::string& line);

    pid_t owner_ = getpid(); // the test process that made it
    pid_t holder_ = -1;
    pid_t init_ = -1;
    int control_ = -1;                  // stream socket to the holder
    std::string stage_;                 // tmpfs for overlay layers and the log socket
    std::vector<std::string> writable_; // our own mounts (overlays, tmpfs), as real paths
    int overlays_ = 0;
    bool syslog_ = false;
    std::string error_;
};

} // namespace harness
