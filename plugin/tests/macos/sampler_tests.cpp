// The per-thread sampler and the process reading of the performance log's
// macOS form, over the scripted seams: the readings of one thread list, the
// shares, the listing and its text, and both platform texts tick by tick.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "plugin/perf.h"
#include "plugin/tests/macos/scripted_threads.h"
#include "plugin/threads.h"

namespace {

namespace threads = kwo_plugin::threads;
namespace perf = kwo_plugin::perf;
using namespace threads_test;
using threads::Listed;
using threads::Reading;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr int32_t I32_MAX = std::numeric_limits<int32_t>::max();
constexpr int64_t I64_MAX = std::numeric_limits<int64_t>::max();

// ---------------------------------------------------------------------------
// One reading of the thread list.

TEST(ReadThreads, NamesEachThreadFromItsPthreadOrItsId) {
    struct Case {
        const char* name;
        PthreadName given;
        std::string expected;
    };
    // clang-format off
    const Case cases[] = {
        {"a name",                    named("kwo-engine"),             "kwo-engine"},
        {"text before the first NUL", named(std::string("ab\0cd", 5)), "ab"},
        {"64 bytes, no NUL",          named(std::string(64, 'x')),     std::string(64, 'x')},
        {"four-byte character",       named("a\xF0\x9F\x98\x80" "b"),  "a\xF0\x9F\x98\x80" "b"},
        {"bad continuation",          named("\xC3" "("),               "\xEF\xBF\xBD("},
        {"cut three-byte sequence",   named("\xE2\x82" "x"),           "\xEF\xBF\xBDx"},
        {"cut at the buffer's end",   named(std::string(61, 'a') + "\xF0\x9F\x98"), std::string(61, 'a') + "\xEF\xBF\xBD"},
        {"overlong: each byte",       named("\xE0\x80\x80"),           "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong two-byte",         named("\xC0\xAF"),               "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate",                 named("\xED\xA0\x80"),           "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"above U+10FFFF",            named("\xF4\x90\x80\x80"),       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"no lead byte",              named("\xFF"),                   "\xEF\xBF\xBD"},
        {"empty name",                named(""),                       "tid42"},
        {"no pthread",                no_pthread(),                    "tid42"},
        {"name call fails",           name_fails(),                    "tid42"},
    };
    // clang-format on
    for (const Case& c : cases) {
        // An unusable name falls back to "tid42" from the id given here. The thread's CPU time is
        // zero, which does not keep it out of the reading.
        ScriptedMach mach;
        mach.threads = std::vector<ScriptedThread>{{42, {}, c.given}};
        const auto got = threads::read_threads_with(mach);
        ASSERT_TRUE(got) << c.name;
        ASSERT_EQ(got->size(), 1u) << c.name;
        // A sequence broken off midway gives one U+FFFD for the bytes that were valid so far: E2
        // 82 before x is one replacement. A byte that cannot follow its lead ends the sequence at
        // once, so E0 80 80 gives three: E0 rejects 80, and each 80 then stands alone.
        EXPECT_EQ((*got)[0].name, c.expected) << c.name;
    }
}

// The two failing threads stand between good ones, so the test shows that a failure skips that
// thread and not the rest of the list.
TEST(ReadThreads, ReleasesEveryPortOnceAndTheListWithFourBytesAPort) {
    ScriptedMach mach;
    ScriptedThread basic_fails = thread_of(2, 0, "b");
    basic_fails.fail = ScriptedThread::Basic;
    ScriptedThread id_fails = thread_of(3, 0, "c");
    id_fails.fail = ScriptedThread::Id;
    mach.threads = std::vector<ScriptedThread>{thread_of(1, 1000, "a"), basic_fails, id_fails, thread_of(4, 7000, "d")};
    const auto got = threads::read_threads_with(mach);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<Reading>{{"a", 1, 1000}, {"d", 4, 7000}}));
    EXPECT_EQ(mach.released, (std::vector<MachThreads::Port>{0x100, 0x101, 0x102, 0x103}));
    EXPECT_EQ(mach.list_releases, 1u);
    // Four ports of four bytes each: the failed threads still count, since the size is that of the
    // list as received.
    EXPECT_EQ(mach.list_bytes, 16u);

