// The test OS's ZOA program on the board's DSP device, without the guest: the
// device gets the very host-port stores that the guest's DSP module makes, and
// its frames are checked sample by sample against the phase model of the
// program, on both ZOA engines.
#include "engine/testos/guest/dsp_program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "machine/dsp.h"

namespace {

// The host port's physical address (the guest stores through P2 0xB0000000).
constexpr uint32_t HOST_PORT = 0x10000000;
constexpr double FULL_SCALE = 2147483648.0;
// -120 dBFS.
constexpr double SILENCE = 1e-6;

using Pair = std::pair<int32_t, int32_t>;

int32_t sext24(uint32_t v) { return int32_t(v << 8) >> 8; }

// Output word of one voice whose phase is `phase`: the phase times 16 >> 6,
// as the 24-bit sample moved into the top of a 32-bit word.
int32_t voice_output(uint32_t phase) { return int32_t(uint32_t(sext24(phase) >> 2) << 8); }

class ProgramDsp {
  public:
    explicit ProgramDsp(bool portable)
        : dsp(machine::Dsp::with_chip(machine::dsp::Chip::power_on(portable), 0, {}, {})) {
        dsp_store stores[DSP_MAX_STORES];
        run(stores, dsp_load_stores(stores));
    }

    void voice(unsigned v, uint32_t inc, bool sounding) {
        dsp_store stores[DSP_MAX_STORES];
        run(stores, dsp_voice_stores(stores, v, inc, sounding));
    }

    // Host audio: left and right as 32-bit words.
    void host(int32_t left, int32_t right) {
        dsp.push_ext_audio(uint64_t(uint32_t(right)) << 32 | uint32_t(left));
    }

    // Runs audio frames as the board's audio-frame step does; outputs 0 and 1 of each.
    std::vector<Pair> frames(unsigned n) {
        std::vector<Pair> out;
        for (unsigned i = 0; i < n; ++i) {
            const machine::dsp::FrameOutput o = dsp.frame_program();
            dsp.frame_inputs();
            out.emplace_back(o[0], o[1]);
        }
        return out;
    }

    machine::Dsp dsp;

