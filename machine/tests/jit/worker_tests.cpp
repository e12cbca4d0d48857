// The compile workers and the asynchronous entry visit: submission, results,
// verification against guest memory, and the pool's life.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "jit/lib.h"
#include "machine/tests/jit/fixture.h"

namespace {

using sh4_jit::Jit;
using sh4_jit::Region;
using sh4_jit::worker::Done;
using sh4_jit::worker::Msg;
using sh4_jit::worker::Worker;

constexpr std::uint16_t NOP = 0x0009;
constexpr std::uint16_t RTS = 0x000B;
constexpr std::uint32_t PC = 0x8C000100;

// NOP, NOP, RTS with a NOP in its slot.
void put_block(machine::Board& board, std::uint32_t at = PC) { jit_test::put_words(board, at, {NOP, NOP, RTS, NOP}); }

std::unique_ptr<Jit> async_jit(std::uint64_t workers, sh4_jit::worker::StartHook start = nullptr) {
    auto made = Jit::create();
    EXPECT_TRUE(made);
    std::unique_ptr<Jit> jit = std::move(*made);
    jit->workers_wanted = workers;
    jit->set_worker_start(start);
    const kwo::Status on = jit->set_async(true);
    EXPECT_TRUE(on) << on.error().display();
    return jit;
}

// Workers started with `wait_at_gate` take no build until the gate opens, so
// that what a test submitted stays pending for as long as it needs. The
// opener is declared after the compiler: it opens the gate before the pool
// is dropped, which joins the workers.
std::atomic<bool> gate_open{true};
void wait_at_gate() {
    while (!gate_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
std::unique_ptr<Jit> gated_jit(std::uint64_t workers) {
    gate_open = false;
    return async_jit(workers, wait_at_gate);
}
struct GateOpener {
    ~GateOpener() { open(); }
    void open() { gate_open = true; }
};

// Collects results until nothing is in flight; a hang guard, not a timing.
void drain(Jit& jit, machine::Board& board) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (jit.in_flight != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "builds never came back";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        jit.collect(board);
    }
}

std::optional<Done> wait_done(Worker& w) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
        if (std::optional<Done> d = w.try_recv()) return d;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
}

Msg build_msg(machine::Board& board, std::uint32_t pc, std::uint64_t seq) {
    return Msg{Region::single(pc, 0, sh4_jit::discover::discover_with_stops(board, pc, 0, {})), seq, false, false};
}

// Puts `n` blocks 16 bytes apart from PC and visits each once.
void visit_blocks(Jit& jit, machine::Board& board, std::uint32_t n) {
    for (std::uint32_t a = PC; a < PC + 16 * n; a += 16) {
        put_block(board, a);
        jit.visit(board, a, 0, false);
    }
}

class Workers : public ::testing::Test {
  protected:
    std::unique_ptr<machine::Board> board = jit_test::plain_board();
    void SetUp() override { put_block(*board); }
};

TEST_F(Workers, SpawnCountAndNames) {
    struct Case {
        std::uint64_t wanted;
        std::size_t spawned;
    };
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 4}}) {
        auto jit = async_jit(c.wanted);
        ASSERT_TRUE(jit->workers);
        const Worker& w = *jit->workers;
        ASSERT_EQ(w.threads.size(), c.spawned) << c.wanted;
        EXPECT_EQ(w.senders.size(), c.spawned);
        EXPECT_EQ(w.active, c.spawned);
        for (std::size_t i = 0; i < c.spawned; ++i) {
            EXPECT_EQ(w.names[i], "sh4-jit-compile-" + std::to_string(i));
            char name[32] = {};
            pthread_getname_np(const_cast<std::thread&>(w.threads[i]).native_handle(), name, sizeof name);
            EXPECT_STREQ(name, "sh4-jit-compile");  // the system's 15 bytes
        }
    }
}

