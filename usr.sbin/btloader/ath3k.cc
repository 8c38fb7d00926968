// The vendor protocol of the ath3k adapters: the state and version
// requests, the mode changes, reading a firmware file and sending it (the
// first bytes by control request, the rest in bulk chunks).

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "btloader.h"
#include "host/fd.h"

namespace btloader {

namespace {

// bmRequestType: vendor requests to the device, in either direction.
constexpr uint8_t USB_TYPE_VENDOR_IN = 0xC0;
// Differs from the IN type by the top bit alone, which gives the direction.
constexpr uint8_t USB_TYPE_VENDOR_OUT = 0x40;

// bRequest codes.
constexpr uint8_t ATH3K_DNLOAD = 1;
constexpr uint8_t ATH3K_GETSTATE = 5;
constexpr uint8_t ATH3K_SET_NORMAL_MODE = 7;
constexpr uint8_t ATH3K_GETVERSION = 9;
constexpr uint8_t ATH3K_SWITCH_VID_PID = 10;

// The endpoint address, whose clear top bit means from host to device.
constexpr unsigned char ATH3K_BULK_OUT = 0x02;
constexpr int ATH3K_CONTROL_SIZE = 20; // the part of a file the download request carries
constexpr int ATH3K_BULK_SIZE = 4096;

// The patch file's trailer: the ROM and build versions it is made for.
constexpr int ATH3K_TRAILER_SIZE = 8;

constexpr size_t FW_NAME_SIZE = 1024;

// Puts the bytes together one by one, so neither the host's byte order nor the alignment matters:
// 01 02 00 00 gives 0x201. Each byte is widened before its shift, as a shift by 24 could overflow
// a signed int.
uint32_t get_le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// The reference clock code of the version record as the clock value that
// names the system configuration file.
int ath3k_clock_value(uint8_t code)
{
    // An unknown code gives 0, which ends up in the file name, so the lookup fails unless a file
    // of that name exists.
    switch (code) {
    case 0: return 26;
    case 1: return 40;
    case 2: return 19;
    default: return 0;
    }
}

} // namespace

// Reads the one-byte state that the patch and mode functions decide by. On failure it returns
// false and leaves the caller's value alone, so the value must not be used then.
bool ath3k_get_state(libusb_device_handle* handle, uint8_t* state)
{
    unsigned char buf[1] = {0};
    int ret =
        libusb_control_transfer(handle, USB_TYPE_VENDOR_IN, ATH3K_GETSTATE, 0, 0, buf, sizeof buf, TRANSFER_TIMEOUT_MS);
    if (ret < 0) {
        fprintf(stderr, "%s: libusb_control_transfer() failed: code=%d\n", "ath3k_get_state", ret);
        return false;
    }
    // An empty answer is no error to libusb, but it carries no state. It fails here without a
    // message.
    if (ret != sizeof buf)
        return false;
    *state = buf[0];
    return true;
}

bool ath3k_get_version(libusb_device_handle* handle, Ath3kVersion* version)
{
    unsigned char buf[ATH3K_VERSION_SIZE] = {};
    int ret = libusb_control_transfer(handle, USB_TYPE_VENDOR_IN, ATH3K_GETVERSION, 0, 0, buf, sizeof buf,
                                      TRANSFER_TIMEOUT_MS);
    if (ret < 0) {
        fprintf(stderr, "%s: libusb_control_transfer() failed: code=%d\n", "ath3k_get_version", ret);
        return false;
    }
    // A record of any other length is refused before a field is set, so the caller sees either the
    // whole version or an unchanged one.
    if (ret != sizeof buf)
        return false;
    version->rom_version = get_le32(buf);
    version->build_version = get_le32(buf + 4);
    version->ram_version = get_le32(buf + 8);
    version->ref_clock = buf[12];
    return true;
}

// Reads the whole file. An empty file is refused (there would be nothing to
// download), and so is one whose size the image's 32-bit length cannot
// hold. The open does not wait on a named pipe.
int ath3k_fw_read(Ath3kImage* image, const char* path)
{
    // The descriptor closes itself on each of the returns below.
    host::UniqueFd fd(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        warn("%s: open: %s", "ath3k_fw_read", path);
        return 0;
    }
    struct stat sb;
    // Asking the open descriptor, not the path, makes sure that the size belongs to the file that
    // is read.
    if (fstat(fd.get(), &sb) < 0) {
        warn("%s: stat: %s", "ath3k_fw_read", path);
        return 0;
    }
    // Things that report no size, such as a named pipe, end here too.
    if (sb.st_size <= 0) {
        fprintf(stderr, "%s: %s: empty file\n", "ath3k_fw_read", path);
        return 0;
    }
    if (sb.st_size > INT32_MAX) {
        fprintf(stderr, "%s: %s: file too large (%jd bytes)\n", "ath3k_fw_read", path,
                static_cast<intmax_t>(sb.st_size));
        return 0;
    }
    auto size = static_cast<int32_t>(sb.st_size);
    // The memory comes from calloc, so it needs the deleter that calls free instead of the default
    // one.
    std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char*>(calloc(1, static_cast<size_t>(size))));
    if (!buf) {
        warn("%s: calloc", "ath3k_fw_read");
        return 0;
    }
    ssize_t r = read(fd.get(), buf.get(), static_cast<size_t>(size));
    if (r < 0) {
        warn("%s: read", "ath3k_fw_read");
        return 0;
    }
    // One read has to deliver the whole file. A shorter count, for instance because the file
    // shrank after its size was taken, is an error and is not retried.
    if (r != size) {
        fprintf(stderr, "%s: read len %d != file size %d\n", "ath3k_fw_read", static_cast<int>(r), size);
        return 0;
    }
    // The image is filled in only when everything has worked, so a failed call leaves it as it
    // was. Success is 1 and failure 0 here, unlike the download functions, where 0 means success.
    image->fw_path = path;
    image->len = size;
    image->buf = std::move(buf);
    return 1;
}

