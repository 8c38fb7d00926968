// Fuzz target: a saved process table. The input is cut at each "\n--\n"
// into the table's files: the top stat file, then pid 7's stat, status,
// cmdline, environ, extra, io, wchan and loginuid, then the stat files of
// its threads 7 and 8. The table is read as taskview reads it: a snapshot of
// every thread, the argument and environment lists of each record at a
// limit the input's last byte picks, then a snapshot per process.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "host/procinfo.h"

namespace {

const char* const FILES[] = {"stat", "7/stat",  "7/status",   "7/cmdline",     "7/environ",    "7/extra",
                             "7/io", "7/wchan", "7/loginuid", "7/task/7/stat", "7/task/8/stat"};

std::string table_dir;
volatile size_t lengths; // keeps the walk over the lists

void put(const std::string& path, std::string_view data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        std::abort();
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        std::abort();
    close(fd);
}

// The table goes when the run ends.
void remove_table()
{
    for (const char* name : FILES)
        unlink((table_dir + "/" + name).c_str());
    for (const char* d : {"/7/task/8", "/7/task/7", "/7/task", "/7", ""})
        rmdir((table_dir + d).c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* tmp = getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/proctable-fuzz.XXXXXX";
    if (!mkdtemp(base.data()))
        std::abort();
    table_dir = base;
    atexit(remove_table);
    for (const char* d : {"/7", "/7/task", "/7/task/7", "/7/task/8"})
        mkdir((table_dir + d).c_str(), 0755);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (table_dir.empty())
        LLVMFuzzerInitialize(nullptr, nullptr);
    std::string_view input(reinterpret_cast<const char*>(data), size);
    int limit = size > 0 ? data[size - 1] % 64 : 0;
    size_t start = 0;
    for (const char* name : FILES) {
        std::string path = table_dir + "/" + name;
        if (start > input.size()) {
            unlink(path.c_str());
            continue;
        }
        size_t cut = input.find("\n--\n", start);
        std::string_view part =
            input.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
        put(path, part);
        start = cut == std::string_view::npos ? input.size() + 1 : cut + 4;
    }

    char errbuf[host::KVM_ERRBUF_SIZE];
    host::kvm_t* kd = host::kvm_openfiles(nullptr, table_dir.c_str(), nullptr, O_RDONLY, errbuf);
    if (!kd)
        return 0;
    host::kvm_want(kd, host::WANT_DEFAULT | host::WANT_ARGS | host::WANT_ENV | host::WANT_WCHAN | host::WANT_LOGIN,
                   limit);
    int count = 0;
    host::ProcessRecord* records = host::kvm_getprocs(kd, host::SNAPSHOT_ALL, 0, &count);
    for (int i = 0; records && i < count; ++i) {
        for (char** list : {host::kvm_getargv(kd, &records[i], limit), host::kvm_getenvv(kd, &records[i], limit)}) {
            size_t total = 0;
            for (char** p = list; p && *p; ++p)
                total += std::string_view(*p).size();
            lengths = total;
        }
    }
    host::kvm_getprocs(kd, host::SNAPSHOT_PROC, 0, &count);
    host::kvm_getprocs(kd, host::SNAPSHOT_PID, 7, &count);
    host::kvm_close(kd);
    return 0;
}
