// The random run through the page rig with a manual clock and the fake
// engines: its mute actions, when its messages go out, how long it waits
// for the engine and for a matching state, its end, its cancelling, its
// progress; the warning of a verification that ran out of time; and the
// edits a run's merged messages must not undo.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kwo/log.h"
#include "kwo/strfmt.h"
#include "plugin/native_ui/random.h"
#include "plugin/tests/pages/rig.h"

namespace pages_test {
namespace {

namespace random = kwo_plugin::native_ui::random;
namespace random_run = kwo_plugin::native_ui::random_run;
using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::Bytes;
using kwo_plugin::native_ui::NativeAction;
using kwo_plugin::native_ui::SynthState;
using pages_rig::Rig;
using random_run::Phase;
using namespace std::chrono_literals;

// One frame's record: its instant (ms after the run began), the run's phase
// after it (none when gone) and what it queued.
struct Frame {
    int64_t ms = 0;
    std::optional<Phase> phase;
    size_t midi = 0;
    bool hold = false, renew = false, end = false;
};

class RunTest : public ::testing::Test {
  protected:
    // The rig on `engine`, its mirror the fixture patch taken from it.
    void use(std::unique_ptr<pages_rig::Engine> engine) {
        rig.set_catalog(pages_rig::fixture_catalog());
        if (auto* echo = dynamic_cast<pages_rig::EchoEngine*>(engine.get()))
            rig.state.sync_from_engine(echo->synth_state(rig.state.seen_generation), false);
        else
            rig.state.synth = pages_rig::fixture_patch();
        rig.state.synced = true;
        rig.set_engine(std::move(engine));
        rig.on_actions = [this](const Actions& actions) {
            Frame f;
            f.ms = (frame_start - begin) / 1ms;
            f.phase = rig.state.run ? std::optional(rig.state.run->phase) : std::nullopt;
            for (const NativeAction& a : actions) {
                f.midi += std::holds_alternative<NativeAction::MidiRaw>(a.value);
                f.hold |= std::holds_alternative<NativeAction::HoldMute>(a.value);
                f.renew |= std::holds_alternative<NativeAction::RenewMute>(a.value);
                f.end |= std::holds_alternative<NativeAction::EndMute>(a.value);
            }
            frames.push_back(f);
            for (const NativeAction& a : actions)
                if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) sent.push_back(m->bytes);
        };
    }
    void start(SynthState target, bool is_undo = false) {
        begin = rig.clock->now();
        random_run::start(rig.state, std::move(target), is_undo);
    }
    // Frames until the run is gone (at most `limit`).
    void run_out(size_t limit = 2000) {
        for (size_t i = 0; i < limit && rig.state.run; ++i) step();
    }
    void step() {
        frame_start = rig.clock->now();
        rig.idle();
    }
    // The instant of the first frame after which the run was in `phase`.
    std::optional<int64_t> entered(Phase phase) const {
        for (const Frame& f : frames)
            if (f.phase == phase) return f.ms;
        return std::nullopt;
    }