void ath3k_image_release(Ath3kImage* image)
{
    image->fw_path.clear();
    image->len = 0;
    image->buf.reset();
}

// Sends the whole image and returns 0, or -1 at the first transfer that falls short. An image of
// 10000 bytes goes out as 20 by control request, then 4096, 4096 and 1788 in bulk. Chunks sent
// before a failure are not taken back.
int ath3k_load_fwfile(libusb_device_handle* handle, const Ath3kImage* image)
{
    if (settings.debug)
        fprintf(stderr, "%s: file=%s, size=%d\n", "ath3k_load_fwfile", image->fw_path.c_str(), image->len);

    // An image of 20 bytes or less fits the control request entirely, and the bulk loop then does
    // not run.
    int size = std::min(ATH3K_CONTROL_SIZE, image->len);
    unsigned char* buf = image->buf.get();
    int ret = libusb_control_transfer(handle, USB_TYPE_VENDOR_OUT, ATH3K_DNLOAD, 0, 0, buf, static_cast<uint16_t>(size),
                                      TRANSFER_TIMEOUT_MS);
    // The return value is the number of bytes moved, so this catches errors, which are negative,
    // and short transfers alike.
    if (ret != size) {
        fprintf(stderr, "Can't switch to config mode; ret=%d\n", ret);
        return -1;
    }

    int offset = size;
    int remaining = image->len - size;
    while (remaining > 0) {
        int chunk = std::min(ATH3K_BULK_SIZE, remaining);
        if (settings.debug)
            fprintf(stderr, "%s: transferring %d bytes, offset %d\n", "ath3k_load_fwfile", chunk, offset);
        int transferred = 0;
        ret = libusb_bulk_transfer(handle, ATH3K_BULK_OUT, buf + offset, chunk, &transferred, TRANSFER_TIMEOUT_MS);
        // libusb can report success with fewer bytes moved, so the count is checked as well. Going
        // on after a short chunk would leave a gap in the image.
        if (ret < 0 || transferred != chunk) {
            fprintf(stderr, "Can't load firmware: err=%s, size=%d\n", libusb_strerror(ret), chunk);
            return -1;
        }
        offset += chunk;
        remaining -= chunk;
    }
    return 0;
}

// Loads the one fixed firmware file, without asking the adapter for its state or version first.
// The caller gets no result, and a failure shows only as a message on standard error.
void ath3k_init_firmware(libusb_device_handle* handle, const char* fw_path)
{
    char fwname[FW_NAME_SIZE];
    snprintf(fwname, sizeof fwname, "%s/ath3k-1.fw", fw_path);
    if (settings.debug)
        fprintf(stderr, "%s: loading ath3k-1.fw\n", "ath3k_init_firmware");

    Ath3kImage image;
    if (ath3k_fw_read(&image, fwname) == 0) {
        fprintf(stderr, "%s: ath3k_fw_read() failed\n", "ath3k_init_firmware");
        return;
    }
    ath3k_load_fwfile(handle, &image);
    ath3k_image_release(&image);
}

