// The test OS's core on the standard packages: the boot and what it lays out
// in area-2 RAM, synth data sets against the parameter image the engine
// reads, patch select, and runs that repeat exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "engine/card_sysex.h"
#include "engine/catalog.h"
#include "engine/param_table.h"
#include "engine/synth_dt1.h"
#include "engine/synth_state.h"
#include "engine/sysex_image.h"
#include "engine/sysex_outbox.h"
#include "kwo/strfmt.h"
#include "testos_machine.h"

namespace testos {
namespace {

using kwo_engine::synth_address;
using kwo_engine::SynthState;
using kwo_engine::SysexImage;

using Memory = BoardMemory;

// Boots the named package. Only "base" runs on the base model and without a NAND image; every
// other name gets both flash and NAND. A failed boot records a test failure and gives null, so
// callers assert the pointer before they use it.
std::unique_ptr<TestOs> start(const std::string& name, Setup setup = {}) {
    const bool base = name == "base";
    auto t = boot_images(flash_file(name), base ? std::nullopt : std::optional(nand_file(name)),
                         base ? machine::Model::Base : machine::Model::Nq, setup);
    if (!t) ADD_FAILURE() << t.error().display();
    return t ? std::move(*t) : nullptr;
}

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body or in
// SetUp, where a skip also keeps the body from running. The name must be a string literal, because
// it is pasted into the message.
#define NEED_PACKAGE(name) \
    if (!have_package(name)) GTEST_SKIP() << "the test OS package " name " was not built"

// Decodes the synth's state straight from the board's memory, without the guest taking part. The
// result is empty where there is no such state to read, as on the base model.
std::optional<SynthState> synth(const TestOs& t) {
    return SynthState::read_from_machine(Memory(t.machine().board));
}

// True while the synth's tables stand in memory. The tests below use it to tell synth mode from a
// card mode, and to see when a restart has laid the tables out again.
bool signature(const TestOs& t) { return kwo_engine::os_signature_matches(Memory(t.machine().board)); }

// The entries in which two images differ, for a failure message.
std::string image_diff(const SysexImage& a, const SysexImage& b) {
    std::string out;
    auto show = [](const kwo_engine::ImageEntry& e) { return e ? std::to_string(*e) : std::string("-"); };
    // The walk follows the blocks of a, so a is the image under test and b the expected one. A
    // coarse tune of 76 where 64 was expected reads "block 00 offset 13: 76, not 64".
    for (const auto& [key, entries] : a.blocks()) {
        const auto other = b.block(key);
        for (size_t j = 0; j < entries.size(); ++j) {
            // A block that b lacks, or one that is shorter there, counts as unset entries. These
            // equal an unset entry of a and print as "-" against a set one.
            const kwo_engine::ImageEntry theirs = other && j < other->size() ? (*other)[j] : std::nullopt;
            if (entries[j] != theirs)
                out += kwo::strfmt("block %02X offset %zu: %s, not %s\n", key[2], j, show(entries[j]).c_str(),
                                   show(theirs).c_str());
        }
    }
    return out;
}

// Enough for a message of a few dozen bytes to be read and applied.
constexpr uint64_t SETTLE = 2'400'000;

TEST(TestOsBoot, IsReadyWithItsPatchesAndWavesWithinATenthOfASecond) {
    NEED_PACKAGE("nq");
    auto t = start("nq");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->run_until_ready(READY_CYCLES));
    EXPECT_LE(t->cycles(), READY_CYCLES);
    // Ready means laid out: nothing is missing once the magic is there.
    EXPECT_TRUE(signature(*t));
    auto s = synth(*t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "TEST 001");
    EXPECT_EQ(s->patch_number, 0);
    EXPECT_EQ(s->coarse, 0);
    EXPECT_EQ(s->fine, 0);
    EXPECT_EQ(s->octave, 0);
    EXPECT_EQ(s->category, 0);

    const auto catalog = kwo_engine::read_catalog(Memory(t->machine().board));
    ASSERT_EQ(catalog.patches.size(), 512u);
    // Slots count from 0 and names from 1, so slot 133 must read "TEST 134". The picks take both
    // ends of the range and both sides of a step at 16.
    for (uint16_t slot : {0, 1, 15, 16, 133, 511}) {
        char name[16];
        std::snprintf(name, sizeof name, "TEST %03u", slot + 1);
        EXPECT_EQ(catalog.patches[slot], (kwo_engine::PatchEntry{name, slot}));
    }
    const std::vector<kwo_engine::WaveEntry> waves{
        {"SAW", 1}, {"SQUARE", 2}, {"TRIANGLE", 3}, {"SINE", 4}, {"NOISE", 5}};
    EXPECT_EQ(catalog.waves, waves);

