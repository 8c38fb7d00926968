/*
 * Turns user and group ids into names, caching each answer for the life of the process so that an
 * id is looked up once. An id without a name is cached too, with its decimal number as text.
 * Entries are never removed and the map does not move them, so returned pointers stay valid.
 */
#include "host/names.h"

#include <grp.h>
#include <pwd.h>
#include <string>
#include <unordered_map>

namespace host {

namespace {

struct CachedName {
    bool found;
    std::string text; // the name, or the number when there is none
};

template <typename Id, typename Lookup>
const char* cached_name(std::unordered_map<Id, CachedName>& cache, Id id, int no_fallback, Lookup lookup)
{
    auto it = cache.find(id);
    if (it == cache.end()) {
        const char* name = lookup(id);
        CachedName entry{name != nullptr, name ? std::string(name) : std::to_string(id)};
        it = cache.emplace(id, std::move(entry)).first;
    }
    // Tested on each call, because callers may ask for the same id with and without the fallback.
    if (!it->second.found && no_fallback)
        return nullptr;
    return it->second.text.c_str();
}

} // namespace

const char* user_from_uid(uid_t uid, int nouser)
{
    static std::unordered_map<uid_t, CachedName> cache;
    return cached_name(cache, uid, nouser, [](uid_t id) -> const char* {
        const passwd* pw = getpwuid(id);
        return pw ? pw->pw_name : nullptr;
    });
}

const char* group_from_gid(gid_t gid, int nogroup)
{
    static std::unordered_map<gid_t, CachedName> cache;
    return cached_name(cache, gid, nogroup, [](gid_t id) -> const char* {
        const group* gr = getgrgid(id);
        return gr ? gr->gr_name : nullptr;
    });
}

} // namespace host
