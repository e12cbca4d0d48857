// The engine handle over a running worker thread, and the audio port under
// load from a host-like audio thread (these also run under ThreadSanitizer).
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/usage.h"
#include "kwo/log.h"

namespace {

using namespace kwo_engine;
using namespace std::chrono_literals;
using engine::detail::SyntheticTally;

// Polls a condition that another thread brings about. The condition is tried before the clock is
// read, so it runs at least once and a late success still counts. It runs on the calling thread
// about once a millisecond, so it may be called many times and must bear repeating.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

engine::Config config_with_fill(uint64_t fill) {
    engine::Config c;
    c.fill = fill;
    return c;
}

// The stand-in worker with its tally.
EngineHandle start_synthetic(engine::Config config, std::shared_ptr<SyntheticTally> tally) {
    // The closure holds the tally by shared_ptr while the worker gets only the raw pointer, so the
    // tally stays alive as long as the closure does, even if the test lets go of its own copy
    // first.
    auto h = engine::detail::start_with(std::move(config), [tally](engine::WorkerStart s) {
        engine::detail::synthetic_worker(std::move(s), tally.get());
    });
    if (!h) ADD_FAILURE() << h.error().display();
    return std::move(*h);
}

// ---- the ring and the channel across threads ----

TEST(SpscRingThreads, BulkTransfersArriveOnceAndInOrder) {
    // An odd capacity with random batches of 1 to 700 pushed and 1 to 900 popped moves the wrap
    // point through the ring, so transfers get split at many different places. The fixed seeds
    // repeat the sizes, though not the interleaving of the threads.
    auto [tx, rx] = make_spsc_ring<uint32_t>(1'001);
    constexpr uint32_t TOTAL = 400'000;
    std::thread producer([&tx] {
        std::mt19937 rng(1);
        std::vector<uint32_t> batch(700);
        uint32_t next = 0;
        while (next < TOTAL) {
            // The cap at TOTAL - next makes the last batch end exactly at TOTAL, which the
            // consumer's loop relies on to finish.
            const size_t n = std::min<size_t>(rng() % batch.size() + 1, TOTAL - next);
            for (size_t i = 0; i < n; ++i) batch[i] = next + static_cast<uint32_t>(i);
            // A nearly full ring may take only part of the batch. next moves by what was accepted,
            // so the refused tail is built again at the head of the next batch and no number is
            // skipped.
            next += static_cast<uint32_t>(tx.push_bulk(std::span<const uint32_t>(batch.data(), n)));
        }
    });
    std::mt19937 rng(2);
    std::vector<uint32_t> got(900);
    uint32_t expected = 0, wrong = 0;
    while (expected < TOTAL) {
        const size_t n = rx.pop_bulk(std::span(got).first(rng() % got.size() + 1));
        // Mismatches are counted instead of asserted here: leaving the test early with the
        // producer still joinable would end the whole process.
        for (size_t i = 0; i < n; ++i) wrong += got[i] != expected + i;
        expected += static_cast<uint32_t>(n);
    }
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(rx.available(), 0u);
}

// A producer resting for room: the consumer's pop below its fill wakes it
// long before its time-out; with nothing popped it rests the whole time-out;
// a ring already below the fill does not rest at all.
TEST(SpscRingThreads, AProducerRestsUntilTheConsumerTakesTheRingBelowItsFill) {
    auto [tx, rx] = make_spsc_ring<uint32_t>(64);
    const std::vector<uint32_t> ten(10, 7);
    ASSERT_EQ(tx.push_bulk(ten), 10u);

    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(tx.wait_below(10, 30ms)) << "nothing was taken";
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
    EXPECT_TRUE(tx.wait_below(11, 60s)) << "already below";

    // The flag is raised just before the producer begins to wait. The consumer's 20 ms start from
    // there, so its pops most likely land while the producer is already asleep.
    std::atomic<bool> waiting{false};
    std::thread consumer([&rx, &waiting] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        uint32_t out[3];
        rx.pop_bulk(std::span(out).first(1));  // 9 left: still at the fill
        std::this_thread::sleep_for(20ms);
        rx.pop_bulk(std::span(out));  // 6 left
    });
    t0 = std::chrono::steady_clock::now();
    waiting = true;
    // The ring goes from 10 to 9 and then to 6. Only 6 is below 7, so a true result has to come
    // after the second pop.
    EXPECT_TRUE(tx.wait_below(7, 60s));
    // The bound sits far from both ends: a woken producer needs some 40 ms, a missed wake the full
    // 60 s. A slow machine therefore doesn't fail the test, but a lost wake does.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the pop woke the producer";
    consumer.join();
    EXPECT_EQ(rx.available(), 6u);
}

// A producer that asks to be woken only below a lower mark: a pop that
// leaves the ring between the mark and its fill lets it rest its time (it
// then finds the ring below its fill); a pop below the mark wakes it. Should
// the producer not be asleep yet when the consumer pops (a busy machine),
// the round is tried again: a pop that wakes it early does so every time.
TEST(SpscRingThreads, AProducerWokenOnlyBelowItsMarkRestsItsTimeAbove) {
    auto [tx, rx] = make_spsc_ring<uint32_t>(64);
    const std::vector<uint32_t> ten(10, 7);
    bool rested = false;
    for (int round = 0; round < 5 && !rested; ++round) {
        std::vector<uint32_t> drained(64);
        // The round before leaves 8 items behind. Emptying the ring first makes each round start
        // at exactly 10. The main thread may pop here because the consumer of the last round has
        // been joined, so the ring still has one consumer at a time.
        rx.pop_bulk(std::span(drained));
        ASSERT_EQ(tx.push_bulk(ten), 10u);
        std::atomic<bool> waiting{false};
        std::thread consumer([&rx, &waiting] {
            while (!waiting.load()) std::this_thread::yield();
            std::this_thread::sleep_for(20ms);
            uint32_t out[2];
            rx.pop_bulk(std::span(out));  // 8 left: below the fill, above the mark
        });
        const auto t0 = std::chrono::steady_clock::now();
        waiting = true;
        // The result is true whether the producer slept or not, because 8 is below the fill of 10
        // in either case. Only the elapsed time on the next line tells a full rest from an early
        // wake: 8 is above the mark of 5, so the pop must not cut the 300 ms short.
        EXPECT_TRUE(tx.wait_below(10, 300ms, 5));
        rested = std::chrono::steady_clock::now() - t0 >= 300ms;
        consumer.join();
    }
    EXPECT_TRUE(rested) << "a pop above the mark ended the rest";

    std::atomic<bool> waiting{false};
    std::thread consumer([&rx, &waiting] {
        while (!waiting.load()) std::this_thread::yield();
        std::this_thread::sleep_for(20ms);
        uint32_t out[4];
        rx.pop_bulk(std::span(out));  // 4 left
    });
    const auto t0 = std::chrono::steady_clock::now();
    waiting = true;
    EXPECT_TRUE(tx.wait_below(10, 60s, 5));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << "the pop below the mark woke the producer";
    consumer.join();
    EXPECT_EQ(rx.available(), 4u);
}

// The pauses of 20 ms give the receiver time to fall asleep before each event, so it has to be
// woken for a message, for another one, and for the close. Without them it might find everything
// already waiting.
TEST(ChannelThreads, AWaitingReceiverWakesForAMessageAndForTheLastSenderGoing) {
    auto ch = make_channel<int>();
    auto rx = std::move(ch.receiver);
    std::thread senders([tx = std::move(ch.sender)]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(1);
        Sender<int> second = tx;
        std::this_thread::sleep_for(20ms);
        // This gives up one of two senders. The channel must stay open for the copy, or the 2 sent
        // next would never arrive.
        tx = Sender<int>();
        second.send(2);
        std::this_thread::sleep_for(20ms);
    });  // the last sender goes as the thread ends
    EXPECT_EQ(rx.recv_timeout(10s), 1);
    EXPECT_EQ(rx.recv_timeout(10s), 2);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_timeout(10s), std::unexpected(RecvError::Closed));
    // The answer has to come well inside the 10 s limit, which shows that the closing woke the
    // receiver and not the end of its wait.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    senders.join();
}

