// btloader: loads firmware into an ath3k USB Bluetooth adapter named by its
// bus and address (ugenX.Y). An AR3012 gets its patch, its system
// configuration, the switch to normal mode and the product-id switch; the
// older part gets one firmware file.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <libusb.h>

#include "btloader.h"
#include "host/flush.h"
#include "host/getopt.h"
#include "host/progname.h"

#ifndef BTLOADER_FIRMWARE_DIR
#define BTLOADER_FIRMWARE_DIR "/usr/share/firmware/ath3k/"
#endif

namespace btloader {

Settings settings;

namespace {

// Also returned when libusb cannot start, so a status of 127 covers both a bad command line and a
// failed library start.
constexpr int EXIT_USAGE = 127;
constexpr int LIBUSB_DEBUG_LEVEL = 3;

struct UsbId {
    uint16_t vendor;
    uint16_t product;
};

// The AR3012 adapters; every other device is treated as the older part.
constexpr UsbId ar3012_devices[] = {
    {0x0489, 0xe04e}, {0x0489, 0xe04d}, {0x0489, 0xe056}, {0x0489, 0xe057}, {0x0489, 0xe05f}, {0x04c5, 0x1330},
    {0x04ca, 0x3004}, {0x04ca, 0x3005}, {0x04ca, 0x3006}, {0x04ca, 0x3008}, {0x04ca, 0x300b}, {0x0930, 0x0219},
    {0x0930, 0x0220}, {0x0b05, 0x17d0}, {0x0cf3, 0x0036}, {0x0cf3, 0x3004}, {0x0cf3, 0x3005}, {0x0cf3, 0x3008},
    {0x0cf3, 0x311d}, {0x0cf3, 0x311e}, {0x0cf3, 0x311f}, {0x0cf3, 0x3121}, {0x0cf3, 0x817a}, {0x0cf3, 0xe004},
    {0x0cf3, 0xe005}, {0x0cf3, 0xe003}, {0x13d3, 0x3362}, {0x13d3, 0x3375}, {0x13d3, 0x3393}, {0x13d3, 0x3402},
    {0x0489, 0xe036}, {0x0489, 0xe03c},
};

// Vendor and product must match in the same entry. The message on a match goes out whatever the
// settings, so stderr is not empty even on a quiet run.
bool ath3k_is_3012(const libusb_device_descriptor& d)
{
    for (const UsbId& id : ar3012_devices) {
        if (d.idVendor == id.vendor && d.idProduct == id.product) {
            fprintf(stderr, "%s: found AR3012\n", "ath3k_is_3012");
            return true;
        }
    }
    return false;
}

[[noreturn]] void usage()
{
    fprintf(stderr, "Usage: btloader (-D) -d ugenX.Y (-f firmware path) (-I)\n");
    fprintf(stderr, "    -D: enable debugging\n");
    fprintf(stderr, "    -d: device to operate upon\n");
    fprintf(stderr, "    -f: firmware path, if not default\n");
    fprintf(stderr, "    -I: enable informational output\n");
    exit(EXIT_USAGE);
}

// A decimal number of at least one digit; only its low 8 bits are kept.
bool parse_number(const char** cursor, uint8_t* value)
{
    const char* p = *cursor;
    unsigned low = 0;
    // Masking at each digit gives the same low 8 bits as masking once at the end, but low cannot
    // overflow however long the number is. "259" goes 2, 25, then 259 & 0xff = 3.
    for (; *p >= '0' && *p <= '9'; p++)
        low = (low * 10 + static_cast<unsigned>(*p - '0')) & 0xff;
    // Without a digit the function fails and leaves both the cursor and the value as they were.
    if (p == *cursor)
        return false;
    *value = static_cast<uint8_t>(low);
    *cursor = p;
    return true;
}

// "ugenX.Y", and nothing else.
bool parse_ugen_name(const char* text, uint8_t* bus, uint8_t* address)
{
    if (strncmp(text, "ugen", 4) != 0)
        return false;
    const char* p = text + 4;
    // The first call leaves p on the character after the bus digits, which must be the dot. On a
    // later failure *bus is already overwritten, so callers must not use the outputs after false.
    if (!parse_number(&p, bus) || *p != '.')
        return false;
    p++;
    return parse_number(&p, address) && *p == '\0';
}

// The first listed device at the bus and address, referenced; null when
// there is none or the list cannot be had.
libusb_device* ath3k_find_device(libusb_context* ctx, uint8_t bus, uint8_t address)
{
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        fprintf(stderr, "%s: libusb_get_device_list() failed: code %lld\n", "ath3k_find_device",
                static_cast<long long>(count));
        return nullptr;
    }
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count; i++) {
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address) {
            // Freeing the list below drops the list's own reference on each device, so the match
            // needs one of its own to outlive it. The caller has to unref it.
            found = libusb_ref_device(list[i]);
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return found;
}

// The AR3012 load: each step only after the one before it succeeded.
void ath3k_load_3012(libusb_device_handle* handle, const char* fw_path)
{
    // A failed step is reported on stderr and ends the load, but nothing is returned, so the
    // caller cannot tell. The result of the last step, the product-id switch, is dropped here.
    if (ath3k_load_patch(handle, fw_path) < 0) {
        fprintf(stderr, "Loading patch file failed\n");
        return;
    }
    if (ath3k_load_syscfg(handle, fw_path) < 0) {
        fprintf(stderr, "Loading sysconfig file failed\n");
        return;
    }
    if (ath3k_set_normal_mode(handle) < 0) {
        fprintf(stderr, "Set normal mode failed\n");
        return;
    }
    ath3k_switch_pid(handle);
}

// What the run holds of the library, released in reverse order on every way
// out.
struct UsbSession {
    // Each member stays null until it is acquired, and the destructor skips the null ones, so an
    // early return releases just what was obtained. The handle has to go before its device, and
    // the context last.
    libusb_context* ctx = nullptr;
    libusb_device* dev = nullptr;
    libusb_device_handle* handle = nullptr;

