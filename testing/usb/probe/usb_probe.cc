// A small libusb client for the emulator's own tests: it lists the devices
// and then runs the transfers named on its command line on one of them,
// printing one line per step.
//
//   usb-probe list
//   usb-probe [-t MS] BUS ADDRESS STEP...
//     in TYPE REQUEST LENGTH     control IN:  "in COUNT HEX" or "in ERROR"
//     out TYPE REQUEST HEX       control OUT: "out COUNT" or "out ERROR"
//     bulk ENDPOINT HEX          bulk OUT:    "bulk COUNT" or "bulk ERROR: COUNT"
//     bulkin ENDPOINT LENGTH     bulk IN:     "bulkin COUNT HEX" or "bulkin ERROR: COUNT"
// Numbers are C-style (0x.. for hexadecimal).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libusb.h>
#include <string>
#include <vector>

namespace {

// Base 0 lets the prefix decide: "0x10" gives 16, "16" gives 16 and "010", read as octal, gives 8.
unsigned number(const char* text) { return static_cast<unsigned>(strtoul(text, nullptr, 0)); }

std::string unhex(const char* text)
{
    std::string out;
    // Takes two digits at a time, so "0e05" becomes the bytes 14 and 5. A single digit left at the
    // end is dropped, and an empty argument gives no bytes.
    for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        out += static_cast<char>(strtoul(pair, nullptr, 16));
    }
    return out;
}

std::string hex(const unsigned char* data, int length)
{
    std::string out;
    // Room for two digits and the terminating zero.
    char pair[3];
    for (int i = 0; i < length; i++) {
        snprintf(pair, sizeof pair, "%02x", data[i]);
        out += pair;
    }
    return out;
}

// Works through the steps in order on one open device. A failed transfer is printed and the next
// step still runs, so a script can show how the device behaves after an error. Only an unknown or
// incomplete step stops the run, with 2.
int run_steps(libusb_device_handle* handle, unsigned timeout, int argc, char** argv)
{
    for (int i = 0; i < argc; i++) {
        std::string step = argv[i];
        // The bound makes sure all three operands exist; a step cut short falls through to the
        // "bad step" branch.
        if (step == "in" && i + 3 < argc) {
            // The extra byte keeps the buffer from being empty when the length is 0. The request
            // uses the size less one, so a LENGTH of 4 allocates 5 bytes and asks for 4.
            std::vector<unsigned char> buf(number(argv[i + 3]) + 1);
            int r = libusb_control_transfer(handle, static_cast<uint8_t>(number(argv[i + 1])),
                                            static_cast<uint8_t>(number(argv[i + 2])), 0, 0, buf.data(),
                                            static_cast<uint16_t>(buf.size() - 1), timeout);
            if (r < 0)
                printf("in %s\n", libusb_error_name(r));
            else
                printf("in %d %s\n", r, hex(buf.data(), r).c_str());
            // Skips the operands; the loop's own increment then moves on to the next step.
            i += 3;
        } else if (step == "out" && i + 3 < argc) {
            std::string data = unhex(argv[i + 3]);
            int r = libusb_control_transfer(
                handle, static_cast<uint8_t>(number(argv[i + 1])), static_cast<uint8_t>(number(argv[i + 2])), 0, 0,
                reinterpret_cast<unsigned char*>(data.data()), static_cast<uint16_t>(data.size()), timeout);
            if (r < 0)
                printf("out %s\n", libusb_error_name(r));
            else
                printf("out %d\n", r);
            i += 3;
        } else if ((step == "bulk" || step == "bulkin") && i + 2 < argc) {
            bool in = step == "bulkin";
            // One string serves both directions: zero bytes to be overwritten for bulkin, or the
            // decoded data to send for bulk.
            std::string data = in ? std::string(number(argv[i + 2]), '\0') : unhex(argv[i + 2]);
            int moved = 0;
            int r = libusb_bulk_transfer(handle, static_cast<unsigned char>(number(argv[i + 1])),
                                         reinterpret_cast<unsigned char*>(data.data()), static_cast<int>(data.size()),
                                         &moved, timeout);
            // The count is printed with the error too, since libusb can move part of the data
            // before a transfer fails, for example on a timeout.
            if (r < 0)
                printf("%s %s: %d\n", step.c_str(), libusb_error_name(r), moved);
            else if (in)
                printf("bulkin %d %s\n", moved, hex(reinterpret_cast<unsigned char*>(data.data()), moved).c_str());
            else
                printf("bulk %d\n", moved);
            i += 2;
        } else {
            fprintf(stderr, "usb-probe: bad step %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned timeout = 1000;
    // Index of the first argument after the options. With "-t 500 1 2 in ..." it is 3, so the bus
    // is argv[3], the address argv[4] and the steps start at argv[5].
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-t") == 0) {
        timeout = number(argv[2]);
        first = 3;
    }
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) {
        fprintf(stderr, "usb-probe: libusb_init failed\n");
        return 1;
    }
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    if (count < 0) {
        fprintf(stderr, "usb-probe: cannot list devices\n");
        return 1;
    }
    bool listing = argc > first && strcmp(argv[first], "list") == 0;
    libusb_device* chosen = nullptr;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor d;
        // A device whose descriptor cannot be read is left out, and the others are still
        // considered.
        if (libusb_get_device_descriptor(list[i], &d) != 0)
            continue;
        unsigned bus = libusb_get_bus_number(list[i]);
        unsigned address = libusb_get_device_address(list[i]);
        if (listing)
            printf("%u %u %04x:%04x %04x\n", bus, address, d.idVendor, d.idProduct, d.bcdDevice);
        else if (argc > first + 1 && bus == number(argv[first]) && address == number(argv[first + 1]))
            chosen = libusb_ref_device(list[i]);
    }
    // Freeing the list also drops its reference to each device. The chosen one survives because
    // the loop took a reference of its own.
    libusb_free_device_list(list, 1);
    int status = 0;
    if (!listing) {
        libusb_device_handle* handle = nullptr;
        if (chosen == nullptr) {
            fprintf(stderr, "usb-probe: no such device\n");
            status = 1;
        } else if (int r = libusb_open(chosen, &handle); r != 0) {
            fprintf(stderr, "usb-probe: open: %s\n", libusb_error_name(r));
            status = 1;
        } else {
            // A device is chosen only when both bus and address were given, so the number of
            // remaining arguments cannot be negative. It may be 0, which just opens and closes the
            // device.
            status = run_steps(handle, timeout, argc - first - 2, argv + first + 2);
            libusb_close(handle);
        }
        // Gives back the loop's reference once the handle is closed and before the context ends.
        if (chosen)
            libusb_unref_device(chosen);
    }
    libusb_exit(ctx);
    // The result is 0 even when transfers failed, since those are reported in the output. 1 means
    // that no device could be found or opened, and 2 a bad step.
    return status;
}
