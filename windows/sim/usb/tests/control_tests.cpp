// The unit's control requests: descriptors, configuration and interface
// selection, the controller's name, vendor requests and the frame number; the
// K-th request failing or taking the unit away; answers from the bus's thread;
// and usbd.sys's helpers.
#include <mutex>

#include "windows/sim/usb/descriptors.h"
#include "windows/sim/usb/tests/usb_test.h"

namespace winsim::test {
namespace {

// The expected bytes, copied once from the table the default unit reports. Tests below use fixed
// offsets into them: interface 0 starts at 9, interface 1's alternates at 28 and 37, interface 2's
// at 80 and 89, interface 3's at 132 and 176, and the end is 220. Adding or resizing a descriptor
// in the table moves the offsets after it, so the numbers in those tests must move too.
const std::vector<uint8_t> kConfiguration(std::begin(kDefaultUnitConfigurationDescriptor),
                                          std::end(kDefaultUnitConfigurationDescriptor));
const std::vector<uint8_t> kDevice(std::begin(kDefaultUnitDeviceDescriptor),
                                   std::end(kDefaultUnitDeviceDescriptor));

// Reads each descriptor with a given buffer length and compares what arrives with the table's
// first bytes. A length above the descriptor's own is no error: 1000 asked of the 220-byte
// configuration gives success and 220 bytes. A length below it cuts the answer: 80 ends exactly
// after interface 1's alternate 1 (37 + 43).
TEST_F(UsbTest, DescriptorsAreSentUpToTheRequestedLengthAndNoMoreThanTheUnitHas) {
    UsbUnit unit = plug();
    struct Case {
        UCHAR type;
        ULONG length;
        NTSTATUS status;
        size_t sent;
    };
    const Case cases[] = {
        {USB_DEVICE_DESCRIPTOR_TYPE, 18, STATUS_SUCCESS, 18},
        {USB_DEVICE_DESCRIPTOR_TYPE, 64, STATUS_SUCCESS, 18},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 9, STATUS_SUCCESS, 9},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 80, STATUS_SUCCESS, 80},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 220, STATUS_SUCCESS, 220},
        {USB_CONFIGURATION_DESCRIPTOR_TYPE, 1000, STATUS_SUCCESS, 220},
        {USB_STRING_DESCRIPTOR_TYPE, 255, STATUS_UNSUCCESSFUL, 0},  // the unit has none
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.length));
        NTSTATUS status;
        std::vector<uint8_t> bytes = read_descriptor(unit.pdo(), c.type, c.length, &status);
        EXPECT_EQ(status, c.status);
        // Must stop the test on a mismatch: std::equal below takes its length from bytes alone, so
        // a longer answer would read past the table's end.
        ASSERT_EQ(bytes.size(), c.sent);
        // For the string case bytes is empty, so the comparison with the configuration table holds
        // trivially; status and size are what that case checks.
        const std::vector<uint8_t>& table = c.type == USB_DEVICE_DESCRIPTOR_TYPE ? kDevice : kConfiguration;
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), table.begin()));
    }
    std::vector<std::string> traffic = lines(unit.take_control_traffic());
    // One line per request, the refused one included, in the order sent. The indexes below are
    // therefore positions in cases: 0 is the exact device read, 5 the oversized configuration
    // read, 6 the string.
    ASSERT_EQ(traffic.size(), std::size(cases));
    EXPECT_EQ(traffic[0],
              "get-descriptor type=1 index=0 length=18 -> status=0x00000000 usbd=0x00000000 bytes=18");
    EXPECT_EQ(traffic[5],
              "get-descriptor type=2 index=0 length=1000 -> status=0x00000000 usbd=0x00000000 bytes=220");
    EXPECT_EQ(traffic[6],
              "get-descriptor type=3 index=0 length=255 -> status=0xC0000001 usbd=0xC0000004 bytes=0");
    EXPECT_TRUE(unit.take_control_traffic().empty());  // taken
}

