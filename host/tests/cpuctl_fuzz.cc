// Fuzz target: the simulated CPU file. The input is the file; it is opened
// for reading and writing and given every kind of request, some of them for
// the leaves and registers the vendor handlers use, in the order an update
// makes them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "host/cpuctl.h"

namespace {

std::string cpu_path;

void remove_cpu() { unlink(cpu_path.c_str()); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (cpu_path.empty()) {
        const char* tmp = getenv("TMPDIR");
        cpu_path = std::string(tmp && *tmp ? tmp : "/tmp") + "/cpuctl-fuzz." + std::to_string(getpid());
        atexit(remove_cpu);
    }
    int fd = open(cpu_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    close(fd);

    host::CpuDevice cpu;
    if (cpu.open(cpu_path.c_str(), O_RDWR) != 0)
        std::abort();
    for (unsigned leaf : {0u, 1u, 7u, 0x80000000u, 0x80000001u}) {
        host::cpuctl_cpuid_args_t id{static_cast<int>(leaf), {}};
        cpu.request(host::CPUCTL_CPUID, &id);
        host::cpuctl_cpuid_count_args_t count{static_cast<int>(leaf), 1, {}};
        cpu.request(host::CPUCTL_CPUID_COUNT, &count);
    }
    for (unsigned reg : {0x8bu, 0x10u, 0x17u, 0xc0010058u, 0x1205u}) {
        host::cpuctl_msr_args_t msr{static_cast<int>(reg), 0};
        cpu.request(host::CPUCTL_RDMSR, &msr);
        msr.data = 0x123456789abcdef0;
        cpu.request(host::CPUCTL_WRMSR, &msr);
        msr.data = 0xf0;
        cpu.request(host::CPUCTL_MSRSBIT, &msr);
        cpu.request(host::CPUCTL_MSRCBIT, &msr);
    }
    static const unsigned char image[] = "microcode image";
    host::cpuctl_update_args_t update{image, sizeof image};
    cpu.request(host::CPUCTL_UPDATE, &update);
    host::cpuctl_msr_args_t after{0x8b, 0};
    cpu.request(host::CPUCTL_RDMSR, &after);
    cpu.close();
    return 0;
}
