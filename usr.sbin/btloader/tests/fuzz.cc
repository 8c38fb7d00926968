// Fuzz target: firmware files. The input is the adapter's state byte, its
// 20-byte version record, then the contents of the firmware files the
// adapter asks for (the patch, the system configuration and the older
// part's file are all this one file). The USB requests are answered here:
// the control and bulk transfers below stand in for the library's, reading
// every byte they are given, so that a transfer beyond the image is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "../btloader.h"

btloader::Settings btloader::settings;

namespace {

unsigned char answer_state;
unsigned char answer_version[btloader::ATH3K_VERSION_SIZE];
volatile unsigned char sink;

void consume(const unsigned char* data, int length)
{
    for (int i = 0; i < length; ++i)
        sink = data[i];
}

std::string firmware_dir;

void put(const std::string& path, const uint8_t* data, size_t size)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        std::abort();
    close(fd);
}

std::string names[3];

void remove_files()
{
    for (const std::string& name : names)
        if (!name.empty())
            unlink(name.c_str());
    rmdir((firmware_dir + "/ar3k").c_str());
    rmdir(firmware_dir.c_str());
}

} // namespace

extern "C" int libusb_control_transfer(libusb_device_handle*, uint8_t request_type, uint8_t request, uint16_t, uint16_t,
                                       unsigned char* data, uint16_t length, unsigned int)
{
    if (request_type & 0x80) {
        const unsigned char* from = request == 5 ? &answer_state : answer_version;
        size_t have = request == 5 ? 1 : sizeof answer_version;
        size_t n = length < have ? length : have;
        memcpy(data, from, n);
        return static_cast<int>(n);
    }
    if (data)
        consume(data, length);
    return length;
}

extern "C" int libusb_bulk_transfer(libusb_device_handle*, unsigned char, unsigned char* data, int length,
                                    int* transferred, unsigned int)
{
    consume(data, length);
    *transferred = length;
    return 0;
}

extern "C" const char* libusb_strerror(int) { return "error"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t HEAD = 1 + btloader::ATH3K_VERSION_SIZE;
    if (size < HEAD)
        return 0;
    if (firmware_dir.empty()) {
        const char* tmp = getenv("TMPDIR");
        firmware_dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/btloader-fuzz." + std::to_string(getpid());
        mkdir(firmware_dir.c_str(), 0755);
        mkdir((firmware_dir + "/ar3k").c_str(), 0755);
        atexit(remove_files);
    }
    answer_state = data[0];
    memcpy(answer_version, data + 1, sizeof answer_version);
    uint32_t rom = static_cast<uint32_t>(data[1]) | static_cast<uint32_t>(data[2]) << 8 |
                   static_cast<uint32_t>(data[3]) << 16 | static_cast<uint32_t>(data[4]) << 24;
    int clock = data[13] == 0 ? 26 : data[13] == 1 ? 40 : data[13] == 2 ? 19 : 0;
    char name[256];
    snprintf(name, sizeof name, "%s/ar3k/AthrBT_0x%08x.dfu", firmware_dir.c_str(), rom);
    names[0] = name;
    snprintf(name, sizeof name, "%s/ar3k/ramps_0x%08x_%d.dfu", firmware_dir.c_str(), rom, clock);
    names[1] = name;
    names[2] = firmware_dir + "/ath3k-1.fw";
    for (const std::string& path : names)
        put(path, data + HEAD, size - HEAD);

    auto* handle = reinterpret_cast<libusb_device_handle*>(&answer_state);
    btloader::settings.debug = data[0] & 1;
    btloader::settings.info = data[0] & 2;
    btloader::ath3k_load_patch(handle, firmware_dir.c_str());
    btloader::ath3k_load_syscfg(handle, firmware_dir.c_str());
    btloader::ath3k_init_firmware(handle, firmware_dir.c_str());
    btloader::ath3k_set_normal_mode(handle);
    for (const std::string& path : names)
        unlink(path.c_str());
    return 0;
}
