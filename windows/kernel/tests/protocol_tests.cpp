// The private protocol's code table and the checks every request passes
// before its handler: routing by the whole code, record lengths on both
// sides, null records, caller memory that ends early, indices, kernel-mode
// callers and a removed unit. Expected values are the protocol's table.
#include <gmock/gmock.h>

#include <cstring>

#include "windows/kernel/control_dispatch.h"
#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/tvkd_ioctl.h"

namespace tvkd_test {
namespace {

constexpr int kText = -1;      // value text from byte 4
constexpr int kNone = -2;      // the buffer is ignored
constexpr int kAny = -3;       // a no-op: success whatever the buffer
constexpr int kReserved = -4;  // answers its status at once

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr NTSTATUS kParam = STATUS_INVALID_PARAMETER;
constexpr NTSTATUS kHandle = STATUS_INVALID_HANDLE;
constexpr NTSTATUS kNotImpl = STATUS_NOT_IMPLEMENTED;
constexpr NTSTATUS kDenied = STATUS_ACCESS_DENIED;  // the DirectSound group serves kernel mode only

struct CodeCase {
    ULONG code;
    int size;         // record bytes (the input record of a direct code), or a kind above
    NTSTATUS null;    // a null record's status; a reserved code's answer
    bool indexed;     // word [1] is a stream or port index
    bool starts;      // refused on a removed unit
    NTSTATUS answer;  // a valid record on an idle unit (a wave buffer request is sent
                      // without sample memory)
};

// The protocol's table, written out as the senders see it.
const CodeCase kCodes[] = {
    {0x222037, kText, kHandle, false, true, kHandle},  // no "InfPath" on a fresh unit
    {0x22203B, 4, kParam, false, false, kOk},
    {0x22203F, 2056, kHandle, false, true, kOk},
    {0x222053, 8, kParam, false, false, kOk},
    {0x222057, 36, kParam, true, true, kOk},
    {0x22205B, 8, kParam, true, false, kOk},
    {0x222067, 8, kParam, true, true, kOk},
    {0x22206B, 8, kParam, true, false, kOk},
    {0x22206F, 8, kParam, true, false, kOk},
    {0x222073, kReserved, kNotImpl, false, false, kNotImpl},
    {0x222077, 16, kParam, true, false, kOk},
    {0x22207B, kReserved, kNotImpl, false, false, kNotImpl},
    {0x22207F, kReserved, kNotImpl, false, false, kNotImpl},
    {0x222083, kReserved, kNotImpl, false, false, kNotImpl},
    {0x22208A, 56, kParam, true, true, kOk},
    {0x2220A7, 36, kParam, true, true, kOk},
    {0x2220AB, 8, kParam, true, false, kOk},
    {0x2220B7, 8, kParam, true, true, kOk},
    {0x2220BB, 16, kParam, true, false, kOk},
    {0x2220BF, 8, kParam, true, false, kOk},
    {0x2220C3, 16, kParam, true, false, kOk},
    {0x2220C7, kReserved, kNotImpl, false, false, kNotImpl},
    {0x2220CB, kReserved, kNotImpl, false, false, kNotImpl},
    {0x2220CF, kReserved, kNotImpl, false, false, kNotImpl},
    {0x2220D3, kReserved, kNotImpl, false, false, kNotImpl},
    {0x2220DA, 56, kParam, true, true, kOk},
    {0x2220F7, 12, kParam, true, true, kDenied},
    {0x2220FB, 8, kParam, true, false, kDenied},
    {0x2220FF, 32, kParam, true, false, kDenied},
    {0x222103, kReserved, kNotImpl, false, false, kNotImpl},
    {0x222107, 12, kParam, true, true, kDenied},
    {0x22210B, 8, kParam, true, false, kDenied},
    {0x22210F, 8, kParam, true, false, kDenied},
    {0x222113, 32, kParam, true, false, kDenied},
    {0x222117, 8, kParam, true, false, kDenied},
    {0x22211F, 16, kParam, false, true, kParam},  // nothing mapped
    {0x222123, 12, kParam, false, false, kOk},
    {0x222127, kNone, kParam, false, false, kOk},
    {0x22212B, 12, kParam, false, false, kOk},
    {0x222133, 16, kParam, false, false, kOk},
    {0x22213B, 8, kParam, false, false, kOk},
    {0x22213F, 16, kParam, false, false, kOk},
    {0x222142, 8, kParam, false, true, kParam},  // N = 0
    {0x222147, 8, kParam, false, true, kOk},
    {0x22214B, kReserved, kParam, false, false, kParam},
    {0x22214F, 16, kParam, false, false, kOk},
    {0x222153, 24, kParam, false, true, kParam},  // handle 0
    {0x222157, 24, kParam, false, false, kOk},
    {0x22215B, 8, kParam, false, true, kOk},
    {0x22216B, kNone, kParam, false, false, kOk},
    {0x22216F, 12, kParam, true, true, kOk},
    {0x222173, 20, kParam, true, false, kOk},
    {0x222177, 24, kParam, true, false, kOk},
    {0x22217B, 16, kParam, true, false, kOk},
    {0x22217F, 8, kParam, true, false, kOk},
    {0x222197, 20, kHandle, true, true, kHandle},   // event handle 0
    {0x22219B, 16, kHandle, true, false, kHandle},  // client id 0
    {0x22219F, 1040, kHandle, true, false, kHandle},
    {0x2221A3, 84, kHandle, false, false, kOk},  // entries from byte 0
    {0x2221A7, 16, kHandle, true, false, kHandle},
    {0x2221AB, 16, kHandle, true, false, kHandle},
    {0x2221EB, 36, kHandle, false, false, kOk},
    {0x2221EF, 36, kHandle, false, false, kOk},
    {0x222233, kAny, kOk, false, false, kOk},
    {0x222237, kAny, kOk, false, false, kOk},
    {0x22223B, kAny, kOk, false, false, kOk},
    {0x22223F, kAny, kOk, false, false, kOk},
    {0x222243, kAny, kOk, false, false, kOk},
};

bool direct(ULONG code) { return (code & 3) == 2; }

// The output length a valid request is sent with: a wave buffer request
// without sample memory, which completes at once (one with memory would wait
// for a stream to play or fill it).
ULONG valid_output(const CodeCase& c) {
    if (c.code == TVKD_IOCTL_WAVE_OUT_WRITE || c.code == TVKD_IOCTL_WAVE_IN_ADD_BUFFER) {
        return 0;
    }
    return c.size > 0 ? static_cast<ULONG>(c.size) : 40u;
}

// A record that the handler accepts: zeros, the default configuration for a
// set, the default format for an open.
std::vector<uint8_t> valid_record(const CodeCase& c) {
    size_t bytes = c.size > 0 ? static_cast<size_t>(c.size) : 40;
    std::vector<uint8_t> record(bytes, 0);
    if (c.code == TVKD_IOCTL_SET_CONFIG) {
        const int32_t defaults[9] = {1, 4, 1, 1, 0, 1, 0, 0, 0};
        std::memcpy(record.data(), defaults, sizeof defaults);
    }
    if (c.code == TVKD_IOCTL_WAVE_OUT_OPEN || c.code == TVKD_IOCTL_WAVE_IN_OPEN) {
        std::memcpy(record.data() + offsetof(WaveOpenRequest, Format), &kDefaultWaveFormat,
                    sizeof kDefaultWaveFormat);
    }
    return record;
}

struct Answer {
    winsim::IoResult result;
    std::vector<uint8_t> after;  // the caller's record afterwards
};

class ProtocolTest : public KernelTest {
  protected:
    void SetUp() override {
        ASSERT_NE(plug_running(1), nullptr);
        winsim::OpenResult opened = process().open("\\\\.\\Tvkd7360001");
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        handle_ = opened.handle;
    }

