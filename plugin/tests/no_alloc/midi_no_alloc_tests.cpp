// The relay and the clock never allocate on the audio thread once built
// (counting.h counts).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"
#include "plugin/midi.h"
#include "counting.h"

namespace {

using no_alloc::counter;

namespace midi = kwo_plugin::midi;

// The transport of block `n` of a session that plays, loops, stops, counts
// in, loses its position and its tempo, so that every branch of the clock
// runs.
midi::Transport transport_of(uint64_t n) {
    midi::Transport t;
    t.tempo = (n % 97 == 0) ? 0.0 : 60.0 + static_cast<double>(n % 7) * 40.0;
    if (n % 89 == 0) t.tempo.reset();
    t.playing = n % 50 < 35;
    const double q = static_cast<double>(n % 200) * 0.03 - 0.5;
    if (n % 13 != 0) t.quarters = q;
    if (n % 17 == 0) t.seconds = q / 2.0;
    return t;
}

// One block as the process routine runs it, over `events` host events.
struct Session {
    std::shared_ptr<kwo_engine::Shared> shared = std::make_shared<kwo_engine::Shared>(4'096, 0);
    kwo_engine::PortWithEnds p = kwo_engine::make_audio_port(16, shared);
    midi::Relay relay;
    midi::Clock clock;
    std::vector<midi::NoteEvent> events = std::vector<midi::NoteEvent>(20'000);
    uint64_t blocks = 0;

    void block(uint32_t length, size_t count) {
        const double ratio = 44'100.0 / 48'000.0;
        if (blocks % 31 == 0) relay.fresh_port();
        if (blocks % 23 == 0) relay.panic();
        if (blocks % 41 == 0) clock.reset();
        const bool external = clock.prepare(transport_of(blocks), length, 48'000.0,
                                            blocks % 19 == 0 ? std::optional<bool>() : (blocks % 60 < 50));
        size_t next = 0;
        for (size_t i = 0; i < count; ++i) {
            next = clock.relay(relay, next, events[i].time, ratio);
            relay.push_event(events[i], ratio);
        }
        clock.relay(relay, next, std::numeric_limits<uint32_t>::max(), ratio);
        p.port.set_external_clock(external);
        relay.flush(p.port, blocks % 3);
        ++blocks;
    }
    // The worker's side: now and then the MIDI ring stays full.
    void drain() {
        kwo_engine::TimedMidi sink[256];
        if (blocks % 5 != 0)
            while (p.midi.pop_bulk(sink) > 0) {
            }
    }
};

TEST(MidiAudioThread, RelayAndClockNeverAllocate) {
    auto s = std::make_unique<Session>();
    for (size_t i = 0; i < s->events.size(); ++i) {
        auto& e = s->events[i];
        e.kind = static_cast<midi::EventKind>(i % 18);
        e.channel = uint8_t(i % 16);
        e.key = uint8_t(i * 7 % 128);
        e.value = static_cast<double>(i % 11) / 10.0;
        e.program = static_cast<uint32_t>(i);
        e.time = static_cast<uint32_t>(i / 8);
    }
    uint64_t total = 0;
    uint64_t seen = 0;
    for (uint32_t length : {0u, 1u, 64u, 512u, 4'096u, 65'536u}) {
        for (int round = 0; round < 100; ++round) {
            // Mostly a few events, sometimes more than the queue holds.
            const size_t count = round % 25 == 0 ? s->events.size() : static_cast<size_t>(round % 9);
            {
                no_alloc::Counting counting;
                s->block(length, count);
                seen += counter.total();
            }
            s->drain();
            total += s->clock.clock_event_count;
        }
    }
    EXPECT_EQ(seen, 0u);
    EXPECT_GT(total, 0u);
}

TEST(MidiAudioThread, TheCounterSeesEveryFormOfNewAndMalloc) {
    uint64_t news = 0;
    uint64_t mallocs = 0;
    {
        no_alloc::Counting counting;
        auto v = std::make_unique<std::vector<int>>(10);
        auto a = std::make_unique<int[]>(5);
        std::unique_ptr<int> b(new (std::nothrow) int(1));
        // volatile: g++ may drop an allocation it sees freed unused.
        void* volatile m = std::malloc(10);
        m = std::realloc(m, 20);
        std::free(m);
        void* volatile c = std::calloc(2, 8);
        std::free(c);
        void* al = nullptr;
        if (posix_memalign(&al, 64, 128) == 0) std::free(al);
        news = counter.news;
        mallocs = counter.mallocs;
    }
    EXPECT_EQ(news, 4u);
    EXPECT_EQ(mallocs, 4u);
}

}  // namespace
