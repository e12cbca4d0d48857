// What keeps saved projects portable: a cold boot of a package gives the same
// snapshot bytes every time, with or without idle skipping.
#include <gtest/gtest.h>

#include "engine/cache.h"
#include "machine/delta.h"
#include "os_fixture.h"

namespace {

using namespace engine_os;
using kwo_engine::CardMode;

void boot_into(const fs::path& cache, CardMode card, bool idle_skip) {
    auto config = config_for(testos::package_zip("nq"), cache, card);
    config.idle_skip = idle_skip;
    // The compiler's warm-up comes after the snapshot is written and leaves
    // it alone; its learning run without idle skipping would only cost time.
    config.warm = false;
    auto h = kwo_engine::Engine::start(config);
    ASSERT_TRUE(h);
    auto s = wait_started(*h);
    ASSERT_TRUE(std::holds_alternative<kwo_engine::Running>(s)) << describe(s);
    EXPECT_FALSE(std::get<kwo_engine::Running>(s).from_snapshot);
}

TEST(BootDeterminism, ColdBootsGiveIdenticalSnapshots) {
    NEED_PACKAGE("nq");
    testos::TempDir a, b, plain_only;
    boot_into(a.path(), CardMode{CardMode::MD1}, true);
    boot_into(b.path(), CardMode{CardMode::MD1}, true);
    boot_into(plain_only.path(), CardMode{}, false);
    auto hash = kwo_engine::cache::hash_file(testos::package_zip("nq"));
    ASSERT_TRUE(hash);
    for (CardMode card : {CardMode{}, CardMode{CardMode::MD1}}) {
        const auto in_a = read_bytes(kwo_engine::cache::snapshot_path_for(a.path(), *hash, card));
        const auto in_b = read_bytes(kwo_engine::cache::snapshot_path_for(b.path(), *hash, card));
        ASSERT_FALSE(in_a.empty());
        EXPECT_TRUE(in_a == in_b) << "card " << int(card.value);
    }
    auto skipped =
        machine::delta::snapshot_payload(kwo_engine::cache::snapshot_path_for(a.path(), *hash, {}).string());
    auto stepped = machine::delta::snapshot_payload(
        kwo_engine::cache::snapshot_path_for(plain_only.path(), *hash, {}).string());
    ASSERT_TRUE(skipped && stepped);
    EXPECT_EQ(skipped->size(), stepped->size());
    EXPECT_TRUE(*skipped == *stepped) << "idle skipping changes what the boot leaves";
}

}  // namespace
