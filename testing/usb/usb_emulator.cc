// The emulator answers the usbfs requests libusb makes on Linux: it reports
// its capabilities, takes URBs (control and bulk), hands them back when they
// are reaped, and cancels those that the program gives up on. A URB is
// completed when it is submitted, unless its reply is a time-out: then it
// stays pending until the program discards it.

#include "usb_emulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <unistd.h>

#include <umockdev.h>

#include "harness.h"

namespace harness {

namespace {

// usbfs puts the setup packet at the head of a control URB's buffer, with the data right behind
// it.
constexpr uint8_t USB_SETUP_SIZE = 8;

// The device description needs both cases: upper for the contents of the node, lower for the
// descriptors attribute.
std::string hex(std::string_view bytes, bool upper)
{
    static const char lower_digits[] = "0123456789abcdef";
    static const char upper_digits[] = "0123456789ABCDEF";
    const char* digits = upper ? upper_digits : lower_digits;
    std::string out;
    // Taking each byte as unsigned keeps the table index in range: 0xE0 gives 14 and 0, where a
    // signed char would give a negative index.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Appends the low byte first, as USB descriptors store their numbers: 0x0cf3 becomes f3 0c.
void put16(std::string& s, uint16_t v)
{
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8);
}

// Formats one or two unsigned numbers. A format with a single conversion ignores the second
// argument, and output beyond 63 characters is cut.
std::string format(const char* fmt, unsigned a, unsigned b = 0)
{
    char buf[64];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

} // namespace

// Keeps the umockdev objects out of the class itself. The emulator holds one reference to the
// testbed and one to each handler, and its destructor gives them back.
struct UsbEmulator::Impl {
    UMockdevTestbed* testbed = nullptr;
    // The directory that stands in for the file system root. Device nodes lie below it, and the
    // program is told of it through its environment.
    std::string root;
    std::vector<UMockdevIoctlBase*> handlers;
};

namespace {

// Writes a value into the program's memory, at `offset` into `data`.
template <typename T>
void update(UMockdevIoctlData* data, size_t offset, const T& value)
{
    // The cast drops const because the umockdev call asks for a plain pointer.
    umockdev_ioctl_data_update(data, offset, reinterpret_cast<guint8*>(const_cast<T*>(&value)), sizeof value);
}

// Follows the pointer stored at the offset in data and fetches the given number of bytes from the
// program's memory. The caller owns the result and must unref it. A null result means the memory
// could not be read, which the callers report to the program as EFAULT.
UMockdevIoctlData* resolve(UMockdevIoctlData* data, size_t offset, size_t length)
{
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return child;
}

} // namespace

// Chooses the reply for a transfer that has just been logged. A reply set for its index comes
// first, then the script for its request or endpoint, then a default. The caller must hold the
// mutex and must have pushed the transfer, or the index below would be wrong.
UsbReply UsbDevice::next_reply(const UsbTransfer& t)
{
    // Hands out the replies in order and then repeats the last: with two replies, uses 0, 1, 2 and
    // 3 give the first, second, second and second. The list must not be empty, which the callers
    // check.
    auto take = [](Script& s) {
        UsbReply r = s.replies[s.used < s.replies.size() ? s.used : s.replies.size() - 1];
        s.used++;
        return r;
    };
    size_t index = log_.size() - 1;
    // A reply taken by index leaves the script where it was, so the next matching transfer still
    // gets the reply that this one would have had.
    if (auto it = at_index_.find(index); it != at_index_.end())
        return it->second;
    if (t.type == UsbTransfer::Type::control) {
        auto it = control_.find({t.request_type, t.request});
        if (it != control_.end() && !it->second.replies.empty())
            return take(it->second);
        // The top bit of the request type marks a read. A read without a script has no data to
        // return and stalls, while a write is taken whole.
        return t.request_type & 0x80 ? UsbReply::stall() : UsbReply::accept();
    }
    auto it = bulk_.find(t.endpoint);
    if (it != bulk_.end() && !it->second.replies.empty())
        return take(it->second);
    return UsbReply::accept();
}

// Replaces an earlier script for the same request and starts counting from its first reply. The
// lock is needed because the handler may be reading the scripts on its own thread.
void UsbDevice::on_control(uint8_t request_type, uint8_t request, std::vector<UsbReply> replies)
{
    std::lock_guard lock(mutex_);
    control_[{request_type, request}] = Script{std::move(replies), 0};
}

// The endpoint is the full address with its direction bit, so 0x82 and 0x02 have separate scripts.
void UsbDevice::on_bulk(uint8_t endpoint, std::vector<UsbReply> replies)
{
    std::lock_guard lock(mutex_);
    bulk_[endpoint] = Script{std::move(replies), 0};
}

// The index counts control and bulk transfers together, from zero, in the order they were
// submitted.
void UsbDevice::on_transfer(size_t index, UsbReply reply)
{
    std::lock_guard lock(mutex_);
    at_index_[index] = std::move(reply);
}

// Returns a copy made under the lock, so the caller can go through it without holding up the
// handler.
std::vector<UsbTransfer> UsbDevice::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

int UsbDevice::opens() const
{
    std::lock_guard lock(mutex_);
    return opens_;
}

// The request dispatcher; umockdev calls it on a thread of its own while
// the test waits for the program.
struct UsbDeviceAccess {
    // SUBMITURB: record the transfer, then complete it (or leave it pending)
    // as the script says.
    static void submit(UsbDevice& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
    {
        // The argument holds the address of the URB, so one step leads to the structure and a
        // second one, below, to its buffer.
        UMockdevIoctlData* urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
        if (urb_data == nullptr) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        usbdevfs_urb urb;
        memcpy(&urb, urb_data->data, sizeof urb);
        // A negative length from the program counts as zero, so it cannot turn into a huge size.
        size_t length = urb.buffer_length > 0 ? static_cast<size_t>(urb.buffer_length) : 0;
        UMockdevIoctlData* buffer = length > 0 ? resolve(urb_data, offsetof(usbdevfs_urb, buffer), length) : nullptr;
        if (length > 0 && buffer == nullptr) {
            g_object_unref(urb_data);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return;
        }
        // With no buffer, bytes still points at something valid. Nothing is read through it, since
        // wanted is then zero.
        const char* bytes = buffer != nullptr ? reinterpret_cast<const char*>(buffer->data) : "";

        UsbTransfer t;
        size_t data_offset = 0;
        size_t wanted = length;
        bool in;
        // Every other URB type takes the bulk branch, so an interrupt transfer would be logged as
        // bulk.
        if (urb.type == USBDEVFS_URB_TYPE_CONTROL) {
            if (length < USB_SETUP_SIZE) {
                if (buffer)
                    g_object_unref(buffer);
                g_object_unref(urb_data);
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return;
            }
            // Reading bytes as unsigned stops sign extension from spoiling the 16-bit fields,
            // which arrive low byte first: 34 12 gives 0x1234.
            auto u8 = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
            t.type = UsbTransfer::Type::control;
            t.request_type = u8(0);
            t.request = u8(1);
            t.value = static_cast<uint16_t>(u8(2) | u8(3) << 8);
            t.index = static_cast<uint16_t>(u8(4) | u8(5) << 8);
            t.length = static_cast<uint16_t>(u8(6) | u8(7) << 8);
            data_offset = USB_SETUP_SIZE;
            // The setup packet may announce more than the buffer holds, so the smaller figure
            // counts. A read of 4 bytes comes with a 12-byte buffer and gives min(4, 12 - 8) = 4.
            wanted = std::min<size_t>(t.length, length - USB_SETUP_SIZE);
            in = t.request_type & 0x80;
        } else {
            t.type = UsbTransfer::Type::bulk;
            t.endpoint = urb.endpoint;
            t.length = static_cast<uint32_t>(length);
            in = urb.endpoint & 0x80;
        }
        if (!in)
            t.data.assign(bytes + data_offset, wanted);
        // This must come before next_reply, which takes the transfer's index from the size of the
        // log. It also means that failed transfers are recorded.
        d.log_.push_back(t);
        UsbReply reply = d.next_reply(t);

        switch (reply.kind) {
        case UsbReply::Kind::disconnect:
            // From here on handle answers each request with ENODEV before looking at it, so later
            // transfers are not logged.
            d.gone_ = true;
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            break;
        case UsbReply::Kind::timeout:
            // The URB's address in the program's memory identifies it when the program asks to
            // discard it. The submission itself succeeds, and the program just finds nothing to
            // reap.
            d.pending_.push_back(urb_data->client_addr);
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        case UsbReply::Kind::stall:
        case UsbReply::Kind::error:
            // The failure travels in the URB, not in the result of the ioctl, which is success.
            // libusb reports EPIPE as a pipe error and EPROTO as an I/O error.
            urb.status = reply.kind == UsbReply::Kind::stall ? -EPIPE : -EPROTO;
            urb.actual_length = 0;
            // The structure has to be written back before the program can reap it, because reaping
            // hands over nothing but its address.
            update(urb_data, 0, urb);
            d.completed_.push_back(urb_data->client_addr);
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        case UsbReply::Kind::data: {
            size_t moved;
            if (in) {
                // A reply longer than the request is cut: five scripted bytes for a read of four
                // move four.
                moved = std::min(reply.data.size(), wanted);
                // Data goes behind the setup packet in a control transfer and to the start of the
                // buffer in a bulk one. With nothing to move there may be no buffer at all.
                if (moved > 0)
                    umockdev_ioctl_data_update(buffer, data_offset,
                                               reinterpret_cast<guint8*>(const_cast<char*>(reply.data.data())),
                                               static_cast<gint>(moved));
            } else {
                // A negative count accepts everything. Otherwise the count is capped by what was
                // sent, so a reply of 2 to three bytes moves 2.
                moved = reply.moved < 0 ? wanted : std::min(static_cast<size_t>(reply.moved), wanted);
            }
            urb.status = 0;
            // The count covers data alone. The eight setup bytes are left out, as usbfs does.
            urb.actual_length = static_cast<int>(moved);
            update(urb_data, 0, urb);
            d.completed_.push_back(urb_data->client_addr);
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        }
        }
        if (buffer)
            g_object_unref(buffer);
        g_object_unref(urb_data);
    }

    // Answers one ioctl of the program. The mutex is held for the whole call, so submit and
    // next_reply rely on it and take no lock themselves. Each path completes the client exactly
    // once, and returning TRUE tells umockdev that the request has been dealt with.
    static gboolean handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
    {
        auto& d = *static_cast<UsbDevice*>(user);
        std::lock_guard lock(d.mutex_);
        gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (d.gone_) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps = resolve(arg, 0, sizeof(uint32_t));
            if (caps == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                break;
            }
            // Whole bulk transfers in one URB each, as a modern kernel takes them.
            uint32_t value =
                USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
            update(caps, 0, value);
            g_object_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        }
        // These succeed without leaving a trace: claims, resets and settings are neither recorded
        // nor checked.
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESET: umockdev_ioctl_client_complete(client, 0, 0); break;
        case USBDEVFS_SUBMITURB: submit(d, client, arg); break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY: {
            // Both reap requests answer at once. A URB whose reply is a time-out does not show up
            // here until it is discarded.
            if (d.completed_.empty()) {
                umockdev_ioctl_client_complete(client, -1, EAGAIN);
                break;
            }
            UMockdevIoctlData* out = resolve(arg, 0, sizeof(void*));
            if (out == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                break;
            }
            // URBs come back in the order they were completed. The address is taken off the list
            // only after the destination has been resolved, so a bad pointer does not lose a URB.
            unsigned long address = d.completed_.front();
            d.completed_.erase(d.completed_.begin());
            update(out, 0, address);
            g_object_unref(out);
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        }
        case USBDEVFS_DISCARDURB: {
            UMockdevIoctlData* urb_data = resolve(arg, 0, sizeof(usbdevfs_urb));
            if (urb_data == nullptr) {
                umockdev_ioctl_client_complete(client, -1, EFAULT);
                break;
            }
            // Only a pending URB can be discarded. One that has already completed gets EINVAL and
            // stays on the list to be reaped.
            auto it = std::find(d.pending_.begin(), d.pending_.end(), urb_data->client_addr);
            if (it == d.pending_.end()) {
                g_object_unref(urb_data);
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                break;
            }
            d.pending_.erase(it);
            usbdevfs_urb urb;
            memcpy(&urb, urb_data->data, sizeof urb);
            // ENOENT is how usbfs marks a cancelled URB. It then joins the completed ones, since
            // the program still has to reap it before it can finish the transfer.
            urb.status = -ENOENT;
            urb.actual_length = 0;
            update(urb_data, 0, urb);
            d.completed_.push_back(urb_data->client_addr);
            g_object_unref(urb_data);
            umockdev_ioctl_client_complete(client, 0, 0);
            break;
        }
        default: umockdev_ioctl_client_complete(client, -1, ENOTTY); break;
        }
        return TRUE;
    }

