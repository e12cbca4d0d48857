// kwo-resample: a WAV file through the plug-in's sample-rate converters.
//
//   kwo-resample --to RATE [--block N] IN.wav OUT.wav
//       IN (44,100 Hz) through a HostResampler at RATE, fed from an audio
//       port whose output ring holds the file, rendered in blocks of N
//       frames (default 512).
//   kwo-resample --from RATE [--block N] IN.wav OUT.wav
//       IN, taken as sampled at RATE whatever its header says, through an
//       InputResampler into 44,100 Hz, pushed in blocks of N frames.
//
// OUT is 32-bit float stereo and holds the whole converted file plus the
// converter's delay, so that OUT frame d + j lines up with IN frame j's time.
// Prints "delay FRAMES" (in OUT's frames) and "kind fft" or "kind sinc".
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/audio_port.h"
#include "engine/engine.h"
#include "engine/resample.h"
#include "kwo/error.h"

namespace {

using namespace kwo_engine;

constexpr double ENGINE_RATE = 44'100.0;

struct Options {
    bool to_host = true;
    double rate = 0.0;
    size_t block = 512;
    std::string in;
    std::string out;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "kwo-resample: %s\n"
                 "usage: kwo-resample (--to RATE | --from RATE) [--block N] IN.wav OUT.wav\n",
                 why);
    return 2;
}

kwo::Result<double> parse_rate(const char* text) {
    char* end = nullptr;
    const double rate = std::strtod(text, &end);
    if (end == text || *end != '\0') return kwo::fail("rate '%s' is not a number", text);
    return rate;
}

kwo::Result<std::vector<StereoFrame>> read_wav(const std::string& path, double* rate) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return kwo::fail("reading %s: %s", path.c_str(), sf_strerror(nullptr));
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
    if (info.channels != 1 && info.channels != 2) {
        return kwo::fail("%s has %d channels, not 1 or 2", path.c_str(), info.channels);
    }
    std::vector<float> samples(static_cast<size_t>(info.frames) * info.channels);
    const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
    std::vector<StereoFrame> frames(static_cast<size_t>(got));
    for (size_t n = 0; n < frames.size(); ++n) {
        const float* s = &samples[n * info.channels];
        frames[n] = {s[0], s[info.channels - 1]};
    }
    *rate = info.samplerate;
    return frames;
}

kwo::Status write_wav(const std::string& path, std::span<const StereoFrame> frames, double rate) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(rate));
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return kwo::fail("writing %s: %s", path.c_str(), sf_strerror(nullptr));
    std::unique_ptr<SNDFILE, int (*)(SNDFILE*)> closer(file, sf_close);
    const auto count = static_cast<sf_count_t>(frames.size());
    if (sf_writef_float(file, reinterpret_cast<const float*>(frames.data()), count) != count) {
        return kwo::fail("writing %s: %s", path.c_str(), sf_strerror(file));
    }
    return {};
}

static_assert(sizeof(StereoFrame) == 2 * sizeof(float), "frames are written as interleaved floats");

// Output frames for `frames` input frames at `from` in `to`, plus the delay.
size_t output_length(size_t frames, double from, double to, size_t delay) {
    return static_cast<size_t>(std::ceil(static_cast<double>(frames) * to / from)) + delay;
}

kwo::Result<std::vector<StereoFrame>> to_host(const std::vector<StereoFrame>& input, const Options& o,
                                              size_t* delay, ResamplerKind* kind) {
    auto host = HostResampler::create(o.block, o.rate);
    if (!host) return std::unexpected(host.error());
    *delay = host->delay_frames();
    *kind = host->kind();
    const size_t length = output_length(input.size(), ENGINE_RATE, o.rate, *delay);
    // The file, then enough silence that the port never runs short: the
    // last block may pull a whole converter block more than it needs.
    const size_t engine_frames =
        input.size() + static_cast<size_t>(static_cast<double>(*delay + o.block) * ENGINE_RATE / o.rate) +
        2 * host->resampler().input_frames_max() + 1;
    auto ends = make_audio_port(engine_frames, std::make_shared<Shared>(0, 0));
    ends.output.push_bulk(input);
    ends.output.push_bulk(std::vector<StereoFrame>(engine_frames - input.size()));
    std::vector<StereoFrame> out(length);
    for (size_t at = 0; at < length; at += o.block) {
        host->render(ends.port, std::span(out).subspan(at, std::min(o.block, length - at)));
    }
    return out;
}

