// The sandbox of a filter that needs only its standard streams.
#pragma once

namespace host {

// Limits descriptor 0 to reading and 1 and 2 to writing (each also keeps
// fstat, fcntl get-flags and the ioctls TIOCGETA and TIOCGWINSZ), then enters
// capability mode. A descriptor that is not open is skipped; a host without
// capability support (ENOSYS) is no error. Returns 0, or -1 with errno set.
int enter_stream_sandbox();

} // namespace host
