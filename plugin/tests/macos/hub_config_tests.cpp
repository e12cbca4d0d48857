// The hub starts every engine with an interactive worker; an engine's own
// default is not.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "plugin/hub.h"

namespace {

TEST(MacHubConfig, EveryEngineTheHubStartsHasAnInteractiveWorker) {
    EXPECT_FALSE(kwo_engine::engine::Config{}.interactive_worker);
    for (const kwo_engine::CardMode card : {kwo_engine::CardMode{}, kwo_engine::CardMode{kwo_engine::CardMode::MD2}}) {
        const auto config = kwo_plugin::hub::engine_config("/os.zip", card, "/settings", 4096, std::nullopt);
        EXPECT_TRUE(config.interactive_worker);
    }
}

}  // namespace
