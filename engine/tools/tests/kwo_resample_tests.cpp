// kwo-resample on WAV files: the round trip through 48 kHz, agreement with
// sox's very-high-quality rate conversion, the kind it reports, and its
// refusals.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "engine/audio_port.h"
#include "engine/tests/tone_fit.h"

namespace {

using namespace kwo_engine;
using namespace kwo_engine::tone_fit;
namespace fs = std::filesystem;

constexpr double PI = std::numbers::pi;

// Holds what one shell command did. The status stays -1 when the pipe could not be opened, so a
// failed launch never passes for success.
struct Outcome {
    int status = -1;
    std::string output;  // stdout and stderr
};

// Runs the command through the shell and collects its output until end of file. The appended
// redirection folds stderr into the same pipe, which is how the tests can search for error
// messages as well as normal reports.
Outcome run(const std::string& command) {
    Outcome r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) r.output += buffer;
    // pclose waits for the child and returns a wait status, not the bare exit code. Zero still
    // means a clean exit, so callers compare it with zero only.
    r.status = pclose(pipe);
    return r;
}

// Single quotes keep the shell from splitting or expanding the path. This holds for paths that
// contain no single quote themselves.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Left `left` Hz, right `right` Hz, amplitude 0.5, phase 0 at frame 0.
void write_tones(const fs::path& path, double rate, size_t frames, double left, double right) {
    SF_INFO info{};
    // The header stores a whole number, so callers pass whole rates here.
    info.samplerate = static_cast<int>(rate);
    info.channels = 2;
    // Float samples keep rounding noise low enough for the 140 dB check. 16-bit samples would
    // limit a full-scale tone to about 98 dB.
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion leaves only this helper. The calling test carries on and fails at its next
    // step.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> samples(2 * frames);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        samples[2 * n] = static_cast<float>(0.5 * std::sin(2.0 * PI * left * t));
        samples[2 * n + 1] = static_cast<float>(0.5 * std::sin(2.0 * PI * right * t));
    }
    // A short write is recorded without returning, so the file is still closed below.
    EXPECT_EQ(sf_writef_float(file, samples.data(), static_cast<sf_count_t>(frames)),
              static_cast<sf_count_t>(frames));
    sf_close(file);
}

// Returns an empty vector when the file can't be opened, and then leaves *rate untouched. Callers
// check the size before they index into the frames.
std::vector<StereoFrame> read_frames(const fs::path& path, int* rate = nullptr) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(file, nullptr) << path << ": " << sf_strerror(nullptr);
    if (file == nullptr) return {};
    EXPECT_EQ(info.channels, 2);
    std::vector<StereoFrame> frames(static_cast<size_t>(info.frames));
    // libsndfile writes one float per channel for each frame, so the cast relies on StereoFrame
    // being two packed floats and on the file being stereo.
    sf_readf_float(file, reinterpret_cast<float*>(frames.data()), info.frames);
    sf_close(file);
    if (rate != nullptr) *rate = info.samplerate;
    return frames;
}

// "delay N" of the tool's output, or -1.
long reported_delay(const std::string& output) {
    // Takes the first match. Six characters are skipped, the length of "delay " with its space,
    // and stol stops at the first character after the digits.
    const auto at = output.find("delay ");
    return at == std::string::npos ? -1 : std::stol(output.substr(at + 6));
}