    // The categories count through the slots, and the panel got its one request.
    auto names = kwo_engine::user_slot_names(Memory(t->machine().board));
    ASSERT_TRUE(names);
    EXPECT_EQ((*names)[511], "TEST 512");
    EXPECT_EQ(std::count(t->scif_out().begin(), t->scif_out().end(), 0xFC), 1);
    EXPECT_EQ(t->status()->magic, STATUS_MAGIC);
}

TEST(TestOsBoot, CategoryOfASelectedSlotIsItsNumberModuloSixteen) {
    NEED_PACKAGE("nq");
    auto t = start("nq");
    ASSERT_TRUE(t && t->run_until_ready());
    // Bank select 0x57 and 0x00, then program 0x13, which is slot 19. A slot above 15 is needed
    // for the modulo to show: 19 gives category 3.
    t->midi_at(t->cycles(), {0xB0, 0x00, 0x57, 0xB0, 0x20, 0x00, 0xC0, 0x13});
    t->run_for(SETTLE);
    auto s = synth(*t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->patch_number, 19);
    EXPECT_EQ(s->category, 19 % 16);
}

TEST(TestOsBoot, LateSignatureWaitsForItsDelay) {
    NEED_PACKAGE("nq-late");
    auto t = start("nq-late");
    ASSERT_TRUE(t);
    ASSERT_TRUE(t->run_until_ready(READY_CYCLES));
    // The run is already reported ready here, so readiness alone does not mean that the signature
    // is present in this package. Both run_to calls take absolute cycle counts, and the signature
    // has to appear between the two.
    t->run_to(470'000'000);
    EXPECT_FALSE(signature(*t));
    t->run_to(490'000'000);
    EXPECT_TRUE(signature(*t));
    auto s = synth(*t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "TEST 001");
}

TEST(TestOsBoot, BadSlotNameSendsTheCatalogToTheDisk) {
    NEED_PACKAGE("nq-badslot");
    auto t = start("nq-badslot");
    ASSERT_TRUE(t && t->run_until_ready());
    EXPECT_TRUE(signature(*t));
    // One unusable name makes the whole list of slot names empty, and the catalog then shows names
    // from the disk. Slots 0 and 6 get a name there, while slot 1 comes out with the numbered
    // "Patch 002".
    EXPECT_FALSE(kwo_engine::user_slot_names(Memory(t->machine().board)));
    const auto catalog = kwo_engine::read_catalog(Memory(t->machine().board));
    ASSERT_EQ(catalog.patches.size(), 512u);
    EXPECT_EQ(catalog.patches[0].name, "Disk Lead");
    EXPECT_EQ(catalog.patches[6].name, "Disk Pad");
    EXPECT_EQ(catalog.patches[1].name, "Patch 002");
}

TEST(TestOsBoot, BaseModelCountsMidiWithoutAreaTwo) {
    NEED_PACKAGE("base");
    auto t = start("base");
    ASSERT_TRUE(t && t->run_until_ready());
    EXPECT_FALSE(synth(*t));
    // The second note uses running status and has velocity 0, which MIDI treats as a note-off. So
    // six bytes hold one note-on, and the closing 0xF8 is the one clock.
    t->midi_at(t->cycles(), {0x90, 0x45, 0x64, 0x45, 0x00, 0xF8});
    t->run_for(SETTLE);
    const auto st = t->status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->midi_bytes, 6u);
    EXPECT_EQ(st->note_ons, 1u);
    EXPECT_EQ(st->midi_clocks, 1u);
}

// ---- synth data sets

struct Dt1Case {
    // Shown with any failure inside the case, through SCOPED_TRACE.
    const char* what;
    kwo_engine::Bytes message;
    // An extra check on the decoded field. It is null for envelope, LFO and ZYLA cases, where the
    // comparison of the images does the work alone.
    std::function<void(const SynthState&)> check;
};

// Each test gets a new fixture and so a freshly booted machine: edits and counters of one test
// don't reach the next. Within one test they do add up.
class TestOsSynth : public testing::Test {
  protected:
    void SetUp() override {
        NEED_PACKAGE("nq");
        t = start("nq");
        ASSERT_TRUE(t && t->run_until_ready());
    }
    // Reads the state anew at each call. A function that returns a value can't use the ASSERT
    // macros, so a failed read is recorded with EXPECT and a default state is returned.
    SynthState state() {
        auto s = synth(*t);
        EXPECT_TRUE(s);
        return s ? *s : SynthState{};
    }
    // Puts the bytes in at the current cycle and then runs the machine for SETTLE, so the caller
    // can read the effect as soon as this returns.
    void send(const kwo_engine::Bytes& bytes) {
        t->midi_at(t->cycles(), bytes);
        t->run_for(SETTLE);
    }
    std::unique_ptr<TestOs> t;
};

