// The engine's start parameters and shared record without a running worker:
// card names, ring sizes, the generation rule, the status swap.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "engine/engine.h"

namespace {

using namespace kwo_engine;

// One row: the text handed to from_name and the mode value it must give.
struct CardName {
    const char* text;
    uint8_t mode;
};

// clang-format off
const CardName CARD_NAMES[] = {
    {"", CardMode::NONE}, {"   ", CardMode::NONE}, {"\t\n", CardMode::NONE},
    {"qforma", CardMode::NONE}, {"Q-Forma", CardMode::NONE},
    {"md1", CardMode::MD1}, {"Md1", CardMode::MD1}, {"MD-1", CardMode::MD1}, {"k44", CardMode::MD1},
    {" K-44 ", CardMode::MD1},
    {" MD-2 ", CardMode::MD2}, {"md2", CardMode::MD2}, {"VOCAL", CardMode::MD2},
    {"md3", CardMode::UNKNOWN}, {"md 1", CardMode::UNKNOWN}, {"md-1x", CardMode::UNKNOWN},
    {"q forma", CardMode::UNKNOWN}, {"\xc3\x9c" "md1", CardMode::UNKNOWN},
};
// clang-format on

TEST(CardModeFromName, TrimsFoldsAsciiCaseAndMapsEveryName) {
    for (const auto& c : CARD_NAMES) {
        auto mode = CardMode::from_name(c.text);
        // A name that matches nothing still yields a value, UNKNOWN, so an empty optional is a
        // failure for every row; the assertion stops before the dereference below.
        ASSERT_TRUE(mode.has_value()) << '"' << c.text << '"';
        EXPECT_EQ(mode->value, c.mode) << '"' << c.text << '"';
    }
}

// The expected size is the largest of fill, preroll and limit, plus two chunks of frames, plus
// 128. At 240,000,000 cycles a second, 200,000 cycles make 36.75 frames, rounded down to 36, so
// the first row is 44,100 + 72 + 128 = 44,300. The last two rows straddle one whole frame: 5,442
// cycles round down to 0 and 5,443 to 1.
TEST(RingCapacity, TwoChunksAndSlackOverTheLargestFill) {
    struct Case {
        uint64_t fill, preroll, limit, chunk_cycles, frames;
    };
    // clang-format off
    const Case cases[] = {
        {0, 44'100, 22'050, 200'000, 44'300},       // the Hub's values: 36 frames a chunk
        {44'100, 44'100, 22'050, 200'000, 44'300},
        {100'000, 44'100, 22'050, 200'000, 100'200},
        {0, 0, 30'000, 200'000, 30'200},
        {0, 0, 0, 5'442, 128 + 0},                  // just under one frame a chunk
        {0, 0, 0, 5'443, 128 + 2},
    };
    // clang-format on
    for (const auto& c : cases) {
        engine::Config config;
        config.fill = c.fill;
        config.preroll_frames = c.preroll;
        config.fill_limit = c.limit;
        config.chunk_cycles = c.chunk_cycles;
        EXPECT_EQ(engine::ring_capacity(config), c.frames) << c.fill << " " << c.chunk_cycles;
    }
    // A chunk length whose product with 44,100 passes 2^64 still divides exactly.
    engine::Config big;
    // The length itself fits in 64 bits, but times 44,100 it is about 1.06e22, past 2^64 at about
    // 1.8e19.
    big.chunk_cycles = 240'000'000ull * 1'000'000'000ull;  // 10^9 emulated seconds
    // With these at zero the expected sum is only the two chunks and the 128.
    big.preroll_frames = big.fill_limit = 0;
    EXPECT_EQ(engine::ring_capacity(big), 2 * 44'100'000'000'000ull + 128);
}

TEST(Config, DefaultsAreTheHubsValues) {
    engine::Config c;
    EXPECT_EQ(c.boot_cycles, 15'000'000'000u);
    EXPECT_EQ(c.irl_period, 174'150u);
    EXPECT_EQ(c.preroll_frames, 44'100u);
    EXPECT_EQ(c.chunk_cycles, 200'000u);
    EXPECT_EQ(c.fill_limit, 22'050u);
    EXPECT_EQ(c.hot_after, 1u);
    EXPECT_TRUE(c.jit && c.idle_skip && c.warm && c.jit_async && c.block_timing);
    EXPECT_FALSE(c.dsp_portable);
    EXPECT_EQ(c.vram_offset, 0u);
    EXPECT_EQ(c.stride, 320u);
    EXPECT_EQ(c.width, 320u);
    EXPECT_EQ(c.height, 240u);
    EXPECT_FALSE(c.saved_state.has_value());
}

// The comparison is for difference, not for order: {1, 2} is news although the reader's number is
// higher. This is what lets the counter wrap without hiding a publication, while 0 stays reserved
// for nothing published.
TEST(Generations, NewsIsANonZeroGenerationOtherThanTheReadersOwn) {
    struct Case {
        uint64_t published, since;
        bool news;
    };
    const uint64_t top = std::numeric_limits<uint64_t>::max();
    const Case cases[] = {{0, 0, false}, {0, 5, false}, {1, 0, true},      {1, 1, false},
                          {2, 1, true},  {1, 2, true},  {top, top, false}, {1, top, true}};
    for (const auto& c : cases)
        EXPECT_EQ(is_news(c.published, c.since), c.news) << c.published << " " << c.since;
    // Publishing past the top wraps to 1, never to "nothing published".
    EXPECT_EQ(next_generation(top), 1u);
    // From the unpublished state the first publication is also 1.
    EXPECT_EQ(next_generation(0), 1u);
    EXPECT_EQ(next_generation(41), 42u);
    EXPECT_TRUE(is_news(next_generation(top), top));
}

// The framebuffer holds width times height pixels, 4 * 3 = 12, although the stride keeps its
// default of 320. The one configured fill must reach both the setting and the target.
TEST(SharedRecord, StartsAsTheEngineExpects) {
    engine::Config config;
    config.fill = 4'096;
    config.width = 4;
    config.height = 3;
    Shared s(config);
    EXPECT_EQ(s.framebuffer, std::vector<uint32_t>(12, 0));
    EXPECT_EQ(s.fill_setting.load(), 4'096u);
    EXPECT_EQ(s.target_fill.load(), 4'096u);
    EXPECT_EQ(s.status, Status(Starting{}));
    EXPECT_EQ(s.restore_report, RestoreReport{});
    EXPECT_EQ(s.stats.copy(), Stats{});
    EXPECT_FALSE(s.delta_threads.closed);
    EXPECT_FALSE(s.ready.load() || s.framebuffer_enabled.load() || s.hd_enabled.load());

    s.set_status(Failed{"gone"});
    EXPECT_EQ(s.status, Status(Failed{"gone"}));
    // Pins the position of Failed among the status alternatives, which code that reads the index
    // depends on.
    EXPECT_EQ(s.status.index(), 4u);
}

// Each counter gets its own number, so two counters swapped in copy() show up as wrong values. The
// third, frames_produced, is stored as 102 and must come back as the third word of Stats.
TEST(SharedRecord, StatsCopyKeepsTheCountersOrder) {
    Shared s(0, 0);
    // The order here must be the order in which Stats declares its fields, since the check goes by
    // position.
    std::atomic<uint64_t>* counters[] = {
        &s.stats.underruns,       &s.stats.missing_frames,   &s.stats.frames_produced, &s.stats.midi_dropped,
        &s.stats.output_overflow, &s.stats.cycles,           &s.stats.slow_cycles,     &s.stats.busy_ns,
        &s.stats.jit_block_steps, &s.stats.jit_interp_steps, &s.stats.jit_compiled,    &s.stats.dsp_interp,
        &s.stats.dsp_native,      &s.stats.dsp_compiles,     &s.stats.dsp_failed};
    for (size_t i = 0; i < 15; ++i) counters[i]->store(100 + i);
    const Stats got = s.stats.copy();
    // A field added to Stats stops the build here; the table, the array and both loop bounds then
    // have to grow with it.
    static_assert(sizeof(Stats) == 15 * sizeof(uint64_t));
    uint64_t fields[15];
    std::memcpy(fields, &got, sizeof fields);
    for (size_t i = 0; i < 15; ++i) EXPECT_EQ(fields[i], 100 + i) << "counter " << i;
}

}  // namespace

namespace {

// The kernel gives the size in kB after the label: stoull skips the blanks and stops at the unit,
// so "VmSize:  20480 kB" becomes 20,971,520. A result of 0 means that the line was not found.
size_t vm_size_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
    return 0;
}

// Linux keeps one directory entry per thread here, the main thread included, so 1 means that no
// other thread exists.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// In a child process whose address space has no room for a thread's stack:
// the start fails with the system's error and leaves no thread behind.
int start_without_room_for_a_thread() {
    const size_t vm = vm_size_bytes();
    // Each step that can go wrong has its own non-zero exit code: 2 for no size, 3 for a refused
    // limit, 4 for a start that succeeded, 6 for a thread left over.
    if (vm == 0) return 2;
    // The limit lies 4 MiB above the present size, which leaves room for small allocations but not
    // for the 8 MiB stack that glibc usually maps. The hard limit drops too, so this belongs in a
    // child process.
    rlimit limit{vm + (4u << 20), vm + (4u << 20)};
    if (setrlimit(RLIMIT_AS, &limit) != 0) return 3;
    auto h = Engine::start(engine::Config{});
    if (h.has_value()) return 4;
    // The parent matches this text on the child's stderr.
    std::fprintf(stderr, "start failed: %s\n", h.error().display().c_str());
    return thread_count() == 1 ? 0 : 6;
}

TEST(EngineStartDeathTest, AFailedThreadStartIsTheErrorAndLeavesNothingRunning) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own mappings do not fit a narrowed address space";
#else
    // This style runs the test binary afresh for the child, so the child does not inherit what
    // earlier tests left in memory.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both the exit code and the stderr text must match; the text is the system's wording for
    // EAGAIN.
    EXPECT_EXIT(std::exit(start_without_room_for_a_thread()), ::testing::ExitedWithCode(0),
                "start failed: Resource temporarily unavailable");
#endif
}

}  // namespace
