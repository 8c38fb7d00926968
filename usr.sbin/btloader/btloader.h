// btloader: the run's settings and the USB conversation with an ath3k
// adapter (state and version requests, mode changes, firmware files and
// their transfer).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <libusb.h>
#include <memory>
#include <string>

namespace btloader {

struct Settings {
    bool debug = false; // -D: debugging lines on standard error
    bool info = false;  // -I: informational lines on standard output
    uint8_t bus = 0;    // -d ugenX.Y
    uint8_t address = 0;
    bool have_device = false;
    const char* firmware_dir = nullptr; // -f; the default when null
};

extern Settings settings;

// Every transfer's time limit.
constexpr unsigned int TRANSFER_TIMEOUT_MS = 1000;

// State byte: the patch is in the adapter; the adapter runs in normal mode.
constexpr uint8_t ATH3K_PATCH_UPDATE = 0x80;
constexpr uint8_t ATH3K_MODE_MASK = 0x3F;
constexpr uint8_t ATH3K_NORMAL_MODE = 0x0E;

// The version record the adapter reports (20 bytes, little-endian).
constexpr int ATH3K_VERSION_SIZE = 20;
struct Ath3kVersion {
    uint32_t rom_version = 0;
    uint32_t build_version = 0;
    uint32_t ram_version = 0;
    uint8_t ref_clock = 0;
};

struct FreeDeleter {
    void operator()(unsigned char* p) const { std::free(p); }
};

// A firmware file read whole into memory.
struct Ath3kImage {
    std::string fw_path;
    int32_t len = 0;
    std::unique_ptr<unsigned char, FreeDeleter> buf;
};

bool ath3k_get_state(libusb_device_handle* handle, uint8_t* state);
bool ath3k_get_version(libusb_device_handle* handle, Ath3kVersion* version);

int ath3k_fw_read(Ath3kImage* image, const char* path);
void ath3k_image_release(Ath3kImage* image);
int ath3k_load_fwfile(libusb_device_handle* handle, const Ath3kImage* image);

// The older part: one file.
void ath3k_init_firmware(libusb_device_handle* handle, const char* fw_path);

// The AR3012 steps; 0 on success, negative on failure.
int ath3k_load_patch(libusb_device_handle* handle, const char* fw_path);
int ath3k_load_syscfg(libusb_device_handle* handle, const char* fw_path);
int ath3k_set_normal_mode(libusb_device_handle* handle);
int ath3k_switch_pid(libusb_device_handle* handle);

} // namespace btloader