// ---- the handle ----

TEST(EngineStart, BuildsRingsOfTheComputedCapacityAndNamesTheThread) {
    // Filled on the worker thread and read by the test, both under the lock. The closure shares
    // ownership, so the worker can't be left writing to a dead object.
    struct Seen {
        std::mutex lock;
        uint64_t capacity = 0;
        size_t output = 0, input = 0, midi = 0;
        std::string name;
        bool done = false;
    };
    // The small fill of 4,096 still gets 44,300 frames, so the capacity has a floor, while the
    // large one gets 200 frames more than the 100,000 asked for.
    for (auto [fill, frames] : {std::pair<uint64_t, uint64_t>{4'096, 44'300}, {100'000, 100'200}}) {
        auto seen = std::make_shared<Seen>();
        auto h = engine::detail::start_with(config_with_fill(fill), [seen](engine::WorkerStart s) {
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard g(seen->lock);
            seen->capacity = s.ring_capacity;
            seen->output = s.output.capacity();
            seen->input = s.input.capacity();
            seen->midi = s.midi.capacity();
            seen->name = name;
            seen->done = true;
        });
        ASSERT_TRUE(h.has_value());
        ASSERT_TRUE(eventually([&] {
            std::lock_guard g(seen->lock);
            return seen->done;
        }));
        std::lock_guard g(seen->lock);
        EXPECT_EQ(seen->capacity, frames);
        EXPECT_EQ(seen->output, frames);
        EXPECT_EQ(seen->input, frames);
        EXPECT_EQ(seen->midi, TIMED_MIDI_CAPACITY);
        EXPECT_EQ(seen->name, "kwo-engine");
        EXPECT_EQ(h->status(), Status(Starting{}));  // the body ended without a word
        // The setting keeps the fill as it was asked for, not the larger capacity worked out from
        // it.
        EXPECT_EQ(h->shared()->fill_setting.load(), fill);
    }
}

