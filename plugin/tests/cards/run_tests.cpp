// The card random run against the fake card link: its messages and phases,
// its mute actions and progress, how it ends with cards that answer late,
// alter type bytes, never answer, or an engine that never drains.
#include <gtest/gtest.h>

#include "kwo/log.h"
#include "plugin/native_ui/card/random.h"
#include "plugin/tests/cards/support/card_support.h"
#include "plugin/tests/cards/support/fake_card_link.h"

namespace card_test {
namespace {

using namespace kwo_plugin::native_ui;
using namespace std::chrono_literals;
namespace random = card::random;
using Run = card::random_run::Run;
using Status = card::random_run::Status;

// The test OS's card memory pattern.
Bytes pattern(uint8_t kind) {
    Bytes b(card::image_length(kind));
    // Stepping by 7 makes neighbouring bytes differ and repeats only after 128 bytes, so a shifted
    // or misplaced write shows up. The mask keeps values within the 7 bits a SysEx data byte can
    // carry. On kind 0, offset 13 holds 94.
    for (size_t j = 0; j < b.size(); ++j) b[j] = uint8_t((j * 7 + 3 + kind) & 0x7F);
    return b;
}

bool is_dump_request(const Bytes& m, uint8_t kind) {
    const auto all = kwo_engine::card_sysex::dump_requests(kind);
    // The whole message must match, so a request with a wrong range or checksum doesn't count.
    return std::find(all.begin(), all.end(), m) != all.end();
}

// The card address of a data set's first byte.
uint32_t address_of(const Bytes& m, uint8_t kind) {
    // The address follows a header of 5 bytes on kind 0 and 7 on the other kind.
    const size_t at = kind == 0 ? 5 : 7;
    uint32_t v = 0;
    // The address comes in groups of 7 bits, the highest first. The bytes 00 02 4A give 2 * 128 +
    // 74 = 330.
    for (int i = 0; i < kwo_engine::address_groups(kind); ++i) v = (v << 7) | m[at + size_t(i)];
    return v;
}
size_t data_length(const Bytes& m, uint8_t kind) {
    // What remains after the header, the address and the two closing bytes, checksum and F7. The
    // 11-byte message F0 41 00 14 12 00 00 0D 32 41 F7 gives 11 - 5 - 3 - 2 = 1.
    return m.size() - (kind == 0 ? 5 : 7) - size_t(kwo_engine::address_groups(kind)) - 2;
}

// Warnings logged while it lives.
struct Warnings {
    Warnings() {
        // The sink keeps a pointer to this object, so the object must not be copied or moved while
        // it is installed. Levels other than Warn are dropped.
        kwo::log::set_sink([this](kwo::log::Level level, const char* target, const std::string& m) {
            if (level == kwo::log::Level::Warn) lines.push_back(std::string(target) + ": " + m);
        });
    }
    // Without this, later log calls would write into a destroyed vector.
    ~Warnings() { kwo::log::set_sink({}); }
    std::vector<std::string> lines;
};

class CardRunTest : public ::testing::Test {
  protected:
    // A state holding the card's memory as a complete image, and the link.
    void start(uint8_t kind, Bytes card, CardBehaviour behaviour = CardBehaviour::Nominal,
               Instant lag = 0ms) {
        // Replaces any earlier link, which lets a test start again inside a loop. Such a test
        // resets the state first, so that the new image counts as a first image and is taken at
        // once.
        link.emplace(clock, kind, card, behaviour, lag);
        state.sync_from_engine(complete_image(kind, card, 1), false);
        ASSERT_EQ(state.kind, kind);
    }
    // A roll run towards `target`, the undo image the image before.
    void roll_towards(const Bytes& target) {
        // The order matters: begin_run puts the target into state.image, so the old image has to
        // be saved before it.
        state.undo_image = state.image;
        state.begin_run(state.kind, false, target, clock->now());
    }
    // The run's frames, with the rules every run keeps: RenewMute once,
    // HoldMute on every continuing frame, EndMute once at the end, progress
    // never falling.
    std::vector<Frame> run() {
        // The link's counters run on over several runs, so only the differences belong to this
        // one.
        const size_t renews = link->renews, holds = link->holds, ends = link->ends;
        auto frames = link->run_to_end(state);
        EXPECT_NE(frames.back().status, Status::Going) << "the run ends";
        EXPECT_EQ(link->renews - renews, 1u);
        // The last frame ends the run and holds nothing, hence one hold fewer than there are
        // frames.
        EXPECT_EQ(link->holds - holds, frames.size() - 1);
        EXPECT_EQ(link->ends - ends, 1u);
        float shown = 0;
        for (const Frame& f : frames) {
            if (f.status != Status::Going) break;
            EXPECT_GE(f.progress, shown);
            EXPECT_LE(f.progress, 1.0f);
            shown = f.progress;
            // The total above could hide a frame with two holds beside one with none, so each
            // continuing frame is searched for its own.
            const bool held = std::any_of(f.actions.begin(), f.actions.end(), [](const NativeAction& a) {
                return std::holds_alternative<NativeAction::HoldMute>(a.value);
            });
            EXPECT_TRUE(held);
        }
        EXPECT_FALSE(state.run.has_value());
        return frames;
    }
    // The messages of the frame in which phase `phase` was built.
    std::vector<Bytes> phase_messages(const std::vector<Frame>& frames, uint8_t phase) {
        for (const Frame& f : frames)
            if (f.built && f.built->first == phase) return messages(f.actions);
        // ADD_FAILURE doesn't leave the function. The empty list lets the caller's own size check
        // stop the test before it indexes a message.
        ADD_FAILURE() << "phase " << int(phase) << " was not built";
        return {};
    }
    static size_t phases_built(const std::vector<Frame>& frames) {
        return size_t(
            std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.built.has_value(); }));
    }
    bool card_holds(const Bytes& target) const {
        // Only bytes inside a section are compared, since the image also has bytes that belong to
        // none. The sections come from state.kind, so the state must still show the card's kind.
        for (const auto& s : card::sections(state.kind))
            for (size_t o = s.offset; o < s.offset + s.length; ++o)
                if (link->card()[o] != target[o]) return false;
        return true;
    }