// Parses the table directly, without plugging a unit in, so a failure here points at the table or
// the parser and not at the bus.
TEST_F(UsbTest, TheDefaultUnitDescribesItsFourInterfaces) {
    const USB_DEVICE_DESCRIPTOR* device = reinterpret_cast<const USB_DEVICE_DESCRIPTOR*>(kDevice.data());
    EXPECT_EQ(device->idVendor, TVKD_USB_VENDOR_ID);
    // Written as a number, while the table takes its bytes from usb_ids.h: changing the product id
    // there must be matched here.
    EXPECT_EQ(device->idProduct, 0x0084);
    EXPECT_EQ(device->bNumConfigurations, 1);
    std::vector<usb::AlternateInfo> alternates =
        usb::parse_configuration(kConfiguration.data(), kConfiguration.size());
    struct Expected {
        UCHAR number, alternate;
        std::vector<std::pair<UCHAR, USBD_PIPE_TYPE>> endpoints;
    };
    // In descriptor order, which is the order parse_configuration keeps. Alternates are separate
    // entries, so four interfaces give seven: one for audio control and two for each of the
    // others.
    const std::vector<Expected> expected = {
        {0, 0, {}},
        {1, 0, {}},
        {1, 1, {{kPlayback, UsbdPipeTypeIsochronous}}},
        {2, 0, {}},
        {2, 1, {{kCapture, UsbdPipeTypeIsochronous}}},
        {3, 0, {{kMidiOut, UsbdPipeTypeBulk}, {kMidiIn, UsbdPipeTypeBulk}}},
        {3, 1, {{kMidiOut, UsbdPipeTypeBulk}, {kMidiIn, UsbdPipeTypeBulk}}},
    };
    ASSERT_EQ(alternates.size(), expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(alternates[i].number, expected[i].number);
        EXPECT_EQ(alternates[i].alternate, expected[i].alternate);
        // Compares the endpoints found with bNumEndpoints, so a wrong count in the table shows
        // even where the endpoints listed are the expected ones.
        EXPECT_TRUE(alternates[i].complete());
        ASSERT_EQ(alternates[i].endpoints.size(), expected[i].endpoints.size());
        for (size_t e = 0; e < expected[i].endpoints.size(); e++) {
            EXPECT_EQ(alternates[i].endpoints[e].address, expected[i].endpoints[e].first);
            EXPECT_EQ(alternates[i].endpoints[e].type(), expected[i].endpoints[e].second);
            // wMaxPacketSize is little-endian in the table: 0x38, 0x01 is 0x0138 = 312, and 0x40,
            // 0x00 is 64.
            EXPECT_EQ(alternates[i].endpoints[e].max_packet,
                      expected[i].endpoints[e].second == UsbdPipeTypeBulk ? 64 : 312);
            EXPECT_EQ(alternates[i].endpoints[e].interval,
                      expected[i].endpoints[e].second == UsbdPipeTypeBulk ? 0 : 1);
        }
    }
}