TEST_F(Workers, CompileThreadsLimitTheActiveWorkers) {
    auto jit = async_jit(4);
    struct Case {
        std::size_t n, active;
    };
    for (const Case c : {Case{1, 1}, Case{0, 1}, Case{9, 4}, Case{2, 2}}) {
        jit->set_compile_threads(c.n);
        EXPECT_EQ(jit->workers->active, c.active) << c.n;
    }
    // With one active worker every build goes to worker 0: once it has ended,
    // nobody takes a build although three others run.
    jit->set_compile_threads(1);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(jit->workers->submit(build_msg(*board, PC, i)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_done(*jit->workers)) << i;
    jit->workers->senders[0]->close();
    EXPECT_FALSE(jit->workers->submit(build_msg(*board, PC, 3)));
    jit->set_compile_threads(4);
    EXPECT_TRUE(jit->workers->submit(build_msg(*board, PC, 4)));
    // In synchronous mode there is nothing to limit.
    jit->set_async(false);
    jit->set_compile_threads(1);
    EXPECT_FALSE(jit->workers);
}

TEST_F(Workers, ABuildIsInstalledAtALaterVisit) {
    auto jit = async_jit(2);
    EXPECT_EQ(jit->visit(*board, PC, 0, false), std::nullopt);
    EXPECT_EQ(jit->async_submitted, 1u);
    EXPECT_EQ(jit->in_flight, 1u);
    ASSERT_TRUE(jit->pending.contains({PC, 0}));
    EXPECT_EQ(jit->covered.size(), 3u);  // three steps, the slot inside the RTS
    // The page is watched from the submission on.
    EXPECT_TRUE(board->write_tracking);
    drain(*jit, *board);
    EXPECT_EQ(jit->async_installed, 1u);
    EXPECT_EQ(jit->blocks_compiled, 1u);
    EXPECT_TRUE(jit->pending.empty());
    EXPECT_TRUE(jit->covered.empty());
    const std::optional<std::uint32_t> id = jit->visit(*board, PC, 0, false);
    ASSERT_TRUE(id);
    EXPECT_EQ(jit->info(*id), 3u);
    EXPECT_EQ(jit->async_submitted, 1u);
}

TEST_F(Workers, PendingHitsInsteadOfSecondSubmissions) {
    auto jit = gated_jit(1);
    GateOpener gate;
    struct Case {
        std::uint32_t pc;
        sh4_jit::Key key;
    };
    jit->visit(*board, PC, 0, false);
    // The same entry again, and the second step of the pending block in
    // another mode.
    for (const Case c : {Case{PC, 0}, Case{PC + 2, 1}, Case{PC + 4, 0}}) {
        EXPECT_EQ(jit->visit(*board, c.pc, c.key, false), std::nullopt);
    }
    EXPECT_EQ(jit->async_submitted, 1u);
    EXPECT_EQ(jit->pending_hits, 3u);
    gate.open();
    drain(*jit, *board);
    // Once installed, the middle of the block is an address of its own.
    jit->visit(*board, PC + 2, 1, false);
    EXPECT_EQ(jit->async_submitted, 2u);
}

TEST_F(Workers, AGuestWriteAfterSubmissionDropsTheBuildEvenWhenUnchanged) {
    auto jit = async_jit(1);
    jit->visit(*board, PC, 0, false);
    // The same bytes written back through the bus.
    board->write((PC + 2) & 0x1FFFFFFF, 2, NOP);
    ASSERT_FALSE(board->written_code_pages.empty());
    jit->invalidate_pages(board->written_code_pages);
    board->written_code_pages.clear();
    EXPECT_TRUE(jit->pending.empty());
    EXPECT_TRUE(jit->covered.empty());
    EXPECT_EQ(jit->pending_dropped, 1u);
    drain(*jit, *board);
    EXPECT_EQ(jit->async_installed, 0u);
    EXPECT_EQ(jit->async_stale, 0u);
    EXPECT_EQ(jit->installs, 0u);
}

TEST_F(Workers, CodeChangedBehindThePageTrackingIsStale) {
    // A word written straight into the RAM image between discovery and
    // install: an instruction, the delay slot, or nothing.
    struct Case {
        const char* what;
        std::uint32_t address;
        bool stale;
    };
    for (const Case c : {Case{"instruction", PC + 2, true}, Case{"slot", PC + 6, true}, Case{"nothing", 0, false}}) {
        auto b = jit_test::plain_board();
        put_block(*b);
        auto jit = async_jit(1);
        jit->visit(*b, PC, 0, false);
        if (c.address) jit_test::put_words(*b, c.address, {0x7001});  // add #1,r0
        drain(*jit, *b);
        EXPECT_EQ(jit->async_stale, c.stale ? 1u : 0u) << c.what;
        EXPECT_EQ(jit->async_installed, c.stale ? 0u : 1u) << c.what;
        EXPECT_EQ(jit->find(PC, 0).has_value(), !c.stale) << c.what;
        EXPECT_TRUE(jit->pending.empty()) << c.what;
    }
}

TEST_F(Workers, AFailedBuildIsRememberedForItsKeyOnly) {
    auto jit = async_jit(1);
    // A submission the workers never saw, answered by a failure.
    Region region = build_msg(*board, PC, 0).region.value();
    jit->pending[{PC, 0}] = sh4_jit::Pending{sh4_jit::region_pages(region), {PC, PC + 2, PC + 4}, 99};
    for (std::uint32_t a : {PC, PC + 2, PC + 4}) jit->covered[a] = 1;
    jit->in_flight = 1;
    Done failure{std::move(region), kwo::fail("no room"), 99};
    jit->workers->done_rx->send(failure);
    testing::internal::CaptureStderr();
    jit->collect(*board);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "jit: block 8c000100 not compiled: no room\n");
    EXPECT_EQ(jit->in_flight, 0u);
    EXPECT_EQ(jit->blocks_failed, 1u);
    EXPECT_TRUE(jit->failed.contains({PC, 0}));
    EXPECT_TRUE(jit->pending.empty());
    EXPECT_TRUE(jit->covered.empty());
    for (int visit = 0; visit < 3; ++visit) EXPECT_EQ(jit->visit(*board, PC, 0, false), std::nullopt);
    EXPECT_EQ(jit->async_submitted, 0u);
    EXPECT_EQ(jit->pending_hits, 0u);
    jit->visit(*board, PC, 1, false);
    EXPECT_EQ(jit->async_submitted, 1u);
}

