// The program's invocation name, as the C library's err/warn print it.
#pragma once

namespace host {

const char* getprogname();

} // namespace host
