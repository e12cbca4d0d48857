// TVMM6360's MIDI in: the parse of received packets by code index, system
// exclusive across buffers and its endings, buffers, stop and the opens. The
// test stores packets into the receive buffer as the kernel would.
#include <cstring>
#include <deque>

#include "windows/mme/mm16_midi_in.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/w9x/tests/mm16_test.h"

namespace mm16_test {
namespace {

using namespace mm16;

// Runs a MIDI-in instance with the test in the kernel's place: receive() stores packets and drains
// them, add() queues buffers through MIDM_ADDBUFFER, and calls() reads back what the callback was
// given. The instance is constructed in the fixture's own memory, because the simulated kernel
// refuses MIDM_OPEN here, as the last test shows.
class MidiInTest : public Mm16Test {
  protected:
    void SetUp() override {
        plug();
        load();
        attach(7);
        // An instance as an open makes it, running, with a function callback.
        m_ = ConstructMidiInInstance(memory_.data());
        m_->OpenFlags = 0x00030000;
        m_->Slot = 0xFFFFFFFFu;
        m_->Port = &state().Devices[0].MidiIn;
        // Started through the real message, so that the tests begin with the running state that
        // MIDM_START sets up.
        EXPECT_EQ(MIDMESSAGE(0, MIDM_START, FarOf(m_), 0, 0), 0u);
        system().take_requests();
    }
    void TearDown() override {
        // The unit is detached while the driver is still loaded; the base TearDown runs WEP.
        detach(7);
        Mm16Test::TearDown();
    }
    // Packets stored as the kernel stores them, then drained as a tick does.
    void receive(const std::vector<std::vector<uint8_t>>& packets) {
        for (const auto& p : packets) {
            int16_t at = m_->Receive.WriteIndex;
            // The data bytes go in before byte 0, because a byte 0 other than zero marks the slot
            // as filled. The release store keeps that order visible to the reader, which could
            // otherwise take the new code with the old slot's data.
            std::memcpy(&m_->Receive.Slots[at][1], &p[1], 3);
            __atomic_store_n(&m_->Receive.Slots[at][0], p[0], __ATOMIC_RELEASE);
            m_->Receive.WriteIndex = static_cast<int16_t>((at + 1) % kMidiInReceiveSlots);
        }
        m_->Drain();
    }
    MIDIHDR16* add(uint32_t length, uint32_t* result = nullptr, uint32_t flags = MHDR_PREPARED) {
        // Header and data share one block, with lpData pointing just behind the header. The block
        // has to outlive the call, since the driver keeps the header queued until it is filled,
        // stopped or reset.
        winsim::LowBlock& block = blocks_.emplace_back(sizeof(MIDIHDR16) + length + 4);
        auto* h = reinterpret_cast<MIDIHDR16*>(block.data());
        h->lpData = block.address(sizeof(MIDIHDR16));
        h->dwBufferLength = length;
        h->dwFlags = flags;
        uint32_t r = MIDMESSAGE(0, MIDM_ADDBUFFER, FarOf(m_), FarOf(h), sizeof(MIDIHDR16));
        if (result) *result = r;
        return h;
    }
    // The callbacks since the last call, as "MESSAGE P1 P2".
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const winsim::W9xSystem::Callback& c : system().callbacks()) {
            // A note-on at 250 ms reads "3C3 403C90 250": message and first parameter in hex, the
            // time in decimal.
            char line[64];
            std::snprintf(line, sizeof line, "%03X %X %u", c.message, c.param1, c.param2);
            out.push_back(line);
        }
        // Clearing makes each call report only what is new, so a test can check one step at a
        // time.
        system().clear_callbacks();
        return out;
    }
    std::string recorded(const MIDIHDR16* h) {
        std::string hex;
        const uint8_t* data = FarPointer<const uint8_t>(h->lpData);
        // Goes by dwBytesRecorded and not by the buffer length, so a partly filled buffer shows
        // only what the driver claims to have written.
        for (uint32_t i = 0; i < h->dwBytesRecorded; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02X", data[i]);
            hex += two;
        }
        return hex;
    }

    winsim::LowBlock memory_{MidiInInstanceBytes};
    MidiInInstance* m_ = nullptr;
    // A deque, because growing at the end leaves the existing blocks in place. Headers returned by
    // add() and the far addresses queued in the driver stay valid.
    std::deque<winsim::LowBlock> blocks_;
};

struct ParseCase {
    const char* name;
    // Byte 0 holds the cable in its high nibble and the code index in the low one: 0x39 is cable 3
    // with code 9, and parses just as 0x09 does.
    std::vector<uint8_t> packet;
    // The status is the lowest byte and the data bytes follow above it: 90 3C 40 becomes 0x403C90.
    // 64 bits wide, so that -1 can't collide with a message.
    int64_t message;  // -1: dropped
};