    // Counts the connections umockdev reports for the device's node, whether or not a transfer
    // follows.
    static void connected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer user)
    {
        auto& d = *static_cast<UsbDevice*>(user);
        std::lock_guard lock(d.mutex_);
        d.opens_++;
    }
};

UsbEmulator::UsbEmulator() : impl_(std::make_unique<Impl>())
{
    impl_->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    impl_->root = root;
    g_free(root);
}

// Handlers are detached first, then released, and the testbed goes last because detaching needs
// it. The devices outlive this body, so the pointers given to the handlers stay valid until then.
// Errors are dropped, as a destructor has no one to report them to.
UsbEmulator::~UsbEmulator()
{
    for (const auto& d : devices_) {
        GError* error = nullptr;
        umockdev_testbed_detach_ioctl(impl_->testbed, d->node().c_str(), &error);
        if (error)
            g_error_free(error);
    }
    for (UMockdevIoctlBase* h : impl_->handlers)
        g_object_unref(h);
    g_object_unref(impl_->testbed);
}

// Builds the bytes a program reads from the node: an 18-byte device descriptor, then configuration
// 1 with all it contains. The configuration's total length must match its parts, 9 + 9 + 7 + 7 + 7
// = 39, so adding an endpoint means changing that number and the endpoint count of the interface.
std::string UsbEmulator::descriptors(const UsbDeviceConfig& c)
{
    // In braces each number is one byte of the string. The casts are there because 0xE0 does not
    // fit a signed char without narrowing. The same class appears in decimal as 224/1/1 in the
    // TYPE property.
    std::string d = {18, 1, 0x00, 0x02, char(0xE0), 0x01, 0x01, 64};
    put16(d, c.vendor);
    put16(d, c.product);
    put16(d, c.bcd_device);
    d += std::string{0, 0, 0, 1};
    // Configuration 1: one vendor interface, interrupt in 0x81, bulk in 0x82,
    // bulk out 0x02.
    d += std::string{9, 2, 39, 0, 1, 1, 0, char(0xE0), 50};
    d += std::string{9, 4, 0, 0, 3, char(0xE0), 1, 1, 0};
    d += std::string{7, 5, char(0x81), 3, 16, 0, 1};
    // The packet size is stored low byte first: 0, 2 is 512, the bulk size at high speed, in line
    // with the speed of 480 given below.
    d += std::string{7, 5, char(0x82), 2, 0, 2, 0};
    d += std::string{7, 5, 0x02, 2, 0, 2, 0};
    return d;
}

