/*
 * Turns the host's note events and transport into time-stamped MIDI messages for the engine's
 * audio port. encode gives an event its bytes, and Relay queues them in a ring, tracks which notes
 * are held and flushes to the port in queue order. Clock works block by block: prepare empties its
 * event list, compares the host's position with the one it expects and fills in start, stop,
 * position and tick messages. Clock::relay then moves these into the same queue, so prepare has to
 * run first in each block. Times are host samples within the block until to_frames scales them by
 * the ratio.
 */
#include "plugin/midi.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/audio_port.h"
#include "kwo/saturate.h"

namespace kwo_plugin::midi {

namespace {

using kwo::saturate;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr uint32_t U32_MAX = std::numeric_limits<uint32_t>::max();
// Slack for positions that land a rounding error short of a tick.
constexpr double EPSILON = 0.000001;

// round(x × scale) half away from zero, clamped to 0 to scale.
uint32_t scaled(double x, double scale) {
    return std::min(saturate<uint32_t>(std::round(x * scale)), uint32_t(scale));
}

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > U64_MAX - b ? U64_MAX : a + b; }

Message message(uint8_t status, uint8_t data1) { return {{status, data1, 0}, 2}; }
Message message(uint8_t status, uint8_t data1, uint8_t data2) { return {{status, data1, data2}, 3}; }

}  // namespace

std::optional<Message> encode(const NoteEvent& e) {
    const uint8_t ch = e.channel & 0x0F;
    // A value of 0.5 gives round(63.5) = 64. A note-on whose velocity rounds to 0 is a release by
    // the MIDI standard, and Relay::push counts it as one.
    const auto value = static_cast<uint8_t>(scaled(e.value, 127.0));
    switch (e.kind) {
        case EventKind::NoteOn:
            return message(0x90 | ch, e.key, value);
        case EventKind::NoteOff:
            return message(0x80 | ch, e.key, value);
        case EventKind::PolyPressure:
            return message(0xA0 | ch, e.key, value);
        case EventKind::ControlChange:
            return message(0xB0 | ch, e.key, value);
        case EventKind::ProgramChange:
            return message(0xC0 | ch, e.program & 0x7F);
        case EventKind::ChannelPressure:
            return message(0xD0 | ch, value);
        case EventKind::PitchBend: {
            const uint32_t v = scaled(e.value, 16383.0);
            // The low seven bits go first. A value of 0.5 gives 8192, sent as 0 and 64, the centre
            // of the wheel.
            return message(0xE0 | ch, v & 0x7F, v >> 7);
        }
        default:
            return std::nullopt;
    }
}

uint64_t to_frames(double samples, double ratio) { return saturate<uint64_t>(std::trunc(samples * ratio)); }

// ---- the relay ----

Relay::Relay() : slots_(std::make_unique<Queued[]>(CAPACITY)) {}

// Leaves held_ alone, so callers keep the note record themselves: push after queueing, run_sweep
// before.
bool Relay::append(const Queued& q) {
    if (count_ == CAPACITY) return false;
    slots_[(head_ + count_) % CAPACITY] = q;
    ++count_;
    return true;
}

void Relay::push(uint64_t time, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;  // the port takes no empty message; it would block the queue
    // The message is dropped, and it might have been a note-off. The sweep therefore releases the
    // notes still marked as held, so that none is left hanging.
    if (count_ == CAPACITY) {
        arm_sweep();
        return;
    }
    Queued q;
    q.time = time;
    q.len = static_cast<uint8_t>(std::min<size_t>(bytes.size(), 3));
    std::copy_n(bytes.begin(), q.len, q.bytes.begin());
    append(q);
    if (q.len != 3) return;
    const uint8_t kind = q.bytes[0] & 0xF0;
    if (kind != 0x90 && kind != 0x80) return;
    // One bit for each channel and note: channel 2, note 60 is bit 2 × 128 + 60 = 316, which is
    // bit 60 of word 4.
    const size_t bit = (q.bytes[0] & 0x0F) * 128u + (q.bytes[1] & 0x7F);
    const uint64_t mask = uint64_t{1} << (bit % 64);
    if (kind == 0x90 && q.bytes[2] != 0) {
        held_[bit / 64] |= mask;
    } else {
        held_[bit / 64] &= ~mask;
    }
}

std::optional<Message> Relay::push_event(const NoteEvent& event, double ratio) {
    const auto m = encode(event);
    // The encoded message is returned even when push had no room for it, so a result does not mean
    // that it was queued.
    if (m) push(to_frames(event.time, ratio), m->view());
    return m;
}

void Relay::panic() {
    for (uint8_t ch = 0; ch < 16; ++ch) {
        const uint8_t all_notes_off[3] = {uint8_t(0xB0 | ch), 0x7B, 0x00};
        push(0, all_notes_off);
    }
    held_.fill(0);
}

void Relay::fresh_port() {
    // Without this, the first messages to a new port would be held back to the last stamp of the
    // old one.
    last_sent_ = 0;
    arm_sweep();
}

