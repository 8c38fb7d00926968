// Locale items beyond the C library's own.
#pragma once

#include <langinfo.h>

namespace host {

// The order of day and month in the locale's dates: "dm" or "md".
inline constexpr nl_item D_MD_ORDER = 0x7fff0001;

// Like nl_langinfo; D_MD_ORDER is read from the locale's date format (the
// day before the month there gives "dm").
const char* nl_langinfo(nl_item item);

} // namespace host
