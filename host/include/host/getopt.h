// Option parsing with the host's semantics: options end at the first operand
// (no permutation), "--" ends them, `optreset` restarts a parse, and the
// diagnostics read "illegal option -- c" / "option requires an argument -- c".
#pragma once

namespace host {

extern char* optarg;
extern int optind;   // next argument to look at; starts at 1
extern int opterr;   // print diagnostics when non-zero
extern int optopt;   // the option character last examined
extern int optreset; // set to 1 (with optind = 1) to parse a new vector

// Returns the next option character, '?' for an unknown option or a missing
// argument (':' for the latter when optstring starts with ':'), -1 at the end.
int getopt(int argc, char* const argv[], const char* optstring);

} // namespace host
