// The DSP device's two engines: the engine switch through the state image,
// the canonical portable record, and the per-engine frame steps.
#include <gtest/gtest.h>

#include <random>

#include "machine/dsp.h"
#include "machine/tests/dsp_program.h"

#if defined(KWO_MACHINE_PORTABLE_ZOA) && defined(KWO_MACHINE_NATIVE_ZOA)

namespace machine {
namespace {

using test::load_slot;

Dsp make_dsp(bool portable) { return Dsp::with_chip(dsp::Chip::power_on(portable), 0, {}, {}); }

// Runs one audio frame the way the board's audio-frame step does.
dsp::FrameOutput run_frame(Dsp& d) {
    dsp::FrameOutput out = d.frame_program();
    d.frame_inputs();
    std::array<int32_t, 8> first, last;
    std::copy(out.begin(), out.begin() + 8, first.begin());
    std::copy(out.begin() + 8, out.end(), last.begin());
    d.frame_outputs(first, last);
    return out;
}

// A seeded random program for both cores, with ERAM traffic and jumps, and
// a random configuration; the same seed gives the same device on either engine.
void load_random(Dsp& d, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t core = 0; core < 2; ++core)
        for (uint32_t slot = 0; slot < 768; ++slot) {
            uint32_t w = rng() & 0x0FFFFFFF;
            if (rng() % 4 == 0) w = 0;  // runs of empty slots
            load_slot(d, core, slot, w);
        }
    // Both cores run (byte 4 bits 6-7 set, byte 2 bits 0 and 6 clear, no
    // inhibit in byte 5); host mode stays 0; the rest is random.
    const uint8_t masks[6][2] = {{0, 0}, {0xFF, 0}, {0xBE, 0}, {0x7C, 0}, {0x3F, 0xC0}, {0x9F, 0}};
    for (uint32_t byte = 1; byte < 6; ++byte)
        d.host_write(test::HOST_PORT + 0x2000 + byte, uint8_t((rng() & masks[byte][0]) | masks[byte][1]));
}

void feed(Dsp& d, std::mt19937& rng) {
    const bool negative = d.frames & 1;
    d.push_input(int32_t(negative ? rng() | 0x80000000u : rng() & 0x7FFFFFFF));
    for (int i = 1; i < 8; ++i) d.push_input(int32_t(rng()));
    d.push_ext_audio(uint64_t(rng()) << 32 | rng());
}

// Core 0 sets IRQ1 and its DINT bit from the sign of its input, so an input
// whose sign alternates from frame to frame makes the DINT line pulse.
void load_dint_pulser(Dsp& d, uint32_t) {
    load_slot(d, 0, 0, test::zoa_word(9, 33, 64, 1));
    load_slot(d, 0, 3, test::zoa_word(13, 0x45));
    load_slot(d, 0, 4, test::zoa_word(13, 0xC4));
    load_slot(d, 0, 1000, 0);  // the tail clocks' read-back adds nothing
    d.host_write(test::HOST_PORT + 0x2004, 0xC0);
}

struct SwitchCase {
    const char* name;
    void (*load)(Dsp&, uint32_t);
    uint32_t seed;
};

TEST(DspEngines, SwitchingEveryKFramesEqualsNeverSwitching) {
    constexpr int FRAMES = 30;
    const SwitchCase cases[] = {
        {"random 1", load_random, 1},
        {"random 2", load_random, 2},
        {"random 5", load_random, 5},
        {"DINT pulses", load_dint_pulser, 0},
    };
    for (const SwitchCase& c : cases) {
        const uint32_t seed = c.seed;
        for (bool start_portable : {false, true}) {
            SCOPED_TRACE(c.name);
            Dsp reference = make_dsp(start_portable);
            c.load(reference, seed);
            std::mt19937 feed_rng(seed * 77);
            std::vector<dsp::FrameOutput> expected;
            bool sound = false;
            for (int f = 0; f < FRAMES; ++f) {
                feed(reference, feed_rng);
                expected.push_back(run_frame(reference));
                for (int32_t v : expected.back()) sound |= v != 0;
            }
            if (c.load == load_random)
                ASSERT_TRUE(sound);  // the program does produce output
            else
                ASSERT_GT(reference.dint_falling_edges, 10u);
            for (int k : {1, 4, 7}) {
                SCOPED_TRACE(testing::Message()
                             << "seed " << seed << " portable first " << start_portable << " k " << k);
                Dsp d = make_dsp(start_portable);
                c.load(d, seed);
                std::mt19937 rng(seed * 77);
                for (int f = 0; f < FRAMES; ++f) {
                    if (f > 0 && f % k == 0) {
                        ASSERT_TRUE(d.set_engine(!d.chip.is_portable()));
                    }
                    feed(d, rng);
                    ASSERT_EQ(run_frame(d), expected[f]) << "frame " << f;
                }
                EXPECT_EQ(d.chip.export_image(), reference.chip.export_image());
                EXPECT_EQ(d.dint_edges, reference.dint_edges);
                EXPECT_EQ(d.dint_falling_edges, reference.dint_falling_edges);
                EXPECT_EQ(d.frames, reference.frames);
            }
        }
    }
}

TEST(DspEngines, SwitchMovesTheWholeState) {
    Dsp d = make_dsp(false);
    load_random(d, 11);
    std::mt19937 rng(5);
    for (int f = 0; f < 5; ++f) {
        feed(d, rng);
        run_frame(d);
    }
    const auto image = d.chip.export_image();
    ASSERT_TRUE(d.set_engine(true));
    EXPECT_TRUE(d.chip.is_portable());
    EXPECT_TRUE(d.chip.portable_record()->external_clock);
    EXPECT_EQ(d.chip.export_image(), image);
    ASSERT_TRUE(d.set_engine(false));
    EXPECT_FALSE(d.chip.is_portable());
    EXPECT_EQ(d.chip.export_image(), image);
    // The canonical record of the native engine holds the same state.
    EXPECT_EQ(d.chip.canonical()->export_image(), image);
    // Rings and counters stay with the device.
    EXPECT_EQ(d.frames, 5u);
    EXPECT_EQ(d.ext_audio_on, true);
}

TEST(DspEngines, SetEngineToTheRunningEngineDoesNothing) {
    Dsp portable = make_dsp(true);
    const auto* record = portable.chip.portable_record();
    ASSERT_TRUE(portable.set_engine(true));
    EXPECT_EQ(portable.chip.portable_record(), record);
    Dsp native = make_dsp(false);
    ASSERT_TRUE(native.set_engine(false));
    EXPECT_FALSE(native.chip.is_portable());
}

TEST(DspEngines, RefusedImageLeavesTheDeviceUnchanged) {
    // The portable engine logs every DINT edge; the native chip takes at most
    // eight, so a record holding nine cannot move over.
    Dsp d = make_dsp(true);
    load_random(d, 4);
    d.push_input(0x1234);
    auto* record = d.chip.portable_record();
    for (uint16_t i = 0; i < 9; ++i) record->dint_log.push_back({i, uint8_t(i & 1), uint8_t(~i & 1)});
    const auto before = d.chip.export_image();
    for (bool restore : {false, true}) {
        auto status = restore ? d.after_load() : d.set_engine(false);
        ASSERT_FALSE(status);
        EXPECT_NE(status.error().display().find("refused the state image"), std::string::npos)
            << status.error().display();
        EXPECT_TRUE(d.chip.is_portable());
        EXPECT_EQ(d.chip.portable_record(), record);
        EXPECT_EQ(d.chip.export_image(), before);
        EXPECT_EQ(d.input.size(), 1u);
    }
    // Drained, the same record moves over.
    record->dint_log.clear();
    EXPECT_TRUE(d.after_load());
    EXPECT_FALSE(d.chip.is_portable());
}

TEST(DspEngines, BrokenImagesAreRefusedByEitherEngine) {
    const auto good = dsp::Chip::power_on(true).export_image();
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        const char* native_text;
        const char* portable_text;
    };
    auto with = [&](size_t at, uint8_t byte) {
        auto image = good;
        image[at] = byte;
        return image;
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
    const Case cases[] = {
        {"short", cut(4), "BadImage(3)", "refused"},
        {"version", with(0, 2), "BadImage(1)", "refused"},
        {"address bits", with(4, 18), "BadImage(2)", "refused"},
        {"truncated", cut(good.size() - 1), "BadImage(4)", "refused"},
    };
    for (const Case& c : cases) {
        for (bool portable : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (portable ? " portable" : " native"));
            auto chip = dsp::Chip::from_image(portable, c.image);
            ASSERT_FALSE(chip);
            const std::string text = chip.error().display();
            EXPECT_NE(text.find(portable ? c.portable_text : c.native_text), std::string::npos) << text;
        }
    }
    EXPECT_TRUE(dsp::Chip::from_image(false, good));
    EXPECT_TRUE(dsp::Chip::from_image(true, good));
}