TEST_F(TestOsSynth, EveryEncoderChangesTheImageAsTheEngineExpects) {
    // Five characters written over "TEST 001" leave the last three standing, which gives
    // "HELLO001".
    const uint8_t hello[] = {'H', 'E', 'L', 'L', 'O'};
    // clang-format off
    const std::vector<Dt1Case> cases = {
        {"common: coarse +12, biased", kwo_engine::dt1_biased(synth_address(0x00, 13), 12, 64),
         [](const SynthState& s) { EXPECT_EQ(s.coarse, 12); }},
        {"common: fine -37, biased", kwo_engine::dt1_biased(synth_address(0x00, 14), -37, 64),
         [](const SynthState& s) { EXPECT_EQ(s.fine, -37); }},
        {"common: five name characters", kwo_engine::sysex_dt1(synth_address(0x00, 0), hello),
         [](const SynthState& s) { EXPECT_EQ(s.name, "HELLO001"); }},
        {"common: category", kwo_engine::dt1_u7(synth_address(0x00, 12), 9),
         [](const SynthState& s) { EXPECT_EQ(s.category, 9); }},
        {"MFX: level", kwo_engine::dt1_u7(synth_address(0x02, 1), 100),
         [](const SynthState& s) { EXPECT_EQ(s.mfx_level, 100); }},
        {"MFX: a signed 16-bit parameter in four nibbles", kwo_engine::dt1_nib4_biased(synth_address(0x02, 4), -1234),
         [](const SynthState& s) { EXPECT_EQ(s.mfx_params[0], -1234); }},
        {"zone 3: level", kwo_engine::dt1_u7(synth_address(0x13, 7), 77),
         [](const SynthState& s) { EXPECT_EQ(s.zones[3].level, 77); }},
        {"zone 15: pan", kwo_engine::dt1_u7(synth_address(0x1F, 10), 5),
         [](const SynthState& s) { EXPECT_EQ(s.zones[15].pan, 5); }},
        {"zone 5 envelopes, second part: two nibbles", kwo_engine::dt1_nib2(synth_address(0x2B, 2), 0xAB), nullptr},
        {"zone 0 envelopes, first part: two nibbles", kwo_engine::dt1_nib2(synth_address(0x20, 2), 0xC8), nullptr},
        {"zone 7 LFO: two nibbles", kwo_engine::dt1_nib2(synth_address(0x47, 1), 0x5A), nullptr},
        {"zone 7 LFO: seven bits", kwo_engine::dt1_u7(synth_address(0x47, 4), 99), nullptr},
        {"zone 2 ZYLA 1: signed, four nibbles", kwo_engine::dt1_nib4_biased(synth_address(0x52, 2), 4321), nullptr},
        {"zone 15 ZYLA 2: unsigned, four nibbles", kwo_engine::dt1_nib4_u16(synth_address(0x6F, 6), 0xBEEF), nullptr},
    };
    // clang-format on
    uint32_t dt1s = t->status()->dt1s;
    // The expected image is the state before the message with the engine's own apply_dt1 run on
    // it; the guest must reach the same image from the raw bytes. Edits stay in place from case to
    // case, so the starting state is read again each time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SynthState before = state();
        SysexImage expected = *before.sysex;
        expected.apply_dt1(c.message);
        ASSERT_NE(expected, *before.sysex) << "the case changes nothing";
        send(c.message);
        const SynthState after = state();
        EXPECT_EQ(image_diff(*after.sysex, expected), "");
        if (c.check) c.check(after);
        // Each message must raise the guest's count by exactly one. The expected count moves along
        // with the loop.
        EXPECT_EQ(t->status()->dt1s, ++dt1s);
    }
}

TEST_F(TestOsSynth, DataPastTheEndOfABlockIsDropped) {
    // Zone 1's block ends at offset 127; zone 2's follows it in the address space.
    const uint8_t data[] = {1, 100, 5, 6, 7};
    // Five bytes from offset 126 leave room for two: 1 and 100 land at offsets 126 and 127, and 5,
    // 6 and 7 fall past the end.
    const auto message = kwo_engine::sysex_dt1(synth_address(0x11, 126), data);
    const SynthState before = state();
    SysexImage expected = *before.sysex;
    expected.apply_dt1(message);
    send(message);
    const SynthState after = state();
    EXPECT_EQ(image_diff(*after.sysex, expected), "");
    // The first entry of zone 2's block is where the 5 would land if the write ran on into the
    // next block.
    EXPECT_EQ(after.sysex->block({0x10, 0x00, 0x12})->front(),
              before.sysex->block({0x10, 0x00, 0x12})->front());
    EXPECT_EQ(after.zones[2], before.zones[2]);
}

