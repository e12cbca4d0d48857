// Tvds6360's operations: every operation number with the word TVMM6360 sends
// (or a plain mode for those it never sends), the request the kernel received
// and the result; the flat-address bits, the sub-index and the handle modes.
#include <functional>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/vxd/tests/vxd_test.h"

namespace tvds_test {
namespace {

// What a register pair carries in a case.
enum class Arg {
    None,
    Format,         // the default wave format block
    WaveRing,       // a wave ring block
    MidiRing,       // a MIDI-out ring
    MidiInRecord,   // a 20-byte MIDI-in open record
    Receive,        // a MIDI-in receive buffer
    ClientId,       // the id the MIDI-in open before the case got
    Long,           // a 24-byte MIDI-out long record
    Scan,           // an 84-byte scan record
    Stop,           // a 16-byte wave-in stop record
    Parameters,     // six int32 for the parameters
    Value,          // the case's value
};

// Words of an expected record that stand for an argument.
constexpr int64_t kFirst = -1000;
constexpr int64_t kSecond = -1001;
constexpr int64_t kEvent = -1002;    // the MIDI-in record's event handle
constexpr int64_t kAnswer2 = -1003;  // result: word [2] as the kernel answered it

struct OperationCase {
    const char* name;
    uint16_t word;
    uint16_t open_before;  // an open whose slot the case's CX names, 0 for none
    Arg first, second;
    uint32_t value;  // for Arg::Value (both pairs)
    uint32_t code;   // 0: no request
    uint32_t length;
    std::vector<int64_t> sent;
    int64_t result;  // kFirst: the first argument
    NTSTATUS status = STATUS_SUCCESS;
};

constexpr uint32_t kNone = 0;

// clang-format off
const OperationCase kOperations[] = {
    {"0 flat address", 0xB800, 0, Arg::Value, Arg::None, 0x00123456, kNone, 0, {}, kFirst},
    {"1 sample rate", 0x3001, 0, Arg::None, Arg::None, 0, TVKD_IOCTL_GET_SAMPLE_RATE, 8, {0, 0}, 44100},
    {"2 MIDI-out nop", 0x3002, 0, Arg::None, Arg::None, 0, TVKD_IOCTL_MIDI_OUT_NOP, 0, {}, 0},
    {"3 MIDI-out open", 0xA003, 0, Arg::MidiRing, Arg::None, 0, TVKD_IOCTL_MIDI_OUT_OPEN, 12, {0, 0, kFirst}, 1},
    {"4 MIDI-out close", 0x1004, 0xA003, Arg::None, Arg::None, 0, TVKD_IOCTL_MIDI_OUT_CLOSE, 8, {0, 0}, 1},
    {"5 MIDI-out short", 0x0005, 0xA003, Arg::Value, Arg::Value, 0x00403C90, TVKD_IOCTL_MIDI_OUT_SHORT, 20,
     {0, 0, kSecond, 0, kFirst}, kAnswer2},
    {"6 MIDI-out long", 0x8006, 0xA003, Arg::Long, Arg::Value, 0x7, TVKD_IOCTL_MIDI_OUT_LONG, 24,
     {0, 0, 0, 0, 7, 0}, kAnswer2},
    {"7 MIDI-out reset", 0x0007, 0xA003, Arg::Value, Arg::None, 0x1, TVKD_IOCTL_MIDI_OUT_RESET, 16,
     {0, 0, 1, 0}, kAnswer2},
    {"8 MIDI-in open", 0xE008, 0, Arg::MidiInRecord, Arg::Receive, 0, TVKD_IOCTL_MIDI_IN_OPEN, 20,
     {0, 0, 0, kEvent, kSecond}, 1},
    {"9 MIDI-in close", 0x1009, 0xE008, Arg::ClientId, Arg::None, 0, TVKD_IOCTL_MIDI_IN_CLOSE, 16,
     {0, 0, kFirst, 0}, 1},
    {"10 MIDI-in start", 0x000A, 0xE008, Arg::ClientId, Arg::None, 0, TVKD_IOCTL_MIDI_IN_START, 16,
     {0, 0, kFirst, 0}, 1},
    {"11 MIDI-in stop", 0x000B, 0xE008, Arg::ClientId, Arg::None, 0, TVKD_IOCTL_MIDI_IN_STOP, 16,
     {0, 0, kFirst, 0}, 1},
    {"12 not an operation", 0x300C, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
    {"13 MIDI-in scan", 0xB00D, 0, Arg::Scan, Arg::None, 0, TVKD_IOCTL_MIDI_IN_SCAN, 84,
     std::vector<int64_t>(21, 0), 1},
    {"14 wave-out open", 0xE00E, 0, Arg::Format, Arg::WaveRing, 0, TVKD_IOCTL_WAVE_OUT_OPEN, 36,
     {0, 0, 0x00020001, 44100, 176400, 0x00100004, 18, 6, kSecond}, 1},
    {"15 wave-out close", 0x100F, 0xE00E, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_OUT_CLOSE, 8, {0, 0}, 1},
    {"16 not an operation", 0x3010, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
    {"17 not an operation", 0x3011, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
    {"18 wave-out position", 0x0012, 0xE00E, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_OUT_GET_POSITION, 16,
     {0, 0, 0, 0}, 0},
    {"19 wave-out restart", 0x0013, 0xE00E, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_OUT_RESTART, 8, {0, 0}, 1},
    {"20 wave-out pause", 0x0014, 0xE00E, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_OUT_PAUSE, 8, {0, 0}, 1},
    {"21 wave-out reset", 0x0015, 0xE00E, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_OUT_RESET, 8, {0, 0}, 1},
    {"22 wave-in open", 0xE016, 0, Arg::Format, Arg::WaveRing, 0, TVKD_IOCTL_WAVE_IN_OPEN, 36,
     {0, 0, 0x00020001, 44100, 176400, 0x00100004, 18, 6, kSecond}, 1},
    {"23 wave-in close", 0x1017, 0xE016, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_IN_CLOSE, 8, {0, 0}, 1},
    {"24 not an operation", 0x3018, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
    {"25 wave-in position", 0x0019, 0xE016, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_IN_GET_POSITION, 16,
     {0, 0, 0, 0}, 0},
    {"26 wave-in start", 0x001A, 0xE016, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_IN_START, 8, {0, 0}, 1},
    {"27 wave-in stop", 0x801B, 0xE016, Arg::Stop, Arg::None, 0, TVKD_IOCTL_WAVE_IN_STOP, 16, {0, 0, 0, 0}, 1},
    {"28 wave-in reset", 0x001C, 0xE016, Arg::None, Arg::None, 0, TVKD_IOCTL_WAVE_IN_RESET, 8, {0, 0}, 1},
    {"29 not an operation", 0x301D, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
    {"30 not an operation", 0x301E, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
    {"31 nop 1", 0x301F, 0, Arg::Value, Arg::None, 5, TVKD_IOCTL_NOP1, 16, {0, 0, 0, 5}, 1},
    {"32 nop 2", 0x3020, 0, Arg::None, Arg::None, 0, TVKD_IOCTL_NOP2, 16, {0, 0, 0, 0}, 1},
    {"33 set parameter", 0x3021, 0, Arg::Value, Arg::Value, 0x00012345, TVKD_IOCTL_SET_PARAMETER, 12,
     {0, 0x00012345, 0x2345}, 1},
    {"34 get parameters", 0xB022, 0, Arg::Parameters, Arg::None, 0, TVKD_IOCTL_GET_PARAMETERS, 28,
     std::vector<int64_t>(7, 0), 1},
    {"35 probe", 0x3023, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 1},
    {"36 busy", 0x3024, 0, Arg::None, Arg::None, 0, TVKD_IOCTL_QUERY_BUSY, 4, {0}, 0},
    {"39 above the table", 0x3827, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
    {"2047 above the table", 0x37FF, 0, Arg::None, Arg::None, 0, kNone, 0, {}, 0},
};
// clang-format on

class OperationTest : public VxdTest, public ::testing::WithParamInterface<OperationCase> {
  protected:
    uint32_t flat(Arg arg, uint32_t value) {
        switch (arg) {
        case Arg::None: return 0;
        case Arg::Format: return format_.address(0);
        case Arg::WaveRing: return wave_ring_.address(0);
        case Arg::MidiRing: return midi_ring_.address(0);
        case Arg::MidiInRecord: return midi_in_record_.address(0);
        case Arg::Receive: return receive_.address(0);
        case Arg::ClientId: return client_id();
        case Arg::Long: return record_.address(0);
        case Arg::Scan: return record_.address(0);
        case Arg::Stop: return record_.address(0);
        case Arg::Parameters: return record_.address(0);
        case Arg::Value: return value;
        }
        return 0;
    }
    uint32_t client_id() {
        uint32_t id;
        std::memcpy(&id, midi_in_record_.data() + 8, 4);
        return id;
    }
    // The 16-bit driver's records carry no event on Windows 98; this kernel
    // core still references one for a MIDI-in client, so the record the VxD
    // sends in place names an event of NtKern's process.
    void give_event() {
        event_ = kernel_.process(winsim::kNtKernProcess).create_event(true);
        uint32_t handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event_));
        std::memcpy(midi_in_record_.data() + 12, &handle, 4);
    }
    void open_before(uint16_t word) {
        uint32_t result = word == 0xA003   ? call_with(word, 0, midi_ring_.address(0))
                          : word == 0xE008 ? call_with(word, 0, midi_in_record_.address(0), receive_.address(0))
                                           : call_with(word, 0, format_.address(0), other_ring_.address(0));
        ASSERT_EQ(result, 1u);
        system().take_requests();
    }

    HANDLE event_ = nullptr;
    winsim::LowBlock format_{24};
    winsim::LowBlock wave_ring_{24592};
    winsim::LowBlock other_ring_{24592};
    winsim::LowBlock midi_ring_{40968};
    winsim::LowBlock midi_in_record_{20};
    winsim::LowBlock receive_{4100};
    winsim::LowBlock record_{84};
};

TEST_P(OperationTest, SendsItsRecordAndAnswers) {
    const OperationCase& c = GetParam();
    plug();
    std::memcpy(format_.data(), &kDefaultWaveFormat, sizeof kDefaultWaveFormat);
    give_event();
    uint16_t cx = 0;
    if (c.open_before) {
        open_before(c.open_before);
        cx = 1;
    }
    uint32_t first = flat(c.first, c.value);
    uint32_t second = flat(c.second, c.value);
    uint32_t result = call_with(c.word, cx, first, second);
    std::vector<winsim::KernelRequest> requests = system().take_requests();
    if (c.code == kNone) {
        EXPECT_TRUE(requests.empty());
    } else {
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].code, c.code);
        EXPECT_EQ(requests[0].length, c.length);
        std::vector<int32_t> sent;
        for (int64_t word : c.sent) {
            sent.push_back(word == kFirst    ? static_cast<int32_t>(first)
                           : word == kSecond ? static_cast<int32_t>(second)
                           : word == kEvent  ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(event_))
                                             : static_cast<int32_t>(word));
        }
        EXPECT_EQ(requests[0].sent, sent);
        EXPECT_EQ(requests[0].status, c.status);
    }
    uint32_t expected = static_cast<uint32_t>(c.result);
    if (c.result == kFirst) expected = first;
    if (c.result == kAnswer2) {
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_GE(requests[0].answered.size(), 3u);
        expected = static_cast<uint32_t>(requests[0].answered[2]);
    }
    EXPECT_EQ(result, expected);
    // A one-shot or own handle that is not kept in a slot is closed again.
    size_t kept = 0;
    for (int n = 1; n < tvds::kVxdHandleSlots; ++n) kept += slot(n) != -1;
    EXPECT_EQ(system().open_handles(), kept);
    // Close the slots left, as the 16-bit driver would.
    if (slot(1) != -1) {
        uint16_t close = c.open_before == 0xA003 || c.word == 0xA003   ? 0x1004
                         : c.open_before == 0xE008 || c.word == 0xE008 ? 0x1009
                         : c.open_before == 0xE016 || c.word == 0xE016 ? 0x1017
                                                                        : 0x100F;
        call_with(close, 1, close == 0x1009 ? client_id() : 0);
    }
    EXPECT_EQ(system().open_handles(), 0u);
    kernel_.process(winsim::kNtKernProcess).close(event_);
}

INSTANTIATE_TEST_SUITE_P(Operations, OperationTest, ::testing::ValuesIn(kOperations),
                         case_name<OperationCase>);

}  // namespace
}  // namespace tvds_test
