// The power object on our CUnknown: the interfaces it answers, its reference
// count and outer IUnknown, and its power queries.
#include <gmock/gmock.h>

#include "windows/kernel/adapter_power.h"
#include "windows/kernel/tests/kernel_test.h"

namespace tvkd_test {
namespace {

constexpr GUID kForeignIid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// IUnknown's id as mingw-w64's DDK header spells it, bytes shifted: not IUnknown.
constexpr GUID kShiftedIidUnknown = {
    0x00000000, 0x0000, 0x0000, {0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x46}};

size_t port_class_blocks(winsim::Kernel& kernel) {
    for (const winsim::PoolTag& tag : kernel.pool()) {
        if (tag.tag == kTvkdPortClassTag) {
            return tag.blocks;
        }
    }
    return 0;
}

// An outer IUnknown that counts what reaches it.
class CountingOuter final : public IUnknown {
  public:
    NTSTATUS NTAPI QueryInterface(REFIID, PVOID* object) override {
        ++queries;
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG NTAPI AddRef() override { return ++references; }
    ULONG NTAPI Release() override { return --references; }
    int queries = 0;
    ULONG references = 0;
};

class AdapterPowerTest : public KernelTest {};

TEST_F(AdapterPowerTest, AnswersItsThreeInterfacesEachWithAReference) {
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewAdapterPowerManagement(&unknown, nullptr, NonPagedPool), STATUS_SUCCESS);
    EXPECT_EQ(port_class_blocks(kernel()), 1u);
    struct Case {
        const char* name;
        const GUID* iid;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"IUnknown", &IID_IUnknown, STATUS_SUCCESS},
        {"IAdapterPowerManagement", &IID_IAdapterPowerManagement, STATUS_SUCCESS},
        {"private", &IID_ITvkdAdapter, STATUS_SUCCESS},
        {"IUnknown with shifted bytes", &kShiftedIidUnknown, STATUS_INVALID_PARAMETER},
        {"foreign", &kForeignIid, STATUS_INVALID_PARAMETER},
    };
    std::vector<PUNKNOWN> found;
    for (const Case& c : cases) {
        PVOID object = reinterpret_cast<PVOID>(0x1);
        EXPECT_EQ(unknown->QueryInterface(*c.iid, &object), c.status) << c.name;
        if (NT_SUCCESS(c.status)) {
            ASSERT_NE(object, nullptr) << c.name;
            found.push_back(static_cast<PUNKNOWN>(object));
        } else {
            EXPECT_EQ(object, nullptr) << c.name;
        }
    }
    // The creation reference and one per successful query: the object goes
    // with the last release, and not before.
    EXPECT_EQ(unknown->Release(), found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(port_class_blocks(kernel()), 1u);
        EXPECT_EQ(found[i]->Release(), found.size() - 1 - i);
    }
    EXPECT_EQ(port_class_blocks(kernel()), 0u);
}

TEST_F(AdapterPowerTest, InterfacesForwardToTheOuterUnknown) {
    CountingOuter outer;
    PUNKNOWN inner = nullptr;
    ASSERT_EQ(NewAdapterPowerManagement(&inner, &outer, NonPagedPool), STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(inner->QueryInterface(IID_IAdapterPowerManagement, &object), STATUS_SUCCESS);
    // Through the interface, all three IUnknown slots reach the outer one.
    EXPECT_EQ(outer.references, 1u);
    auto* power = static_cast<IAdapterPowerManagement*>(object);
    power->AddRef();
    EXPECT_EQ(outer.references, 2u);
    PVOID other = nullptr;
    EXPECT_EQ(power->QueryInterface(IID_IUnknown, &other), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(outer.queries, 1);
    power->Release();
    power->Release();
    EXPECT_EQ(outer.references, 0u);
    // The query's reference went to the outer IUnknown, as in an aggregate:
    // the object's own count holds the creation reference alone.
    EXPECT_EQ(port_class_blocks(kernel()), 1u);
    EXPECT_EQ(inner->Release(), 0u);
    EXPECT_EQ(port_class_blocks(kernel()), 0u);
}

TEST_F(AdapterPowerTest, PowerQueries) {
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(NewAdapterPowerManagement(&unknown, nullptr, NonPagedPool), STATUS_SUCCESS);
    PVOID object = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IAdapterPowerManagement, &object), STATUS_SUCCESS);
    auto* power = static_cast<IAdapterPowerManagement*>(object);
    struct Case {
        DEVICE_POWER_STATE state;
        NTSTATUS status;
    };
    const Case cases[] = {
        {PowerDeviceUnspecified, STATUS_NOT_IMPLEMENTED},
        {PowerDeviceD0, STATUS_SUCCESS},
        {PowerDeviceD1, STATUS_SUCCESS},
        {PowerDeviceD2, STATUS_SUCCESS},
        {PowerDeviceD3, STATUS_SUCCESS},
        {static_cast<DEVICE_POWER_STATE>(5), STATUS_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        POWER_STATE state;
        state.DeviceState = c.state;
        EXPECT_EQ(power->QueryPowerChangeState(state), c.status) << "state " << c.state;
    }
    // Only SurpriseRemovalOK changes; every other capability stays as given.
    DEVICE_CAPABILITIES capabilities;
    std::memset(&capabilities, 0xA5, sizeof capabilities);
    capabilities.SurpriseRemovalOK = FALSE;
    DEVICE_CAPABILITIES expected = capabilities;
    expected.SurpriseRemovalOK = TRUE;
    EXPECT_EQ(power->QueryDeviceCapabilities(&capabilities), STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&capabilities, &expected, sizeof capabilities), 0);
    power->Release();
    unknown->Release();
    EXPECT_EQ(port_class_blocks(kernel()), 0u);
}

TEST_F(AdapterPowerTest, CreationFailsWhenThePoolHasNoBlock) {
    kernel().fail_pool_allocation(1, kTvkdPortClassTag);
    PUNKNOWN unknown = reinterpret_cast<PUNKNOWN>(0x1);
    EXPECT_EQ(NewAdapterPowerManagement(&unknown, nullptr, NonPagedPool), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unknown, nullptr);
    kernel().clear_failures();
}

}  // namespace
}  // namespace tvkd_test