TEST_F(Workers, SwitchingOffWithBuildsInFlightInstallsNothing) {
    auto jit = gated_jit(2);
    GateOpener gate;
    visit_blocks(*jit, *board, 16);
    EXPECT_EQ(jit->async_submitted, 16u);
    // The workers start building as the mode goes off.
    gate.open();
    ASSERT_TRUE(jit->set_async(false));
    EXPECT_FALSE(jit->workers);
    EXPECT_EQ(jit->in_flight, 0u);
    EXPECT_TRUE(jit->pending.empty());
    EXPECT_TRUE(jit->covered.empty());
    jit->collect(*board);
    EXPECT_EQ(jit->installs, 0u);
    EXPECT_EQ(jit->async_installed, 0u);
    // Synchronous again, on the compiler's own module.
    EXPECT_TRUE(jit->visit(*board, PC, 0, false));
    EXPECT_EQ(jit->blocks_compiled, 1u);
}

TEST_F(Workers, AFlushDiscardsBuildsQueuedBeforeItAndRestartsTheModules) {
    auto jit = gated_jit(2);
    GateOpener gate;
    visit_blocks(*jit, *board, 8);
    jit->flush();
    gate.open();
    EXPECT_TRUE(jit->pending.empty());
    EXPECT_EQ(jit->flushes, 1u);
    drain(*jit, *board);
    EXPECT_EQ(jit->installs, 0u);
    // Builds after the Restart come from the fresh modules, and their names
    // keep counting from before.
    visit_blocks(*jit, *board, 8);
    drain(*jit, *board);
    EXPECT_EQ(jit->async_installed, 8u);
    EXPECT_EQ(jit->blocks_failed, 0u);
}