    // The state and each link share this clock, and it must be constructed before the state that
    // takes it.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    card::CardUiState state{clock};
    std::optional<FakeCardLink> link;
};

TEST_F(CardRunTest, AnMd1RunIsOnePhaseOfOneDataSetPerChangedSectionThenTheDumpRequests) {
    start(0, pattern(0));
    Bytes target = state.image;
    // Offsets 13 and 20 lie in one section and share one data set of 20 - 13 + 1 = 8 bytes. The
    // other two changes are in sections of their own, which makes three data sets.
    target[13] = 50;   // upper partial 1
    target[20] = 1;    // the same section
    target[330] = 3;   // lower common
    target[412] = 99;  // patch
    roll_towards(target);
    const auto frames = run();
    EXPECT_EQ(frames.back().status, Status::Verified);
    EXPECT_EQ(phases_built(frames), 1u);
    const auto sent = phase_messages(frames, 0);
    // Three data sets, then the seven dump requests of kind 0. The requests come last so that
    // their answers show the card after the writes.
    ASSERT_EQ(sent.size(), 3u + 7u);
    EXPECT_EQ(address_of(sent[0], 0), 13u);
    EXPECT_EQ(data_length(sent[0], 0), 8u) << "13 to 20, the unchanged bytes with their values";
    EXPECT_EQ(address_of(sent[1], 0), 330u);
    EXPECT_EQ(address_of(sent[2], 0), 412u);
    for (size_t i = 3; i < sent.size(); ++i) EXPECT_TRUE(is_dump_request(sent[i], 0));
    EXPECT_TRUE(card_holds(target));
    EXPECT_TRUE(state.undo_image.has_value()) << "a roll keeps its undo image";
    // With the generation back at 0 the engine's current image counts as new even if its number
    // hasn't changed. The frame below then takes it.
    EXPECT_EQ(state.generation, 0u) << "the engine's image is taken again";
    EXPECT_FALSE(state.edit_stamp.has_value());
    link->frame(state);
    EXPECT_EQ(state.image, link->engine_image().bytes);
}

