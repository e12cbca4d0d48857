// A plug-in instance on the test OS, as a host drives it: activation starts
// the engine of KWO_PACKAGE, a note played through the block routine sounds
// at its pitch and after the latency the instance reports, and the state the
// host saves starts a second instance where the first left off.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/synth_dt1.h"
#include "plugin/state_codec.h"
#include "plugin_os.h"

namespace {

using namespace plugin_os;
using kwo_engine::RestoreReport;
using std::chrono::seconds;

constexpr uint32_t BLOCK = 512;
constexpr uint8_t A4 = 69;  // 440 Hz on the test OS's first patch

struct RateCase {
    const char* what;
    double rate;
};
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.what; }

class PlaysAtItsPitch : public testing::TestWithParam<RateCase> {};

// The host's events reach the instrument, its output reaches the host at the
// host's rate, and the note starts after the reported latency.
TEST_P(PlaysAtItsPitch, ANoteOnFromTheHost) {
    NEED_PACKAGE("nq");
    Settings settings;
    ASSERT_TRUE(settings.warm());
    const double rate = GetParam().rate;
    Active a(rate, BLOCK);
    ASSERT_TRUE(is_running(a.status));
    Host host(a.plugin, rate, BLOCK);
    ASSERT_TRUE(host.settle());
    EXPECT_FALSE(onset(host.out, 0, 1e-4)) << "the idle instrument is not silent";

    host.block();
    const size_t at = host.out.size();  // the note's block starts here
    const auto on = note_on(A4);
    host.block({&on, 1});
    // A resampled note is stamped further ahead by how far the converter
    // pulls ahead of what it has rendered (engine frames).
    const auto* rs = a.plugin.host_resampler ? &*a.plugin.host_resampler : nullptr;
    const double ahead = rs ? (rs->last_mark - rs->last_expected) * rate / 44'100.0 : 0.0;
    host.play_for(1.2);

    const auto start = onset(host.out, at);
    ASSERT_TRUE(start) << "the note did not sound";
    const double latency = a.plugin.latency.latency.load();
    EXPECT_NEAR(double(*start - at), latency + ahead, rate * 0.001)
        << "the note is not where the latency says (" << ahead << " samples ahead)";
    if (auto f = fundamental(host.out, *start + size_t(rate / 10), size_t(rate * 0.6), rate)) {
        EXPECT_LE(std::fabs(cents(*f, 440.0)), 0.1) << *f << " Hz";
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, PlaysAtItsPitch,
                         testing::Values(RateCase{"engine_rate", 44'100.0}, RateCase{"resampled", 48'000.0}),
                         [](const auto& info) { return std::string(info.param.what); });

// The document the host saved: its machine state is the one the Hub keeps.
std::string machine_state_of(const std::string& document) {
    auto doc = kwo_plugin::state::read_document(document);
    if (!doc) return "unreadable document";
    const auto it = doc->fields.find("machine-state");
    if (it == doc->fields.end()) return "no machine state";
    auto field = kwo_plugin::state::read_json_string(it->second);
    return field ? *field : "no machine state";
}

const std::string EDITED_NAME = "PLUGIN STATE";

// The patch name the engine last published, empty before the first.
std::string patch_name(kwo_plugin::hub::Hub& hub) {
    const auto s = hub.synth_state(0);
    return s ? s->first.name : std::string();
}

// A refresh after a played note and a patch edit gives the host a state
// that a second instance, loaded with it before activation, starts from:
// the edit is there.
TEST(SavedState, StartsASecondInstanceWhereTheFirstLeftOff) {
    NEED_PACKAGE("nq");
    Settings settings;
    ASSERT_TRUE(settings.warm());
    std::string document;
    {
        Active first(44'100.0, BLOCK);
        ASSERT_TRUE(is_running(first.status));
        Host host(first.plugin, 44'100.0, BLOCK);
        ASSERT_TRUE(host.settle());
        const auto on = note_on(A4), off = note_off(A4);
        host.block({&on, 1});
        host.play_for(0.3);
        host.block({&off, 1});
        first.plugin.hub->set_framebuffer_wanted(true);  // the editor opens and renames the patch
        const std::vector<uint8_t> name(EDITED_NAME.begin(), EDITED_NAME.end());
        ASSERT_TRUE(
            first.plugin.hub->send_midi_raw(kwo_engine::sysex_dt1(kwo_engine::synth_address(0x00, 0), name)));
        ASSERT_TRUE(
            host.play_until([&] { return patch_name(*first.plugin.hub) == EDITED_NAME; }, seconds(10)));
        EXPECT_TRUE(first.plugin.hub->saved.dirty.load());

        ASSERT_EQ(first.plugin.hub->run_refresh(kwo_plugin::state::Clock::now()),
                  kwo_plugin::hub::Refresh::Ok);
        EXPECT_FALSE(first.plugin.hub->saved.dirty.load());
        document = first.plugin.params->save_state();
        const auto text = first.plugin.hub->saved.current_text();
        ASSERT_FALSE(text->empty());
        EXPECT_EQ(machine_state_of(document), *text);
    }

    Active second(44'100.0, BLOCK, [&](KwoEmulator& p) { ASSERT_TRUE(p.params->load_state(document)); });
    EXPECT_TRUE(from_snapshot(second.status)) << describe(second.status);
    const auto report = restore_report(*second.plugin.hub);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, RestoreReport::Restored) << report->message;
    EXPECT_EQ(second.plugin.hub->restore_note(), std::nullopt);
    Host host(second.plugin, 44'100.0, BLOCK);
    second.plugin.hub->set_framebuffer_wanted(true);
    EXPECT_TRUE(host.play_until([&] { return patch_name(*second.plugin.hub) == EDITED_NAME; }, seconds(10)))
        << "the restored patch is named \"" << patch_name(*second.plugin.hub) << "\"";
    EXPECT_EQ(machine_state_of(second.plugin.params->save_state()), machine_state_of(document));
}

// A machine state that is no state of this package: the engine starts
// fresh, the editor gets a note saying why, and until the user plays the
// project keeps the state it came with.
TEST(SavedState, ThatCannotBeUsedStartsFreshAndIsKept) {
    NEED_PACKAGE("nq");
    Settings settings;
    ASSERT_TRUE(settings.warm());
    std::vector<uint8_t> junk(4096);
    std::mt19937 rng(7);
    for (uint8_t& b : junk) b = uint8_t(rng());
    std::string document;
    {
        KwoEmulator donor;
        donor.hub->saved.store(junk);
        document = donor.params->save_state();
    }

    Active a(44'100.0, BLOCK, [&](KwoEmulator& p) { ASSERT_TRUE(p.params->load_state(document)); });
    EXPECT_TRUE(from_snapshot(a.status)) << describe(a.status);
    const auto report = restore_report(*a.plugin.hub);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->kind, RestoreReport::Failed);
    const auto note = a.plugin.hub->restore_note();
    ASSERT_TRUE(note);
    EXPECT_EQ(*note, "Saved state not used: " + report->message + ". Started fresh.");

    EXPECT_EQ(a.plugin.hub->run_refresh(kwo_plugin::state::Clock::now()), kwo_plugin::hub::Refresh::Skipped);
    EXPECT_EQ(machine_state_of(a.plugin.params->save_state()), kwo_plugin::state::encode_base64(junk));
}

}  // namespace
