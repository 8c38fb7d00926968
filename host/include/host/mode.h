// File-mode texts and mode expressions.
#pragma once

#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace host {

// Writes the eleven-character mode text of `mode` into buf (at least 12
// bytes): the type letter, nine permission characters (with s/S and t/T for
// the set-id and sticky bits) and a closing blank, then a NUL.
void strmode(mode_t mode, char* buf);

// One step of a compiled mode expression.
struct ModeStep {
    char cmd;                 // '+', '-', 'X' (execute if dir or any x), 'u', 'g', 'o' (copy)
    unsigned char copy_flags; // copy: classes and set/clear; 'X': clear instead of add
    mode_t bits;
};

// A compiled mode expression: octal ("755") or symbolic ("u+rwx,go-w", "a=rX",
// "g=u", "+t", ...). Clauses that name no user class are limited by the umask
// in force when the expression is compiled.
struct ModeChange {
    std::vector<ModeStep> steps;
};

// Compiles an expression; nothing (and errno EINVAL) when it is not valid.
std::optional<ModeChange> setmode(std::string_view expression);

// Applies a compiled expression to a mode; the file type bits pass through.
mode_t getmode(const ModeChange& change, mode_t mode);

} // namespace host