TEST(EngineHandle, SendsToAnEndedWorkerFailAndLowerTheirCounters) {
    // The body returns at once and its WorkerStart goes with it, which closes the worker's ends of
    // the channels.
    auto h = engine::detail::start_with(engine::Config{}, [](engine::WorkerStart) {});
    ASSERT_TRUE(h.has_value());
    // The worker ends at a time of its own, so a send is repeated until it is refused. From then
    // on each of the sends below must fail as well; without this wait they could still slip into
    // an open channel.
    ASSERT_TRUE(eventually([&] { return !h->cancel_sysex_file(); }));
    EXPECT_FALSE(h->send_midi_raw({0xF0, 0x41, 0xF7}));
    EXPECT_FALSE(h->send_sysex_file({{0xF0, 0xF7}, {0xF0, 0xF7}, {0xF0, 0xF7}}));
    // The refused raw message and the three refused file messages must leave nothing behind in the
    // counts, or a display of what is queued would never get back to zero.
    EXPECT_EQ(h->sysex_queued(), 0u);
    EXPECT_EQ(h->sysex_file_remaining(), 0u);
    EXPECT_EQ(h->shared()->pending_midi.load(), 0u);
    EXPECT_EQ(h->shared()->pending_file.load(), 0u);
    EXPECT_FALSE(h->send_panel_input(panel::TapSwitch{3}));
    EXPECT_FALSE(h->load_patches({}));
    EXPECT_FALSE(h->state_requester().requests.send(StateRequest{}));
}