TEST_F(Workers, AnEmptyRegionPanicsAndTheWorkerGoesOn) {
    auto jit = async_jit(1);
    Worker& w = *jit->workers;
    ASSERT_TRUE(w.submit(Msg{Region{}, 7, false, false}));
    std::optional<Done> d = wait_done(w);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->seq, 7u);
    ASSERT_FALSE(d->result);
    EXPECT_EQ(d->result.error().display(), "code generation panicked");
    ASSERT_TRUE(w.submit(build_msg(*board, PC, 8)));
    d = wait_done(w);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->result) << d->result.error().display();
}

// ---- workers that end abnormally

std::atomic<int> starts{0};
void throw_always() {
    ++starts;
    throw std::runtime_error("no stack");
}
void throw_first() {
    if (starts++ == 0) throw std::runtime_error("no stack");
}

void wait_ended(Worker& w, std::size_t n) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::size_t ended = 0;
        for (const auto& s : w.senders) ended += s->is_closed();
        if (ended == n) return;
        ASSERT_LT(std::chrono::steady_clock::now(), give_up);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(Workers, WorkersThatEndedAreLoggedJoinedAndTakeNoBuilds) {
    starts = 0;
    testing::internal::CaptureStderr();
    auto jit = async_jit(2, throw_always);
    wait_ended(*jit->workers, 2);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("jit: compile worker 0 stopped: no stack\n"), std::string::npos) << log;
    EXPECT_NE(log.find("jit: compile worker 1 stopped: no stack\n"), std::string::npos) << log;
    // No worker takes the build: nothing stays pending, nothing is in flight,
    // and the address is counted again.
    jit->set_hot_after(2);
    for (int visit = 0; visit < 4; ++visit) EXPECT_EQ(jit->visit(*board, PC, 0, false), std::nullopt);
    EXPECT_TRUE(jit->pending.empty());
    EXPECT_TRUE(jit->covered.empty());
    EXPECT_EQ(jit->in_flight, 0u);
    EXPECT_EQ(jit->async_submitted, 0u);
    EXPECT_EQ(jit->pending_hits, 0u);
    // Dropping the pool joins the threads and carries on.
    EXPECT_TRUE(jit->set_async(false));
    EXPECT_EQ(starts, 2);
}

std::atomic<bool> go{false};
void throw_when_told() {
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    throw std::runtime_error("no stack");
}

TEST_F(Workers, ABuildQueuedForAWorkerThatEndsIsAnswered) {
    go = false;
    auto jit = async_jit(1, throw_when_told);
    jit->visit(*board, PC, 0, false);
    ASSERT_EQ(jit->in_flight, 1u);
    testing::internal::CaptureStderr();
    go = true;
    drain(*jit, *board);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("jit: block 8c000100 not compiled: compile worker 0 stopped: no stack\n"), std::string::npos)
        << log;
    EXPECT_TRUE(jit->pending.empty());
    EXPECT_TRUE(jit->covered.empty());
    EXPECT_TRUE(jit->failed.contains({PC, 0}));
}

TEST_F(Workers, ABuildRefusedByAnEndedWorkerGoesToTheNext) {
    starts = 0;
    testing::internal::CaptureStderr();
    auto jit = async_jit(2, throw_first);
    wait_ended(*jit->workers, 1);
    testing::internal::GetCapturedStderr();
    visit_blocks(*jit, *board, 4);
    EXPECT_EQ(jit->async_submitted, 4u);
    drain(*jit, *board);
    EXPECT_EQ(jit->async_installed, 4u);
}

}  // namespace
