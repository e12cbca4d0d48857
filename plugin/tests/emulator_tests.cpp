// The instance's activation and block routine on a port whose rings the test
// plays the engine for: lead, fill and reported latency, MIDI from host
// events, controllers and a panic, the output-mute fade, the gains, odd buses
// and block lengths, and the block statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "plugin/emulator.h"
#include "support.h"

namespace {

using kwo_engine::Shared;
using kwo_engine::StereoFrame;
using kwo_engine::TimedMidi;
using kwo_plugin::AudioBuffer;
using kwo_plugin::KwoEmulator;
using kwo_plugin::midi::EventKind;
using kwo_plugin::midi::NoteEvent;
using kwo_plugin::midi::Transport;

// The worker's side of a port installed into an instance.
struct TestPort {
    std::shared_ptr<Shared> shared;
    kwo_engine::SpscProducer<StereoFrame> output;
    kwo_engine::SpscConsumer<StereoFrame> input;
    kwo_engine::SpscConsumer<TimedMidi> midi;

    // Empties the ring, so a later call returns just the messages sent after this one. Tests call
    // it once and drop the result to get rid of earlier traffic.
    std::vector<TimedMidi> take_midi() {
        std::vector<TimedMidi> out;
        while (auto m = midi.pop()) out.push_back(*m);
        return out;
    }
    // `n` frames of a constant value in the output ring.
    void feed(size_t n, float value = 0.5f) {
        std::vector<StereoFrame> frames(n, StereoFrame{value, value});
        // The tests feed each port once, with at most 1 << 15 frames, and attach() makes the rings
        // with 1 << 16, so the frames fit.
        output.push_bulk(frames);
    }
};

// Puts the port straight into plugin.port, past the hub's handoff, and returns the far ends of its
// rings, so the test thread itself plays the worker. Call it after initialize(), as the tests do:
// activation is checked without a port and the blocks with one. With `ready` false the block
// routine must put out silence even when frames wait in the ring.
TestPort attach(KwoEmulator& plugin, bool ready = true, size_t midi_entries = kwo_engine::TIMED_MIDI_CAPACITY) {
    auto shared = std::make_shared<Shared>(0, 0);
    shared->ready.store(ready);
    auto ends = kwo_engine::make_audio_port(1 << 16, shared, midi_entries);
    plugin.port.emplace(std::move(ends.port));
    return {shared, std::move(ends.output), std::move(ends.input), std::move(ends.midi)};
}

// A stereo host buffer of `frames` samples per channel, or one channel.
struct HostBuffer {
    // Members initialise in declaration order: the vectors first, then the pointers into them,
    // then the buffer made from those pointers. Reordering them would read members not yet built.
    // With one channel `right` still exists, but the buffer announces a single channel.
    explicit HostBuffer(uint32_t frames, uint32_t channels = 2, float fill = 0.0f)
        : left(frames, fill), right(frames, fill), pointers{left.data(), right.data()}, buffer{pointers, channels, frames} {}
    std::vector<float> left, right;
    float* pointers[2];
    AudioBuffer buffer;
};

// One block of silent input whose output is thrown away, for tests that look at state, MIDI or
// statistics rather than at samples.
void run(KwoEmulator& plugin, uint32_t frames, std::span<const NoteEvent> events = {}) {
    HostBuffer host(frames);
    plugin.process(host.buffer, events, Transport{});
}

// `time` is the offset inside the block in host samples, not engine frames; the block routine
// converts it when the rates differ.
NoteEvent note_on(uint8_t channel, uint8_t key, double velocity = 0.8, uint32_t time = 0) {
    return {EventKind::NoteOn, channel, key, velocity, 0, time};
}

// `env` stands before `plugin`, so it is in place when the instance is constructed and is
// destroyed after it. Instances made inside a test body live within its lifetime too.
class EmulatorTest : public ::testing::Test {
  protected:
    plugin_test::SettingsEnv env;
    KwoEmulator plugin;
};

// Lead, fill and latency through activation and the blocks after it.
TEST_F(EmulatorTest, LeadFillAndLatencyFollowRateBlocksAndBufferMode) {
    struct Case {
        const char* name;
        double rate;
        uint32_t max_block;
        const char* buffer;
        std::vector<uint32_t> blocks;
        uint64_t lead_at_activation;
        uint64_t lead;
        uint64_t fill;
        uint32_t latency_without_delay;
        bool resamplers;
    };
    // The lead is the block in engine frames, rounded up, plus 320: 256 samples at 48 kHz are
    // 235.2, so 236 + 320 = 556. After a block with a port the expected lead counts at least 512
    // host samples: 470.4 becomes 471, and 471 + 320 = 791, for blocks of 256 and 64 alike. The
    // fill is the larger of buffer frames and lead, and the latency is the fill in host samples,
    // to the nearest: 1,024 × 48,000 / 44,100 = 1,114.56, so 1,115. The last two rows bracket the
    // rate at which resampling begins.
    const Case cases[] = {
        {"44.1 kHz, 512", 44'100, 512, "normal", {512}, 832, 832, 4'096, 4'096, false},
        {"44.1 kHz, 4096", 44'100, 4'096, "normal", {4'096}, 832, 4'416, 4'416, 4'416, false},
        {"48 kHz, 256, low", 48'000, 256, "low", {256}, 556, 791, 2'048, 2'229, true},
        {"48 kHz, 64, lowest", 48'000, 64, "lowest", {64}, 379, 791, 1'024, 1'115, true},
        {"44,100.4 Hz", 44'100.4, 512, "normal", {512}, 832, 832, 4'096, 4'096, false},
        {"44,100.5 Hz", 44'100.5, 512, "normal", {512}, 832, 832, 4'096, 4'096, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KwoEmulator p;
        p.params->buffer.set(c.buffer);
        ASSERT_TRUE(p.initialize(c.rate, c.max_block));
        EXPECT_EQ(p.host_resampler.has_value(), c.resamplers);
        EXPECT_EQ(p.input_resampler.has_value(), c.resamplers);
        // Checked before a port exists: activation alone has to publish a lead. For a maximum of
        // 4,096 it is still 832, as for 512; the larger value comes once such a block has run.
        EXPECT_EQ(p.hub->lead_frames.load(), c.lead_at_activation);
        TestPort port = attach(p);
        for (uint32_t b : c.blocks) run(p, b);
        // The resampler's own delay is read from the instance rather than written into the table,
        // so the expected latencies hold whatever its filter length is.
        const uint32_t delay = p.host_resampler ? uint32_t(p.host_resampler->delay_frames()) : 0;
        EXPECT_EQ(p.hub->lead_frames.load(), c.lead);
        EXPECT_EQ(p.reported_fill, c.fill);
        EXPECT_EQ(port.shared->fill_setting.load(), c.fill);
        EXPECT_EQ(p.latency.latency.load(), c.latency_without_delay + delay);
        EXPECT_NEAR(p.hub->latency_ms.load(), (c.latency_without_delay + delay) * 1000.0 / c.rate, 1e-3);
    }
}

TEST_F(EmulatorTest, ActivationSetsFadeStepsAndScratchAndCapsTheLargestBlock) {
    ASSERT_TRUE(plugin.initialize(44'100, 1'024));
    // The steps are per sample and stand for 10 ms out and 30 ms in: 441 and 1,323 samples at 44.1
    // kHz, 480 and 1,440 at 48 kHz.
    EXPECT_FLOAT_EQ(plugin.fade_out_step, 1.0f / 441);
    EXPECT_FLOAT_EQ(plugin.fade_in_step, 1.0f / 1'323);
    EXPECT_EQ(plugin.out_scratch.size(), 1'024u);
    EXPECT_EQ(plugin.in_scratch.size(), 1'024u);
    run(plugin, 1'024);
    EXPECT_EQ(plugin.largest_block, 1'024u);

    // A second activation with a smaller maximum must pull the remembered block down from 1,024 to
    // 512. Otherwise the lead would go on covering blocks the host can no longer send; here it is
    // 471 + 320 = 791.
    ASSERT_TRUE(plugin.initialize(48'000, 512));
    EXPECT_EQ(plugin.largest_block, 512u);
    EXPECT_EQ(plugin.hub->lead_frames.load(), uint64_t(std::ceil(512 * 44'100.0 / 48'000)) + 320);
    EXPECT_FLOAT_EQ(plugin.fade_out_step, 1.0f / 480);
    EXPECT_FLOAT_EQ(plugin.fade_in_step, 1.0f / 1'440);
}

TEST_F(EmulatorTest, LatencyIsReReportedOnlyWhenItChanges) {
    ASSERT_TRUE(plugin.initialize(44'100, 8'192));
    TestPort port = attach(plugin);
    // Cleared by hand so that the flag can be set again only by the blocks that follow.
    plugin.latency.changed.store(false);
    run(plugin, 512);
    EXPECT_FALSE(plugin.latency.changed.load()) << "a fill of 4,096 was already reported";

    run(plugin, 8'192);  // lead 8,512 passes the buffer frames
    EXPECT_TRUE(plugin.latency.changed.exchange(false));
    EXPECT_EQ(plugin.latency.latency.load(), 8'512u);
    run(plugin, 4'096);  // smaller blocks never lower the lead
    EXPECT_FALSE(plugin.latency.changed.load());

    // The buffer setting changes the fill only where the lead does not rule.
    KwoEmulator p;
    // A new instance, because `plugin` now has a lead of 8,512 that would hide the setting. Here
    // the lead is 832, below both 4,096 and 2,048, so the switch to Low shows in the fill and in
    // the latency.
    ASSERT_TRUE(p.initialize(44'100, 512));
    TestPort q = attach(p);
    run(p, 512);
    p.latency.changed.store(false);
    p.params->buffer.choose(kwo_plugin::buffer::Buffer::Low);
    run(p, 512);
    EXPECT_EQ(q.shared->fill_setting.load(), 2'048u);
    EXPECT_TRUE(p.latency.changed.load());
    EXPECT_EQ(p.latency.latency.load(), 2'048u);
}

TEST_F(EmulatorTest, HostEventsBecomeStampedMidiAndMarkTheStateDirty) {
    ASSERT_TRUE(plugin.initialize(44'100, 512));
    TestPort port = attach(plugin);
    run(plugin, 512);
    port.take_midi();
    plugin.hub->saved.dirty.store(false);

    // Read before the block runs, since stamps count from the block's start: frames popped so far
    // plus the target fill, plus the event's offset. At 44.1 kHz an offset of 10 stays 10.
    const uint64_t base = plugin.port->popped() + plugin.port->target_fill();
    // The choke produces no message, hence two messages from three events. The note-off ends the
    // held note, so nothing may be marked held afterwards.
    const NoteEvent events[] = {note_on(0, 60, 0.8, 10), {EventKind::Choke, 0, 60, 0, 0, 20},
                                {EventKind::NoteOff, 0, 60, 0.0, 0, 30}};
    run(plugin, 512, events);
    const auto midi = port.take_midi();
    ASSERT_EQ(midi.size(), 2u);
    EXPECT_EQ(midi[0].time, base + 10);
    EXPECT_EQ(midi[0].bytes[0], 0x90);
    EXPECT_EQ(midi[1].time, base + 30);
    EXPECT_EQ(midi[1].bytes[0], 0x80);
    EXPECT_TRUE(plugin.hub->saved.dirty.load());
    EXPECT_TRUE(plugin.hub->saved.input_since_start.load());
    EXPECT_GT(plugin.hub->saved.last_note_on.load(), 0u);
    EXPECT_FALSE(plugin.hub->saved.any_held());
    EXPECT_EQ(plugin.perf->events.load(), 3u) << "every event taken counts, MIDI or not";
}

TEST_F(EmulatorTest, TwentyThousandEventsWithoutAPortReleaseEveryHeldNoteOnce) {
    ASSERT_TRUE(plugin.initialize(44'100, 512));
    std::vector<NoteEvent> events;
    // The key runs through 0 to 127 before the channel moves on, so 16 × 128 = 2,048 distinct
    // notes come round more than nine times. Each is struck repeatedly but must be released once.
    for (int i = 0; i < 20'000; ++i) events.push_back(note_on(uint8_t(i / 128 % 16), uint8_t(i % 128)));
    run(plugin, 512, events);
    EXPECT_EQ(plugin.relay.size(), kwo_plugin::midi::Relay::CAPACITY);
    EXPECT_TRUE(plugin.relay.sweep_pending());

    // The MIDI ring is made far larger than the default so that it takes the relay's whole backlog
    // and the 2,048 releases in one block.
    TestPort port = attach(plugin, true, 1 << 16);
    run(plugin, 512);
    const auto midi = port.take_midi();
    size_t ons = 0, offs = 0;
    // Whatever is not a note-on counts as a release, so a stray message of another kind would also
    // upset the exact count below.
    for (const TimedMidi& m : midi) (m.bytes[0] & 0xF0) == 0x90 ? ++ons : ++offs;
    EXPECT_EQ(ons, kwo_plugin::midi::Relay::CAPACITY);
    EXPECT_EQ(offs, 16u * 128u) << "every note marked held, once";
    EXPECT_FALSE(plugin.relay.any_held());
}

TEST_F(EmulatorTest, PanicSendsSixteenAllNotesOffAndClearsBothHeldMaps) {
    ASSERT_TRUE(plugin.initialize(44'100, 512));
    TestPort port = attach(plugin);
    // Two channels are held so that both maps, the hub's saved one and the relay's own, have
    // something to clear.
    const NoteEvent held[] = {note_on(0, 60), note_on(3, 61)};
    run(plugin, 512, held);
    ASSERT_TRUE(plugin.hub->saved.any_held());
    port.take_midi();

    plugin.hub->panic_requested.store(true);
    run(plugin, 512);
    const auto midi = port.take_midi();
    ASSERT_EQ(midi.size(), 16u);
    for (uint8_t ch = 0; ch < 16; ++ch) {
        // 0xB0 + channel with 0x7B is controller 123, All Notes Off, sent on all sixteen channels
        // in order and not just on the two with held notes.
        EXPECT_EQ(midi[ch].bytes[0], 0xB0 + ch);
        EXPECT_EQ(midi[ch].bytes[1], 0x7B);
    }
    EXPECT_FALSE(plugin.hub->panic_requested.load());
    EXPECT_FALSE(plugin.hub->saved.any_held());
    EXPECT_FALSE(plugin.relay.any_held());
}

TEST_F(EmulatorTest, ControllersAreSentOnAssignmentAndOnChange) {
    ASSERT_TRUE(plugin.initialize(44'100, 512));
    TestPort port = attach(plugin);
    run(plugin, 512);
    EXPECT_TRUE(port.take_midi().empty()) << "not assigned yet";

    // The assignment flag lives in the record shared with the engine, and the block routine picks
    // it up at the next block. All five values then go out, even though none has changed.
    port.shared->controllers_assigned.store(true);
    run(plugin, 512);
    auto midi = port.take_midi();
    ASSERT_EQ(midi.size(), 5u);
    const uint8_t defaults[5] = {0, 0, 64, 64, 0};
    for (uint8_t k = 0; k < 5; ++k) {
        EXPECT_EQ(midi[k].bytes[0], 0xB0);
        EXPECT_EQ(midi[k].bytes[1], 20 + k);
        EXPECT_EQ(midi[k].bytes[2], defaults[k]);
    }
    run(plugin, 512);
    EXPECT_TRUE(port.take_midi().empty());
    plugin.params->params.beam.set_value(99);
    run(plugin, 512);
    midi = port.take_midi();
    ASSERT_EQ(midi.size(), 1u);
    EXPECT_EQ(midi[0].bytes[1], 24);
    EXPECT_EQ(midi[0].bytes[2], 99);

    port.shared->controllers_assigned.store(false);
    // This block lets the instance see the flag down. Were it lowered and raised between two
    // blocks, no change would be visible and nothing would be sent again. The final count covers
    // both blocks, so this one must send nothing.
    run(plugin, 512);
    port.shared->controllers_assigned.store(true);
    run(plugin, 512);
    EXPECT_EQ(port.take_midi().size(), 5u) << "re-assignment re-sends all five";
}

TEST_F(EmulatorTest, AFreshPortFromTheHubReleasesANoteOfTheSameBlock) {
    ASSERT_TRUE(plugin.initialize(44'100, 512));
    auto shared = std::make_shared<Shared>(0, 0);
    shared->ready.store(true);
    auto ends = kwo_engine::make_audio_port(1 << 12, shared);
    // Unlike attach(), this leaves the port in the hub's handoff, and the block itself has to take
    // it over. The test keeps the other ends and reads the MIDI from them.
    plugin.hub->handoff.fresh.emplace(std::move(ends.port));

    const NoteEvent on[] = {note_on(0, 64)};
    run(plugin, 512, on);
    ASSERT_TRUE(plugin.port.has_value());
    std::vector<TimedMidi> midi;
    while (auto m = ends.midi.pop()) midi.push_back(*m);
    // The note-on comes first and its release follows in the same block, stamped no earlier, so
    // the note cannot be left sounding.
    ASSERT_EQ(midi.size(), 2u);
    EXPECT_EQ(midi[0].bytes[0], 0x90);
    EXPECT_EQ(midi[1].bytes[0], 0x80);
    EXPECT_GE(midi[1].time, midi[0].time);
}

TEST_F(EmulatorTest, MuteFadesOutIn441SamplesAndBackIn1323) {
    ASSERT_TRUE(plugin.initialize(44'100, 4'096));
    TestPort port = attach(plugin);
    // With a constant 1.0 in the ring and unity gain, each output sample is the fade level itself.
    port.feed(1 << 15, 1.0f);
    plugin.hub->mute_until.store(UINT64_MAX);
    HostBuffer host(441);
    plugin.process(host.buffer, {}, Transport{});
    EXPECT_GT(host.left[439], 0.0f);
    // The last of 441 samples must be exactly 0, and further down the last of 1,323 exactly 1.
    // Repeated float steps need not add up to that, so the fade has to land on its end values.
    EXPECT_EQ(host.left[440], 0.0f);
    EXPECT_TRUE(plugin.hub->output_silent.load());

    plugin.hub->end_mute();
    HostBuffer back(1'323);
    plugin.process(back.buffer, {}, Transport{});
    EXPECT_LT(back.left[1'321], 1.0f);
    EXPECT_EQ(back.left[1'322], 1.0f);
    EXPECT_FALSE(plugin.hub->output_silent.load());
}

TEST_F(EmulatorTest, GainsAreSmoothedOver20ms) {
    ASSERT_TRUE(plugin.initialize(44'100, 2'048));
    TestPort port = attach(plugin);
    port.feed(1 << 15, 0.5f);
    plugin.params->params.output.set_value(-6.0f);
    HostBuffer host(2'048);
    plugin.process(host.buffer, {}, Transport{});
    EXPECT_NEAR(host.left[0], 0.5f, 0.001f);
    EXPECT_LT(host.left[500], host.left[100]);
    // The ramp must be finished by sample 882 (0.02 × 44,100) and flat from there on, which the
    // comparison with sample 2,000 checks.
    EXPECT_NEAR(host.left[882], 0.5f * kwo_plugin::gain_of(-6.0f), 1e-6f) << "882 samples: 20 ms";
    EXPECT_FLOAT_EQ(host.left[2'000], host.left[882]);

    std::vector<StereoFrame> got(1 << 16);
    port.input.pop_bulk(got);  // what the first block sent
    plugin.params->params.input.set_value(-100.0f);  // clamped to -12 dB
    // Input of 1.0 makes every frame the engine receives equal to the gain applied to it. The ring
    // was emptied first, so the 2,048 frames popped next belong to this block alone.
    HostBuffer in(2'048, 2, 1.0f);
    plugin.process(in.buffer, {}, Transport{});
    got.resize(2'048);
    ASSERT_EQ(port.input.pop_bulk(got), 2'048u);
    EXPECT_NEAR(got.front().left, 1.0f, 0.002f);  // one step of the ramp
    EXPECT_NEAR(got.back().left, kwo_plugin::gain_of(-12.0f), 1e-6f);
    // gain_of has no floor at -12 dB: it turns -100 and NaN into silence. The limit seen above
    // therefore comes from the parameter, not from this function.
    EXPECT_EQ(kwo_plugin::gain_of(-100.0f), 0.0f);
    EXPECT_EQ(kwo_plugin::gain_of(std::nanf("")), 0.0f);
}

TEST_F(EmulatorTest, OddBusesAndBlockLengths) {
    ASSERT_TRUE(plugin.initialize(44'100, 256));
    TestPort port = attach(plugin);
    port.feed(1 << 15, 0.25f);

    // A mono bus: no input to the engine, the host's buffer untouched.
    HostBuffer mono(256, 1, 0.75f);
    plugin.process(mono.buffer, {}, Transport{});
    EXPECT_EQ(port.input.available(), 0u);
    EXPECT_EQ(mono.left[10], 0.75f);

    // Beyond the maximum: the first 256 samples are processed, the rest zeros.
    HostBuffer longer(300, 2, 0.75f);
    plugin.process(longer.buffer, {}, Transport{});
    // 0.25 comes from the engine's ring and 0.75 was the buffer's content, so the value tells
    // processed samples from untouched ones. The tail must be cleared, or the host would hear its
    // own input.
    EXPECT_EQ(longer.left[255], 0.25f);
    EXPECT_EQ(longer.left[256], 0.0f);
    EXPECT_EQ(longer.right[299], 0.0f);

    // A block of 0: the fade level stays, the call counts.
    plugin.fade_level = 0.5f;
    const uint64_t calls = plugin.perf->calls.load();
    // Without samples the fade has no step to take, although at 0.5 with no mute it would
    // otherwise rise. The channel pointers may be null here, as an empty vector's data() can be.
    HostBuffer empty(0);
    plugin.process(empty.buffer, {}, Transport{});
    EXPECT_EQ(plugin.fade_level, 0.5f);
    EXPECT_EQ(plugin.perf->calls.load(), calls + 1);
    EXPECT_EQ(plugin.perf->block_min.load(), 0u);
    // The statistics keep the length the host asked for, 300, not the 256 samples processed.
    EXPECT_EQ(plugin.perf->block_max.load(), 300u);

    // A port that is not ready: MIDI still goes, the output is silence.
    port.shared->ready.store(false);
    const NoteEvent on[] = {note_on(0, 60)};
    HostBuffer silent(256, 2, 0.75f);
    plugin.process(silent.buffer, on, Transport{});
    // Frames are still waiting in the output ring, so the silence comes from the ready flag and
    // not from an empty ring.
    EXPECT_EQ(silent.left[100], 0.0f);
    EXPECT_EQ(port.take_midi().size(), 1u);
}

TEST_F(EmulatorTest, WithoutAPortTheOutputIsSilenceAndMidiWaits) {
    ASSERT_TRUE(plugin.initialize(48'000, 128));
    const NoteEvent on[] = {note_on(0, 60, 0.5, 64)};
    HostBuffer host(128, 2, 0.75f);
    plugin.process(host.buffer, on, Transport{});
    EXPECT_EQ(host.left[0], 0.0f);
    ASSERT_EQ(plugin.relay.size(), 1u);
    // 64 × 0.91875 = 58.8: event offsets are cut off, whereas the lead is rounded up.
    EXPECT_EQ(plugin.relay.at(0).time, 58u) << "trunc(64 × 44,100 / 48,000)";
    EXPECT_EQ(plugin.perf->frames.load(), 128u);
    EXPECT_GT(plugin.perf->last_start.load(), 0u);
}

TEST_F(EmulatorTest, ResampledStampsRunAheadOfThePoppedCountByTheRingTarget) {
    ASSERT_TRUE(plugin.initialize(48'000, 128));
    TestPort port = attach(plugin);
    port.shared->target_fill.store(1'024);
    port.feed(1 << 15);
    // Fifty blocks are 6,400 host samples, about 5,880 engine frames, so the resampler is well
    // under way and the 32,768 frames fed do not run out.
    for (int i = 0; i < 50; ++i) run(plugin, 128);
    port.take_midi();
    const uint64_t before = plugin.port->popped();
    const NoteEvent on[] = {note_on(0, 60, 0.5, 0)};
    run(plugin, 128, on);
    const auto midi = port.take_midi();
    ASSERT_EQ(midi.size(), 1u);
    // The event sits at offset 0, so the stamp is the block's base alone. It must lie at least the
    // ring target beyond the frames popped before the block; the upper bound leaves 2,048 frames
    // of room for the resampled position.
    EXPECT_GE(midi[0].time, before + 1'024);
    EXPECT_LE(midi[0].time, before + 1'024 + 2'048);
}

}  // namespace
