// Login classes. This host has none: no user belongs to a class, and
// looking one up finds nothing, so callers keep their defaults.
#pragma once

#include <pwd.h>

namespace host {

struct login_cap_t;

// The login class of a password entry; nullptr, as this host's entries
// carry none.
const char* pw_class(const passwd* pw);

// The class of that name; nullptr (no such class).
login_cap_t* login_getclass(const char* classname);

// A string capability of a class: `def` when the class does not set it,
// `error` on failure. With no class, `def`.
const char* login_getcapstr(login_cap_t* lc, const char* cap, const char* def, const char* error);

void login_close(login_cap_t* lc);

} // namespace host