class KwoResample : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name keep tests that run in parallel out of each other's
        // files.
        dir_ = fs::temp_directory_path() / ("kwo-resample-" + std::to_string(getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // kwo-resample with these arguments before IN and OUT.
    Outcome tool(const std::string& options, const fs::path& in, const fs::path& out) {
        // The options go in unquoted so that the shell splits them into separate arguments, while
        // the two paths are quoted and stay whole.
        return run(std::string(KWO_RESAMPLE_EXE) + " " + options + " " + quoted(in) + " " + quoted(out));
    }

    fs::path dir_;
};

TEST_F(KwoResample, RoundTripThrough48kHzKeepsBothTonesAbove140dB) {
    struct Tones {
        double left, right;
    };
    // The channels carry different tones, so swapped channels would fail the fits as well.
    for (const Tones t : {Tones{997.0, 18'000.0}, Tones{10'007.0, 5'003.0}}) {
        SCOPED_TRACE(testing::Message() << t.left << " Hz left, " << t.right << " Hz right");
        const auto in = dir_ / "in.wav", mid = dir_ / "mid.wav", back = dir_ / "back.wav";
        write_tones(in, 44'100.0, 44'100, t.left, t.right);
        const Outcome up = tool("--to 48000", in, mid);
        ASSERT_EQ(up.status, 0) << up.output;
        EXPECT_NE(up.output.find("kind fft"), std::string::npos) << up.output;
        // 160 frames at 48 kHz last 3.33 ms, the same time as the 147 frames at 44.1 kHz expected
        // on the way back.
        EXPECT_EQ(reported_delay(up.output), 160);
        // Odd blocks on the way back.
        const Outcome down = tool("--from 48000 --block 333", mid, back);
        ASSERT_EQ(down.status, 0) << down.output;
        EXPECT_NE(down.output.find("kind fft"), std::string::npos) << down.output;
        EXPECT_EQ(reported_delay(down.output), 147);

        int rate = 0;
        const auto frames = read_frames(back, &rate);
        EXPECT_EQ(rate, 44'100);
        // 160 frames at 48 kHz and 147 at 44.1 kHz: 294 frames in all, and
        // the files carry them, so the whole signal comes back.
        const double delay = 160.0 * 44'100.0 / 48'000.0 + 147.0;
        ASSERT_GE(frames.size(), 44'100u + 294u);
        for (bool right : {false, true}) {
            const double hz = right ? t.right : t.left;
            const double omega = 2.0 * PI * hz / 44'100.0;
            // Keeps the fit clear of the onset and the end. The delayed signal covers frames 294
            // to 44,394 and the window runs from 1,294 to 43,394, which leaves 1,000 frames on
            // each side.
            const size_t first = 294 + 1'000;
            const auto fit = fit_tone(channel(frames, right, first, 44'100 - 2'000), omega);
            std::printf("kwo-resample round trip through 48 kHz, %.0f Hz: %.1f dB\n", hz, fit.snr_db());
            EXPECT_GE(fit.snr_db(), 140.0) << hz << " Hz";
            // Phase alone fixes a delay only up to whole periods, 2.45 frames at 18 kHz, so the
            // expected delay is passed in too.
            EXPECT_NEAR(measured_delay(fit, omega, first, delay), delay, 1e-3);
        }
    }
}

TEST_F(KwoResample, AgreesWithSoxInPhaseAndLevel) {
    const std::string sox = KWO_SOX_EXE;
    if (sox.empty()) GTEST_SKIP() << "no sox";
    struct Case {
        double from, to;
        const char* option;  // for kwo-resample
        double left, right;
    };
    // clang-format off
    const Case cases[] = {
        {44'100.0, 48'000.0, "--to 48000",   997.0,    3'001.0},
        {44'100.0, 48'000.0, "--to 48000",   6'007.0,  10'009.0},
        {44'100.0, 48'000.0, "--to 48000",   14'011.0, 18'000.0},
        {48'000.0, 44'100.0, "--from 48000", 997.0,    18'000.0},
        {44'100.0, 96'000.0, "--to 96000",   1'499.0,  17'003.0},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.option << ", " << c.left << " Hz left, " << c.right << " Hz right");
        const auto in = dir_ / "in.wav", ours = dir_ / "ours.wav", theirs = dir_ / "sox.wav";
        const size_t frames = static_cast<size_t>(c.from);
        write_tones(in, c.from, frames, c.left, c.right);
        const Outcome r = tool(c.option, in, ours);
        ASSERT_EQ(r.status, 0) << r.output;
        const long delay = reported_delay(r.output);
        // Without this check a missing report would enter the offsets below as -1 and look like a
        // phase error of one frame.
        ASSERT_GE(delay, 0) << r.output;
        // 32-bit float output keeps sox's result from being rounded to a coarser sample format
        // before the comparison.
        const Outcome s = run(sox + " " + quoted(in) + " -e floating-point -b 32 " + quoted(theirs) +
                          " rate -v " + std::to_string(static_cast<int>(c.to)));
        ASSERT_EQ(s.status, 0) << s.output;

        const auto a = read_frames(ours), b = read_frames(theirs);
        // sox takes its own delay out: its frame j lines up with ours at j + delay.
        const size_t first = 2'000;
        // One second of input gives about c.to output frames, so this leaves 2,000 at each end. At
        // 48 kHz the window covers frames 2,000 to 46,000.
        const size_t run_length = static_cast<size_t>(c.to) - 4'000;
        ASSERT_GE(b.size(), first + run_length);
        ASSERT_GE(a.size(), delay + first + run_length);
        for (bool right : {false, true}) {
            const double hz = right ? c.right : c.left;
            const double omega = 2.0 * PI * hz / c.to;
            // Starting later by the reported delay puts both windows at the same moment of the
            // input, so their phases can be subtracted directly.
            const auto fa = fit_tone(channel(a, right, delay + first, run_length), omega);
            const auto fb = fit_tone(channel(b, right, first, run_length), omega);
            // Folds the difference into -pi to pi. Phases of 3.1 and -3.1 differ by 6.2, which
            // becomes about -0.083.
            double dphi = std::remainder(fa.phase - fb.phase, 2.0 * PI);
            // After folding, the shift can't exceed half a period. The tightest case, 18 kHz at a
            // 44.1 kHz output, still allows 1.225 frames, so an error of one whole frame stays
            // visible to the 0.5 limit.
            const double shift = dphi / omega;  // frames at the output rate
            const double level = 20.0 * std::log10(fa.amplitude / fb.amplitude);
            std::printf("%s, %.0f Hz: %+.6f frames, %+.6f dB against sox\n", c.option, hz, shift, level);
            EXPECT_LT(std::abs(shift), 0.5) << hz << " Hz";
            // 0.001 dB is an amplitude ratio of about 1.000115.
            EXPECT_LT(std::abs(level), 0.001) << hz << " Hz";
        }
    }
}

// Checks the chosen path and the exit status in both directions, with the fractional rate first as
// target and then as source. No tone is fitted, so a tenth of a second of input is enough.
TEST_F(KwoResample, ARateThatIsNoWholeNumberTakesTheSincPath) {
    const auto in = dir_ / "in.wav", out = dir_ / "out.wav", back = dir_ / "back.wav";
    write_tones(in, 44'100.0, 4'410, 1'000.0, 2'000.0);
    const Outcome up = tool("--to 44101.5", in, out);
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_NE(up.output.find("kind sinc"), std::string::npos) << up.output;
    EXPECT_GE(reported_delay(up.output), 0) << up.output;
    // The header says 44,101 Hz; --from takes the rate given.
    const Outcome down = tool("--from 44101.5", out, back);
    ASSERT_EQ(down.status, 0) << down.output;
    EXPECT_NE(down.output.find("kind sinc"), std::string::npos) << down.output;
}

TEST_F(KwoResample, Refusals) {
    const auto in = dir_ / "in.wav", at48 = dir_ / "at48.wav", out = dir_ / "out.wav";
    write_tones(in, 44'100.0, 1'000, 1'000.0, 2'000.0);
    // Valid audio at the wrong rate for --to, which expects 44,100 Hz input.
    write_tones(at48, 48'000.0, 1'000, 1'000.0, 2'000.0);
    struct Case {
        std::string options;
        fs::path in;
        const char* message;
    };
    // Each row pairs a bad call with a fragment of the message it must produce.
    const Case cases[] = {
        {"", in, "no --to or --from given"},
        {"--to 48000 --tempo 2", in, "unknown option --tempo"},
        {"--to abc", in, "rate 'abc' is not a number"},
        {"--to 0", in, "not finite and positive"},
        {"--from -1", in, "not finite and positive"},
        {"--to 48000 --from 48000", in, "give one of --to and --from"},
        {"--to 48000 --block 0", in, "--block takes a frame count"},
        {"--to 48000", at48, "is at 48000 Hz, not 44100 Hz"},
        {"--to 48000", dir_ / "none.wav", "reading"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const Outcome r = tool(c.options, c.in, out);
        EXPECT_NE(r.status, 0);
        // A nonzero status alone could also come from a tool that failed to start. The message
        // shows that the call was refused for the intended reason.
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // All cases share this output path and nothing deletes it between them, so a file left by
        // one case makes the later ones fail too.
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