void Relay::arm_sweep() {
    sweep_pending_ = true;
    sweep_cursor_ = 0;
}

bool Relay::held(unsigned channel, unsigned note) const {
    const size_t bit = (channel % 16) * 128u + note % 128;
    return (held_[bit / 64] >> (bit % 64)) & 1;
}

bool Relay::any_held() const {
    return std::any_of(held_.begin(), held_.end(), [](uint64_t w) { return w != 0; });
}

void Relay::run_sweep() {
    // Stops when the queue is full and keeps its cursor, so flush can continue the sweep as each
    // sent message frees a slot. The note-offs join the end of the queue, behind any note-on
    // already waiting there.
    while (sweep_pending_ && count_ < CAPACITY) {
        const size_t bit = sweep_cursor_;
        const uint64_t mask = uint64_t{1} << (bit % 64);
        if (held_[bit / 64] & mask) {
            held_[bit / 64] &= ~mask;
            append({0, {uint8_t(0x80 | bit / 128), uint8_t(bit % 128), 0x00}, 3});
        }
        if (++sweep_cursor_ == NOTES) sweep_pending_ = false;
    }
}

void Relay::flush(kwo_engine::AudioPort& port, uint64_t offset) {
    const uint64_t base = add_saturating(add_saturating(offset, port.popped()), port.target_fill());
    for (;;) {
        run_sweep();
        if (count_ == 0) return;
        const Queued& q = slots_[head_];
        // Stamps never go backwards: after one of 5010, a message that works out at 5000 is sent
        // with 5010 too, and the queue order holds.
        const uint64_t stamp = std::max(add_saturating(q.time, base), last_sent_);
        // A refused message stays at the head of the queue and is tried again by the next flush,
        // with a stamp computed afresh.
        if (!port.send_midi(stamp, std::span(q.bytes).first(q.len))) return;
        last_sent_ = stamp;
        head_ = (head_ + 1) % CAPACITY;
        --count_;
    }
}

// ---- MIDI clock ----

bool daw_sync_on(std::string_view setting) { return setting != "off"; }

namespace {

// The position in quarter notes from the first source that gives a finite one.
std::optional<double> quarter_notes(const Transport& t) {
    // Also rejects the infinity or NaN that a sample rate of zero produces below, so the next
    // source gets its turn.
    const auto finite = [](double x) -> std::optional<double> {
        if (std::isfinite(x)) return x;
        return std::nullopt;
    };
    if (t.quarters) {
        if (auto q = finite(*t.quarters)) return q;
    }
    if (t.tempo && t.seconds) {
        if (auto q = finite(*t.seconds * *t.tempo / 60.0)) return q;
    }
    if (t.tempo && t.samples) {
        if (auto q = finite(t.samples->samples / t.samples->rate / 60.0 * *t.tempo)) return q;
    }
    return std::nullopt;
}

// round(x) as a sample of a block of `block` samples.
uint32_t sample_in(double x, uint32_t block) {
    // Rounding can reach the end of the block: 511.7 in a block of 512 becomes 512 and is held at
    // 511. The block must not be empty, or block - 1 would wrap; prepare returns before that.
    return std::min(saturate<uint32_t>(std::round(x)), block - 1);
}

// The smallest count n ≥ 0 with !(n < limit), saturating.
uint64_t count_below(double limit) { return saturate<uint64_t>(std::ceil(limit)); }

}  // namespace

// Callers add events in order of time, which Clock::relay relies on. Events beyond the cap are
// dropped.
void Clock::add(uint32_t time, std::span<const uint8_t> bytes) {
    if (clock_event_count == MAX_EVENTS) return;
    ClockEvent& e = clock_events[clock_event_count++];
    e.time = time;
    e.bytes = {};
    e.len = static_cast<uint8_t>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), e.bytes.begin());
}

void Clock::stop() {
    add(0, STOP);
    clock_running = false;
    free_run_phase = 0.0;
}

// Like stop, but without queueing a Stop message.
void Clock::reset() {
    clock_running = false;
    free_run_phase = 0.0;
}

// The phase is the sample of the next tick, carried from block to block. With 1000 samples per
// tick and blocks of 512, ticks fall on sample 0 of the first block and 488 of the second; the
// third has none and leaves 464 for the fourth.
void Clock::free_run(uint32_t block, double d) {
    const double step = 1.0 / d;
    const double b = block;
    while (free_run_phase < b && clock_event_count < MAX_EVENTS) {
        add(static_cast<uint32_t>(free_run_phase), TIMING_CLOCK);
        free_run_phase += step;
    }
    // Beyond the cap the ticks are lost but the phase moves on as if sent.
    if (free_run_phase < b)
        free_run_phase = std::max(free_run_phase + count_below((b - free_run_phase) * d) * step, b);
    free_run_phase -= b;
}