    Rig rig;
    random_run::Instant begin{0}, frame_start{0};
    std::vector<Frame> frames;
    std::vector<Bytes> sent;
};

TEST_F(RunTest, EchoMutesSendsVerifiesAndEnds) {
    for (const bool settled : {false, true}) {
        SCOPED_TRACE(settled);
        frames.clear();
        use(std::make_unique<pages_rig::EchoEngine>(true, std::nullopt));
        rig.mute_settled = settled;
        const SynthState target = random::roll_patch(rig.state.synth, 11, 1.0f, rig.catalog());
        start(target);
        run_out();
        ASSERT_FALSE(rig.state.run);
        ASSERT_GE(frames.size(), 4u);
        // RenewMute first, then HoldMute every frame until the last.
        EXPECT_TRUE(frames[0].renew);
        for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_TRUE(frames[i].hold && !frames[i].end) << i;
        EXPECT_TRUE(frames.back().end);
        EXPECT_FALSE(frames.back().hold);
        // The messages in one frame: at 50 ms unsettled, the first when settled.
        size_t with_midi = 0;
        for (const Frame& f : frames) with_midi += f.midi > 0;
        EXPECT_EQ(with_midi, 1u);
        const int64_t queued_at = *entered(Phase::Sending);
        if (settled) {
            EXPECT_EQ(queued_at, 0);
        }
        else
            EXPECT_TRUE(queued_at >= 50 && queued_at < 50 + 16) << queued_at;
        // Verified at the first state after the messages, ended 150 ms later.
        const int64_t verified_at = *entered(Phase::Settling);
        EXPECT_EQ(verified_at, queued_at + 2 * 16);
        EXPECT_GE(frames.back().ms - verified_at, 150);
        EXPECT_LT(frames.back().ms - verified_at, 150 + 16);
        auto& echo = dynamic_cast<pages_rig::EchoEngine&>(rig.engine());
        EXPECT_TRUE(random::same_on_table(echo.current(), target));
        EXPECT_EQ(rig.state.seen_generation, 0u);
        EXPECT_TRUE(rig.state.last_emitted.empty());
    }
}

TEST_F(RunTest, AnEngineThatKeepsItsQueueOrNeverAnswers) {
    // 300 message bytes: twelve single-byte writes in their own blocks (13
    // bytes each) and nine ZYLA slots (16 each).
    use(pages_rig::stuck_engine());
    rig.dt_ms = 10;
    SynthState target = rig.state.synth;
    for (int z = 0; z < 12; ++z) target.zones[z].mfx_send = 3;
    for (int z = 0; z < 9; ++z) target.zones[z].zyla[0].params[0] = 9;
    rig.mute_settled = true;
    start(target);
    run_out();
    ASSERT_FALSE(rig.state.run);
    const int64_t sending = *entered(Phase::Sending), verifying = *entered(Phase::Verifying);
    EXPECT_EQ(rig.engine().queued(), 21u);
    EXPECT_GE(verifying - sending, 5300);
    EXPECT_LT(verifying - sending, 5310);
    EXPECT_GE(*entered(Phase::Settling) - verifying, 2000);
    EXPECT_LT(*entered(Phase::Settling) - verifying, 2010);

    // No engine: the queue is empty at once, verifying ends after 2 s.
    frames.clear();
    use(pages_rig::no_engine());
    start(target);
    run_out();
    EXPECT_EQ(*entered(Phase::Verifying) - *entered(Phase::Sending), 10);
    EXPECT_GE(*entered(Phase::Settling) - *entered(Phase::Verifying), 2000);
    EXPECT_LT(*entered(Phase::Settling) - *entered(Phase::Verifying), 2010);
    EXPECT_TRUE(frames.back().end);
}

TEST_F(RunTest, ARollThatChangesNothingReplacesTheRun) {
    use(std::make_unique<pages_rig::EchoEngine>(true, std::size_t{3}));
    rig.mute_settled = true;
    start(random::roll_patch(rig.state.synth, 3, 1.0f, rig.catalog()));
    step();
    step();
    ASSERT_TRUE(rig.state.run);
    ASSERT_EQ(rig.state.run->phase, Phase::Sending);
    ASSERT_GT(rig.engine().queued(), 0u);
    // The live mirror already holds the first run's target: a roll of amount
    // 0 gives it back, and the new run takes over the engine state.
    std::optional<SynthState> engine_state = rig.state.run->engine_state;
    frames.clear();
    begin = rig.clock->now();
    random_run::start(rig.state, rig.state.synth, false, std::move(engine_state));
    step();
    ASSERT_TRUE(rig.state.run);
    EXPECT_EQ(frames[0].midi, 0u);
    EXPECT_TRUE(rig.state.run->zone_tags.empty());
    EXPECT_EQ(rig.state.run->budget_ms, 0u);
    EXPECT_EQ(rig.state.run->phase, Phase::Sending);
    // The engine still drains the first run's messages; the empty run
    // waits only for that queue.
    run_out();
    EXPECT_TRUE(frames.back().end);
    EXPECT_TRUE(
        random::same_on_table(dynamic_cast<pages_rig::EchoEngine&>(rig.engine()).current(), rig.state.synth));
    // With an empty queue the run passes sending on the next frame.
    frames.clear();
    begin = rig.clock->now();
    random_run::start(rig.state, rig.state.synth, false);
    run_out();
    EXPECT_EQ(*entered(Phase::Verifying), 16);
    EXPECT_TRUE(frames.back().end);
}

TEST_F(RunTest, ASelectIsIgnoredAndAnotherPatchCancels) {
    use(std::make_unique<pages_rig::EchoEngine>(true, std::size_t{1}));
    rig.mute_settled = true;
    start(random::roll_patch(rig.state.synth, 8, 1.0f, rig.catalog()));
    step();
    step();
    Actions actions;
    rig.state.select_patch(actions, 5, rig.catalog());
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(rig.state.synth.patch_number, 36);
    ASSERT_TRUE(rig.state.run);
    // Another device selects patch 5: the state for it cancels the run, the
    // frame that takes it ends the mute and holds it no more.
    frames.clear();
    dynamic_cast<pages_rig::EchoEngine&>(rig.engine()).inject(kwo_engine::midi_select_patch(5));
    step();
    EXPECT_FALSE(rig.state.run);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].end);
    EXPECT_FALSE(frames[0].hold);
    EXPECT_EQ(rig.state.synth.patch_number, 5);
    step();
    EXPECT_FALSE(frames[1].end || frames[1].hold || frames[1].midi);
}