TEST_F(TestOsSynth, WrongChecksumOrDeviceChangesNothing) {
    auto bad_sum = kwo_engine::dt1_biased(synth_address(0x00, 13), 12, 64);
    // The checksum is the last byte before the closing 0xF7. Flipping its lowest bit keeps it a
    // valid seven-bit data byte, so only the sum is wrong.
    bad_sum[bad_sum.size() - 2] ^= 0x01;
    auto bad_device = kwo_engine::dt1_biased(synth_address(0x00, 13), 12, 64);
    bad_device[2] = 0x11;
    auto request = kwo_engine::dt1_biased(synth_address(0x00, 13), 12, 64);
    // 0x11 in the command byte turns the data set into a request, which the synth must not apply
    // as data.
    request[5] = 0x11;
    const SynthState before = state();
    const uint32_t dt1s = t->status()->dt1s;
    for (const auto* m : {&bad_sum, &bad_device, &request}) send(*m);
    const SynthState after = state();
    EXPECT_TRUE(SynthState::same_params(before, after));
    EXPECT_EQ(t->status()->dt1s, dt1s);
    // Dropped messages still count as received bytes. All three are copies of one message with a
    // byte changed, so they have the same length.
    EXPECT_EQ(t->status()->midi_bytes, 3 * bad_sum.size());
}

TEST_F(TestOsSynth, RealTimeBytesInsideAMessageAreCountedAndTheMessageStillApplies) {
    auto m = kwo_engine::dt1_biased(synth_address(0x00, 13), -5, 64);
    // The later position goes in first, so that it can't shift the earlier one. The second insert
    // then moves the 0xF8 on to index 8.
    m.insert(m.begin() + 7, 0xF8);
    m.insert(m.begin() + 3, 0xFE);
    send(m);
    EXPECT_EQ(state().coarse, -5);
    // Only 0xF8 is a clock. The 0xFE inside the same message must not raise this count.
    EXPECT_EQ(t->status()->midi_clocks, 1u);
    EXPECT_EQ(t->status()->dt1s, 1u);
}

// The tune of the current patch, read when a note starts, against the
// outside estimator.
TEST_F(TestOsSynth, CoarseAndFineTuneTheNextNote) {
    if (python().empty()) GTEST_SKIP() << "no python3 with numpy";
    struct Tune {
        int coarse, fine, note;
    };
    // The pairs reach both ends of the coarse range tried here, +48 and -48, and use fine tunes of
    // both signs, alone and together with a coarse tune.
    const Tune cases[] = {{12, 0, 69}, {-5, 37, 60}, {0, -50, 81}, {48, 0, 45}, {-48, 50, 96}};
    TempDir dir;
    for (const Tune& c : cases) {
        SCOPED_TRACE(testing::Message() << "coarse " << c.coarse << " fine " << c.fine << " note " << c.note);
        // Both tunes must be applied before the note-on, since a note takes its pitch when it
        // starts.
        send(kwo_engine::dt1_biased(synth_address(0x00, 13), c.coarse, 64));
        send(kwo_engine::dt1_biased(synth_address(0x00, 14), c.fine, 64));
        t->clear_audio();
        const uint64_t on = t->cycles();
        t->midi_at(on, {0x90, uint8_t(c.note), 100});
        t->run_for(CYCLES_PER_SECOND * 7 / 10);
        t->midi_at(t->cycles(), {0x80, uint8_t(c.note), 0});
        t->run_for(SETTLE);
        const fs::path wav = dir / "tune.wav";
        // The measured stretch starts 100 frames after the note-on and lasts 0.6 seconds. It ends
        // before the note-off at 0.7 seconds, so the estimator sees a steady tone.
        t->write_wav(wav, size_t(t->frame_of(on)) + 100, SAMPLE_RATE * 6 / 10);
        auto out = run_measure({"fundamental", wav.string(), "--plain"});
        ASSERT_TRUE(out) << out.error().display();
        const auto at = out->find("frequency ");
        ASSERT_NE(at, std::string::npos) << *out;
        const double hz = std::stod(out->substr(at + 10));
        // Equal temperament from A4: note 69 with coarse +12 gives 440 x 2^(12/12), which is 880
        // Hz.
        const double want = 440.0 * std::exp2((c.note - 69 + c.coarse + c.fine / 100.0) / 12.0);
        // The distance is taken in cents, 1200 to the octave, so one limit suits low and high
        // notes alike.
        EXPECT_LT(std::fabs(1200 * std::log2(hz / want)), 0.1) << hz << " Hz, not " << want;
    }
}

