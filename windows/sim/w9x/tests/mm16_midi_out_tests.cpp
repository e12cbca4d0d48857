// TVMM6360's MIDI out: the packets it writes into the unit's ring (written
// here by hand from the USB-MIDI code index numbers), the request queue
// against submits from interrupt time, and a ring that never drains.
#include <algorithm>
#include <cstring>
#include <deque>

#include "windows/mme/mm16_midi_out.h"
#include "windows/sim/nt/low_arena.h"
#include "windows/sim/w9x/tests/mm16_test.h"

namespace mm16_test {
namespace {

using namespace mm16;

using Packet = std::vector<uint8_t>;

// Opens a MIDI-out instance through MODM_OPEN and plays the kernel's side of the unit's ring.
// data() and long_data() submit messages as MMSYSTEM would, and packets() takes what the driver
// wrote and empties the slots. TearDown closes the instance and expects success, so a test has to
// leave it in a state that can be closed.
class MidiOutTest : public Mm16Test {
  protected:
    void SetUp() override {
        plug();
        load();
        attach(7);
        winsim::LowBlock& desc = blocks_.emplace_back(14);
        MIDIOPENDESC d{};
        d.hMidi = 0x66;
        d.dwCallback = 0x00120034;
        d.dnDevNode = 7;
        // Built as a local and then copied, because the driver is given a far address and can only
        // reach memory from the low arena.
        std::memcpy(desc.data(), &d, sizeof d);
        winsim::LowBlock& out = blocks_.emplace_back(4);
        ASSERT_EQ(MODMESSAGE(0, MODM_OPEN, out.address(0), desc.address(0), 0x00030000), 0u);
        // The open writes the instance value through the far address it got as its third argument.
        // The later messages pass that value back in the same place.
        std::memcpy(&instance_, out.data(), 4);
    }
    void TearDown() override {
        EXPECT_EQ(MODMESSAGE(0, MODM_CLOSE, instance_, 0, 0), 0u);
        detach(7);
        Mm16Test::TearDown();
    }
    MidiOutRing* ring() { return state().Devices[0].Ring; }
    uint32_t data(uint32_t word) { return MODMESSAGE(0, MODM_DATA, instance_, word, 0); }
    uint32_t long_data(const Packet& bytes, MIDIHDR16** out = nullptr) {
        winsim::LowBlock& block = blocks_.emplace_back(sizeof(MIDIHDR16) + bytes.size() + 1);
        auto* h = reinterpret_cast<MIDIHDR16*>(block.data());
        std::memcpy(block.data() + sizeof(MIDIHDR16), bytes.data(), bytes.size());
        h->lpData = block.address(sizeof(MIDIHDR16));
        h->dwBufferLength = static_cast<uint32_t>(bytes.size());
        // MHDR_INQUEUE is set beforehand, so that a test can see the driver clear it when it sets
        // MHDR_DONE.
        h->dwFlags = 2 | MHDR_INQUEUE;
        if (out) *out = h;
        return MODMESSAGE(0, MODM_LONGDATA, instance_, FarOf(h), sizeof(MIDIHDR16));
    }
    // The packets written since the last call.
    std::vector<Packet> packets() {
        std::vector<Packet> found;
        int end = ring()->WriteIndex;
        // Follows the driver's WriteIndex with the same wrap, so packets come out in the order
        // written even across the end of the ring.
        for (; read_ != end; read_ = (read_ + 1) % kMidiOutRingSlots) {
            found.push_back(Packet(ring()->Slots[read_], ring()->Slots[read_] + 4));
            // A slot whose byte 0 isn't zero counts as full. Left as it is, it would block the
            // driver when the write index came round again.
            std::memset(ring()->Slots[read_], 0, 4);  // as the kernel takes it
        }
        return found;
    }

