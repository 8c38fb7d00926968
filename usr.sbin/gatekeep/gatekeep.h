// gatekeep: the session record and the steps the session flow calls.
#pragma once

#include <csignal>
#include <cstdio>
#include <ctime>
#include <pwd.h>

namespace gatekeep {

inline constexpr const char* PATH_CONFIG = "/etc/gatekeep/gatekeep.conf";
inline constexpr const char* PATH_ALLOWFILE = "/etc/gatekeep/gatekeep.allow";
inline constexpr const char* PATH_BAN_DIR = "/etc/gatekeep/banned";
inline constexpr const char* PATH_MESSAGE = "/etc/gatekeep/gatekeep.message";
inline constexpr const char* PATH_PROBLEM = "/etc/gatekeep/gatekeep.problem";
inline constexpr const char* PATH_USER_DIR = "/etc/gatekeep/users";
inline constexpr const char* PATH_RULES = "/etc/gatekeep/gatekeep.rules";
inline constexpr const char* PATH_PIDFILE = "/var/gatekeep";
inline constexpr const char* PATH_PFCTL = "/sbin/pfctl";
inline constexpr const char* PATH_DEVICE = "/dev/pf";

inline constexpr size_t IPSRC_SIZE = 256;
inline constexpr size_t LUSER_SIZE = 33;
inline constexpr size_t RULESET_NAME_SIZE = 958;
inline constexpr size_t PID_FILE_PATH_SIZE = 1024;
inline constexpr size_t ANCHOR_NAME_SIZE = 64;
inline constexpr size_t TABLE_NAME_SIZE = 32;

// One session per process.
struct Session {
    bool address_mode = true;
    char ipsrc[IPSRC_SIZE] = "";
    char luser[LUSER_SIZE] = "";
    char ruleset_name[RULESET_NAME_SIZE] = "";
    char pid_file_path[PID_FILE_PATH_SIZE] = "";
    char anchor_name[ANCHOR_NAME_SIZE] = "gatekeep";
    char table_name[TABLE_NAME_SIZE] = "gatekeep_users";
    int pf_fd = -1;
    std::FILE* pid_file = nullptr;
    int pid_fd = -1; // -1 whenever the session gives the pid file up
    time_t session_start = 0;
    time_t session_end = 0;
};

extern Session session;
extern volatile sig_atomic_t end_requested;

enum class Ban { not_banned, banned, error };

// Access lists and configuration.
bool has_gateway_shell(const passwd* pw);
Ban is_user_banned(const char* luser);
bool is_user_allowed(const passwd* pw);
// The allow check on an open list (closed when done).
bool allow_file_admits(std::FILE* file, const passwd* pw);
// Parses the configuration (and closes it).
bool load_config(std::FILE* config);
void show_text_file(const char* path);

// Filter rules, the address table and filter states.
int purge_stale_rulesets();
int purge_ruleset_tree(const char* anchor, const char* name);
int load_user_rules();
int unload_user_rules();
int update_user_table(bool add);
void kill_user_states();

// Ends the session (removing the rules when they were loaded) and exits 0.
[[noreturn]] void end_session(bool rules_loaded);
// Out of memory while reading a list: the C library's report, exit 1.
[[noreturn]] void out_of_memory();

} // namespace gatekeep
