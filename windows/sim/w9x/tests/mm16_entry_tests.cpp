// TVMM6360's link to the VxD and its unit table: message sequences through the
// four entries and DRIVERPROC, against what the stand-ins recorded.
#include <cstring>

#include "windows/kernel/tvkd_ioctl.h"
#include "windows/kernel/w98/tests/sixteen_bit_side.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/w9x/tests/mm16_test.h"

namespace mm16_test {
namespace {

using namespace mm16;

// Walks one VxdLink through its states: unloaded, loaded, loaded again, unloaded, unloaded again.
// The second load must find the entry already there, and the second unload must leave the load
// count at 0 and not take it below.
TEST_F(Mm16Test, TheLinkLoadsOnceUnloadsOnceAndCallsNothingWhileUnloaded) {
    plug();
    load();
    VxdLink& link = state().Link;
    EXPECT_EQ(VxdCall(0x3023, 0, 0, 0, 0, &link), 0u) << "not loaded: no call";
    // A result of 0 alone could have come from the VxD. The empty call record shows that VxdCall
    // returned before it reached an entry.
    EXPECT_TRUE(system().api_calls().empty());
    EXPECT_EQ(LoadTvdsVxd(&link), 1);
    FarProc entry = link.Tvds;
    EXPECT_EQ(LoadTvdsVxd(&link), 1);
    EXPECT_EQ(link.Tvds, entry);
    EXPECT_EQ(system().load_requests("Tvds6360.vxd"), 1);
    // Sub-index 1 and unit 2: CX 0x1002, around the call one FPU save.
    int saves = system().fpu_saves();
    // The two dwords travel split into register pairs, high word first: 0x00120034 goes out as DX
    // 0x0012 and BX 0x0034, 0x00560078 as DI 0x0056 and SI 0x0078. CX packs the sub-index above
    // the unit, 1 << 12 | 2 = 0x1002.
    VxdCall(0x3800, 1, 2, 0x00120034, 0x00560078, &link);
    const winsim::ApiCall& call = system().api_calls().back();
    EXPECT_EQ(call.in.CX, 0x1002);
    EXPECT_EQ(call.in.DX, 0x0012);
    EXPECT_EQ(call.in.BX, 0x0034);
    EXPECT_EQ(call.in.DI, 0x0056);
    EXPECT_EQ(call.in.SI, 0x0078);
    EXPECT_EQ(system().fpu_saves(), saves + 1);
    EXPECT_EQ(UnloadTvdsVxd(&link), 0);
    EXPECT_EQ(UnloadTvdsVxd(&link), 0);
    EXPECT_EQ(system().load_count("Tvds6360.vxd"), 0);
    // Compared by count because the call made while loaded is still in the record. An unchanged
    // size proves that the link went quiet again after the unload.
    size_t calls = system().api_calls().size();
    EXPECT_EQ(VxdCall(0x3023, 0, 0, 0, 0, &link), 0u);
    EXPECT_EQ(system().api_calls().size(), calls);
}

TEST_F(Mm16Test, WithoutVxdldrOrWithARefusedLoadTheLinkStaysUnloaded) {
    load();
    system().remove_vxdldr();
    // With no loader to ask, the load answers 0 and leaves the entry at 0, so callers have both
    // the result and the link to go by.
    EXPECT_EQ(LoadTvdsVxd(&state().Link), 0);
    EXPECT_EQ(state().Link.Tvds, 0u);
}

TEST_F(Mm16Test, AFailedVxdLoadIsNotReportedAtInit) {
    plug();
    load();
    system().fail_vxd_load("Tvds6360.vxd");
    // Init succeeds although the link stayed down. Code that runs after a successful DRVM_INIT
    // therefore can't assume a loaded VxD. It can still use VxdCall, which answers 0 on an
    // unloaded link.
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 7), 0u);
    EXPECT_EQ(state().Link.Tvds, 0u);
    EXPECT_EQ(WODMESSAGE(0, DRVM_EXIT, 0, 0, 7), 0u);
}