    uint32_t instance_ = 0;
    std::deque<winsim::LowBlock> blocks_;  // stays where it is as it grows
    // The test's own read position. It has to move along with WriteIndex whenever a test sets that
    // by hand.
    int read_ = 0;
};

// A step: a short message, or a long one.
struct Step {
    // Status in the lowest byte, as MODM_DATA takes it: 0x00403C90 is 90 3C 40. If that byte is
    // below 0x80 the running status applies, so 0x0000403C after it gives the same note again.
    uint32_t word;
    Packet bytes;  // a long message when not empty
};

struct PackCase {
    const char* name;
    // Steps share one instance, so bytes left over from one carry into the next. With F0 7D, then
    // a clock, then 10 F7, the first two bytes wait for a third, the clock goes out at once, 10
    // completes F0 7D 10, and F7 follows alone under code 5.
    std::vector<Step> steps;
    // What the ring holds after the last step, in order. In the last case 3E is left pending by
    // the long message. The short message 0x00000040 drops it and takes 40 00 as its own data,
    // giving 80 40 00 and not 80 3E 40.
    std::vector<Packet> packets;
};

// clang-format off
const PackCase kPackCases[] = {
    {"note on", {{0x00403C90, {}}}, {{0x09, 0x90, 0x3C, 0x40}}},
    {"running status", {{0x00403C90, {}}, {0x0000403C, {}}}, {{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3C, 0x40}}},
    {"program change", {{0x000010C5, {}}}, {{0x0C, 0xC5, 0x10, 0x00}}},
    {"pitch bend", {{0x00402AE3, {}}}, {{0x0E, 0xE3, 0x2A, 0x40}}},
    {"song position", {{0x000201F2, {}}}, {{0x03, 0xF2, 0x01, 0x02}}},
    {"song select", {{0x000005F3, {}}}, {{0x02, 0xF3, 0x05, 0x00}}},
    {"tune request", {{0x000000F6, {}}}, {{0x05, 0xF6, 0x00, 0x00}}},
    {"clock", {{0x000000F8, {}}}, {{0x0F, 0xF8, 0x00, 0x00}}},
    {"a data byte with the high bit set drops the message and the running status",
     {{0x00803C90, {}}, {0x0000403C, {}}}, {}},
    {"system exclusive in one buffer", {{0, {0xF0, 0x7D, 0x10, 0x42, 0x12, 0xF7}}},
     {{0x04, 0xF0, 0x7D, 0x10}, {0x07, 0x42, 0x12, 0xF7}}},
    {"an F0 alone", {{0, {0xF0, 0xF7}}}, {{0x06, 0xF0, 0xF7, 0x00}}},
    {"a clock inside system exclusive leaves it open",
     {{0, {0xF0, 0x7D}}, {0x000000F8, {}}, {0, {0x10, 0xF7}}},
     {{0x0F, 0xF8, 0x00, 0x00}, {0x04, 0xF0, 0x7D, 0x10}, {0x05, 0xF7, 0x00, 0x00}}},
    {"a real-time byte inside a buffer", {{0, {0xF0, 0x01, 0xFE, 0x02, 0x03, 0xF7}}},
     {{0x0F, 0xFE, 0x00, 0x00}, {0x04, 0xF0, 0x01, 0x02}, {0x06, 0x03, 0xF7, 0x00}}},
    {"the next status of a short message ends an open system exclusive",
     {{0, {0xF0, 0x01}}, {0x00403C90, {}}}, {{0x07, 0xF0, 0x01, 0xF7}, {0x09, 0x90, 0x3C, 0x40}}},
    {"running status across a long message", {{0x00403C90, {}}, {0, {0x3E, 0x41}}},
     {{0x09, 0x90, 0x3C, 0x40}, {0x09, 0x90, 0x3E, 0x41}}},
    {"a short message after a long one's pending byte takes its own two data bytes",
     {{0, {0x80, 0x3C, 0x00, 0x3E}}, {0x00000040, {}}}, {{0x08, 0x80, 0x3C, 0x00}, {0x08, 0x80, 0x40, 0x00}}},
};
// clang-format on

class PackTest : public MidiOutTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackTest, WritesThePackets) {
    for (const Step& step : GetParam().steps) {
        // A dropped message also returns 0, so the case with a bad data byte shows its effect only
        // in the empty packet list.
        EXPECT_EQ(step.bytes.empty() ? data(step.word) : long_data(step.bytes), 0u);
    }
    EXPECT_EQ(packets(), GetParam().packets);
}

INSTANTIATE_TEST_SUITE_P(Messages, PackTest, ::testing::ValuesIn(kPackCases), tvkd98_test::case_name<PackCase>);

TEST_F(MidiOutTest, ResetEndsSustainAndNotesOnEveryChannel) {
    data(0x00403C90);
    // Takes the note-on out of the ring, so the comparison below sees the reset's packets alone.
    packets();
    EXPECT_EQ(MODMESSAGE(0, MODM_RESET, instance_, 0, 0), 0u);
    std::vector<Packet> expected;
    // Controller 64 at 0 lifts the sustain pedal and 123 ends the notes. With both sent for each
    // of 16 channels, a reset costs 32 packets.
    for (uint8_t channel = 0; channel < 16; ++channel) {
        expected.push_back({0x0B, static_cast<uint8_t>(0xB0 + channel), 64, 0});
        expected.push_back({0x0B, static_cast<uint8_t>(0xB0 + channel), 123, 0});
    }
    EXPECT_EQ(packets(), expected);
    EXPECT_EQ(data(0x0000403C), 0u);
    EXPECT_TRUE(packets().empty()) << "no running status after a reset";
}

TEST_F(MidiOutTest, TheWriteIndexWrapsFrom10239) {
    ring()->WriteIndex = 10239;
    // Set together with WriteIndex. From 0, packets() would stop at index 1 with only the second
    // packet, because the first lies in slot 10239.
    read_ = 10239;
    data(0x00403C90);
    data(0x00403C80);
    EXPECT_EQ(ring()->WriteIndex, 1);
    EXPECT_EQ(packets(), (std::vector<Packet>{{0x09, 0x90, 0x3C, 0x40}, {0x08, 0x80, 0x3C, 0x40}}));
}

TEST_F(MidiOutTest, LongMessagesComeBackDoneAndPresenceIsProbed) {
    MIDIHDR16* h = nullptr;
    EXPECT_EQ(long_data({0xF0, 0xF7}, &h), 0u);
    EXPECT_EQ(h->dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
    // The open may have left callbacks of its own, so the checks look at the last one.
    ASSERT_FALSE(system().callbacks().empty());
    EXPECT_EQ(system().callbacks().back().message, MOM_DONE);
    EXPECT_EQ(system().callbacks().back().param1, FarOf(h));
    EXPECT_EQ(MODMESSAGE(0, TVMM_MODM_QUERY_PRESENT, instance_, 0, 0), 9u);
    EXPECT_EQ(MODMESSAGE(0, TVMM_MODM_IS_PRESENT, instance_, 0, 0), 1u);
    EXPECT_EQ(MODMESSAGE(0, MODM_PREPARE, instance_, 0, 0), MMSYSERR_NOTSUPPORTED);
}

TEST_F(MidiOutTest, SubmitsFromInterruptTimeRunOnceWholeAndInQueueOrder) {
    // A long system-exclusive message whose every re-enable of the interrupt
    // flag brings a note-on from interrupt time.
    Packet sysex = {0xF0};
    for (uint8_t i = 0; i < 30; ++i) sysex.push_back(i);
    sysex.push_back(0xF7);
    std::vector<uint32_t> results;
    for (int k = 1; k <= 60; ++k) {
        system().inject_at_reenable(k, [this, k, &results] {
            // The note number is k, which ties each packet to the re-enable that caused it. It
            // stays at 60 or below, within the range of a data byte.
            results.push_back(data(0x00400090 | static_cast<uint32_t>(k) << 8));
        });
    }
    EXPECT_EQ(long_data(sysex), 0u);
    std::vector<Packet> got = packets();
    std::vector<Packet> expected;  // F0 00 01 | 02 03 04 | ... | 1D F7
    size_t at = 0;
    // The 32 bytes make ten packets of three under code 4, and the two bytes left, 1D F7, go out
    // under code 6. The loop stops at 30, where 30 + 3 is no longer below 32.
    for (; at + 3 < sysex.size(); at += 3) expected.push_back({0x04, sysex[at], sysex[at + 1], sysex[at + 2]});
    expected.push_back({0x06, sysex[at], 0xF7, 0x00});
    // The system-exclusive packets as one run, whole; the note-ons around it
    // each once, in the order they came.
    auto run = std::search(got.begin(), got.end(), expected.begin(), expected.end());
    ASSERT_NE(run, got.end());
    std::vector<Packet> notes(got.begin(), run);
    notes.insert(notes.end(), run + static_cast<long>(expected.size()), got.end());
    ASSERT_EQ(notes.size(), results.size());
    // The notes before and after the run are joined and must count 1, 2, 3 and so on. A lost,
    // doubled or reordered submit would shift the numbers.
    for (size_t i = 0; i < notes.size(); ++i) {
        EXPECT_EQ(notes[i], (Packet{0x09, 0x90, static_cast<uint8_t>(i + 1), 0x40})) << i;
        EXPECT_EQ(results[i], 0u);
    }
    // Guards against a test that passes without testing: with few injected submits there would be
    // hardly any interleaving to check.
    EXPECT_GT(results.size(), 10u);
}

TEST_F(MidiOutTest, MoreSubmitsAtOnceThanTheQueueHoldsAreRefused) {
    std::vector<uint32_t> results;
    // All 1100 come in at one re-enable, while the outer note-on is still being handled. Nothing
    // leaves the queue in the meantime, so its capacity decides how many are accepted.
    system().inject_at_reenable(1, [this, &results] {
        for (int i = 0; i < 1100; ++i) results.push_back(data(0x000000F8));
    });
    EXPECT_EQ(data(0x00403C90), 0u);
    ASSERT_EQ(results.size(), 1100u);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0u), 1023);
    EXPECT_EQ(std::count(results.begin(), results.end(), MIDIERR_NOTREADY), 1100 - 1023);
    // The accepted submits are written before the outer call returns, since nothing else runs here
    // that could write them. With the note-on itself that makes 1024 packets.
    EXPECT_EQ(packets().size(), 1u + 1023u);
}