    void TearDown() override {
        process().exit();
        KernelTest::TearDown();
    }

    winsim::Process process() { return kernel().process(1); }

    // The record in memory of the process that ends `room` bytes after its
    // start (at a page end, an inaccessible page after it), the lengths
    // given; for a direct code the record is the input and the output a data
    // area of 16 bytes (none when the output length is 0).
    Answer send(ULONG code, const std::vector<uint8_t>& record, ULONG in, ULONG out, size_t room) {
        winsim::Process p = process();
        uint8_t* memory = p.map(room);
        std::memcpy(memory, record.data(), std::min(room, record.size()));
        void* output = memory;
        if (direct(code)) {
            output = out ? p.map(16) : nullptr;
            out = out ? 16 : 0;
        }
        Answer answer;
        answer.result = p.ioctl(handle_, code, memory, in, output, out);
        answer.after.assign(memory, memory + std::min(room, record.size()));
        return answer;
    }
    Answer send(ULONG code, const std::vector<uint8_t>& record, ULONG in, ULONG out) {
        return send(code, record, in, out, record.size());
    }

    winsim::IoResult send_null(ULONG code, ULONG in, ULONG out) {
        return process().ioctl(handle_, code, nullptr, in, nullptr, out);
    }

    std::vector<int32_t> config() {
        std::vector<uint8_t> record(36, 0);
        Answer answer = send(TVKD_IOCTL_GET_CONFIG, record, 36, 36);
        std::vector<int32_t> words(9);
        std::memcpy(words.data(), answer.after.data(), 36);
        return words;
    }

