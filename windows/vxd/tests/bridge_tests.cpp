// Tvds6360's API entry around the operations: the flat-address bits, the
// sub-index, the handle modes, the opening of the kernel device, the dynamic
// load and unload, and the arguments Map_Flat cannot map.
#include "windows/kernel/tvkd_ioctl.h"
#include "windows/vxd/tests/vxd_test.h"

namespace tvds_test {
namespace {

// Drives the API entry with raw register values through call, or with two far addresses through
// call_with, then looks at the answer in DX:AX, the handle table and the requests that reached the
// simulated kernel. The AX word carries an operation number in its low bits, a mode in 0x3800 and
// the flat bits 0x8000 for DX:BX and 0x4000 for DI:SI. Mode 0x2000 opens a slot, 0x1000 closes
// one, 0 uses one and 0x3000 opens and closes a handle around a single call. CX holds a slot in
// its low 12 bits and the sub-index in its top four.
class BridgeTest : public VxdTest {
  protected:
    BridgeTest() {
        std::memcpy(format_.data(), &kDefaultWaveFormat, sizeof kDefaultWaveFormat);
    }
    // A wave-out open on unit 0 with a ring of its own: the slot.
    uint32_t open_wave(uint16_t cx = 0) {
        // Each open gets its own ring, held by the fixture, so the memory outlasts this call and
        // stays there while the slot is open.
        rings_.emplace_back(24592);
        // 0xE00E is both flat bits (0xC000), the open mode (0x2000) and operation 0x0E.
        return call_with(0xE00E, cx, format_.address(0), rings_.back().address(0));
    }
    uint32_t close_wave(uint16_t slot) { return call_with(0x100F, slot, 0); }

    winsim::LowBlock format_{24};
    std::vector<winsim::LowBlock> rings_;
};

TEST_F(BridgeTest, TheDescriptorBlockNamesTheDeviceAndBothEntries) {
    const tvds::VxdDdb& ddb = tvds::TVDS6360_DDB;
    // The name is compared by length because its eight characters leave no room for a terminating
    // null within those eight bytes.
    EXPECT_EQ(std::string(ddb.Name, 8), "TVDS6360");
    EXPECT_EQ(ddb.DeviceId, 0x419E);
    EXPECT_EQ(ddb.MajorVersion, 1);
    EXPECT_EQ(ddb.MinorVersion, 0);
    EXPECT_EQ(ddb.DdkVersion, 0x040A);
    EXPECT_EQ(ddb.InitOrder, 0x80000000u);
    EXPECT_EQ(ddb.ControlProc, &tvds::VxdControlProc);
    EXPECT_EQ(ddb.V86ApiProc, &tvds::VxdApiProc);
    EXPECT_EQ(ddb.PmApiProc, &tvds::VxdApiProc);
    EXPECT_EQ(ddb.ServiceTableSize, 0u);
}

TEST_F(BridgeTest, TheFlatBitsMapASegmentedPointerOrJoinTheRegisters) {
    EXPECT_EQ(call(0xB800, 0, 0x0012, 0x3456), 0x00123456u);
    EXPECT_EQ(call(0x3800, 0, 0x0012, 0x3456), 0x00123456u);
    // While the selector is valid both words give the same answer, so only an invalid one shows
    // which of them really mapped the pointer.
    system().invalidate_selector(0x0012);
    EXPECT_EQ(call(0xB800, 0, 0x0012, 0x3456), 0xFFFFFFFFu) << "mapped";
    EXPECT_EQ(call(0x3800, 0, 0x0012, 0x3456), 0x00123456u) << "joined";
    // DI:SI: the second argument of a MIDI-out short message, word [2].
    plug();
    winsim::LowBlock ring(40968);
    ASSERT_EQ(call_with(0xA003, 0, ring.address(0)), 1u);
    system().take_requests();
    // Selector 0x0012 is still invalid here. The short message takes DI:SI as a plain value and
    // does not read through it, so the failed mapping is sent on as 0xFFFFFFFF instead of stopping
    // the request.
    call(0x4005, 1, 0, 0, 0x0012, 0x0090);
    call(0x0005, 1, 0, 0, 0x0012, 0x0090);
    std::vector<winsim::KernelRequest> sent = system().take_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(sent[0].sent[2]), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(sent[1].sent[2]), 0x00120090u);
    EXPECT_EQ(call_with(0x1004, 1, 0), 1u);
}

TEST_F(BridgeTest, TheSubIndexGoesIntoWordOneAndTheKernelRefusesOneThatIsNotZero) {
    plug();
    ASSERT_EQ(open_wave(), 1u);
    system().take_requests();
    // CX 0x1001 is sub-index 1 on slot 1. The bridge passes it on unjudged, and the refusal comes
    // back from the kernel as an answer of 0.
    EXPECT_EQ(call(0x0013, 0x1001), 0u);
    EXPECT_EQ(call(0x0013, 0x0001), 1u);
    std::vector<winsim::KernelRequest> sent = system().take_requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sent, (std::vector<int32_t>{0, 1}));
    EXPECT_NE(sent[0].status, STATUS_SUCCESS);
    EXPECT_EQ(sent[1].sent, (std::vector<int32_t>{0, 0}));
    // An open with sub-index 2 is refused and keeps no handle.
    EXPECT_EQ(open_wave(0x2000), 0xFFFFFFFFu);
    // The one handle counted is that of slot 1; the refused open has closed its own again.
    EXPECT_EQ(system().open_handles(), 1u);
    EXPECT_EQ(close_wave(1), 1u);
}

