// The sample-rate converters: the kind and block sizes chosen per rate, how
// the host side pulls engine frames and what it does on a shortfall, how the
// input side sheds frames, and the quality of both directions measured by
// fitting the tones they carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <kissfft/kissfft.hh>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "engine/engine.h"
#include "engine/fft.h"
#include "engine/resample.h"
#include "engine/resample_fft.h"
#include "engine/tests/tone_fit.h"

namespace {

using namespace kwo_engine;
using namespace kwo_engine::tone_fit;

constexpr double PI = std::numbers::pi;

// A stereo tone at `rate`: `left` Hz on the left, `right` Hz on the right,
// both of amplitude `amplitude` and phase 0 at frame 0, followed by `pad`
// frames of silence.
std::vector<StereoFrame> tones(size_t frames, double rate, double left, double right, double amplitude,
                               size_t pad = 0) {
    std::vector<StereoFrame> out(frames + pad);
    for (size_t n = 0; n < frames; ++n) {
        const double t = static_cast<double>(n) / rate;
        out[n] = {static_cast<float>(amplitude * std::sin(2.0 * PI * left * t)),
                  static_cast<float>(amplitude * std::sin(2.0 * PI * right * t))};
    }
    return out;
}

std::shared_ptr<Shared> new_shared() { return std::make_shared<Shared>(0, 0); }

// `input` (44,100 Hz) through a HostResampler at `rate`, `frames` host frames
// rendered in blocks of `block`. The input must outlast what is pulled.
std::vector<StereoFrame> to_host(std::span<const StereoFrame> input, double rate, size_t frames,
                                 size_t block = 512) {
    auto ends = make_audio_port(input.size(), new_shared());
    EXPECT_EQ(ends.output.push_bulk(input), input.size());
    auto host = HostResampler::create(block, rate);
    EXPECT_TRUE(host.has_value());
    std::vector<StereoFrame> out(frames);
    for (size_t at = 0; at < frames; at += block) {
        host->render(ends.port, std::span(out).subspan(at, std::min(block, frames - at)));
    }
    EXPECT_EQ(host->missing, 0u) << "the input ran out";
    return out;
}

// `input` at `rate` through an InputResampler, pushed in blocks of `block`;
// what reached the port's input ring.
std::vector<StereoFrame> from_host(std::span<const StereoFrame> input, double rate, size_t block = 512) {
    const size_t capacity = static_cast<size_t>(static_cast<double>(input.size()) * 44'100.0 / rate) + 4'096;
    auto ends = make_audio_port(capacity, new_shared());
    auto in = InputResampler::create(block, rate);
    EXPECT_TRUE(in.has_value());
    for (size_t at = 0; at < input.size(); at += block) {
        in->push(ends.port, input.subspan(at, std::min(block, input.size() - at)));
    }
    std::vector<StereoFrame> out(ends.input.available());
    ends.input.pop_bulk(out);
    return out;
}

// ---------------------------------------------------------------------------
// Kinds, block sizes and construction errors.

struct KindCase {
    double rate;
    ResamplerKind kind;
    // Frames a call of the FFT path, (in, out): engine to host, host to engine.
    size_t to_host[2];
    size_t from_host[2];
};

TEST(ResampleKind, EachRateGetsItsKindAndBlocksInBothDirections) {
    // clang-format off
    const KindCase cases[] = {
        {48'000.0,  ResamplerKind::Fft,  {294, 320}, {320, 294}},  // 147 : 160, k = 2 both ways
        {96'000.0,  ResamplerKind::Fft,  {294, 640}, {320, 147}},  // 147 : 320, k = 2 and 1
        {22'050.0,  ResamplerKind::Fft,  {256, 128}, {256, 512}},  // 2 : 1, k = 128 and 256
        {32'000.0,  ResamplerKind::Fft,  {441, 320}, {320, 441}},  // 441 : 320, k = 1 both ways
        {192'000.0, ResamplerKind::Fft,  {294, 1280}, {640, 147}}, // 147 : 640, k = 2 and 1
        {44'101.5,  ResamplerKind::Sinc, {}, {}},
        {88'200.5,  ResamplerKind::Sinc, {}, {}},
        {44'101.0,  ResamplerKind::Sinc, {}, {}},  // 44,100 : 44,101: blocks of a second
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        auto host = HostResampler::create(512, c.rate);
        ASSERT_TRUE(host.has_value()) << host.error().display();
        auto input = InputResampler::create(512, c.rate);
        ASSERT_TRUE(input.has_value()) << input.error().display();
        EXPECT_EQ(host->kind(), c.kind);
        EXPECT_EQ(input->kind(), c.kind);
        EXPECT_EQ(host->host_rate, c.rate);
        if (c.kind == ResamplerKind::Fft) {
            EXPECT_EQ(host->resampler().input_frames_next(), c.to_host[0]);
            EXPECT_EQ(host->resampler().output_frames_max(), c.to_host[1]);
            EXPECT_EQ(input->resampler().input_frames_next(), c.from_host[0]);
            EXPECT_EQ(input->resampler().output_frames_max(), c.from_host[1]);
        } else {
            // Chunks of 256 input frames, with room for a ratio up to 10 %
            // higher than the one asked for.
            const double ratio = c.rate / 44'100.0;
            EXPECT_EQ(host->resampler().input_frames_next(), 256u);
            EXPECT_EQ(input->resampler().input_frames_next(), 256u);
            EXPECT_GE(host->resampler().output_frames_max(), 256 * ratio * 1.1);
            EXPECT_GE(input->resampler().output_frames_max(), 256 / ratio * 1.1);
        }
    }
}

TEST(ResampleKind, RatesWithoutAFinitePositiveRatioAreRefused) {
    const double cases[] = {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    for (double rate : cases) {
        SCOPED_TRACE(rate);
        auto host = HostResampler::create(512, rate);
        ASSERT_FALSE(host.has_value());
        EXPECT_NE(host.error().display().find("not finite and positive"), std::string::npos)
            << host.error().display();
        EXPECT_FALSE(InputResampler::create(512, rate).has_value());
        EXPECT_FALSE(converter(rate, 44'100.0).has_value());
    }
    // Rates far beyond audio would size the buffers from the host's word.
    for (double rate : {1e15, 600.0}) {
        SCOPED_TRACE(rate);
        auto host = HostResampler::create(512, rate);
        ASSERT_FALSE(host.has_value());
        EXPECT_NE(host.error().display().find("is beyond 64"), std::string::npos) << host.error().display();
        EXPECT_FALSE(InputResampler::create(512, rate).has_value());
    }
}

// ---------------------------------------------------------------------------
// The host side's pulls from the port.

TEST(HostResampler, PullsEngineFramesInWholeBlocksAndOnlyWhenShort) {
    auto shared = new_shared();
    auto ends = make_audio_port(40'000, shared);
    ends.output.push_bulk(tones(40'000, 44'100.0, 440.0, 660.0, 0.5));
    auto host = HostResampler::create(512, 48'000.0);
    ASSERT_TRUE(host.has_value());
    std::vector<StereoFrame> out(512);
    for (uint64_t k = 1; k <= 40; ++k) {
        host->render(ends.port, out);
        // 320 host frames come of each 294 engine frames; a block is pulled
        // only while the converted frames do not cover the host block.
        const uint64_t blocks = (512 * k + 319) / 320;
        ASSERT_EQ(ends.port.popped(), 294 * blocks) << "render " << k;
        ASSERT_EQ(host->rendered, 512 * k);
    }
    EXPECT_EQ(host->missing, 0u);
    EXPECT_EQ(shared->stats.underruns.load(), 0u);
}

TEST(HostResampler, AShortPortStillFillsTheBlockAndCountsTheShortfall) {
    struct Case {
        size_t in_ring;
        size_t block;
        uint64_t missing;  // engine frames asked for minus those the ring had
    };
    // clang-format off
    const Case cases[] = {
        {0,    512,  588},   // two pulls of 294 from an empty ring
        {100,  512,  488},
        {294,  512,  294},
        {600,  512,  0},
        {0,    1,    294},
        {1000, 4096, 13 * 294 - 1000},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in_ring << " frames for a block of " << c.block);
        auto shared = new_shared();
        auto ends = make_audio_port(8'192, shared);
        ends.output.push_bulk(std::vector<StereoFrame>(c.in_ring, StereoFrame{0.25f, -0.25f}));
        auto host = HostResampler::create(4'096, 48'000.0);
        ASSERT_TRUE(host.has_value());
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::vector<StereoFrame> out(c.block, StereoFrame{nan, nan});
        host->render(ends.port, out);
        EXPECT_EQ(host->missing, c.missing);
        EXPECT_EQ(shared->stats.missing_frames.load(), c.missing);
        EXPECT_EQ(host->rendered, c.block);
        for (size_t n = 0; n < c.block; ++n) {
            ASSERT_TRUE(std::isfinite(out[n].left) && std::isfinite(out[n].right)) << "frame " << n;
            ASSERT_LE(std::abs(out[n].left), 0.3f) << "frame " << n;
        }
    }
}

TEST(HostResampler, TheStreamIsTheSameHoweverTheHostCutsIt) {
    // Blocks larger than the one promised at construction grow the queue
    // instead of losing frames.
    struct Case {
        size_t max_block;
        std::vector<size_t> blocks;  // repeated until the frames are out
    };
    const Case cases[] = {
        {512, {512}}, {512, {1, 7, 300, 511, 512, 13}}, {64, {4'096, 1, 2'000}}, {1, {999}}};
    const size_t frames = 20'000;
    const auto source = tones(frames, 44'100.0, 1'000.0, 7'000.0, 0.5);
    std::vector<StereoFrame> reference;
    for (const double rate : {48'000.0, 44'101.5}) {
        SCOPED_TRACE(rate);
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "largest block " << c.max_block << ", first block " << c.blocks[0]);
            auto ends = make_audio_port(frames, new_shared());
            ends.output.push_bulk(source);
            auto host = HostResampler::create(c.max_block, rate);
            ASSERT_TRUE(host.has_value());
            const size_t length = 16'000;
            std::vector<StereoFrame> out(length);
            for (size_t at = 0, k = 0; at < length; ++k) {
                const size_t n = std::min(c.blocks[k % c.blocks.size()], length - at);
                host->render(ends.port, std::span(out).subspan(at, n));
                at += n;
            }
            EXPECT_EQ(host->missing, 0u);
            if (&c == &cases[0]) {
                reference = out;
            } else {
                EXPECT_EQ(out, reference);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The input side's queue.

TEST(InputResampler, AnOverfullQueueLosesItsOldestFrames) {
    // At 48 kHz with blocks of up to 512 frames the queue holds 512 + 2 * 320
    // frames. Whatever arrives beyond that, the frames kept must be the
    // newest: the port receives what a fresh converter makes of them alone.
    const size_t limit = 512 + 2 * 320;
    struct Case {
        size_t first;   // frames pushed first (fewer than a block: none converted)
        size_t second;  // then this many at once
    };
    const Case cases[] = {{0, 4'000}, {0, limit + 1}, {200, 1'100}, {300, limit}, {200, limit - 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        // A ramp, so that every frame differs from its neighbours.
        std::vector<StereoFrame> all(c.first + c.second);
        for (size_t n = 0; n < all.size(); ++n) {
            all[n] = {static_cast<float>(n) / 8'192.0f, -static_cast<float>(n) / 4'096.0f};
        }
        auto ends = make_audio_port(8'192, new_shared());
        auto in = InputResampler::create(512, 48'000.0);
        ASSERT_TRUE(in.has_value());
        in->push(ends.port, std::span(all).first(c.first));
        EXPECT_EQ(ends.input.available(), 0u);
        in->push(ends.port, std::span(all).subspan(c.first));

        const size_t kept = std::min(all.size(), limit);
        auto reference_ends = make_audio_port(8'192, new_shared());
        auto reference = InputResampler::create(512, 48'000.0);
        reference->push(reference_ends.port, std::span(all).last(kept));

        std::vector<StereoFrame> got(ends.input.available()), want(reference_ends.input.available());
        ends.input.pop_bulk(got);
        reference_ends.input.pop_bulk(want);
        EXPECT_EQ(got.size(), kept / 320 * 294);
        EXPECT_EQ(got, want);
    }
}

TEST(InputResampler, TheStreamIsTheSameHoweverTheHostCutsIt) {
    const std::vector<size_t> cuts[] = {{512}, {1, 7, 300, 511, 512, 13}, {319, 320, 321}};
    for (const double rate : {48'000.0, 44'101.5}) {
        SCOPED_TRACE(rate);
        const auto source = tones(20'000, rate, 1'000.0, 7'000.0, 0.5);
        std::vector<StereoFrame> reference;
        for (const auto& blocks : cuts) {
            SCOPED_TRACE(testing::Message() << "first block " << blocks[0]);
            auto ends = make_audio_port(20'000, new_shared());
            auto in = InputResampler::create(512, rate);
            ASSERT_TRUE(in.has_value());
            for (size_t at = 0, k = 0; at < source.size(); ++k) {
                const size_t n = std::min(blocks[k % blocks.size()], source.size() - at);
                in->push(ends.port, std::span(source).subspan(at, n));
                at += n;
            }
            std::vector<StereoFrame> out(ends.input.available());
            ends.input.pop_bulk(out);
            EXPECT_GT(out.size(), 18'000u);
            if (&blocks == &cuts[0]) {
                reference = out;
            } else {
                EXPECT_EQ(out, reference);
            }
        }
    }
}

TEST(InputResampler, ConvertedFramesBeyondAFullInputRingAreDropped) {
    const auto input = tones(2'048, 48'000.0, 1'000.0, 1'500.0, 0.5);
    auto ends = make_audio_port(300, new_shared());
    auto in = InputResampler::create(1'024, 48'000.0);
    ASSERT_TRUE(in.has_value());
    auto reference_ends = make_audio_port(4'096, new_shared());
    auto reference = InputResampler::create(1'024, 48'000.0);
    reference->push(reference_ends.port, std::span(input).first(1'024));
    reference->push(reference_ends.port, std::span(input).subspan(1'024));
    std::vector<StereoFrame> want(reference_ends.input.available());
    reference_ends.input.pop_bulk(want);
    ASSERT_EQ(want.size(), 6u * 294u);

    // Three blocks, 882 frames, for a ring of 300; then, once the ring is
    // emptied, the next push goes on where the stream was, not with the
    // frames that did not fit.
    for (size_t push = 0; push < 2; ++push) {
        SCOPED_TRACE(push);
        in->push(ends.port, std::span(input).subspan(push * 1'024, 1'024));
        std::vector<StereoFrame> got(ends.input.available());
        ends.input.pop_bulk(got);
        ASSERT_EQ(got.size(), 300u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + push * 882));
    }
}

// ---------------------------------------------------------------------------
// Delay: what delay_frames says is what a tone shows, at the start and after
// a long run.

TEST(ResampleDelay, ATonesPhaseShowsTheReportedDelayEarlyAndLate) {
    struct Case {
        double from, to;
    };
    const Case cases[] = {{44'100.0, 48'000.0}, {48'000.0, 44'100.0}, {44'100.0, 96'000.0},
                          {44'100.0, 22'050.0}, {44'100.0, 44'101.5}, {44'101.5, 44'100.0},
                          {88'200.5, 44'100.0}};
    const double seconds = 20.0;
    const double hz = 1'000.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
        auto r = converter(c.from, c.to);
        ASSERT_TRUE(r.has_value());
        Resampler& rs = **r;
        const size_t delay = rs.output_delay();
        const size_t in_frames = static_cast<size_t>(seconds * c.from);
        const auto input = tones(in_frames, c.from, hz, hz, 0.5, 2 * rs.input_frames_max());
        std::vector<StereoFrame> out;
        std::vector<StereoFrame> buffer(rs.output_frames_max());
        for (size_t at = 0; at + rs.input_frames_next() <= input.size();) {
            const size_t m = rs.input_frames_next();
            auto written = rs.process(std::span(input).subspan(at, m), buffer);
            ASSERT_TRUE(written.has_value());
            out.insert(out.end(), buffer.begin(), buffer.begin() + *written);
            at += m;
            ASSERT_EQ(rs.output_delay(), delay);
        }
        const double omega = 2.0 * PI * hz / c.to;
        const size_t run = static_cast<size_t>(c.to / 10.0);
        for (size_t first : {delay + 2'000, static_cast<size_t>((seconds - 0.2) * c.to)}) {
            SCOPED_TRACE(first);
            ASSERT_LE(first + run, out.size());
            const auto fit = fit_tone(channel(out, false, first, run), omega);
            EXPECT_NEAR(measured_delay(fit, omega, first, delay), static_cast<double>(delay), 1e-4);
        }
    }
}

// ---------------------------------------------------------------------------
// Quality.

// One second of a stereo tone pair through 44.1 kHz -> `host_rate` -> 44.1 kHz,
// by a HostResampler and an InputResampler; each channel must keep `snr` dB,
// the delay both report, and (with `level`) its amplitude.
void round_trip(double host_rate, std::span<const double> left, std::span<const double> right, double snr,
                bool level) {
    const size_t frames = 44'100;
    auto host = HostResampler::create(512, host_rate);
    auto in = InputResampler::create(512, host_rate);
    ASSERT_TRUE(host.has_value() && in.has_value());
    const double delay = host->delay_frames() * 44'100.0 / host_rate + in->delay_frames();
    const size_t host_frames = static_cast<size_t>(host_rate) + 2'048;
    for (size_t k = 0; k < left.size(); ++k) {
        SCOPED_TRACE(testing::Message() << left[k] << " Hz left, " << right[k] << " Hz right");
        const auto input = tones(frames, 44'100.0, left[k], right[k], 0.5, 4'096);
        const auto back = from_host(to_host(input, host_rate, host_frames), host_rate);
        const size_t first = static_cast<size_t>(delay) + 1'000;
        const size_t run = frames - 2'000;
        ASSERT_GE(back.size(), first + run);
        for (bool right_channel : {false, true}) {
            const double hz = right_channel ? right[k] : left[k];
            const double omega = 2.0 * PI * hz / 44'100.0;
            const auto fit = fit_tone(channel(back, right_channel, first, run), omega);
            std::printf("round trip 44,100 -> %.1f -> 44,100 Hz, %7.0f Hz: %.1f dB\n", host_rate, hz,
                        fit.snr_db());
            EXPECT_GE(fit.snr_db(), snr) << hz << " Hz";
            EXPECT_NEAR(measured_delay(fit, omega, first, delay), delay, 1e-3) << hz << " Hz";
            if (level) {
                EXPECT_NEAR(fit.amplitude, 0.5, 0.5e-3) << hz << " Hz";
            }
        }
    }
}

TEST(ResampleQuality, FftRoundTripKeepsTonesUpTo18kHzAbove140dB) {
    // clang-format off
    const double left[] = {997.0,   3'001.0, 6'007.0, 10'009.0, 14'011.0, 18'000.0};
    const double right[] = {1'499.0, 4'507.0, 8'011.0, 12'007.0, 16'001.0, 17'003.0};
    // clang-format on
    auto host = HostResampler::create(512, 48'000.0);
    auto in = InputResampler::create(512, 48'000.0);
    EXPECT_EQ(host->delay_frames(), 160u);
    EXPECT_EQ(in->delay_frames(), 147u);
    round_trip(48'000.0, left, right, 140.0, true);
}

TEST(ResampleQuality, A23kHzToneAt48kHzDoesNotFoldBackInto44_1kHz) {
    const auto input = tones(48'000, 48'000.0, 23'000.0, 22'100.0, 0.5, 4'096);
    const auto out = from_host(input, 48'000.0);
    ASSERT_GE(out.size(), 44'100u);
    for (bool right : {false, true}) {
        const double level = rms_dbfs(channel(out, right, 1'000, 42'000));
        std::printf("%s kHz at 48 kHz, left at 44.1 kHz: %.1f dBFS\n", right ? "22.1" : "23", level);
        EXPECT_LT(level, -140.0);
    }
}

TEST(ResampleQuality, A20kHzToneUpsampledTo48kHzLeavesNoImage) {
    const auto input = tones(44'100, 44'100.0, 20'000.0, 19'500.0, 0.5, 4'096);
    const auto out = to_host(input, 48'000.0, 48'000);
    for (bool right : {false, true}) {
        const double hz = right ? 19'500.0 : 20'000.0;
        // Everything but the tone: its image at 44.1 - f kHz folds to 48 - (44.1 - f).
        const auto fit = fit_tone(channel(out, right, 1'000, 46'000), 2.0 * PI * hz / 48'000.0);
        const double level = 20.0 * std::log10(fit.residual_rms);
        std::printf("%.1f kHz up to 48 kHz, all but the tone: %.1f dBFS\n", hz / 1'000.0, level);
        EXPECT_LT(level, -140.0);
    }
}

// 44,100 -> 44,101.5 -> 44,100 Hz: the sinc path both ways.
TEST(ResampleQuality, SincRoundTripKeepsTonesUpTo15kHzAbove120dB) {
    const double left[] = {997.0, 5'003.0, 10'007.0, 15'000.0};
    const double right[] = {2'503.0, 7'507.0, 12'503.0, 14'009.0};
    ASSERT_EQ(HostResampler::create(512, 44'101.5)->kind(), ResamplerKind::Sinc);
    round_trip(44'101.5, left, right, 120.0, false);
}

// ---------------------------------------------------------------------------
// The transform: the converter over this build's transform against the same
// converter over kissfft's, which it used before, frame by frame. Only the
// rounding of the transforms may differ; what that leaves must be far below
// the converter's own 140 dB.

struct KissTransform {
    KissTransform(size_t n, bool inverse) : fft(n, inverse) {}
    void transform(const std::complex<double>* in, std::complex<double>* out) { fft.transform(in, out); }
    kissfft<double> fft;
};

TEST(ResampleFft, TheFramesAreThoseOfTheKissfftConverterWithinRounding) {
    const std::pair<uint64_t, uint64_t> rates[] = {
        {44'100, 48'000}, {48'000, 44'100}, {44'100, 96'000}, {44'100, 32'000}, {88'200, 44'100}};
    for (const auto& [from, to] : rates) {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        resample_detail::FftResampler<fft::Fft> ours(from, to);
        resample_detail::FftResampler<KissTransform> theirs(from, to);
        ASSERT_EQ(ours.output_delay(), theirs.output_delay());
        ASSERT_EQ(ours.input_frames_next(), theirs.input_frames_next());
        // Two tones and white noise, 0.9 at the peak, and a block of silence.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> noise(-0.3f, 0.3f);
        const size_t m = ours.input_frames_next();
        std::vector<StereoFrame> in(m);
        std::vector<StereoFrame> a(ours.output_frames_max()), b(theirs.output_frames_max());
        double signal = 0, error = 0, worst = 0;
        size_t differing = 0, total = 0;
        for (size_t block = 0; block < 300; ++block) {
            for (size_t n = 0; n < m; ++n) {
                const double t = static_cast<double>(block * m + n) / static_cast<double>(from);
                const bool quiet = block % 50 == 7;
                in[n] =
                    quiet ? StereoFrame{}
                          : StereoFrame{static_cast<float>(0.3 * std::sin(2 * PI * 997 * t)) + noise(rng),
                                        static_cast<float>(0.3 * std::sin(2 * PI * 15'013 * t)) + noise(rng)};
            }
            const auto got_a = ours.process(in, a);
            const auto got_b = theirs.process(in, b);
            ASSERT_TRUE(got_a && got_b);
            ASSERT_EQ(*got_a, *got_b);
            for (size_t j = 0; j < *got_a; ++j)
                for (auto [x, y] : {std::pair{a[j].left, b[j].left}, std::pair{a[j].right, b[j].right}}) {
                    const double d = double(x) - double(y);
                    signal += double(y) * double(y);
                    error += d * d;
                    worst = std::max(worst, std::abs(d));
                    differing += x != y;
                    ++total;
                }
        }
        const double snr = 10.0 * std::log10(signal / std::max(error, 1e-300));
        std::printf("%llu -> %llu Hz: %zu of %zu samples differ, by at most %.3g; %.1f dB\n",
                    static_cast<unsigned long long>(from), static_cast<unsigned long long>(to), differing,
                    total, worst, snr);
        EXPECT_GT(snr, 180.0);
        EXPECT_LT(worst, 1e-6);
    }
}

// Silent blocks skip the transforms: the frames must be those the transforms
// give (zeros of either sign alike), in the block right after a sound, where
// its overlap still rings, and in the silence after it.
TEST(ResampleFft, SilentBlocksGiveTheFramesOfTheTransforms) {
    const std::pair<uint64_t, uint64_t> rates[] = {{44'100, 48'000}, {48'000, 44'100}, {44'100, 96'000}};
    for (const auto& [from, to] : rates) {
        SCOPED_TRACE(testing::Message() << from << " -> " << to);
        resample_detail::FftResampler<fft::Fft> skipping(from, to);
        resample_detail::FftResampler<fft::Fft> full(from, to);
        full.set_skip_silence(false);
        const size_t m = skipping.input_frames_next();
        std::vector<StereoFrame> in(m);
        std::vector<StereoFrame> a(skipping.output_frames_max()), b(full.output_frames_max());
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
        // Silence at the start, one sounding block, three silent ones, sound
        // that ends one frame into a block, and a block whose only sound is
        // a negative zero.
        const char* pattern = "0s000s10z0";
        for (size_t block = 0; pattern[block] != 0; ++block) {
            const char kind = pattern[block];
            for (size_t n = 0; n < m; ++n) {
                const bool sounding = kind == 's' || (kind == '1' && n == 0);
                in[n] = sounding ? StereoFrame{noise(rng), noise(rng)} : StereoFrame{};
            }
            if (kind == 'z') in[m / 2].right = -0.0f;
            const auto got_a = skipping.process(in, a);
            const auto got_b = full.process(in, b);
            ASSERT_TRUE(got_a && got_b);
            ASSERT_EQ(*got_a, *got_b);
            size_t sounding = 0;
            for (size_t j = 0; j < *got_a; ++j) {
                ASSERT_EQ(a[j].left, b[j].left) << "block " << block << " frame " << j;
                ASSERT_EQ(a[j].right, b[j].right) << "block " << block << " frame " << j;
                sounding += a[j].left != 0.0f;
            }
            // The overlap of a sounding block rings on into the next one.
            if (block == 2) {
                EXPECT_GT(sounding, 0u);
            }
            if (block == 4) {
                EXPECT_EQ(sounding, 0u);
            }
        }
    }
}

}  // namespace