// Wave and MIDI each send their own DRVM_INIT for the same devnode, and both land on one entry
// with a count. Only the first init allocates and only the last exit frees, whichever of the entry
// points they come through.
TEST_F(Mm16Test, TwoInitsNeedTwoExitsAndTheSecondAllocatesNoRing) {
    plug();
    load();
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 7), 0u);
    MmUnitEntry& entry = state().Entries[0];
    MidiOutRing* ring = state().Devices[0].Ring;
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(entry.Current, &state().Devices[0]);
    // Taken after the first init, so the ring is included. The second init must leave the number
    // as it is, and the last exit must bring it down by exactly one, the ring.
    size_t globals = system().global_blocks();
    EXPECT_EQ(MODMESSAGE(0, DRVM_INIT, 0, 0, 7), 0u);
    EXPECT_EQ(system().global_blocks(), globals);
    EXPECT_EQ(state().Devices[0].Ring, ring);
    EXPECT_EQ(entry.InitCount, 2);
    EXPECT_EQ(WODMESSAGE(0, DRVM_EXIT, 0, 0, 7), 0u);
    EXPECT_NE(entry.Current, nullptr);
    EXPECT_EQ(system().load_count("Tvds6360.vxd"), 1);
    // Empties the record so that the requests read after the next exit are that exit's alone.
    system().take_requests();
    EXPECT_EQ(MODMESSAGE(0, DRVM_EXIT, 0, 0, 7), 0u);
    EXPECT_EQ(entry.Current, nullptr);
    EXPECT_EQ(entry.Devnode, 0u);
    EXPECT_EQ(state().Devices[0].Ring, nullptr);
    EXPECT_EQ(system().global_blocks(), globals - 1);
    EXPECT_EQ(system().load_count("Tvds6360.vxd"), 0) << "no entry holds a devnode";
    // The last exit told the kernel to forget the ring.
    std::vector<winsim::KernelRequest> sent = system().take_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].code, TVKD_IOCTL_MIDI_OUT_NOP);
    // The entry gave up its devnode at the last exit, so a third exit finds nothing to count down
    // and is refused.
    EXPECT_EQ(MODMESSAGE(0, DRVM_EXIT, 0, 0, 7), MMSYSERR_INVALHANDLE);
}

TEST_F(Mm16Test, AFailedFirstInitGivesBackWhatItTookAndARetryIsAFirstInit) {
    plug();
    load();
    // The VxD's file name is the first global block, the ring the second.
    system().fail_global(2);
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 7), MMSYSERR_NOMEM);
    MmUnitEntry& entry = state().Entries[0];
    // All three fields have to be back at their free values. Had InitCount stayed at 1, the retry
    // would count as a second init, which allocates no ring, and the unit would run without one.
    EXPECT_EQ(entry.Devnode, 0u);
    EXPECT_EQ(entry.InitCount, 0);
    EXPECT_EQ(entry.Current, nullptr);
    EXPECT_EQ(system().load_count("Tvds6360.vxd"), 0);
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 7), 0u);
    EXPECT_NE(state().Devices[0].Ring, nullptr);
    EXPECT_EQ(WODMESSAGE(0, DRVM_EXIT, 0, 0, 7), 0u);
}

// A free entry is marked by Devnode 0, so 0 can't serve as a devnode. Devnodes 1 to 4 fill the
// table, and the fifth gets the same MMSYSERR_NOMEM as devnode 0.
TEST_F(Mm16Test, InitRefusesDevnodeZeroAndAFifthUnit) {
    load();
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 0), MMSYSERR_NOMEM);
    for (uint32_t devnode = 1; devnode <= 4; ++devnode) EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, devnode), 0u);
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 5), MMSYSERR_NOMEM);
    // The refused devnode left no trace in the table: enabling it fails as for one that was not
    // seen before. The four exits below then show that the refusal disturbed none of the entries
    // in use.
    EXPECT_EQ(WODMESSAGE(0, DRVM_ENABLE, 0, 0, 5), MMSYSERR_INVALHANDLE);
    for (uint32_t devnode = 1; devnode <= 4; ++devnode) EXPECT_EQ(WODMESSAGE(0, DRVM_EXIT, 0, 0, devnode), 0u);
}

TEST_F(Mm16Test, GetNumDevsAnswersOneOnlyForAnEnabledDevnode) {
    plug();
    load();
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 7), 0u);
    // The devnode's place depends on the message. The DRVM messages carry it in the last
    // parameter, the GETNUMDEVS messages in the one before.
    EXPECT_EQ(WODMESSAGE(0, WODM_GETNUMDEVS, 0, 7, 0), 0u) << "initialised, not enabled";
    EXPECT_EQ(WODMESSAGE(0, DRVM_ENABLE, 0, 0, 7), 0u);
    struct Kinds {
        uint32_t (*entry)(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t);
        uint16_t message;
    };
    // Enabling went through WODMESSAGE alone, yet all four kinds must answer 1 for devnode 7,
    // since they share the unit table. Devnode 8 is in no entry and gets 0 from each.
    for (Kinds k : {Kinds{WODMESSAGE, WODM_GETNUMDEVS}, Kinds{WIDMESSAGE, WIDM_GETNUMDEVS},
                    Kinds{MODMESSAGE, MODM_GETNUMDEVS}, Kinds{MIDMESSAGE, MIDM_GETNUMDEVS}}) {
        EXPECT_EQ(k.entry(0, k.message, 0, 7, 0), 1u) << k.message;
        EXPECT_EQ(k.entry(0, k.message, 0, 8, 0), 0u) << k.message;
    }
    EXPECT_EQ(WODMESSAGE(0, DRVM_DISABLE, 0, 0, 7), 0u);
    EXPECT_EQ(WODMESSAGE(0, WODM_GETNUMDEVS, 0, 7, 0), 0u);
    // Disable takes the unit index away but not the entry, which stays initialised until the
    // DRVM_EXIT that follows.
    EXPECT_EQ(state().Entries[0].UnitIndex, -1);
    EXPECT_EQ(WODMESSAGE(0, DRVM_EXIT, 0, 0, 7), 0u);
}