// Ticks of a playing block from `pos`, continuing at clock_tick.
void Clock::ticks(double pos, uint32_t block, double d) {
    const double end = 24.0 * pos + block * d;
    // A tick on the block's end, within rounding, belongs to the next block. As clock_tick carries
    // on from the last block, small errors in the host's position neither repeat nor skip a tick.
    while (clock_tick < end - EPSILON && clock_event_count < MAX_EVENTS && clock_tick != U64_MAX) {
        add(sample_in((clock_tick - 24.0 * pos) / d, block), TIMING_CLOCK);
        ++clock_tick;
    }
    // Ticks beyond the cap count as passed, so the next block does not send them in a burst.
    if (clock_tick < end - EPSILON) clock_tick = std::max(clock_tick, count_below(end - EPSILON));
    clock_position = end / 24.0;
}

// Starts the clock at `pos` (not running); the ticks of the block follow.
void Clock::start(double pos, uint32_t block, double d) {
    if (pos < -1.0 / 48.0) {
        // A count-in: Start and the first tick where the song starts, if in this block.
        const double r = -24.0 * pos;
        const double span = block * d;
        // The song starts after this block, so nothing is sent and the clock stays stopped; the
        // next block comes back here.
        if (r >= span) {
            clock_position = pos + span / 24.0;
            return;
        }
        // At position -0.01 quarters, r is 0.24 ticks; at 0.001 ticks per sample, Start falls on
        // sample 240.
        const uint32_t s0 = sample_in(r / d, block);
        add(s0, START);
        clock_tick = 0;
        free_run_phase = 0.0;
        clock_running = true;
        const double limit = span - r - EPSILON;
        uint64_t w = 0;
        for (; w < limit && clock_event_count < MAX_EVENTS; ++w)
            add(sample_in((w + r) / d, block), TIMING_CLOCK);
        clock_tick = std::max(w, count_below(limit));
        clock_position = (span - r) / 24.0;
        return;
    }
    pos = std::max(pos, 0.0);
    // Half a tick or more into the song, the receiver is told where to continue; closer to the
    // beginning it gets a plain Start.
    if (pos >= 1.0 / 48.0) {
        const auto sixteenths =
            std::min<uint64_t>(saturate<uint64_t>(std::floor(4.0 * pos + EPSILON)), 0x3FFF);
        // Two seven-bit halves, low first: quarter 100 is sixteenth 400, sent as 16 and 3.
        const uint8_t spp[3] = {SONG_POSITION, uint8_t(sixteenths & 0x7F), uint8_t(sixteenths >> 7)};
        add(0, spp);
        add(0, CONTINUE);
        // The first tick at or after the position: quarter 10.3 is tick 247.2, so the count
        // resumes at 248.
        clock_tick = count_below(24.0 * pos - EPSILON);
    } else {
        add(0, START);
        clock_tick = 0;
    }
    clock_running = true;
    free_run_phase = 0.0;
    ticks(pos, block, d);
}

bool Clock::prepare(const Transport& transport, uint32_t block, double host_rate,
                    std::optional<bool> daw_sync_read) {
    // Without a fresh reading, the last known setting stays in force.
    if (daw_sync_read) daw_sync = *daw_sync_read;
    const bool external = daw_sync && transport.tempo.has_value();
    const std::optional<double> pos = quarter_notes(transport);
    clock_event_count = 0;

    const double tempo = transport.tempo.value_or(0.0);
    if (!daw_sync || !(std::isfinite(tempo) && tempo > 0.0)) {
        if (clock_running) stop();
        return external;
    }
    // Guards the division by the rate and the block - 1 in sample_in.
    if (block == 0 || !(std::isfinite(host_rate) && host_rate > 0.0)) return external;
    // 120 beats per minute at 48,000 Hz is 48 ticks a second, or 0.001 per sample.
    const double d = tempo / 60.0 * 24.0 / host_rate;  // ticks per sample

    if (!transport.playing) {
        // Ticks go on at the host's tempo while the transport stands still; only the running state
        // ends.
        if (clock_running) stop();
        free_run(block, d);
        return external;
    }
    // When the host gives no position, a running clock carries on from where its last block ended,
    // and a stopped one begins at zero.
    double p = pos.value_or(clock_running ? clock_position : 0.0);
    // A loop, a locate or a jump of the tempo map.
    if (clock_running && std::abs(p - clock_position) > 1.0 / 24.0) stop();
    // After a jump, stop has just cleared the flag, so start runs in this same block and its
    // messages follow the Stop.
    if (clock_running) {
        ticks(p, block, d);
    } else {
        start(p, block, d);
    }
    return external;
}

// Returns the index of the first event left, which the caller passes as start next time. This way
// clock events can be queued between note events in order of time.
size_t Clock::relay(Relay& relay, size_t start, uint32_t last_time, double ratio) const {
    size_t i = start;
    for (; i < clock_event_count && clock_events[i].time <= last_time; ++i) {
        const ClockEvent& e = clock_events[i];
        relay.push(to_frames(e.time, ratio), std::span(e.bytes).first(e.len));
    }
    return i;
}

}  // namespace kwo_plugin::midi