TEST(EngineHandle, SendsToALiveWorkerCountUntilTaken) {
    // A worker that holds its channels without reading them until told to stop.
    auto h = engine::detail::start_with(engine::Config{}, [](engine::WorkerStart s) {
        while (!s.stop->load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(h.has_value());
    // These stand for messages the worker has already taken but not yet passed on. The totals add
    // both stages: 2 here plus 1 raw message sent makes 3 queued, and 5 plus the file's 2 messages
    // makes 7 remaining. File messages don't show in the first total.
    h->shared()->outbox_len = 2;
    h->shared()->outbox_file = 5;
    EXPECT_TRUE(h->send_midi_raw({0xF0, 0xF7}));
    EXPECT_TRUE(h->send_sysex_file({{0xF0, 0xF7}, {0xF0, 0xF7}}));
    EXPECT_EQ(h->sysex_queued(), 3u);
    EXPECT_EQ(h->sysex_file_remaining(), 7u);
    EXPECT_TRUE(h->send_panel_input(panel::TurnDial{-2}));
    EXPECT_TRUE(h->load_patches({}));
    auto requester = h->state_requester();
    EXPECT_EQ(requester.shared, h->shared());
    EXPECT_TRUE(requester.requests.send(StateRequest{}));
}

TEST(EngineHandle, ReadsPublishedValuesByGeneration) {
    auto h = engine::detail::start_with(engine::Config{}, [](engine::WorkerStart s) {
        while (!s.stop->load()) std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(h.has_value());
    // The test plays the publisher itself, since this worker never touches the shared values. Each
    // value has its own lock, and the readers go through the same one.
    Shared& s = *h->shared();
    EXPECT_FALSE(h->synth_state(0));
    EXPECT_FALSE(h->card_image(0));
    EXPECT_FALSE(h->card_patch_names(0));
    EXPECT_FALSE(h->synth_catalog());

    SynthState state;
    state.name = "Pad";
    state.generation = 7;
    CardImage image(1);
    image.bytes = {1, 2, 3};
    image.known = {1, 0, 1};
    image.generation = 9;
    PatchNames names(0);
    names.names = {std::string("Bell"), std::nullopt};
    names.generation = 4;
    {
        std::lock_guard g1(s.synth_lock);
        s.synth = state;
    }
    {
        std::lock_guard g2(s.card_image_lock);
        s.card_image = image;
    }
    {
        std::lock_guard g3(s.patch_names_lock);
        s.patch_names = names;
    }
    {
        std::lock_guard g4(s.catalog_lock);
        s.catalog = std::make_shared<const SynthCatalog>();
    }

    // The caller passes the generation it already holds and gets a value only if there is
    // something else to see. With 7 published, asking with 0 or 6 returns it and asking with 7
    // returns nothing, so a display can poll without copying the same state again.
    auto got = h->synth_state(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first.name, "Pad");
    EXPECT_EQ(got->second, 7u);
    EXPECT_FALSE(h->synth_state(7));
    EXPECT_TRUE(h->synth_state(6));
    // The last element is the number the image was made with, so a caller can tell which one the
    // bytes belong to.
    EXPECT_EQ(h->card_image(0), std::make_tuple(Bytes{1, 2, 3}, Bytes{1, 0, 1}, uint64_t{9}, uint8_t{1}));
    EXPECT_FALSE(h->card_image(9));
    EXPECT_EQ(h->card_patch_names(3), std::make_tuple(names.names, uint64_t{4}, uint8_t{0}));
    EXPECT_FALSE(h->card_patch_names(4));
    auto catalog = h->synth_catalog();
    ASSERT_TRUE(catalog);
    // The pointers are compared, not the contents: the catalog is handed out shared and is not
    // copied for each reader.
    EXPECT_EQ(catalog->get(), s.catalog->get());

    // Generation 0 is "nothing published", whatever the value holds.
    {
        std::lock_guard g(s.card_image_lock);
        s.card_image->generation = 0;
    }
    EXPECT_FALSE(h->card_image(0));
    // 5 differs from 0 and still nothing comes back, so comparing for a difference alone would not
    // be enough.
    EXPECT_FALSE(h->card_image(5));
}

TEST(EngineHandle, FramebufferOnlyWhileEnabledAndPatchLoadTakenOnce) {
    auto tally = std::make_shared<SyntheticTally>();
    auto config = config_with_fill(512);
    config.width = 2;
    config.height = 2;
    auto h = start_synthetic(config, tally);
    Shared& s = *h.shared();
    {
        std::lock_guard g(s.framebuffer_lock);
        s.framebuffer = {1, 2, 3, 4};
    }
    // The pixels are already in place, so it is the switch and not a missing picture that holds
    // them back.
    EXPECT_FALSE(h.framebuffer());
    h.set_framebuffer_enabled(true);
    EXPECT_EQ(h.framebuffer(), (std::vector<uint32_t>{1, 2, 3, 4}));
    h.set_framebuffer_enabled(false);
    EXPECT_FALSE(h.framebuffer());
    h.set_hd_enabled(true);
    EXPECT_TRUE(s.hd_enabled.load());

    EXPECT_FALSE(h.take_patch_load());
    {
        std::lock_guard g(s.patch_load_lock);
        s.patch_load = PatchLoad{PatchLoad::Loaded, 3};
    }
    // Taking the result also clears it, so one load is reported to one caller and the next call
    // finds nothing.
    EXPECT_EQ(h.take_patch_load(), (PatchLoad{PatchLoad::Loaded, 3}));
    EXPECT_FALSE(h.take_patch_load());
    EXPECT_EQ(h.restore_report(), RestoreReport{});
    EXPECT_EQ(h.dsp_gate(), "");
}

TEST(EngineHandle, AThrowingWorkerEndsFailedWithItsTextAndLogsIt) {
    std::mutex lock;
    std::vector<std::string> lines;
    // The sink holds references to the local lock and list and is called from the worker thread.
    // The engine handle therefore lives in the inner block, which ends before the sink is taken
    // out and the lines are read without the lock.
    kwo::log::set_sink([&](kwo::log::Level level, const char* target, const std::string& message) {
        std::lock_guard g(lock);
        lines.push_back(std::string(target) + " " + message);
    });
    {
        auto h = engine::detail::start_with(
            engine::Config{}, [](engine::WorkerStart) { throw std::runtime_error("no package"); });
        ASSERT_TRUE(h.has_value());
        // The status starts as another alternative and changes on the worker thread, so it is
        // polled by its index first. The text is compared once that has settled.
        ASSERT_TRUE(eventually([&] { return h->status().index() == 4; }));
        EXPECT_EQ(h->status(), Status(Failed{"the engine worker failed: no package"}));
    }
    kwo::log::set_sink({});
    EXPECT_EQ(lines, std::vector<std::string>{"kwo_engine::engine the engine worker failed: no package"});
}

TEST(EngineHandle, TheStandInWorkerFillsItsRingAndRuns) {
    auto tally = std::make_shared<SyntheticTally>();
    auto h = start_synthetic(config_with_fill(1'000), tally);
    EXPECT_EQ(h.card(), CardMode{});
    auto port = h.take_audio_port();
    ASSERT_TRUE(port);
    EXPECT_FALSE(h.take_audio_port());
    ASSERT_TRUE(eventually([&] { return port->is_ready(); }));
    EXPECT_EQ(h.status().index(), 3u);
    // Nobody pops yet, so the worker must stop at exactly the target of 1,000 although the ring
    // has room for more.
    ASSERT_TRUE(eventually([&] { return h.stats().frames_produced == 1'000; }));
    std::vector<StereoFrame> out(1'000);
    EXPECT_EQ(port->pop_frames(out), 1'000u);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].left, static_cast<float>(i));
    EXPECT_EQ(port->popped(), 1'000u);
}

TEST(EngineHandle, DropJoinsTheWorkerThenClosesAndJoinsDeltaThreads) {
    auto tally = std::make_shared<SyntheticTally>();
    auto h = std::make_unique<EngineHandle>(start_synthetic(config_with_fill(64), tally));
    // Keeps the shared state alive past the handle, so that it can still be looked at after the
    // reset.
    auto shared = h->shared();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard g(shared->delta_threads_lock);
        shared->delta_threads.threads.push_back({std::thread([finished] {
                                                     std::this_thread::sleep_for(50ms);
                                                     finished->store(true);
                                                 }),
                                                 finished});
    }
    auto port = h->take_audio_port();
    // The delta thread needs 50 ms to set its flag, so finding the flag set right after this line
    // shows that the reset waited for it.
    h.reset();
    EXPECT_TRUE(finished->load());
    std::lock_guard g(shared->delta_threads_lock);
    EXPECT_TRUE(shared->delta_threads.closed);
    EXPECT_TRUE(shared->delta_threads.threads.empty());
    // The port outlives its engine: it only runs short.
    std::vector<StereoFrame> out(128);
    // The target was 64 frames and no worker refills the ring any more, so two blocks of 128 can't
    // both be served in full.
    port->pop_frames(out);
    port->pop_frames(out);
    EXPECT_GE(shared->stats.underruns.load(), 1u);
}

// ---- the audio thread against the worker ----

// Plays the host's audio thread on one port: pops, pushes and sends in
// host-sized blocks, and checks that every frame count arrives once, in
// order, scaled by the fade the port must have applied.
struct AudioThread {
    AudioPort port;
    uint64_t next_frame = 0;  // left value of the next frame to arrive
    // Follows the port's fade frame by frame with the same float steps. The check is for exact
    // equality, so a change in the order of adding and clamping on either side would show up as
    // wrong frames.
    float gain = 1.0f;        // the fade the port should be at
    uint64_t wrong = 0;
    uint64_t short_calls = 0, missing = 0;
    uint64_t pushed = 0, midi_sent = 0, midi_refused = 0, last_stamp = 0;
    std::vector<StereoFrame> out = std::vector<StereoFrame>(4'096);
    std::vector<StereoFrame> in = std::vector<StereoFrame>(4'096);

    // Each frame that arrives raises the gain before it is compared, and each missing one lowers
    // it. If 500 of 512 frames come at full gain, the 12 missing ones take it down by 12 steps,
    // and the next frame to arrive is expected 11 steps below full. The frame numbers are exact as
    // floats up to 16,777,216, far more than these runs reach. n may be at most 4,096, the size of
    // the buffers.
    void block(size_t n) {
        auto o = std::span(out).first(n);
        const size_t m = port.pop_frames(o);
        for (size_t i = 0; i < m; ++i) {
            gain = std::min(gain + FADE_STEP, 1.0f);
            if (o[i].left != static_cast<float>(next_frame + i) * gain) ++wrong;
        }
        next_frame += m;
        for (size_t i = m; i < n; ++i) gain = std::max(gain - FADE_STEP, 0.0f);
        if (m < n) {
            ++short_calls;
            missing += n - m;
        }
        for (size_t i = 0; i < n; ++i) in[i] = {static_cast<float>(pushed + i), 0.0f};
        // Only accepted frames move the count, so a refused tail gets the same numbers again in
        // the next block and the worker should see an unbroken sequence.
        pushed += port.push_input_frames(std::span(in).first(n));
        // The mask keeps the data byte within MIDI's seven bits: 1,000 becomes 104 and 4,096
        // becomes 0.
        const uint8_t msg[3] = {0x90, static_cast<uint8_t>(n & 0x7F), 64};
        // Stamps never fall, though the target fill may.
        last_stamp = std::max(last_stamp, port.popped() + port.target_fill());
        if (port.send_midi(last_stamp, msg))
            ++midi_sent;
        else
            ++midi_refused;
    }
};

TEST(AudioPortStress, EveryFrameArrivesOnceAndInOrderUnderHostBlocks) {
    auto tally = std::make_shared<SyntheticTally>();
    auto h = start_synthetic(config_with_fill(2'048), tally);
    AudioThread a{*h.take_audio_port()};
    ASSERT_TRUE(eventually([&] { return a.port.is_ready(); }));

    std::thread audio([&] {
        // The block of 4,096 is twice the starting fill, which makes short calls likely, and
        // blocks of 1, 2 and 7 try the small end.
        const size_t sizes[] = {1, 7, 64, 127, 333, 512, 1'000, 4'096, 2, 255};
        std::mt19937 rng(20);
        const auto end = std::chrono::steady_clock::now() + 3s;
        size_t k = 0;
        while (std::chrono::steady_clock::now() < end) {
            const size_t n = sizes[k++ % std::size(sizes)];
            a.block(n);
            // Roughly the block's own duration, with now and then a long stall.
            auto pause = std::chrono::microseconds(n * 1'000'000 / 44'100);
            if (rng() % 50 == 0) pause = 30ms;
            // Comes after the stall and wins over it when both are drawn. Blocks without a pause
            // outrun real time and drain the ring, while the stalls give the worker time to catch
            // up.
            if (rng() % 7 == 0) pause = 0us;
            std::this_thread::sleep_for(pause);
            // k has already been raised for this block. It reaches 97, 194, 291 and so on, which
            // are odd and even in turn, so the fill swings between 4,096 and 1,024.
            if (k % 97 == 0) a.port.set_target_fill(k % 2 ? 4'096 : 1'024);
        }
    });
    // Meanwhile the plug-in side reads what it reads.
    for (int i = 0; i < 200; ++i) {
        (void)h.status();
        (void)h.stats();
        // 200 rounds of 10 ms keep these reads going for about 2 of the 3 seconds that the audio
        // thread runs.
        std::this_thread::sleep_for(10ms);
    }
    audio.join();

    // The worker may still be draining what was pushed last, so its tallies are given time to
    // catch up. The fields of a can be read here without a lock because its thread has been
    // joined.
    ASSERT_TRUE(eventually([&] {
        return tally->input_frames.load() == a.pushed && tally->midi_messages.load() == a.midi_sent;
    }));
    const Stats st = h.stats();
    EXPECT_EQ(a.wrong, 0u);
    EXPECT_GT(a.next_frame, 44'100u);
    EXPECT_GT(a.short_calls, 0u);       // the fades were exercised
    EXPECT_EQ(st.output_overflow, 0u);  // no frame lost on the worker's side
    // Not an equality, since frames may still be sitting in the ring when the audio thread stops.
    EXPECT_GE(st.frames_produced, a.next_frame);
    // Each loss is counted on both sides, and the two counts must agree: one underrun for each
    // short call, and one dropped message for each refused send.
    EXPECT_EQ(st.underruns, a.short_calls);
    EXPECT_EQ(st.missing_frames, a.missing);
    EXPECT_EQ(st.midi_dropped, a.midi_refused);
    EXPECT_EQ(tally->input_out_of_order.load(), 0u);
    EXPECT_EQ(tally->midi_out_of_order.load(), 0u);
    EXPECT_EQ(a.port.popped(), a.next_frame);
}

TEST(AudioPortStress, HandlesDroppedWhileTheWorkerRunsAndAnotherThreadReads) {
    std::mutex slot_lock;  // as the Hub's slot
    std::optional<EngineHandle> slot;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::thread reader([&] {
        // Takes the lock anew on each turn, so the main thread can get in between reads to replace
        // the engine.
        while (!done.load()) {
            std::lock_guard g(slot_lock);
            if (slot) {
                (void)slot->status();
                (void)slot->stats();
                (void)slot->sysex_queued();
                reads.fetch_add(1);
            }
        }
    });
    std::vector<AudioPort> ports;
    for (int round = 0; round < 20; ++round) {
        auto tally = std::make_shared<SyntheticTally>();
        {
            std::lock_guard g(slot_lock);
            // The fills run from 256 to 5,120, so engines are dropped with rings of different
            // targets.
            slot.emplace(start_synthetic(config_with_fill(256 * (round + 1)), tally));
            if (round % 2) ports.push_back(*slot->take_audio_port());
        }
        // Sleeps with the lock released, or the reader could never see a live engine. The waits
        // run from 0 to 4 ms, so some engines are dropped right after their start and others in
        // full run.
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
        std::lock_guard g(slot_lock);
        // The drop happens under the lock, so the reader sees either a whole engine or an empty
        // slot, never one being taken apart.
        slot.reset();
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0u);
    // Ports of dropped engines still serve their blocks (from what was left, then held).
    std::vector<StereoFrame> out(300);
    for (auto& p : ports)
        for (int i = 0; i < 3; ++i) p.pop_frames(out);
}

TEST(AudioPortStress, TwoEnginesRunSideBySide) {
    auto t1 = std::make_shared<SyntheticTally>();
    auto t2 = std::make_shared<SyntheticTally>();
    // Both engines number their frames from 0, so a frame that strayed from one into the other
    // would nearly always break the count that AudioThread keeps.
    auto h1 = start_synthetic(config_with_fill(1'024), t1);
    auto h2 = start_synthetic(config_with_fill(3'000), t2);
    AudioThread a1{*h1.take_audio_port()};
    AudioThread a2{*h2.take_audio_port()};
    ASSERT_TRUE(eventually([&] { return a1.port.is_ready() && a2.port.is_ready(); }));
    // Each AudioThread is touched by one player thread until the joins, so its plain fields need
    // no lock. Blocks of 128 and 441 frames, about 2.9 and 10 ms, keep the two players out of
    // step.
    auto play = [](AudioThread& a, size_t block) {
        for (int i = 0; i < 300; ++i) {
            a.block(block);
            std::this_thread::sleep_for(std::chrono::microseconds(block * 1'000'000 / 44'100));
        }
    };
    std::thread p1([&] { play(a1, 128); });
    std::thread p2([&] { play(a2, 441); });
    p1.join();
    p2.join();
    EXPECT_EQ(a1.wrong, 0u);
    EXPECT_EQ(a2.wrong, 0u);
    EXPECT_EQ(h1.stats().underruns, a1.short_calls);
    EXPECT_EQ(h2.stats().underruns, a2.short_calls);
    EXPECT_EQ(h1.stats().missing_frames, a1.missing);
    EXPECT_EQ(h2.stats().missing_frames, a2.missing);
    EXPECT_NE(h1.shared(), h2.shared());
}

// ---------------------------------------------------------------------------
// Per-thread usage, as kwo-engine-run --usage reports it.

TEST(ThreadUsage, AThreadShowsTheTimeItRanAndTheTimesItWaited) {
    constexpr uint64_t SPIN_NS = 30'000'000;
    constexpr int NAPS = 10;
    const auto before = usage::thread_usage();
    const auto cpu_before = usage::process_cpu_ns();
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(cpu_before);

    std::mutex lock;
    std::condition_variable changed;
    uint64_t id = 0;
    bool done = false, release = false;
    // The probe must still be alive when the second reading is taken, because ended threads are
    // left out of the result. It reports done and then stays blocked until it is released.
    std::thread t([&] {
        pthread_setname_np(pthread_self(), "usage-probe");
        // Its own processor time, however busy the machine is.
        timespec now{};
        do {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        } while (uint64_t(now.tv_sec) * 1'000'000'000ull + uint64_t(now.tv_nsec) < SPIN_NS);
        // Each nap makes the thread give up the processor and be woken again, hence at least ten
        // wakeups.
        for (int i = 0; i < NAPS; ++i) std::this_thread::sleep_for(1ms);
        std::unique_lock g(lock);
        // The kernel's thread id, which is what the usage entries are matched by below.
        id = uint64_t(gettid());
        done = true;
        changed.notify_all();
        changed.wait(g, [&] { return release; });
    });
    {
        std::unique_lock g(lock);
        changed.wait(g, [&] { return done; });
    }
    const auto after = usage::thread_usage();
    const auto cpu_after = usage::process_cpu_ns();
    {
        std::lock_guard g(lock);
        release = true;
    }
    changed.notify_all();
    // Joined before the checks, so that a failing ASSERT can't return while the thread is still
    // joinable.
    t.join();

    const auto used = usage::since(before, after);
    const auto probe = std::find_if(used.begin(), used.end(), [&](const auto& u) { return u.id == id; });
    ASSERT_NE(probe, used.end());
    EXPECT_EQ(probe->name, "usage-probe");
    // The thread did not exist at the first reading, so all its time since its start counts,
    // including the full 30 ms of spinning.
    EXPECT_GE(probe->cpu_ns, SPIN_NS);
    EXPECT_GE(probe->wakeups, uint64_t(NAPS));
    const auto self =
        std::find_if(used.begin(), used.end(), [](const auto& u) { return u.id == uint64_t(gettid()); });
    EXPECT_NE(self, used.end());
    ASSERT_TRUE(cpu_after);
    EXPECT_GE(*cpu_after - *cpu_before, SPIN_NS);
}

TEST(ThreadUsage, SinceCountsNewThreadsFromTheirStartAndLeavesEndedOnesOut) {
    using usage::ThreadUsage;
    const std::vector<ThreadUsage> before = {{1, "gone", 5, 1, 0}, {2, "kept", 7, 3, 1}};
    const std::vector<ThreadUsage> after = {{2, "kept", 10, 8, 1}, {3, "new", 4, 2, 2}};
    // Thread 2 is in both readings and gets the differences 10 - 7, 8 - 3 and 1 - 1. Thread 3 is
    // new and keeps its figures whole, and thread 1 is missing from the second reading and drops
    // out.
    const std::vector<ThreadUsage> want = {{2, "kept", 3, 5, 0}, {3, "new", 4, 2, 2}};
    EXPECT_EQ(usage::since(before, after), want);
}

}  // namespace
