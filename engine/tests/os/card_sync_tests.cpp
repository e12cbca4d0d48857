// The card and synth synchronisation on the test OS, driven pass by pass
// the way the play loop drives it, without a thread: the set-up schedule,
// the pump, then a run chunk. Every time is in emulated cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/card_sync.h"
#include "engine/controllers.h"
#include "engine/machine_view.h"
#include "engine/param_table.h"
#include "os_fixture.h"
#include "testos_machine.h"

namespace {

using kwo_engine::Bytes;
using kwo_engine::CARD_MD1;
using kwo_engine::CARD_MD2;
using kwo_engine::CardMode;
using kwo_engine::Shared;
using kwo_engine::worker::CardSync;
using kwo_engine::worker::SetupSchedule;
using kwo_engine::worker::SynthSync;
using testos::CYCLES_PER_SECOND;
using testos::TestOs;

constexpr uint64_t CHUNK = 200'000;
// What a run may go past its target by, and the slack of a pass landing.
constexpr uint64_t OVERSHOOT = 1'000;
constexpr uint64_t SETUP_DELAY = 9'600'000'000;
constexpr uint32_t BLUE = 0x0000FF;
constexpr uint32_t GREY = 0x777777;
constexpr uint32_t BLACK = 0x000000;

std::unique_ptr<TestOs> boot(const std::string& name) {
    auto t = testos::boot(name, testos::Setup{.keep_audio = false});
    if (!t) {
        ADD_FAILURE() << t.error().display();
        return nullptr;
    }
    return std::move(*t);
}

bool signature(const TestOs& t) {
    return kwo_engine::os_signature_matches(kwo_engine::MachineView(t.machine()));
}

// The card key, then a touch on a card's box; the card's page is up after.
void choose_card(TestOs& t, uint8_t kind) {
    const uint64_t now = t.cycles();
    t.tap_at(now, 0);
    t.touch_at(now + 30'000'000, true, kind == CARD_MD1 ? 160 : 263, 135);
    t.touch_at(now + 36'000'000, false, 0, 0);
    t.run_to(now + 72'000'000);
}

struct Delivery {
    uint64_t cycle;
    Bytes bytes;
};

// The worker's objects and one machine, run pass by pass.
struct Loop {
    Loop(TestOs& os, CardMode mode) : os(os), shared(4096, 320 * 240), sync(mode) {}

    machine::Machine& m() { return os.machine(); }
    uint64_t now() const { return os.cycles(); }

    // The set-up schedule (when there is one), the pump, a chunk of `chunk`.
    void pass() {
        if (schedule) schedule->step(m(), sync, shared);
        // The machine does not run during the pump: what it adds to the MIDI
        // input is the message delivered.
        const auto& input = m().board.sh7750.sci_rx;
        const size_t before = input.size();
        sync.pump(m(), shared);
        if (input.size() != before) deliveries.push_back({now(), Bytes(input.begin() + before, input.end())});
        if (!sync.card) {
            EXPECT_TRUE(m().board.sh7750.sci_tx_log.empty()) << "at cycle " << now();
        }
        os.run_for(chunk);
    }
    // Passes until `done` holds (checked before each) or `limit` cycles have
    // gone by; whether it held.
    bool until(const std::function<bool()>& done, uint64_t limit) {
        const uint64_t end = now() + limit;
        while (!done()) {
            if (now() >= end) return false;
            pass();
        }
        return true;
    }
    // Passes until nothing is pending any more.
    bool settle(uint64_t limit = 20 * CYCLES_PER_SECOND) {
        return until([&] { return !sync.traffic_pending(now()); }, limit);
    }
    // The deliveries from index `from` on whose message is `bytes`.
    size_t count_delivered(const Bytes& bytes, size_t from = 0) const {
        return static_cast<size_t>(std::count_if(deliveries.begin() + static_cast<std::ptrdiff_t>(from),
                                                 deliveries.end(),
                                                 [&](const Delivery& d) { return d.bytes == bytes; }));
    }

