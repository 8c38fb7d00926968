// The yes/no answer to an interactive question.
#pragma once

namespace host {

// Flushes standard error (where the caller has written its question), then
// reads one answer line from standard input. Only the first character
// counts: "y" or "Y" is yes; anything else, an empty line or the end of
// input is no. The rest of the line is read and dropped.
bool read_yes();

} // namespace host