// The caps of each kind: size, product id and the fields after the name.
struct CapsCase {
    const char* name;
    uint32_t (*entry)(uint16_t, uint16_t, uint32_t, uint32_t, uint32_t);
    uint16_t message;
    // The whole record: 38 bytes shared by the four kinds, then rest. For MIDI out that is 38 + 12
    // = 50, for wave in 38 + 6 = 44. A change to one needs the other changed with it.
    uint32_t size;
    uint16_t product;
    // Little-endian, as the record lies in memory: the wave kinds' 0x00, 0x0F, 0, 0 is the dword
    // 0x00000F00. The name field takes bytes 6 to 37, which is why these start at 38.
    std::vector<uint8_t> rest;  // from byte 38
};

// clang-format off
const CapsCase kCaps[] = {
    {"MIDI out", MODMESSAGE, MODM_GETDEVCAPS, 50, 340, {1, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0}},
    {"MIDI in", MIDMESSAGE, MIDM_GETDEVCAPS, 42, 341, {0, 0, 0, 0}},
    {"wave out", WODMESSAGE, WODM_GETDEVCAPS, 48, 342, {0x00, 0x0F, 0, 0, 2, 0, 0x20, 0, 0, 0}},
    {"wave in", WIDMESSAGE, WIDM_GETDEVCAPS, 44, 343, {0x00, 0x0F, 0, 0, 2, 0}},
};
// clang-format on

class CapsTest : public Mm16Test, public ::testing::WithParamInterface<CapsCase> {
  protected:
    // The caps into a block larger than the record, its bytes after it
    // untouched; the result.
    uint32_t caps(uint32_t devnode, uint32_t size, std::vector<uint8_t>* out) {
        // 80 bytes leave room behind the longest record, which has 50. The 0xEE fill lets a test
        // tell written bytes from untouched ones, and it is renewed on each call.
        winsim::LowBlock block(80);
        std::memset(block.data(), 0xEE, 80);
        // The caps message doesn't take the buffer directly. Its first parameter points to this
        // pair, the size at byte 0 and the far address at byte 4, and the devnode goes in the
        // second.
        winsim::LowBlock ex(8);
        uint32_t far = block.address(0);
        std::memcpy(ex.data(), &size, 4);
        std::memcpy(ex.data() + 4, &far, 4);
        uint32_t result = GetParam().entry(0, GetParam().message, 0, ex.address(0), devnode);
        out->assign(block.data(), block.data() + 80);
        return result;
    }
};

TEST_P(CapsTest, TheRecordNamesTheUnitAndAnUnknownDevnodeStillFillsIt) {
    const CapsCase& c = GetParam();
    plug(2);
    load();
    attach(7);
    attach(9);  // unit index 1
    std::vector<uint8_t> bytes;
    // The low word of 0x10000 is 0, so a size cut to 16 bits would copy nothing and the checks
    // below would read 0xEE. The record must be filled even though the result is an error.
    EXPECT_EQ(caps(0x55, 0x10000, &bytes), MMSYSERR_INVALHANDLE) << "an unknown devnode";
    uint16_t mid, pid, version;
    std::memcpy(&mid, &bytes[0], 2);
    std::memcpy(&pid, &bytes[2], 2);
    std::memcpy(&version, &bytes[4], 2);
    EXPECT_EQ(mid, 0x01A4);
    EXPECT_EQ(pid, c.product);
    EXPECT_EQ(version, 0x0503);
    EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[6]), "Tavrel Q-FORMA NQ");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 38, bytes.begin() + c.size), c.rest);
    EXPECT_EQ(bytes[c.size], 0xEE) << "nothing past the record";
    // Devnode 9 was attached second and has index 1. The name shows the index plus one, and the
    // first unit goes without a number.
    EXPECT_EQ(caps(9, c.size, &bytes), 0u);
    EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[6]), "Tavrel Q-FORMA NQ (2)");
    // Four bytes cover just the manufacturer and product ids, so the version at byte 4 must keep
    // its fill.
    EXPECT_EQ(caps(7, 4, &bytes), 0u);
    EXPECT_EQ(bytes[4], 0xEE) << "only the size asked";
    detach(9);
    detach(7);
}

