// Emulated USB devices for tests of programs that use libusb.
//
// The devices live in a umockdev test bed: a private /sys and /dev that the
// program sees when it runs with the umockdev preload library (env()). Every
// request the program makes on a device node comes to this process, which
// answers it from the device's script and records what was sent.
//
//   UsbEmulator usb;
//   UsbDevice& dev = usb.add({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 1});
//   dev.on_control(0xC0, 5, UsbReply::bytes("\x0e"));  // answer to a vendor IN request
//   dev.on_transfer(3, UsbReply::disconnect());         // the fourth transfer unplugs it
//   Result r = run(program("prog"), {...}, {.env = usb.env()});
//   for (const UsbTransfer& t : dev.log()) ...           // every control request and bulk chunk
//
// Transfers the script does not mention: a control or bulk OUT transfer is
// taken whole; a control IN request stalls (a real device refuses requests it
// does not know); a bulk IN transfer returns nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// What a device does with one transfer.
struct UsbReply {
    enum class Kind {
        data,       // completes: IN transfers return `data`, OUT transfers move `moved` bytes
        stall,      // the endpoint stalls (libusb: LIBUSB_ERROR_PIPE)
        timeout,    // never completes; the program's time limit must end it
        disconnect, // the device is gone: this and every later request fail with ENODEV
        error,      // the transfer fails with a protocol error (LIBUSB_ERROR_IO)
    };
    Kind kind = Kind::data;
    std::string data; // IN: the bytes returned (cut to the length asked for)
    long moved = -1;  // OUT: bytes taken (fewer is a short transfer); -1: all

    static UsbReply bytes(std::string_view data) { return {Kind::data, std::string(data), -1}; }
    static UsbReply accept(long moved = -1) { return {Kind::data, {}, moved}; }
    static UsbReply stall() { return {Kind::stall, {}, -1}; }
    static UsbReply timeout() { return {Kind::timeout, {}, -1}; }
    static UsbReply disconnect() { return {Kind::disconnect, {}, -1}; }
    static UsbReply error() { return {Kind::error, {}, -1}; }
};

// One transfer the program submitted, as it reached the device.
struct UsbTransfer {
    enum class Type { control, bulk };
    Type type = Type::control;
    uint8_t endpoint = 0;     // 0 for control; the bulk endpoint with its direction bit
    uint8_t request_type = 0; // control only: the setup packet's fields
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint32_t length = 0; // wLength (control) or the buffer's length (bulk)
    std::string data;    // the bytes sent (OUT transfers only)
};

struct UsbDeviceConfig {
    uint16_t vendor = 0x1234;
    uint16_t product = 0x5678;
    uint16_t bcd_device = 0x0001;
    uint8_t bus = 1;
    uint8_t address = 2;
    bool openable = true; // false: listed, but its device node is missing, so opening it fails
};

class UsbEmulator;
struct UsbDeviceAccess;

class UsbDevice {
public:
    // Answers to the control requests with this bmRequestType and bRequest,
    // in order; the last answer repeats. Replaces an earlier script.
    void on_control(uint8_t request_type, uint8_t request, std::vector<UsbReply> replies);
    void on_control(uint8_t request_type, uint8_t request, UsbReply reply)
    {
        on_control(request_type, request, std::vector<UsbReply>{std::move(reply)});
    }
    // The same for bulk transfers on an endpoint (with its direction bit).
    void on_bulk(uint8_t endpoint, std::vector<UsbReply> replies);
    void on_bulk(uint8_t endpoint, UsbReply reply) { on_bulk(endpoint, std::vector<UsbReply>{std::move(reply)}); }
    // The transfer with this index (from 0, control and bulk counted
    // together, in the order submitted) gets `reply`, whatever else applies.
    void on_transfer(size_t index, UsbReply reply);

    // Every transfer submitted so far, in order (also those that failed).
    std::vector<UsbTransfer> log() const;
    // How many times the device node was opened.
    int opens() const;

    const UsbDeviceConfig& config() const { return config_; }
    const std::string& node() const { return node_; } // /dev/bus/usb/BBB/DDD

private:
    friend class UsbEmulator;
    friend struct UsbDeviceAccess;
    struct Script {
        std::vector<UsbReply> replies;
        size_t used = 0;
    };
    UsbReply next_reply(const UsbTransfer& t);

    UsbDeviceConfig config_;
    std::string node_;
    mutable std::mutex mutex_;
    std::map<std::pair<uint8_t, uint8_t>, Script> control_;
    std::map<uint8_t, Script> bulk_;
    std::map<size_t, UsbReply> at_index_;
    std::vector<UsbTransfer> log_;
    std::vector<unsigned long> completed_; // URB addresses ready to be reaped, oldest first
    std::vector<unsigned long> pending_;   // URBs that never complete until discarded
    bool gone_ = false;
    int opens_ = 0;
};

// A umockdev test bed with the devices added to it. Needs no privileges.
class UsbEmulator {
public:
    UsbEmulator();
    ~UsbEmulator();
    UsbEmulator(const UsbEmulator&) = delete;
    UsbEmulator& operator=(const UsbEmulator&) = delete;

    // Adds a device (high speed, one vendor-specific interface with bulk
    // endpoints 0x02 out and 0x82 in and interrupt endpoint 0x81). Throws
    // std::runtime_error when the test bed refuses it.
    UsbDevice& add(const UsbDeviceConfig& config);

    // The environment entries a program needs to see the emulated devices:
    // UMOCKDEV_DIR and LD_PRELOAD (and, in the sanitizer build, permission
    // for the preload library to come before the sanitizer's runtime).
    std::vector<std::string> env() const;

    // The 18-byte device descriptor and the configuration descriptors the
    // devices report.
    static std::string descriptors(const UsbDeviceConfig& config);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::vector<std::unique_ptr<UsbDevice>> devices_;
};

} // namespace harness
