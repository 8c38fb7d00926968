// The process title: what process listings show as the command line.
#pragma once

namespace host {

// Sets the title to "PROGRAM: TEXT" (or TEXT alone when the format starts
// with "-", which is skipped), TEXT formatted as printf does, and the thread
// name to TEXT (cut to what the kernel keeps). The first call moves the
// environment out of the argument area to make room, and copies the
// program name the C library keeps, so err/warn keep printing it; argv
// strings are overwritten. 0, or -1 with errno.
int setproctitle(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace host
