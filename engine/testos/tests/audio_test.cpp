// The test OS's sound through its package: notes in tune at quarter scale,
// note-offs and all-notes-off silent at once, chords, voice stealing, the
// onset after the last MIDI byte, the host input at unity, and the same
// samples on both ZOA engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testos_machine.h"

namespace testos {
namespace {

using Pair = std::pair<int32_t, int32_t>;

constexpr double FULL_SCALE = 2147483648.0;
constexpr double SILENCE = 1e-6;  // -120 dBFS
constexpr uint64_t MS = CYCLES_PER_SECOND / 1000;
constexpr size_t HALF_SECOND = SAMPLE_RATE / 2;

double note_hz(double semitones_from_a4) { return 440.0 * std::exp2(semitones_from_a4 / 12.0); }

// A booted NQ machine, or null (with the failure recorded).
std::unique_ptr<TestOs> ready(Setup setup = {}) {
    auto t = boot("nq", setup);
    if (!t) {
        ADD_FAILURE() << t.error().display();
        return nullptr;
    }
    if (!(*t)->run_until_ready()) {
        ADD_FAILURE() << "the test OS was not ready in time";
        return nullptr;
    }
    return std::move(*t);
}

double peak(const std::vector<Pair>& a, size_t from, size_t count) {
    double p = 0;
    for (size_t i = from; i < std::min(a.size(), from + count); ++i)
        p = std::max({p, std::fabs(a[i].first / FULL_SCALE), std::fabs(a[i].second / FULL_SCALE)});
    return p;
}

// The frequency of a single sawtooth, read from the samples themselves: the
// rise over the span plus a full scale for every fall back, per sample.
double sawtooth_hz(const std::vector<Pair>& a, size_t from, size_t count) {
    int64_t falls = 0;
    for (size_t i = from + 1; i < from + count; ++i)
        if (int64_t(a[i].first) - a[i - 1].first < -(int64_t(1) << 29)) ++falls;
    const double rise =
        double(a[from + count - 1].first) - a[from].first + double(falls) * 4294967296.0 * 0.25;
    // A quarter-scale ramp spans 2^30 of the 32-bit words per period.
    return rise / 1073741824.0 / double(count - 1) * SAMPLE_RATE;
}

// The amplitude of the component at `hz` of the left channel (Hann window).
double amplitude_at(const std::vector<Pair>& a, size_t from, size_t count, double hz) {
    double re = 0, im = 0, wsum = 0;
    for (size_t i = 0; i < count; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(count - 1));
        const double x = a[from + i].first / FULL_SCALE * w;
        const double ph = 2 * std::numbers::pi * hz * double(i) / SAMPLE_RATE;
        re += x * std::cos(ph);
        im -= x * std::sin(ph);
        wsum += w;
    }
    return 2 * std::hypot(re, im) / wsum;
}

// What measure.py finds in audio[from, from + count): its fields, and with
// --count the frequencies of its tones. Nothing when the build found no
// python3 with numpy; the tests' own estimates still judge the audio then.
struct Measured {
    std::map<std::string, std::string> fields;
    std::vector<double> tones;
    double operator[](const std::string& key) const {
        auto it = fields.find(key);
        return it == fields.end() || it->second == "null" ? NAN : std::stod(it->second);
    }
};

std::optional<Measured> measure(const TestOs& t, const std::string& command, size_t from, size_t count,
                                std::vector<std::string> options = {}) {
    if (python().empty()) return std::nullopt;
    TempDir dir;
    const fs::path wav = dir / "part.wav";
    t.write_wav(wav, from, count);
    std::vector<std::string> args = {command, wav.string(), "--plain"};
    args.insert(args.end(), options.begin(), options.end());
    auto out = run_measure(args);
    if (!out) {
        ADD_FAILURE() << out.error().display();
        return std::nullopt;
    }
    Measured m;
    std::istringstream lines(*out);
    for (std::string line; std::getline(lines, line);) {
        const size_t space = line.find(' ');
        if (space != std::string::npos) m.fields[line.substr(0, space)] = line.substr(space + 1);
    }
    const std::string tones = m.fields["tones"];
    const std::regex frequency("\"frequency\": ([-0-9.eE+]+)");
    for (auto it = std::sregex_iterator(tones.begin(), tones.end(), frequency); it != std::sregex_iterator();
         ++it)
        m.tones.push_back(std::stod((*it)[1]));
    return m;
}

double cents(double f, double want) { return 1200 * std::log2(f / want); }

// Every one of `notes` has a tone within `limit` cents, and there are no others.
void expect_tones(const std::vector<double>& tones, std::initializer_list<int> notes, double limit) {
    ASSERT_EQ(tones.size(), notes.size());
    for (int n : notes) {
        double best = 1e9;
        for (double f : tones) best = std::min(best, std::fabs(cents(f, note_hz(n - 69))));
        EXPECT_LE(best, limit) << "note " << n;
    }
}

// A quarter-scale sawtooth's fundamental: 2 x 0.25 / pi.
constexpr double SAW_FUNDAMENTAL = 0.5 / std::numbers::pi;

class TestOsAudio : public testing::Test {
  protected:
    void SetUp() override {
        if (!have_package("nq")) GTEST_SKIP() << "the test OS packages are not part of this build";
    }
};

TEST_F(TestOsAudio, NotesPlayInTuneAtQuarterScale) {
    auto t = ready();
    ASSERT_TRUE(t);
    const int notes[] = {45, 57, 69, 81, 96};
    uint64_t c = t->cycles() + 10 * MS;
    for (int n : notes) {
        t->midi_at(c, {0x90, uint8_t(n), 100});
        t->midi_at(c + 600 * MS, {0x80, uint8_t(n), 64});
        c += 700 * MS;
    }
    t->run_to(c);
    ASSERT_EQ(t->midi_pushed().size(), 2 * std::size(notes));
    for (size_t i = 0; i < std::size(notes); ++i) {
        SCOPED_TRACE(testing::Message() << "note " << notes[i]);
        const size_t from = size_t(t->frame_of(t->midi_pushed()[2 * i])) + 100;
        ASSERT_LE(from + HALF_SECOND, t->audio.size());
        const double want = note_hz(notes[i] - 69);
        EXPECT_LE(std::fabs(cents(sawtooth_hz(t->audio, from, HALF_SECOND), want)), 0.1);
        EXPECT_NEAR(peak(t->audio, from, HALF_SECOND), 0.25, 0.001);
        for (size_t k = from; k < from + HALF_SECOND; ++k) ASSERT_EQ(t->audio[k].first, t->audio[k].second);
        if (auto f = measure(*t, "fundamental", from, HALF_SECOND)) {
            EXPECT_LE(std::fabs(cents((*f)["frequency"], want)), 0.1);
        }
        if (auto l = measure(*t, "level", from, HALF_SECOND)) {
            EXPECT_NEAR((*l)["peak"], 0.25, 0.001);
            EXPECT_EQ((*l)["lr_max_diff"], 0.0);
        }
    }
}

// Each way of ending notes silences them from the second frame after the
// frame in which the message's last byte arrived.
TEST_F(TestOsAudio, NoteOffsAndAllNotesOffAreSilentWithinTwoFrames) {
    struct Case {
        const char* what;
        std::vector<uint8_t> on, off;
    };
    const std::vector<uint8_t> chord = {0x90, 69, 100, 57, 100, 76, 100};
    const Case cases[] = {
        {"note-off", {0x90, 69, 100}, {0x80, 69, 64}},
        {"velocity 0", {0x90, 69, 100}, {0x90, 69, 0}},
        {"all notes off", chord, {0xB0, 123, 0}},
        {"all sound off", chord, {0xB0, 120, 0}},
    };
    auto t = ready();
    ASSERT_TRUE(t);
    uint64_t c = t->cycles() + 10 * MS;
    for (const Case& k : cases) {
        t->midi_at(c, k.on);
        t->midi_at(c + 100 * MS, k.off);
        c += 200 * MS;
    }
    t->run_to(c);
    ASSERT_EQ(t->midi_pushed().size(), 2 * std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const size_t on = size_t(t->frame_of(t->midi_pushed()[2 * i]));
        const size_t off = size_t(t->frame_of(t->midi_pushed()[2 * i + 1]));
        EXPECT_GT(peak(t->audio, on + 20, off - on - 20), 0.2);
        EXPECT_LT(peak(t->audio, off + 2, 50 * SAMPLE_RATE / 1000), SILENCE);
        if (auto m = measure(*t, "silence", off, 50 * SAMPLE_RATE / 1000, {"--channel", "mix"})) {
            EXPECT_LE((*m)["frame"], 2.0);
        }
    }
}

TEST_F(TestOsAudio, AChordShowsItsThreeFundamentals) {
    auto t = ready();
    ASSERT_TRUE(t);
    const uint64_t c = t->cycles() + 10 * MS;
    t->midi_at(c, {0x90, 60, 100, 64, 100, 67, 100});  // running status
    t->run_to(c + 700 * MS);
    const size_t from = size_t(t->frame_of(t->midi_pushed()[0])) + 100;
    ASSERT_LE(from + HALF_SECOND, t->audio.size());
    for (int n : {60, 64, 67})
        EXPECT_NEAR(amplitude_at(t->audio, from, HALF_SECOND, note_hz(n - 69)), SAW_FUNDAMENTAL, 0.01) << n;
    for (int n : {62, 66, 69})
        EXPECT_LT(amplitude_at(t->audio, from, HALF_SECOND, note_hz(n - 69)), 0.01) << n;
    if (auto m = measure(*t, "fundamental", from, HALF_SECOND, {"--count", "3"})) {
        expect_tones(m->tones, {60, 64, 67}, 0.1);
    }
}

TEST_F(TestOsAudio, AFifthNoteStealsTheVoiceThatHasSoundedLongest) {
    auto t = ready();
    ASSERT_TRUE(t);
    uint64_t c = t->cycles() + 10 * MS;
    for (int n : {62, 60, 65, 69}) {
        t->midi_at(c, {0x90, uint8_t(n), 100});
        c += 20 * MS;
    }
    t->midi_at(c + 600 * MS, {0x90, 71, 100});
    t->run_to(c + 1300 * MS);
    const size_t before = size_t(t->frame_of(t->midi_pushed()[3])) + 100;
    const size_t after = size_t(t->frame_of(t->midi_pushed()[4])) + 100;
    ASSERT_LE(after + HALF_SECOND, t->audio.size());
    for (int n : {62, 60, 65, 69})
        EXPECT_NEAR(amplitude_at(t->audio, before, HALF_SECOND, note_hz(n - 69)), SAW_FUNDAMENTAL, 0.01) << n;
    EXPECT_LT(amplitude_at(t->audio, before, HALF_SECOND, note_hz(71 - 69)), 0.01);
    // 62 came first: 71 took its voice; the others sound on.
    for (int n : {60, 65, 69, 71})
        EXPECT_NEAR(amplitude_at(t->audio, after, HALF_SECOND, note_hz(n - 69)), SAW_FUNDAMENTAL, 0.01) << n;
    EXPECT_LT(amplitude_at(t->audio, after, HALF_SECOND, note_hz(62 - 69)), 0.01);
    if (auto m = measure(*t, "fundamental", after, HALF_SECOND, {"--count", "4"})) {
        expect_tones(m->tones, {60, 65, 69, 71}, 0.1);
    }
}

// Notes whose bytes arrive apart, at different places within a frame: each
// sounds no earlier than the frame of its last byte and at most two frames
// after it.
TEST_F(TestOsAudio, ANoteSoundsWithinTwoFramesOfItsLastByte) {
    auto t = ready();
    ASSERT_TRUE(t);
    const uint64_t gaps[][2] = {{0, 0}, {0, 1}, {700, 2900}, {5000, 100}, {30 * MS, 30 * MS}};
    uint64_t c = t->cycles() + 10 * MS;
    for (const auto& g : gaps) {
        t->midi_at(c, {0x90});
        t->midi_at(c + g[0], {69});
        t->midi_at(c + g[0] + g[1], {100});
        t->midi_at(c + 100 * MS, {0x80, 69, 64});
        c += 200 * MS + 1000;
    }
    t->run_to(c);
    ASSERT_EQ(t->midi_pushed().size(), 4 * std::size(gaps));
    for (size_t i = 0; i < std::size(gaps); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        const int64_t last = t->frame_of(t->midi_pushed()[4 * i + 2]);
        int64_t onset = int64_t(t->frame_of(t->midi_pushed()[4 * i])) - 1;
        while (size_t(onset) < t->audio.size() && t->audio[size_t(onset)].first == 0) ++onset;
        EXPECT_GE(onset, last);
        EXPECT_LE(onset, last + 2);
        // measure.py counts from the start of the part it is given.
        const size_t from = size_t(last) - 5;
        if (auto m = measure(*t, "onset", from, 50 * SAMPLE_RATE / 1000)) {
            EXPECT_GE((*m)["frame"], 5.0);
            EXPECT_LE((*m)["frame"], 7.0);
        }
    }
}

TEST_F(TestOsAudio, HostInputPassesAtUnity) {
    auto t = ready();
    ASSERT_TRUE(t);
    const size_t frames = 3 * HALF_SECOND / 2;
    std::vector<Pair> sine(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double x = 0.5 * std::sin(2 * std::numbers::pi * 1000.0 * double(i) / SAMPLE_RATE);
        sine[i] = {int32_t(std::lround(x * FULL_SCALE)), int32_t(std::lround(-x * FULL_SCALE))};
    }
    // In blocks the host ring holds, each half a block ahead of the frames that take it.
    const uint64_t c = t->cycles() + 10 * MS;
    const size_t block = 2048;
    for (size_t b = 0; b < frames; b += block) {
        const auto part = std::span(sine).subspan(b, std::min(block, frames - b));
        const double lead = b == 0 ? 0.0 : double(block / 2);
        t->ext_audio_at(c + uint64_t((double(b) - lead) * CYCLES_PER_SECOND / SAMPLE_RATE), part);
    }
    t->run_to(c + 800 * MS);
    // The first host frame is silent (sin 0); the second shows in the first
    // non-silent output frame, and from there on the output is the input
    // without its low eight bits.
    size_t start = size_t(std::max<int64_t>(0, t->frame_of(c)));
    while (start < t->audio.size() && t->audio[start].first == 0 && t->audio[start].second == 0) ++start;
    ASSERT_LE(start + frames, t->audio.size());
    double in_power = 0, out_power = 0;
    for (size_t i = 1; i < frames; ++i) {
        const Pair& o = t->audio[start + i - 1];
        ASSERT_EQ(o.first, sine[i].first & ~0xFF) << "frame " << i;
        ASSERT_EQ(o.second, sine[i].second & ~0xFF) << "frame " << i;
        in_power += double(sine[i].first) * sine[i].first;
        out_power += double(o.first) * o.first;
    }
    EXPECT_NEAR(10 * std::log10(out_power / in_power), 0.0, 0.01);
    // A sine of peak 0.5 has an RMS of 0.5 / sqrt 2.
    if (auto m = measure(*t, "level", start + 100, HALF_SECOND)) {
        EXPECT_NEAR((*m)["rms_dbfs"], 20 * std::log10(0.5 / std::numbers::sqrt2), 0.01);
    }
    if (auto m = measure(*t, "fundamental", start + 100, HALF_SECOND)) {
        EXPECT_NEAR((*m)["frequency"], 1000.0, 0.01);
    }
}

// Notes, a chord, a stolen voice, note-offs and host input over a second,
// once on each engine.
TEST_F(TestOsAudio, BothEnginesGiveTheSameSamples) {
    auto play = [](bool portable) {
        testos::Setup setup;
        setup.portable_zoa = portable;
        auto t = ready(setup);
        if (!t) return std::vector<Pair>{};
        uint64_t c = t->cycles() + 10 * MS;
        std::vector<Pair> host(4096);
        for (size_t i = 0; i < host.size(); ++i)
            host[i] = {int32_t(i * 0x9E3779B1u) >> 3, int32_t(i * 0x85EBCA77u) >> 3};
        t->ext_audio_at(c + 100 * MS, host);
        const std::vector<std::vector<uint8_t>> script = {
            {0x90, 45, 100}, {0x90, 57, 100, 64, 100}, {0x90, 69, 100}, {0x90, 81, 100},
            {0x80, 57, 0},   {0x90, 96, 100},          {0xB0, 123, 0},  {0x90, 60, 90}};
        for (const auto& m : script) {
            t->midi_at(c, m);
            c += 110 * MS + 1234;
        }
        t->run_to(c + 100 * MS);
        const size_t from = size_t(std::max<int64_t>(0, t->frame_of(t->midi_pushed()[0]) - 10));
        return std::vector<Pair>(t->audio.begin() + std::ptrdiff_t(std::min(from, t->audio.size())),
                                 t->audio.end());
    };
    const auto native = play(false);
    ASSERT_GT(native.size(), size_t(SAMPLE_RATE / 2));
    EXPECT_GT(peak(native, 0, native.size()), 0.2);
    const auto portable = play(true);
    ASSERT_EQ(portable.size(), native.size());
    EXPECT_TRUE(portable == native);
}

}  // namespace
}  // namespace testos
