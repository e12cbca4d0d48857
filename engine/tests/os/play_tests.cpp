// The play loop on the test OS: timed MIDI at its frame, the preroll and the
// rest at a full ring, the adaptive target fill, host input through the OS's
// pass-through, panel input on the published screen, patch loading and the
// outbox while the host does not pull.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "engine/cache.h"
#include "engine/card_sync.h"
#include "engine/controllers.h"
#include "engine/p00.h"
#include "engine/resample.h"
#include "engine/synth_dt1.h"
#include "machine/machine.h"
#include "os_fixture.h"
#ifdef KWO_TESTOS_GEN
#include "generator.h"
#endif

namespace {

using namespace engine_os;
using kwo_engine::AudioPort;
using kwo_engine::Bytes;
using kwo_engine::CardMode;
using kwo_engine::PanelInput;
using kwo_engine::PatchLoad;
using kwo_engine::StereoFrame;
namespace panel = kwo_engine::panel;

constexpr uint64_t FILL = 4096;
constexpr uint64_t PREROLL = 44'100;
constexpr uint64_t FILL_CAP = 22'050;
// A chunk of 200,000 cycles gives 36 or 37 frames.
constexpr uint64_t CHUNK_MOST = 37;
constexpr double MINUS_100_DBFS = 1e-5;

// An engine started on a copy of the warmed cache (a package it does not
// hold boots cold), running, with its host.
struct Session {
    testos::TempDir dir;
    std::optional<EngineHandle> engine;
    std::optional<Host> host;

    EngineHandle& h() { return *engine; }
    AudioPort& port() { return host->port(); }
    kwo_engine::Stats stats() const { return engine->stats(); }
};

std::unique_ptr<Session> start(const std::string& package, CardMode card = {}) {
    auto s = std::make_unique<Session>();
    if (!copy_warm_cache(s->dir.path())) {
        ADD_FAILURE() << "the warmed cache is not there (run engine-os-warm)";
        return nullptr;
    }
    auto h = kwo_engine::Engine::start(config_for(testos::package_zip(package), s->dir.path(), card));
    if (!h) {
        ADD_FAILURE() << h.error().display();
        return nullptr;
    }
    s->engine.emplace(std::move(*h));
    const auto status = wait_started(*s->engine);
    if (!std::holds_alternative<kwo_engine::Running>(status)) {
        ADD_FAILURE() << package << ": " << describe(status);
        return nullptr;
    }
    s->host.emplace(*s->engine);
    return s;
}

// Started, ready, and the ring at the fill of 4,096 frames, where the worker rests.
std::unique_ptr<Session> start_at_fill(const std::string& package) {
    auto s = start(package);
    if (!s || !s->host->wait_full()) {
        if (s) ADD_FAILURE() << "the ring never filled";
        return nullptr;
    }
    s->host->pull(s->host->available() - FILL);
    return s;
}

// A base engine started at its fill.
class PlayAtFill : public ::testing::Test {
  protected:
    void SetUp() override {
        NEED_PACKAGE("base");
        s = start_at_fill("base");
        ASSERT_TRUE(s);
    }

    std::unique_ptr<Session> s;
};

// Polls `done` every 100 microseconds without pulling; false on time-out.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// The largest magnitude of either channel over frames [from, to).
double peak(const std::vector<StereoFrame>& frames, uint64_t from, uint64_t to) {
    double p = 0;
    for (uint64_t i = from; i < std::min<uint64_t>(to, frames.size()); ++i)
        p = std::max({p, std::fabs(double(frames[i].left)), std::fabs(double(frames[i].right))});
    return p;
}

// The first frame of [from, to) that is not silence.
std::optional<uint64_t> onset(const std::vector<StereoFrame>& frames, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < std::min<uint64_t>(to, frames.size()); ++i)
        if (frames[i].left != 0 || frames[i].right != 0) return i;
    return std::nullopt;
}

// ---- timed MIDI

// A frame the worker cannot have produced yet while nobody pulls: it stops a
// chunk beyond the larger of the ring and the target fill.
uint64_t ahead(Host& host) {
    return host.port().popped() + std::max(host.available(), host.port().target_fill()) + CHUNK_MOST;
}