TEST_F(TestOsSynth, ActiveSensingGoesOutEveryThreeHundredMilliseconds) {
    constexpr uint64_t STEP = CYCLES_PER_SECOND / 1000;
    std::vector<uint64_t> sent;
    // Bytes sent before the loop are counted here and so left out of the timing, as the moment
    // they went out is not known.
    size_t seen = std::count(t->sci_out().begin(), t->sci_out().end(), 0xFE);
    // The output is looked at once a millisecond, so a send time is known only to one step; the
    // tolerance of two steps below allows for that. In 1,300 steps at least four sends at 300 ms
    // must fall.
    for (int i = 0; i < 1300; ++i) {
        t->run_for(STEP);
        const size_t now = std::count(t->sci_out().begin(), t->sci_out().end(), 0xFE);
        for (; seen < now; ++seen) sent.push_back(t->cycles());
    }
    ASSERT_GE(sent.size(), 4u);
    for (size_t i = 1; i < sent.size(); ++i)
        EXPECT_NEAR(double(sent[i] - sent[i - 1]), 300.0 * STEP, 2.0 * STEP);
    // Nothing else goes out in synth mode.
    EXPECT_EQ(size_t(std::count(t->sci_out().begin(), t->sci_out().end(), 0xFE)), t->sci_out().size());
}

// ---- patch select

TEST_F(TestOsSynth, BankAndProgramSelectAUserSlot) {
    // The slot is the low bank byte times 128 plus the program: 1 x 128 + 5 = 133, whose name
    // counts from 1.
    send({0xB0, 0x00, 0x57, 0xB0, 0x20, 0x01, 0xC0, 0x05});
    auto s = state();
    EXPECT_EQ(s.patch_number, 133);
    EXPECT_EQ(s.name, "TEST 134");
    // Running status, and the bank kept for the next program change.
    send({0xB0, 0x20, 0x03, 0x00, 0x57, 0xC0, 0x7F});
    s = state();
    EXPECT_EQ(s.patch_number, 511);
    EXPECT_EQ(s.name, "TEST 512");
    // With bank 3 still in force, program 0 is slot 3 x 128 = 384.
    send({0xC0, 0x00});
    EXPECT_EQ(state().patch_number, 384);
    // Other channels are not the synth's.
    send({0xB1, 0x20, 0x00, 0xC1, 0x02});
    EXPECT_EQ(state().patch_number, 384);
}

TEST_F(TestOsSynth, ARecordWrittenIntoASlotBecomesCurrentWhenSelected) {
    // Twelve characters fill the whole name, offsets 0 to 11, so nothing of the old one is left;
    // the category follows at offset 12.
    const uint8_t name[] = {'W', 'R', 'I', 'T', 'T', 'E', 'N', ' ', 'S', 'L', 'O', 'T'};
    send(kwo_engine::sysex_dt1(synth_address(0x00, 0), name));
    send(kwo_engine::dt1_biased(synth_address(0x00, 13), -7, 64));
    const SynthState edited = state();
    ASSERT_EQ(edited.name, "WRITTEN SLOT");
    // The engine writes a patch straight into a user slot's record.
    auto& ram = t->board().area2_ram;
    // Copies the current patch's record of 5,370 bytes over user slot 4, counted from 0. The
    // records lie end to end, hence the multiple of the record size. The guest does not run during
    // the copy.
    std::memcpy(ram.data() + 0x1979F30 + 5370 * 4, ram.data() + 0x1C1D585, 5370);
    // Slot 1 is selected in between so that the edited patch is no longer current. What slot 4
    // then shows can only come from its record.
    send({0xC0, 0x01});
    EXPECT_EQ(state().name, "TEST 002");
    send({0xC0, 0x04});
    const SynthState selected = state();
    EXPECT_EQ(selected.patch_number, 4);
    EXPECT_EQ(selected.name, "WRITTEN SLOT");
    EXPECT_EQ(selected.coarse, -7);
    EXPECT_EQ(*selected.sysex, *edited.sysex);
}

// ---- card modes and restart

// One second of MIDI at the SCI's rate holds 3,125 bytes.
constexpr uint64_t SCI_BYTE = 76'800;

// The card key, then a touch at (x, y).
void choose_card(TestOs& t, double x, double y) {
    // All three inputs are queued against one starting cycle and nothing moves until run_to. The
    // touch comes 30,000,000 cycles after the key and lasts 6,000,000. The card itself may need a
    // further run, which is left to the caller.
    const uint64_t now = t.cycles();
    t.tap_at(now, 0);
    t.touch_at(now + 30'000'000, true, x, y);
    t.touch_at(now + 36'000'000, false, 0, 0);
    t.run_to(now + 48'000'000);
}

