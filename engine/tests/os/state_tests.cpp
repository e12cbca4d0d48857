// Saving and restoring the running instrument on the test OS: the round
// trip, the restore reports, the save failures, the shared boot payload.
#include <gtest/gtest.h>

#include <thread>

#include "engine/cache.h"
#include "engine/state.h"
#include "machine/delta.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using kwo_engine::CardMode;
using kwo_engine::RestoreReport;
using kwo_engine::Running;
using std::chrono::milliseconds;

constexpr auto SAVE_TIMEOUT = std::chrono::nanoseconds(1'500'000'000);

#define NEED_PACKAGE(name) \
    if (!testos::have_package(name)) GTEST_SKIP() << "no test OS package " name

std::string hash_of(const fs::path& package) {
    auto h = kwo_engine::cache::hash_file(package);
    return h ? *h : std::string();
}

// An engine started from a copy of the warmed cache, running.
struct Started {
    testos::TempDir dir;
    std::optional<EngineHandle> handle;

    explicit Started(const char* package, CardMode card = {}, std::optional<std::vector<uint8_t>> saved = {},
                     bool warm = true) {
        if (warm) EXPECT_TRUE(copy_warm_cache(dir.path()));
        auto config = config_for(testos::package_zip(package), dir.path(), card);
        config.saved_state = std::move(saved);
        auto h = kwo_engine::Engine::start(config);
        EXPECT_TRUE(h);
        if (!h) return;
        handle.emplace(std::move(*h));
        auto s = wait_started(*handle);
        EXPECT_TRUE(std::holds_alternative<Running>(s)) << describe(s);
    }
    EngineHandle& operator*() { return *handle; }
    EngineHandle* operator->() { return &*handle; }
    fs::path snapshot(const char* package, CardMode card = {}) const {
        return kwo_engine::cache::snapshot_path_for(dir.path(), hash_of(testos::package_zip(package)), card);
    }
};

std::expected<kwo_engine::StateDelta, std::string> save(EngineHandle& h) {
    return h.state_requester().request_timed(SAVE_TIMEOUT);
}

TEST(State, RoundTripOnBase) {
    NEED_PACKAGE("base");
    Started a("base");
    ASSERT_TRUE(a.handle);
    auto saved = save(*a);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->delta_len, saved->delta.size());
    EXPECT_GT(saved->payload_len, saved->delta_len);
    auto header = machine::delta::inspect(saved->delta);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->package, hash_of(testos::package_zip("base")));
    EXPECT_EQ(header->snapshot_version, 7u);

    Started b("base", {}, saved->delta);
    ASSERT_TRUE(b.handle);
    EXPECT_EQ(b->restore_report().kind, RestoreReport::Restored) << b->restore_report().message;
    EXPECT_TRUE(std::get<Running>(b->status()).from_snapshot);
}

}  // namespace