// A run that starts while the engine's periodic re-read waits in its outbox:
// the run's own requests, queued behind its data sets, are still sent, so
// that the answers to them confirm the writes, well before the engine's next
// re-read would.
TEST_F(CardRunTest, ARunStartingDuringAReReadIsReadBackAfterItsWrites) {
    start(0, pattern(0));
    // Runs frames until the engine has queued at least five messages of its own. The limit of 200
    // ends the loop if it never does, and the assertion after it then fails.
    for (int i = 0; i < 200 && state.sysex_queued < 5; ++i) link->frame(state);
    ASSERT_GE(state.sysex_queued, 5u) << "a re-read under way";
    Bytes target = state.image;
    // Flipping the two low bits is certain to change each byte and keeps it within 7 bits,
    // whatever the pattern holds there.
    for (const size_t o : {13, 205, 270, 412}) target[o] ^= 3;
    roll_towards(target);
    const auto frames = run();
    EXPECT_EQ(frames.back().status, Status::Verified);
    EXPECT_TRUE(card_holds(target));
    std::optional<Instant> verifying, finishing;
    for (const Frame& f : frames) {
        // Only the first frame seen in each step is kept, so the difference below is the time from
        // the start of verifying to its end.
        if (f.step == Run::Verifying && !verifying) verifying = f.at;
        if (f.step == Run::Finishing && !finishing) finishing = f.at;
    }
    ASSERT_TRUE(verifying && finishing);
    EXPECT_LT(*finishing - *verifying, 400ms) << "confirmed by the run's own requests";
}

TEST_F(CardRunTest, AnMd2RunWritesTheTypeBytesFirst) {
    start(1, pattern(1));
    Bytes target = state.image;
    // The remainder keeps the byte within the 0 to 11 of this type. The pattern holds 4 here, so
    // the target is 5.
    target[0] = (target[0] + 1) % 12;  // the algorithm
    target[51] = 100;
    target[640] = 7;
    roll_towards(target);
    // A changed type byte on this kind adds a phase before the one for the values.
    EXPECT_EQ(state.run->phases, 2);
    const auto frames = run();
    EXPECT_EQ(frames.back().status, Status::Verified);
    ASSERT_EQ(phases_built(frames), 2u);
    const auto first = phase_messages(frames, 0);
    // The first phase carries the type byte alone, followed by the four dump requests of kind 1,
    // so it is read back before any value is sent.
    ASSERT_EQ(first.size(), 1u + 4u);
    EXPECT_EQ(address_of(first[0], 1), 0x2000000u);
    EXPECT_EQ(data_length(first[0], 1), 1u);
    const auto second = phase_messages(frames, 1);
    ASSERT_EQ(second.size(), 2u + 4u);
    // Addresses of kind 1 are 0x2000000 plus the offset: 51 is 0x33 and 640 is 0x280.
    EXPECT_EQ(address_of(second[0], 1), 0x2000033u);
    EXPECT_EQ(address_of(second[1], 1), 0x2000280u);
    for (const Frame& f : frames)
        if (f.built && f.built->first == 1) {
            EXPECT_FLOAT_EQ(f.progress, 0.5f) << "50 % once phase 1 is verified";
        }
    EXPECT_TRUE(card_holds(target));
}