TEST_F(RunTest, ProgressFollowsTheDrainingQueue) {
    use(std::make_unique<pages_rig::EchoEngine>(true, std::size_t{4}));
    rig.mute_settled = true;
    const SynthState target = random::roll_patch(rig.state.synth, 21, 1.0f, rig.catalog());
    start(target);
    EXPECT_EQ(rig.state.progress()->fraction, 0.0f);
    step();
    float last = -1;
    std::array<bool, 16> done{};
    auto& echo = dynamic_cast<pages_rig::EchoEngine&>(rig.engine());
    while (rig.state.run && rig.state.run->phase == Phase::Sending) {
        const auto p = rig.state.progress();
        ASSERT_TRUE(p);
        EXPECT_GT(p->fraction, last);
        last = p->fraction;
        // A zone shows done once every message of it has reached the engine,
        // and the zone being sent is not done yet.
        const SynthState now = echo.current();
        for (uint8_t z = 0; z < 16; ++z) {
            if (!p->zones_done[z]) continue;
            done[z] = true;
            for (const random::Entry& e : random::TABLE)
                if (!e.common) {
                    EXPECT_EQ(e.read(now, z), e.read(target, z)) << "zone " << int(z);
                }
        }
        if (p->current) {
            EXPECT_FALSE(p->zones_done[*p->current]);
        }
        step();
    }
    EXPECT_LT(last, 1.0f);
    EXPECT_EQ(rig.state.progress()->fraction, 1.0f);
    // Every zone but the last, whose final message is the run's last, was
    // seen done while sending.
    EXPECT_EQ(std::count(done.begin(), done.end(), true), 15);
    EXPECT_FALSE(done[15]);
}

// ---- a verification that runs out of time ----

class Warnings {
  public:
    Warnings() {
        kwo::log::set_sink([this](kwo::log::Level level, const char* target, const std::string& message) {
            if (level == kwo::log::Level::Warn) lines.push_back(std::string(target) + ": " + message);
        });
    }
    ~Warnings() { kwo::log::set_sink({}); }
    std::vector<std::string> lines;
};

