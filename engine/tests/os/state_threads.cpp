// State saves against other threads: engines sharing the process's boot
// payload, a replaced snapshot file, a handle dropped while a delta is
// encoded, and saves from two threads at once.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "engine/cache.h"
#include "engine/state.h"
#include "machine/delta.h"
#include "machine/machine.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using kwo_engine::Running;
using kwo_engine::state::cached_base;

// Far beyond the host's 1.5 s: under ThreadSanitizer loading the boot payload
// and encoding take seconds.
constexpr auto SAVE_TIMEOUT = std::chrono::seconds(60);
using Saved = std::expected<kwo_engine::StateDelta, std::string>;

fs::path base_snapshot(const fs::path& dir) {
    return kwo_engine::cache::snapshot_path_for(dir, hash_of(testos::package_zip("base")), {});
}

// A running engine of the base package on `dir` (the first one boots: the
// warmed cache is not made for the threaded tests).
std::optional<EngineHandle> start_base(const fs::path& dir) {
    auto config = config_for(testos::package_zip("base"), dir);
    // No compiler warm-up: its learning run has nothing to do with saves and
    // costs most under ThreadSanitizer.
    config.warm = false;
    auto h = kwo_engine::Engine::start(config);
    if (!h) {
        ADD_FAILURE() << h.error().display();
        return std::nullopt;
    }
    auto s = wait_started(*h);
    if (!std::holds_alternative<Running>(s)) {
        ADD_FAILURE() << describe(s);
        return std::nullopt;
    }
    return std::move(*h);
}

Saved save(const EngineHandle& h) { return h.state_requester().request_timed(SAVE_TIMEOUT); }

// The base checksum a saved delta was encoded against.
uint32_t base_crc_of(const Saved& saved) {
    if (!saved) return 0;
    auto header = machine::delta::inspect(saved->delta);
    return header ? header->base_crc : 0;
}

// The texts a save may fail with once it has reached a running worker.
const std::set<std::string> SAVE_TEXTS = {
    "the engine has stopped",
    "the engine did not pause in time",
    "the engine stopped",
    "computing the state delta took too long",
};

TEST(StateThreads, EnginesOfOnePackageShareOneBootPayloadUntilItIsReleasedOrReplaced) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    const fs::path snapshot = base_snapshot(dir.path());
    auto a = start_base(dir.path());
    auto b = start_base(dir.path());
    ASSERT_TRUE(a && b);

    const Saved first = save(*a);
    ASSERT_TRUE(first) << first.error();
    const auto loaded = cached_base();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->path, snapshot);
    EXPECT_EQ(loaded->len, fs::file_size(snapshot));
    EXPECT_EQ(loaded->crc, machine::delta::checksum(*loaded->payload));
    EXPECT_EQ(base_crc_of(first), loaded->crc);

    const Saved second = save(*b);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(cached_base());
    EXPECT_EQ(cached_base()->payload, loaded->payload) << "the other engine's save reuses the payload";

    // Released: empty, while the payload lives on with its holders; the next
    // save loads it again.
    kwo_engine::state::release_snapshot_base();
    EXPECT_FALSE(cached_base());
    const Saved third = save(*b);
    ASSERT_TRUE(third) << third.error();
    auto reloaded = cached_base();
    ASSERT_TRUE(reloaded);
    EXPECT_NE(reloaded->payload, loaded->payload);
    EXPECT_EQ(*reloaded->payload, *loaded->payload);

    // The file replaced: the same bytes written later, then other bytes of
    // another length with the first modification time.
    struct Case {
        const char* what;
        std::function<void()> replace;
    };
    const auto bytes = read_bytes(snapshot);
    const auto modified = fs::last_write_time(snapshot);
    const Case cases[] = {
        {"a later modification time",
         [&] {
             pkg_gen::write_file(snapshot, bytes);
             fs::last_write_time(snapshot, modified + std::chrono::seconds(10));
         }},
        {"another length",
         [&] {
             auto m = machine::Machine::load_state(snapshot.string());
             ASSERT_TRUE(m) << m.error().display();
             (*m)->run_cycles((*m)->cycles + 24'000'000);
             ASSERT_TRUE(kwo_engine::cache::write_snapshot(**m, snapshot));
             ASSERT_NE(fs::file_size(snapshot), bytes.size());
             fs::last_write_time(snapshot, modified);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto held = cached_base();
        ASSERT_TRUE(held);
        c.replace();
        const Saved after = save(*a);
        ASSERT_TRUE(after) << after.error();
        const auto now = cached_base();
        ASSERT_TRUE(now);
        EXPECT_NE(now->payload, held->payload) << "the replaced file is read again";
        EXPECT_EQ(now->len, fs::file_size(snapshot));
        auto payload = machine::delta::snapshot_payload(snapshot.string());
        ASSERT_TRUE(payload);
        EXPECT_EQ(*now->payload, *payload);
        EXPECT_EQ(base_crc_of(after), machine::delta::checksum(*payload));
    }
}

TEST(StateThreads, DroppingTheHandleWaitsForARunningDeltaThread) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    auto h = start_base(dir.path());
    ASSERT_TRUE(h);
    const auto requester = h->state_requester();
    const std::shared_ptr<kwo_engine::Shared> shared = h->shared();

    // A cold BASE: the delta thread reads and inflates the snapshot first.
    kwo_engine::state::release_snapshot_base();
    Saved saved = std::unexpected(std::string("not returned"));
    std::thread saving([&] { saved = requester.request_timed(SAVE_TIMEOUT); });
    std::shared_ptr<std::atomic<bool>> finished;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!finished && std::chrono::steady_clock::now() < end) {
        {
            std::lock_guard g(shared->delta_threads_lock);
            if (!shared->delta_threads.threads.empty())
                finished = shared->delta_threads.threads.back().finished;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_TRUE(finished) << "no delta thread was started";
    h.reset();

    EXPECT_TRUE(finished->load()) << "the delta thread outlived the handle";
    {
        std::lock_guard g(shared->delta_threads_lock);
        EXPECT_TRUE(shared->delta_threads.closed);
        EXPECT_TRUE(shared->delta_threads.threads.empty());
    }
    {
        std::lock_guard g(shared->spare_payload_lock);
        EXPECT_TRUE(shared->spare_payload) << "the delta thread gave the buffer back";
    }
    saving.join();
    EXPECT_TRUE(saved || SAVE_TEXTS.contains(saved.error())) << saved.error();
    EXPECT_EQ(requester.request_timed(SAVE_TIMEOUT), std::unexpected(std::string("the engine has stopped")));
}

TEST(StateThreads, ConcurrentSavesOnOneEngine) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    auto h = start_base(dir.path());
    ASSERT_TRUE(h);
    const std::string hash = hash_of(testos::package_zip("base"));

    std::vector<Saved> results(2, std::unexpected(std::string("not returned")));
    {
        std::vector<std::jthread> savers;
        for (auto& r : results)
            savers.emplace_back(
                [&r, requester = h->state_requester()] { r = requester.request_timed(SAVE_TIMEOUT); });
    }
    auto base = kwo_engine::state::base_with_crc(base_snapshot(dir.path()));
    ASSERT_TRUE(base);
    for (const Saved& r : results) {
        if (!r) {
            EXPECT_TRUE(SAVE_TEXTS.contains(r.error())) << r.error();
            continue;
        }
        auto payload = machine::delta::apply(*base->first, r->delta, hash);
        ASSERT_TRUE(payload) << payload.error().display();
        EXPECT_EQ(payload->size(), r->payload_len);
    }
    const Saved later = save(*h);
    EXPECT_TRUE(later) << later.error();
}

}  // namespace
