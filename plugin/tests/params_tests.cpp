// The parameters: the gain's text forms, linear smoothing at the host rates,
// integer clamping and steps, the host ids, the saved state's "params"
// applied and written, and the skin names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "plugin/gain.h"
#include "plugin/params.h"
#include "plugin/skin/layout.h"

namespace {

namespace fw = kwo_plugin::framework;
namespace gain = kwo_plugin::gain;
namespace state = kwo_plugin::state;
using kwo_plugin::skin::layout::skin_mode_from_name;
using kwo_plugin::skin::layout::SkinMode;
using state::NoValue;
using state::ParamValue;

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// The sign belongs to the rounded text, not to the input: 0.04 and -0.04 both round to zero and
// show none, while -0.05 rounds to -0.1 and keeps its minus.
TEST(GainText, ValueToText) {
    struct Case {
        float db;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {3.5f, "+3.5"}, {3.0f, "+3.0"}, {-6.5f, "-6.5"}, {12.0f, "+12.0"}, {-12.0f, "-12.0"},
        {0.0f, "0.0"}, {-0.0f, "0.0"}, {0.04f, "0.0"}, {-0.04f, "0.0"},
        {0.05f, "+0.1"},  // 0.05f lies just above 0.05
        {-0.05f, "-0.1"}, {0.25f, "+0.2"} /* a tie rounds to even */, {1.96f, "+2.0"},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(gain::level_text(c.db), c.text) << c.db;
}

// Blanks around the text and any run of "dB" at its end are dropped, and the rest must be one
// plain decimal number. "-2dBdB" passes, but "-2dB dB" leaves a unit and a blank behind the number
// and is refused. The unit is case-sensitive, and a number too large for a float, such as 1e40, is
// refused too.
TEST(GainText, TextToValue) {
    struct Case {
        const char* text;
        // An empty optional means that the text is refused, which differs from reading a zero.
        std::optional<float> db;
    };
    // clang-format off
    const Case cases[] = {
        {"3", 3.0f}, {"+3 dB", 3.0f}, {"3.5 dB", 3.5f}, {"-6.5dB", -6.5f}, {" 0 dB ", 0.0f},
        {" -2dBdB ", -2.0f}, {"4dBdB", 4.0f}, {"+2.5 dB", 2.5f}, {"+12", 12.0f}, {"1e1", 10.0f},
        {".5", 0.5f}, {"\t-1\n", -1.0f},
        {"100", 100.0f},  // the parameter clamps, not the reader
        {"3 db", std::nullopt}, {"3 DB", std::nullopt}, {"dB", std::nullopt}, {"", std::nullopt},
        {"   ", std::nullopt}, {"abc", std::nullopt}, {"+-3", std::nullopt}, {"++3", std::nullopt},
        {"3 dB x", std::nullopt}, {"dB 3", std::nullopt}, {"-2dB dB", std::nullopt},
        {"inf", std::nullopt}, {"nan", std::nullopt}, {"1e40", std::nullopt}, {"0x10", std::nullopt},
        {"3,5", std::nullopt}, {"infinity", std::nullopt}, {"-inf dB", std::nullopt}, {"NaN", std::nullopt},
        {"-nan", std::nullopt}, {"0x1p3", std::nullopt}, {"1e", std::nullopt}, {"3.", 3.0f},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(gain::level_from_text(c.text), c.db) << '"' << c.text << '"';
}

TEST(GainParam, Definition) {
    fw::FloatParam p = gain::level_param("input", "Input");
    EXPECT_EQ(p.id(), "input");
    EXPECT_EQ(p.spec().name, "Input");
    EXPECT_EQ(p.spec().min, -12.0f);
    EXPECT_EQ(p.spec().max, 12.0f);
    EXPECT_EQ(p.value(), 0.0f);
    // The range is linear, so 0 dB lies at (0 + 12) / 24 = 0.5.
    EXPECT_EQ(p.normalized(), 0.5);
    EXPECT_EQ(p.text_with_unit(3.0f), "+3.0 dB");
    EXPECT_EQ(p.text_with_unit(-0.01f), "0.0 dB");
    // Parsing through the parameter adds the clamp that level_from_text leaves out: 100 reads as
    // 100 there and becomes 12 here. Text the reader refuses stays refused and is not turned into
    // a default.
    EXPECT_EQ(p.parse("100 dB"), 12.0f);
    EXPECT_EQ(p.parse("-13"), -12.0f);
    EXPECT_EQ(p.parse("3 db"), std::nullopt);
    // -12 + 0.75 × 24 = 6.
    EXPECT_EQ(p.from_normalized(0.75), 6.0f);
    EXPECT_EQ(p.to_normalized(-12.0f), 0.0);
}

TEST(FloatParam, SetValueClampsAndIgnoresNonFinite) {
    fw::FloatParam p = gain::level_param("output", "Output");
    struct Case {
        float set;
        float expect;
    };
    // Each case sets on top of the previous value: a non-finite value leaves 5.
    const Case cases[] = {{5.0f, 5.0f}, {NaN, 5.0f},    {INF, 5.0f},
                          {-INF, 5.0f}, {13.0f, 12.0f}, {-40.0f, -12.0f}};
    for (const Case& c : cases) {
        p.set_value(c.set);
        EXPECT_EQ(p.value(), c.expect) << c.set;
    }
    // The value is -12 at this point, left by the clamped -40 of the last case.
    p.set_normalized(NaN);
    EXPECT_EQ(p.value(), -12.0f);
    // Normalized values run from 0 to 1, so 2.0 is held at the upper end.
    p.set_normalized(2.0);
    EXPECT_EQ(p.value(), 12.0f);
}

// ---- smoothing ----

TEST(Smoothing, TwentyMillisecondsAtHostRates) {
    struct Case {
        double rate;
        uint32_t samples;
    };
    // The length is the rate times 0.02 s, for example 44100 × 0.02 = 882 samples.
    const Case cases[] = {{44'100, 882}, {48'000, 960}, {96'000, 1920}, {22'050, 441}};
    for (const Case& c : cases) {
        fw::FloatParam p = gain::level_param("input", "Input");
        // The value is set before activate, which is why the smoother can start on it. A value set
        // after activation is approached by a ramp instead.
        p.set_value(-3.0f);
        p.activate(c.rate);
        EXPECT_EQ(p.smoother().current(), -3.0f);  // activation jumps, no ramp
        EXPECT_EQ(p.smoother().length(), c.samples);
        p.set_value(7.3f);
        // Starts the block after the value has changed and before the first next(), the order in
        // which the ramp towards 7.3 is expected to begin.
        p.begin_block();
        float last = -3.0f;
        // Runs one sample short of the length. Every value here must rise and stay below the
        // target; at 882 samples a step is about 10.3 / 882 = 0.0117.
        for (uint32_t i = 1; i < c.samples; ++i) {
            float v = p.next();
            ASSERT_GT(v, last) << c.rate << " sample " << i;
            ASSERT_LT(v, 7.3f) << c.rate << " sample " << i;
            last = v;
        }
        // The comparison is exact on purpose: adding up rounded steps can miss 7.3 by a last bit,
        // so the final step has to land on the target itself.
        EXPECT_EQ(p.next(), 7.3f) << c.rate;  // exactly the target at the last step
        EXPECT_EQ(p.next(), 7.3f);
        EXPECT_EQ(p.smoother().steps_left(), 0u);
    }
}

TEST(Smoothing, SkipMatchesSteppingAndRetargetsMidRamp) {
    fw::Smoother stepped, skipped;
    for (fw::Smoother* s : {&stepped, &skipped}) {
        // 48000 × 0.02 gives a ramp of 960 steps, here from -12 to 12.
        s->set_length(48'000, 20);
        s->reset(-12);
        s->set_target(12);
    }
    for (int i = 0; i < 300; ++i) stepped.next();
    skipped.skip(300);
    // Skipping must give the very same float as stepping, not just a close one, so that both ways
    // can be mixed. After 300 of 960 steps the ramp is near -12 + 24 × 300 / 960 = -4.5, with 660
    // steps left.
    EXPECT_EQ(skipped.current(), stepped.current());
    EXPECT_EQ(skipped.steps_left(), 660u);

    // A new target mid-ramp: the whole length again from where it is.
    skipped.set_target(0);
    EXPECT_EQ(skipped.steps_left(), 960u);
    // One step before the end the ramp must not have arrived yet; the single skip that follows
    // finishes it.
    skipped.skip(959);
    EXPECT_NE(skipped.current(), 0.0f);
    skipped.skip(1);
    EXPECT_EQ(skipped.current(), 0.0f);
    // Skipping far more steps than are left stops at the target and does not run past it.
    skipped.skip(5000);
    EXPECT_EQ(skipped.current(), 0.0f);

    // The same target again does not restart the ramp.
    stepped.set_target(12);
    // Still the 660 steps left after the first 300: repeating the target changes nothing, so a
    // host may send the same value again in mid-ramp.
    EXPECT_EQ(stepped.steps_left(), 660u);
}

TEST(Smoothing, NoLengthTakesTargetsAtOnce) {
    // A zero, negative or NaN rate, or a time of zero, gives no usable length. The smoother then
    // has length 0 and no ramp to divide into steps.
    const std::pair<double, float> cases[] = {{0, 20}, {-1, 20}, {NaN, 20}, {48'000, 0}};
    for (auto [rate, ms] : cases) {
        fw::Smoother s;
        s.set_length(rate, ms);
        EXPECT_EQ(s.length(), 0u) << rate << " " << ms;
        s.set_target(5);
        // The target is taken inside set_target itself, before any next().
        EXPECT_EQ(s.current(), 5.0f);
        EXPECT_EQ(s.next(), 5.0f);
    }
}

// ---- integer parameters ----

TEST(IntParam, ClampsStepsAndText) {
    fw::ParamSet set;
    // A reference into the set, so the checks work on the parameter as the set defines it, with
    // its default of 64.
    fw::IntParam& p = set.pad_x;
    EXPECT_EQ(p.value(), 64);
    // Counts the steps between values, not the values: 0 to 127 are 128 values and 127 steps.
    EXPECT_EQ(p.step_count(), 127u);
    struct Case {
        int64_t set;
        int32_t expect;
    };
    // The values of 2^40 do not fit in 32 bits, so the clamp has to come before the narrowing.
    // Cutting 2^40 to its low 32 bits first would give 0 where 127 is expected.
    const Case cases[] = {
        {0, 0}, {127, 127}, {128, 127}, {-1, 0}, {int64_t(1) << 40, 127}, {-(int64_t(1) << 40), 0}};
    for (const Case& c : cases) {
        p.set_value(c.set);
        EXPECT_EQ(p.value(), c.expect) << c.set;
    }
    // Normalized values go to the nearest step.
    const std::pair<double, int32_t> norm[] = {{0.0, 0},         {1.0, 127}, {0.5, 64} /* 63.5 rounds up */,
                                               {63.4 / 127, 63}, {-1, 0},    {2, 127},
                                               {NaN, 0},         {INF, 127}};
    // Unlike set_value on a float parameter, this conversion has no old value to keep, so NaN has
    // to give some step, and it gives 0.
    for (auto [n, v] : norm) EXPECT_EQ(p.from_normalized(n), v) << n;
    EXPECT_EQ(p.to_normalized(127), 1.0);

    // Reading text back allows blanks and one sign. Whole numbers outside the range are clamped
    // even when too long for 64 bits, while "4.5" is refused, not rounded.
    EXPECT_EQ(p.text(42), "42");
    // clang-format off
    const std::pair<const char*, std::optional<int32_t>> texts[] = {
        {"42", 42}, {" +7 ", 7}, {"200", 127}, {"-5", 0}, {"99999999999999999999", 127},
        {"-99999999999999999999", 0}, {"4.5", std::nullopt}, {"", std::nullopt},
        {"x", std::nullopt}, {"+-1", std::nullopt},
    };
    // clang-format on
    for (auto [text, v] : texts) EXPECT_EQ(p.parse(text), v) << text;
}

// ---- the set ----

TEST(ParamSet, ListInHostOrderWithDefaults) {
    fw::ParamSet set;
    // The rows are compared by position, so the order of the table is part of the test. The value
    // is a double so that one column serves both float and integer parameters.
    struct Row {
        const char* id;
        const char* name;
        bool is_float;
        double value;
    };
    // clang-format off
    const Row rows[] = {
        {"input", "Input", true, 0}, {"output", "Output", true, 0},
        {"c1", "C1", false, 0}, {"c2", "C2", false, 0},
        {"pad_x", "Pad X", false, 64}, {"pad_y", "Pad Y", false, 64}, {"beam", "Beam", false, 0},
    };
    // clang-format on
    auto list = set.list();
    // Stops the test on a different count, as the loop below would otherwise read past the end of
    // the rows.
    ASSERT_EQ(list.size(), std::size(rows));
    for (size_t i = 0; i < list.size(); ++i) {
        const Row& r = rows[i];
        EXPECT_EQ(std::holds_alternative<fw::FloatParam*>(list[i]), r.is_float) << r.id;
        std::visit(
            [&](auto* p) {
                EXPECT_EQ(p->id(), r.id);
                EXPECT_EQ(p->spec().name, r.name);
                EXPECT_EQ(double(p->value()), r.value) << r.id;
                // The list holds pointers to either parameter type. This branch is compiled only
                // for the integer ones, which all share the range 0 to 127.
                if constexpr (std::is_same_v<decltype(p), fw::IntParam*>) {
                    EXPECT_EQ(p->spec().min, 0);
                    EXPECT_EQ(p->spec().max, 127);
                }
            },
            list[i]);
    }
}

TEST(ParamSet, HostIdsArePinnedAndDistinct) {
    // These numbers are stored in hosts' projects; a change here breaks them.
    // Worked out apart from the code (FNV-1a in Python, bit 31 cleared).
    // clang-format off
    const std::pair<const char*, uint32_t> pinned[] = {
        {"input", 0x79D86F7Bu}, {"output", 0x79A94F04u}, {"c1", 0x0829DFD9u},
        {"c2", 0x0529DB20u}, {"pad_x", 0x23B09375u}, {"pad_y", 0x22B091E2u},
        {"beam", 0x275279FAu},
    };
    // clang-format on
    fw::ParamSet set;
    std::vector<uint32_t> seen;
    for (auto [id, host_id] : pinned) {
        // The number is checked twice, from the free function and from the parameter itself, so
        // the two cannot drift apart.
        EXPECT_EQ(fw::host_id_of(id), host_id) << id;
        auto p = set.find(std::string_view(id));
        ASSERT_TRUE(p) << id;
        uint32_t got = std::visit([](auto* q) { return q->host_id(); }, *p);
        EXPECT_EQ(got, host_id) << id;
        // Holds exactly when bit 31 is clear.
        EXPECT_LT(got, 0x80000000u) << id;
        // Compares with every number seen so far, because two equal ones would make the search by
        // number ambiguous.
        for (uint32_t s : seen) EXPECT_NE(s, got) << id;
        seen.push_back(got);
        auto by_host = set.find(got);
        ASSERT_TRUE(by_host);
        // Both searches must return the same pointer, not merely a parameter with equal contents.
        EXPECT_EQ(*by_host, *p);
    }
    // FNV-1a's published value for "a" (0xE40C292C) with bit 31 cleared.
    EXPECT_EQ(fw::host_id_of("a"), 0x640C292Cu);
    EXPECT_FALSE(set.find(std::string_view("gain")));
    EXPECT_FALSE(set.find(uint32_t{0}));
}

TEST(ParamSet, AppliesStoredParams) {
    struct Case {
        const char* what;
        // Each entry may be a float, an integer or no value, whatever the parameter's own type is.
        // Ids match exactly, so "Input" does not reach "input".
        std::map<std::string, ParamValue> params;
        float input, output;
        int32_t c1, pad_x, beam;
    };
    // Start: input -3, output 4.5, c1 10, pad_x 70, beam 5.
    // clang-format off
    const Case cases[] = {
        {"nothing", {}, -3, 4.5f, 10, 70, 5},
        {"each kind as stored", {{"input", 2.5f}, {"c1", int32_t{99}}}, 2.5f, 4.5f, 99, 70, 5},
        {"an integer for a float", {{"output", int32_t{-7}}}, -3, -7, 10, 70, 5},
        {"a float for an integer rounds half away",
         {{"c1", 2.5f}, {"pad_x", 3.49f}, {"beam", -0.5f}}, -3, 4.5f, 3, 3, 0},
        {"clamped", {{"input", 40.0f}, {"output", int32_t{-100}}, {"c1", int32_t{128}},
                     {"pad_x", -3.0f}, {"beam", 1e30f}}, 12, -12, 127, 0, 127},
        {"null and non-finite leave the value",
         {{"input", NoValue{}}, {"output", NaN}, {"c1", NoValue{}}, {"pad_x", INF}, {"beam", NaN}},
         -3, 4.5f, 10, 70, 5},
        {"unknown ids ignored", {{"gain", 1.0f}, {"Input", 1.0f}, {"c3", int32_t{1}}}, -3, 4.5f, 10, 70, 5},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A new set for each case, so nothing applied by one case carries over to the next.
        fw::ParamSet set;
        set.input.set_value(-3);
        set.output.set_value(4.5f);
        set.c1.set_value(10);
        set.pad_x.set_value(70);
        set.beam.set_value(5);
        // Rounding comes before the clamp: 2.5 becomes 3 and 3.49 becomes 3, while -0.5 rounds
        // away from zero to -1 and is then held at 0. An integer for a float is converted, so -7
        // sets -7.0.
        set.apply(c.params);
        EXPECT_EQ(set.input.value(), c.input) << c.what;
        EXPECT_EQ(set.output.value(), c.output) << c.what;
        EXPECT_EQ(set.c1.value(), c.c1) << c.what;
        EXPECT_EQ(set.pad_x.value(), c.pad_x) << c.what;
        EXPECT_EQ(set.beam.value(), c.beam) << c.what;
        // No case names c2 or pad_y, so both must keep their defaults whatever else is applied.
        EXPECT_EQ(set.c2.value(), 0) << c.what;
        EXPECT_EQ(set.pad_y.value(), 64) << c.what;
    }
}

TEST(ParamSet, StateRoundTripsThroughTheDocument) {
    fw::ParamSet set;
    set.input.set_value(-3.5f);
    // 0.1f has no exact binary form, so it shows whether the written text keeps enough digits to
    // read back as the same float.
    set.output.set_value(0.1f);
    set.pad_y.set_value(1);
    const std::map<std::string, ParamValue> expect = {
        {"beam", int32_t{0}}, {"c1", int32_t{0}},     {"c2", int32_t{0}},   {"input", -3.5f},
        {"output", 0.1f},     {"pad_x", int32_t{64}}, {"pad_y", int32_t{1}}};
    // All seven parameters are written, also those still at their defaults, and each keeps its own
    // kind.
    EXPECT_EQ(set.to_state(), expect);

    state::Document doc{.version = "0.1.10", .params = set.to_state(), .fields = {}};
    std::string text = state::write_document(doc);
    // The kind is written beside the number as "f32" or "i32", so reading does not have to guess
    // it from the digits.
    EXPECT_NE(text.find(R"("input":{"f32":-3.5})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("pad_y":{"i32":1})"), std::string::npos) << text;
    auto read = state::read_document(text);
    ASSERT_TRUE(read) << read.error().display();
    fw::ParamSet other;
    other.apply(read->params);
    // The second set starts from defaults, so the values -3.5, 0.1 and 1 can only have come
    // through the text.
    EXPECT_EQ(other.to_state(), expect);
}

// ---- skin names ----

TEST(SkinName, FromName) {
    // clang-format off
    const std::pair<const char*, std::optional<SkinMode>> cases[] = {
        {"hd", SkinMode::Hd}, {"HD", SkinMode::Hd}, {" hd-qforma\n", SkinMode::Hd},
        {"Hd-QForma", SkinMode::Hd}, {"lcd", SkinMode::Lcd}, {"LCD", SkinMode::Lcd},
        {"original", SkinMode::Lcd}, {"\tOriginal-NQ ", SkinMode::Lcd},
        {"", std::nullopt}, {"  ", std::nullopt}, {"h d", std::nullopt},
        {"hd-nq", std::nullopt}, {"originals", std::nullopt}, {"\"hd\"", std::nullopt},
        {"lcd\x80", std::nullopt},
    };
    // clang-format on
    for (auto [name, mode] : cases) EXPECT_EQ(skin_mode_from_name(name), mode) << '"' << name << '"';
}

}  // namespace