// clang-format off
const ParseCase kParseCases[] = {
    {"note on", {0x09, 0x90, 0x3C, 0x40}, 0x403C90},
    {"note on on cable 3", {0x39, 0x90, 0x3C, 0x40}, 0x403C90},
    {"note on with a data byte above 7F", {0x09, 0x90, 0x80, 0x40}, -1},
    {"note on under the note-off code", {0x08, 0x90, 0x3C, 0x40}, -1},
    {"control change", {0x0B, 0xB1, 0x07, 0x64}, 0x6407B1},
    {"pitch bend", {0x0E, 0xE0, 0x00, 0x40}, 0x4000E0},
    {"program change", {0x0C, 0xC2, 0x05, 0x00}, 0x05C2},
    {"program change above 7F", {0x0C, 0xC2, 0x85, 0x00}, -1},
    {"channel pressure", {0x0D, 0xD0, 0x10, 0x00}, 0x10D0},
    {"song select", {0x02, 0xF3, 0x04, 0x00}, 0x04F3},
    {"two-byte code with another status", {0x02, 0xF2, 0x04, 0x00}, -1},
    {"song position", {0x03, 0xF2, 0x01, 0x02}, 0x0201F2},
    {"song position above 7F", {0x03, 0xF2, 0x81, 0x02}, -1},
    {"tune request", {0x05, 0xF6, 0x00, 0x00}, 0xF6},
    {"clock", {0x0F, 0xF8, 0x00, 0x00}, 0xF8},
    {"single byte F6", {0x0F, 0xF6, 0x00, 0x00}, 0xF6},
    {"single byte F4", {0x0F, 0xF4, 0x00, 0x00}, -1},
    {"code 0", {0x00, 0x90, 0x3C, 0x40}, -1},
    {"code 1", {0x01, 0x90, 0x3C, 0x40}, -1},
};
// clang-format on

