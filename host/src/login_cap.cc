/*
 * Answers login class queries as if no class existed: lookups give null, and a null class yields
 * `def`.
 */
#include "host/login_cap.h"

namespace host {

const char* pw_class(const passwd*) { return nullptr; }

login_cap_t* login_getclass(const char*) { return nullptr; }

const char* login_getcapstr(login_cap_t* lc, const char*, const char* def, const char* error)
{
    return lc == nullptr ? def : error;
}

void login_close(login_cap_t*) { }

} // namespace host