// Follows one unit through its selections: configuration, alternates, refused requests, then the
// null configuration. The steps build on each other, since each expects the alternates and pipes
// the earlier ones left, and the log compared at the end lists them all in order.
TEST_F(UsbTest, ConfigurationAndInterfacesOpenNewPipes) {
    UsbUnit unit = plug();
    // The URB refers to the descriptor by pointer instead of holding a copy, so the bytes go into
    // a fixture member, which outlives the URB and this function's locals.
    configuration_copy = kConfiguration;
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_copy.data()), &size);
    ASSERT_NE(urb, nullptr);
    ASSERT_EQ(send_sync(unit.pdo(), urb), STATUS_SUCCESS);
    EXPECT_NE(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
    // Kept in the fixture before the URB is freed, since the handle is an output field inside the
    // URB.
    configuration_handle = urb->UrbSelectConfiguration.ConfigurationHandle;
    // The MIDI interface's information, the last entry: its two bulk pipes.
    auto entry = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    // Entries lie back to back and vary in size with their pipe count, so the only way to the
    // fourth is to add each entry's Length in turn. Indexing Interface as an array would land in
    // the wrong place.
    for (int i = 0; i < 3; i++) entry += reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry)->Length;
    auto midi = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
    EXPECT_EQ(midi->InterfaceNumber, 3);
    EXPECT_EQ(midi->Class, 0x01);
    EXPECT_EQ(midi->SubClass, 0x03);
    ASSERT_EQ(midi->NumberOfPipes, 2u);
    PUSBD_PIPE_INFORMATION pipes = midi->Pipes;
    EXPECT_EQ(pipes[0].EndpointAddress, kMidiOut);
    EXPECT_EQ(pipes[0].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(pipes[0].MaximumPacketSize, 64);
    EXPECT_EQ(pipes[1].EndpointAddress, kMidiIn);
    EXPECT_EQ(pipes[0].PipeHandle, unit.pipe(kMidiOut));
    // Copied out because pipes points into the URB, which is freed on the next line; it is
    // compared later with the handle alternate 1 gets.
    USBD_PIPE_HANDLE first_midi_out = pipes[0].PipeHandle;
    ExFreePool(urb);
    EXPECT_TRUE(unit.configured());
    for (UCHAR i = 0; i < 4; i++) EXPECT_EQ(unit.alternate(i), 0);
    EXPECT_EQ(unit.pipe(kPlayback), nullptr);  // alternate 0 has no endpoint

    std::vector<USBD_PIPE_HANDLE> handles;
    // The last argument is the number of pipes the interface information has room for. Alternate 1
    // of playback has one endpoint, so one handle comes back, and it is the handle the unit itself
    // now holds for that endpoint.
    EXPECT_EQ(select_interface(unit.pdo(), 1, 1, &handles, 1), STATUS_SUCCESS);
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0], unit.pipe(kPlayback));
    EXPECT_EQ(select_interface(unit.pdo(), 3, 1, &handles), STATUS_SUCCESS);
    ASSERT_EQ(handles.size(), 2u);
    // Both MIDI alternates describe the same endpoint addresses, yet selecting the other one opens
    // new pipes. A driver that kept the handles from the configuration request would be using
    // closed ones.
    EXPECT_NE(handles[0], first_midi_out);  // a new handle; the old one is stale
    EXPECT_EQ(unit.alternate(3), 1);
    // An absent alternate or interface fails and changes nothing.
    EXPECT_EQ(select_interface(unit.pdo(), 1, 2, nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(select_interface(unit.pdo(), 7, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
    // The refused requests named interface 1 with alternate 2, and interface 7. Playback still
    // being on alternate 1 with its pipe open shows that the request is checked before the old
    // pipes are closed.
    EXPECT_EQ(unit.alternate(1), 1);
    EXPECT_NE(unit.pipe(kPlayback), nullptr);
    // Information too small for the alternate's pipes.
    EXPECT_EQ(select_interface(unit.pdo(), 3, 0, nullptr, 1), STATUS_INVALID_PARAMETER);

    // The null configuration closes everything.
    URB none{};
    none.UrbSelectConfiguration.Hdr.Length = sizeof(struct _URB_SELECT_CONFIGURATION);
    none.UrbSelectConfiguration.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    EXPECT_EQ(send_sync(unit.pdo(), &none), STATUS_SUCCESS);
    EXPECT_FALSE(unit.configured());
    EXPECT_EQ(unit.pipe(kMidiOut), nullptr);
    // Without a configuration the alternate reads as -1, which is distinct from alternate 0, the
    // state just after configuring.
    EXPECT_EQ(unit.alternate(3), -1);
    EXPECT_EQ(select_interface(unit.pdo(), 3, 0), STATUS_INVALID_PARAMETER);  // not configured

    // Refused requests are logged too. They share one NTSTATUS, but the USBD status tells them
    // apart: 0xC0004000 for an interface or alternate that does not exist, 0x80000300 for
    // information with too few pipes or a unit that is not configured.
    EXPECT_EQ(lines(unit.take_control_traffic()),
              (std::vector<std::string>{
                  "select-configuration interfaces=4 -> status=0x00000000 usbd=0x00000000",
                  "select-interface interface=1 alternate=1 -> status=0x00000000 usbd=0x00000000 pipes=1",
                  "select-interface interface=3 alternate=1 -> status=0x00000000 usbd=0x00000000 pipes=2",
                  "select-interface interface=1 alternate=2 -> status=0xC000000D usbd=0xC0004000 pipes=0",
                  "select-interface interface=7 alternate=0 -> status=0xC000000D usbd=0xC0004000 pipes=0",
                  "select-interface interface=3 alternate=0 -> status=0xC000000D usbd=0x80000300 pipes=0",
                  "select-configuration none -> status=0x00000000 usbd=0x00000000",
                  "select-interface interface=3 alternate=0 -> status=0xC000000D usbd=0x80000300 pipes=0",
              }));
}

// A configuration whose MIDI interface has one endpoint: its information
// lists one pipe.
TEST_F(UsbTest, AUnitOfOtherDescriptorsAnswersWithThem) {
    // Keeps the first 132 bytes, everything before interface 3's alternate 0 (176 is where
    // alternate 1 starts, and each MIDI alternate is 44 bytes).
    std::vector<uint8_t> descriptor(kConfiguration.begin(), kConfiguration.begin() + 176 - 44);
    const uint8_t midi[] = {9, 0x04, 3, 0, 1, 0x01, 0x03, 0x00, 0, 9, 0x05, 0x03, 0x02, 0x40, 0x00, 0, 0, 0};
    descriptor.insert(descriptor.end(), std::begin(midi), std::end(midi));
    // wTotalLength must match the new size or walks would stop at the wrong place: 132 + 18 = 150,
    // which fits in the low byte, so the high byte is 0.
    descriptor[2] = static_cast<uint8_t>(descriptor.size());
    descriptor[3] = 0;
    UsbUnitOptions options;
    options.configuration_descriptor = descriptor;
    UsbUnit unit = plug(options);
    EXPECT_EQ(read_descriptor(unit.pdo(), USB_CONFIGURATION_DESCRIPTOR_TYPE, 1000), descriptor);
    EXPECT_EQ(select_configuration(unit.pdo(), descriptor), STATUS_SUCCESS);
    EXPECT_NE(unit.pipe(kMidiOut), nullptr);
    // The address that the default unit has open in this alternate is absent here: pipes come from
    // the descriptor the unit was given, not from the default table.
    EXPECT_EQ(unit.pipe(kMidiIn), nullptr);
    std::vector<USBD_PIPE_HANDLE> handles;
    EXPECT_EQ(select_interface(unit.pdo(), 3, 0, &handles, 1), STATUS_SUCCESS);
    EXPECT_EQ(handles.size(), 1u);
}

// Configurations the stack cannot select: refused, with nothing selected.
TEST_F(UsbTest, AMalformedConfigurationIsRefused) {
    struct Case {
        const char* name;
        // Damages the descriptor in place, after the URB has been built from the intact one.
        std::function<void(std::vector<uint8_t>&)> spoil;
        USBD_STATUS usbd;
    };
    const Case cases[] = {
        // Interface 3's alternate 0 claims a third endpoint it does not describe.
        {"an endpoint missing", [](std::vector<uint8_t>& d) { d[132 + 4] = 3; },
         USBD_STATUS_INVALID_PARAMETER},
        {"not a configuration descriptor", [](std::vector<uint8_t>& d) { d[1] = USB_DEVICE_DESCRIPTOR_TYPE; },
         USBD_STATUS_INVALID_PARAMETER},
        {"a total length below its own",
         [](std::vector<uint8_t>& d) {
             d[2] = 5;
             d[3] = 0;
         },
         USBD_STATUS_INVALID_PARAMETER},
    };
    UsbUnit unit = plug();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> descriptor = kConfiguration;
        USHORT size = 0;
        PURB urb = USBD_CreateConfigurationRequest(
            reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data()), &size);
        ASSERT_NE(urb, nullptr);
        // The order matters: the helper needs an intact descriptor to lay out its entries, and the
        // URB keeps a pointer to these bytes, so the bus sees the damage when the request arrives.
        c.spoil(descriptor);
        EXPECT_EQ(send_sync(unit.pdo(), urb), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, c.usbd);
        EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);
        ExFreePool(urb);
        EXPECT_FALSE(unit.configured());
    }
    // A URB whose entries do not fit its length.
    std::vector<uint8_t> descriptor = kConfiguration;
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(
        reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data()), &size);
    // The entries fill the URB exactly, so one byte less makes the last one, the MIDI interface
    // with its two pipes, reach past the stated end. The descriptor is intact here, so only the
    // length can cause the refusal.
    urb->UrbHeader.Length = static_cast<USHORT>(size - 1);
    EXPECT_EQ(send_sync(unit.pdo(), urb), STATUS_INVALID_PARAMETER);
    ExFreePool(urb);
    EXPECT_FALSE(unit.configured());
}