TEST_F(BridgeTest, OpensTakeTheLowestFreeSlotAndClosesFreeIt) {
    plug();
    EXPECT_EQ(open_wave(), 1u);
    EXPECT_EQ(call_with(0xE016, 0, format_.address(0), rings_.emplace_back(24592).address(0)), 2u);
    EXPECT_EQ(system().open_handles(), 2u);
    EXPECT_EQ(close_wave(1), 1u);
    EXPECT_EQ(slot(1), -1);
    EXPECT_EQ(system().open_handles(), 1u);
    // Slot 2 is still held at this point, so getting 1 shows that the search starts from the
    // bottom and does not go on from the last slot given.
    EXPECT_EQ(open_wave(), 1u) << "slot 1 again";
    EXPECT_EQ(close_wave(1), 1u);
    EXPECT_EQ(call_with(0x1017, 2, 0), 1u);
    EXPECT_EQ(system().open_handles(), 0u);
}

TEST_F(BridgeTest, AFullTableAnswersMinusOneAndSendsNothing) {
    plug();
    // Made-up values fill slots 1 to 4095. They do no harm here, because an open that finds no
    // free slot gives up before it creates a file or sends a request.
    for (int n = 1; n < tvds::kVxdHandleSlots; ++n) vxd_->VxdHandleTable[n] = 0x1000 + n;
    EXPECT_EQ(open_wave(), 0xFFFFFFFFu);
    EXPECT_TRUE(system().creates().empty());
    EXPECT_TRUE(system().take_requests().empty());
    vxd_->VxdHandleTable[4095] = -1;
    EXPECT_EQ(open_wave(), 4095u) << "the last slot";
    EXPECT_EQ(close_wave(4095), 1u);
    // The made-up values are taken out again so that nothing later treats them as open handles.
    for (int n = 1; n < tvds::kVxdHandleSlots; ++n) vxd_->VxdHandleTable[n] = -1;
}

TEST_F(BridgeTest, AnOpenOutsideTheOpenModeAnswersMinusOneAndOpensNothing) {
    plug();
    winsim::LowBlock ring(24592);
    // These are modes other than 0x2000. An open that ran in one of them would have no slot to
    // leave its handle in.
    for (uint16_t mode : {0x0000, 0x0800, 0x1000, 0x3000, 0x3800}) {
        uint16_t word = static_cast<uint16_t>(0xC00E | mode);  // the wave-out open, flat pointers
        EXPECT_EQ(call_with(word, 0, format_.address(0), ring.address(0)), 0xFFFFFFFFu) << mode;
    }
    EXPECT_TRUE(system().creates().empty());
    EXPECT_EQ(system().open_handles(), 0u);
}

TEST_F(BridgeTest, TheCloseModeWithAnotherOperationStillClosesTheHandle) {
    plug();
    ASSERT_EQ(open_wave(), 1u);
    // The mode bits alone decide the closing: operation 0x13 is sent on the handle first, and the
    // slot is freed although it is not a close operation.
    EXPECT_EQ(call(0x1013, 1), 1u);  // a restart in the close mode
    EXPECT_EQ(slot(1), -1);
    EXPECT_EQ(system().open_handles(), 0u);
}