// Phases built straight from the state, without the link: which data sets a
// change sends.
TEST_F(CardRunTest, ChangedOffsetsAreGroupedAndCutIntoPieces) {
    struct Case {
        const char* name;
        std::vector<size_t> changed;
        std::vector<std::pair<uint32_t, size_t>> sets;  // address, length
    };
    // From 51 to 181 is 131 bytes. A data set carries at most 128 here, so the rest starts at 51 +
    // 128 = 179, which is 0xB3, with 3 bytes. A group never covers an unchanged type byte, so 49
    // and 51 go out apart although one set of three would reach both.
    const Case cases[] = {
        {"51 and 181: one group in two pieces", {51, 181}, {{0x2000033, 128}, {0x20000B3, 3}}},
        {"49 and 51: type offset 50 lies between", {49, 51}, {{0x2000031, 1}, {0x2000033, 1}}},
        {"nothing changed: only the dump requests", {}, {}},
        {"each section apart", {330, 384}, {{0x200014A, 1}, {0x2000180, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card::CardUiState s(clock);
        s.sync_from_engine(complete_image(1, pattern(1), 1), false);
        Bytes target = s.image;
        // Flips the lowest bit, which always makes a difference. None of the listed offsets is a
        // type byte, so the first phase built is already the one for the values.
        for (const size_t o : c.changed) target[o] ^= 1;
        s.begin_run(1, false, target, clock->now());
        // No link is there to report the mute, so it is set by hand. The messages are expected
        // from the very first advance_run.
        s.output_muted = true;
        Actions actions;
        ASSERT_TRUE(card::advance_run(s, actions));
        const auto sent = messages(actions);
        ASSERT_EQ(sent.size(), c.sets.size() + 4);
        for (size_t i = 0; i < c.sets.size(); ++i) {
            EXPECT_EQ(address_of(sent[i], 1), c.sets[i].first);
            EXPECT_EQ(data_length(sent[i], 1), c.sets[i].second);
        }
        // The count is what the progress label is worked out from, and the bytes set how long the
        // run waits for the queue to drain. Both must include the dump requests.
        EXPECT_EQ(s.run->message_count, sent.size());
        uint32_t bytes = 0;
        for (const Bytes& m : sent) bytes += uint32_t(m.size());
        EXPECT_EQ(s.run->message_bytes, bytes);
    }
}

TEST_F(CardRunTest, ALaggingCard) {
    // A run waits about 3 s for its readback, as the test of the engine that never drains
    // measures. An answer after 200 ms falls inside that and one after 12 s comes too late.
    for (const auto& [lag, verified] : {std::pair{200ms, true}, std::pair{12000ms, false}}) {
        SCOPED_TRACE(lag.count());
        state.reset();
        start(0, pattern(0), CardBehaviour::Lagging, lag);
        Bytes target = state.image;
        target[13] = 50;
        roll_towards(target);
        // Created after the start, so that it collects only what the run itself logs.
        Warnings warnings;
        const auto frames = run();
        EXPECT_EQ(frames.back().status, verified ? Status::Verified : Status::NotVerified);
        ASSERT_EQ(warnings.lines.size(), verified ? 0u : 1u);
        if (!verified) {
            EXPECT_EQ(warnings.lines[0],
                      "kwo_plugin::native_ui::card: the card did not confirm the roll: no readback arrived");
            // The pages take the late image once it arrives.
            for (int i = 0; i < 1000 && state.image != link->card(); ++i) link->frame(state);
            EXPECT_EQ(state.image, link->card());
            // Not verified means only that no answer came in time. The late image shows that the
            // write had reached the card.
            EXPECT_EQ(state.image[13], 50);
        }
    }
}

TEST_F(CardRunTest, ACardThatAltersTypeBytes) {
    start(1, pattern(1), CardBehaviour::AlterType);
    Bytes target = state.image;
    // Offsets 0 and 182 are type bytes and 51 is an ordinary value. The card changes the first
    // two, so their check can't succeed however often they are sent.
    target[0] = 5;
    target[182] = 2;
    target[51] = 90;
    roll_towards(target);
    Warnings warnings;
    const auto frames = run();
    // Phases 0 to 2 are spent on the type bytes, which leaves phase 3 for the value at 51.
    EXPECT_EQ(phases_built(frames), 4u) << "the type bytes are sent again, up to four phases in all";
    EXPECT_EQ(frames.back().status, Status::NotVerified);
    ASSERT_EQ(warnings.lines.size(), 1u);
    EXPECT_EQ(
        warnings.lines[0],
        "kwo_plugin::native_ui::card: the card did not confirm the roll: 2 offsets differ, the first at 0");
    EXPECT_EQ(link->card()[51], 90) << "the values still reach the card";
    for (const uint8_t phase : {uint8_t(1), uint8_t(2)}) {
        const auto sent = phase_messages(frames, phase);
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(address_of(sent[0], 1), 0x2000000u) << "a type phase again";
    }
}

TEST_F(CardRunTest, ASilentCardKeepsTheUndoImage) {
    for (const bool undo : {false, true}) {
        SCOPED_TRACE(undo ? "undo" : "roll");
        state.reset();
        start(0, pattern(0), CardBehaviour::Silent);
        Bytes target = state.image;
        target[13] = 50;
        if (undo) {
            // A started undo has already taken the undo image out of the state, so this run begins
            // without one. A roll begins with it set.
            state.begin_run(0, true, target, clock->now());
        } else {
            roll_towards(target);
        }
        // Read before the run, because the run's end may change it. It is empty in the undo case,
        // where it isn't used.
        const Bytes undo_before = state.undo_image.value_or(Bytes{});
        Warnings warnings;
        const auto frames = run();
        EXPECT_EQ(frames.back().status, Status::NotVerified);
        EXPECT_EQ(warnings.lines.size(), 1u);
        ASSERT_TRUE(state.undo_image.has_value());
        // After a failed roll the old image must still be there to go back to. After a failed undo
        // the target returns to its place, so that undo can be tried again.
        EXPECT_EQ(*state.undo_image, undo ? target : undo_before) << "an undo run puts its target back";
        EXPECT_EQ(link->card()[13], 50) << "the data sets were applied";
    }
}

TEST_F(CardRunTest, AnEngineThatNeverDrains) {
    start(0, pattern(0), CardBehaviour::NeverDrains);
    Bytes target = state.image;
    target[13] = 50;
    roll_towards(target);
    const auto frames = run();
    EXPECT_EQ(frames.back().status, Status::NotVerified);
    std::optional<Instant> sending, verifying, finishing;
    for (const Frame& f : frames) {
        if (f.step == Run::Sending && !sending) sending = f.at;
        if (f.step == Run::Verifying && !verifying) verifying = f.at;
        if (f.step == Run::Finishing && !finishing) finishing = f.at;
    }
    ASSERT_TRUE(sending && verifying && finishing);
    uint32_t bytes = 0;
    for (const Bytes& m : phase_messages(frames, 0)) bytes += uint32_t(m.size());
    // The data set has 11 bytes and each of the seven requests 13, so the phase comes to 102
    // bytes.
    EXPECT_EQ(bytes, 11u + 7 * 13u) << "one data set of one byte, seven requests";
    // The run allows one millisecond for each byte plus 5 s, here 5.102 s, before it gives up on
    // the queue and goes on to verifying.
    const Instant allowance = std::chrono::milliseconds(bytes) + 5s;
    EXPECT_GE(*verifying - *sending, allowance);
    // A step changes only when a frame is processed, so each wait may overshoot its limit by less
    // than one frame.
    EXPECT_LT(*verifying - *sending, allowance + FakeCardLink::FRAME);
    EXPECT_GE(*finishing - *verifying, 3s);
    EXPECT_LT(*finishing - *verifying, 3s + FakeCardLink::FRAME);
}

TEST_F(CardRunTest, UndoAfterRollsRestoresTheCard) {
    start(1, pattern(1));
    const Bytes before = state.image;
    state.amount = 1;
    // Two rolls in a row, to show that the second keeps the undo image of the first and doesn't
    // replace it with its own starting image.
    for (const uint64_t seed : {11ull, 12ull}) {
        random::press_roll(state, seed);
        ASSERT_TRUE(state.run.has_value());
        EXPECT_EQ(run().back().status, Status::Verified);
        // One more frame lets the state take the engine's image after the run, so the next roll
        // starts from what the card holds.
        link->frame(state);
    }
    EXPECT_FALSE(card_holds(before));
    EXPECT_EQ(state.undo_image, before) << "the image from before the first roll";
    random::press_undo(state);
    ASSERT_TRUE(state.run.has_value());
    Actions actions;
    // A program change during the run would move the card away from the target. The refusal
    // returns false and must queue no action at all.
    EXPECT_FALSE(state.program_change(actions, 3)) << "refused during a run";
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(run().back().status, Status::Verified);
    EXPECT_TRUE(card_holds(before)) << "every section byte";
    EXPECT_FALSE(state.undo_image.has_value()) << "undo is offered again only after the next roll";

    // Gives the state an undo image again, since the finished undo left none, so that the program
    // change below has something to clear.
    random::press_roll(state, 13);
    run();
    ASSERT_TRUE(state.undo_image.has_value());
    EXPECT_TRUE(state.program_change(actions, 3));
    EXPECT_FALSE(state.undo_image.has_value()) << "after the run a program change clears it";
}

}  // namespace
}  // namespace card_test

namespace card_test {
namespace {

std::string run_tool(const std::string& args) {
    std::string out;
    // The command goes through the shell and its error output is dropped. A tool that can't be
    // started gives an empty string, which fails the comparisons in the caller.
    std::FILE* p = popen((std::string(KWO_CARD_RUN_EXE) + " " + args + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

TEST(CardRunTool, MessagesAndASimulatedRunWithASilentCard) {
    // The argument is a decimal offset, a colon and hex bytes. Hex 0D + 32 is 3F, and the checksum
    // 41 brings the sum to 80, whose low 7 bits are 0.
    EXPECT_EQ(run_tool("dt1 md1 13:32"), "F0 41 00 14 12 00 00 0D 32 41 F7\n");
    // Four arguments give two messages. The repeated 13:32 appears once, and 447:0102 gives none
    // because its second byte would lie at 448, past the end of the image.
    EXPECT_EQ(run_tool("dt1 md1 13:32 13:32 447:0102 0:0102"),
              "F0 41 00 14 12 00 00 0D 32 41 F7\nF0 41 00 14 12 00 00 00 01 02 7D F7\n");
    const std::string dir = ::testing::TempDir();
    // Writes the raw bytes of an image, without any header, and returns the path to pass to the
    // tool.
    const auto write = [&](const char* name, const Bytes& b) {
        std::FILE* f = std::fopen((dir + name).c_str(), "wb");
        std::fwrite(b.data(), 1, b.size(), f);
        std::fclose(f);
        return dir + name;
    };
    Bytes image(448, 0), target(448, 0);
    // The only difference between the two images, so the roll needs one data set, the same message
    // as in the first check above.
    target[13] = 50;
    const std::string from = write("card_run_image", image), to = write("card_run_target", target);
    const std::string silent = run_tool("simulate md1 " + from + " " + to + " --card silent");
    EXPECT_NE(silent.find("phase 1/1\nmsg F0 41 00 14 12 00 00 0D 32 41 F7\n"), std::string::npos) << silent;
    // The three lines are matched as one piece, so their order counts too. A roll that wasn't
    // verified keeps its undo image.
    EXPECT_NE(silent.find("\nend not-verified\nundo present\ncard "), std::string::npos) << silent;
    EXPECT_NE(silent.find(hex_image(target)), std::string::npos) << "the card applied the data set";
    // Without the silent card the undo is confirmed, and a confirmed undo leaves no undo image
    // behind.
    const std::string undo = run_tool("simulate md1 " + from + " " + to + " --undo");
    EXPECT_NE(undo.find("\nend verified\nundo absent\n"), std::string::npos) << undo;
}

}  // namespace
}  // namespace card_test
