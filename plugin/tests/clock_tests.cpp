// The MIDI clock from the host transport: block after block of a transport
// gives the clock messages at samples of each block, and tells whether the
// host drives the clock. Unless a case says otherwise: 44,100 Hz, 120 beats
// per minute, 512-sample blocks, so one tick every 918.75 samples and a
// block advances 0.0232 quarter notes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/midi.h"

namespace {

namespace midi = kwo_plugin::midi;
using midi::ClockEvent;
using midi::Transport;

// The base of every default in the case table. With it one second is 2 quarter notes and one tick,
// 1/24 of a quarter, is 918.75 samples.
constexpr double RATE = 44'100.0;
constexpr uint32_t BLOCK = 512;
// The division is done in double because RATE is one, so 512 / 44,100 does not become 0; times 2
// quarters a second it gives 0.02322. That is about 0.56 of a tick, so a steady block at this
// tempo holds one tick or none.
constexpr double QUARTERS_PER_BLOCK = BLOCK / RATE * 2.0;  // at 120 beats per minute
constexpr double NAN_ = std::numeric_limits<double>::quiet_NaN();
constexpr double INF = std::numeric_limits<double>::infinity();

// A one-byte message at sample `t` of the block. The two unused data bytes are 0 and the length is
// 1.
ClockEvent tc(uint32_t t) { return {t, {midi::TIMING_CLOCK, 0, 0}, 1}; }
ClockEvent start(uint32_t t) { return {t, {midi::START, 0, 0}, 1}; }
ClockEvent cont(uint32_t t) { return {t, {midi::CONTINUE, 0, 0}, 1}; }
ClockEvent stop(uint32_t t) { return {t, {midi::STOP, 0, 0}, 1}; }
// The position is split into two 7-bit data bytes, low part first: 16 becomes 10 00 in hex and
// 0x3FFF becomes 7F 7F. The high part is not masked, so `v` must not exceed 0x3FFF. The unit is a
// sixteenth note, so quarter 4.0 is 16.
ClockEvent spp(unsigned v, uint32_t t) {
    return {t, {midi::SONG_POSITION, uint8_t(v & 0x7F), uint8_t(v >> 7)}, 3};
}

// Passing nullopt for `quarters` models a host that gives no musical position, and nullopt for
// `tempo` one that gives no tempo. The seconds and samples fields keep their defaults, and the
// cases set them by hand.
Transport playing(std::optional<double> quarters, std::optional<double> tempo = 120.0) {
    Transport t;
    t.playing = true;
    t.tempo = tempo;
    t.quarters = quarters;
    return t;
}
// Leaves `playing` and the position fields at the defaults of Transport, so only the tempo reaches
// the clock.
Transport stopped(std::optional<double> tempo = 120.0) {
    Transport t;
    t.tempo = tempo;
    return t;
}
// Playing, the n-th block after one that started at `from`.
Transport playing_on(double from, int n) { return playing(from + n * QUARTERS_PER_BLOCK); }

// One call of prepare(): its arguments, and what must come out of it. The table fills the fields
// by position, so their order must stay as it is, or the rows change their meaning.
struct Block {
    Transport transport;
    std::vector<ClockEvent> expected;
    // The expected return value of prepare(). It can be true for a block without messages, as with
    // a tempo of 0.
    bool external = true;
    std::optional<bool> daw_sync = std::nullopt;  // none: the setting was not read
    uint32_t length = BLOCK;
    double rate = RATE;
    // Calls reset() just before this block is prepared, so the block meets a clock that has
    // forgotten the earlier ones.
    bool reset_before = false;
    // The expected number of the next tick to send, not of the last one sent: a start at 4.0 sends
    // tick 96 and leaves 97. None skips the check.
    std::optional<uint64_t> tick_after = std::nullopt;
};

// 600 beats per minute over 65,536 samples: a Start and 357 ticks, one every
// 183.75 samples; the 256 kept are the Start and the first 255 ticks.
std::vector<ClockEvent> capped() {
    // The Start takes one of the 256 places, which leaves 255 for ticks.
    std::vector<ClockEvent> events = {start(0)};
    // Each time is worked out from the tick number and not by adding up rounded steps, so no error
    // builds up: 0, 183.75 and 367.5 give samples 0, 184 and 368.
    for (int w = 0; w < 255; ++w) events.push_back(tc(uint32_t(std::round(w * 183.75))));
    return events;
}

// The blocks of a case go through one clock in order, so each expectation depends on the blocks
// before it.
struct Case {
    std::string name;
    std::vector<Block> blocks;
};

// Text for a failed comparison, such as " 0:FA 407:F8" for a Start at 0 and a tick at 407. Bytes
// beyond the message's length are left out.
std::string show(const std::vector<ClockEvent>& events) {
    std::string s;
    for (const auto& e : events) {
        s += " " + std::to_string(e.time) + ":";
        for (uint8_t i = 0; i < e.len; ++i) s += kwo::strfmt("%02X", e.bytes[i]);
    }
    return s;
}

// Tick 1 lies at 918.75, so in the second block at 406.75. A playing clock rounds it to 407, a
// free-running one cuts it to 406. Positions from -1/48 up to but not including 1/48, half a tick
// each way, count as the song start. Being off by 1/30 quarter is followed without a Stop, while
// going back two blocks (0.046) is a jump. Free running leaves clock_tick alone. A missing tempo
// sends its Stop even in a block whose rate is invalid.
TEST(MidiClock, FollowsTheHostTransport) {
    // 2.0 seconds at 120 beats per minute are 4.0 quarters, hence song position 16.
    Transport from_seconds = playing(std::nullopt);
    from_seconds.seconds = 2.0;
    // 96,000 samples at 48,000 Hz are again 2.0 seconds. Divided by the block's 44,100 they would
    // give 4.35 quarters and song position 17, so the case shows which rate is used.
    Transport from_samples = playing(std::nullopt);
    from_samples.samples = Transport::SamplePosition{96'000.0, 48'000.0};
    // The two positions disagree on purpose: 0.0 quarters means a Start, 2.0 seconds would mean a
    // Continue from 16.
    Transport quarters_first = playing(0.0);
    quarters_first.seconds = 2.0;
    // A quarter position that is not a number must fall back to the seconds, not end the search
    // for a position.
    Transport bad_quarters = playing(NAN_);
    bad_quarters.seconds = 2.0;

    // clang-format off
    const std::vector<Case> cases = {
        {"play from the song start", {
            {playing(0.0), {start(0), tc(0)}, true, {}, BLOCK, RATE, false, 1},
            {playing_on(0.0, 1), {tc(407)}, true, {}, BLOCK, RATE, false, 2}}},
        {"play from 4.0: position and continue", {
            {playing(4.0), {spp(16, 0), cont(0), tc(0)}, true, {}, BLOCK, RATE, false, 97}}},
        {"play from 4.01: the next tick is in the next block", {
            {playing(4.01), {spp(16, 0), cont(0)}, true, {}, BLOCK, RATE, false, 97},
            {playing_on(4.01, 1), {tc(186)}}}},
        {"play from exactly 1/48: mid-song", {
            {playing(1.0 / 48.0), {spp(0, 0), cont(0), tc(459)}, true, {}, BLOCK, RATE, false, 2}}},
        {"a position past the pointer's range", {
            {playing(5'000.0), {spp(0x3FFF, 0), cont(0), tc(0)}, true, {}, BLOCK, RATE, false, 120'001}}},
        {"loop back to the song start", {
            {playing(0.0), {start(0), tc(0)}},
            {playing_on(0.0, 1), {tc(407)}},
            {playing(0.0), {stop(0), start(0), tc(0)}, true, {}, BLOCK, RATE, false, 1}}},
        {"loop back to 4.0", {
            {playing(4.0), {spp(16, 0), cont(0), tc(0)}},
            {playing_on(4.0, 1), {tc(407)}},
            {playing(4.0), {stop(0), spp(16, 0), cont(0), tc(0)}}}},
        {"a nudge of 1/30 quarter is no jump", {
            {playing(0.0), {start(0), tc(0)}},
            {playing(QUARTERS_PER_BLOCK + 1.0 / 30.0), {tc(0)}, true, {}, BLOCK, RATE, false, 2}}},
        {"count-in below -1/48: start where the song starts", {
            {playing(-0.021), {start(463), tc(463)}, true, {}, BLOCK, RATE, false, 1},
            {playing_on(-0.021, 1), {}, true, {}, BLOCK, RATE, false, 1}}},
        {"count-in from -0.02 starts at once", {
            {playing(-0.02), {start(0), tc(0)}}}},
        {"count-in from exactly -1/48 starts at once", {
            {playing(-1.0 / 48.0), {start(0), tc(0)}}}},
        {"count-in beyond the block", {
            {playing(-1.0), {}},
            {playing(-1.0 + QUARTERS_PER_BLOCK), {}},
            {playing(-0.01), {start(0), tc(0)}}}},
        {"stop, then the clock runs free", {
            {playing(0.0), {start(0), tc(0)}},
            {stopped(), {stop(0), tc(0)}},
            {stopped(), {tc(406)}},
            {stopped(), {}},
            {stopped(), {tc(301)}, true, {}, BLOCK, RATE, false, 1}}},
        {"stopped from the outset: free-running ticks, no Stop", {
            {stopped(), {tc(0)}},
            {stopped(), {tc(406)}}}},
        {"daw-sync off while running", {
            {playing(0.0), {start(0), tc(0)}},
            {playing_on(0.0, 1), {stop(0)}, false, false},
            {playing_on(0.0, 2), {}, false},
            {stopped(), {}, false},
            {playing_on(0.0, 4), {spp(0, 0), cont(0)}, true, true}}},
        {"the setting unread keeps its last value", {
            {stopped(), {}, false, false},
            {stopped(), {}, false}}},
        {"tempo 0: no clock, yet external", {
            {playing(0.0), {start(0), tc(0)}},
            {playing(QUARTERS_PER_BLOCK, 0.0), {stop(0)}},
            {playing(QUARTERS_PER_BLOCK, 0.0), {}}}},
        {"tempo not a number: no clock, yet external", {
            {playing(0.0, NAN_), {}},
            {stopped(NAN_), {}}}},
        {"tempo infinite: no clock, yet external", {
            {playing(0.0, INF), {}},
            {stopped(-INF), {}}}},
        {"no tempo: no clock and not external", {
            {playing(0.0), {start(0), tc(0)}},
            {playing(QUARTERS_PER_BLOCK, std::nullopt), {stop(0)}, false},
            {stopped(std::nullopt), {}, false}}},
        {"tempo 120 to 60 while playing: no Stop", {
            {playing(0.0), {start(0), tc(0)}},
            {playing(QUARTERS_PER_BLOCK, 60.0), {}},
            {playing(QUARTERS_PER_BLOCK * 1.5, 60.0), {tc(301)}, true, {}, BLOCK, RATE, false, 2}}},
        {"position in seconds", {{from_seconds, {spp(16, 0), cont(0), tc(0)}}}},
        {"position in samples at the transport's rate", {{from_samples, {spp(16, 0), cont(0), tc(0)}}}},
        {"quarter notes come first", {{quarters_first, {start(0), tc(0)}}}},
        {"a position that is not finite counts as absent", {{bad_quarters, {spp(16, 0), cont(0), tc(0)}}}},
        {"no position: start at the song start, then run on", {
            {playing(std::nullopt), {start(0), tc(0)}},
            {playing(std::nullopt), {tc(407)}},
            {playing(std::nullopt), {}},
            {playing(std::nullopt), {tc(301)}}}},
        {"a block of 0 samples changes nothing", {
            {playing(0.0), {start(0), tc(0)}, true, {}, BLOCK, RATE, false, 1},
            {stopped(), {}, true, {}, 0, RATE, false, 1},
            {playing_on(0.0, 1), {tc(407)}}}},
        {"an invalid host rate changes nothing", {
            {playing(0.0), {start(0), tc(0)}},
            {stopped(), {}, true, {}, BLOCK, NAN_},
            {stopped(), {}, true, {}, BLOCK, 0.0},
            {stopped(std::nullopt), {stop(0)}, false, {}, BLOCK, -1.0}}},
        {"a reset starts the clock again without a Stop", {
            {playing(0.0), {start(0), tc(0)}},
            {playing_on(0.0, 1), {spp(0, 0), cont(0), tc(407)}, true, {}, BLOCK, RATE, true, 2}}},
        {"at most 256 messages; the ticks count on", {
            {playing(0.0, 600.0), capped(), true, {}, 65'536, RATE, false, 357}}},
    };
    // clang-format on

    for (const auto& c : cases) {
        // A new clock for each case, kept through all its blocks, since the running state, last
        // position and last setting carry over.
        midi::Clock clock;
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            const Block& b = c.blocks[i];
            if (b.reset_before) clock.reset();
            const bool external = clock.prepare(b.transport, b.length, b.rate, b.daw_sync);
            // Taken after each prepare(), as the events are those of the latest block only. The
            // copy is a vector, so it can be compared with the expected one and handed to show().
            const std::vector<ClockEvent> got(clock.events().begin(), clock.events().end());
            const std::string at = c.name + ", block " + std::to_string(i);
            // A mismatch does not end the case, so later blocks of the same case may fail only as
            // a result of the first one.
            EXPECT_EQ(got, b.expected) << at << ":" << show(got);
            EXPECT_EQ(external, b.external) << at;
            if (b.tick_after) {
                EXPECT_EQ(clock.clock_tick, *b.tick_after) << at;
            }
        }
    }
}

// After a block over the cap (see capped()) the next block's first tick lies
// where the lost ones left off.
TEST(MidiClock, MessagesBeyondTheCapAreLostButTimeMovesOn) {
    // At 600 beats per minute ticks 0 to 356 fall into the 65,536 samples, while only the Start
    // and ticks 0 to 254 fit.
    midi::Clock clock;
    (void)clock.prepare(playing(0.0, 600.0), 65'536, RATE, std::nullopt);
    ASSERT_EQ(clock.events().size(), midi::Clock::MAX_EVENTS);
    // The position moves by the whole block, 14.86 quarters at 10 quarters a second, and not just
    // to the last tick kept.
    EXPECT_NEAR(clock.clock_position, 65'536 / RATE * 10.0, 1e-9);
    (void)clock.prepare(playing(clock.clock_position, 600.0), 512, RATE, std::nullopt);
    // Stops the test here if there are no events, because the next line reads the first one.
    ASSERT_FALSE(clock.events().empty());
    EXPECT_EQ(clock.events()[0], tc(63));  // tick 357 at 62.75

    // Free running: the phase moves on past the lost ticks.
    midi::Clock free;
    (void)free.prepare(stopped(600.0), 65'536, RATE, std::nullopt);
    EXPECT_EQ(free.events().size(), 256u);
    // The phase is the distance in samples from the next block's start to the next tick: 65,598.75
    // - 65,536 = 62.75.
    EXPECT_DOUBLE_EQ(free.free_run_phase, 357 * 183.75 - 65'536);
    (void)free.prepare(stopped(600.0), 512, RATE, std::nullopt);
    // Ticks at 62.75, 246.5 and 430.25 are cut to whole samples, whereas the playing clock above
    // rounds 62.75 to 63.
    EXPECT_EQ(std::vector<ClockEvent>(free.events().begin(), free.events().end()),
              (std::vector<ClockEvent>{tc(62), tc(246), tc(430)}));
}

// At such a tempo countless ticks share a sample, so the event limit has to end the work. The jump
// to 1e300 then shows that the song position stays at its largest 14-bit value.
TEST(MidiClock, AnAbsurdTempoOrPositionStaysBounded) {
    midi::Clock clock;
    (void)clock.prepare(playing(0.0, 1e300), 4'096, RATE, std::nullopt);
    EXPECT_EQ(clock.events().size(), midi::Clock::MAX_EVENTS);
    (void)clock.prepare(playing(1e300), 4'096, RATE, std::nullopt);
    EXPECT_EQ(std::vector<ClockEvent>(clock.events().begin(), clock.events().end()),
              (std::vector<ClockEvent>{stop(0), spp(0x3FFF, 0), cont(0)}));
    // The tick number of 1e300 does not fit in 64 bits, and converting such a double directly
    // would be undefined, so the largest value stands in. No tick is due in this block.
    EXPECT_EQ(clock.clock_tick, std::numeric_limits<uint64_t>::max());
    (void)clock.prepare(stopped(1e300), 4'096, RATE, std::nullopt);
    EXPECT_EQ(clock.events().size(), midi::Clock::MAX_EVENTS);
}

// Just the exact text "off" turns the setting off here; other case, a trailing space or an empty
// text leave it on. A read that could not be made gives nullopt, which prepare() takes as "keep
// the last value".
TEST(MidiClock, TheDawSyncSetting) {
    EXPECT_FALSE(midi::daw_sync_on("off"));
    for (const char* on : {"on", "OFF", "", "off ", "of"}) EXPECT_TRUE(midi::daw_sync_on(on)) << on;
    std::mutex lock;
    const std::string text = "off";
    // The answer here is a real false and not nullopt. The read must also give the mutex back,
    // since the lock_guard below takes it.
    EXPECT_EQ(midi::try_read_daw_sync(lock, text), false);
    std::lock_guard held(lock);
    EXPECT_EQ(midi::try_read_daw_sync(lock, text), std::nullopt);
}

// The clock's messages reach the relay before host events of the same
// sample, at the engine's rate.
TEST(MidiClock, RelayMergesInTimeOrder) {
    // At 48,000 Hz a tick lasts 1,000 samples, so a block of 1,024 also holds tick 1.
    midi::Clock clock;
    (void)clock.prepare(playing(0.0), 1'024, 48'000.0, std::nullopt);  // Start and tick at 0, tick at 1,000
    ASSERT_EQ(clock.events().size(), 3u);
    // Engine rate over host rate, 0.91875. Times are multiplied by it and cut: 999 gives 917 and
    // 1,000 gives 918.
    const double ratio = 44'100.0 / 48'000.0;
    midi::Relay relay;
    // Index of the first clock message not yet relayed. It is handed from call to call so that
    // none is sent twice.
    size_t next = 0;
    const std::vector<midi::NoteEvent> events = {{midi::EventKind::NoteOn, 0, 60, 1.0, 0, 0},
                                                 {midi::EventKind::NoteOff, 0, 60, 0.0, 0, 999},
                                                 {midi::EventKind::NoteOn, 0, 62, 1.0, 0, 1'000}};
    // Before each host event the clock messages up to and including its time go out, which puts a
    // tick ahead of a note at the same sample. The host events must come in time order for this to
    // hold.
    for (const auto& e : events) {
        next = clock.relay(relay, next, e.time, ratio);
        relay.push_event(e, ratio);
    }
    // The last call flushes what lies after the final host event. Here the tick at 1,000 has
    // already gone out with the last note, so it adds nothing and returns the end index 3.
    EXPECT_EQ(clock.relay(relay, next, std::numeric_limits<uint32_t>::max(), ratio), 3u);
    std::vector<std::pair<uint64_t, uint8_t>> got;
    for (size_t i = 0; i < relay.size(); ++i) got.emplace_back(relay.at(i).time, relay.at(i).bytes[0]);
    EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint8_t>>{{0, midi::START},
                                                              {0, midi::TIMING_CLOCK},
                                                              {0, 0x90},
                                                              {917, 0x80},
                                                              {918, midi::TIMING_CLOCK},
                                                              {918, 0x90}}));
}

}  // namespace