// Each test starts in synth mode on a fresh machine and picks its card with choose().
class TestOsCard : public testing::Test {
  protected:
    void SetUp() override {
        NEED_PACKAGE("nq");
        t = start("nq");
        ASSERT_TRUE(t && t->run_until_ready());
    }
    void choose(double x, double y) { choose_card(*t, x, y); }
    // Sends the requests at once and gives the card's answers.
    std::vector<kwo_engine::Dt1> ask(const std::vector<kwo_engine::Bytes>& requests) {
        // Emptying the log first means that what is parsed below was sent after this point.
        t->board().sh7750.sci_tx_log.clear();
        kwo_engine::Bytes all;
        for (const auto& r : requests) all.insert(all.end(), r.begin(), r.end());
        t->midi_at(t->cycles(), all);
        const uint64_t sent = t->cycles();
        t->run_for(2'400'000);
        EXPECT_FALSE(t->sci_out().empty()) << "the first answer starts within 2,400,000 cycles";
        // The deadline counts from the moment of sending and grows with the requests. A batch of
        // 100 bytes gets 2,200 byte times, 168,960,000 cycles, on top of the first 2,400,000.
        t->run_to(sent + 2'400'000 + SCI_BYTE * (all.size() * 2 + 2000));
        kwo_engine::SysexParser parser;
        return parser.push(t->sci_out());
    }
    std::unique_ptr<TestOs> t;
};

struct CardCase {
    // Also used as the suffix of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* what;
    uint8_t kind;
    // A point inside the card's box on the screen.
    double x, y;
    // The two-digit slot number follows directly, so the closing space is part of the prefix.
    const char* name_prefix;
};

class TestOsCardModes : public TestOsCard, public testing::WithParamInterface<CardCase> {};

TEST_P(TestOsCardModes, AnswerDumpsAndNamesAndTakeDataSets) {
    const CardCase c = GetParam();
    choose(c.x, c.y);
    t->run_for(CYCLES_PER_SECOND / 2);
    EXPECT_FALSE(signature(*t)) << "a card mode takes the synth's tables away";

    kwo_engine::CardImage image(c.kind);
    kwo_engine::PatchNames names(c.kind);
    auto requests = kwo_engine::dump_requests(c.kind);
    const auto name_requests = kwo_engine::name_requests(c.kind);
    // Dump and name requests go out as one batch, and each answer is offered to both collectors
    // below.
    requests.insert(requests.end(), name_requests.begin(), name_requests.end());
    const auto answers = ask(requests);
    EXPECT_EQ(answers.size(), requests.size());
    EXPECT_EQ(t->status()->card_requests, requests.size());
    for (const auto& a : answers) {
        image.apply(a);
        names.apply(a);
    }
    ASSERT_TRUE(image.is_complete());
    ASSERT_TRUE(names.is_complete());
    // The test pattern depends on offset and card kind: offset 20 holds 143 plus the kind, cut to
    // seven bits. A byte from a wrong offset or from the other card therefore tends to show.
    for (const auto& region : kwo_engine::dump_regions(c.kind))
        for (uint32_t j = region.offset; j < region.offset + region.length; ++j)
            ASSERT_EQ(image.bytes[j], (j * 7 + 3 + c.kind) & 0x7F) << "offset " << j;
    for (int i = 0; i < kwo_engine::CARD_NAME_SLOTS; ++i)
        EXPECT_EQ(names.names[i], kwo::strfmt("%s%02d", c.name_prefix, i + 1)) << "slot " << i;
    // Only the card's answers go out: no active sensing in between.
    EXPECT_EQ(std::count(t->sci_out().begin(), t->sci_out().end(), 0xFE), 0);

    // A data set, then a program change; a second dump shows both.
    const uint8_t data[] = {0x11, 0x22, 0x33};
    // Offset in the dump at which the selected program appears, which differs between the cards.
    const uint32_t patch = c.kind == kwo_engine::CARD_MD1 ? 0x180 : 0x000;
    // This message and the program change are queued with no run in between, and the requests from
    // ask() follow them. The dump must therefore already show both edits.
    t->midi_at(t->cycles(), kwo_engine::dt1(c.kind, kwo_engine::card_base(c.kind) + 0x41, data));
    t->midi_at(t->cycles(), {0xC0, 0x05});
    kwo_engine::CardImage again(c.kind);
    for (const auto& a : ask(kwo_engine::dump_requests(c.kind))) again.apply(a);
    ASSERT_TRUE(again.is_complete());
    EXPECT_EQ(again.bytes[0x41], 0x11);
    EXPECT_EQ(again.bytes[0x43], 0x33);
    EXPECT_EQ(again.bytes[patch], 5);
    // Puts the four edited bytes back, so that comparing the whole images proves that nothing else
    // changed.
    again.bytes[0x41] = image.bytes[0x41], again.bytes[0x42] = image.bytes[0x42],
    again.bytes[0x43] = image.bytes[0x43];
    again.bytes[patch] = image.bytes[patch];
    EXPECT_EQ(again.bytes, image.bytes);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cards, TestOsCardModes, testing::Values(
    CardCase{"MD1", kwo_engine::CARD_MD1, 160, 135, "K44 TEST "},
    CardCase{"MD2", kwo_engine::CARD_MD2, 263, 135, "VOC TEST "}),
    [](const testing::TestParamInfo<CardCase>& info) { return std::string(info.param.what); });
