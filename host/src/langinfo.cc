#include "host/langinfo.h"

#include <cstring>

namespace host {

const char* nl_langinfo(nl_item item)
{
    if (item != D_MD_ORDER)
        return ::nl_langinfo(item);
    // The first day and month conversions of the date format decide.
    const char* format = ::nl_langinfo(D_FMT);
    for (const char* s = format; s && *s; ++s) {
        if (*s != '%')
            continue;
        ++s;
        while (*s == 'E' || *s == 'O' || *s == '-' || *s == '_' || *s == '0' || *s == '^' || *s == '#')
            ++s;
        if (*s == 'd' || *s == 'e')
            return "dm";
        if (*s == 'm' || *s == 'b' || *s == 'B' || *s == 'h')
            return "md";
        if (*s == 'D')
            return "md"; // %D is %m/%d/%y
        if (*s == 'F')
            return "md"; // %F is %Y-%m-%d
        if (*s == '\0')
            break;
    }
    return "md";
}

} // namespace host
