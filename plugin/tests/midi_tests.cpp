// Host note events as MIDI bytes, and the relay: its queue's limit, the held
// notes and their release, panic, and the stamps it hands to the port.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"
#include "plugin/midi.h"

namespace {

namespace midi = kwo_plugin::midi;
using kwo_engine::TimedMidi;
using midi::EventKind;
using midi::Message;

Message msg(uint8_t a, uint8_t b) { return {{a, b, 0}, 2}; }
Message msg(uint8_t a, uint8_t b, uint8_t c) { return {{a, b, c}, 3}; }

// An empty expected means that the event has no MIDI form and encode gives nothing for it.
struct EncodeCase {
    std::string name;
    midi::NoteEvent event;
    std::optional<Message> expected;
};

TEST(MidiEncode, EveryKindOfHostEvent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // clang-format off
    const std::vector<EncodeCase> cases = {
        {"note on",                  {EventKind::NoteOn, 3, 60, 1.0},            msg(0x93, 60, 127)},
        {"velocity 0.004 rounds up", {EventKind::NoteOn, 0, 60, 0.004},          msg(0x90, 60, 1)},
        {"velocity 0.0039 is 0, still a note on", {EventKind::NoteOn, 0, 60, 0.0039}, msg(0x90, 60, 0)},
        {"half rounds away from 0",  {EventKind::NoteOn, 0, 60, 0.5},            msg(0x90, 60, 64)},
        {"above 1 clamps",           {EventKind::NoteOn, 0, 60, 1.7},            msg(0x90, 60, 127)},
        {"negative clamps",          {EventKind::NoteOn, 0, 60, -0.3},           msg(0x90, 60, 0)},
        {"not a number gives 0",     {EventKind::NoteOn, 0, 60, nan},            msg(0x90, 60, 0)},
        {"note off",                 {EventKind::NoteOff, 15, 127, 0.25},        msg(0x8F, 127, 32)},
        {"channel's high bits",      {EventKind::NoteOff, 0x12, 1, 0.0},         msg(0x82, 1, 0)},
        {"poly pressure",            {EventKind::PolyPressure, 1, 64, 0.75},     msg(0xA1, 64, 95)},
        {"control change",           {EventKind::ControlChange, 2, 74, 0.1},     msg(0xB2, 74, 13)},
        {"program change",           {EventKind::ProgramChange, 4, 0, 0, 5},     msg(0xC4, 5)},
        {"program 130 is 2",         {EventKind::ProgramChange, 0, 0, 0, 130},   msg(0xC0, 2)},
        {"channel pressure",         {EventKind::ChannelPressure, 5, 9, 0.5},    msg(0xD5, 64)},
        {"pitch bend centre",        {EventKind::PitchBend, 0, 0, 0.5},          msg(0xE0, 0x00, 0x40)},
        {"pitch bend lowest",        {EventKind::PitchBend, 6, 0, -1.0},         msg(0xE6, 0x00, 0x00)},
        {"pitch bend highest",       {EventKind::PitchBend, 6, 0, 2.0},          msg(0xE6, 0x7F, 0x7F)},
        {"pitch bend 0.25",          {EventKind::PitchBend, 0, 0, 0.25},         msg(0xE0, 0x00, 0x20)},
        {"choke",                    {EventKind::Choke, 0, 60, 1.0},             std::nullopt},
        {"voice end",                {EventKind::VoiceEnd},                      std::nullopt},
        {"per-note modulation",      {EventKind::PerNoteModulation},             std::nullopt},
        {"automation",               {EventKind::Automation},                    std::nullopt},
        {"per-note volume",          {EventKind::PerNoteVolume},                 std::nullopt},
        {"per-note pan",             {EventKind::PerNotePan},                    std::nullopt},
        {"per-note tuning",          {EventKind::PerNoteTuning},                 std::nullopt},
        {"per-note vibrato",         {EventKind::PerNoteVibrato},                std::nullopt},
        {"per-note expression",      {EventKind::PerNoteExpression},             std::nullopt},
        {"per-note brightness",      {EventKind::PerNoteBrightness},             std::nullopt},
        {"SysEx",                    {EventKind::SysEx},                         std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(midi::encode(c.event), c.expected) << c.name;
}

// Casting a negative, not-a-number or too large double to an unsigned integer is undefined in C++,
// so to_frames has to deal with these before it converts: the first two give 0, the last the
// largest value. 47 host frames are 43.18 engine frames and lose the fraction.
TEST(MidiEncode, FramesTruncateAndSaturate) {
    const double ratio = 44'100.0 / 48'000.0;
    EXPECT_EQ(midi::to_frames(47, ratio), 43u);  // 43.18
    EXPECT_EQ(midi::to_frames(48'000, ratio), 44'100u);
    EXPECT_EQ(midi::to_frames(100, -1.0), 0u);
    EXPECT_EQ(midi::to_frames(100, std::numeric_limits<double>::quiet_NaN()), 0u);
    EXPECT_EQ(midi::to_frames(1e30, 1.0), std::numeric_limits<uint64_t>::max());
}

// A relay over a real port whose worker end the test drains.
class RelayTest : public ::testing::Test {
  protected:
    static constexpr uint64_t FILL = 4'096;

    // 40,000 entries are more than the relay's queue and a full sweep can hand over at once, so by
    // default the port refuses nothing here. shared is declared before p because the port is built
    // from it.
    explicit RelayTest(size_t midi_entries = 40'000)
        : p(kwo_engine::make_audio_port(16, shared, midi_entries)) {}

    // Plays the worker: it empties the port's ring, so that the next flush finds room again.
    std::vector<TimedMidi> drain() {
        std::vector<TimedMidi> out;
        while (auto m = p.midi.pop()) out.push_back(*m);
        return out;
    }
    void note(uint8_t status, unsigned key, uint8_t velocity, uint64_t time = 0) {
        const uint8_t bytes[3] = {status, uint8_t(key), velocity};
        relay.push(time, bytes);
    }
    static TimedMidi timed(uint64_t time, uint8_t a, uint8_t b, uint8_t c) { return {time, 3, {a, b, c}}; }

    std::shared_ptr<kwo_engine::Shared> shared = std::make_shared<kwo_engine::Shared>(FILL, 0);
    kwo_engine::PortWithEnds p;
    midi::Relay relay;
};

// No flush happens here: the held notes are updated as messages enter the queue, not when the port
// takes them.
TEST_F(RelayTest, HeldNotesFollowTheQueuedMessages) {
    note(0x90, 60, 100);
    note(0x93, 60 + 128, 1);  // the note number is taken modulo 128
    note(0x91, 61, 100);
    note(0x91, 61, 0);  // a note on with velocity 0 releases
    note(0x80, 62, 0);  // a note off of a note not held
    const uint8_t two_bytes[2] = {0x90, 70};
    relay.push(0, two_bytes);  // not three bytes: no note
    EXPECT_TRUE(relay.held(0, 60));
    EXPECT_TRUE(relay.held(3, 60));
    EXPECT_FALSE(relay.held(1, 61));
    EXPECT_FALSE(relay.held(0, 70));
    note(0x83, 60, 64);
    EXPECT_FALSE(relay.held(3, 60));
    EXPECT_TRUE(relay.held(0, 60));
    // All seven pushes are queued, including the two-byte one and the release of a note that was
    // not held: tracking held notes filters nothing.
    EXPECT_EQ(relay.size(), 7u);
}

TEST_F(RelayTest, MessagesAreCutToThreeBytesAndEmptyOnesIgnored) {
    const uint8_t four[4] = {0xB0, 7, 100, 0x55};
    relay.push(5, four);
    relay.push(6, std::span<const uint8_t>());
    relay.flush(p.port, 0);
    EXPECT_EQ(drain(), (std::vector<TimedMidi>{timed(5 + FILL, 0xB0, 7, 100)}));
    EXPECT_EQ(relay.size(), 0u);
}

// 20,000 events in one block before any port: the first 16,384 are queued
// (note ons for all 2,048 notes, then note offs for channels 0 to 7), the
// rest (note offs for channels 8 to 15) are dropped. The port then takes the
// backlog, and the sweep releases exactly the notes the dropped offs missed.
class FullRelayTest : public RelayTest {
  protected:
    FullRelayTest() : RelayTest(kwo_engine::TIMED_MIDI_CAPACITY) {}
};

TEST_F(FullRelayTest, ADroppedBacklogReleasesEveryNoteStillHeld) {
    // Numbers the 2,048 notes through: 1,024 is channel 8, note 0, and 2,047 is channel 15, note
    // 127.
    const auto key = [](unsigned k) { return std::pair<uint8_t, unsigned>(uint8_t(k / 128), k % 128); };
    for (unsigned i = 0; i < 20'000; ++i) {
        if (i < 8'192) {
            const auto [ch, n] = key(i % 2'048);
            note(0x90 | ch, n, 100, i / 16);
        } else {
            // The 8,192 queued offs go eight times over channels 0 to 7; the 3,616 dropped ones
            // cover each note of channels 8 to 15 at least three times.
            const auto [ch, n] = key(i < 16'384 ? (i - 8'192) % 1'024 : 1'024 + (i - 16'384) % 1'024);
            note(0x80 | ch, n, 0, i / 16);
        }
    }
    EXPECT_EQ(relay.size(), midi::Relay::CAPACITY);
    EXPECT_TRUE(relay.sweep_pending());
    // A dropped note off must leave its note marked as held, or the sweep would have no record of
    // what to release.
    for (unsigned ch = 0; ch < 16; ++ch) EXPECT_EQ(relay.held(ch, 5), ch >= 8) << ch;

    // The port's ring takes 8,192 a block: three blocks for 16,384 + 1,024.
    std::vector<TimedMidi> got;
    // Two blocks of 8,192 move the backlog, the third the 1,024 releases. Without the drain in
    // each round the ring would stay full and the next flush could hand over nothing more.
    for (int block = 0; block < 3; ++block) {
        relay.flush(p.port, 0);
        for (const auto& m : drain()) got.push_back(m);
    }
    ASSERT_EQ(got.size(), 16'384u + 1'024u);
    EXPECT_EQ(relay.size(), 0u);
    EXPECT_FALSE(relay.sweep_pending());
    EXPECT_FALSE(relay.any_held());
    for (size_t i = 0; i < 16'384; ++i) {
        ASSERT_EQ(got[i].bytes[0] & 0xF0, i < 8'192 ? 0x90 : 0x80) << i;
        ASSERT_EQ(got[i].time, i / 16 + FILL) << i;
    }
    // One release per note, although each got four note ons, in order of channel and then note.
    for (unsigned k = 0; k < 1'024; ++k) {
        const TimedMidi& m = got[16'384 + k];
        const auto [ch, n] = key(1'024 + k);
        ASSERT_EQ(m, timed(16'383 / 16 + FILL, 0x80 | ch, uint8_t(n), 0)) << k;  // time 0, held at last sent
    }
}

TEST_F(RelayTest, AFreshPortReleasesANoteQueuedInTheSameBlock) {
    // fresh_port arms the sweep, but the sweep runs in flush after the queue, so it also catches
    // the note pushed in between. It runs once: the second flush sends nothing.
    relay.fresh_port();
    note(0x92, 64, 90, 10);
    relay.flush(p.port, 0);
    EXPECT_EQ(drain(),
              (std::vector<TimedMidi>{timed(10 + FILL, 0x92, 64, 90), timed(10 + FILL, 0x82, 64, 0)}));
    EXPECT_FALSE(relay.held(2, 64));
    relay.flush(p.port, 0);
    EXPECT_TRUE(drain().empty());
}

TEST_F(RelayTest, StampsNeverDecrease) {
    note(0x90, 60, 100, 100);
    note(0x90, 61, 100, 50);  // out of order within the block
    relay.flush(p.port, 7);
    // The second stamp would be 50 + 7 + 4,096 = 4,153 and is raised to the 4,203 of the one
    // before.
    EXPECT_EQ(drain(), (std::vector<TimedMidi>{timed(100 + 7 + FILL, 0x90, 60, 100),
                                               timed(100 + 7 + FILL, 0x90, 61, 100)}));
    // A smaller target fill in the next block.
    shared->target_fill = 1'000;
    // With the new fill this would be stamped 1,000, below the last sent 4,203, and is raised to
    // it; 5,000 + 1,000 is above and stays. Both notes end here, so the sweep of the fresh port
    // below adds no releases.
    note(0x80, 60, 0, 0);
    note(0x80, 61, 0, 5'000);
    relay.flush(p.port, 0);
    EXPECT_EQ(drain(), (std::vector<TimedMidi>{timed(107 + FILL, 0x80, 60, 0), timed(6'000, 0x80, 61, 0)}));
    EXPECT_EQ(relay.last_sent(), 6'000u);
    // A fresh port counts from 0 again.
    relay.fresh_port();
    note(0xB0, 1, 2, 3);
    relay.flush(p.port, 0);
    EXPECT_EQ(drain(), (std::vector<TimedMidi>{timed(1'003, 0xB0, 1, 2)}));
}

class SmallPortRelayTest : public RelayTest {
  protected:
    SmallPortRelayTest() : RelayTest(4) {}
};

TEST_F(SmallPortRelayTest, WhatThePortRefusesWaitsInOrder) {
    for (unsigned i = 0; i < 10; ++i) note(0xB0, i, 0, i);
    relay.flush(p.port, 0);
    EXPECT_EQ(relay.size(), 6u);
    auto first = drain();
    ASSERT_EQ(first.size(), 4u);
    // Later pushes queue behind the leftovers, stamped on the next block's base.
    note(0xB0, 100, 0, 0);
    std::vector<TimedMidi> all = first;
    // Six leftovers and the late push make seven, so the ring of four needs two blocks.
    for (int block = 0; block < 2; ++block) {
        relay.flush(p.port, 1'000);
        for (const auto& m : drain()) all.push_back(m);
    }
    ASSERT_EQ(all.size(), 11u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(all[i].bytes[1], i) << i;
    EXPECT_EQ(all[10].bytes[1], 100);
    // The late push would get 1,000 + 4,096 = 5,096, less than the 5,105 of message 9 ahead of it,
    // so it is raised as well.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].time, all[i - 1].time) << i;
    // A leftover keeps its own time 4 but takes the base of the block that sends it.
    EXPECT_EQ(all[4].time, 1'000 + 4 + FILL);
}

TEST_F(RelayTest, PanicSendsAllNotesOffOnSixteenChannelsAndForgetsHeldNotes) {
    note(0x90, 60, 100);
    note(0x9F, 1, 100);
    relay.flush(p.port, 0);
    drain();
    relay.panic();
    EXPECT_FALSE(relay.any_held());
    relay.fresh_port();  // the sweep finds nothing left to release
    relay.flush(p.port, 0);
    const auto got = drain();
    // Controller 0x7B is All Notes Off, sent once for each channel. Exactly sixteen messages show
    // that the sweep added no separate note offs.
    ASSERT_EQ(got.size(), 16u);
    for (uint8_t ch = 0; ch < 16; ++ch) EXPECT_EQ(got[ch], timed(FILL, 0xB0 | ch, 0x7B, 0)) << int(ch);
}

TEST_F(RelayTest, PanicIntoAFullQueueArmsTheSweep) {
    for (size_t i = 0; i < midi::Relay::CAPACITY; ++i) note(0xB0, 1, 0);
    // Being full is not enough to arm the sweep; a refused message is. Panic's own messages then
    // find no room, and the queue keeps its size.
    EXPECT_FALSE(relay.sweep_pending());
    relay.panic();
    EXPECT_TRUE(relay.sweep_pending());
    EXPECT_EQ(relay.size(), midi::Relay::CAPACITY);
}

TEST_F(RelayTest, PushEventQueuesAtTheEngineRate) {
    const double ratio = 44'100.0 / 96'000.0;
    EXPECT_EQ(relay.push_event({EventKind::NoteOn, 1, 60, 0.5, 0, 960}, ratio), (Message{{0x91, 60, 64}, 3}));
    EXPECT_EQ(relay.push_event({EventKind::Choke, 1, 60, 0.5, 0, 970}, ratio), std::nullopt);
    ASSERT_EQ(relay.size(), 1u);
    // 960 host frames at 96 kHz are 441 at 44.1 kHz. The queue holds that bare time; base and fill
    // are added at flush.
    EXPECT_EQ(relay.at(0), (midi::Queued{441, {0x91, 60, 64}, 3}));
    EXPECT_TRUE(relay.held(1, 60));
}

}  // namespace