    UsbSession() = default;
    UsbSession(const UsbSession&) = delete;
    UsbSession& operator=(const UsbSession&) = delete;
    ~UsbSession()
    {
        if (handle)
            libusb_close(handle);
        if (dev)
            libusb_unref_device(dev);
        if (ctx)
            libusb_exit(ctx);
    }
};

int run(int argc, char* argv[])
{
    UsbSession usb;
    int r = libusb_init(&usb.ctx);
    if (r != 0) {
        // A null context keeps the destructor from calling libusb_exit for a library that did not
        // start.
        usb.ctx = nullptr;
        fprintf(stderr, "%s: libusb_init failed: code %d\n", argc > 0 ? argv[0] : "btloader", r);
        return EXIT_USAGE;
    }
    libusb_set_option(usb.ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_DEBUG_LEVEL);

    int ch;
    // h, m, p and v are in the option string but have no case, so they end in usage() without the
    // "illegal option" line that an unknown letter gets. A repeated -d or -f overwrites the
    // earlier one.
    while ((ch = host::getopt(argc, argv, "Dd:f:hIm:p:v:")) != -1) {
        switch (ch) {
        case 'D': settings.debug = true; break;
        case 'd':
            if (!parse_ugen_name(host::optarg, &settings.bus, &settings.address))
                usage();
            settings.have_device = true;
            break;
        case 'f': settings.firmware_dir = host::optarg; break;
        case 'I': settings.info = true; break;
        default: usage();
        }
    }
    if (!settings.have_device)
        usage();

    if (settings.debug)
        fprintf(stderr, "%s: opening dev %d.%d\n", host::getprogname(), settings.bus, settings.address);

    usb.dev = ath3k_find_device(usb.ctx, settings.bus, settings.address);
    if (usb.dev == nullptr) {
        fprintf(stderr, "%s: device not found\n", "main");
        return 1;
    }

    libusb_device_descriptor desc;
    r = libusb_get_device_descriptor(usb.dev, &desc);
    if (r != 0) {
        warn("%s: libusb_get_device_descriptor: %s\n", "main", libusb_strerror(r));
        return 1;
    }

    bool is_3012 = ath3k_is_3012(desc);
    // This comes before libusb_open, so an adapter left alone is not opened at all and the run
    // counts as a success.
    if (is_3012 && desc.bcdDevice >= 2) {
        if (settings.debug)
            fprintf(stderr, "%s: AR3012; bcdDevice=%d, exiting\n", "main", desc.bcdDevice);
        return 0;
    }

    r = libusb_open(usb.dev, &usb.handle);
    if (r != 0) {
        usb.handle = nullptr;
        fprintf(stderr, "%s: libusb_open() failed: code %d\n", "main", r);
        return 1;
    }

    uint8_t state;
    if (!ath3k_get_state(usb.handle, &state)) {
        fprintf(stderr, "%s: ath3k_get_state() failed!\n", "main");
        return 1;
    }
    if (settings.debug)
        fprintf(stderr, "%s: state=0x%02x\n", "main", state);

    Ath3kVersion version;
    if (!ath3k_get_version(usb.handle, &version)) {
        fprintf(stderr, "%s: ath3k_get_version() failed!\n", "main");
        return 1;
    }
    if (settings.info)
        printf("ROM version: %d, build version: %d, ram version: %d, ref clock=%d\n",
               static_cast<int>(version.rom_version), static_cast<int>(version.build_version),
               static_cast<int>(version.ram_version), version.ref_clock);

    const char* fw_path = settings.firmware_dir != nullptr ? settings.firmware_dir : BTLOADER_FIRMWARE_DIR;
    if (is_3012)
        ath3k_load_3012(usb.handle, fw_path);
    else
        ath3k_init_firmware(usb.handle, fw_path);
    // Reached after a failed load too: from here on, problems show on stderr and not in the
    // status.
    return 0;
}

} // namespace

} // namespace btloader

int main(int argc, char* argv[])
{
    int status = btloader::run(argc, argv);
    // Standard output that could not be written turns a status of 0 into 1, so lost -I lines do
    // not pass for success.
    return host::finish_stdout(status);
}