TEST_F(RunTest, ATimedOutVerificationLogsOneWarning) {
    use(pages_rig::no_engine());
    rig.mute_settled = true;
    SynthState target = rig.state.synth;
    target.zones[4].osc[0].fine = 7;
    target.zones[9].pan = 1;
    target.mfx_type = 40;
    target.reverb_params[2] = 55;
    {
        Warnings w;
        start(target);
        run_out();
        EXPECT_EQ(
            w.lines,
            (std::vector<std::string>{
                "kwo_plugin::native_ui: random roll not verified within 2 s: no engine state arrived"}));
    }
    {
        // An engine state that differs in three table entries (the effect
        // slot counts for an undo only).
        Warnings w;
        start(target);
        rig.state.run->engine_state = pages_rig::fixture_patch();
        run_out();
        ASSERT_EQ(w.lines.size(), 1u);
        EXPECT_EQ(
            w.lines[0],
            "kwo_plugin::native_ui: random roll not verified within 2 s: 3 of 179 table entries differ from "
            "the instrument, the first T 27");
        start(target, true);
        rig.state.run->engine_state = pages_rig::fixture_patch();
        run_out();
        ASSERT_EQ(w.lines.size(), 2u);
        EXPECT_EQ(
            w.lines[1],
            "kwo_plugin::native_ui: random undo not verified within 2 s: 4 of 211 table entries differ from "
            "the instrument, the first T 27");
        // A matching state: no warning.
        start(target);
        rig.state.run->engine_state = target;
        run_out();
        EXPECT_EQ(w.lines.size(), 2u);
    }
}

// ---- edits the merged messages must keep ----

TEST_F(RunTest, ARollSoonAfterEditsKeepsTheEditsInTheGaps) {
    use(std::make_unique<pages_rig::EchoEngine>(true, std::nullopt));
    auto& echo = dynamic_cast<pages_rig::EchoEngine&>(rig.engine());
    // TVA (10 00 10+z 06, between rows 82 and 83) toggled on the AMP page.
    rig.state.page = 4;
    const std::shared_ptr<const kwo_engine::SysexImage> published = rig.state.synth.sysex;
    const kwo_engine::SysexImage before = *published;
    std::vector<std::pair<uint8_t, bool>> toggled;
    for (const uint8_t z : {1, 6, 11}) {
        rig.state.zone = z;
        rig.idle();
        const bool on = rig.state.synth.zones[z].tva_on;
        const auto box = pages_rig::find_text(rig.shapes(), on ? "TVA ON" : "TVA OFF");
        ASSERT_TRUE(box);
        rig.click(box->center());
        ASSERT_EQ(rig.state.synth.zones[z].tva_on, !on);
        toggled.push_back({z, !on});
    }
    // The mirror's image follows the edits; the engine's published image,
    // which the mirror shared, does not.
    for (const auto& [z, on] : toggled)
        EXPECT_EQ((*rig.state.synth.sysex->block({0x10, 0x00, uint8_t(0x10 + z)}))[0x06], uint8_t(on));
    EXPECT_TRUE(*published == before);
    rig.state.page = 0;
    rig.mute_settled = true;
    start(random::roll_patch(rig.state.synth, 4, 1.0f, rig.catalog()));
    run_out();
    ASSERT_FALSE(rig.state.run);
    for (const auto& [z, on] : toggled) {
        SCOPED_TRACE(int(z));
        // The run wrote over the TVA switch's address, from the gap's value.
        bool covered = false;
        for (const Bytes& m : sent)
            covered |=
                m.size() > 12 && m[8] == 0x10 + z && m[9] <= 0x06 && size_t(m[9]) + m.size() - 12 > 0x06;
        EXPECT_TRUE(covered);
        EXPECT_EQ(echo.peek(0x10, 0x00, uint8_t(0x10 + z), 0x06), uint8_t(on));
        EXPECT_EQ(echo.current().zones[z].tva_on, on);
    }
}

}  // namespace
}  // namespace pages_test
