// Deactivation parks the real engine: activated again within the park delay
// the instance keeps the engine it had; activated later, the engine is gone
// and the next one starts from the state refreshed before it went.
#include <gtest/gtest.h>

#include <thread>

#include "plugin/state_codec.h"
#include "plugin_os.h"

namespace {

using namespace plugin_os;
using kwo_engine::RestoreReport;
using std::chrono::seconds;

constexpr double RATE = 44'100.0;
constexpr uint32_t BLOCK = 512;
constexpr uint8_t A4 = 69;

struct ParkCase {
    const char* what;
    seconds inactive;  // from deactivation to the next activation
    bool kept;         // the engine survives the park
};
void PrintTo(const ParkCase& c, std::ostream* os) { *os << c.what; }

class Park : public testing::TestWithParam<ParkCase> {};

bool has_engine(kwo_plugin::hub::Hub& hub) {
    std::lock_guard g(hub.slot_lock);
    return hub.slot.engine.has_value();
}

// The engine's shared record, which tells one engine from another.
std::shared_ptr<kwo_engine::Shared> engine_of(kwo_plugin::hub::Hub& hub) {
    std::lock_guard g(hub.slot_lock);
    return hub.slot.engine ? hub.slot.engine->shared() : nullptr;
}

// A host that gets the instance's port and plays A4 through it; false when
// no port became ready or the note did not sound.
bool plays_a_note(KwoEmulator& plugin) {
    Host host(plugin, RATE, BLOCK);
    if (!host.settle()) {
        ADD_FAILURE() << "no ready port at its fill";
        return false;
    }
    const size_t at = host.out.size();
    const auto on = note_on(A4), off = note_off(A4);
    host.block({&on, 1});
    host.play_for(0.3);
    host.block({&off, 1});
    host.play_for(0.2);
    const bool sounded = onset(host.out, at).has_value();
    EXPECT_TRUE(sounded) << "the note did not sound";
    return sounded;
}

TEST_P(Park, ThenActivateAgain) {
    NEED_PACKAGE("nq");
    Settings settings;
    ASSERT_TRUE(settings.warm());
    const ParkCase& c = GetParam();
    Active a(RATE, BLOCK);
    ASSERT_TRUE(is_running(a.status));
    KwoEmulator& plugin = a.plugin;
    kwo_plugin::hub::Hub& hub = *plugin.hub;
    ASSERT_TRUE(plays_a_note(plugin));
    const uint64_t starts = hub.engine_starts.load();
    const auto engine = engine_of(hub);

    plugin.deactivate();  // the host calls no block while inactive
    std::this_thread::sleep_for(c.inactive);
    EXPECT_EQ(has_engine(hub), c.kept);
    if (!c.kept) {
        // Parked: the refreshed text became the bytes the next start takes.
        const auto text = hub.saved.current_text();
        ASSERT_FALSE(text->empty());
        const auto bytes = kwo_plugin::state::decode_base64(*text);
        ASSERT_TRUE(bytes);
        std::lock_guard g(hub.saved.pending_lock);
        EXPECT_EQ(hub.saved.pending, std::optional(*bytes));
    }

    const auto status = activate(plugin, RATE, BLOCK);
    ASSERT_TRUE(is_running(status)) << describe(status);
    EXPECT_EQ(hub.engine_starts.load(), c.kept ? starts : starts + 1);
    EXPECT_EQ(engine_of(hub) == engine, c.kept);
    if (!c.kept) {
        EXPECT_TRUE(from_snapshot(status)) << describe(status);
        const auto report = restore_report(hub);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->kind, RestoreReport::Restored) << report->message;
        EXPECT_EQ(hub.restore_note(), std::nullopt);
        std::lock_guard g(hub.saved.pending_lock);
        EXPECT_FALSE(hub.saved.pending);
    }
    // Playing on past the moment the first park would have dropped the engine.
    ASSERT_TRUE(plays_a_note(plugin));
    std::this_thread::sleep_for(seconds(2));
    EXPECT_TRUE(has_engine(hub));
    EXPECT_EQ(hub.engine_starts.load(), c.kept ? starts : starts + 1);
    EXPECT_EQ(engine_of(hub) == engine, c.kept);
}

INSTANTIATE_TEST_SUITE_P(Delays, Park,
                         testing::Values(ParkCase{"within_the_delay", seconds(4), true},
                                         ParkCase{"after_the_delay", seconds(6), false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