INSTANTIATE_TEST_SUITE_P(Kinds, CapsTest, ::testing::ValuesIn(kCaps),
                         tvkd98_test::case_name<CapsCase>);

TEST_F(Mm16Test, OpensOfAnUnknownDevnodeOrDeviceOneAreInvalidHandles) {
    plug();
    load();
    attach(7);
    // The devnode is the last dword of each open descriptor: byte 16 of 20 for wave, byte 10 of 14
    // for MIDI.
    winsim::LowBlock wave(20);
    uint32_t devnode = 7;
    std::memcpy(wave.data() + 16, &devnode, 4);
    // Devnode 7 is attached, so it is the device number 1 that gets this open refused. The MIDI
    // open below turns it round, with device 0 and an unknown devnode.
    EXPECT_EQ(WODMESSAGE(1, WODM_OPEN, 0, wave.address(0), 0), MMSYSERR_INVALHANDLE);
    winsim::LowBlock midi(14);
    devnode = 8;
    std::memcpy(midi.data() + 10, &devnode, 4);
    EXPECT_EQ(MODMESSAGE(0, MODM_OPEN, 0, midi.address(0), 0), MMSYSERR_INVALHANDLE);
    EXPECT_EQ(WODMESSAGE(0, 20, 0, 0, 0), MMSYSERR_INVALPARAM) << "an instance message without an instance";
    detach(7);
}

TEST_F(Mm16Test, DriverProcAnswersItsMessagesAndPassesTheRest) {
    load();
    // Counts through the messages by number, which works because DRV_LOAD to DRV_FREE are
    // consecutive.
    for (uint16_t message = DRV_LOAD; message <= DRV_FREE; ++message) EXPECT_EQ(DRIVERPROC(1, 2, message, 0, 0), 1u);
    EXPECT_EQ(DRIVERPROC(1, 2, DRV_QUERYCONFIGURE, 0, 0), 1u);
    EXPECT_EQ(DRIVERPROC(1, 2, DRV_INSTALL, 0, 0), 1u);
    EXPECT_EQ(DRIVERPROC(1, 2, DRV_REMOVE, 0, 0), 0u);
    EXPECT_EQ(DRIVERPROC(1, 2, 0x4000, 3, 4), 0u);
    // One recorded call means that everything before 0x4000 was answered in DRIVERPROC itself.
    // That includes DRV_REMOVE, whose 0 would otherwise look the same as a message passed on.
    ASSERT_EQ(system().def_calls().size(), 1u);
    EXPECT_EQ(system().def_calls()[0].message, 0x4000);
    EXPECT_EQ(system().def_calls()[0].param2, 4u);
    EXPECT_STREQ(kModuleDescription, "Tavrel Driver");
}

TEST_F(Mm16Test, ConfigureStartsTheSettingsProgramForTheUnitOrEntryZero) {
    plug(2);
    load();
    winsim::LowBlock info(16);
    auto configure = [&](uint32_t devnode) {
        // The devnode sits at byte 12 of the configure block, behind the fields that this test
        // leaves alone.
        std::memcpy(info.data() + 12, &devnode, 4);
        return DRIVERPROC(1, 2, DRV_CONFIGURE, 0, info.address(0));
    };
    EXPECT_EQ(configure(0x55), 0u) << "entry 0 not enabled";
    attach(7);
    attach(9);
    EXPECT_EQ(configure(9), 1u);
    EXPECT_EQ(configure(0x55), 1u) << "an unknown devnode: entry 0";
    EXPECT_EQ(configure(0), 1u);
    to_all(DRVM_DISABLE, 9);
    // Only an unknown devnode falls back to entry 0. A known but disabled one is refused, even
    // though entry 0 is enabled and could have served.
    EXPECT_EQ(configure(9), 0u) << "a disabled unit";
    std::vector<std::string> lines;
    for (const winsim::W9xSystem::Exec& exec : system().execs()) {
        EXPECT_EQ(exec.show, SW_SHOW);
        lines.push_back(exec.command);
    }
    // Five calls, three starts: the first and the last were refused and must not have run
    // anything. The number in the command is the unit index, so devnode 9 gives 1 and both
    // fallbacks give 0.
    EXPECT_EQ(lines, (std::vector<std::string>{"Tvcf6360.dat DrvConfig 1", "Tvcf6360.dat DrvConfig 0",
                                               "Tvcf6360.dat DrvConfig 0"}));
    // Unit 9 was disabled above, so only its exit is left to send.
    to_all(DRVM_EXIT, 9);
    detach(7);
}