// The answer is a 4-byte length word followed by 16-bit characters without a terminator. The word
// counts the whole name even when fewer characters fit, so a caller must not take it as the number
// of characters copied.
TEST_F(UsbTest, TheControllersNameGivesItsLengthInCharactersAndWhatTheBufferHolds) {
    struct Case {
        const char* name;
        size_t characters;
        // When set, the unit reports this in the length word instead of the real count, so a
        // caller can be given a length larger than the data.
        std::optional<ULONG> length_word;
        ULONG buffer;
        NTSTATUS status;
        ULONG word;
        size_t copied;  // characters
    };
    // The characters that fit are (buffer - 4) / 2: 2054 holds 1025, so a name of 1100 is cut
    // there, and 10 holds 3. Cutting the name is still success; only a buffer too small for the
    // length word itself fails.
    const Case cases[] = {
        {"40 characters", 40, std::nullopt, 2054, STATUS_SUCCESS, 40, 40},
        {"none", 0, std::nullopt, 2054, STATUS_SUCCESS, 0, 0},
        {"1,024 characters", 1024, std::nullopt, 2054, STATUS_SUCCESS, 1024, 1024},
        {"more than the buffer holds", 1100, std::nullopt, 2054, STATUS_SUCCESS, 1100, 1025},
        {"a length word of its own", 10, 5000, 2054, STATUS_SUCCESS, 5000, 10},
        {"a small buffer", 40, std::nullopt, 10, STATUS_SUCCESS, 40, 3},
        {"no room for the length", 40, std::nullopt, 2, STATUS_BUFFER_TOO_SMALL, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UsbUnitOptions options;
        options.controller_name.clear();
        // The letters change from one character to the next, so a copy that is shifted or starts
        // at the wrong character fails the comparison below.
        for (size_t i = 0; i < c.characters; i++)
            options.controller_name += static_cast<char16_t>(u'A' + i % 26);
        options.controller_length = c.length_word;
        UsbUnit unit = plug(options);
        // 16 bytes more than the request is told of, all filled with 0xEE, so that a write beyond
        // the stated length lands in memory the test owns and can be seen.
        std::vector<uint8_t> buffer(c.buffer + 16, 0xEE);
        ULONG_PTR information = 0;
        // The buffer's length travels as the value of a pointer-sized argument; it is not an
        // address.
        EXPECT_EQ(send_sync(unit.pdo(), buffer.data(), IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME,
                            reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(c.buffer)), &information),
                  c.status);
        if (NT_SUCCESS(c.status)) {
            ULONG word;
            std::memcpy(&word, buffer.data(), 4);
            EXPECT_EQ(word, c.word);
            EXPECT_EQ(information, 4 + 2 * c.copied);
            EXPECT_EQ(std::memcmp(buffer.data() + 4, options.controller_name.data(), 2 * c.copied), 0);
        }
        // When the name fills the buffer this is the first byte past its end: 4 + 2 x 1025 = 2054.
        // For shorter names it lies inside, and shows that no terminator is added.
        EXPECT_EQ(buffer[4 + 2 * c.copied], 0xEE);  // nothing past it
        std::vector<ControlRecord> traffic = unit.take_control_traffic();
        ASSERT_EQ(traffic.size(), 1u);
        char line[80];
        std::snprintf(line, sizeof line, "controller-name length=%u -> status=0x%08X", c.buffer,
                      static_cast<unsigned>(c.status));
        EXPECT_EQ(traffic[0].line, line);
        unit.unplug();
    }
}