TEST_F(MidiOutTest, ARingThatNeverDrainsCostsAtMostTwentyMillisecondsAndNoneInTheTick) {
    // A code in byte 0 makes every slot look like a packet that the kernel hasn't taken yet, so
    // the driver finds no room wherever it writes.
    for (int i = 0; i < kMidiOutRingSlots; ++i) ring()->Slots[i][0] = 0x0F;
    uint32_t before = system().time_get_time();
    EXPECT_EQ(data(0x00403C90), MIDIERR_NOTREADY);
    uint32_t waited = system().time_get_time() - before;
    EXPECT_GE(waited, 20u);
    EXPECT_LE(waited, 21u);
    // A long message: the rest dropped without more waiting, the header done.
    before = system().time_get_time();
    MIDIHDR16* h = nullptr;
    EXPECT_EQ(long_data({0xF0, 1, 2, 3, 4, 5, 6, 0xF7}, &h), MIDIERR_NOTREADY);
    // The eight bytes need three packets. The limit of 21 ms for all of them shows that the wait
    // is spent once per message and not once per packet.
    EXPECT_LE(system().time_get_time() - before, 21u);
    // The header comes back even though its data was dropped. Otherwise the application would wait
    // for a buffer that the driver no longer works on.
    EXPECT_EQ(h->dwFlags & MHDR_DONE, MHDR_DONE);
    EXPECT_EQ(system().callbacks().back().message, MOM_DONE);
    // Inside the service tick nothing waits.
    state().InServiceTick = true;
    before = system().time_get_time();
    EXPECT_EQ(data(0x00403C90), MIDIERR_NOTREADY);
    // Exactly equal, not merely under the limit: a wait inside the tick would hold up the very
    // code that runs on it.
    EXPECT_EQ(system().time_get_time(), before);
    state().InServiceTick = false;
    for (int i = 0; i < kMidiOutRingSlots; ++i) ring()->Slots[i][0] = 0;
    EXPECT_EQ(data(0x00403C90), 0u) << "room again";
}

}  // namespace
}  // namespace mm16_test