TEST_F(Mm16Test, APowerSuspendRequestFailsWhileAUnitIsBusy) {
    plug();
    load();
    EXPECT_EQ(DRIVERPROC(1, 2, DRV_POWER, PWR_SUSPENDREQUEST, 0), PWR_OK) << "no unit";
    attach(7);
    EXPECT_EQ(DRIVERPROC(1, 2, DRV_POWER, PWR_SUSPENDREQUEST, 0), PWR_OK) << "idle";
    // A MIDI-out open keeps the unit busy.
    MmUnitDevice& device = state().Devices[0];
    // Opened below the message layer, with no instance involved: the unit's own open slot is
    // enough to make the suspend request fail.
    uint32_t slot = VxdMidiOutOpen(device, device.Ring);
    ASSERT_TRUE(IsSlot(slot));
    EXPECT_EQ(DRIVERPROC(1, 2, DRV_POWER, PWR_SUSPENDREQUEST, 0), PWR_FAIL);
    // Sent while the slot is still open, so the answer shows that only the suspend request looks
    // at whether a unit is busy.
    EXPECT_EQ(DRIVERPROC(1, 2, DRV_POWER, 2, 0), PWR_OK) << "another power message";
    VxdMidiOutClose(device, slot);
    detach(7);
}

TEST_F(Mm16Test, ThePeriodComesFromTheTimerCapsAndIsHeldUntilWep) {
    // Must come before load(), which reads the caps and begins the period.
    system().set_timer_caps(5, 10);
    load();
    EXPECT_EQ(state().Timer.Period, 5);
    // Two begins against one end leave one period held after the load. WEP supplies the end that
    // balances it.
    EXPECT_EQ(system().period_calls(), (std::vector<std::string>{"begin 5", "end 5", "begin 5"}));
    WEP(0);
    EXPECT_EQ(system().period_calls().back(), "end 5");
}

TEST_F(Mm16Test, ATimerRefusedKeepsThePeriodAndTheNextEnableTriesAgain) {
    plug();
    load();
    system().fail_timer_event();
    EXPECT_EQ(WODMESSAGE(0, DRVM_INIT, 0, 0, 7), 0u);
    // The enable reports success although no timer was started, so TimerId is the only sign of the
    // refusal. The period calls are unchanged: the refusal neither ended the period nor began
    // another.
    EXPECT_EQ(WODMESSAGE(0, DRVM_ENABLE, 0, 0, 7), 0u);
    EXPECT_EQ(state().Timer.TimerId, 0);
    EXPECT_EQ(system().period_calls(), (std::vector<std::string>{"begin 1", "end 1", "begin 1"}));
    EXPECT_EQ(WODMESSAGE(0, DRVM_ENABLE, 0, 0, 7), 0u);
    EXPECT_NE(state().Timer.TimerId, 0);
    EXPECT_EQ(system().timers_running(), 1u);
    // Both enables count, the one without a timer included, so it takes two disables to stop the
    // timer.
    EXPECT_EQ(WODMESSAGE(0, DRVM_DISABLE, 0, 0, 7), 0u);
    EXPECT_NE(system().timers_running(), 0u) << "enabled once more";
    EXPECT_EQ(WODMESSAGE(0, DRVM_DISABLE, 0, 0, 7), 0u);
    EXPECT_EQ(system().timers_running(), 0u);
    EXPECT_EQ(WODMESSAGE(0, DRVM_EXIT, 0, 0, 7), 0u);
    // WEP (in TearDown) ends the period once; the balance check holds.
}

TEST_F(Mm16Test, WithoutTimerCapsNoPeriodIsHeldAndTheTimerAsksForOneMillisecond) {
    plug();
    system().fail_timer_caps();
    load();
    // Period 0 stands for no period held, and WEP must then end nothing. An end without its begin
    // would break the balance of the calls.
    EXPECT_EQ(state().Timer.Period, 0);
    EXPECT_TRUE(system().period_calls().empty());
    attach(7);
    EXPECT_EQ(system().timer_delays(), std::vector<uint16_t>{1});
    EXPECT_NE(state().Timer.TimerId, 0);
    detach(7);
    WEP(0);
    EXPECT_TRUE(system().period_calls().empty());
}

}  // namespace
}  // namespace mm16_test
