// The configuration group's own requests (the setup file's path from the
// unit's driver key, whether the unit is busy), the ASIO stand-in's two unit
// values, and two processes' requests on one unit at once.
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "windows/kernel/tests/kernel_test.h"
#include "windows/kernel/tvkd_ioctl.h"

namespace tvkd_test {
namespace {

struct InfPathCase {
    const char* name;
    // The value's data bytes, or none; the key's open failing.
    std::optional<std::vector<uint8_t>> value;
    bool keyFails;
    ULONG recordBytes;
    NTSTATUS status;
};

std::vector<uint8_t> utf16(const char* text) {
    std::vector<uint8_t> bytes;
    for (const char* c = text; *c; ++c) {
        bytes.push_back(static_cast<uint8_t>(*c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

std::vector<uint8_t> pattern(size_t bytes) {
    std::vector<uint8_t> data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(0x30 + i % 64);
    }
    return data;
}

const InfPathCase kInfPathCases[] = {
    // Eight characters and the NUL: bytes 4..21.
    {"EighteenBytes", utf16("oem3.inf"), false, 40, STATUS_SUCCESS},
    {"NoValue", std::nullopt, false, 40, STATUS_INVALID_HANDLE},
    {"KeyCannotBeOpened", utf16("oem3.inf"), true, 40, STATUS_INVALID_HANDLE},
    {"LongestValue", pattern(243), false, 300, STATUS_SUCCESS},
    {"ValueTooLong", pattern(244), false, 300, STATUS_INVALID_HANDLE},
    // Only what fits from byte 4 to the record's end.
    {"RecordShorterThanTheValue", utf16("oem3.inf"), false, 12, STATUS_SUCCESS},
    {"EmptyValue", std::vector<uint8_t>{}, false, 8, STATUS_SUCCESS},
};

class InfPathTest : public KernelTest, public ::testing::WithParamInterface<InfPathCase> {};

TEST_P(InfPathTest, Value) {
    const InfPathCase& c = GetParam();
    ASSERT_NE(plug_running(1), nullptr);
    std::string key = winsim::Kernel::driver_key(1);
    if (c.value) {
        kernel().set_registry_value(key, "InfPath", REG_SZ, *c.value);
    }
    if (c.keyFails) {
        kernel().fail_registry_key(key, STATUS_ACCESS_DENIED, winsim::kRegistryOpen);
    }
    winsim::Process process = kernel().process(1);
    winsim::OpenResult opened = process.open("\\\\.\\Tvkd7360001");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    uint8_t* record = process.map(c.recordBytes);
    std::memset(record, 0xA5, c.recordBytes);
    const std::vector<uint8_t> before(record, record + c.recordBytes);

    winsim::IoResult result =
        process.ioctl(opened.handle, TVKD_IOCTL_GET_INF_PATH, record, c.recordBytes, record, c.recordBytes);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.information, c.recordBytes);
    std::vector<uint8_t> expected = before;
    if (NT_SUCCESS(c.status)) {
        size_t bytes = std::min<size_t>(c.value->size(), c.recordBytes - 4);
        std::copy(c.value->begin(), c.value->begin() + bytes, expected.begin() + 4);
    }
    EXPECT_EQ(std::vector<uint8_t>(record, record + c.recordBytes), expected);
    EXPECT_EQ(kernel().open_registry_keys(), 0u) << "the driver key stayed open";
    EXPECT_EQ(process.close(opened.handle), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Config, InfPathTest, ::testing::ValuesIn(kInfPathCases),
                         [](const auto& info) { return std::string(info.param.name); });

class UnitRequestTest : public KernelTest {};

// Busy while the engine runs: a client attached starts it, its detach stops it.
TEST_F(UnitRequestTest, BusyFollowsTheEngine) {
    ASSERT_NE(plug_running(1), nullptr);
    winsim::Process process = kernel().process(1);
    winsim::OpenResult opened = process.open("\\\\.\\Tvkd7360001");
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    auto busy = [&] {
        uint8_t* record = process.map(4);
        std::memset(record, 0xEE, 4);
        winsim::IoResult result = process.ioctl(opened.handle, TVKD_IOCTL_QUERY_BUSY, record, 4, record, 4);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        int32_t answer;
        std::memcpy(&answer, record, 4);
        return answer;
    };
    EXPECT_EQ(busy(), 0);
    LONG attached = 0;
    ASSERT_EQ(session_->attach_client(1, tvkd_sim::Session::ClientKind::Play,
                                      tvkd_sim::Session::pcm_format(2, 16), std::vector<uint8_t>(4000), true,
                                      &attached),
              std::nullopt);
    ASSERT_NE(attached, 0);
    EXPECT_EQ(busy(), 1);
    ASSERT_EQ(session_->detach_client(1, tvkd_sim::Session::ClientKind::Play), std::nullopt);
    EXPECT_EQ(busy(), 0);
    EXPECT_EQ(process.close(opened.handle), STATUS_SUCCESS);
}

// The two values the ASIO driver asks of every unit: the device rate, and
// the bytes per sample that the active Option2 gives.
TEST_F(UnitRequestTest, AsioValuesOfTheUnit) {
    ASSERT_NE(plug_running(1), nullptr);
    run_script(R"(
    open a \\.\Tvkd7360001
    = open a status=0x00000000
    ioctl a 0x222053 len=8
    = ioctl a 0x00222053 status=0x00000000 info=8 0 44100
    ioctl a 0x22213B len=8
    = ioctl a 0x0022213B status=0x00000000 info=8 0 4
    ioctl a 0x2221EF 1 4 0 1 0 1 0 0 -1
    = ioctl a 0x002221EF status=0x00000000 info=36 1 4 0 1 0 1 0 0 0
    ioctl a 0x22213B len=8
    = ioctl a 0x0022213B status=0x00000000 info=8 0 2
  )");
}

// Requests of two processes on one unit at the same time share the unit's
// copy of the record one at a time: each sees only its own answers.
TEST_F(UnitRequestTest, TwoProcessesAtOnceSeeTheirOwnRecords) {
    ASSERT_NE(plug_running(1), nullptr);
    std::atomic<int> wrong{0};
    auto sender = [&](ULONG id, ULONG code, int32_t word) {
        winsim::Process process = kernel().process(id);
        winsim::OpenResult opened = process.open("\\\\.\\Tvkd7360001");
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        uint8_t* record = process.map(2056);
        for (int round = 0; round < 200; ++round) {
            std::memset(record, 0, 2056);
            std::memcpy(record, &word, 4);
            std::memcpy(record + 4, &round, 4);
            winsim::IoResult result = process.ioctl(opened.handle, code, record, 2056, record, 2056);
            int32_t first, second;
            std::memcpy(&first, record, 4);
            std::memcpy(&second, record + 4, 4);
            // The host controller's reply keeps word 0; the busy answer is
            // word 0 alone and keeps the rest of the caller's memory.
            bool own = code == TVKD_IOCTL_GET_HOST_CONTROLLER ? first == word && second > 0 && second <= 2048
                                                              : first == 0 && second == round;
            wrong += !NT_SUCCESS(result.status) || !own;
        }
        EXPECT_EQ(process.close(opened.handle), STATUS_SUCCESS);
    };
    std::thread one(sender, 1, TVKD_IOCTL_GET_HOST_CONTROLLER, 0x5A5A5A5A);
    std::thread two(sender, 2, TVKD_IOCTL_QUERY_BUSY, 0x7B7B7B7B);
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tvkd_test
