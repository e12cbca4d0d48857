// The worker against other threads: a handle dropped while the machine
// boots, and two engines booting one package into one cache at once.
#include <gtest/gtest.h>

#include <thread>

#include "engine/cache.h"
#include "engine/warm.h"
#include "machine/machine.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;

TEST(StopAndRaces, DroppingTheHandleDuringTheBootLeavesNoFile) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    auto config = config_for(testos::package_zip("base"), dir.path());
    config.boot_cycles = UINT64_MAX / 2;  // never ends by itself
    {
        auto h = kwo_engine::Engine::start(config);
        ASSERT_TRUE(h);
        auto s = wait_for(
            *h, [](const kwo_engine::Status& s) { return std::holds_alternative<kwo_engine::Booting>(s); });
        ASSERT_TRUE(std::holds_alternative<kwo_engine::Booting>(s)) << describe(s);
    }  // the stop flag is seen between two boot steps
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{});
}

TEST(StopAndRaces, TwoEnginesBootingOnePackageIntoOneCache) {
    NEED_PACKAGE("base");
    testos::TempDir dir;
    const auto config = config_for(testos::package_zip("base"), dir.path());
    auto a = kwo_engine::Engine::start(config);
    auto b = kwo_engine::Engine::start(config);
    ASSERT_TRUE(a && b);
    for (auto* h : {&*a, &*b}) {
        auto s = wait_started(*h);
        ASSERT_TRUE(std::holds_alternative<kwo_engine::Running>(s)) << describe(s);
    }
    auto hash = kwo_engine::cache::hash_file(config.package);
    ASSERT_TRUE(hash);
    const auto snap = kwo_engine::cache::snapshot_path_for(dir.path(), *hash, {});
    // The snapshot and the hot file of the warm-up's learning runs, each a
    // whole version from one of the two.
    const auto hot = kwo_engine::warm::hot_path(dir.path(), *hash, config.hot_after);
    EXPECT_EQ(files_in(dir.path()),
              (std::vector<std::string>{hot.filename().string(), snap.filename().string()}));
    auto loaded = machine::Machine::load_state(snap.string());
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ((*loaded)->cycles >= config.boot_cycles, true);
    auto keys = kwo_engine::warm::read_keys(hot);
    ASSERT_TRUE(keys) << keys.error().display();
}

}  // namespace