// The test OS starts a voice within two frames of the frame in which a note's
// last byte arrives; the frame of stamp t begins at most a frame after its cycle.
TEST_F(PlayAtFill, TimedMidiReachesTheOsAtTheFrameOfItsStamp) {
    Host& host = *s->host;

    struct Case {
        const char* what;
        bool late;  // stamped behind what the worker has produced
        std::vector<Bytes> messages;
        bool sounds;
    };
    const Bytes on = {0x90, 69, 100}, off = {0x80, 69, 64};
    const Case cases[] = {
        {"a note-on", false, {on}, true},
        {"note-on then note-off, one stamp", false, {on, off}, false},
        {"note-off then note-on, one stamp", false, {off, on}, true},
        {"a note-on stamped behind the output", true, {on}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ahead: while nobody pulls, the worker produces at most a chunk
        // beyond the larger of the ring and the target fill.
        const uint64_t produced = s->stats().frames_produced;
        const uint64_t stamp = c.late ? produced - 1000 : ahead(host) + 1000;
        for (const Bytes& m : c.messages) ASSERT_TRUE(host.port().send_midi(stamp, m));
        const uint64_t after = s->stats().frames_produced;
        // A late message goes in at the start of the next chunk: behind the
        // one under way when it was sent.
        const uint64_t from = c.late ? produced : stamp;
        const uint64_t latest = c.late ? after + 2 * CHUNK_MOST + 4 : stamp + 4;
        ASSERT_TRUE(host.pull_to(from + 3000));

        EXPECT_LT(peak(host.frames, from - 500, from), MINUS_100_DBFS);
        if (c.sounds) {
            const auto first = onset(host.frames, from - 500, from + 3000);
            ASSERT_TRUE(first);
            EXPECT_GE(*first, from);
            EXPECT_LE(*first, latest);
            EXPECT_GT(peak(host.frames, *first + 10, *first + 1000), 0.2);
        } else {
            EXPECT_LT(peak(host.frames, from + 2, from + 3000), MINUS_100_DBFS);
        }

        // All notes off, heard before the next case begins.
        const uint64_t quiet = ahead(host) + 100;
        ASSERT_TRUE(host.port().send_midi(quiet, Bytes{0xB0, 123, 0}));
        ASSERT_TRUE(host.pull_to(quiet + 600));
        EXPECT_LT(peak(host.frames, quiet + 2, quiet + 600), MINUS_100_DBFS);
    }
    EXPECT_EQ(s->stats().underruns, 0u);
    EXPECT_EQ(s->stats().midi_dropped, 0u);
}

// ---- pacing

TEST(Play, FillsThePrerollThenRestsUntilTheRingFallsBelowTheFill) {
    NEED_PACKAGE("base");
    auto s = start("base");
    ASSERT_TRUE(s);
    Host& host = *s->host;

    // A note sent at once is held back until the ring has first reached its goal.
    ASSERT_TRUE(host.port().send_midi(0, Bytes{0x90, 69, 100}));
    // Not ready before the ring holds the preroll.
    ASSERT_TRUE(wait_until([&] { return host.port().is_ready(); }));
    EXPECT_GE(s->stats().frames_produced, PREROLL);
    EXPECT_EQ(host.port().target_fill(), FILL);

    // At the goal nothing runs while nobody pulls.
    const kwo_engine::Stats full = s->stats();
    EXPECT_LT(full.frames_produced, PREROLL + CHUNK_MOST);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(s->stats().frames_produced, full.frames_produced);
    EXPECT_EQ(s->stats().cycles, full.cycles);

    // Down to just above the fill: still at rest.
    host.pull(host.available() - (FILL + 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s->stats().frames_produced, full.frames_produced);
    EXPECT_EQ(s->stats().cycles, full.cycles);

    // Below it: chunks until the ring holds the fill again, and no more.
    host.pull(200);
    ASSERT_TRUE(host.wait_full());
    EXPECT_GE(host.available(), FILL);
    EXPECT_LT(host.available(), FILL + CHUNK_MOST);
    EXPECT_GT(s->stats().cycles, full.cycles);
    // The held note: in the first chunk after the preroll, at its start.
    host.pull();
    EXPECT_LT(peak(host.frames, 0, full.frames_produced), MINUS_100_DBFS);
    const auto first = onset(host.frames, 0, host.frames.size());
    ASSERT_TRUE(first);
    EXPECT_LE(*first, full.frames_produced + 4);

    // A host that takes everything as it comes: the worker never runs the
    // ring past its target fill, and the ring is there again when it stops.
    uint64_t most = 0;
    const uint64_t end = host.port().popped() + 3 * PREROLL;
    ASSERT_TRUE(host.play_until([&] {
        most = std::max(most, host.available());
        return host.port().popped() >= end;
    }));
    EXPECT_LT(most, FILL + CHUNK_MOST);
    ASSERT_TRUE(host.wait_full());
    EXPECT_LT(host.available(), FILL + CHUNK_MOST);
    EXPECT_EQ(s->stats().underruns, 0u);
    EXPECT_EQ(s->stats().output_overflow, 0u);
}

TEST_F(PlayAtFill, TheStatisticsCarryTheCompilersCounters) {
    // The preroll ran on the machine's compiler, with its background workers.
    const kwo_engine::Stats st = s->stats();
    EXPECT_GT(st.jit_compiled, 0u);
    EXPECT_GT(st.jit_block_steps, 0u);
    EXPECT_GT(st.jit_interp_steps, 0u);
    EXPECT_LT(st.jit_block_steps + st.jit_interp_steps, st.cycles) << "steps, not cycles";
    // More chunks move them on.
    s->host->pull(1000);
    ASSERT_TRUE(s->host->wait_full());
    EXPECT_GT(s->stats().jit_block_steps + s->stats().jit_interp_steps,
              st.jit_block_steps + st.jit_interp_steps);
}

TEST_F(PlayAtFill, TheFillSettingMovesTheTargetWithinTheCap) {
    Host& host = *s->host;

    // In order: each case starts where the last one left the ring.
    struct Case {
        uint64_t setting, target;
    };
    const Case cases[] = {{8192, 8192}, {30'000, FILL_CAP}, {2048, 2048}, {FILL, FILL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kwo::strfmt("fill setting %llu", (unsigned long long)c.setting));
        const uint64_t ring = host.available();
        host.port().set_target_fill(c.setting);
        EXPECT_EQ(host.port().fill_setting(), c.setting);
        ASSERT_TRUE(wait_until([&] { return host.port().target_fill() == c.target; }))
            << "target fill " << host.port().target_fill();
        ASSERT_TRUE(host.wait_full());
        if (ring < c.target) {
            EXPECT_GE(host.available(), c.target);
            EXPECT_LT(host.available(), c.target + CHUNK_MOST);
        } else {
            EXPECT_EQ(host.available(), ring);
        }
    }
    EXPECT_EQ(s->stats().output_overflow, 0u);
}

// Underruns raise the target fill by whole blocks of 512 frames; a miss
// within 250 ms of a raise waits for the next one.
TEST_F(PlayAtFill, UnderrunsRaiseTheTargetFillByBlocks) {
    Host& host = *s->host;
    struct Case {
        uint64_t missing, raise;
    };
    const Case cases[] = {{100, 512}, {600, 1024}, {1, 512}, {1024, 1024}};
    uint64_t target = FILL;
    for (const Case& c : cases) {
        SCOPED_TRACE(kwo::strfmt("%llu frames missing", (unsigned long long)c.missing));
        ASSERT_TRUE(host.wait_full());
        ASSERT_EQ(host.port().target_fill(), target);
        const kwo_engine::Stats before = s->stats();
        host.starve(c.missing);
        EXPECT_EQ(s->stats().underruns, before.underruns + 1);
        EXPECT_EQ(s->stats().missing_frames, before.missing_frames + c.missing);
        ASSERT_TRUE(wait_until([&] { return host.port().target_fill() != target; }));
        EXPECT_EQ(host.port().target_fill(), target + c.raise);
        target = host.port().target_fill();
    }
    // Each miss is answered once.
    ASSERT_TRUE(host.wait_full());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(host.port().target_fill(), target);
    EXPECT_GE(host.available(), target);

    // A raised setting below the raised target leaves it; a lowered one is taken at once.
    host.port().set_target_fill(FILL + 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.port().target_fill(), target);
    host.port().set_target_fill(FILL - 1000);
    EXPECT_TRUE(wait_until([&] { return host.port().target_fill() == FILL - 1000; }))
        << "target fill " << host.port().target_fill();
}

// ---- host input

// The expected output of a host sample through the pass-through: the
// engine's 32-bit conversion (clamped, NaN silent, truncated), the DSP's
// 24-bit word, and back to a float.
float passed(float v) {
    const double c = std::isnan(v) ? 0.0 : std::clamp(double(v), -1.0, 1.0);
    const int32_t word = int32_t(c * 2147483520.0) & ~0xFF;
    return float(double(word) * 0x1p-31);
}

// A stream through a fresh converter in its own blocks, a block at a time as
// the frames come (what is left of a block at the end waits, as in the
// resamplers), so that `out` always holds exactly what the plug-in's
// resampler has produced from the same frames.
class Mirror {
  public:
    Mirror(double from, double to) : rs_(std::move(*kwo_engine::converter(from, to))) {}
    void add(std::span<const StereoFrame> frames) {
        held_.insert(held_.end(), frames.begin(), frames.end());
        std::vector<StereoFrame> block(rs_->output_frames_max());
        size_t used = 0;
        for (size_t m; held_.size() - used >= (m = rs_->input_frames_next()); used += m) {
            const auto n = rs_->process(std::span(held_).subspan(used, m), block);
            ASSERT_TRUE(n);
            out.insert(out.end(), block.begin(), block.begin() + std::ptrdiff_t(*n));
        }
        held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(used));
    }
    std::vector<StereoFrame> out;

  private:
    std::unique_ptr<kwo_engine::Resampler> rs_;
    std::vector<StereoFrame> held_;
};

// The host output the plug-in's output resampler makes of `engine` (the
// engine's frames from the resampler's first take on), up to `frames` host
// frames. All-zero blocks at the head leave a converter as it was made, so
// they are skipped and their output (an FFT converter's fixed block) is silence.
std::vector<StereoFrame> host_output(double rate, const std::vector<StereoFrame>& engine, size_t frames) {
    auto rs = std::move(*kwo_engine::converter(44'100.0, rate));
    EXPECT_EQ(rs->kind(), kwo_engine::ResamplerKind::Fft);
    const size_t in_block = rs->input_frames_next();
    std::vector<StereoFrame> out, block(rs->output_frames_max());
    size_t at = 0;
    bool skipping = true;
    for (; out.size() < frames; at += in_block) {
        std::vector<StereoFrame> in(in_block);
        for (size_t i = 0; i < in_block && at + i < engine.size(); ++i) in[i] = engine[at + i];
        if (skipping && std::all_of(in.begin(), in.end(), [](const StereoFrame& f) { return f == StereoFrame{}; })) {
            out.resize(out.size() + rs->output_frames_max());
            continue;
        }
        skipping = false;
        const auto n = rs->process(in, block);
        if (!n) break;
        out.insert(out.end(), block.begin(), block.begin() + std::ptrdiff_t(*n));
    }
    out.resize(frames);
    return out;
}

// The host's input of a case: a tone on each channel, then silence.
std::vector<StereoFrame> tones(size_t frames, double rate) {
    std::vector<StereoFrame> input(frames);
    for (size_t i = 0; i < frames; ++i)
        input[i] = {float(0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i + 1) / rate)),
                    float(0.25 * std::cos(2 * std::numbers::pi * 700.0 * double(i) / rate))};
    return input;
}

// A host plays blocks as its process routine does: each block's input is
// handed over and its output taken, in either order, at 44.1 kHz straight
// through the port and at 48 kHz through the plug-in's two resamplers. It
// never hands over a block ahead of its output: before each block it waits
// only until the worker has done what it can, that is until the ring is at
// its target fill or the DSP has taken every input frame handed over (each
// frame the worker produces after the input began takes one). The engine's
// output carries the input exactly, at one delay, with no frame of silence
// between.
TEST(Play, HostInputComesOutThroughThePassThroughAtEachRateAndBlock) {
    NEED_PACKAGE("base");
    struct Case {
        double rate;
        size_t block;
        bool input_first;  // the process routine's order
    };
    // Taken first, a block's input can wait in the DSP's queue behind the
    // previous block's until the worker's next pass, so the other order runs
    // only where two blocks fit the queue's 8,192 frames with room to spare.
    std::vector<Case> cases;
    for (const double rate : {44'100.0, 48'000.0})
        for (const size_t block : {size_t(32), size_t(512), size_t(4096)})
            for (const bool input_first : {true, false})
                if (input_first || 2 * block + 1024 <= 8192) cases.push_back({rate, block, input_first});
    for (const Case& c : cases) {
        SCOPED_TRACE(kwo::strfmt("%.0f Hz, blocks of %zu, %s first", c.rate, c.block,
                                 c.input_first ? "input" : "output"));
        auto s = start_at_fill("base");
        ASSERT_TRUE(s);
        Host& host = *s->host;
        AudioPort& port = host.port();
        const bool direct = c.rate == 44'100.0;
        // Room for a block and two of the resamplers' blocks, twice over.
        const uint64_t block44 = uint64_t(std::ceil(double(c.block) * 44'100.0 / c.rate));
        const uint64_t fill = std::max<uint64_t>(FILL, 2 * (block44 + 2 * 294));
        port.set_target_fill(fill);
        ASSERT_TRUE(wait_until([&] { return port.target_fill() == fill; }));
        ASSERT_TRUE(host.wait_full());

        constexpr size_t SIGNAL = 11'025;
        std::vector<StereoFrame> input = tones(SIGNAL, c.rate);
        if (direct) {
            // The conversion's edges.
            input[1] = {1.5f, -2.0f};
            input[2] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
            input[3] = {-1.0f, 1e-12f};
        }
        auto in_rs = kwo_engine::InputResampler::create(c.block, c.rate);
        auto out_rs = kwo_engine::HostResampler::create(c.block, c.rate);
        ASSERT_TRUE(in_rs && out_rs);
        Mirror handed(c.rate, 44'100.0);  // what the input resampler has pushed
        uint64_t pushed = 0;              // 44.1 kHz frames handed over
        std::vector<StereoFrame> taken;   // the host's output
        std::vector<StereoFrame> in_block(c.block), out_block(c.block);
        size_t next = 0;  // of `input`; silence after it
        auto hand_over = [&](bool silent) {
            for (size_t i = 0; i < c.block; ++i)
                in_block[i] = !silent && next < input.size() ? input[next++] : StereoFrame{};
            if (direct) {
                ASSERT_EQ(port.push_input_frames(in_block), c.block);
                pushed += c.block;
            } else {
                in_rs->push(port, in_block);
                handed.add(in_block);
                pushed = handed.out.size();
            }
        };
        auto take = [&] {
            if (direct)
                ASSERT_EQ(port.pop_frames(out_block), c.block);
            else
                out_rs->render(port, out_block);
            taken.insert(taken.end(), out_block.begin(), out_block.end());
        };

        // A first block of silence turns the DSP's input on while the worker rests.
        hand_over(true);
        const uint64_t produced_before = s->stats().frames_produced;
        const uint64_t taken_before = port.popped();
        auto settled = [&] {
            return host.available() >= port.target_fill() || s->stats().frames_produced - produced_before >= pushed;
        };
        const uint64_t until = SIGNAL + fill + 4 * block44 + 2000;
        while (port.popped() - taken_before < until) {
            if (c.input_first) {
                hand_over(false);
                take();
            } else {
                take();
                hand_over(false);
            }
            ASSERT_TRUE(wait_until(settled)) << "ring " << host.available() << ", target " << port.target_fill();
        }
        EXPECT_EQ(s->stats().underruns, 0u);
        EXPECT_EQ(out_rs->missing, 0u);

        if (direct) {
            const auto first = onset(taken, 0, taken.size());
            ASSERT_TRUE(first);
            ASSERT_LE(*first + SIGNAL, taken.size());
            size_t wrong = 0;
            for (size_t i = 0; i < SIGNAL; ++i) {
                const StereoFrame& o = taken[*first + i];
                const StereoFrame want = {passed(input[i].left), passed(input[i].right)};
                if (!(o == want) && wrong++ < 5)
                    ADD_FAILURE() << "input frame " << i << ": (" << o.left << ", " << o.right << ") instead of ("
                                  << want.left << ", " << want.right << ")";
            }
            EXPECT_EQ(wrong, 0u);
            continue;
        }
        // At 48 kHz the engine's frames are what the input resampler pushed,
        // through the DSP, after some delay d: the host hears them through
        // the output resampler. d is found where the first few hundred host
        // frames after the onset agree exactly, then every frame must.
        std::vector<StereoFrame> engine_in(handed.out.size());
        for (size_t i = 0; i < engine_in.size(); ++i)
            engine_in[i] = {passed(handed.out[i].left), passed(handed.out[i].right)};
        const auto first = onset(taken, 0, taken.size());
        ASSERT_TRUE(first);
        const size_t lead = size_t(std::find_if(engine_in.begin(), engine_in.end(),
                                                [](const StereoFrame& f) { return !(f == StereoFrame{}); }) -
                                   engine_in.begin());
        const size_t guess = size_t(std::max(0.0, double(*first) * 44'100.0 / c.rate - double(lead)));
        const size_t probe = std::min(taken.size(), *first + 600);
        const std::vector<StereoFrame> head(taken.begin(), taken.begin() + std::ptrdiff_t(probe));
        std::optional<size_t> delay;
        for (size_t d = guess > 800 ? guess - 800 : 0; d <= guess + 800 && !delay; ++d) {
            std::vector<StereoFrame> engine(d, StereoFrame{});
            engine.insert(engine.end(), engine_in.begin(), engine_in.end());
            if (host_output(c.rate, engine, probe) == head) delay = d;
        }
        ASSERT_TRUE(delay) << "no delay of the engine's frames gives the host's first frames";
        std::vector<StereoFrame> engine(*delay, StereoFrame{});
        engine.insert(engine.end(), engine_in.begin(), engine_in.end());
        const size_t heard = *first + SIGNAL;
        ASSERT_LE(heard, taken.size());
        const std::vector<StereoFrame> want = host_output(c.rate, engine, heard);
        size_t wrong = 0;
        for (size_t i = 0; i < heard; ++i)
            if (!(taken[i] == want[i]) && wrong++ < 5)
                ADD_FAILURE() << "host frame " << i << ": (" << taken[i].left << ", " << taken[i].right
                              << ") instead of (" << want[i].left << ", " << want[i].right << ")";
        EXPECT_EQ(wrong, 0u);
    }
}

// The DSP waits for the host's input only while the host hands it over:
// a raised fill is reached on silence, and a host that stops handing input
// over (a mono bus) still gets every frame it takes.
TEST_F(PlayAtFill, TheHostsInputNeverHoldsTheRingBack) {
    Host& host = *s->host;
    AudioPort& port = host.port();
    constexpr size_t BLOCK = 512;
    const std::vector<StereoFrame> input = tones(BLOCK, 44'100.0);
    std::vector<StereoFrame> out(BLOCK);
    auto block = [&](bool with_input) {
        if (with_input) ASSERT_EQ(port.push_input_frames(input), BLOCK);
        ASSERT_EQ(port.pop_frames(out), BLOCK);
    };
    for (int i = 0; i < 20; ++i) {
        block(true);
        ASSERT_TRUE(host.wait_full());
    }
    port.set_target_fill(FILL + 2048);
    for (int i = 0; i < 20; ++i) {
        block(true);
        ASSERT_TRUE(host.wait_full()) << "ring " << host.available() << ", target " << port.target_fill();
    }
    EXPECT_EQ(port.target_fill(), FILL + 2048);
    // No more input: the host takes a block whenever the ring holds one.
    const uint64_t end = port.popped() + 20'000;
    while (port.popped() < end) {
        ASSERT_TRUE(wait_until([&] { return host.available() >= BLOCK; })) << "ring " << host.available();
        block(false);
    }
    EXPECT_EQ(s->stats().underruns, 0u);
}

// ---- panel input on the published screen (NQ)

constexpr uint32_t WIDTH = 320, HEIGHT = 240;

// The test OS's palette as it writes it (the board keeps the upper four bits).
constexpr uint8_t PALETTE[7][3] = {
    {0x00, 0x00, 0x00}, {0xF0, 0xF0, 0xF0}, {0x00, 0xF0, 0x00}, {0xF0, 0x00, 0x00},
    {0x00, 0x00, 0xF0}, {0xF0, 0xF0, 0x00}, {0x70, 0x70, 0x70},
};
enum Colour { BLACK, WHITE, GREEN, RED, BLUE, YELLOW, GREY };

// A palette byte as a pixel channel: its upper four bits repeated below them.
uint32_t channel(uint8_t c) { return uint32_t((c & 0xF0) | (c >> 4)); }
uint32_t rgb(const uint8_t* entry) {
    return channel(entry[0]) << 16 | channel(entry[1]) << 8 | channel(entry[2]);
}
uint32_t rgb(Colour c) { return rgb(PALETTE[c]); }

// The picture of a machine's video memory through its palette.
std::vector<uint32_t> picture(const machine::Machine& m) {
    const auto& v = m.board.video;
    std::vector<uint32_t> out(WIDTH * HEIGHT);
    for (uint32_t i = 0; i < WIDTH * HEIGHT; ++i) out[i] = rgb(&v.palette[3 * size_t(v.vram[i])]);
    return out;
}

struct Rect {
    uint32_t x0, y0, x1, y1;  // inclusive
};

// Pixels of `r` in `frame` that are not `colour`.
::testing::AssertionResult filled(const std::vector<uint32_t>& frame, Rect r, Colour colour) {
    unsigned wrong = 0;
    std::string first;
    for (uint32_t y = r.y0; y <= r.y1; ++y)
        for (uint32_t x = r.x0; x <= r.x1; ++x)
            if (frame[y * WIDTH + x] != rgb(colour) && wrong++ == 0)
                first = kwo::strfmt("(%u, %u) is %06X", x, y, frame[y * WIDTH + x]);
    if (wrong == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << wrong << " pixels of (" << r.x0 << ".." << r.x1 << ", " << r.y0 << ".." << r.y1 << ") are not "
           << kwo::strfmt("%06X", rgb(colour)) << "; " << first;
}

// The machine the engine started from, with the engine's preparation.
std::unique_ptr<testos::TestOs> reference_of(const fs::path& cache, const fs::path& package) {
    auto hash = kwo_engine::cache::hash_file(package);
    if (!hash) return nullptr;
    auto loaded =
        machine::Machine::load_state(kwo_engine::cache::snapshot_path_for(cache, *hash, CardMode{}).string());
    if (!loaded) return nullptr;
    testos::Setup setup;
    setup.keep_audio = false;
    return std::make_unique<testos::TestOs>(std::move(*loaded), setup);
}

// Each kind of panel input, sent to the engine and given to a machine of
// the same snapshot: the published screen becomes that machine's picture,
// with the element where the OS draws it.
TEST(PlayTwoMachines, PanelInputShowsOnThePublishedScreen) {
    NEED_PACKAGE("nq");
    auto s = start("nq");
    ASSERT_TRUE(s);
    auto reference = reference_of(s->dir.path(), testos::package_zip("nq"));
    ASSERT_TRUE(reference);
    ASSERT_TRUE(reference->run_until_ready());
    s->h().set_framebuffer_enabled(true);
    Host& host = *s->host;

    struct Case {
        const char* what;
        std::vector<PanelInput> inputs;
        std::function<void(testos::TestOs&, uint64_t)> same;
        std::vector<std::pair<Rect, Colour>> shows;
    };
    // In order: each case starts from the screen the last one left.
    const Case cases[] = {
        {"knob 3 at 40",
         {panel::SetKnob{3, 40}},
         [](testos::TestOs& t, uint64_t c) { t.knob_at(c, 3, 40); },
         {{{8, 82, 47, 85}, YELLOW}, {{48, 82, 135, 85}, BLACK}}},
        {"analog control 2 at 600",
         {panel::Analog{2, 600}},
         [](testos::TestOs& t, uint64_t c) { t.analog_at(c, 2, 600); },
         {{{8, 128, 82, 131}, GREEN}, {{83, 128, 135, 131}, BLACK}}},
        {"switch 5 held",
         {panel::SetSwitch{5, 1}},
         [](testos::TestOs& t, uint64_t c) { t.switch_at(c, 5, true); },
         {{{68, 184, 75, 191}, RED}, {{56, 184, 63, 191}, GREY}}},
        {"a tap of the card key shows the card choice",
         {panel::TapSwitch{0}},
         [](testos::TestOs& t, uint64_t c) { t.tap_at(c, 0); },
         {{{130, 115, 190, 115}, GREEN}, {{233, 115, 293, 115}, BLUE}, {{8, 184, 15, 191}, GREY}}},
        {"another tap takes it away",
         {panel::TapSwitch{0}},
         [](testos::TestOs& t, uint64_t c) { t.tap_at(c, 0); },
         {{{130, 115, 190, 115}, BLACK}, {{233, 115, 293, 115}, BLACK}}},
        {"the dial three steps up",
         {panel::TurnDial{3}},
         [](testos::TestOs& t, uint64_t c) { t.dial_at(c, 3); },
         {{{163, 200, 163, 207}, WHITE}, {{0, 200, 162, 207}, BLACK}, {{164, 200, 319, 207}, BLACK}}},
        {"a touch at (200, 60)",
         {panel::Touch{1, 200, 60}},
         [](testos::TestOs& t, uint64_t c) { t.touch_at(c, true, 200, 60); },
         {{{198, 60, 202, 60}, WHITE}, {{200, 58, 200, 62}, WHITE}, {{201, 58, 202, 59}, BLACK}}},
        {"the touch let go",
         {panel::Touch{0, 0, 0}},
         [](testos::TestOs& t, uint64_t c) { t.touch_at(c, false, 0, 0); },
         {{{196, 56, 204, 64}, BLACK}}},
        {"switch 26, knob 8 and the switch let go",
         {panel::SetSwitch{26, 1}, panel::TapSwitch{26}, panel::SetKnob{8, 100}, panel::SetSwitch{5, 0}},
         [](testos::TestOs& t, uint64_t c) { t.switch_at(c, 5, false); },
         {{{68, 184, 75, 191}, GREY}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const PanelInput& p : c.inputs) ASSERT_TRUE(s->h().send_panel_input(p));
        c.same(*reference, reference->cycles());
        reference->run_for(testos::CYCLES_PER_SECOND / 5);
        const std::vector<uint32_t> want = picture(reference->machine());

        std::optional<std::vector<uint32_t>> shown;
        EXPECT_TRUE(host.play_until([&] {
            shown = s->h().framebuffer();
            return shown && *shown == want;
        })) << "the published screen never became the OS's picture";
        ASSERT_TRUE(shown);
        ASSERT_EQ(shown->size(), size_t(WIDTH * HEIGHT));
        // It stays so: nothing more was on its way.
        ASSERT_TRUE(host.pull_to(host.port().popped() + 44'100 / 5));
        shown = s->h().framebuffer();
        ASSERT_TRUE(shown);
        EXPECT_TRUE(*shown == want);
        for (const auto& [r, colour] : c.shows) EXPECT_TRUE(filled(*shown, r, colour));
    }
}

// ---- patch files

#ifdef KWO_TESTOS_GEN
// A patch file of the generator's, read under `file_name` (whose number gives the slot).
kwo_engine::p00::PatchFile patch_file(const std::string& file_name, const std::string& name) {
    auto bytes = testos_gen::p00_file(name, 3);
    if (!bytes) {
        ADD_FAILURE() << bytes.error().display();
        return {};
    }
    auto parsed = kwo_engine::p00::parse(file_name, *bytes);
    if (!parsed) ADD_FAILURE() << file_name << ": " << kwo_engine::p00::message(parsed.error());
    return parsed ? *parsed : kwo_engine::p00::PatchFile{};
}

// The outcome of one load, waited for while the host pulls.
std::optional<PatchLoad> load(Session& s, std::vector<kwo_engine::p00::PatchFile> files) {
    if (!s.h().load_patches(std::move(files))) return std::nullopt;
    std::optional<PatchLoad> outcome;
    s.host->play_until([&] { return (outcome = s.h().take_patch_load()).has_value(); });
    return outcome;
}

std::optional<std::string> catalog_name(const kwo_engine::SynthCatalog& c, uint16_t slot) {
    for (const auto& p : c.patches)
        if (p.number == slot) return p.name;
    return std::nullopt;
}

TEST(Play, LoadedPatchesTakeTheirSlotsAndTheLowestIsSelected) {
    NEED_PACKAGE("nq");
    auto s = start("nq");
    ASSERT_TRUE(s);
    // The synth state is published with the screen.
    s->h().set_framebuffer_enabled(true);
    const std::vector<kwo_engine::p00::PatchFile> files = {patch_file("005 New Lead.p00", "LOADED LEAD5"),
                                                           patch_file("010 New Pad.p00", "LOADED PAD10")};
    ASSERT_TRUE(s->host->play_until([&] { return s->h().synth_state(0) && s->h().synth_catalog(); }));
    const auto before = *s->h().synth_catalog();
    EXPECT_NE(catalog_name(*before, 4), "LOADED LEAD5");

    EXPECT_EQ(load(*s, files), (PatchLoad{PatchLoad::Loaded, 2}));
    // The OS took the patch-select sequence for slot 4 (B0 00 57 B0 20 00 C0 04)
    // and reloaded the slot from what was written.
    std::optional<std::pair<kwo_engine::SynthState, uint64_t>> state;
    EXPECT_TRUE(s->host->play_until([&] {
        state = s->h().synth_state(0);
        return state && state->first.patch_number == 4 && state->first.name == "LOADED LEAD5";
    })) << (state ? state->first.name + kwo::strfmt(" in slot %u", state->first.patch_number)
                  : "no synth state");
    const auto after = s->h().synth_catalog();
    ASSERT_TRUE(after);
    EXPECT_NE(*after, before);
    EXPECT_EQ(catalog_name(**after, 4), "LOADED LEAD5");
    EXPECT_EQ(catalog_name(**after, 9), "LOADED PAD10");
    EXPECT_EQ(catalog_name(**after, 5), catalog_name(*before, 5));
}

// A host that takes every frame as soon as it is made (an offline render, or
// a machine that cannot keep up) keeps the ring below its goal; panel input
// still acts within a few milliseconds of emulated time.
TEST(Play, PanelInputActsWhileTheHostTakesFramesAsFastAsTheyCome) {
    NEED_PACKAGE("base");
    auto s = start("base");
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->host->wait_full());
    // The worker is busy in its chunks before the input is sent.
    for (const auto busy = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
         std::chrono::steady_clock::now() < busy;)
        s->host->pull();
    ASSERT_TRUE(s->h().load_patches({}));
    std::optional<PatchLoad> got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!got && std::chrono::steady_clock::now() < end) {
        s->host->pull();
        got = s->h().take_patch_load();
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (PatchLoad{PatchLoad::NotRunning, 0}));
    // The worker's own measure, from its look at the panel input before the
    // request to the look that took it. The emulated time as this thread reads
    // it would also count every frame a pull took while the worker kept the
    // ring from running dry (one pull takes frames until none is there), and
    // however long this thread was kept off the processor.
    EXPECT_LT(s->h().panel_wait(), 24'000'000u) << "more than 0.1 s of emulated time";
}

TEST(Play, PatchLoadsThatWriteNothing) {
    const std::vector<kwo_engine::p00::PatchFile> one = {patch_file("005 New Lead.p00", "LOADED LEAD5")};
    struct Case {
        const char* what;
        const char* package;
        CardMode card;
        std::vector<kwo_engine::p00::PatchFile> files;
        PatchLoad outcome;
    };
    const Case cases[] = {
        {"an empty list", "nq", {}, {}, {PatchLoad::Loaded, 0}},
        {"the base model", "base", {}, one, {PatchLoad::NotRunning, 0}},
        {"an MD-1 card", "nq", {CardMode::MD1}, one, {PatchLoad::NotRunning, 0}},
        {"a slot name of a control character", "nq-badslot", {}, one, {PatchLoad::UnknownLayout, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!testos::have_package(c.package)) continue;
        auto s = start(c.package, c.card);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->host->wait_full());
        const auto catalog = s->h().synth_catalog();
        const auto state = s->h().synth_state(0);
        EXPECT_EQ(load(*s, c.files), c.outcome);
        EXPECT_FALSE(s->h().take_patch_load());
        // Nothing selected, the catalog not rebuilt.
        ASSERT_TRUE(s->host->pull_to(s->host->port().popped() + 44'100 / 5));
        EXPECT_EQ(s->h().synth_catalog(), catalog);
        const auto now = s->h().synth_state(0);
        EXPECT_EQ(now.has_value(), state.has_value());
        if (now && state) {
            EXPECT_EQ(now->first.patch_number, state->first.patch_number);
        }
    }
}
#endif

// ---- the outbox while the host does not pull (NQ)

// Editor data-set messages to as many different addresses, so that none
// replaces another while they wait.
std::vector<Bytes> editor_messages(size_t n) {
    std::vector<Bytes> out;
    for (size_t i = 0; i < n; ++i)
        out.push_back(kwo_engine::dt1_u7(kwo_engine::synth_address(uint8_t(0x10 + i / 128), uint8_t(i % 128)),
                                         int32_t(i % 100)));
    return out;
}

// Until the set-up has gone out and the ring is full with nothing waiting.
::testing::AssertionResult settled(Session& s) {
    if (!s.host->wait_full()) return ::testing::AssertionFailure() << "the ring was never full";
    if (!wait_until([&] { return s.h().sysex_queued() == 0 && s.port().controllers_assigned(); }))
        return ::testing::AssertionFailure() << "the controller set-up never went out";
    return ::testing::AssertionSuccess();
}

// Until the machine's cycle count stands still for 50 ms; false on time-out.
bool resting(Session& s) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (uint64_t last = s.stats().cycles; std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uint64_t now = s.stats().cycles;
        if (now == last) return true;
        last = now;
    }
    return false;
}

TEST(Play, WithoutAHostPullingTheOutboxDrainsThroughDiscardedChunks) {
    NEED_PACKAGE("nq");
    auto s = start("nq");
    ASSERT_TRUE(s);
    ASSERT_TRUE(settled(*s));
    ASSERT_TRUE(resting(*s));
    const kwo_engine::Stats before = s->stats();
    const uint64_t ring = s->host->available();

    for (Bytes& m : editor_messages(300)) ASSERT_TRUE(s->h().send_midi_raw(std::move(m)));
    ASSERT_TRUE(wait_until([&] { return s->h().sysex_queued() == 0; }));
    const kwo_engine::Stats drained = s->stats();
    // 300 messages of 12 bytes at 38,400 cycles a byte.
    EXPECT_GE(drained.cycles - before.cycles, 299 * 12 * kwo_engine::worker::SYNTH_CYCLES_PER_BYTE);
    EXPECT_EQ(drained.frames_produced, before.frames_produced);
    EXPECT_EQ(s->host->available(), ring);

    // Then the machine rests, once the last message has had its time.
    ASSERT_TRUE(resting(*s));
    const kwo_engine::Stats rest = s->stats();
    EXPECT_LE(rest.cycles - drained.cycles, 12 * kwo_engine::worker::SYNTH_CYCLES_PER_BYTE +
                                                kwo_engine::worker::PROGRAM_SETTLE + 2 * 200'000);
    EXPECT_EQ(rest.frames_produced, before.frames_produced);
    EXPECT_EQ(rest.output_overflow, 0u);

    // The cycles run for nothing are not on the port's timeline: a note
    // stamped ahead still starts at its frame.
    const uint64_t stamp = ahead(*s->host) + 1000;
    ASSERT_TRUE(s->port().send_midi(stamp, Bytes{0x90, 69, 100}));
    ASSERT_TRUE(s->host->pull_to(stamp + 1000));
    const auto first = onset(s->host->frames, stamp - 500, stamp + 1000);
    ASSERT_TRUE(first);
    EXPECT_GE(*first, stamp);
    EXPECT_LE(*first, stamp + 4);
}

// An editor's patch select that finds the outbox empty goes straight into
// the serial input; with no host pulling, the machine still runs until the
// OS has taken it, and the next synth state shows the patch. Two selects in
// a row, the second with the bank kept: both arrive.
TEST(Play, WithoutAHostPullingAPatchSelectIsTakenAndPublished) {
    NEED_PACKAGE("nq");
    auto s = start("nq");
    ASSERT_TRUE(s);
    s->h().set_framebuffer_enabled(true);
    ASSERT_TRUE(settled(*s));
    ASSERT_TRUE(resting(*s));
    const auto patch_is = [&](uint16_t n) {
        return wait_until(
            [&] {
                const auto state = s->h().synth_state(0);
                return state && state->first.patch_number == n;
            },
            std::chrono::seconds(10));
    };
    ASSERT_TRUE(s->h().send_midi_raw(kwo_engine::midi_select_patch(36)));
    EXPECT_TRUE(patch_is(36));
    ASSERT_TRUE(resting(*s));
    ASSERT_TRUE(s->h().send_midi_raw(Bytes{0xC0, 37}));
    EXPECT_TRUE(patch_is(37));
    EXPECT_EQ(s->h().sysex_queued(), 0u);
}

// The clock lamp of the test OS's screen.
constexpr Rect CLOCK_LAMP = {300, 4, 315, 19};

bool lamp_is(Session& s, Colour colour) {
    const auto frame = s.h().framebuffer();
    return frame && frame->size() == size_t(WIDTH * HEIGHT) && filled(*frame, CLOCK_LAMP, colour);
}

// The editor turns the clock lamp on, then queues many edits and, last, the
// set-up messages, which turn the lamp off; a program change from the host drops the
// edits at once but the set-up still goes out.
TEST(Play, AHostProgramChangeDropsQueuedEditorSysexButNotTheSetUp) {
    NEED_PACKAGE("nq");
    auto s = start("nq");
    ASSERT_TRUE(s);
    s->h().set_framebuffer_enabled(true);
    ASSERT_TRUE(settled(*s));
    ASSERT_TRUE(wait_until([&] { return lamp_is(*s, GREY); }));

    // The lamp on first: a later message to its address would replace it in the outbox.
    ASSERT_TRUE(s->h().send_midi_raw(kwo_engine::controllers::clock_source_message(true)));
    ASSERT_TRUE(wait_until([&] { return lamp_is(*s, BLUE); }));
    std::vector<Bytes> messages = editor_messages(4000);
    std::vector<Bytes> setup = kwo_engine::controllers::setup_messages();
    setup.push_back(kwo_engine::controllers::clock_source_message(false));
    messages.insert(messages.end(), setup.begin(), setup.end());
    for (Bytes& m : messages) ASSERT_TRUE(s->h().send_midi_raw(std::move(m)));
    ASSERT_TRUE(wait_until([&] { return s->h().shared()->pending_midi.load() == 0; }));

    const uint64_t queued = s->h().sysex_queued();
    ASSERT_GT(queued, 2 * setup.size());
    const uint64_t c0 = s->stats().cycles;
    ASSERT_TRUE(s->port().send_midi(s->port().popped(), Bytes{0xC0, 0x05}));
    ASSERT_TRUE(wait_until([&] { return s->h().sysex_queued() <= setup.size(); }));
    // Far sooner than the edits would have taken to go out.
    EXPECT_LT(s->stats().cycles - c0,
              (queued - setup.size()) * 12 * kwo_engine::worker::SYNTH_CYCLES_PER_BYTE / 4);

    ASSERT_TRUE(wait_until([&] { return s->h().sysex_queued() == 0; }));
    EXPECT_TRUE(wait_until([&] { return lamp_is(*s, GREY); })) << "the set-up's clock message was dropped";
    EXPECT_TRUE(s->port().controllers_assigned());
    EXPECT_EQ(s->stats().output_overflow, 0u);
}

// In a card mode the card answers for the patch, and the edits stay queued.
TEST(Play, InACardModeAHostProgramChangeLeavesTheOutbox) {
    NEED_PACKAGE("nq");
    auto s = start("nq", {CardMode::MD1});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->host->wait_full());
    for (Bytes& m : editor_messages(100)) ASSERT_TRUE(s->h().send_midi_raw(std::move(m)));
    ASSERT_TRUE(wait_until([&] { return s->h().shared()->pending_midi.load() == 0; }));
    const uint64_t queued = s->h().sysex_queued();
    const uint64_t c0 = s->stats().cycles;
    ASSERT_TRUE(s->port().send_midi(s->port().popped(), Bytes{0xC0, 0x05}));
    // Some passes later (each takes the timed MIDI first).
    ASSERT_TRUE(wait_until([&] { return s->stats().cycles >= c0 + 10 * 200'000; }));
    // A card gets at most one message per 30 ms gap.
    const uint64_t sent = (s->stats().cycles - c0) / kwo_engine::worker::CARD_GAP + 1;
    EXPECT_GE(s->h().sysex_queued() + sent, queued);
}

}  // namespace
