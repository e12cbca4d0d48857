/*
 * Runs the instrument between the host's sample rate and the engine's 44,100 Hz. Activation sizes
 * the scratch buffers, builds converters when the rates differ, publishes the lead and only then
 * starts the engine. Each block adopts a new port if one waits, queues clock, host and controller
 * messages in the relay, flushes them into the port, and then moves audio in and out through the
 * scratch buffers. Lead, buffer mode, mute deadline and silence flag are shared with other users
 * of the Hub through atomics.
 */
#include "plugin/emulator.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "kwo/log.h"
#include "kwo/saturate.h"

namespace kwo_plugin {

namespace {

using kwo::saturate;

constexpr const char* LOG = "kwo_plugin::emulator";
constexpr double ENGINE_RATE = 44'100.0;
constexpr uint64_t LEAD_PAD = 320;
constexpr uint64_t LEAD_MIN_BLOCK = 512;

using Clock = std::chrono::steady_clock;

// ceil(block × 44,100 / rate) + 320 for max(block, 512).
uint64_t lead_for(uint64_t block, double rate) {
    // 512 samples at 48,000 Hz are 470.4 engine frames, so the lead is 471 + 320 = 791; a block of
    // 64 gets the same.
    const double frames = std::ceil(static_cast<double>(std::max(block, LEAD_MIN_BLOCK)) * ENGINE_RATE / rate);
    return saturate<uint64_t>(frames) + LEAD_PAD;
}

// 1 / max(round(rate × seconds), 1), the product in single precision.
float fade_step(double rate, float seconds) {
    // At 44,100 Hz, 0.01 s is 441 samples and a step of 1/441. The floor of one sample keeps the
    // division finite.
    const float samples = std::round(static_cast<float>(rate) * seconds);
    return 1.0f / std::max(samples, 1.0f);
}


}  // namespace

float gain_of(float db) {
    // Written as a negated comparison so that NaN gives silence too.
    if (!(db > -100.0f)) return 0.0f;
    return std::pow(10.0f, db * 0.05f);
}

KwoEmulator::KwoEmulator()
    : hub(hub::Hub::create()), params(std::make_shared<KwoParams>(hub)), perf(std::make_shared<perf::Perf>()) {}

KwoEmulator::~KwoEmulator() { hub->stop(); }

bool KwoEmulator::initialize(double rate, uint32_t max_block_) {
    host_rate = rate;
    max_block = max_block_;
    fade_out_step = fade_step(rate, 0.01f);
    fade_in_step = fade_step(rate, 0.03f);
    // Swapping in new vectors leaves zeroed buffers of exactly the maximum block, so process needs
    // no allocation for them.
    std::vector<kwo_engine::StereoFrame>(max_block_).swap(out_scratch);
    std::vector<kwo_engine::StereoFrame>(max_block_).swap(in_scratch);

    // Within half a hertz the rates count as equal and frames pass unconverted; converters from an
    // earlier activation must go.
    if (std::abs(rate - ENGINE_RATE) < 0.5) {
        host_resampler.reset();
        input_resampler.reset();
    } else {
        auto out = kwo_engine::HostResampler::create(max_block_, rate);
        if (!out) {
            KWO_ERROR(LOG, "cannot build the sample-rate converter: %s", out.error().message().c_str());
            return false;
        }
        host_resampler = std::move(*out);
        auto in = kwo_engine::InputResampler::create(max_block_, rate);
        if (!in) {
            KWO_ERROR(LOG, "cannot build the input sample-rate converter: %s", in.error().message().c_str());
            return false;
        }
        input_resampler = std::move(*in);
    }

    // The largest block seen survives a new activation, cut to the new maximum. While it is still
    // 0, the lead is estimated without the 512 minimum: a maximum of 64 at 48,000 Hz gives 59 +
    // 320 = 379, until the first non-empty block brings lead_for's value.
    largest_block = std::min<uint64_t>(largest_block, max_block_);
    const uint64_t lead = largest_block != 0
                              ? lead_for(largest_block, rate)
                              : saturate<uint64_t>(std::ceil(static_cast<double>(std::min<uint64_t>(max_block_, 512)) *
                                                             ENGINE_RATE / rate)) +
                                    LEAD_PAD;
    hub->lead_frames.store(lead, std::memory_order_relaxed);

    for (auto* p : {&params->params.input, &params->params.output}) p->activate(rate);

    start_engine();
    hub::Hub::start_refresher(hub);
    perf::Perf::start_logger(perf, hub->helpers);

    // The same formula as in process, so the first block reports again only if the lead or the
    // buffer mode has changed.
    const uint64_t fill = std::max(lead, hub::buffer_frames(hub->buffer_mode.load(std::memory_order_relaxed)));
    report_latency(fill);
    return true;
}

void KwoEmulator::report_latency(uint64_t fill) {
    // Engine frames become host samples: 791 at 48,000 Hz is 861, to which the converter's own
    // delay is added.
    uint64_t samples = saturate<uint32_t>(std::round(static_cast<double>(fill) * host_rate / ENGINE_RATE));
    if (host_resampler) samples += host_resampler->delay_frames();
    const uint32_t value = static_cast<uint32_t>(std::min<uint64_t>(samples, std::numeric_limits<uint32_t>::max()));
    hub->latency_ms.store(static_cast<float>(value * 1000.0 / host_rate), std::memory_order_relaxed);
    latency.swap(value);
    reported_fill = fill;
}

void KwoEmulator::start_engine() {
    hub->set_hd_wanted(persisted_skin(*params) == skin::layout::SkinMode::Hd);

    // Stays at the default when the saved name does not parse or names the unknown card. The
    // field's lock is released before the Hub is called.
    kwo_engine::CardMode card{};
    {
        std::lock_guard lock(params->card.field.lock);
        const auto named = kwo_engine::CardMode::from_name(params->card.field.text);
        if (named && named->value != kwo_engine::CardMode::UNKNOWN) card = *named;
    }

    if (const auto package = choose_package())
        hub->ensure_package_and_card(*package, card);
    else
        KWO_INFO(LOG, "no package configured (set %s or config.txt)", "KWO_PACKAGE");
}

std::optional<std::string> KwoEmulator::choose_package() { return kwo_plugin::choose_package(*params); }

void KwoEmulator::reset() { clock.reset(); }

void KwoEmulator::deactivate() {
    hub::Hub::save_soon(hub);
    hub::Hub::park(hub);
}

void KwoEmulator::prepare_clock(const midi::Transport& transport, uint32_t b) {
    const auto daw_sync_read = midi::try_read_daw_sync(params->daw_sync.lock, params->daw_sync.text);
    const bool external = clock.prepare(transport, b, host_rate, daw_sync_read);
    if (port) port->set_external_clock(external);
}

size_t KwoEmulator::relay_clock(size_t start, uint32_t last_time, double ratio) {
    return clock.relay(relay, start, last_time, ratio);
}

uint64_t KwoEmulator::flush_offset() {
    if (!host_resampler || !port) return 0;
    kwo_engine::HostResampler& rs = *host_resampler;
    // The engine frames that the host samples rendered so far stand for, less those that were
    // missing.
    const double expected =
        static_cast<double>(rs.rendered) * ENGINE_RATE / rs.host_rate - static_cast<double>(rs.missing);
    const double popped = static_cast<double>(port->popped());
    // The peak sinks by one frame per second of audio and rises at once with a larger lead. Using
    // the peak keeps stamps from jittering with the number of frames each render pulls. With
    // expected going from 559 to 1000, a peak of 60 and 1040 popped, the peak becomes 59.99, the
    // mark 1060 and the offset 20.
    const double decay = rs.peak_lead - std::max(expected - rs.last_expected, 0.0) / ENGINE_RATE;
    const double lead = popped - expected;
    rs.peak_lead = std::isnan(lead) ? decay : std::max(lead, decay);
    rs.last_expected = expected;
    // The mark never moves back on the same port, so neither does the base of the stamps.
    rs.last_mark = std::max(rs.last_mark, std::round(expected + rs.peak_lead));
    const double offset = rs.last_mark - popped;
    return offset > 0.0 ? saturate<uint64_t>(offset) : 0;
}

ProcessStatus KwoEmulator::process(AudioBuffer& buffer, std::span<const midi::NoteEvent> events,
                                   const midi::Transport& transport) {
    using kwo_engine::StereoFrame;
    const Clock::time_point t0 = Clock::now();
    const uint32_t b = buffer.frames;
    const double ratio = ENGINE_RATE / host_rate;

    // 1. A fresh port from a newly started engine.
    if (hub->exchange_audio(port)) {
        relay.fresh_port();
        // These counters describe the old port; kept, they would make flush_offset compare them
        // with the new port's popped count.
        if (host_resampler) {
            host_resampler->rendered = 0;
            host_resampler->missing = 0;
            host_resampler->peak_lead = 0.0;
            host_resampler->last_expected = 0.0;
            host_resampler->last_mark = 0.0;
        }
    }

    // 2. Lead, fill and latency.
    if (b > largest_block) {
        // Within an activation the lead only grows; smaller blocks leave it alone.
        largest_block = b;
        hub->lead_frames.store(lead_for(b, host_rate), std::memory_order_relaxed);
    }
    const uint64_t fill = std::max(hub->lead_frames.load(std::memory_order_relaxed),
                                   hub::buffer_frames(hub->buffer_mode.load(std::memory_order_relaxed)));
    if (port && fill != port->fill_setting()) port->set_target_fill(fill);
    if (fill != reported_fill) report_latency(fill);
    const Clock::time_point t1 = Clock::now();

    // 3. Panic.
    if (hub->panic_requested.exchange(false)) {
        relay.panic();
        hub->saved.clear_held();
    }

    // 4. Clock and host events, the clock first at equal times.
    prepare_clock(transport, b);
    size_t next_clock = 0;
    for (const midi::NoteEvent& event : events) {
        // Clock messages up to and including the event's time go first. With clocks at 0, 100 and
        // 200 and an event at 100, two clocks precede it and the call after the loop sends the
        // third.
        next_clock = relay_clock(next_clock, event.time, ratio);
        if (const auto message = relay.push_event(event, ratio)) {
            hub->saved.mark_dirty();
            hub->saved.note_midi(message->bytes.data(), message->len);
            hub->saved.input_since_start.store(true, std::memory_order_relaxed);
        }
    }
    relay_clock(next_clock, std::numeric_limits<uint32_t>::max(), ratio);

    // 5. Controller parameters as Control Change 20 to 24 on channel 1.
    if (port && port->controllers_assigned()) {
        const framework::IntParam* controllers[5] = {&params->params.c1, &params->params.c2, &params->params.pad_x,
                                                     &params->params.pad_y, &params->params.beam};
        for (uint8_t k = 0; k < 5; ++k) {
            const auto value = static_cast<uint8_t>(std::clamp(controllers[k]->value(), 0, 127));
            if (sent_controllers[k] != value) {
                sent_controllers[k] = value;
                const uint8_t cc[3] = {0xB0, static_cast<uint8_t>(0x14 + k), value};
                relay.push(0, cc);
            }
        }
    } else {
        // Forgetting the sent values makes all five go out again once a port has its controllers
        // assigned.
        sent_controllers.fill(std::nullopt);
    }

    // 6. Flush into the port.
    if (port) relay.flush(*port, flush_offset());
    const Clock::time_point t2 = Clock::now();

    // 7. Input.
    const size_t n = std::min<size_t>(b, out_scratch.size());
    const bool stereo = buffer.channel_count == 2 && buffer.channels != nullptr;
    framework::FloatParam& input_gain = params->params.input;
    input_gain.begin_block();
    if (port && port->is_ready() && stereo) {
        const float* left = buffer.channels[0];
        const float* right = buffer.channels[1];
        for (size_t i = 0; i < n; ++i) {
            const float g = gain_of(input_gain.next());
            // The input is copied out before the write-back step overwrites the same channels.
            in_scratch[i] = {left[i] * g, right[i] * g};
        }
        const std::span<const StereoFrame> frames(in_scratch.data(), n);
        if (input_resampler)
            input_resampler->push(*port, frames);
        else
            port->push_input_frames(frames);
    } else {
        // Advances the gain's smoothing by the samples not used, so it does not lag when input
        // resumes.
        input_gain.skip(static_cast<uint32_t>(n));
    }

    // 8. Output.
    const std::span<StereoFrame> out(out_scratch.data(), n);
    if (port && port->is_ready()) {
        if (host_resampler)
            host_resampler->render(*port, out);
        else
            port->pop_frames(out);
    } else {
        std::fill(out.begin(), out.end(), StereoFrame{});
    }

    // 9. The output-mute fade.
    const bool muted = hub->since_started() < hub->mute_until.load(std::memory_order_relaxed);
    for (StereoFrame& f : out) {
        if (muted) {
            fade_level -= fade_out_step;
            // Snapping within half a step absorbs rounding error, so the level reaches exactly 0
            // and the comparison after the loop can succeed.
            if (fade_level <= fade_out_step * 0.5f) fade_level = 0.0f;
        } else {
            fade_level += fade_in_step;
            if (fade_level >= 1.0f - fade_in_step * 0.5f) fade_level = 1.0f;
        }
        f.left *= fade_level;
        f.right *= fade_level;
    }
    hub->output_silent.store(fade_level == 0.0f, std::memory_order_relaxed);

    // 10. Output gain and write-back.
    framework::FloatParam& output_gain = params->params.output;
    // Applied after the silence flag is set, so an output gain of -100 dB does not count as muted.
    output_gain.begin_block();
    for (StereoFrame& f : out) {
        const float g = gain_of(output_gain.next());
        f.left *= g;
        f.right *= g;
    }
    if (stereo) {
        float* left = buffer.channels[0];
        float* right = buffer.channels[1];
        for (size_t i = 0; i < n; ++i) {
            left[i] = out[i].left;
            right[i] = out[i].right;
        }
        std::fill(left + n, left + b, 0.0f);
        std::fill(right + n, right + b, 0.0f);
    }

    // 11. Statistics.
    perf->record({t0, t1, t2, Clock::now(), b, host_rate, events.size()});
    return ProcessStatus::KeepAlive;
}

}  // namespace kwo_plugin