    HANDLE handle_ = nullptr;
};

TEST_F(ProtocolTest, TheTableRoutesEveryCodeAndNothingElse) {
    ASSERT_EQ(std::size(kCodes), kRequestCodes);
    for (const CodeCase& c : kCodes) {
        const RequestDescriptor* found = FindRequest(c.code);
        ASSERT_NE(found, nullptr) << std::hex << c.code;
        EXPECT_EQ(found->Code, c.code);
        ULONG out = valid_output(c);
        Answer answer = send(c.code, valid_record(c), c.size > 0 ? c.size : 40, out);
        EXPECT_EQ(answer.result.status, c.answer) << std::hex << c.code;
        EXPECT_EQ(answer.result.information, direct(c.code) && out ? 16u : out) << std::hex << c.code;
    }
    // Codes near the table's: a function of the table with other method or
    // access bits, a function of no group, the device type changed.
    const ULONG nearMisses[] = {0x222143, 0x22208B, 0x222200, 0x222036,
                                0x226037, 0x232037, 0x222033, 0x222247};
    for (ULONG code : nearMisses) {
        EXPECT_EQ(FindRequest(code), nullptr) << std::hex << code;
        std::vector<uint8_t> record(36, 0x5A);
        Answer answer = send(code, record, 36, 36);
        EXPECT_EQ(answer.result.status, STATUS_INVALID_PARAMETER) << std::hex << code;
        EXPECT_EQ(answer.result.information, direct(code) ? 16u : 36u) << std::hex << code;
        EXPECT_EQ(answer.after, record) << std::hex << code;
    }
}

// A record one byte short on either side is refused and left as it was; the
// request still reports its output length.
TEST_F(ProtocolTest, ShortRecordsAreRefusedUntouched) {
    for (const CodeCase& c : kCodes) {
        if (c.size <= 0 && c.size != kText) {
            continue;
        }
        ULONG size = c.size > 0 ? c.size : 4;
        std::vector<uint8_t> record(size, 0);
        for (size_t i = 8; i < record.size(); ++i) {
            record[i] = static_cast<uint8_t>(i);
        }
        Answer inputShort = send(c.code, record, size - 1, size);
        EXPECT_EQ(inputShort.result.status, STATUS_INVALID_PARAMETER) << std::hex << c.code;
        EXPECT_EQ(inputShort.result.information, direct(c.code) ? 16u : size) << std::hex << c.code;
        EXPECT_EQ(inputShort.after, record) << std::hex << c.code;
        if (direct(c.code)) {
            continue;  // its output is the data, not the record
        }
        Answer outputShort = send(c.code, record, size, size - 1);
        EXPECT_EQ(outputShort.result.status, STATUS_INVALID_PARAMETER) << std::hex << c.code;
        EXPECT_EQ(outputShort.result.information, size - 1) << std::hex << c.code;
        EXPECT_EQ(outputShort.after, record) << std::hex << c.code;
    }
}

// Null records answer their group's status; reserved and no-op codes their
// own whatever the buffer, null, short or full; "none" records ignore it.
TEST_F(ProtocolTest, NullReservedNoOpAndNoneRecords) {
    for (const CodeCase& c : kCodes) {
        if (direct(c.code)) {
            continue;
        }
        ULONG size = c.size > 0 ? c.size : c.size == kText ? 40 : 0;
        if (c.size > 0 || c.size == kText) {
            EXPECT_EQ(send_null(c.code, size, size).status, c.null) << std::hex << c.code;
            continue;
        }
        NTSTATUS expected = c.size == kNone ? c.answer : c.null;
        for (ULONG length : {0u, 3u, 64u}) {
            winsim::IoResult null = send_null(c.code, length, length);
            EXPECT_EQ(null.status, expected) << std::hex << c.code << " null, " << length;
            EXPECT_EQ(null.information, length) << std::hex << c.code;
            std::vector<uint8_t> record(64, 0x77);
            Answer full = send(c.code, record, length, length);
            EXPECT_EQ(full.result.status, expected) << std::hex << c.code << " " << length << " bytes";
            EXPECT_EQ(full.after, record) << std::hex << c.code << " wrote to an ignored buffer";
        }
    }
}

// The record's last word on the inaccessible page after the caller's memory:
// refused before any handler, nothing changed.
TEST_F(ProtocolTest, RecordRunningIntoAnInaccessiblePage) {
    const std::vector<int32_t> before = config();
    for (const CodeCase& c : kCodes) {
        if (c.size <= 0 || direct(c.code)) {
            continue;
        }
        std::vector<uint8_t> record = valid_record(c);
        if (c.code == TVKD_IOCTL_SET_CONFIG) {
            record[4] = 7;  // a BufSize that would change the configuration
        }
        Answer answer = send(c.code, record, c.size, c.size, c.size - 4);
        EXPECT_EQ(answer.result.status, STATUS_INVALID_PARAMETER) << std::hex << c.code;
        EXPECT_EQ(answer.after, std::vector<uint8_t>(record.begin(), record.end() - 4)) << std::hex << c.code;
    }
    EXPECT_EQ(config(), before);
}

// Index 1 in any indexed group: refused, nothing done.
TEST_F(ProtocolTest, StreamAndPortIndexOtherThanZero) {
    for (const CodeCase& c : kCodes) {
        if (!c.indexed) {
            continue;
        }
        std::vector<uint8_t> record = valid_record(c);
        record[4] = 1;
        Answer answer = send(c.code, record, c.size, c.size);
        EXPECT_EQ(answer.result.status, STATUS_INVALID_PARAMETER) << std::hex << c.code;
        EXPECT_EQ(answer.after, record) << std::hex << c.code;
    }
}

// Kernel-mode callers (another driver) pass kernel memory: copied without
// probing, answered the same.
TEST_F(ProtocolTest, KernelModeRequests) {
    PDEVICE_OBJECT control = context_of(1)->ControlDevice.Device;
    auto kernel_ioctl = [&](ULONG code, std::vector<uint8_t>& record) {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(code, control, record.data(),
                                                 static_cast<ULONG>(record.size()), record.data(),
                                                 static_cast<ULONG>(record.size()), FALSE, &event, &iosb);
        EXPECT_NE(irp, nullptr);
        if (IoCallDriver(control, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        return iosb;
    };
    std::vector<uint8_t> set(36, 0);
    const int32_t words[9] = {1, 6, 1, 1, 0, 1, 0, 0, -1};
    std::memcpy(set.data(), words, sizeof words);
    IO_STATUS_BLOCK iosb = kernel_ioctl(TVKD_IOCTL_SET_CONFIG, set);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 36u);
    std::vector<uint8_t> get(36, 0);
    iosb = kernel_ioctl(TVKD_IOCTL_GET_CONFIG, get);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    int32_t got[9];
    std::memcpy(got, get.data(), sizeof got);
    EXPECT_THAT(got, ::testing::ElementsAre(1, 6, 1, 1, 0, 1, 0, 0, 1));
    std::vector<uint8_t> shortRecord(35, 0);
    EXPECT_EQ(kernel_ioctl(TVKD_IOCTL_GET_CONFIG, shortRecord).Status, STATUS_INVALID_PARAMETER);
}

// A removed unit whose handle is still open: what would start something is
// refused, everything else answers as before so that a sender can wind down.
TEST_F(ProtocolTest, RemovedUnitRefusesWhatWouldStartSomething) {
    run_script(R"(
    unplug 1
    = unplug 1 status=0x00000000
  )");
    for (const CodeCase& c : kCodes) {
        Answer answer = send(c.code, valid_record(c), c.size > 0 ? c.size : 40, valid_output(c));
        NTSTATUS expected = c.starts ? STATUS_DELETE_PENDING : c.answer;
        EXPECT_EQ(answer.result.status, expected) << std::hex << c.code;
    }
}

// Both opens refuse a format no stream could run, with the record left as
// it was; the tag, bits and sample kind are not the kernel's concern.
TEST_F(ProtocolTest, OpensRefuseUnusableFormats) {
    struct FormatCase {
        const char* name;
        USHORT channels;
        USHORT blockAlign;
        ULONG rate;
        bool usable;
    };
    const FormatCase cases[] = {
        {"16-bit stereo", 2, 4, 44100, true},
        {"8-bit mono", 1, 1, 44100, true},
        {"32-bit stereo", 2, 8, 48000, true},
        {"24-bit mono, any rate", 1, 3, 1, true},
        {"no channels", 0, 4, 44100, false},
        {"three channels", 3, 6, 44100, false},
        {"block align 0", 2, 0, 44100, false},
        {"block align not whole channels", 2, 5, 44100, false},
        {"5 bytes a sample", 1, 5, 44100, false},
        {"10 bytes a frame of two", 2, 10, 44100, false},
        {"rate 0", 2, 4, 0, false},
    };
    for (ULONG code : {TVKD_IOCTL_WAVE_OUT_OPEN, TVKD_IOCTL_WAVE_IN_OPEN}) {
        for (const FormatCase& c : cases) {
            WaveOpenRequest open = {};
            open.Result = 7;
            open.Format = kDefaultWaveFormat;
            open.Format.FormatTag = 0x55;  // unchecked
            open.Format.BitsPerSample = 3;
            open.Format.Channels = c.channels;
            open.Format.BlockAlign = c.blockAlign;
            open.Format.SamplesPerSecond = c.rate;
            std::vector<uint8_t> record(sizeof open);
            std::memcpy(record.data(), &open, sizeof open);
            Answer answer = send(code, record, sizeof open, sizeof open);
            EXPECT_EQ(answer.result.status, c.usable ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER)
                << std::hex << code << " " << c.name;
            // A usable format attaches the stream: [0] = 1; the close ends it.
            if (c.usable) {
                record[0] = 1;
                std::vector<uint8_t> close(sizeof(WaveStreamRequest), 0);
                ULONG closeCode =
                    code == TVKD_IOCTL_WAVE_OUT_OPEN ? TVKD_IOCTL_WAVE_OUT_CLOSE : TVKD_IOCTL_WAVE_IN_CLOSE;
                EXPECT_EQ(send(closeCode, close, 8, 8).result.status, STATUS_SUCCESS);
            }
            EXPECT_EQ(answer.after, record) << std::hex << code << " " << c.name;
        }
    }
}

TEST_F(ProtocolTest, EdgeCasesOfTheTable) {
    run_script(R"(
    open a \\.\Tvkd7360001
    = open a status=0x00000000
    # a function inside the range in no group
    ioctl a 0x222200 len=8
    = ioctl a 0x00222200 status=0xC000000D info=8 0 0
    # the last no-op code with a null buffer
    ioctl a 0x222243 null
    = ioctl a 0x00222243 status=0x00000000 info=0
    # a 4-byte wave-out open
    ioctl a 0x222057 7
    = ioctl a 0x00222057 status=0xC000000D info=4 7
  )");
}

}  // namespace
}  // namespace tvkd_test