    // A list that fails gives none and releases nothing.
    mach.clear_record();
    mach.threads = std::nullopt;
    EXPECT_EQ(threads::read_threads_with(mach), std::nullopt);
    EXPECT_TRUE(mach.released.empty());
    EXPECT_EQ(mach.list_releases, 0u);
}

TEST(ReadThreads, CpuTimeCountsNegativePartsAsZeroAndSaturates) {
    struct Case {
        const char* name;
        threads::BasicInfo basic;
        uint64_t expected;
    };
    // Each part is clamped to zero on its own, before the sum: {-1, 5, 2, 0} keeps its 5
    // microseconds and gives 5,000 + 2,000,000,000 ns. Four 32-bit maxima come to about 4.3e18 ns,
    // which still fits in 64 bits.
    const Case cases[] = {
        {"user and system", {1, 500'000, 2, 250'000}, 3'750'000'000},
        {"negative seconds", {-1, 5, 2, 0}, 2'000'005'000},
        {"negative microseconds", {1, -1, 0, -7}, 1'000'000'000},
        {"largest parts", {I32_MAX, I32_MAX, I32_MAX, I32_MAX},
         2 * (uint64_t(I32_MAX) * 1'000'000'000 + uint64_t(I32_MAX) * 1000)},
    };
    for (const Case& c : cases) EXPECT_EQ(threads::cpu_ns(c.basic), c.expected) << c.name;
    // The process's 64-bit times saturate.
    EXPECT_EQ(threads::cpu_ns(threads::RusageReading{I64_MAX, 0, 0, 0, 0}), U64_MAX);
    // The user part alone is 18,446,744,073,709,551,000 ns, 615 ns below the ceiling, so 616
    // microseconds of system time overflow it. The next line has the same user part without them
    // and stays exact.
    EXPECT_EQ(threads::cpu_ns(threads::RusageReading{18'446'744'073, 709'551, 0, 616, 0}), U64_MAX);
    EXPECT_EQ(threads::cpu_ns(threads::RusageReading{18'446'744'073, 709'551, 0, 0, 0}), 18'446'744'073'709'551'000u);
    EXPECT_EQ(threads::cpu_ns(threads::RusageReading{-5, -5, 1, 1, 0}), 1'000'001'000u);
}

// ---------------------------------------------------------------------------
// The sampler.

TEST(ThreadSampler, ListsFromFivePerCentOfOneCpu) {
    EXPECT_EQ(threads::share_of(100'000'000, 2.0), 5.0);
    struct Case {
        uint64_t used_ns;
        std::vector<Listed> expected;
    };
    // The limit is applied to the unrounded share: 99,999,999 ns over 2 s is 4.99999995 % and is
    // left out, although it would print as 5%.
    const Case cases[] = {
        {100'000'000, {{"w", 5.0}}},
        {99'999'999, {}},
        {2'000'000'000, {{"w", 100.0}}},
        {0, {}},
    };
    for (const Case& c : cases) {
        threads::ThreadSampler sampler;
        // The first sample lists nothing: no tick has completed.
        EXPECT_TRUE(sampler.sample({{"w", 7, 600'000'000'000}}, 2.0, false).empty());
        // Only the time since the first sample counts. Were the whole 600 s taken, even the case
        // of 0 ns would show 30,000 %.
        EXPECT_EQ(sampler.sample({{"w", 7, 600'000'000'000 + c.used_ns}}, 2.0, true), c.expected) << c.used_ns;
    }
}

TEST(ThreadSampler, KeepsTheTwelveLargestInListOrderForEqualShares) {
    threads::ThreadSampler sampler;
    std::vector<Reading> readings;
    // Shares 5 %, 10 %, 10 %, 15 %, 20 %, ... over 2 s; two of 10 %.
    const uint64_t steps[13] = {1, 2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // One step is 100 ms, which is 5 % of 2 s, so t12 has 60 %. With no earlier sample each thread
    // counts whole, and all thirteen reach the limit: t0 drops out by the cut to twelve alone.
    for (uint64_t i = 0; i < 13; ++i)
        readings.push_back({"t" + std::to_string(i), 100 + i, steps[i] * 100'000'000});
    const auto listed = sampler.sample(readings, 2.0, true);
    ASSERT_EQ(listed.size(), 12u);
    EXPECT_EQ(listed.front(), (Listed{"t12", 60.0}));
    EXPECT_EQ(listed[10], (Listed{"t1", 10.0}));
    EXPECT_EQ(listed[11], (Listed{"t2", 10.0}));  // equal shares: list order
    for (const Listed& l : listed) EXPECT_NE(l.name, "t0");  // the smallest is cut
}

TEST(ThreadSampler, CountsANewThreadWithItsWholeTimeAndForgetsGoneOnes) {
    // The calls below build on each other, so their order matters: each is compared with the
    // readings of the call before, and a thread absent from that call is unknown again.
    threads::ThreadSampler sampler;
    (void)sampler.sample({{"old", 1, 1'000'000'000}, {"gone", 2, 1'000'000'000}}, 2.0, false);
    // "new" is counted whole; "old" only for its difference; a thread whose
    // time went down counts 0.
    EXPECT_EQ(sampler.sample({{"old", 1, 1'200'000'000}, {"new", 3, 300'000'000}}, 2.0, true),
              (std::vector<Listed>{{"new", 15.0}, {"old", 10.0}}));
    // "gone" was forgotten: back again, it counts whole.
    EXPECT_EQ(sampler.sample({{"gone", 2, 1'000'000'000}, {"old", 1, 1'000'000'000}}, 2.0, true),
              (std::vector<Listed>{{"gone", 50.0}}));
    // No interval: nothing listed, the sample still taken.
    EXPECT_TRUE(sampler.sample({{"gone", 2, 3'000'000'000}}, 0.0, true).empty());
    // 200 ms since the 3 s stored by the call without an interval gives 10 %. Had that call stored
    // nothing, the difference would be 2.2 s and the share 110 %.
    EXPECT_EQ(sampler.sample({{"gone", 2, 3'200'000'000}}, 2.0, true), (std::vector<Listed>{{"gone", 10.0}}));
}

TEST(ThreadSampler, TextReplacesOnlyBlanksAndRoundsTheShares) {
    EXPECT_EQ(threads::per_thread_text({}), " -");
    // Each entry brings its own leading space, so turning a space inside a name into an underscore
    // keeps the entries apart; a tab, = and % pass through. Shares round to whole numbers and may
    // exceed 100.
    EXPECT_EQ(threads::per_thread_text({{"a b", 12.4}, {"x=y%", 5.0}, {"t\tab", 99.5}, {"tid9", 250.0}}),
              " a_b=12% x=y%=5% t\tab=100% tid9=250%");
}

// ---------------------------------------------------------------------------
// The macOS form of the platform's texts, tick by tick.

threads::RusageReading usage(int64_t cpu_ms, int64_t nivcsw) {
    return {cpu_ms / 1000, cpu_ms % 1000 * 1000, 0, 0, nivcsw};
}

using Texts = std::pair<std::string, std::string>;  // trailing, per-thread

// Keeps bare pointers to the two scripted seams that the lines took over, so a test can change the
// thread list or the readings between ticks. The pointers are taken before the moves, which leave
// m and r empty.
struct MacForm {
    MacForm() {
        auto m = std::make_unique<ScriptedMach>();
        auto r = std::make_unique<ScriptedRusage>();
        mach = m.get();
        rusage = r.get();
        lines = perf::macos_lines(std::move(m), std::move(r));
    }
    // One tick as the logger runs it; gives the trailing and per-thread texts.
    Texts tick(double dt) {
        std::string trailing = lines->trailing(dt);
        // completed is still false on the first tick and turns true after per_thread has run, so
        // the first call is told that no tick has completed yet.
        std::string per_thread = lines->per_thread(dt, completed);
        completed = true;
        lines->tick_done();
        return {trailing, per_thread};
    }
    ScriptedMach* mach;
    ScriptedRusage* rusage;
    std::unique_ptr<perf::PlatformLines> lines;
    bool completed = false;
};

TEST(MacPlatformLines, TheFirstTickListsNoThreadsButCarriesTheProcessShare) {
    MacForm f;
    // start() uses up the first reading as the base and each tick one more: 1,100 - 1,000 ms over
    // 2 s is 5 %, and 13 - 10 gives +3. The last reading has the same CPU time and a lower count.
    f.rusage->readings = {usage(1000, 10), usage(1100, 13), usage(1100, 12)};
    f.mach->threads = std::vector<ScriptedThread>{thread_of(1, 500'000'000, "kwo-engine")};
    f.lines->start();
    EXPECT_EQ(f.tick(2.0), Texts(" cpu=5% nivcsw=+3", " -"));
    f.mach->threads = std::vector<ScriptedThread>{thread_of(1, 1'500'000'000, "kwo-engine")};
    // Counts that went down give 0.
    EXPECT_EQ(f.tick(2.0), Texts(" cpu=0% nivcsw=+0", " kwo-engine=50%"));
}

TEST(MacPlatformLines, AFailedProcessReadingEmptiesThatTrailingTextAndTheNext) {
    MacForm f;
    // The failure falls on the first tick. The second has a reading but no base to compare with;
    // the third has both: 400 ms over 2 s is 20 %.
    f.rusage->readings = {usage(0, 0), std::nullopt, usage(400, 2), usage(800, 3)};
    f.lines->start();
    EXPECT_EQ(f.tick(2.0).first, "");
    EXPECT_EQ(f.tick(2.0).first, "");  // the previous one failed
    EXPECT_EQ(f.tick(2.0).first, " cpu=20% nivcsw=+1");
    // A failed first reading, and no interval at all.
    MacForm g;
    g.rusage->readings = {std::nullopt, usage(100, 0), usage(200, 0), usage(300, 0)};
    g.lines->start();
    EXPECT_EQ(g.tick(2.0).first, "");
    EXPECT_EQ(g.tick(0.0).first, "");
    // The tick of 0 s printed nothing but still took its reading, so the base is 200 ms, and 100
    // ms over 1 s is 10 %. From the older 100 ms it would be 20 %.
    EXPECT_EQ(g.tick(1.0).first, " cpu=10% nivcsw=+0");
}

TEST(MacPlatformLines, AFailedThreadListKeepsThePreviousSampleAndItsInterval) {
    MacForm f;
    f.lines->start();
    // Ten minutes of CPU before the first tick.
    const uint64_t lifetime = 600'000'000'000;
    f.mach->threads = std::vector<ScriptedThread>{thread_of(1, lifetime, "kwo-engine")};
    EXPECT_EQ(f.tick(2.0).second, " -");
    f.mach->threads = std::nullopt;
    EXPECT_EQ(f.tick(2.0).second, " -");
    // 200 ms since the sample two ticks (4 s) ago: 5 %, not 30,000 %.
    f.mach->threads = std::vector<ScriptedThread>{thread_of(1, lifetime + 200'000'000, "kwo-engine")};
    EXPECT_EQ(f.tick(2.0).second, " kwo-engine=5%");
    // The interval starts again after a successful sample.
    f.mach->threads = std::vector<ScriptedThread>{thread_of(1, lifetime + 400'000'000, "kwo-engine")};
    // Had the 4 s been kept, 200 ms over 6 s would be 3.3 %, under the limit, and the text would
    // be a dash.
    EXPECT_EQ(f.tick(2.0).second, " kwo-engine=10%");
}

TEST(MacPlatformLines, OnlyASuccessfulListPrimesTheSampler) {
    MacForm f;
    f.lines->start();
    f.mach->threads = std::nullopt;
    EXPECT_EQ(f.tick(2.0).second, " -");
    // A tick has completed, but none read the threads: their lifetime CPU
    // is no share of anything yet.
    f.mach->threads = std::vector<ScriptedThread>{thread_of(1, 600'000'000'000, "kwo-engine")};
    // MacForm already passes completed as true here, so the dash has to come from the lines
    // themselves knowing that no list has been read.
    EXPECT_EQ(f.tick(2.0).second, " -");
    f.mach->threads = std::vector<ScriptedThread>{thread_of(1, 601'000'000'000, "kwo-engine")};
    EXPECT_EQ(f.tick(2.0).second, " kwo-engine=50%");
}

TEST(MacPlatformLines, PortsAreReleasedEvenWhenThreadsFail) {
    MacForm f;
    f.lines->start();
    ScriptedThread basic_fails = thread_of(2, 0, "b");
    basic_fails.fail = ScriptedThread::Basic;
    // The failing thread comes first, so its port 0x100 would be lost if a failure left the loop
    // early or skipped the release.
    f.mach->threads = std::vector<ScriptedThread>{basic_fails, thread_of(1, 0, "a")};
    (void)f.tick(2.0);
    EXPECT_EQ(f.mach->released, (std::vector<MachThreads::Port>{0x100, 0x101}));
    EXPECT_EQ(f.mach->list_bytes, 8u);
}

}  // namespace