// clang-format on

TEST_F(TestOsCard, RequestsOfTheOtherCardOrWithABadChecksumGetNoAnswer) {
    choose(160, 135);
    auto bad = kwo_engine::rq1(kwo_engine::CARD_MD1, 0x000, 64);
    bad[bad.size() - 2] ^= 0x01;
    auto other = kwo_engine::rq1(kwo_engine::CARD_MD2, kwo_engine::card_base(kwo_engine::CARD_MD2), 64);
    // The right card and a good checksum, but an address that the card does not answer for.
    auto outside = kwo_engine::rq1(kwo_engine::CARD_MD1, 0x1F0000, 4);
    t->board().sh7750.sci_tx_log.clear();
    for (const auto* m : {&bad, &other, &outside}) t->midi_at(t->cycles(), *m);
    // A first answer is expected within 2,400,000 cycles elsewhere in these tests, so a quarter of
    // a second of silence means that none is coming.
    t->run_for(CYCLES_PER_SECOND / 4);
    EXPECT_TRUE(t->sci_out().empty());
    EXPECT_EQ(t->status()->card_requests, 0u);
}

TEST_F(TestOsCard, InputWaitsWhileTheAnswersFillTheQueue) {
    choose(263, 135);
    // Forty answers of 344 bytes are more than the queue holds.
    const auto request =
        kwo_engine::rq1(kwo_engine::CARD_MD2, kwo_engine::card_base(kwo_engine::CARD_MD2), 331);
    kwo_engine::Bytes all;
    // Forty answers make 13,760 bytes, about 4.4 seconds at 3,125 bytes a second. After one second
    // requests must still be waiting, and five more are enough to finish.
    for (int i = 0; i < 40; ++i) all.insert(all.end(), request.begin(), request.end());
    t->board().sh7750.sci_tx_log.clear();
    t->midi_at(t->cycles(), all);
    t->run_for(CYCLES_PER_SECOND);
    EXPECT_FALSE(t->board().sh7750.sci_rx.empty()) << "requests wait in the receive queue";
    EXPECT_LT(t->status()->card_requests, 40u);
    t->run_for(5 * CYCLES_PER_SECOND);
    EXPECT_TRUE(t->board().sh7750.sci_rx.empty());
    EXPECT_EQ(t->status()->card_requests, 40u);
    kwo_engine::SysexParser parser;
    const auto answers = parser.push(t->sci_out());
    ASSERT_EQ(answers.size(), 40u);
    // The requests are identical, so an answer cut short or overwritten when the queue ran full
    // would differ from the first.
    for (const auto& a : answers) EXPECT_EQ(a, answers.front());
    EXPECT_EQ(answers.front().data.size(), 331u);
}

TEST_F(TestOsCard, MdTwoSettlesWithAStillScreenAndAPanelThatKeepsTalking) {
    choose(263, 135);
    t->run_for(CYCLES_PER_SECOND / 10);
    EXPECT_EQ(t->ram_word(0x080F21B4), 2u);
    // Taken once the card's screen has had time to be drawn; the count must then stand still
    // through all three checks.
    const uint64_t writes = t->board().video.writes;
    for (int check = 0; check < 3; ++check) {
        // Each stretch of 100,000,000 cycles is measured by itself, so a burst in one can't hide
        // silence in another.
        const size_t panel = t->scif_out().size();
        t->run_for(100'000'000);
        EXPECT_GE(t->scif_out().size() - panel, 51u);
    }
    EXPECT_EQ(t->board().video.writes, writes);
}