// Downloads the patch that matches the adapter's ROM. The result is 0 when the patch was sent or
// was there already, and -1 when a request, the file or the version check failed. The adapter is
// asked first because the file's name depends on its answer.
int ath3k_load_patch(libusb_device_handle* handle, const char* fw_path)
{
    uint8_t state;
    if (!ath3k_get_state(handle, &state))
        return -1;
    // The patch flag is a single bit of the state, tested apart from the mode bits. When it is
    // set, no file is opened.
    if (state & ATH3K_PATCH_UPDATE) {
        if (settings.info)
            printf("%s: Patch already downloaded\n", "ath3k_load_patch");
        return 0;
    }

    Ath3kVersion version;
    if (!ath3k_get_version(handle, &version))
        return -1;

    char fwname[FW_NAME_SIZE];
    // The ROM version is padded to eight hex digits, so 0x1020200 looks for AthrBT_0x01020200.dfu.
    snprintf(fwname, sizeof fwname, "%s/ar3k/AthrBT_0x%08x.dfu", fw_path, version.rom_version);
    Ath3kImage image;
    if (ath3k_fw_read(&image, fwname) == 0) {
        if (settings.debug)
            fprintf(stderr, "%s: ath3k_fw_read() failed\n", "ath3k_load_patch");
        return -1;
    }

    // The trailer is the file's last 8 bytes; a shorter file has none.
    if (image.len < ATH3K_TRAILER_SIZE) {
        fprintf(stderr, "%s: file %s: %d bytes, too short for the version trailer\n", "ath3k_load_patch", fwname,
                image.len);
        ath3k_image_release(&image);
        return -1;
    }
    // In a file of 100 bytes the trailer starts at offset 92. The length check above keeps this
    // pointer inside the buffer.
    const unsigned char* trailer = image.buf.get() + image.len - ATH3K_TRAILER_SIZE;
    uint32_t pt_rom_version = get_le32(trailer);
    uint32_t pt_build_version = get_le32(trailer + 4);
    if (settings.info)
        printf("%s: file %s: rom_ver=%d, build_ver=%d\n", "ath3k_load_patch", fwname, static_cast<int>(pt_rom_version),
               static_cast<int>(pt_build_version));

    // The ROM must match exactly and the build must be newer than the adapter's: with build 5 on
    // the adapter, a patch of build 5 is refused and one of build 6 is sent. The comparison is
    // unsigned, although the message above prints signed numbers.
    if (pt_rom_version != version.rom_version || pt_build_version <= version.build_version) {
        if (settings.debug)
            fprintf(stderr, "Patch file version mismatch!\n");
        ath3k_image_release(&image);
        return -1;
    }

    // The file is sent whole, including the trailer.
    int ret = ath3k_load_fwfile(handle, &image);
    ath3k_image_release(&image);
    return ret;
}

// Sends the system configuration for the adapter's ROM and clock. Unlike the patch, the file is
// neither compared with the adapter's versions nor skipped if one was sent before.
int ath3k_load_syscfg(libusb_device_handle* handle, const char* fw_path)
{
    // The state is read as the adapter expects, but nothing here needs it.
    uint8_t state;
    (void)ath3k_get_state(handle, &state);

    Ath3kVersion version;
    if (!ath3k_get_version(handle, &version))
        return -1;

    int clk_value = ath3k_clock_value(version.ref_clock);
    char fwname[FW_NAME_SIZE];
    // Clock code 0 stands for 26, so ROM 0x01020200 with that code looks for
    // ramps_0x01020200_26.dfu.
    snprintf(fwname, sizeof fwname, "%s/ar3k/ramps_0x%08x_%d%s", fw_path, version.rom_version, clk_value, ".dfu");
    if (settings.info)
        printf("%s: syscfg file = %s\n", "ath3k_load_syscfg", fwname);

    Ath3kImage image;
    if (ath3k_fw_read(&image, fwname) == 0) {
        fprintf(stderr, "%s: ath3k_fw_read() failed\n", "ath3k_load_syscfg");
        return -1;
    }
    int ret = ath3k_load_fwfile(handle, &image);
    ath3k_image_release(&image);
    return ret;
}

// Asks for normal mode unless the adapter is in it already. The result is 0 on success, -1 when
// the state cannot be read, and libusb's own negative code when the request fails, so callers
// should test for any value below zero.
int ath3k_set_normal_mode(libusb_device_handle* handle)
{
    uint8_t state;
    if (!ath3k_get_state(handle, &state))
        return -1;
    // The mode is a field within the state byte, so the other bits, such as the patch flag, are
    // masked off before comparing.
    if ((state & ATH3K_MODE_MASK) == ATH3K_NORMAL_MODE) {
        if (settings.debug)
            fprintf(stderr, "%s: firmware is already in normal mode\n", "ath3k_set_normal_mode");
        return 0;
    }
    int ret = libusb_control_transfer(handle, USB_TYPE_VENDOR_OUT, ATH3K_SET_NORMAL_MODE, 0, 0, nullptr, 0,
                                      TRANSFER_TIMEOUT_MS);
    if (ret < 0) {
        fprintf(stderr, "%s: libusb_control_transfer() failed: code=%d\n", "ath3k_set_normal_mode", ret);
        return ret;
    }
    return 0;
}

// Returns libusb's result unchanged: the request carries no data, so success is 0 and an error is
// negative. The message appears only in debug mode, so it is up to the caller to act on the code.
int ath3k_switch_pid(libusb_device_handle* handle)
{
    int ret = libusb_control_transfer(handle, USB_TYPE_VENDOR_OUT, ATH3K_SWITCH_VID_PID, 0, 0, nullptr, 0,
                                      TRANSFER_TIMEOUT_MS);
    if (ret < 0 && settings.debug)
        fprintf(stderr, "%s: libusb_control_transfer() failed: code=%d\n", "ath3k_switch_pid", ret);
    return ret;
}

} // namespace btloader