// Describes the device to the testbed, attaches a handler to its node and then keeps it. The order
// matters: the node must exist before it can be attached, and it is removed, if asked, only after
// that. A failing step throws and the device is not kept.
UsbDevice& UsbEmulator::add(const UsbDeviceConfig& c)
{
    auto device = std::unique_ptr<UsbDevice>(new UsbDevice);
    device->config_ = c;
    std::string bus = format("%03u", c.bus);
    std::string addr = format("%03u", c.address);
    device->node_ = "/dev/bus/usb/" + bus + "/" + addr;
    std::string desc = descriptors(c);
    // Linux gives each bus 128 minor numbers: bus 3, address 7 is 2 * 128 + 6 = 262. Zero is
    // treated like one, since subtracting from it would wrap around.
    unsigned minor = (c.bus > 0 ? c.bus - 1u : 0u) * 128u + (c.address > 0 ? c.address - 1u : 0u);

    // This is umockdev's text format: P is the sysfs path, N the node with its contents, E a udev
    // property, A a text attribute and H a binary one in hex.
    std::string text;
    text += "P: /devices/pci0000:00/0000:00:14.0/usb" + format("%u/%u-", c.bus, c.bus) + format("%u\n", c.address);
    text += "N: bus/usb/" + bus + "/" + addr + "=" + hex(desc, true) + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: DRIVER=usb\n";
    text += "E: DEVNAME=" + device->node_ + "\n";
    text += "E: BUSNUM=" + bus + "\nE: DEVNUM=" + addr + "\n";
    text += format("E: MAJOR=189\nE: MINOR=%u\n", minor);
    text += format("E: PRODUCT=%x/%x/", c.vendor, c.product) + format("%x\n", c.bcd_device);
    text += "E: TYPE=224/1/1\n";
    text += format("A: busnum=%u\nA: devnum=%u\n", c.bus, c.address);
    text += format("A: idVendor=%04x\nA: idProduct=%04x\n", c.vendor, c.product);
    text += format("A: bcdDevice=%04x\n", c.bcd_device);
    text += "A: speed=480\nA: bNumConfigurations=1\nA: bConfigurationValue=1\n";
    text += format("A: dev=189:%u\n", minor);
    text += "H: descriptors=" + hex(desc, false) + "\n";

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, text.c_str(), &error)) {
        std::string why = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("usb emulator: cannot add " + device->node_ + ": " + why);
    }

    UMockdevIoctlBase* handler = umockdev_ioctl_base_new();
    // The handler keeps the bare address of the device. That address does not change when the
    // unique_ptr moves into the list below.
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&UsbDeviceAccess::handle), device.get());
    g_signal_connect(handler, "client-connected", G_CALLBACK(&UsbDeviceAccess::connected), device.get());
    bool attached = umockdev_testbed_attach_ioctl(impl_->testbed, device->node_.c_str(), handler, &error);
    // Stored before the result is looked at, so the destructor releases the handler even when
    // attaching failed.
    impl_->handlers.push_back(handler);
    if (!attached) {
        std::string why = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("usb emulator: cannot attach to " + device->node_ + ": " + why);
    }
    // The sysfs entries remain, so the device is still listed but opening it fails.
    if (!c.openable && unlink((impl_->root + device->node_).c_str()) < 0)
        throw std::runtime_error("usb emulator: cannot remove " + device->node_ + ": " + strerror(errno));
    devices_.push_back(std::move(device));
    // The reference stays valid when more devices are added, because the list holds pointers, and
    // it ends with the emulator.
    return *devices_.back();
}

// The preloaded library redirects the program's file access to the testbed directory. The
// variables are meant for the child program, and the test itself runs without them.
std::vector<std::string> UsbEmulator::env() const
{
    std::vector<std::string> e = {"UMOCKDEV_DIR=" + impl_->root, "LD_PRELOAD=libumockdev-preload.so.0"};
    // AddressSanitizer insists on being the first library loaded, which the preload breaks, so
    // that check is switched off. Options already set are kept in front: a=1 becomes
    // a=1:verify_asan_link_order=0.
    if (under_sanitizer()) {
        const char* asan = getenv("ASAN_OPTIONS");
        std::string options = asan && *asan ? std::string(asan) + ":" : "";
        e.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
    }
    return e;
}

} // namespace harness