TEST_F(UsbTest, VendorRequestsAndTheFrameNumberAreAnswered) {
    UsbUnit unit = plug();
    // The frame number is the offset plus the simulated milliseconds, one frame each: 1000 + 7 =
    // 1007. The URB and the bus must agree on it.
    bus().set_frame_offset(1000);
    kernel.advance_ms(7);
    URB vendor{};
    auto& v = vendor.UrbControlVendorClassRequest;
    v.Hdr.Length = sizeof(v);
    v.Hdr.Function = URB_FUNCTION_VENDOR_DEVICE;
    v.Request = 2;
    v.Value = 0x1234;
    EXPECT_EQ(send_sync(unit.pdo(), &vendor), STATUS_SUCCESS);
    EXPECT_EQ(v.Hdr.Status, USBD_STATUS_SUCCESS);
    URB frame{};
    frame.UrbGetCurrentFrameNumber.Hdr.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    frame.UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    EXPECT_EQ(send_sync(unit.pdo(), &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame.UrbGetCurrentFrameNumber.FrameNumber, 1007u);
    EXPECT_EQ(bus().frame(), 1007u);
    URB unknown{};
    unknown.UrbHeader.Length = sizeof(URB);
    unknown.UrbHeader.Function = 0x0030;
    EXPECT_EQ(send_sync(unit.pdo(), &unknown), STATUS_INVALID_PARAMETER);
    // A copy of the answered URB with its length cut to the header alone, leaving no room for
    // FrameNumber. It is refused, and the log shows frame 0, not the number left over in the copy.
    URB short_frame = frame;
    short_frame.UrbHeader.Length = sizeof(struct _URB_HEADER);
    EXPECT_EQ(send_sync(unit.pdo(), &short_frame), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(lines(unit.take_control_traffic()),
              (std::vector<std::string>{
                  "vendor request=2 value=4660 index=0 -> status=0x00000000",
                  "frame-number -> status=0x00000000 frame=1007",
                  "urb function=0x0030 -> status=0xC000000D usbd=0x80000200",
                  "frame-number -> status=0xC000000D frame=0",
              }));
}

// A start-up's control requests, with the K-th failing (counted from the plug
// or from when it is asked) or taking the unit away.
TEST_F(UsbTest, TheKthControlRequestFailsOrTakesTheUnitAway) {
    // Sends the same five requests in the same order each time, so request K is statuses[K - 1]
    // and, on a freshly plugged unit, traffic[K - 1]. It carries on after a failure, so all five
    // are always sent.
    auto run = [this](UsbUnit& unit) {
        std::vector<NTSTATUS> statuses;
        NTSTATUS status;
        read_descriptor(unit.pdo(), USB_DEVICE_DESCRIPTOR_TYPE, 18, &status);
        statuses.push_back(status);
        read_descriptor(unit.pdo(), USB_CONFIGURATION_DESCRIPTOR_TYPE, 80, &status);
        statuses.push_back(status);
        statuses.push_back(select_configuration(unit.pdo()));
        statuses.push_back(select_interface(unit.pdo(), 3, 0));
        std::vector<uint8_t> name(64);
        statuses.push_back(send_sync(unit.pdo(), name.data(), IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME,
                                     reinterpret_cast<PVOID>(ULONG_PTR{64})));
        return statuses;
    };
    const int kRequests = 5;
    for (int k = 1; k <= kRequests; k++) {
        SCOPED_TRACE(k);
        UsbUnitOptions failing;
        failing.fail_request = k;
        UsbUnit unit = plug(failing);
        std::vector<NTSTATUS> statuses = run(unit);
        EXPECT_EQ(statuses[k - 1], STATUS_UNSUCCESSFUL);
        std::vector<ControlRecord> traffic = unit.take_control_traffic();
        ASSERT_EQ(traffic.size(), static_cast<size_t>(kRequests));
        EXPECT_EQ(traffic[k - 1].status, STATUS_UNSUCCESSFUL);
        // The fifth request, for the controller's name, is an I/O control without a URB, so it has
        // no USBD status to check.
        if (k != 5) {
            EXPECT_EQ(traffic[k - 1].usbd, USBD_STATUS_STALL_PID);
        }
        // Only the requests before K are checked. Later ones may fail as a consequence: if
        // selecting the configuration (3) fails, selecting an interface (4) finds the unit not
        // configured.
        for (int i = 0; i < k - 1; i++) EXPECT_EQ(statuses[i], STATUS_SUCCESS);
        EXPECT_FALSE(unit.gone());
        unit.unplug();

        // Asked for later: the K-th request from then on fails.
        UsbUnit later = plug({});
        // A first full run, without failures, moves the count on. If fail_control_request counted
        // from the plug, K would already have passed and nothing in the second run would fail.
        run(later);
        later.fail_control_request(k);
        statuses = run(later);
        for (int i = 0; i < k; i++)
            EXPECT_EQ(statuses[i], i == k - 1 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS) << i;
        later.unplug();

        UsbUnitOptions leaving;
        leaving.unplug_at = k;
        unit = plug(leaving);
        statuses = run(unit);
        // Unlike a single failure, leaving is lasting: from request K on, each one answers that
        // the device is not connected. With K = 3, requests 1 and 2 succeed and 3 to 5 do not.
        for (int i = 0; i < kRequests; i++)
            EXPECT_EQ(statuses[i], i < k - 1 ? STATUS_SUCCESS : STATUS_DEVICE_NOT_CONNECTED) << i;
        traffic = unit.take_control_traffic();
        ASSERT_EQ(traffic.size(), static_cast<size_t>(kRequests));  // refused ones included
        if (k != 5) {
            EXPECT_EQ(traffic[k - 1].usbd, USBD_STATUS_DEVICE_GONE);
        }
        EXPECT_TRUE(unit.gone());
        EXPECT_TRUE(unit.plugged());  // until Plug and Play removes it
        // Drops what plugging and the earlier units recorded, so that the list below holds only
        // what remove_gone causes. The entries are major/minor function codes in decimal, 27 being
        // IRP_MJ_PNP.
        routines.seen.clear();
        EXPECT_EQ(bus().remove_gone(), 1);
        EXPECT_FALSE(unit.plugged());
        EXPECT_EQ(routines.seen, (std::vector<std::string>{"27/23", "27/2"}));  // surprise removal, removal
        // The unit was removed by the first call, so a second one finds nothing to do.
        EXPECT_EQ(bus().remove_gone(), 0);
    }
}

// With async_control the send returns pending and the unit answers later from another thread at
// DISPATCH_LEVEL, so a completion routine must not wait or touch paged memory there. The transfer
// and its buffer must stay alive until done is set.
TEST_F(UsbTest, ControlRequestsCompleteFromTheBusThreadWhenAsked) {
    UsbUnitOptions options;
    options.async_control = true;
    UsbUnit unit = plug(options);
    Transfer t;
    std::vector<uint8_t> buffer(18);
    auto& r = t.urb()->UrbControlDescriptorRequest;
    r.Hdr.Length = sizeof(r);
    r.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    r.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    r.TransferBufferLength = 18;
    r.TransferBuffer = buffer.data();
    EXPECT_EQ(send(unit.pdo(), t), STATUS_PENDING);
    while (!t.done) std::this_thread::yield();
    EXPECT_EQ(t.status, STATUS_SUCCESS);
    EXPECT_NE(t.thread, std::this_thread::get_id());
    EXPECT_EQ(t.irql, DISPATCH_LEVEL);
    EXPECT_EQ(buffer, kDevice);
    // The synchronous path waits for it.
    EXPECT_EQ(select_configuration(unit.pdo()), STATUS_SUCCESS);
    EXPECT_TRUE(unit.configured());
}

// Each control request is shown to the test as the unit answers it, on the
// answering thread, before the sender has its answer.
TEST_F(UsbTest, EachControlRequestIsShownAsItIsAnsweredBeforeItCompletes) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        std::mutex mutex;
        std::vector<std::string> seen;
        // Set once the read has returned. The callback may run on the bus's thread, hence the
        // atomic; a record marked "(after)" would mean the sender got its answer first.
        std::atomic<bool> answered{false};
        std::thread::id thread;
        UsbUnitOptions options;
        options.async_control = async;
        options.on_control = [&](const ControlRecord& record) {
            std::lock_guard lock(mutex);
            seen.push_back(record.line + (answered ? " (after)" : " (before)"));
            thread = std::this_thread::get_id();
        };
        UsbUnit unit = plug(options);
        NTSTATUS status;
        read_descriptor(unit.pdo(), USB_DEVICE_DESCRIPTOR_TYPE, 18, &status);
        answered = true;
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(unit.take_control_traffic().size(), 1u);
        // Taken only after take_control_traffic has returned. The callback locks this mutex while
        // the unit is answering, so holding it across a call into the unit could deadlock.
        std::lock_guard lock(mutex);  // (never with the unit's lock inside it)
        EXPECT_EQ(seen,
                  (std::vector<std::string>{
                      "get-descriptor type=1 index=0 length=18 -> status=0x00000000 usbd=0x00000000 bytes=18 "
                      "(before)"}));
        // Without async_control the callback runs inside the send on the caller's thread; with it,
        // on another one.
        EXPECT_EQ(thread == std::this_thread::get_id(), !async);
    }
}