TEST_F(TestOsCard, TouchOutsideTheBoxesOrASecondTapKeepsTheSynth) {
    choose(20, 200);
    t->run_for(CYCLES_PER_SECOND / 10);
    EXPECT_TRUE(signature(*t));
    const uint64_t now = t->cycles();
    // The second tap undoes the first, so the later touch, on the spot that would choose MD1, must
    // choose nothing.
    t->tap_at(now, 0);
    t->tap_at(now, 0);
    t->touch_at(now + 80'000'000, true, 160, 135);
    t->touch_at(now + 86'000'000, false, 0, 0);
    t->run_for(CYCLES_PER_SECOND / 2);
    EXPECT_TRUE(signature(*t));
}

TEST(TestOsNoCard, CardKeyDoesNothing) {
    NEED_PACKAGE("nq-nocard");
    auto t = start("nq-nocard");
    ASSERT_TRUE(t && t->run_until_ready());
    // The same key and touch that bring up MD1 on the "nq" package.
    choose_card(*t, 160, 135);
    t->run_for(CYCLES_PER_SECOND / 2);
    EXPECT_TRUE(signature(*t));
}

TEST_F(TestOsCard, RestartLaysTheTablesOutAgainAndKeepsTheUserPatches) {
    const uint8_t name[] = {'K', 'E', 'P', 'T'};
    t->midi_at(t->cycles(), kwo_engine::sysex_dt1(synth_address(0x00, 0), name));
    t->run_for(SETTLE);
    auto& ram = t->board().area2_ram;
    // Saves the edited patch as user slot 3. This record must outlive the restart, unlike the
    // current patch, which goes back to slot 0.
    std::memcpy(ram.data() + 0x1979F30 + 5370 * 3, ram.data() + 0x1C1D585, 5370);
    // Moves away from slot 0 first, so that finding patch 0 afterwards shows that the restart has
    // reset the selection.
    t->midi_at(t->cycles(), {0xC0, 0x09});
    t->run_for(SETTLE);

    const uint64_t tap = t->cycles();
    t->tap_at(tap, 1);
    t->run_for(30'000'000);
    EXPECT_FALSE(signature(*t));
    // The tables must be gone soon after the tap, still be gone at 230,000,000 cycles, and be back
    // by 260,000,000.
    t->run_to(tap + 230'000'000);
    EXPECT_FALSE(signature(*t));
    t->run_to(tap + 260'000'000);
    ASSERT_TRUE(signature(*t));
    auto s = synth(*t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "TEST 001");
    EXPECT_EQ(s->patch_number, 0);
    const auto catalog = kwo_engine::read_catalog(Memory(t->machine().board));
    ASSERT_EQ(catalog.patches.size(), 512u);
    EXPECT_EQ(catalog.patches[3].name, "KEPT 001");
}

// ---- determinism

void timed_input(TestOs& t) {
    // The times are absolute cycles, so two machines get the same bytes at the same moments. The
    // first entry also puts a clock between two notes that share one status byte.
    t.midi_at(30'000'000, {0x90, 0x45, 0x64, 0xF8, 0x40, 0x50});
    t.midi_at(48'000'000, kwo_engine::dt1_biased(synth_address(0x00, 13), 3, 64));
    t.midi_at(60'000'000, {0xB0, 0x00, 0x57, 0xB0, 0x20, 0x00, 0xC0, 0x09, 0xFA});
    t.midi_at(90'000'000, {0x80, 0x45, 0x00, 0x90, 0x30, 0x7F, 0xFC});
}

// Gives the machine's serialized state after a fixed number of cycles with the timed input. A
// failed start gives an empty vector, so callers check for that first; two failures would
// otherwise compare equal.
std::vector<uint8_t> payload_after(uint64_t cycles, Setup setup) {
    auto t = start("nq", setup);
    if (!t) return {};
    timed_input(*t);
    t->run_to(cycles);
    std::vector<uint8_t> payload;
    t->machine().payload_into(payload);
    return payload;
}

TEST(TestOsDeterminismTwoMachines, SameTimedInputGivesTheSamePayload) {
    NEED_PACKAGE("nq");
    const auto a = payload_after(2 * CYCLES_PER_SECOND, {});
    const auto b = payload_after(2 * CYCLES_PER_SECOND, {});
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
}

TEST(TestOsDeterminismTwoMachines, IdleSkippingChangesNothing) {
    NEED_PACKAGE("nq");
    testos::Setup plain;
    // One run steps through idle time and the other skips it; the saved state must not tell them
    // apart. Half a second is 120,000,000 cycles, which takes in the last input at 90,000,000.
    plain.idle_skip = false;
    const auto skipping = payload_after(CYCLES_PER_SECOND / 2, {});
    const auto stepping = payload_after(CYCLES_PER_SECOND / 2, plain);
    ASSERT_FALSE(skipping.empty());
    EXPECT_TRUE(skipping == stepping);
}

}  // namespace
}  // namespace testos