TEST(DspEngines, AfterLoadRunsTheNativeEngineWithItsClockOn) {
    auto record = zoa_dsp::zoa::Zoa::create();
    record->external_clock = false;  // as a decoded record may hold
    Dsp d = Dsp::with_chip(dsp::Chip::from_portable(std::move(record)), 42, {1, 2}, {3});
    ASSERT_TRUE(d.after_load());
    EXPECT_FALSE(d.chip.is_portable());
    EXPECT_TRUE(d.chip.canonical()->external_clock);
    EXPECT_EQ(d.frames, 42u);
    EXPECT_EQ(d.input, (std::deque<int32_t>{1, 2}));
    EXPECT_EQ(d.output, (std::deque<int32_t>{3}));
}

TEST(DspEngines, ShiftConventionsOnEitherEngine) {
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "native");
        Dsp d = make_dsp(portable);
        d.push_input(int32_t(0x80000100));
        for (int i = 1; i < 8; ++i) d.push_input(i << 8);
        d.ext_audio_on = true;  // with an empty host ring
        d.chip.write_gram(7, 17);
        d.chip.write_gram(7, 19);
        d.frame_inputs();
        // The ring step moved every word one slot on.
        EXPECT_EQ(uint32_t(d.chip.read_gram(33)), 0xFF800001u);
        for (unsigned i = 1; i < 8; ++i) EXPECT_EQ(d.chip.read_gram(33 + 2 * i), int32_t(i));
        EXPECT_EQ(d.chip.read_gram(17), 0);
        EXPECT_EQ(d.chip.read_gram(19), 0);
        d.chip.write_gram(0x00800001, 160);
        d.chip.write_gram(-1, 158);
        dsp::FrameOutput out = d.frame_program();
        EXPECT_EQ(uint32_t(out[0]), 0x80000100u);
        EXPECT_EQ(uint32_t(out[15]), 0xFFFFFF00u);
        // Every output from its own slot: 0-7 from 160, 162, ... 174, 8-15
        // from 144, 146, ... 158.
        for (unsigned i = 0; i < 8; ++i) {
            d.chip.write_gram(int32_t(0x100 + i), 160 + 2 * i);
            d.chip.write_gram(int32_t(0x200 + i), 144 + 2 * i);
        }
        out = d.frame_program();
        for (unsigned i = 0; i < 8; ++i) {
            EXPECT_EQ(out[i], int32_t(0x100 + i) << 8) << "output " << i;
            EXPECT_EQ(out[8 + i], int32_t(0x200 + i) << 8) << "output " << 8 + i;
        }
    }
}

TEST(DspEngines, DrainedEdgesAreCounted) {
    Dsp d = make_dsp(true);
    d.chip.portable_record()->dint_log = {{10, 2, 3}, {20, 3, 2}};
    d.frame_outputs({}, {});
    EXPECT_EQ(d.dint_edges, 2u);
    EXPECT_EQ(d.dint_falling_edges, 1u);
    EXPECT_TRUE(d.chip.portable_record()->dint_log.empty());
}

TEST(DspEngines, CostReportsTheNativeFiguresOnlyForTheNativeEngine) {
    Dsp d = make_dsp(false);
    run_frame(d);
    auto native = d.cost();
    EXPECT_TRUE(native.native_stats);
    EXPECT_TRUE(native.gate_report);
    EXPECT_EQ(native.frames, 1u);
    ASSERT_TRUE(d.set_engine(true));
    auto portable = d.cost();
    EXPECT_FALSE(portable.native_stats);
    EXPECT_FALSE(portable.gate_report);
    EXPECT_EQ(portable.frames, 1u);
    EXPECT_EQ(portable.dsp_time, d.dsp_time);
}

}  // namespace
}  // namespace machine

#endif
