/*
 * Works through the logic of a settings program without a window or a driver: splitting the
 * command line, limiting the adjustments, exchanging values between a DriverConfig and the
 * dialog's ControlValues, and choosing the message after applying. The exchange tests push first
 * and pull second on the same config, because the pull takes the controls that the push returned.
 * Table rows are labelled through SCOPED_TRACE, so a failure names its input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows/setup/settings/settings_rules.h"

namespace settings {
namespace {

// The program name has to be skipped before splitting, or it would count as the first word. The
// vector lets gtest compare and print the words whole.
std::vector<std::string> Words(const char* command_line) {
    CommandWords words;
    SplitWords(SkipProgramName(command_line), words);
    return {words.words, words.words + words.count};
}

// A settings command is exactly two words, the first spelled DrvConfig with that case. Flags go
// before the count, even a lone '-' or a quoted text starting with '-'. Quotes join: "Drv"Config
// is one word and "0 1" keeps its blank, while an empty pair still counts as a word. After ten
// words the rest is dropped.
TEST(CommandWordsTest, SplitsPlainParametersAndDropsFlags) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
        bool settings;
    };
    // clang-format off
    const Case cases[] = {
        {"Tvcf7360.dat DrvConfig 0", {"DrvConfig", "0"}, true},
        {"\"C:\\Program Files\\Tvcf7360.dat\" DrvConfig 3", {"DrvConfig", "3"}, true},
        {"Tvcf7360.dat DrvConfig", {"DrvConfig"}, false},
        {"Tvcf7360.dat drvconfig 0", {"drvconfig", "0"}, false},
        {"Tvcf7360.dat DrvConfig 0 1", {"DrvConfig", "0", "1"}, false},
        {"Tvcf7360.dat", {}, false},
        {"Tvcf7360.dat   \t DrvConfig\t  7  ", {"DrvConfig", "7"}, true},
        {"Tvcf7360.dat -x DrvConfig /y 0 -", {"DrvConfig", "0"}, true},
        {"Tvcf7360.dat \"Drv\"Config \"0 1\"", {"DrvConfig", "0 1"}, true},
        {"Tvcf7360.dat \"-quoted flag\" DrvConfig 0", {"DrvConfig", "0"}, true},
        {"Tvcf7360.dat \"\" DrvConfig", {"", "DrvConfig"}, false},
        {"Tvcf7360.dat a b c d e f g h i j k", {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Words(c.line), c.words);
        CommandWords words;
        SplitWords(SkipProgramName(c.line), words);
        EXPECT_EQ(IsSettingsCommand(words), c.settings);
    }
}

// The rest of the cut word must be swallowed and not come back as a word of its own, hence exactly
// two words.
TEST(CommandWordsTest, CutsAnOverlongWordAndKeepsTheNext) {
    const std::string line = "Tvcf7360.dat " + std::string(1000, 'x') + " DrvConfig";
    const std::vector<std::string> words = Words(line.c_str());
    // Stops the test here on a wrong count, as the lines below index the vector.
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], std::string(kWordChars - 1, 'x'));
    EXPECT_EQ(words[1], "DrvConfig");
}

TEST(AdjustLimitTest, IsTransferLengthTimesTransfersInFlight) {
    // One entry per BufSize, 0 to 7. A larger kMaxBufSize needs more entries, or the loop reads
    // past the table.
    const int32_t expected[] = {2, 3, 4, 6, 9, 16, 30, 70};
    for (int32_t b = 0; b <= kMaxBufSize; ++b) {
        EXPECT_EQ(AdjustLimit(b), expected[b]) << "BufSize " << b;
    }
}

// Fills DriverConfig by position, so the order must follow the struct's fields; the two words
// without a control are fixed at 1.
DriverConfig Config(int32_t buf_size, int32_t play_on, int32_t play, int32_t rec_on, int32_t rec,
                    int32_t light) {
    return {1, buf_size, 1, play_on, play, rec_on, rec, light};
}

// The limit is that of the new position: at 0 it is 2, so 50 becomes 2 and -50 becomes -2. An
// adjustment that is switched off becomes 0. The position itself is first brought into 0 to 7, so
// 12 acts as 7 and -3 as 0.
TEST(PushPullTest, TrackBarMoveLimitsTheAdjustmentsForTheNewSize) {
    struct Case {
        const char* what;
        DriverConfig before;  // at BufSize 7
        int32_t new_position;
        int32_t play, rec;  // after the pull at the new position
    };
    // clang-format off
    const Case cases[] = {
        {"enabled 50 -> 2",        Config(7, 1, 50, 1, 50, 0),   0, 2, 2},
        {"enabled -50 -> -2",      Config(7, 1, -50, 1, -50, 0), 0, -2, -2},
        {"disabled -> 0",          Config(7, 0, 50, 0, -50, 0),  0, 0, 0},
        {"one of each",            Config(7, 1, 50, 0, 50, 0),   5, 16, 0},
        {"within the limit stays", Config(7, 1, -9, 1, 9, 0),    4, -9, 9},
        {"position past 7 -> 7",   Config(7, 1, 100, 1, -100, 0), 12, 70, -70},
        {"negative position -> 0", Config(7, 1, 5, 1, -5, 0),    -3, 2, -2},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverConfig config = c.before;
        ControlValues controls = PushValues(config);
        EXPECT_EQ(controls.track_position, 7);
        controls.track_position = c.new_position;
        PullValues(controls, config);
        EXPECT_EQ(config.BufSize, c.new_position < 0 ? 0 : c.new_position > 7 ? 7 : c.new_position);
        EXPECT_EQ(config.PlayAdjust, c.play);
        EXPECT_EQ(config.RecAdjust, c.rec);
        // The next push writes the same values back.
        const ControlValues again = PushValues(config);
        EXPECT_EQ(again.play_adjust, c.play);
        EXPECT_EQ(again.rec_adjust, c.rec);
    }
}

TEST(PushPullTest, PushLimitsWhatTheDriverSentAndCarriesTheRest) {
    // BufSize 2 has the limit 4, so -30 becomes -4; recording is off, so 25 becomes 0; the
    // non-zero 5 shows as light_load 1.
    DriverConfig config = {0, 2, 0, 1, -30, 0, 25, 5};
    const ControlValues controls = PushValues(config);
    EXPECT_EQ(controls.track_position, 2);
    EXPECT_EQ(controls.play_on, 1);
    EXPECT_EQ(controls.play_adjust, -4);
    EXPECT_EQ(controls.rec_on, 0);
    EXPECT_EQ(controls.rec_adjust, 0);
    EXPECT_EQ(controls.light_load, 1);
    // The push also writes the limited values back into the config, not just into the controls.
    EXPECT_EQ(config.PlayAdjust, -4);
    EXPECT_EQ(config.RecAdjust, 0);

    ControlValues changed = controls;
    changed.light_load = 0;
    PullValues(changed, config);
    // Words the dialog has no control for keep what the driver sent.
    EXPECT_EQ(config.Option0, 0);
    EXPECT_EQ(config.Option2, 0);
    EXPECT_EQ(config.MidiInLite, 0);
}

// The strongest answer wins in either order, and 3 counts like 2. With no answer at all the
// message is CannotOpen, yet the outcome is 0 as after a success, so the outcome alone cannot tell
// the two apart.
TEST(ApplyMarksTest, PowerCycleOutranksInUse) {
    struct Case {
        std::vector<int32_t> answers;
        ApplyMessage message;
        int outcome;
    };
    // clang-format off
    const Case cases[] = {
        {{},     ApplyMessage::CannotOpen, 0},
        {{0},    ApplyMessage::None,       0},
        {{0, 0}, ApplyMessage::None,       0},
        {{1},    ApplyMessage::InUse,      1},
        {{2},    ApplyMessage::PowerCycle, 2},
        {{3},    ApplyMessage::PowerCycle, 2},
        {{1, 2}, ApplyMessage::PowerCycle, 2},
        {{2, 1}, ApplyMessage::PowerCycle, 2},
        {{0, 1}, ApplyMessage::InUse,      1},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Fresh for each row, because answers add up in the object.
        ApplyMarks marks;
        std::string trace;
        for (int32_t result : c.answers) {
            marks.Answered(result);
            trace += std::to_string(result) + " ";
        }
        SCOPED_TRACE(trace);
        EXPECT_EQ(marks.Message(), c.message);
        EXPECT_EQ(marks.Outcome(), c.outcome);
    }
}

}  // namespace
}  // namespace settings
