// A simulated process's memory: areas below 4 GiB that end at a page end with
// an inaccessible page after them, seen by the requests of that process only,
// gone once unmapped or the process ends; and the driver key of a PDO.
#include <gtest/gtest.h>

#include <cstring>

#include "windows/sim/nt/low_memory.h"
#include "windows/sim/nt/tests/driver.h"
#include "windows/sim/nt/user_memory.h"

namespace winsim::test {
namespace {

TEST(GuardedAreaTest, EndsAtAPageEndBelowFourGiB) {
    for (size_t bytes : {1u, 36u, 4096u, 5000u}) {
        GuardedArea area(bytes);
        uintptr_t end = reinterpret_cast<uintptr_t>(area.data()) + bytes;
        EXPECT_EQ(area.size(), bytes);
        EXPECT_EQ(end % 4096, 0u) << bytes;
        EXPECT_LE(end, uint64_t{1} << 32) << bytes;
        std::memset(area.data(), 0x5A, bytes);
        EXPECT_TRUE(area.holds(area.data(), bytes));
        EXPECT_TRUE(area.holds(area.data() + bytes, 0));
        EXPECT_FALSE(area.holds(area.data(), bytes + 1));
        EXPECT_FALSE(area.holds(area.data() + bytes, 1));
        EXPECT_FALSE(area.holds(area.data() - 1, 1));
    }
}

TEST(GuardedAreaDeathTest, TheByteAfterTheAreaFaults) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fault, as a signal or as a sanitizer's report of it.
    EXPECT_DEATH(
        {
            GuardedArea area(100);
            static_cast<volatile uint8_t*>(area.data())[100] = 1;
        },
        "");
}

class UserMemoryTest : public DriverTest {};

// A device-control request sees its process's areas, and nothing of another
// process's, of an unmapped area or outside a request.
TEST_F(UserMemoryTest, RequestsSeeTheirProcessAreas) {
    PDEVICE_OBJECT device = make_device(u"\\Device\\Unit");
    ASSERT_EQ(kernel.create_link("\\DosDevices\\Unit", "\\Device\\Unit"), STATUS_SUCCESS);
    Process first = kernel.process(1), second = kernel.process(2);
    uint8_t* mine = first.map(64);
    uint8_t* theirs = second.map(64);
    uint8_t* freed = first.map(64);
    first.unmap(freed);
    struct Probe {
        const void* address;
        size_t length;
        bool mapped;
    };
    const Probe probes[] = {
        {mine, 64, true},   {mine + 63, 1, true},  {mine, 65, false},    {mine + 64, 1, false},
        {theirs, 1, false}, {freed, 1, false},     {nullptr, 0, true},   {&probes, 1, false},
    };
    std::vector<bool> seen;
    routines.dispatch[IRP_MJ_DEVICE_CONTROL] = [&](PDEVICE_OBJECT, PIRP irp) {
        for (const Probe& probe : probes) seen.push_back(user_range_mapped(probe.address, probe.length));
        return complete(irp, STATUS_SUCCESS);
    };
    OpenResult open = first.open("\\\\.\\Unit");
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    EXPECT_EQ(first.ioctl(open.handle, 0x222003, nullptr, 0, nullptr, 0).status, STATUS_SUCCESS);
    ASSERT_EQ(seen.size(), std::size(probes));
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], probes[i].mapped) << "probe " << i;
    EXPECT_FALSE(user_range_mapped(mine, 1)) << "outside a request the thread acts for no process";
    EXPECT_EQ(first.exit(), STATUS_SUCCESS);
    EXPECT_EQ(second.exit(), STATUS_SUCCESS);
    EXPECT_EQ(kernel.delete_link("\\DosDevices\\Unit"), STATUS_SUCCESS);
    IoDeleteDevice(device);
}

class DriverKeyTest : public DriverTest {
  protected:
    void SetUp() override {
        DriverTest::SetUp();
        install_function_driver(routines);
    }
};

// Each PDO has its own driver key, made by its first open; a failure given to
// the key fails the open.
TEST_F(DriverKeyTest, OnePerUnitWithFailures) {
    ASSERT_EQ(kernel.plug(driver).status, STATUS_SUCCESS);
    ASSERT_EQ(kernel.plug(driver).status, STATUS_SUCCESS);
    EXPECT_NE(Kernel::driver_key(1), Kernel::driver_key(2));
    EXPECT_FALSE(kernel.registry_key_exists(Kernel::driver_key(1)));
    kernel.set_registry_value(Kernel::driver_key(2), "InfPath", REG_SZ, {'o', 0, 0, 0});
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(kernel.pdo(1), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    EXPECT_TRUE(kernel.registry_key_exists(Kernel::driver_key(1)));
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_EQ(IoOpenDeviceRegistryKey(kernel.pdo(2), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_SUCCESS);
    UNICODE_STRING name = text(u"InfPath");
    alignas(8) UCHAR buffer[64];
    ULONG length = 0;
    EXPECT_EQ(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length),
              STATUS_SUCCESS);
    EXPECT_EQ(reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer)->DataLength, 4u);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    kernel.fail_registry_key(Kernel::driver_key(1), STATUS_ACCESS_DENIED, kRegistryOpen);
    EXPECT_EQ(IoOpenDeviceRegistryKey(kernel.pdo(1), PLUGPLAY_REGKEY_DRIVER, KEY_READ, &key), STATUS_ACCESS_DENIED);
    EXPECT_EQ(kernel.open_registry_keys(), 0u);
    EXPECT_EQ(kernel.unplug(1), STATUS_SUCCESS);
    EXPECT_EQ(kernel.unplug(2), STATUS_SUCCESS);
}

}  // namespace
}  // namespace winsim::test