// The removal's status; once removed, a unit is not removed again.
TEST_F(UsbTest, UnplugAnswersTheRemovalsStatus) {
    UsbUnit unit = plug();
    EXPECT_EQ(unit.unplug(), STATUS_SUCCESS);
    EXPECT_FALSE(unit.plugged());
    EXPECT_EQ(unit.unplug(), STATUS_INVALID_PARAMETER);
}

// ---- usbd.sys's helpers -------------------------------------------------------

TEST_F(UsbTest, TheConfigurationRequestHasAnEntryPerInterfaceInAlternateZero) {
    std::vector<uint8_t> descriptor = kConfiguration;
    auto cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
    USHORT size = 0;
    PURB urb = USBD_CreateConfigurationRequest(cd, &size);
    ASSERT_NE(urb, nullptr);
    // The fixed part of the URB up to its first entry, then one entry per interface sized for its
    // alternate 0: no pipes for interfaces 0 to 2, two for MIDI. The endpoints of playback's and
    // capture's alternate 1 take no room.
    const size_t expected = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                            3 * GET_USBD_INTERFACE_SIZE(0) + GET_USBD_INTERFACE_SIZE(2);
    EXPECT_EQ(size, expected);
    EXPECT_EQ(urb->UrbHeader.Length, expected);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cd);
    auto entry = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
    for (UCHAR number = 0; number < 4; number++) {
        auto information = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(entry);
        EXPECT_EQ(information->InterfaceNumber, number);
        EXPECT_EQ(information->AlternateSetting, 0);
        EXPECT_EQ(information->Length, GET_USBD_INTERFACE_SIZE(number == 3 ? 2 : 0));
        if (number == 3) {
            EXPECT_EQ(information->Pipes[0].MaximumTransferSize, 4096u);
        }
        entry += information->Length;
    }
    EXPECT_EQ(kernel.pool().size(), 1u);  // the URB, from non-paged pool
    ExFreePool(urb);

    PUSB_INTERFACE_DESCRIPTOR found = USBD_ParseConfigurationDescriptor(cd, 3, 1);
    ASSERT_NE(found, nullptr);
    // Alternate 1 of interface 3 follows alternate 0 at 132, which is 44 bytes long.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(found) - descriptor.data(), 176);
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(cd, 1, 2), nullptr);
    // Here -1 matches any value. The search includes the descriptor at its start position, so
    // starting at a match returns that same one; to find the next, start past it, as the call
    // below does by adding the 9 bytes of an interface descriptor.
    EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cd, found, -1, -1, 0x01, 0x03, -1), found);
    EXPECT_EQ(
        USBD_ParseConfigurationDescriptorEx(cd, reinterpret_cast<uint8_t*>(found) + 9, -1, 0, -1, -1, -1),
        nullptr);  // after alternate 1 of the last interface there is no alternate 0

    // A descriptor of length 0 ends the walk: interfaces after it are not seen.
    descriptor[37 + 9] = 0;  // the first class descriptor of interface 1's alternate 1
    urb = USBD_CreateConfigurationRequest(cd, &size);
    ASSERT_NE(urb, nullptr);
    // The walk reaches interface 0 at 9 and interface 1 at 28 and 37, then stops at offset 46.
    // That leaves two interfaces, both without pipes in alternate 0.
    EXPECT_EQ(size, offsetof(struct _URB_SELECT_CONFIGURATION, Interface) + 2 * GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(cd, 3, 0), nullptr);
    ExFreePool(urb);
    // So does wTotalLength.
    descriptor = kConfiguration;
    // Taken again because assigning to the vector may move its storage.
    cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(descriptor.data());
    // The descriptor at 37 needs 9 bytes and would end at 46, one past this length of 45.
    // Alternate 0, at 28 to 36, still fits and is found, though the buffer itself still holds all
    // 220 bytes.
    cd->wTotalLength = 37 + 8;  // interface 1's alternate 1 does not fit
    EXPECT_EQ(USBD_ParseConfigurationDescriptor(cd, 1, 1), nullptr);
    EXPECT_NE(USBD_ParseConfigurationDescriptor(cd, 1, 0), nullptr);
    // Leaves just the configuration descriptor itself. With no interface to list the helper
    // allocates nothing and sets the size to 0, so there is no URB to free.
    cd->wTotalLength = 9;
    EXPECT_EQ(USBD_CreateConfigurationRequest(cd, &size), nullptr);  // no interface
    EXPECT_EQ(size, 0);
}

}  // namespace
}  // namespace winsim::test