    TestOs& os;
    Shared shared;
    CardSync sync;
    std::optional<SetupSchedule> schedule;
    std::vector<Delivery> deliveries;
    uint64_t chunk = CHUNK;
};

bool is_dump_request(const Bytes& b, uint8_t kind) {
    const auto all = kwo_engine::dump_requests(kind);
    return std::find(all.begin(), all.end(), b) != all.end();
}

bool is_name_request(const Bytes& b, uint8_t kind) {
    const auto all = kwo_engine::name_requests(kind);
    return std::find(all.begin(), all.end(), b) != all.end();
}

// The controller set-up as the schedule sends it, with the clock source.
std::vector<Bytes> full_setup(bool external) {
    auto messages = kwo_engine::controllers::setup_messages();
    messages.push_back(kwo_engine::controllers::clock_source_message(external));
    return messages;
}

// ---- synth mode

class CardSyncSynth : public testing::Test {
  protected:
    void SetUp() override {
        NEED_PACKAGE("nq");
        os = boot("nq");
        ASSERT_TRUE(os && os->run_until_ready());
        os->run_for(CYCLES_PER_SECOND / 10);
        ASSERT_TRUE(signature(*os));
        loop = std::make_unique<Loop>(*os, CardMode{});
    }
    std::unique_ptr<TestOs> os;
    std::unique_ptr<Loop> loop;
};

TEST_F(CardSyncSynth, DataSetsGoOnePerPassThirteenBytesApart) {
    loop->chunk = 10'000;
    const uint32_t dt1s = os->status()->dt1s;
    for (uint8_t v : {1, 2, 3})
        loop->sync.midi_raw(loop->m(), kwo_engine::dt1_biased(kwo_engine::synth_address(0x00, 13), v, 64));
    ASSERT_EQ(loop->sync.outbox.len(), 1u) << "edits of one parameter merge while they wait";
    for (uint8_t offset : {14, 15})
        loop->sync.midi_raw(loop->m(), kwo_engine::dt1_u7(kwo_engine::synth_address(0x00, offset), 64));
    ASSERT_EQ(loop->sync.outbox.len(), 3u);
    EXPECT_EQ(loop->sync.outbox.entries().front().bytes.size(), 13u);

    ASSERT_TRUE(loop->until([&] { return loop->sync.outbox.empty(); }, CYCLES_PER_SECOND));
    ASSERT_EQ(loop->deliveries.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        const uint64_t apart = loop->deliveries[i].cycle - loop->deliveries[i - 1].cycle;
        EXPECT_GE(apart, 13 * 38'400u) << "delivery " << i;
        EXPECT_LT(apart, 13 * 38'400u + loop->chunk + OVERSHOOT) << "delivery " << i;
    }
    const uint64_t last = loop->deliveries.back().cycle;
    EXPECT_EQ(loop->sync.quiet_until, last + 13 * 38'400 + 24'000'000);
    EXPECT_TRUE(loop->sync.traffic_pending(loop->sync.quiet_until - 1));
    EXPECT_FALSE(loop->sync.traffic_pending(loop->sync.quiet_until));
    EXPECT_EQ(loop->shared.outbox_len.load(), 0u);
    loop->settle();
    EXPECT_EQ(os->status()->dt1s, dt1s + 3);
}

TEST_F(CardSyncSynth, ChannelMessagesGoAtOnceOnlyWhileNothingWaits) {
    CardSync& s = loop->sync;
    auto& rx = loop->m().board.sh7750.sci_rx;
    rx.clear();
    s.midi_raw(loop->m(), {});
    EXPECT_TRUE(rx.empty() && s.outbox.empty()) << "an empty message is dropped";

    const Bytes note = {0x90, 0x40, 0x64};
    s.midi_raw(loop->m(), note);
    EXPECT_EQ(Bytes(rx.begin(), rx.end()), note);
    EXPECT_TRUE(s.outbox.empty());
    EXPECT_EQ(s.next_send, 0u);
    // The machine runs on while the OS takes it, as after a delivery, even
    // with no host pulling.
    EXPECT_EQ(s.quiet_until, loop->now() + 3 * 38'400 + 24'000'000);
    EXPECT_TRUE(s.traffic_pending(s.quiet_until - 1));

    // Behind waiting SysEx a channel message keeps its place, and a program
    // change in synth mode asks for no card dump.
    rx.clear();
    const Bytes edit = kwo_engine::dt1_u7(kwo_engine::synth_address(0x00, 14), 70);
    s.midi_raw(loop->m(), edit);
    s.midi_raw(loop->m(), {0xC0, 0x03});
    s.midi_raw(loop->m(), edit);
    EXPECT_TRUE(rx.empty());
    ASSERT_EQ(s.outbox.len(), 3u) << "the channel message bounds the merging";
    EXPECT_EQ(s.outbox.entries()[1].bytes, (Bytes{0xC0, 0x03}));
    ASSERT_TRUE(loop->until([&] { return s.outbox.empty(); }, CYCLES_PER_SECOND));
    ASSERT_EQ(loop->deliveries.size(), 3u);
    EXPECT_EQ(loop->deliveries[1].bytes, (Bytes{0xC0, 0x03}));
    EXPECT_GE(loop->deliveries[2].cycle - loop->deliveries[1].cycle, 2 * 38'400u);
}

TEST_F(CardSyncSynth, FileTransferThenTheCatalogOneSecondLater) {
    CardSync& s = loop->sync;
    const uint8_t name[] = {'F', 'I', 'L', 'E'};
    std::vector<Bytes> file;
    for (uint8_t i = 0; i < 4; ++i)
        file.push_back(kwo_engine::sysex_dt1(kwo_engine::synth_address(0x00, i), std::span(name + i, 1)));
    s.outbox.push_file(file);
    s.names_after_file = true;
    s.midi_raw(loop->m(), kwo_engine::dt1_u7(kwo_engine::synth_address(0x00, 14), 70));

    loop->pass();
    EXPECT_EQ(loop->shared.outbox_file.load(), 3u);
    EXPECT_EQ(loop->shared.outbox_len.load(), 4u);
    ASSERT_TRUE(loop->until([&] { return s.outbox.file_len() == 0; }, CYCLES_PER_SECOND));
    const uint64_t last_file = loop->deliveries.back().cycle;
    EXPECT_EQ(loop->deliveries.back().bytes, file.back());
    ASSERT_TRUE(s.catalog_refresh_at);
    EXPECT_EQ(*s.catalog_refresh_at, last_file + CYCLES_PER_SECOND);
    EXPECT_FALSE(s.names_after_file);
    EXPECT_EQ(loop->shared.outbox_file.load(), 0u);
    EXPECT_EQ(loop->shared.outbox_len.load(), 1u);
    EXPECT_TRUE(s.traffic_pending(*s.catalog_refresh_at + 1));

    // The play loop's part: clear the time, rebuild the catalog.
    loop->settle(CYCLES_PER_SECOND / 2);
    s.catalog_refresh_at.reset();
    SynthSync synth;
    synth.refresh_catalog(loop->m(), loop->shared);
    std::lock_guard lock(loop->shared.catalog_lock);
    ASSERT_TRUE(loop->shared.catalog && *loop->shared.catalog);
    EXPECT_EQ((*loop->shared.catalog)->patches.size(), 512u);
}

TEST_F(CardSyncSynth, OutputIsDroppedUnreadAndThePayloadDoesNotGrow) {
    const uint64_t payload = loop->m().payload_len();
    // What the OS sends (active sensing every 300 ms), taken before each pump;
    // the pass checks that each pump leaves nothing behind.
    uint64_t sent = 0;
    for (uint64_t end = loop->now() + 60 * CYCLES_PER_SECOND; loop->now() < end;) {
        sent += loop->m().board.sh7750.sci_tx_log.size();
        loop->pass();
    }
    EXPECT_GE(sent, 190u);
    // The saved counters take more bytes as they grow; kept output would add
    // every byte sent.
    EXPECT_LT(loop->m().payload_len() - payload, sent);
}

TEST_F(CardSyncSynth, CardNamesCountAsTrafficUntilAllCameOrTenSecondsPassed) {
    CardSync s(CardMode{CardMode::MD2});
    const uint64_t start = loop->now();
    s.start_card_mode(loop->m());
    s.outbox.clear_sysex_except({});
    ASSERT_TRUE(s.outbox.empty());
    EXPECT_TRUE(s.traffic_pending(start + 2'400'000'000 - 1));
    EXPECT_FALSE(s.traffic_pending(start + 2'400'000'000));

    auto& sent = loop->m().board.sh7750.sci_tx_log;
    sent.clear();
    const uint8_t name[12] = {'N', 'A', 'M', 'E'};
    for (int i = 0; i < kwo_engine::CARD_NAME_SLOTS; ++i) {
        const Bytes answer = kwo_engine::dt1(CARD_MD2, kwo_engine::name_slot_address(CARD_MD2, i), name);
        sent.insert(sent.end(), answer.begin(), answer.end());
    }
    s.pump(loop->m(), loop->shared);
    EXPECT_TRUE(s.card->names.is_complete());
    EXPECT_FALSE(s.traffic_pending(start + 1));
}

TEST_F(CardSyncSynth, UnchangedPatchIsNotPublishedAgain) {
    SynthSync s;
    Shared& shared = loop->shared;
    ASSERT_TRUE(s.publish_synth(loop->m(), shared));
    EXPECT_EQ(s.generation, 1u);
    {
        std::lock_guard lock(shared.synth_lock);
        ASSERT_TRUE(shared.synth);
        EXPECT_EQ(shared.synth->generation, 1u);
        shared.synth.reset();
    }
    EXPECT_TRUE(s.publish_synth(loop->m(), shared));
    EXPECT_EQ(s.generation, 1u);
    {
        std::lock_guard lock(shared.synth_lock);
        EXPECT_FALSE(shared.synth) << "nothing published for an unchanged patch";
    }

    const uint8_t name[] = {'N', 'E', 'W'};
    loop->sync.midi_raw(loop->m(), kwo_engine::sysex_dt1(kwo_engine::synth_address(0x00, 0), name));
    loop->settle();
    ASSERT_TRUE(s.publish_synth(loop->m(), shared));
    EXPECT_EQ(s.generation, 2u);
    {
        std::lock_guard lock(shared.synth_lock);
        ASSERT_TRUE(shared.synth);
        EXPECT_EQ(shared.synth->generation, 2u);
        EXPECT_EQ(shared.synth->name.substr(0, 3), "NEW");
        EXPECT_EQ(*shared.synth, *s.last);
    }

    // A restart takes the OS away: the published state goes with it.
    os->tap_at(os->cycles(), 1);
    os->run_for(CYCLES_PER_SECOND / 10);
    EXPECT_FALSE(s.publish_synth(loop->m(), shared));
    EXPECT_FALSE(s.last);
    {
        std::lock_guard lock(shared.synth_lock);
        EXPECT_FALSE(shared.synth);
    }
    os->run_for(CYCLES_PER_SECOND);
    ASSERT_TRUE(s.publish_synth(loop->m(), shared));
    EXPECT_EQ(s.generation, 3u);
}

// ---- controller set-up and clock source

// The controller bar of CC 20 (row 144 of the screen, 8 + value pixels).
uint32_t first_bar_pixel(const TestOs& t, uint8_t value) { return t.pixel(8 + value / 2, 145); }
// The clock-source lamp.
uint32_t clock_lamp(const TestOs& t) { return t.pixel(307, 11); }

// Whether any message of the set-up still waits in the outbox.
bool setup_waits(const CardSync& s) {
    return std::any_of(s.setup_sent.begin(), s.setup_sent.end(), [&](const Bytes& m) {
        return std::any_of(s.outbox.entries().begin(), s.outbox.entries().end(),
                           [&](const kwo_engine::Queued& q) { return q.bytes == m; });
    });
}

// Passes until the set-up has left the outbox, checking on each pass that
// the shared flag turns true exactly then.
void deliver_setup(Loop& loop) {
    ASSERT_FALSE(loop.sync.setup_sent.empty());
    while (setup_waits(loop.sync)) {
        EXPECT_FALSE(loop.shared.controllers_assigned.load()) << "at cycle " << loop.now();
        loop.pass();
        EXPECT_EQ(loop.shared.controllers_assigned.load(), !setup_waits(loop.sync))
            << "at cycle " << loop.now();
        ASSERT_LT(loop.deliveries.size(), 100u);
    }
}

// With the OS running at the start, the set-up goes out on the first pass.
void first_pass_setup(Loop& loop) {
    ASSERT_TRUE(loop.schedule->setup_seen);
    loop.pass();
    EXPECT_TRUE(loop.schedule->setup_done);
    EXPECT_EQ(loop.sync.setup_sent, full_setup(false));
    ASSERT_EQ(loop.deliveries.size(), 1u);
    EXPECT_EQ(loop.sync.outbox.len(), 6u);
    // An edit behind the set-up does not hold the flag back.
    loop.sync.midi_raw(loop.m(), kwo_engine::dt1_u7(kwo_engine::synth_address(0x00, 14), 70));
    deliver_setup(loop);
    EXPECT_TRUE(loop.shared.controllers_assigned.load());
    EXPECT_EQ(loop.sync.outbox.len(), 1u);
    loop.settle();
}

// Passes from a point where the signature is missing: the set-up waits 40 s
// from the pass that first sees the signature, then goes out.
void setup_after_signature(Loop& loop, uint64_t limit) {
    uint64_t seen = 0;
    ASSERT_TRUE(loop.until(
        [&] {
            if (signature(loop.os)) seen = loop.now();
            return seen != 0;
        },
        limit));
    const size_t before = loop.deliveries.size();
    const uint64_t deadline = seen + SETUP_DELAY;
    // Long chunks up to just before the deadline, short ones after.
    while (loop.now() < deadline) {
        const uint64_t left = deadline - loop.now();
        loop.chunk = left > 24'000'000 + CHUNK ? 24'000'000 : std::max<uint64_t>(left / 2, 1'000);
        loop.pass();
        ASSERT_TRUE(signature(loop.os));
        ASSERT_FALSE(loop.schedule->setup_done) << "at cycle " << loop.now();
        ASSERT_TRUE(loop.sync.setup_sent.empty());
        ASSERT_TRUE(loop.sync.outbox.empty());
        ASSERT_EQ(loop.deliveries.size(), before);
    }
    loop.chunk = CHUNK;
    const uint64_t at = loop.now();
    loop.pass();
    EXPECT_LT(at, deadline + 2'000) << "the pass that sends is the first at the deadline";
    EXPECT_EQ(loop.sync.setup_sent, full_setup(false));
    ASSERT_EQ(loop.deliveries.size(), before + 1);
    EXPECT_EQ(loop.deliveries.back().cycle, at);
    deliver_setup(loop);
}

class CardSyncSetup : public CardSyncSynth {
  protected:
    void SetUp() override {
        CardSyncSynth::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        loop->schedule = SetupSchedule::at_start(loop->m());
    }
};

TEST_F(CardSyncSetup, GoesOutAtOnceWithTheOsRunningAndTheBarsFollow) {
    // CC 20 before the set-up: the OS has no controller assigned to it.
    loop->sync.midi_raw(loop->m(), {0xB0, 20, 100});
    os->run_for(CYCLES_PER_SECOND / 20);
    EXPECT_EQ(first_bar_pixel(*os, 100), BLACK);
    first_pass_setup(*loop);
    EXPECT_EQ(first_bar_pixel(*os, 100), BLUE);
    EXPECT_EQ(clock_lamp(*os), GREY);
    // The schedule does not send it twice.
    for (int i = 0; i < 10; ++i) loop->pass();
    EXPECT_TRUE(loop->sync.outbox.empty());
}

TEST_F(CardSyncSetup, ClockSourceFollowsTheHostTransport) {
    first_pass_setup(*loop);
    const std::vector<Bytes> clock = {kwo_engine::controllers::clock_source_message(false),
                                      kwo_engine::controllers::clock_source_message(true)};
    for (bool external : {true, false, true}) {
        const size_t from = loop->deliveries.size();
        loop->shared.external_clock = external;
        loop->pass();
        ASSERT_TRUE(loop->settle());
        os->run_for(CYCLES_PER_SECOND / 20);
        EXPECT_EQ(loop->count_delivered(clock[external], from), 1u);
        EXPECT_EQ(loop->deliveries.size(), from + 1) << "one message per change";
        EXPECT_EQ(loop->sync.setup_sent, full_setup(external));
        EXPECT_EQ(clock_lamp(*os), external ? BLUE : GREY);
        EXPECT_TRUE(loop->shared.controllers_assigned.load());
    }

    // Two changes before a delivery: one message waits, the newest.
    loop->shared.external_clock = false;
    loop->schedule->step(loop->m(), loop->sync, loop->shared);
    loop->shared.external_clock = true;
    loop->schedule->step(loop->m(), loop->sync, loop->shared);
    ASSERT_EQ(loop->sync.outbox.len(), 1u);
    EXPECT_EQ(loop->sync.outbox.entries().front().bytes, clock[true]);
    EXPECT_EQ(loop->sync.setup_sent, full_setup(true));
}

TEST_F(CardSyncSetup, RestartWithdrawsTheSetupUntilFortySecondsAfterTheOsIsBack) {
    first_pass_setup(*loop);
    os->tap_at(os->cycles(), 1);
    ASSERT_TRUE(loop->until([&] { return !signature(*os); }, CYCLES_PER_SECOND / 10));
    loop->pass();
    EXPECT_FALSE(loop->shared.controllers_assigned.load()) << "false on the pass that misses the OS";
    EXPECT_TRUE(loop->sync.setup_sent.empty());
    EXPECT_FALSE(loop->schedule->clock_sent);
    EXPECT_FALSE(loop->schedule->setup_seen);
    // No clock-source message while the OS is away.
    loop->shared.external_clock = true;
    loop->pass();
    EXPECT_TRUE(loop->sync.outbox.empty());
    loop->shared.external_clock = false;
    setup_after_signature(*loop, 2 * CYCLES_PER_SECOND);
    EXPECT_TRUE(loop->shared.controllers_assigned.load());
}

// Fresh machines: the schedule starts before the OS is up.
struct LateCase {
    const char* package;
    uint64_t signature_after;  // the package writes its signature no earlier
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.package; }

class CardSyncColdBoot : public testing::TestWithParam<LateCase> {};

TEST_P(CardSyncColdBoot, NothingGoesOutUntilFortySecondsAfterTheSignature) {
    NEED_PACKAGE(GetParam().package);
    auto os = boot(GetParam().package);
    ASSERT_TRUE(os);
    ASSERT_FALSE(signature(*os));
    Loop loop(*os, CardMode{});
    loop.schedule = SetupSchedule::at_start(loop.m());
    EXPECT_FALSE(loop.schedule->setup_seen);
    // A controller change before the set-up: the OS shows no bar for it.
    ASSERT_TRUE(os->run_until_ready());
    loop.sync.midi_raw(loop.m(), {0xB0, 20, 100});
    os->run_for(CYCLES_PER_SECOND / 20);
    EXPECT_EQ(first_bar_pixel(*os, 100), BLACK);
    setup_after_signature(loop, 2 * CYCLES_PER_SECOND);
    EXPECT_GE(loop.deliveries.front().cycle, GetParam().signature_after + SETUP_DELAY);
    loop.settle();
    EXPECT_EQ(first_bar_pixel(*os, 100), BLUE);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Packages, CardSyncColdBoot, testing::Values(
    LateCase{"nq", 0},
    LateCase{"nq-late", 480'000'000}),
    [](const testing::TestParamInfo<LateCase>& info) {
        return std::string(info.param.package) == "nq" ? std::string("Nq") : std::string("NqLate");
    });
// clang-format on

// ---- card answers, without the card's page

struct AnswerCase {
    const char* what;
    Bytes answer;
    bool image;  // the image is published
    bool names;  // the names are published
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

class CardSyncAnswers : public CardSyncSynth, public testing::WithParamInterface<AnswerCase> {};

TEST_P(CardSyncAnswers, ReachOnlyTheMirrorTheyBelongTo) {
    Loop card(*os, CardMode{CardMode::MD1});
    auto& sent = card.m().board.sh7750.sci_tx_log;
    sent.clear();
    // Split across two passes: the parser keeps the partial message.
    const Bytes& a = GetParam().answer;
    sent.assign(a.begin(), a.begin() + 5);
    card.sync.pump(card.m(), card.shared);
    EXPECT_TRUE(sent.empty()) << "the pump takes what the instrument sent";
    sent.assign(a.begin() + 5, a.end());
    card.sync.pump(card.m(), card.shared);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(card.shared.card_image.has_value(), GetParam().image);
    EXPECT_EQ(card.shared.patch_names.has_value(), GetParam().names);
    EXPECT_EQ(card.sync.card->image.generation, GetParam().image ? 1u : 0u);
    EXPECT_EQ(card.sync.card->names.generation, GetParam().names ? 1u : 0u);
    if (card.shared.card_image) {
        EXPECT_EQ(*card.shared.card_image, card.sync.card->image);
    }
    if (card.shared.patch_names) {
        EXPECT_EQ(*card.shared.patch_names, card.sync.card->names);
    }

    // The same answer again changes nothing and publishes nothing.
    card.shared.card_image.reset();
    card.shared.patch_names.reset();
    sent = a;
    card.sync.pump(card.m(), card.shared);
    EXPECT_FALSE(card.shared.card_image || card.shared.patch_names);
}

const uint8_t NAME_CODES[18] = {1, 2, 3};  // "ABC"
const uint8_t DATA[4] = {9, 8, 7, 6};

// clang-format off
INSTANTIATE_TEST_SUITE_P(Kinds, CardSyncAnswers, testing::Values(
    AnswerCase{"ImageBytes", kwo_engine::dt1(CARD_MD1, 0x40, DATA), true, false},
    AnswerCase{"NameSlot", kwo_engine::dt1(CARD_MD1, kwo_engine::name_slot_address(CARD_MD1, 5), NAME_CODES), false, true},
    AnswerCase{"OtherCard", kwo_engine::dt1(CARD_MD2, kwo_engine::card_base(CARD_MD2), DATA), false, false},
    AnswerCase{"OtherCardsName", kwo_engine::dt1(CARD_MD2, kwo_engine::name_slot_address(CARD_MD2, 0), NAME_CODES), false, false}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.what); });
// clang-format on

// ---- card modes on the card's page

constexpr uint64_t CARD_GAP = 7'200'000;
constexpr uint64_t CARD_BYTE = 76'800;

class CardSyncCard : public testing::Test {
  protected:
    void start(uint8_t kind) {
        NEED_PACKAGE("nq");
        os = boot("nq");
        ASSERT_TRUE(os && os->run_until_ready());
        choose_card(*os, kind);
        ASSERT_FALSE(signature(*os)) << "the card's page is up";
        loop = std::make_unique<Loop>(*os, CardMode{static_cast<uint8_t>(kind + 1)});
        loop->chunk = 100'000;
        loop->schedule = SetupSchedule::at_start(loop->m());
        loop->m().board.sh7750.sci_tx_log = {0xF0, 0x41};  // an old partial answer, dropped
        loop->sync.start_card_mode(loop->m());
        EXPECT_TRUE(loop->m().board.sh7750.sci_tx_log.empty());
        started = loop->now();
    }
    // Everything the start asked for, answered.
    void read_card() {
        ASSERT_TRUE(loop->settle(20 * CYCLES_PER_SECOND));
        ASSERT_TRUE(loop->sync.card->image.is_complete());
        ASSERT_TRUE(loop->sync.card->names.is_complete());
    }
    std::optional<kwo_engine::CardImage> published_image() {
        std::lock_guard lock(loop->shared.card_image_lock);
        return loop->shared.card_image;
    }
    std::unique_ptr<TestOs> os;
    std::unique_ptr<Loop> loop;
    uint64_t started = 0;
};

struct CardCase {
    const char* what;
    uint8_t kind;
    const char* name_prefix;
};
void PrintTo(const CardCase& c, std::ostream* os) { *os << c.what; }

class CardSyncCards : public CardSyncCard, public testing::WithParamInterface<CardCase> {};

TEST_P(CardSyncCards, ReadTheWholeCardAtCableSpeedAndPublishIt) {
    const CardCase c = GetParam();
    start(c.kind);
    if (IsSkipped() || HasFatalFailure()) return;
    const CardSync& s = loop->sync;
    EXPECT_EQ(s.card->kind, c.kind);
    EXPECT_EQ(s.card->next_redump, started + 360'000'000);
    EXPECT_EQ(s.names_deadline, started + 2'400'000'000);
    ASSERT_EQ(s.outbox.len(), kwo_engine::dump_regions(c.kind).size() + 64);
    read_card();

    // Each message waits for the one before it: 30 ms and its bytes at cable speed.
    const size_t requests = kwo_engine::dump_regions(c.kind).size() + 64;
    ASSERT_GE(loop->deliveries.size(), requests);
    for (size_t i = 1; i < requests; ++i) {
        const uint64_t wait = CARD_GAP + loop->deliveries[i - 1].bytes.size() * CARD_BYTE;
        const uint64_t apart = loop->deliveries[i].cycle - loop->deliveries[i - 1].cycle;
        ASSERT_GE(apart, wait) << "delivery " << i;
        ASSERT_LT(apart, wait + loop->chunk + OVERSHOOT) << "delivery " << i;
    }
    if (c.kind == CARD_MD1) {
        ASSERT_EQ(loop->deliveries[0].bytes.size(), 13u);
        EXPECT_GE(loop->deliveries[1].cycle - loop->deliveries[0].cycle, 8'198'400u);
    }

    const auto image = published_image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->kind, c.kind);
    EXPECT_TRUE(image->is_complete());
    EXPECT_NE(image->generation, 0u);
    for (const auto& region : kwo_engine::dump_regions(c.kind))
        for (uint32_t j = region.offset; j < region.offset + region.length; ++j)
            ASSERT_EQ(image->bytes[j], (j * 7 + 3 + c.kind) & 0x7F) << "offset " << j;
    std::lock_guard lock(loop->shared.patch_names_lock);
    ASSERT_TRUE(loop->shared.patch_names);
    const auto& names = *loop->shared.patch_names;
    EXPECT_EQ(names.kind, c.kind);
    EXPECT_NE(names.generation, 0u);
    for (int i = 0; i < kwo_engine::CARD_NAME_SLOTS; ++i)
        EXPECT_EQ(names.names[i], kwo::strfmt("%s%02d", c.name_prefix, i + 1)) << "slot " << i;
    EXPECT_TRUE(loop->sync.setup_sent.empty()) << "no set-up while the card's page is up";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cards, CardSyncCards, testing::Values(
    CardCase{"MD1", CARD_MD1, "K44 TEST "},
    CardCase{"MD2", CARD_MD2, "VOC TEST "}),
    [](const testing::TestParamInfo<CardCase>& info) { return std::string(info.param.what); });
// clang-format on

// A program change makes the card switch patches; its dump is asked for
// behind it and goes no earlier than 0.1 s later.
struct ProgramCase {
    const char* what;
    bool behind_edit;  // a data set waits in the outbox
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.what; }

class CardSyncProgram : public CardSyncCard, public testing::WithParamInterface<ProgramCase> {};

TEST_P(CardSyncProgram, DumpFollowsATenthOfASecondLater) {
    start(CARD_MD1);
    if (IsSkipped() || HasFatalFailure()) return;
    read_card();
    CardSync& s = loop->sync;
    auto& rx = loop->m().board.sh7750.sci_rx;
    const Bytes program = {0xC0, 0x05};
    const uint8_t data[] = {0x11, 0x22};
    if (GetParam().behind_edit) s.midi_raw(loop->m(), kwo_engine::dt1(CARD_MD1, 0x41, data));
    const size_t from = loop->deliveries.size();
    const uint64_t called = loop->now();
    s.midi_raw(loop->m(), program);

    uint64_t sent = called;
    if (GetParam().behind_edit) {
        ASSERT_EQ(s.outbox.len(), 2u);
        EXPECT_EQ(s.outbox.entries().back().bytes, program);
        ASSERT_TRUE(
            loop->until([&] { return loop->count_delivered(program, from) == 1; }, CYCLES_PER_SECOND));
        sent = loop->deliveries.back().cycle;
    } else {
        EXPECT_TRUE(std::equal(program.begin(), program.end(), rx.end() - 2))
            << "into the MIDI input at once";
        EXPECT_EQ(s.next_send, called + 24'000'000);
    }
    ASSERT_EQ(s.outbox.len(), 7u);
    for (const auto& q : s.outbox.entries()) EXPECT_TRUE(is_dump_request(q.bytes, CARD_MD1));
    const size_t dump = loop->deliveries.size();
    ASSERT_TRUE(loop->until([&] { return loop->deliveries.size() > dump; }, CYCLES_PER_SECOND));
    EXPECT_GE(loop->deliveries[dump].cycle, sent + 24'000'000);
    EXPECT_LT(loop->deliveries[dump].cycle, sent + 24'000'000 + loop->chunk + OVERSHOOT);

    // The fresh dump shows the card's new patch (and the edit).
    ASSERT_TRUE(loop->settle());
    const auto image = published_image();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->bytes[0x180], 5);
    if (GetParam().behind_edit) {
        EXPECT_EQ(image->bytes[0x42], 0x22);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Outbox, CardSyncProgram, testing::Values(
    ProgramCase{"Empty", false},
    ProgramCase{"BehindAnEdit", true}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.what); });
// clang-format on

TEST_F(CardSyncCard, IdleCardIsReadAgainOneAndAHalfSecondsAfterTheLastTraffic) {
    start(CARD_MD1);
    if (IsSkipped() || HasFatalFailure()) return;
    read_card();
    CardSync& s = loop->sync;
    // The last pass that found the outbox holding something: the delivery of
    // its last message.
    auto expect_reread = [&](const char* after) {
        const uint64_t last = loop->deliveries.back().cycle;
        ASSERT_TRUE(s.outbox.empty());
        ASSERT_TRUE(loop->until([&] { return !s.outbox.empty(); }, 2 * CYCLES_PER_SECOND)) << after;
        // The pass that queued them has already delivered the first.
        const uint64_t queued = loop->deliveries.back().cycle;
        EXPECT_GE(queued, last + 360'000'000) << after;
        EXPECT_LT(queued, last + 360'000'000 + loop->chunk + OVERSHOOT) << after;
        EXPECT_TRUE(is_dump_request(loop->deliveries.back().bytes, CARD_MD1)) << after;
        EXPECT_EQ(s.outbox.len(), 6u) << after;
        ASSERT_TRUE(loop->until([&] { return s.outbox.empty(); }, CYCLES_PER_SECOND)) << after;
    };
    expect_reread("the start's requests");
    expect_reread("a re-read");
    expect_reread("another re-read");

    // A change made behind the mirror's back shows after the next re-read.
    const uint64_t generation = published_image()->generation;
    const uint8_t data[] = {0x55};
    s.midi_raw(loop->m(), kwo_engine::dt1(CARD_MD1, 0x10, data));
    ASSERT_TRUE(loop->until([&] { return s.outbox.empty(); }, CYCLES_PER_SECOND));
    EXPECT_EQ(published_image()->bytes[0x10], (0x10 * 7 + 3) & 0x7F) << "not yet read back";
    expect_reread("an edit");
    ASSERT_TRUE(loop->settle());
    const auto image = published_image();
    EXPECT_EQ(image->bytes[0x10], 0x55);
    EXPECT_EQ(image->generation, kwo_engine::next_generation(generation)) << "one answer changed";
}

TEST_F(CardSyncCard, NamesAreReadAgainOnceAFileTransferHasGone) {
    start(CARD_MD1);
    if (IsSkipped() || HasFatalFailure()) return;
    read_card();
    CardSync& s = loop->sync;
    // A file that renames slot 2 ("Fresh") and writes a patch byte.
    const uint8_t fresh[18] = {6, 44, 31, 45, 34};
    const uint8_t patch[] = {0x33};
    s.outbox.push_file({kwo_engine::dt1(CARD_MD1, kwo_engine::name_slot_address(CARD_MD1, 2), fresh),
                        kwo_engine::dt1(CARD_MD1, 0x20, patch)});
    s.names_after_file = true;
    const size_t from = loop->deliveries.size();
    ASSERT_TRUE(loop->until([&] { return s.outbox.file_len() == 0; }, CYCLES_PER_SECOND));
    for (size_t i = from; i < loop->deliveries.size(); ++i)
        EXPECT_FALSE(is_name_request(loop->deliveries[i].bytes, CARD_MD1))
            << "no name request during the file";
    const uint64_t last_file = loop->deliveries.back().cycle;
    EXPECT_FALSE(s.names_after_file);
    EXPECT_FALSE(s.catalog_refresh_at);
    ASSERT_EQ(s.outbox.len(), 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(s.outbox.entries()[i].bytes, kwo_engine::name_requests(CARD_MD1)[i]);
    EXPECT_EQ(s.names_deadline, last_file + 2'400'000'000);

    ASSERT_TRUE(loop->settle());
    std::lock_guard lock(loop->shared.patch_names_lock);
    ASSERT_TRUE(loop->shared.patch_names);
    EXPECT_EQ(loop->shared.patch_names->names[2], "Fresh");
    EXPECT_EQ(loop->shared.patch_names->names[3], "K44 TEST 04");
}

}  // namespace
