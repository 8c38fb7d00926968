// Test support: run built programs (on pipes or a pseudo-terminal), build
// scratch trees, and look at what the programs left behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace harness {

// Path of a built program: PROGRAM_DIR/name.
std::string program(std::string_view name);

class Terminal;
class Sandbox;

enum class TerminalUse {
    all,        // standard input, output and error are the terminal
    stdin_only, // only standard input; output and error stay pipes
};

// A resource limit for the child: setrlimit(resource, {value, value}).
// Address-space and data limits do not mix with the sanitizer build (see
// under_sanitizer()).
struct Limit {
    int resource;
    rlim_t value;
};

struct Options {
    std::vector<std::string> env;           // extra NAME=VALUE entries (replace same names)
    std::vector<std::string> unset;         // names removed from the environment
    bool clean_env = false;                 // start from an empty environment
    std::optional<std::string> input;       // standard input; /dev/null when absent
    bool close_stdin = false;               // start with descriptor 0 closed
    bool close_stdout = false;              // start with descriptor 1 closed
    std::string stdout_file;                // send standard output to this file instead
    std::string cwd;                        // working directory of the program
    std::optional<std::string> argv0;       // argument zero; the program path when absent
    double timeout = 30;                    // seconds before the program is killed
    mode_t umask = static_cast<mode_t>(-1); // left as inherited when -1
    std::optional<uid_t> uid;               // drop to this user (and gid) before exec
    std::optional<gid_t> gid;               // group (default: the uid); alone, changes only the group
    Terminal* terminal = nullptr;           // run on this pseudo-terminal
    TerminalUse terminal_use = TerminalUse::all;
    Sandbox* sandbox = nullptr;        // run inside this sandbox's namespaces
    std::function<void()> before_exec; // runs in the child just before exec (see docs/testing.md on threads)
    std::vector<Limit> limits;         // resource limits (soft and hard) set in the child
};

struct Result {
    int status = -1;        // exit status, or -1 when killed by a signal
    int signal = 0;         // the signal that ended the program
    bool timed_out = false; // killed because the time ran out
    std::string out;        // standard output (the terminal's output with TerminalUse::all)
    std::string err;        // standard error (empty with TerminalUse::all)
    double seconds = 0;     // wall-clock run time
};

// Runs `path` with `args` (argument zero is added) and waits for it.
Result run(const std::string& path, const std::vector<std::string>& args, const Options& options = {});

// Starts a program without waiting; the child's pid is returned. Standard
// input is /dev/null unless a terminal is given; output goes to /dev/null.
pid_t spawn(const std::string& path, const std::vector<std::string>& args, const Options& options = {});

// Waits for a spawned child; returns its exit status, or -1 (signal in *sig).
int wait_for(pid_t pid, int* sig = nullptr, double timeout = 30);

// A pseudo-terminal of a given size. The test keeps both ends, so it can set
// modes before a run and read them back afterwards.
class Terminal {
public:
    explicit Terminal(unsigned short rows = 24, unsigned short cols = 80);
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    std::string slave_name() const;
    termios get() const;                  // the slave's current modes
    void set(const termios& modes) const; // set the slave's modes
    void resize(unsigned short rows, unsigned short cols) const;
    void window(unsigned short* rows, unsigned short* cols) const;
    void write(std::string_view text) const;       // type into the terminal
    std::string drain(double seconds = 0.2) const; // read what the master has

private:
    int master_ = -1;
    int slave_ = -1;
};

// A scratch directory removed (with everything in it) at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view rel) const;
    // Helpers creating entries below the directory; parents must exist.
    std::string file(std::string_view rel, std::string_view content = "", mode_t mode = 0644) const;
    std::string dir(std::string_view rel, mode_t mode = 0755) const;
    std::string symlink(std::string_view target, std::string_view rel) const;

private:
    std::string path_;
};

// File facts for assertions.
bool exists(const std::string& path); // lstat succeeds
bool is_dir(const std::string& path);
std::string read_file(const std::string& path); // throws when it cannot read it all
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644); // throws on failure
mode_t mode_of(const std::string& path);                                                // lstat st_mode
// Removes however deep, clearing immutable and append-only flags and opening
// permissions on the way; ignores errors.
void remove_tree(const std::string& path);

bool is_root();
// True in the AddressSanitizer build, whose programs reserve far more
// address space than any small memory limit allows.
bool under_sanitizer();

// Splits text into lines (without their newlines).
std::vector<std::string> lines(std::string_view text);

} // namespace harness

// Skips the current test unless the process runs as root.
#define SKIP_UNLESS_ROOT()                                                                                             \
    do {                                                                                                               \
        if (!::harness::is_root())                                                                                     \
            GTEST_SKIP() << "needs root (namespaces, mounts or other users)";                                          \
    } while (0)

// Sandboxes are part of the harness: one include gives both.
#include "sandbox.h"