  private:
    void run(const dsp_store* stores, unsigned n) {
        ASSERT_LE(n, DSP_MAX_STORES);
        for (unsigned i = 0; i < n; ++i)
            for (uint32_t k = 0; k < stores[i].width; ++k)
                dsp.host_write(HOST_PORT + stores[i].offset + k, uint8_t(stores[i].value >> (8 * k)));
    }
};

double peak(const std::vector<Pair>& samples, size_t from = 0) {
    double p = 0;
    for (size_t i = from; i < samples.size(); ++i)
        p = std::max(
            {p, std::fabs(samples[i].first / FULL_SCALE), std::fabs(samples[i].second / FULL_SCALE)});
    return p;
}

class DspProgram : public testing::TestWithParam<bool> {};

// Increments that fill each of the four coefficient words in turn, and the
// pitches of the lowest, middle and highest notes the tests play.
TEST_P(DspProgram, AVoiceIsARisingSawtoothOfQuarterScaleAtItsIncrement) {
    const uint32_t cases[] = {1,
                              7,
                              0x1F8,
                              0x7E00,
                              0x3F8000,
                              DSP_MAX_INCREMENT,
                              0x2AAAAA,
                              dsp_note_increment(33, 0, 0),
                              dsp_note_increment(69, 0, 0),
                              dsp_note_increment(108, 0, 0)};
    for (uint32_t inc : cases) {
        SCOPED_TRACE(testing::Message() << "increment " << inc);
        ProgramDsp d(GetParam());
        d.frames(3);
        d.voice(1, inc, true);
        const unsigned n = 600;
        const auto out = d.frames(n);
        // The frame after the update already plays; its phase has advanced once.
        uint32_t phase = 0;
        unsigned wraps = 0;
        for (unsigned i = 0; i < n; ++i) {
            const uint32_t next = (phase + inc) & 0xFFFFFF;
            if (sext24(next) < sext24(phase)) ++wraps;
            phase = next;
            ASSERT_EQ(out[i].first, voice_output(phase)) << "frame " << i;
            ASSERT_EQ(out[i].second, out[i].first) << "frame " << i;
        }
        // Rising: the ramp falls back only at the wraps, at the rate of the increment.
        EXPECT_EQ(wraps, (uint64_t(n) * inc + 0x800000) >> 24);
        if (inc * uint64_t(n) >= 0x1000000) {
            EXPECT_NEAR(peak(out), 0.25, 0.001);
        }
    }
}

TEST_P(DspProgram, FourVoicesMixToBothOutputsAndAnOffVoiceIsSilentAtOnce) {
    ProgramDsp d(GetParam());
    uint32_t incs[4] = {dsp_note_increment(45, 0, 0), dsp_note_increment(57, 0, 0),
                        dsp_note_increment(81, 0, 0), dsp_note_increment(96, 0, 0)};
    for (unsigned v = 0; v < 4; ++v) d.voice(v, incs[v], true);
    uint32_t phase[4] = {};
    bool sounding[4] = {true, true, true, true};
    auto check = [&](const std::vector<Pair>& out) {
        for (size_t i = 0; i < out.size(); ++i) {
            int32_t want = 0;
            for (unsigned v = 0; v < 4; ++v) {
                phase[v] = (phase[v] + incs[v]) & 0xFFFFFF;
                if (sounding[v]) want += voice_output(phase[v]);
            }
            ASSERT_EQ(out[i].first, want) << "frame " << i;
            ASSERT_EQ(out[i].second, want) << "frame " << i;
        }
    };
    check(d.frames(400));
    // One voice off, then another retuned: the rest play on undisturbed.
    d.voice(2, incs[2], false);
    sounding[2] = false;
    check(d.frames(100));
    incs[0] = dsp_note_increment(60, 0, 0);
    d.voice(0, incs[0], true);
    check(d.frames(100));
    // All off: silent from the next frame on.
    for (unsigned v = 0; v < 4; ++v) d.voice(v, 0, false);
    const auto out = d.frames(50);
    EXPECT_LT(peak(out), SILENCE);
}

TEST_P(DspProgram, HostInputPassesAtUnityAddedToTheVoices) {
    ProgramDsp d(GetParam());
    std::mt19937 rng(7);
    std::uniform_int_distribution<int32_t> sample(-0x3FFFFFFF, 0x3FFFFFFF);  // within half scale
    std::vector<Pair> in;
    for (int i = 0; i < 300; ++i) {
        in.emplace_back(sample(rng), sample(rng));
        d.host(in.back().first, in.back().second);
    }
    const uint32_t inc = dsp_note_increment(69, 0, 0);
    d.voice(3, inc, true);
    const auto out = d.frames(300);
    // The host frame taken in after frame i is heard in frame i + 1, with the
    // low eight bits of each word dropped.
    uint32_t phase = inc;
    for (size_t i = 1; i < out.size(); ++i) {
        phase = (phase + inc) & 0xFFFFFF;
        const int32_t voice = voice_output(phase);
        ASSERT_EQ(out[i].first, voice + (in[i - 1].first & ~0xFF)) << "frame " << i;
        ASSERT_EQ(out[i].second, voice + (in[i - 1].second & ~0xFF)) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, DspProgram, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                             return p.param ? "Portable" : "Native";
                         });

#if defined(KWO_MACHINE_PORTABLE_ZOA) && defined(KWO_MACHINE_NATIVE_ZOA)
// Notes, retuning, note-offs and host input at random frames give the same
// samples on both engines, and on a device switched between them.
TEST(DspProgramEngines, BothEnginesGiveTheSameSamples) {
    auto play = [](bool portable, bool switching) {
        ProgramDsp d(portable);
        std::mt19937 rng(11);
        std::vector<Pair> out;
        for (int step = 0; step < 60; ++step) {
            const unsigned v = rng() % 4;
            d.voice(v, dsp_note_increment(int(rng() % 100) + 20, 0, 0), rng() % 4 != 0);
            for (int k = 0; k < 20; ++k) d.host(int32_t(rng()) >> 2, int32_t(rng()) >> 2);
            if (switching && step % 10 == 5) {
                EXPECT_TRUE(d.dsp.set_engine(!d.dsp.chip.is_portable()).has_value());
            }
            const auto part = d.frames(rng() % 40 + 1);
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    const auto native = play(false, false);
    EXPECT_GT(peak(native), 0.2);
    EXPECT_EQ(play(true, false), native);
    EXPECT_EQ(play(false, true), native);
}
#endif

// Pitch: f = 440 x 2^((note - 69 + coarse + fine / 100) / 12) Hz, from the
// increment f = inc x 44,100 / 2^24.
double cents_error(uint32_t inc, double semitones_from_a4) {
    const double f = inc * 44100.0 / 16777216.0;
    const double want = 440.0 * std::exp2(semitones_from_a4 / 12.0);
    return 1200.0 * std::log2(f / want);
}

TEST(DspPitch, NotesAreWithinATenthOfACent) {
    double worst = 0;
    for (int note = 33; note <= 108; ++note) {
        const double e = cents_error(dsp_note_increment(note, 0, 0), note - 69);
        worst = std::max(worst, std::fabs(e));
        EXPECT_LE(std::fabs(e), 0.1) << "note " << note;
    }
    EXPECT_LT(worst, 0.05);
    EXPECT_EQ(dsp_note_increment(69, 0, 0), 167392u);  // 440 Hz
}

TEST(DspPitch, CoarseAndFineTuneByTheirSemitonesAndCents) {
    struct Case {
        int note, coarse, fine;
    };
    const Case cases[] = {{69, 12, 0}, {60, -12, 0}, {69, 0, 50}, {69, 0, -50}, {45, 7, -33}, {96, -24, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.note << " " << c.coarse << " " << c.fine);
        EXPECT_LE(std::fabs(cents_error(dsp_note_increment(c.note, c.coarse, c.fine),
                                        c.note - 69 + c.coarse + c.fine / 100.0)),
                  0.1);
    }
    EXPECT_EQ(dsp_note_increment(57, 12, 0), dsp_note_increment(69, 0, 0));
    EXPECT_EQ(dsp_note_increment(69, 0, 100), dsp_note_increment(70, 0, 0));
    EXPECT_EQ(dsp_note_increment(69, 1, -100), dsp_note_increment(69, 0, 0));
}

// The table is what its generator computes, and pitches beyond the voices'
// range clamp instead of wrapping.
TEST(DspPitch, TableAndRange) {
    for (int r = 0; r < 1200; ++r) {
        const long double inc = 440.0L * std::exp2((r - 6900) / 1200.0L) * 16777216.0L / 44100.0L;
        EXPECT_EQ(dsp_pitch_table[r], uint32_t(std::llround(std::ldexp(inc, DSP_PITCH_SCALE_BITS))))
            << "entry " << r;
    }
    EXPECT_EQ(dsp_note_increment(-30, -48, -100), dsp_note_increment(0, 0, 0));
    EXPECT_GT(dsp_note_increment(0, 0, 0), 3000u);
    EXPECT_EQ(dsp_note_increment(127, 48, 100), DSP_MAX_INCREMENT);
    uint32_t last = 0;
    for (int cents = 0; cents <= 12900; ++cents) {
        const uint32_t inc = dsp_cents_increment(cents);
        ASSERT_GE(inc, last) << cents;
        last = inc;
    }
    EXPECT_EQ(last, DSP_MAX_INCREMENT);
}

}  // namespace