class ParseTest : public MidiInTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, APacketGivesItsShortMessageOrNothing) {
    const ParseCase& c = GetParam();
    system().advance_ms(250);
    receive({c.packet});
    // Stays empty for a dropped packet, so those cases also prove that no callback of another kind
    // was made.
    std::vector<std::string> expected;
    if (c.message >= 0) {
        char line[64];
        std::snprintf(line, sizeof line, "3C3 %X 250", static_cast<unsigned>(c.message));
        expected.push_back(line);
    }
    EXPECT_EQ(calls(), expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, ParseTest, ::testing::ValuesIn(kParseCases), tvkd98_test::case_name<ParseCase>);

TEST_F(MidiInTest, SystemExclusiveFillsBuffersInOrderWithTheTimeOfItsF0) {
    // Nine bytes come in and the buffers hold four each, so they fill as 4, 4 and 1. The last goes
    // back early because F7 ends the message.
    MIDIHDR16* h[3] = {add(4), add(4), add(4)};
    system().advance_ms(30);
    receive({{0x04, 0xF0, 0x01, 0x02}});
    // The remaining packets arrive at 35 ms, yet all three buffers must carry 30, the time at
    // which the F0 came.
    system().advance_ms(5);
    receive({{0x04, 0x03, 0x04, 0x05}, {0x07, 0x06, 0x07, 0xF7}});
    EXPECT_EQ(recorded(h[0]), "F0010203");
    EXPECT_EQ(recorded(h[1]), "04050607");
    EXPECT_EQ(recorded(h[2]), "F7");
    char a[3][64];
    for (int i = 0; i < 3; ++i) std::snprintf(a[i], sizeof a[i], "3C4 %X 30", FarOf(h[i]));
    EXPECT_EQ(calls(), (std::vector<std::string>{a[0], a[1], a[2]}));
    EXPECT_EQ(h[0]->dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
}

TEST_F(MidiInTest, SystemExclusiveEndsAtAnEndingPacketTheNextF0AndStop) {
    MIDIHDR16* h[4] = {add(16), add(16), add(16), add(16)};
    // Code 5 ends the message with a single byte, here 03 and not F7. The buffer comes back with
    // F0010203 as MIM_LONGERROR, where a proper end gives MIM_LONGDATA.
    receive({{0x04, 0xF0, 0x01, 0x02}, {0x05, 0x03, 0x00, 0x00}});  // ends without F7
    receive({{0x06, 0xF0, 0x09, 0x00}, {0x04, 0xF0, 0x0A, 0x0B}});  // F0 09 ends; a new F0
    // This F0 hands back the third buffer with F00A0B and opens the fourth with F00C0D, which
    // stays queued until the stop below.
    receive({{0x04, 0xF0, 0x0C, 0x0D}});                            // the next F0 cuts it short
    EXPECT_EQ(recorded(h[0]), "F0010203");
    EXPECT_EQ(recorded(h[1]), "F009");
    EXPECT_EQ(recorded(h[2]), "F00A0B");
    std::vector<std::string> got = calls();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].substr(0, 3), "3C6");
    EXPECT_EQ(got[1].substr(0, 3), "3C6");
    EXPECT_EQ(got[2].substr(0, 3), "3C6");
    // Packets that came since the last drain are dropped at stop; the partly
    // filled buffer comes back with MIM_LONGERROR.
    int16_t at = m_->Receive.WriteIndex;
    // Stored by hand and not through receive(), which would drain it at once. The packet is a
    // valid note-on, so a stop that parsed it would add a 3C3 callback to the single one expected.
    m_->Receive.Slots[at][1] = 0x90;
    m_->Receive.Slots[at][2] = 0x3C;
    m_->Receive.Slots[at][3] = 0x40;
    m_->Receive.Slots[at][0] = 0x09;
    m_->Receive.WriteIndex = static_cast<int16_t>(at + 1);
    EXPECT_EQ(MIDMESSAGE(0, MIDM_STOP, FarOf(m_), 0, 0), 0u);
    EXPECT_EQ(recorded(h[3]), "F00C0D");
    got = calls();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 3), "3C6");
    EXPECT_EQ(m_->Receive.Slots[at][0], 0) << "drained";
    EXPECT_EQ(m_->SysExStart, 0u);
    // A reset returns what is left with nothing recorded.
    MIDIHDR16* left = add(8);
    EXPECT_EQ(MIDMESSAGE(0, MIDM_RESET, FarOf(m_), 0, 0), 0u);
    EXPECT_EQ(left->dwBytesRecorded, 0u);
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(MidiInTest, BuffersMustBePreparedAndHoldAByte) {
    uint32_t result = 0;
    add(8, &result, 0);
    EXPECT_EQ(result, MIDIERR_UNPREPARED);
    add(0, &result);
    EXPECT_EQ(result, MMSYSERR_INVALPARAM);
    EXPECT_EQ(MIDMESSAGE(0, MIDM_ADDBUFFER, FarOf(m_), 0, 0), MMSYSERR_INVALPARAM);
    // None of the refused headers may have entered the queue, or the driver would later write
    // through them.
    EXPECT_EQ(m_->First, nullptr);
    // The not-supported answer is the usual one for this message: MMSYSTEM then prepares the
    // header itself.
    EXPECT_EQ(MIDMESSAGE(0, MIDM_PREPARE, FarOf(m_), 0, 0), MMSYSERR_NOTSUPPORTED);
    // Without a buffer system-exclusive data is lost; short messages still come.
    receive({{0x04, 0xF0, 0x01, 0x02}, {0x09, 0x90, 0x3C, 0x40}});
    // The one callback is the note-on. Losing the system exclusive must not cost the packet behind
    // it.
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(MidiInTest, AFifthOpenIsRefusedBeforeAnythingIsTakenAndARefusedOpenLeavesNothing) {
    winsim::LowBlock desc(14), out(4);
    uint32_t devnode = 7;
    std::memcpy(desc.data() + 10, &devnode, 4);
    size_t globals = system().global_blocks();
    // This kernel core refuses a MIDI-in client without an event: the open
    // fails as a refused one.
    EXPECT_EQ(MIDMESSAGE(0, MIDM_OPEN, out.address(0), desc.address(0), 0), MMSYSERR_NOMEM);
    // The open got as far as the kernel before it failed, so whatever it took on the way has to be
    // given back: no more global blocks than before and no open handle.
    EXPECT_EQ(system().global_blocks(), globals);
    EXPECT_EQ(system().open_handles(), 0u);
    MmUnitDevice& device = state().Devices[0];
    // Slots are marked by hand, since no open succeeds here to claim them. They are released at
    // the end so that the detach finds none in use.
    for (MidiInClientSlot& slot : device.MidiInClients) slot.InUse = 1;
    system().take_requests();
    EXPECT_EQ(MIDMESSAGE(0, MIDM_OPEN, out.address(0), desc.address(0), 0), MMSYSERR_ALLOCATED);
    // No request at all: the search for a free client slot must come before the first call to the
    // kernel, so there is nothing to undo.
    EXPECT_TRUE(system().take_requests().empty());
    EXPECT_EQ(system().global_blocks(), globals);
    for (MidiInClientSlot& slot : device.MidiInClients) slot.InUse = 0;
}

}  // namespace
}  // namespace mm16_test
