// echo: write the arguments, separated by blanks, followed by a newline.
//
// The only option is a first argument of exactly "-n" (no newline); a last
// argument ending in "\c" also suppresses the newline. Output goes out in
// gathered writes, errors in plain writes, so no stdio buffering is involved.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <sys/uio.h>
#include <unistd.h>

#include "host/stream_sandbox.h"

namespace {

// The most entries one writev call takes.
constexpr size_t MAX_GATHER = 1024;

const char* program_name = "echo";

void put_error_text(const char* text)
{
    ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
    (void)ignored;
}

// "NAME: WORD: error text", written without stdio, then exit status 1.
[[noreturn]] void error_exit(const char* word)
{
    const char* reason = std::strerror(errno);
    put_error_text(program_name);
    put_error_text(": ");
    put_error_text(word);
    put_error_text(": ");
    put_error_text(reason);
    put_error_text("\n");
    std::exit(1);
}

// Writes every entry, at most MAX_GATHER per call. A short write goes on
// with the rest, so output is either complete or reported as failed.
void write_entries(iovec* entries, size_t count)
{
    size_t next = 0;
    while (next < count) {
        size_t batch = count - next < MAX_GATHER ? count - next : MAX_GATHER;
        ssize_t written = writev(STDOUT_FILENO, entries + next, static_cast<int>(batch));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            error_exit("write");
        }
        auto left = static_cast<size_t>(written);
        while (next < count && left >= entries[next].iov_len)
            left -= entries[next++].iov_len;
        if (left > 0) {
            entries[next].iov_base = static_cast<char*>(entries[next].iov_base) + left;
            entries[next].iov_len -= left;
        }
    }
}

bool ends_in_backslash_c(const char* text, size_t length)
{
    return length >= 2 && text[length - 2] == '\\' && text[length - 1] == 'c';
}

} // namespace

int main(int argc, char* argv[])
{
    if (host::enter_stream_sandbox() < 0)
        err(1, "capsicum");

    if (argc > 0 && argv[0] != nullptr)
        program_name = argv[0];
    char** args = argc > 0 ? argv + 1 : argv;
    size_t nargs = argc > 0 ? static_cast<size_t>(argc - 1) : 0;

    bool newline = true;
    if (nargs > 0 && std::strcmp(args[0], "-n") == 0) {
        newline = false;
        args++;
        nargs--;
    }

    // Each argument and the blank after it, the last blank replaced by the
    // newline: 2n entries, or one for the lone newline.
    size_t capacity = nargs > 0 ? 2 * nargs : 1;
    auto* entries = static_cast<iovec*>(std::calloc(capacity, sizeof(iovec)));
    if (entries == nullptr)
        error_exit("malloc");

    static char blank[] = " ";
    static char newline_text[] = "\n";
    size_t count = 0;
    for (size_t i = 0; i < nargs; i++) {
        size_t length = std::strlen(args[i]);
        if (i + 1 == nargs && ends_in_backslash_c(args[i], length)) {
            length -= 2;
            newline = false;
        }
        entries[count++] = {args[i], length};
        if (i + 1 < nargs)
            entries[count++] = {blank, 1};
    }
    if (newline)
        entries[count++] = {newline_text, 1};

    write_entries(entries, count);
    if (close(STDOUT_FILENO) < 0 && errno != EBADF)
        error_exit("write");
    return 0;
}
