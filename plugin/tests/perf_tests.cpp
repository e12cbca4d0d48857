// The performance log without its thread: the line texts, the per-block
// statistics, the queue of pending lines and the appending pass with its
// size limit.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/perf.h"
#include "plugin/tests/perf_fixture.h"

namespace {

using namespace perf_test;
namespace perf = kwo_plugin::perf;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// ---------------------------------------------------------------------------
// The line texts.

kwo_engine::Stats compiled_before() {
    // Every counter starts above 0, so a line that printed a total where it should print a
    // difference would show it: jit_compiled 10 here and 13 in compiled_after() must give "+3
    // total=13".
    return kwo_engine::Stats{.underruns = 3,
                             .missing_frames = 5,
                             .frames_produced = 1'000'000,
                             .midi_dropped = 4,
                             .output_overflow = 6,
                             .cycles = 1'000'000'000,
                             .slow_cycles = 100'000'000,
                             .busy_ns = 5'000'000'000,
                             .jit_block_steps = 1'000,
                             .jit_interp_steps = 500,
                             .jit_compiled = 10,
                             .dsp_interp = 7,
                             .dsp_native = 8,
                             .dsp_compiles = 9,
                             .dsp_failed = 1};
}

// compiled_before() 2 s on: 2 emulated seconds in 1 s of work, a quarter of
// them skipped and a quarter of the steps interpreted; the three counters not
// logged move too.
kwo_engine::Stats compiled_after() {
    kwo_engine::Stats s = compiled_before();
    // These jumps of 100 are decoys. The engine line's underrun_frames must come from
    // missing_frames and read +4, so a mix-up with underruns would read +100.
    s.underruns += 100;
    s.midi_dropped += 100;
    s.output_overflow += 100;
    s.missing_frames += 4;
    s.frames_produced += 88'200;
    // Over the row's 2.0 s, 480,000,000 cycles print as speed 1.00x, that is 240,000,000 a second.
    // The 120,000,000 slow ones are 25% skip, and the other 360,000,000 over 1 s of busy time give
    // run_mhz=360.
    s.cycles += 480'000'000;
    s.slow_cycles += 120'000'000;
    // 1 s of work in an interval of 2 s gives busy=50%.
    s.busy_ns += 1'000'000'000;
    // 25 interpreted steps of 100 in total give interp=25.0%. dsp_failed is left as it was, so its
    // difference prints as +0.
    s.jit_block_steps += 75;
    s.jit_interp_steps += 25;
    s.jit_compiled += 3;
    s.dsp_interp += 1;
    s.dsp_native += 2;
    s.dsp_compiles += 3;
    return s;
}

kwo_engine::Stats interpreted_after() {
    // Read against an all-zero earlier reading. All cycles are slow, so skip is 100% and run_mhz
    // 0; 2 s of work in a 1 s interval gives busy=200%, which shows that the figure is not capped.
    // Both step counters are 0, and the share of interpreted steps must then print as 0.0%, not as
    // a division by 0.
    return kwo_engine::Stats{.cycles = 240'000'000, .slow_cycles = 240'000'000, .busy_ns = 2'000'000'000};
}

// Its counters lie below those of compiled_after(), the reading it is compared with, as after a
// fresh start. The unsigned differences must print as +0 instead of wrapping to huge numbers,
// while total shows the new engine's own 2.
kwo_engine::Stats restarted() { return kwo_engine::Stats{.cycles = 1'000, .busy_ns = 10, .jit_compiled = 2}; }

// The values are picked for the rounding in the block line: 250,000 ns over 100 calls is avg
// 2.5us, 260 ns prints as 0.3us and 99,999 ns as 100.0us. worst and gap_worst are in thousandths
// of the budget, so 1,234 prints as 123% and 1,006 as 101%.
perf::Taken busy_interval() {
    return perf::Taken{.calls = 100,
                       .frames = 51'200,
                       .busy = 250'000,
                       .max_time = 12'345,
                       .over_budget = 3,
                       .worst = 1'234,
                       .max_gap = 11'609'977,
                       .gap_worst = 1'006,
                       .block_min = 256,
                       .block_max = 512,
                       .events = 300,
                       .max_events = 7,
                       .max_exchange = 1'500,
                       .max_midi = 260,
                       .max_render = 99'999};
}

// Sizes print in decimal units: 67,108,864 bytes are 67.1MB and 123,456 bytes are 123.5KB. The odd
// last nanosecond of delta_time puts it just past 15.05 ms, so that it rounds up to 15.1ms.
kwo_engine::StateDelta some_delta() {
    kwo_engine::StateDelta d;
    d.payload_len = 67'108'864;
    d.delta_len = 123'456;
    d.encode_time = nanoseconds(2'340'000);
    d.wait_time = nanoseconds(760'000);
    d.delta_time = nanoseconds(15'050'001);
    return d;
}

struct LineCase {
    const char* name;
    std::string line;
    // Not owned: it points at one of the fixture header's regexes, which live as long as the
    // program.
    const std::regex* form;
    std::string expected;  // empty: only the form is checked
};

// The calls in the table run while it is built, so each row already holds its finished text when
// the loop starts. A null delta is what makes a refresh line read "failed"; its wall time and
// usage are still printed.
TEST_F(PerfTest, LinesHaveTheirFormsAndValues) {
    const kwo_engine::StateDelta delta = some_delta();
    // clang-format off
    const LineCase cases[] = {
        {"block line of an interval without blocks", perf::block_line(1'700'000'000, 2.0, {}), &BLOCK_LINE,
         "t=1700000000 calls/s=0 frames/s=0 block=0..0 avg=0.0us max=0.0us over_budget=0 worst=0% max_gap=0.00ms "
         "gap_worst=0% events/s=0 max_events=0 max_exchange=0.0us max_midi=0.0us max_render=0.0us"},
        {"block line of a busy interval", perf::block_line(1'700'000'000, 2.0, busy_interval()), &BLOCK_LINE,
         "t=1700000000 calls/s=50 frames/s=25600 block=256..512 avg=2.5us max=12.3us over_budget=3 worst=123% "
         "max_gap=11.61ms gap_worst=101% events/s=150 max_events=7 max_exchange=1.5us max_midi=0.3us "
         "max_render=100.0us"},
        {"block line after no time at all gives rates of 0", perf::block_line(5, 0.0, busy_interval()), &BLOCK_LINE,
         "t=5 calls/s=0 frames/s=0 block=256..512 avg=2.5us max=12.3us over_budget=3 worst=123% max_gap=11.61ms "
         "gap_worst=101% events/s=0 max_events=7 max_exchange=1.5us max_midi=0.3us max_render=100.0us"},
        {"block line of now", perf::block_line(1, 2.0, busy_interval()), &BLOCK_LINE, ""},
        {"threads line", perf::threads_line(1'700'000'000.123456), &THREADS_LINE, "t=1700000000.123 threads -"},
        {"threads line of now", perf::threads_line(perf::wall_seconds()), &THREADS_LINE, ""},
        {"engine line of a compiling engine",
         perf::engine_line(1'700'000'000.25, 2.0, compiled_before(), compiled_after()), &ENGINE_LINE,
         "t=1700000000.250 engine speed=1.00x busy=50% run_mhz=360 interp=25.0% skip=25.0% jit_compiled=+3 total=13 "
         "underrun_frames=+4 produced=+88200 dsp_interp=+1 dsp_native=+2 dsp_compiles=+3 dsp_failed=+0"},
        {"engine line of an interpreting engine", perf::engine_line(10.0, 1.0, {}, interpreted_after()), &ENGINE_LINE,
         "t=10.000 engine speed=1.00x busy=200% run_mhz=0 interp=0.0% skip=100.0% jit_compiled=+0 total=0 "
         "underrun_frames=+0 produced=+0 dsp_interp=+0 dsp_native=+0 dsp_compiles=+0 dsp_failed=+0"},
        {"engine line of a restarted engine, at no interval", perf::engine_line(10.0, 0.0, compiled_after(), restarted()),
         &ENGINE_LINE,
         "t=10.000 engine speed=0.00x busy=0% run_mhz=0 interp=0.0% skip=0.0% jit_compiled=+0 total=2 "
         "underrun_frames=+0 produced=+0 dsp_interp=+0 dsp_native=+0 dsp_compiles=+0 dsp_failed=+0"},
        {"dsp gate line", perf::gate_line(12.5, "native 3 of 4"), &GATE_LINE, "t=12.500 dsp gate: native 3 of 4"},
        {"refresh line of a success",
         perf::refresh_line(1'700'000'000.5, &delta, milliseconds(20), {}), &REFRESH_LINE,
         "t=1700000000.500 refresh ok wall=20.0ms encode=2.3ms wait=0.8ms delta=15.1ms payload=67.1MB "
         "delta=123.5KB minflt=+0 majflt=+0 peak_rss=+0.0MB"},
        {"refresh line of a failure: zeros but the usage",
         perf::refresh_line(1'700'000'000.5, nullptr, nanoseconds(1'234'567), {10, 2, 3'500'000}), &REFRESH_LINE,
         "t=1700000000.500 refresh failed wall=1.2ms encode=0.0ms wait=0.0ms delta=0.0ms payload=0.0MB "
         "delta=0.0KB minflt=+10 majflt=+2 peak_rss=+3.5MB"},
    };
    // clang-format on
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.name);
        // regex_match needs the whole line to fit, so an extra field or a trailing line feed fails
        // the row too.
        EXPECT_TRUE(std::regex_match(c.line, *c.form)) << c.line;
        // A line stamped with the current time has no text known beforehand, so its row leaves
        // expected empty.
        if (!c.expected.empty()) {
            EXPECT_EQ(c.line, c.expected);
        }
    }
}

// The tested reading is taken between two direct ones and must lie between them. Equal values
// pass, since readings close together can round to the same double. The test relies on the system
// clock not being set back while it runs.
TEST_F(PerfTest, WallSecondsFollowTheSystemClock) {
    auto unix_seconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double before = unix_seconds();
    const double wall = perf::wall_seconds();
    const double after = unix_seconds();
    EXPECT_LE(before, wall);
    EXPECT_LE(wall, after);
}

// ---------------------------------------------------------------------------
// Per-block statistics.

// One process call: its start from the case's base instant, its phases.
struct Block {
    // An offset from base(), not from the block before, so the gap between two blocks is the
    // difference of their starts.
    nanoseconds start;
    nanoseconds exchange, midi, render;  // t1 - t0, t2 - t1, t3 - t2
    // The defaults give a budget of 441 / 44,100 s = 10 ms, so a row can stop after its phases.
    // Rows fill the fields by position; a new field put in between would shift their values.
    uint32_t frames = 441;
    uint64_t events = 0;
    double rate = 44'100.0;
};

// Turns the statistics into one text, so that a single EXPECT_EQ compares them all and a failure
// prints them by name. A field added to perf::Taken has to be added here as well, or no case will
// compare it. The casts make each argument fit %llu whatever the field's own type.
std::string show(const perf::Taken& t) {
    return kwo::strfmt(
        "calls=%llu frames=%llu busy=%llu max_time=%llu over_budget=%llu worst=%llu max_gap=%llu gap_worst=%llu "
        "block=%llu..%llu events=%llu max_events=%llu max_exchange=%llu max_midi=%llu max_render=%llu",
        (unsigned long long)t.calls, (unsigned long long)t.frames, (unsigned long long)t.busy,
        (unsigned long long)t.max_time, (unsigned long long)t.over_budget, (unsigned long long)t.worst,
        (unsigned long long)t.max_gap, (unsigned long long)t.gap_worst, (unsigned long long)t.block_min,
        (unsigned long long)t.block_max, (unsigned long long)t.events, (unsigned long long)t.max_events,
        (unsigned long long)t.max_exchange, (unsigned long long)t.max_midi, (unsigned long long)t.max_render);
}

// 10 s after the epoch, so that stamps are exact.
perf::Clock::time_point base() { return perf::epoch() + seconds(10); }

// Lays the phases end to end, so the block's whole time t3 - t0 is their sum: phases of 1, 2 and
// 12 ms make a block of 15 ms.
void record(perf::Perf& p, const Block& b) {
    perf::BlockTiming t;
    t.t0 = base() + b.start;
    t.t1 = t.t0 + b.exchange;
    t.t2 = t.t1 + b.midi;
    t.t3 = t.t2 + b.render;
    t.frames = b.frames;
    t.host_rate = b.rate;
    t.events = b.events;
    p.record(t);
}

struct RecordCase {
    const char* name;
    // Recorded in this order into one Perf; the order matters because a gap runs from the start of
    // the block before.
    std::vector<Block> blocks;
    // Fields that a row leaves out are expected to be 0.
    perf::Taken expected;
    // The last block's start in nanoseconds since perf::epoch(), plus 1: a block at base() gives
    // 10,000,000,001. With the 1 added, even a start at the epoch itself would not be stored as 0.
    uint64_t last_start;
};

// Nanoseconds in a millisecond; the times in perf::Taken are in nanoseconds.
constexpr uint64_t MS = 1'000'000;

// worst and gap_worst are cut, not rounded: a 20 ms gap on a budget of 11,609,977 ns is 1,722
// thousandths. A block 1 ns over that budget still has worst 1,000 yet counts in over_budget, so
// the times themselves are compared. A gap is measured against the later block's budget: in the
// row on maxima, 15 ms before a 10 ms block gives 1,500, though the block before it had 20 ms.
TEST_F(PerfTest, RecordCountsBlocks) {
    const auto ms = [](double v) { return nanoseconds(static_cast<int64_t>(v * 1e6)); };
    const nanoseconds none{0};
    // 441 frames at 44,100 Hz: a budget of 10 ms.
    // clang-format off
    const RecordCase cases[] = {
        {"one block over its budget",
         {{none, ms(1), ms(2), ms(12), 441, 5}},
         {.calls = 1, .frames = 441, .busy = 15 * MS, .max_time = 15 * MS, .over_budget = 1, .worst = 1'500,
          .block_min = 441, .block_max = 441, .events = 5, .max_events = 5, .max_exchange = 1 * MS,
          .max_midi = 2 * MS, .max_render = 12 * MS},
         10'000'000'001},
        {"a block taking its whole budget is not over it",
         {{none, none, none, ms(10)}},
         {.calls = 1, .frames = 441, .busy = 10 * MS, .max_time = 10 * MS, .worst = 1'000, .block_min = 441,
          .block_max = 441, .max_render = 10 * MS},
         10'000'000'001},
        {"512 frames at 44,100 Hz: a budget of 11,609,977 ns",
         {{none, none, none, nanoseconds(11'609'977), 512}, {ms(20), none, none, nanoseconds(11'609'978), 512}},
         {.calls = 2, .frames = 1'024, .busy = 23'219'955, .max_time = 11'609'978, .over_budget = 1, .worst = 1'000,
          .max_gap = 20 * MS, .gap_worst = 1'722, .block_min = 512, .block_max = 512, .max_render = 11'609'978},
         10'020'000'001},
        {"gaps of up to 1 s count, longer ones do not",
         {{none, none, none, ms(1)}, {ms(5), none, none, ms(1)}, {ms(1'505), none, none, ms(1)},
          {ms(2'505), none, none, ms(1)}},
         {.calls = 4, .frames = 1'764, .busy = 4 * MS, .max_time = 1 * MS, .worst = 100, .max_gap = 1'000 * MS,
          .gap_worst = 100'000, .block_min = 441, .block_max = 441, .max_render = 1 * MS},
         12'505'000'001},
        {"a single gap of just over 1 s is not counted",
         {{none, none, none, ms(1)}, {ms(1'000) + nanoseconds(1), none, none, ms(1)}},
         {.calls = 2, .frames = 882, .busy = 2 * MS, .max_time = 1 * MS, .worst = 100, .block_min = 441,
          .block_max = 441, .max_render = 1 * MS},
         11'000'000'002},
        {"a 0-frame block has no budget and leaves block_min unset",
         {{none, none, none, ms(5), 0}},
         {.calls = 1, .busy = 5 * MS, .max_time = 5 * MS, .max_render = 5 * MS},
         10'000'000'001},
        {"after a 0-frame block block_min is the smallest real length",
         {{none, none, none, none, 0}, {seconds(2), none, none, none, 256}, {seconds(4), none, none, none, 128},
          {seconds(6), none, none, none, 512}},
         {.calls = 4, .frames = 896, .block_min = 128, .block_max = 512},
         16'000'000'001},
        {"maxima come from different blocks, sums from all",
         {{none, ms(3), ms(1), ms(1), 441, 2}, {ms(10), ms(1), ms(4), ms(1), 882, 0},
          {ms(25), ms(1), ms(1), ms(6), 441, 9}},
         {.calls = 3, .frames = 1'764, .busy = 19 * MS, .max_time = 8 * MS, .worst = 800, .max_gap = 15 * MS,
          .gap_worst = 1'500, .block_min = 441, .block_max = 882, .events = 11, .max_events = 9,
          .max_exchange = 3 * MS, .max_midi = 4 * MS, .max_render = 6 * MS},
         10'025'000'001},
        {"a host rate of 0 gives no budget to exceed",
         {{none, none, none, ms(5), 441, 0, 0.0}},
         {.calls = 1, .frames = 441, .busy = 5 * MS, .max_time = 5 * MS, .block_min = 441, .block_max = 441,
          .max_render = 5 * MS},
         10'000'000'001},
    };
    // clang-format on
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Perf for each row, so that no gap is measured from the last block of the row
        // before.
        perf::Perf p;
        for (const Block& b : c.blocks) record(p, b);
        EXPECT_EQ(p.last_start.load(), c.last_start);
        EXPECT_EQ(show(perf::take(p)), show(c.expected));
    }
}

TEST_F(PerfTest, TakeResetsAllButTheLastStart) {
    perf::Perf p;
    // 22 ms of work on a 10 ms budget, with events, makes every field but the two gap ones
    // nonzero, so the second take() below really shows them being reset. The gap fields stay 0
    // because there is no earlier block.
    record(p, {nanoseconds(0), milliseconds(1), milliseconds(1), milliseconds(20), 441, 3});
    EXPECT_EQ(perf::take(p).calls, 1u);
    EXPECT_EQ(show(perf::take(p)), show({}));
    // The start outlives both calls of take(); if it were reset too, the gap across two intervals
    // would be lost.
    EXPECT_EQ(p.last_start.load(), 10'000'000'001u);

    // The next block's gap is measured from the kept start.
    record(p, {milliseconds(5), {}, {}, milliseconds(1)});
    const perf::Taken t = perf::take(p);
    // 5 ms from the first block's start to this one's, half of the 10 ms budget, hence 500
    // thousandths below.
    EXPECT_EQ(t.max_gap, 5 * MS);
    EXPECT_EQ(t.gap_worst, 500u);
}

// ---------------------------------------------------------------------------
// The queue of pending lines.

TEST_F(PerfTest, QueueHoldsAtMost256Lines) {
    for (size_t i = 0; i < perf::MAX_QUEUED + 1; ++i) perf::note_line("line " + std::to_string(i));
    const std::vector<std::string> taken = perf::take_lines();
    ASSERT_EQ(taken.size(), perf::MAX_QUEUED);
    for (size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], "line " + std::to_string(i));

    // Taking the lines empties the queue, and the place gained lets a full queue accept lines
    // again.
    EXPECT_TRUE(perf::take_lines().empty());
    perf::note_line("after");
    EXPECT_EQ(perf::take_lines(), std::vector<std::string>{"after"});
}

// ---------------------------------------------------------------------------
// The appending pass.

struct AppendCase {
    const char* name;
    // nullopt means that no file exists, which is not the same as a file of size 0.
    std::optional<uint64_t> existing;  // the size of a perf.log already there
    // 0 both when there was no log and when the old one was deleted for its size.
    uint64_t kept;                     // bytes of it left in front of the new lines
};

// The limit is checked against the size before the pass, not after it: a log of exactly
// MAX_LOG_BYTES is kept and ends 12 bytes above the limit, the length of the appended text.
TEST_F(PerfTest, AppendKeepsTheLogUpTo2MiB) {
    const std::vector<std::string> lines{"first", "", "last"};
    // Each line gets its own line feed, so the empty string in the middle becomes an empty line
    // instead of vanishing.
    const std::string appended = "first\n\nlast\n";
    const AppendCase cases[] = {
        {"no log yet", std::nullopt, 0},
        {"a log of exactly 2 MiB is appended to", perf::MAX_LOG_BYTES, perf::MAX_LOG_BYTES},
        {"a log one byte larger is deleted first", perf::MAX_LOG_BYTES + 1, 0},
        {"a small log is appended to", 6, 6},
    };
    // Needed first, because append_lines() does not create the folder and the lines would be lost.
    const fs::path dir = make_settings();
    for (const AppendCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the log of the row before; removing a file that does not exist is no error here.
        fs::remove(log_path());
        if (c.existing) {
            // The temporary stream is closed at the end of this statement, so the 6 bytes are in
            // the file before resize_file() sets its size. Growing it fills the rest with zero
            // bytes; the row of size 6 leaves it unchanged.
            std::ofstream(log_path(), std::ios::binary) << "older\n";
            fs::resize_file(log_path(), *c.existing);
        }
        perf::append_lines(log_path(), lines);
        const std::string text = read_file(log_path());
        // Fatal on purpose: with a file shorter than c.kept, the substr() below would throw.
        ASSERT_EQ(text.size(), c.kept + appended.size());
        EXPECT_EQ(text.substr(c.kept), appended);
        if (c.kept != 0) {
            // Size and tail alone would not notice that the old start had been overwritten, so the
            // first 6 bytes are checked as well.
            EXPECT_EQ(text.substr(0, 6), "older\n");
        }
    }
}

TEST_F(PerfTest, AppendCreatesTheLogReadableAndWritableByAllBeforeTheUmask) {
    make_settings();
    // The umask belongs to the whole process, so it is set to a known value for the one call that
    // creates the file and then put back. Without this the result would depend on the shell that
    // started the tests.
    const mode_t mask = ::umask(022);
    perf::append_lines(log_path(), {"x"});
    ::umask(mask);
    // 0644 is 0666 with the bits of 022 taken away, so the log must have been created with mode
    // 0666.
    EXPECT_EQ(fs::status(log_path()).permissions(), fs::perms(0644));
    EXPECT_EQ(read_file(log_path()), "x\n");
}

// A missing folder must neither fail the call nor be created by it. The second call checks that
// the first left nothing behind that changes this.
TEST_F(PerfTest, AppendWithoutTheSettingsFolderLosesTheLinesQuietly) {
    perf::append_lines(log_path(), {"lost"});
    EXPECT_FALSE(fs::exists(settings()));
    perf::append_lines(log_path(), {"lost again"});
    EXPECT_FALSE(fs::exists(settings()));

    // A later pass, once the folder exists, writes only its own lines.
    make_settings();
    perf::append_lines(log_path(), {"kept"});
    // The two lost lines must not turn up here: append_lines() does not hold failed lines back for
    // a later pass.
    EXPECT_EQ(read_file(log_path()), "kept\n");
}

}  // namespace
