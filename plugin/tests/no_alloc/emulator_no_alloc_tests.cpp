// The instance's block routine never allocates or frees on the audio thread:
// at 44.1 kHz, and at 48 kHz with both sample-rate converters, with host
// events, the clock, a panic, controllers, a fresh port, a mute and gains on
// the move.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "../support.h"
#include "counting.h"
#include "engine/engine.h"
#include "plugin/emulator.h"

namespace {

using kwo_engine::StereoFrame;
namespace midi = kwo_plugin::midi;

struct Worker {
    std::shared_ptr<kwo_engine::Shared> shared;
    kwo_engine::PortWithEnds ends;
};

kwo_engine::PortWithEnds new_port(std::shared_ptr<kwo_engine::Shared> shared) {
    shared->ready.store(true);
    shared->controllers_assigned.store(true);
    shared->target_fill.store(2'048);
    return kwo_engine::make_audio_port(1 << 15, std::move(shared));
}

midi::Transport transport_of(uint64_t n) {
    midi::Transport t;
    t.playing = n % 40 < 30;
    t.tempo = n % 37 == 0 ? std::optional<double>() : std::optional<double>(90.0 + double(n % 5) * 10.0);
    t.quarters = double(n % 120) * 0.05;
    return t;
}

void run_session(double rate, uint32_t block) {
    plugin_test::SettingsEnv env;
    kwo_plugin::KwoEmulator plugin;
    ASSERT_TRUE(plugin.initialize(rate, block));
    ASSERT_EQ(plugin.host_resampler.has_value(), rate != 44'100.0);

    auto shared = std::make_shared<kwo_engine::Shared>(0, 0);
    auto first = new_port(shared);
    plugin.hub->handoff.fresh.emplace(std::move(first.port));
    // A second port waits for the audio thread to take it mid-session.
    auto second_shared = std::make_shared<kwo_engine::Shared>(0, 0);
    auto second = new_port(second_shared);

    std::vector<float> left(block), right(block);
    float* channels[2] = {left.data(), right.data()};
    std::vector<midi::NoteEvent> events;
    for (uint32_t i = 0; i < 64; ++i)
        events.push_back({static_cast<midi::EventKind>(i % 8), uint8_t(i % 3), uint8_t(40 + i), (i % 10) / 9.0,
                          i, i * block / 64});
    std::vector<StereoFrame> fill(4'096, StereoFrame{0.25f, -0.25f});
    std::vector<StereoFrame> drain(1 << 15);
    kwo_engine::TimedMidi midi_sink[512];

    uint64_t seen = 0;
    uint64_t delivered = 0;
    for (uint64_t n = 0; n < 2'000; ++n) {
        if (n == 700) plugin.hub->handoff.fresh.emplace(std::move(second.port));
        if (n % 97 == 0) plugin.hub->panic_requested.store(true);
        if (n % 300 == 10) plugin.hub->hold_mute();
        if (n % 300 == 150) plugin.hub->end_mute();
        plugin.params->params.output.set_value(float(n % 25) - 12.0f);
        plugin.params->params.input.set_value(float(n % 13) - 6.0f);
        plugin.params->params.pad_x.set_value(int64_t(n % 128));
        kwo_plugin::AudioBuffer buffer{channels, 2, block};
        const std::span<const midi::NoteEvent> taken(events.data(), n % 7 == 0 ? events.size() : n % 5);
        const midi::Transport transport = transport_of(n);
        {
            no_alloc::Counting counting;
            plugin.process(buffer, taken, transport);
            seen += no_alloc::counter.total();
        }
        // The engine's side, outside the count.
        auto& ends = n < 700 ? first : second;
        ends.output.push_bulk(std::span<const StereoFrame>(fill.data(), block));
        ends.input.pop_bulk(drain);
        while (size_t got = ends.midi.pop_bulk(midi_sink)) delivered += got;
        if (n == 750) plugin.hub->drop_returned_ports();
    }
    EXPECT_EQ(seen, 0u);
    // The session did what it says: MIDI went out, the second port arrived.
    EXPECT_GT(delivered, 2'000u);
    ASSERT_TRUE(plugin.port.has_value());
    EXPECT_EQ(plugin.port->shared(), second_shared);
}

TEST(EmulatorAudioThread, TheBlockRoutineNeverAllocatesAt44100) { run_session(44'100.0, 512); }

TEST(EmulatorAudioThread, TheBlockRoutineNeverAllocatesAt48000WithBothConverters) { run_session(48'000.0, 128); }

}  // namespace
