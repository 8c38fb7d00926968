/*
 * Each test sets up emulated USB devices, scripts their replies, and runs a separate probe program
 * whose libusb calls end up at those devices. The checks then look from two sides: at the exit
 * status and text of the program, and at the transfers and opens that the device recorded. Devices
 * and scripts have to be in place before the program starts, because the run has ended by the time
 * its result comes back. Error names in the expected text are therefore libusb's reading of a
 * reply, not the emulator's own words.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "harness.h"
#include "usb_emulator.h"

using namespace harness;

namespace {

// The emulator's environment is what leads the program to the emulated devices. The limit of 20
// seconds ends a run that hangs, and the time-out test measures against the same figure.
Result probe(const UsbEmulator& usb, const std::vector<std::string>& args)
{
    return run(USB_PROBE, args, {.env = usb.env(), .timeout = 20});
}

using Type = UsbTransfer::Type;

} // namespace

TEST(UsbEmulator, ListsDevicesWithTheirDescriptors)
{
    UsbEmulator usb;
    usb.add({.vendor = 0x0cf3, .product = 0x3004, .bcd_device = 0x0001, .bus = 1, .address = 2});
    usb.add({.vendor = 0x1234, .product = 0xabcd, .bcd_device = 0x0200, .bus = 3, .address = 7});
    // Bus 0 covers the guard in the minor number calculation, which would otherwise subtract one
    // from zero.
    usb.add({.vendor = 0x0489, .product = 0xe04e, .bcd_device = 0x0002, .bus = 0, .address = 3});
    Result r = probe(usb, {"list"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> seen = lines(r.out);
    // The order in which libusb lists devices is not part of the check, so both sides are compared
    // in sorted order.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"0 3 0489:e04e 0002", "1 2 0cf3:3004 0001", "3 7 1234:abcd 0200"}));
}

// Each case scripts one reply and runs one transfer through libusb: the
// program sees what libusb makes of the reply.
TEST(UsbEmulator, RepliesAsScripted)
{
    // The step holds the probe's own arguments: the first word picks the kind of transfer, the
    // second is an endpoint for bulk and a request type for control.
    struct Case {
        const char* what;
        std::vector<std::string> step;
        UsbReply reply;
        std::string out;
    };
    // clang-format off
    const Case cases[] = {
        {"control in", {"in", "0xc0", "9", "4"}, UsbReply::bytes("\x01\x02\x03\x04\x05"), "in 4 01020304\n"},
        {"short control in", {"in", "0xc0", "9", "4"}, UsbReply::bytes("\x01"), "in 1 01\n"},
        {"empty control in", {"in", "0xc0", "9", "4"}, UsbReply::bytes(""), "in 0 \n"},
        {"control in stall", {"in", "0xc0", "9", "4"}, UsbReply::stall(), "in LIBUSB_ERROR_PIPE\n"},
        {"control in error", {"in", "0xc0", "9", "4"}, UsbReply::error(), "in LIBUSB_ERROR_IO\n"},
        {"control in gone", {"in", "0xc0", "9", "4"}, UsbReply::disconnect(), "in LIBUSB_ERROR_NO_DEVICE\n"},
        {"control out", {"out", "0x40", "1", "0a0b0c"}, UsbReply::accept(), "out 3\n"},
        {"short control out", {"out", "0x40", "1", "0a0b0c"}, UsbReply::accept(2), "out 2\n"},
        {"control out stall", {"out", "0x40", "1", "0a0b0c"}, UsbReply::stall(), "out LIBUSB_ERROR_PIPE\n"},
        {"bulk out", {"bulk", "0x02", "aabbccdd"}, UsbReply::accept(), "bulk 4\n"},
        {"short bulk out", {"bulk", "0x02", "aabbccdd"}, UsbReply::accept(1), "bulk 1\n"},
        {"bulk out stall", {"bulk", "0x02", "aabbccdd"}, UsbReply::stall(), "bulk LIBUSB_ERROR_PIPE: 0\n"},
        {"bulk out gone", {"bulk", "0x02", "aabbccdd"}, UsbReply::disconnect(), "bulk LIBUSB_ERROR_NO_DEVICE: 0\n"},
        {"bulk in", {"bulkin", "0x82", "3"}, UsbReply::bytes("xyz!"), "bulkin 3 78797a\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh emulator for each case starts the log and the open count at zero, which the
        // exact counts below depend on.
        UsbEmulator usb;
        UsbDevice& dev = usb.add({});
        // Base 0 lets the endpoint and request type be written as 0x82 or 2, while the request
        // code is read as decimal.
        if (c.step[0] == "bulk" || c.step[0] == "bulkin")
            dev.on_bulk(static_cast<uint8_t>(std::stoul(c.step[1], nullptr, 0)), c.reply);
        else
            dev.on_control(static_cast<uint8_t>(std::stoul(c.step[1], nullptr, 0)),
                           static_cast<uint8_t>(std::stoul(c.step[2])), c.reply);
        // A device added with default settings sits at bus 1, address 2.
        std::vector<std::string> args = {"1", "2"};
        args.insert(args.end(), c.step.begin(), c.step.end());
        Result r = probe(usb, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // A transfer is logged before its reply is chosen, so stalls and disconnects count as one
        // too.
        EXPECT_EQ(dev.log().size(), 1u);
        EXPECT_EQ(dev.opens(), 1);
    }
}

TEST(UsbEmulator, RecordsEveryRequestAndChunk)
{
    UsbEmulator usb;
    UsbDevice& dev = usb.add({});
    // The second device shows that traffic for address 2 does not leak to its neighbour.
    UsbDevice& other = usb.add({.address = 3});
    // Only request 5 has a script. Request 6 below gets the default for an unscripted read, a
    // stall, and the writes are accepted in full.
    dev.on_control(0xC0, 5, UsbReply::bytes("\x0e"));
    Result r = probe(usb, {"1",      "2",    "in", "0xc0", "5",   "1",    "out", "0x40", "1",  "00ff10", "bulk", "2",
                           "414243", "bulk", "2",  "44",   "out", "0x40", "7",   "",     "in", "0xc0",   "6",    "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in 1 0e\nout 3\nbulk 3\nbulk 1\nout 0\nin LIBUSB_ERROR_PIPE\n");
    std::vector<UsbTransfer> log = dev.log();
    ASSERT_EQ(log.size(), 6u);
    // For control transfers the length is the one in the setup packet, for bulk the size of the
    // buffer. Data is recorded for outgoing transfers only, so reads are checked against an empty
    // string.
    auto check = [](const UsbTransfer& t, Type type, int endpoint, int request_type, int request, int length,
                    const std::string& data) {
        EXPECT_EQ(t.type, type);
        EXPECT_EQ(t.endpoint, endpoint);
        EXPECT_EQ(t.request_type, request_type);
        EXPECT_EQ(t.request, request);
        EXPECT_EQ(t.value, 0);
        EXPECT_EQ(t.index, 0);
        EXPECT_EQ(t.length, length);
        EXPECT_EQ(t.data, data);
    };
    check(log[0], Type::control, 0, 0xC0, 5, 1, "");
    // The explicit size is needed because the data starts with a zero byte, where a plain literal
    // would end.
    check(log[1], Type::control, 0, 0x40, 1, 3, std::string("\x00\xff\x10", 3));
    check(log[2], Type::bulk, 2, 0, 0, 3, "ABC");
    check(log[3], Type::bulk, 2, 0, 0, 1, "D");
    check(log[4], Type::control, 0, 0x40, 7, 0, "");
    check(log[5], Type::control, 0, 0xC0, 6, 2, "");
    EXPECT_TRUE(other.log().empty());
    EXPECT_EQ(other.opens(), 0);
}

TEST(UsbEmulator, SequencesAndIndexedFaults)
{
    UsbEmulator usb;
    UsbDevice& dev = usb.add({});
    // The last reply of a list repeats, so the three reads give 01, 02 and 02.
    dev.on_control(0xC0, 5, {UsbReply::bytes("\x01"), UsbReply::bytes("\x02")});
    // The index counts from zero over all transfers of the device: three reads are 0 to 2, the
    // first bulk write is 3, and the second one meets the disconnect.
    dev.on_transfer(4, UsbReply::disconnect());
    Result r = probe(usb, {"1", "2", "in",   "0xc0", "5",  "1",    "in", "0xc0", "5",  "1",    "in", "0xc0",
                           "5", "1", "bulk", "2",    "00", "bulk", "2",  "11",   "in", "0xc0", "5",  "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in 1 01\nin 1 02\nin 1 02\nbulk 1\nbulk LIBUSB_ERROR_NO_DEVICE: 0\nin LIBUSB_ERROR_NO_DEVICE\n");
    // Once gone, nothing more reaches the device.
    EXPECT_EQ(dev.log().size(), 5u);
}

TEST(UsbEmulator, TimeoutsEndByTheProgramsTimeLimit)
{
    UsbEmulator usb;
    UsbDevice& dev = usb.add({});
    dev.on_control(0xC0, 5, UsbReply::timeout());
    // The first bulk write passes and the second hangs, so a script can let a time-out strike in
    // the middle of a sequence.
    dev.on_bulk(2, {UsbReply::accept(), UsbReply::timeout()});
    Result r = probe(usb, {"-t", "200", "1", "2", "in", "0xc0", "5", "1", "bulk", "2", "01", "bulk", "2", "02", "out",
                           "0x40", "1", "03"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "in LIBUSB_ERROR_TIMEOUT\nbulk 1\nbulk LIBUSB_ERROR_TIMEOUT: 0\nout 1\n");
    // Cancelling a transfer is not a transfer, so the two that time out add one entry each.
    EXPECT_EQ(dev.log().size(), 4u);
    // Two transfers time out after 200 ms each, which makes 0.4 seconds the least the run can
    // take.
    EXPECT_GE(r.seconds, 0.4);
    EXPECT_FALSE(r.timed_out); // a timeout the device never ends would wait for the harness's kill
    EXPECT_LT(r.seconds, 20);
}

TEST(UsbEmulator, UnknownDeviceIsNotOpened)
{
    UsbEmulator usb;
    UsbDevice& dev = usb.add({});
    Result r = probe(usb, {"1", "3", "in", "0xc0", "5", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usb-probe: no such device\n");
    EXPECT_EQ(dev.opens(), 0);
}

TEST(UsbEmulator, DeviceThatCannotBeOpened)
{
    UsbEmulator usb;
    // The device stays in the listing because only its node is removed, so the failure comes at
    // the open.
    UsbDevice& dev = usb.add({.openable = false});
    Result r = probe(usb, {"list"});
    EXPECT_EQ(r.out, "1 2 1234:5678 0001\n");
    r = probe(usb, {"1", "2", "in", "0xc0", "5", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usb-probe: open: LIBUSB_ERROR_NO_DEVICE\n");
    EXPECT_TRUE(dev.log().empty());
}