TEST_F(BridgeTest, SlotZeroOrAFreeSlotFailsAsAnInvalidHandle) {
    plug();
    // Both slots hold -1, slot 0 because opens start at 1 and slot 7 because nothing was opened
    // there. The bridge still sends each request with that value and leaves the refusal to the
    // kernel.
    for (uint16_t cx : {0, 7}) {
        EXPECT_EQ(call(0x0013, cx), 0u) << cx;
        EXPECT_EQ(call(0x1017, cx), 1u) << "a close answers 1 whatever the kernel said";
        std::vector<winsim::KernelRequest> sent = system().take_requests();
        ASSERT_EQ(sent.size(), 2u);
        for (const winsim::KernelRequest& request : sent) EXPECT_EQ(request.status, STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(slot(0), -1);
}

TEST_F(BridgeTest, TheKernelDeviceIsOpenedByItsUnitsNameThroughNtKern) {
    plug(3);
    // In the one-shot mode CX is a unit index, not a slot. Device names count from 1, so index 2
    // opens the name ending in 003.
    EXPECT_EQ(call(0x3023, 2), 1u);
    ASSERT_EQ(system().creates().size(), 1u);
    const winsim::W9xSystem::CreateCall& create = system().creates()[0];
    EXPECT_EQ(create.name, u"\\Device\\Tvkd6360003");
    // The length is in bytes without a terminator: 19 UTF-16 characters make 38. The maximum of
    // 520 is room for 260.
    EXPECT_EQ(create.length, 38);
    EXPECT_EQ(create.maximum_length, 520);
    EXPECT_EQ(create.access, 0xC0000000u);
    EXPECT_EQ(create.share, 3u);
    EXPECT_EQ(create.attributes, 0u);
    EXPECT_EQ(create.disposition, 0u);
    EXPECT_EQ(create.options, 0u);
    EXPECT_EQ(system().open_handles(), 0u);
    // A unit that is not there: the probe answers 0 and leaves nothing open.
    EXPECT_EQ(call(0x3023, 3), 0u);
    EXPECT_NE(system().creates().back().status, STATUS_SUCCESS);
    EXPECT_EQ(system().open_handles(), 0u);
}

TEST_F(BridgeTest, NtKernOlderThan410OpensNothing) {
    plug();
    // The version has its major number in the high byte and its minor in the low one, so 0x0409 is
    // 4.9 and 0x040A is 4.10. The check comes before any create call.
    system().set_ntkern_version(0x0409);
    EXPECT_EQ(call(0x3023, 0), 0u);
    EXPECT_EQ(open_wave(), 0xFFFFFFFFu);
    EXPECT_TRUE(system().creates().empty());
    system().set_ntkern_version(0x040A);
    EXPECT_EQ(call(0x3023, 0), 1u);
}

TEST_F(BridgeTest, ASecondInitKeepsTheTableAndExitIsRefusedWhileDirectSoundHoldsTheDriver) {
    plug();
    ASSERT_EQ(open_wave(), 1u);
    EXPECT_TRUE(tvds::VxdControlProc(vxd_.get(), tvds::SYS_DYNAMIC_DEVICE_INIT));
    EXPECT_EQ(vxd_->LoadCount, 2);
    // An init that cleared the table again would lose this handle while the kernel still had it
    // open.
    EXPECT_NE(slot(1), -1);
    EXPECT_TRUE(tvds::VxdControlProc(vxd_.get(), tvds::SYS_DYNAMIC_DEVICE_EXIT));
    EXPECT_EQ(call(0x3825, 0, 0, 7), 1u);  // DirectSound on unit 0, devnode 7
    tvds::DsDriver* ds = vxd_->DsUnits[0].Driver;
    ASSERT_NE(ds, nullptr);
    // The reference stands for DirectSound using the object. Unloading now would leave it calling
    // into a table that is gone, so the exit must answer false until the Release.
    ds->Table->AddRef(ds);
    EXPECT_FALSE(tvds::VxdControlProc(vxd_.get(), tvds::SYS_DYNAMIC_DEVICE_EXIT));
    ds->Table->Release(ds);
    EXPECT_TRUE(tvds::VxdControlProc(vxd_.get(), tvds::SYS_DYNAMIC_DEVICE_EXIT));
    EXPECT_EQ(call(0x3826, 0, 0, 7), 1u);
    EXPECT_TRUE(tvds::VxdControlProc(vxd_.get(), 0x05)) << "another message: nothing done";
    EXPECT_EQ(close_wave(1), 1u);
}

// The operations that read or write through a caller's pointer, with a
// pointer Map_Flat cannot map or a null one: their failure value, nothing sent.
struct PointerCase {
    const char* name;
    // Each word in the table sets 0x8000, so DX:BX is mapped. Between them they use slot mode
    // (0x8006, 0x801B), open mode (0xE0 words) and one-shot mode (0xB00D, 0xB022).
    uint16_t word;
    bool second;  // the bad pointer is DI:SI
    // Opens fail with -1, since they answer a slot number; the others fail with 0.
    uint32_t failure;
};

// clang-format off
const PointerCase kPointerCases[] = {
    {"MIDI-out long", 0x8006, false, 0},
    {"MIDI-in open", 0xE008, false, 0xFFFFFFFF},
    {"MIDI-in scan", 0xB00D, false, 0},
    {"wave-out open", 0xE00E, false, 0xFFFFFFFF},
    {"wave-in open", 0xE016, false, 0xFFFFFFFF},
    {"wave-in stop", 0x801B, false, 0},
    {"get parameters", 0xB022, false, 0},
};
// clang-format on

class PointerTest : public VxdTest, public ::testing::WithParamInterface<PointerCase> {};

TEST_P(PointerTest, ABadOrNullPointerSendsNothing) {
    const PointerCase& c = GetParam();
    plug();
    winsim::LowBlock ring(40968);
    ASSERT_EQ(call_with(0xA003, 0, ring.address(0)), 1u);  // slot 1, for the slot-mode words
    system().take_requests();
    system().invalidate_selector(0x0099);
    EXPECT_EQ(call(c.word, 1, 0x0099, 0x0010), c.failure) << "unmapped";
    EXPECT_EQ(call(c.word, 1, 0, 0), c.failure) << "null";
    EXPECT_TRUE(system().take_requests().empty());
    // The handle left is the MIDI-out one opened above, so neither the failed opens nor the
    // one-shot calls kept theirs.
    EXPECT_EQ(system().open_handles(), 1u) << "a one-shot handle is closed again";
    EXPECT_EQ(call_with(0x1004, 1, 0), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pointers, PointerTest, ::testing::ValuesIn(kPointerCases),
                         case_name<PointerCase>);

TEST_F(BridgeTest, VxdldrLoadsTheFileRunsItsInitAndGivesTheApiEntry) {
    plug();
    system().add_vxd_file("Tvds6360.vxd", &tvds::TVDS6360_DDB, tvds::TVDS_DEVICE_ID, "TVDS6360");
    EXPECT_EQ(system().api_entry(tvds::TVDS_DEVICE_ID), 0u) << "not loaded";
    winsim::LowBlock name(16);
    // Thirteen bytes take in the terminating null that the loader needs after the twelve
    // characters.
    std::memcpy(name.data(), "Tvds6360.vxd", 13);
    tvds::ClientRegisters load{};
    // VXDLDR's function 1 loads the file named by DS:DX; function 2, used below, unloads by the
    // device id in BX.
    load.AX = 1;
    load.DS = static_cast<uint16_t>(name.address(0) >> 16);
    load.DX = static_cast<uint16_t>(name.address(0));
    system().far_call(system().api_entry(winsim::kVxdldrDeviceId), &load);
    EXPECT_EQ(load.Flags & tvds::kCarryFlag, 0);
    // The loaded driver has a state of its own, apart from the fixture's vxd_, so its count starts
    // at 1.
    tvds::VxdDriver* loaded = system().vxd_state("Tvds6360.vxd");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->LoadCount, 1);
    EXPECT_EQ(loaded->VxdHandleTable[4095], -1);
    uint32_t entry = system().api_entry(tvds::TVDS_DEVICE_ID);
    ASSERT_NE(entry, 0u);
    tvds::ClientRegisters probe{};
    probe.AX = 0x3023;
    system().far_call(entry, &probe);
    EXPECT_EQ(probe.AX, 1);
    EXPECT_EQ(probe.DX, 0);
    // A refused exit leaves it loaded.
    tvds::ClientRegisters add{};
    add.AX = 0x3825;
    add.BX = 7;
    system().far_call(entry, &add);
    tvds::DsDriver* ds = loaded->DsUnits[0].Driver;
    ASSERT_NE(ds, nullptr);
    ds->Table->AddRef(ds);
    tvds::ClientRegisters unload{};
    unload.AX = 2;
    unload.BX = tvds::TVDS_DEVICE_ID;
    system().far_call(system().api_entry(winsim::kVxdldrDeviceId), &unload);
    EXPECT_NE(unload.Flags & tvds::kCarryFlag, 0);
    EXPECT_EQ(system().load_count("Tvds6360.vxd"), 1);
    ds->Table->Release(ds);
    tvds::ClientRegisters remove{};
    remove.AX = 0x3826;
    remove.BX = 7;
    system().far_call(entry, &remove);
    // The refused unload left the carry set, so it is cleared to keep the old answer from being
    // read as the new one.
    unload.Flags = 0;
    system().far_call(system().api_entry(winsim::kVxdldrDeviceId), &unload);
    EXPECT_EQ(unload.Flags & tvds::kCarryFlag, 0);
    EXPECT_EQ(system().load_count("Tvds6360.vxd"), 0);
    EXPECT_EQ(system().api_entry(tvds::TVDS_DEVICE_ID), 0u);
}

}  // namespace
}  // namespace tvds_test