kwo::Result<std::vector<StereoFrame>> from_host(const std::vector<StereoFrame>& input, const Options& o,
                                                size_t* delay, ResamplerKind* kind) {
    auto in = InputResampler::create(o.block, o.rate);
    if (!in) return std::unexpected(in.error());
    *delay = in->delay_frames();
    *kind = in->kind();
    const size_t length = output_length(input.size(), o.rate, ENGINE_RATE, *delay);
    auto ends = make_audio_port(length + in->resampler().output_frames_max(), std::make_shared<Shared>(0, 0));
    // The file, then silence to carry its end through the delay.
    std::vector<StereoFrame> padded(input);
    padded.resize(input.size() + static_cast<size_t>(static_cast<double>(*delay) * o.rate / ENGINE_RATE) +
                  2 * in->resampler().input_frames_max());
    for (size_t at = 0; at < padded.size(); at += o.block) {
        in->push(ends.port,
                 std::span<const StereoFrame>(padded).subspan(at, std::min(o.block, padded.size() - at)));
    }
    std::vector<StereoFrame> out(std::min(length, ends.input.available()));
    ends.input.pop_bulk(out);
    return out;
}

int run(const Options& o) {
    double header_rate = 0.0;
    auto input = read_wav(o.in, &header_rate);
    if (!input) {
        std::fprintf(stderr, "kwo-resample: %s\n", input.error().display().c_str());
        return 1;
    }
    if (o.to_host && header_rate != ENGINE_RATE) {
        std::fprintf(stderr, "kwo-resample: %s is at %.0f Hz, not 44100 Hz\n", o.in.c_str(), header_rate);
        return 1;
    }
    size_t delay = 0;
    ResamplerKind kind = ResamplerKind::Fft;
    auto out = o.to_host ? to_host(*input, o, &delay, &kind) : from_host(*input, o, &delay, &kind);
    if (!out) {
        std::fprintf(stderr, "kwo-resample: %s\n", out.error().display().c_str());
        return 1;
    }
    if (auto written = write_wav(o.out, *out, o.to_host ? o.rate : ENGINE_RATE); !written) {
        std::fprintf(stderr, "kwo-resample: %s\n", written.error().display().c_str());
        return 1;
    }
    std::printf("delay %zu\nkind %s\n", delay, resampler_kind_name(kind));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    bool have_rate = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--to" || arg == "--from" || arg == "--block") {
            if (i + 1 >= argc) return usage((arg + " needs a value").c_str());
            const char* value = argv[++i];
            if (arg == "--block") {
                char* end = nullptr;
                const unsigned long n = std::strtoul(value, &end, 10);
                if (end == value || *end != '\0' || n == 0 || n > 1'048'576) {
                    return usage("--block takes a frame count from 1 to 1048576");
                }
                o.block = n;
                continue;
            }
            if (have_rate) return usage("give one of --to and --from");
            auto rate = parse_rate(value);
            if (!rate) return usage(rate.error().display().c_str());
            o.rate = *rate;
            o.to_host = arg == "--to";
            have_rate = true;
        } else if (arg.starts_with("--")) {
            return usage(("unknown option " + arg).c_str());
        } else {
            files.push_back(arg);
        }
    }
    if (!have_rate) return usage("no --to or --from given");
    if (files.size() != 2) return usage("give IN.wav and OUT.wav");
    o.in = files[0];
    o.out = files[1];
    return run(o);
}
