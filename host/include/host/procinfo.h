// Process information: one snapshot of the process table per handle and
// the argument and environment lists of its processes. Built on /proc, or
// on a saved table in /proc's shape (docs/taskview.md).
#pragma once

// The tunables and jails the process listers read beside a snapshot.
#include "host/jail.h"
#include "host/sysctl.h"

#include <cstddef>
#include <cstdint>
#include <sys/resource.h>
#include <sys/time.h>

namespace host {

// A terminal device number with every bit set: no controlling terminal.
inline constexpr uint32_t NODEV = 0xffffffffu;

// Snapshot selectors.
inline constexpr int SNAPSHOT_ALL = 0; // every thread of every process
inline constexpr int SNAPSHOT_PID = 1;
inline constexpr int SNAPSHOT_TTY = 4;
inline constexpr int SNAPSHOT_UID = 5;  // effective user id
inline constexpr int SNAPSHOT_PROC = 8; // one record per process
inline constexpr int SNAPSHOT_RGID = 10;
inline constexpr int SNAPSHOT_THREADS = 16; // added to PID, TTY, UID, RGID

// Process states.
inline constexpr uint8_t STATE_NEW = 1, STATE_RUNNABLE = 2, STATE_SLEEPING = 3, STATE_STOPPED = 4, STATE_ZOMBIE = 5,
                         STATE_AWAITING_INTERRUPT = 6, STATE_ON_LOCK = 7;

// Scheduling classes.
inline constexpr uint8_t CLASS_INTERRUPT = 1, CLASS_REALTIME = 2, CLASS_TIMESHARE = 3, CLASS_IDLE = 4;

// `flags`.
inline constexpr uint64_t PROC_CONTROLLING_TTY = 0x2, PROC_KERNEL = 0x4, PROC_PARENT_WAITS = 0x10, PROC_SYSTEM = 0x200,
                          PROC_TRACED = 0x800, PROC_EXITING = 0x2000, PROC_JAILED = 0x1000000,
                          PROC_RESIDENT = 0x10000000;
// `info_flags`.
inline constexpr uint32_t INFO_TTY_SESSION = 0x1, INFO_SESSION_LEADER = 0x2, INFO_ON_LOCK = 0x4;
// `thread_flags`.
inline constexpr uint32_t THREAD_INTERRUPTIBLE = 0x8;

struct SignalSet {
    uint32_t bits[4]; // bit n-1 of the set is signal n
};

struct ProcessRecord {
    int32_t pid, ppid, pgid, sid, tpgid, tsid, tracer, thread_id, jail_id, fib, thread_count;
    uint32_t uid, ruid, svuid, rgid, svgid, egid, tty_dev;
    int16_t job_count;
    uint16_t exit_code, acct_flags;
    uint8_t state;
    int8_t nice, lock_count;
    uint8_t pri_class, pri_level, pri_user;
    uint64_t flags;
    uint32_t info_flags, thread_flags;
    uint32_t flags2, trace_flags;
    uint64_t vm_size;
    int64_t rss_pages, text_pages, data_pages, stack_pages;
    uint64_t run_time_us;
    timeval start_time, child_time;
    uint32_t sleep_secs, resident_secs, cpu_estimate, cow_faults, cpu_fixed;
    rusage usage, child_usage;
    SignalSet sig_pending, sig_blocked, sig_ignored, sig_caught;
    uint64_t args_address, proc_address, thread_address, wait_channel;
    char command_name[20];
    char thread_name[17];
    char thread_name_more[4];
    char wait_message[9];
    char lock_name[9];
    char login[18];
    char login_class[18];
    char emulation[17];
};

// Groups of fields beyond the process's stat line, read only when wanted
// (kvm_want). Without a kvm_want call every group but ARGS and ENV is read.
inline constexpr unsigned WANT_STATUS = 0x1;   // id sets, signals, tracer, memory sizes
inline constexpr unsigned WANT_SWITCHES = 0x2; // context switches summed over threads
inline constexpr unsigned WANT_WCHAN = 0x4;
inline constexpr unsigned WANT_IO = 0x8;     // blocks read and written
inline constexpr unsigned WANT_LOGIN = 0x10; // login name from the audit login uid
inline constexpr unsigned WANT_EMUL = 0x20;  // executable class
inline constexpr unsigned WANT_ARGS = 0x40;  // argument lists, read with the snapshot
inline constexpr unsigned WANT_ENV = 0x80;   // environments, read with the snapshot
inline constexpr unsigned WANT_IDS = 0x100;  // effective ids (owner of the pid directory)
inline constexpr unsigned WANT_DEFAULT = 0x13f;

struct kvm_t;

inline constexpr size_t KVM_ERRBUF_SIZE = 2048;

// Opens the running system (core file "/dev/null" or none) or a saved table
// (a directory). On failure: nullptr and a message in errbuf.
kvm_t* kvm_openfiles(const char* system_file, const char* core_file, const char* swap_file, int flags, char* errbuf);
int kvm_close(kvm_t* kd);

// Which field groups the next snapshot reads, and the character limit of the
// argument and environment lists it reads along (0: all).
void kvm_want(kvm_t* kd, unsigned groups, int list_limit);

// One snapshot: records valid until kvm_close, and their count; nullptr with
// the message in kvm_geterr on failure.
ProcessRecord* kvm_getprocs(kvm_t* kd, int selector, int argument, int* count);

// The argument or environment strings of a record of the last snapshot, a
// null-ended list holding at most `limit` characters (0: all); nullptr when
// there are none to read.
char** kvm_getargv(kvm_t* kd, const ProcessRecord* record, int limit);
char** kvm_getenvv(kvm_t* kd, const ProcessRecord* record, int limit);

const char* kvm_geterr(kvm_t* kd);

} // namespace host
