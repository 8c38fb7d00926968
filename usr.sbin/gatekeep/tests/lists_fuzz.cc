// The configuration parser and the allow-list reader on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <vector>

#include "../gatekeep.h"

namespace gatekeep {
// These definitions belong to namespace gatekeep and stand in for the program's own. The session
// is shared by every input run in the process, so the entry point must reset it first.
Session session;
volatile sig_atomic_t end_requested = 0;
void out_of_memory() { std::abort(); }
} // namespace gatekeep

namespace {

// The stream reads straight from the vector's storage, so the vector must outlive it and not grow.
// Three input bytes give size 4 and length 3; empty input gives length 1, and the NUL is consumed
// before returning.
std::FILE* open_bytes(std::vector<char>& copy)
{
    // fmemopen refuses an empty buffer: one byte more, read as none.
    copy.push_back('\0');
    std::FILE* f = fmemopen(copy.data(), copy.size() - 1 > 0 ? copy.size() - 1 : 1, "r");
    if (f != nullptr && copy.size() == 1)
        std::fgetc(f);
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> bytes(data, data + size);
    // Without this, settings from one input would carry over into the next and crashes would not
    // reproduce.
    gatekeep::session = gatekeep::Session{};
    if (std::FILE* f = open_bytes(bytes)) {
        if (gatekeep::load_config(f)) {
            // An accepted configuration must leave both names terminated inside their arrays.
            if (std::strlen(gatekeep::session.anchor_name) >= sizeof gatekeep::session.anchor_name ||
                std::strlen(gatekeep::session.table_name) >= sizeof gatekeep::session.table_name)
                std::abort();
        }
    }
    // A fresh copy is needed because open_bytes appended a byte to the first one.
    std::vector<char> again(data, data + size);
    char name[] = "u1", shell[] = "/usr/sbin/gatekeep", empty[] = "";
    passwd pw{name, empty, 4201, 4201, empty, empty, shell};
    if (std::FILE* f = open_bytes(again))
        gatekeep::allow_file_admits(f, &pw);
    return 0;
}
