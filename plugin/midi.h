#pragma once
// The instance's outgoing MIDI on the host's audio thread: host note events
// encoded as raw messages, the MIDI clock derived from the host transport,
// and the relay that queues both and hands them to the engine's audio port.
//
// A block's routine runs, in this order:
//
//   if (fresh port) relay.fresh_port();
//   if (panic) relay.panic();  // the caller clears the saved state's held masks
//   bool external = clock.prepare(transport, b, host_rate, daw_sync_read);
//   size_t next = 0;
//   for (const NoteEvent& e : events) {
//       next = clock.relay(relay, next, e.time, ratio);  // clock first at equal times
//       relay.push_event(e, ratio);
//   }
//   clock.relay(relay, next, UINT32_MAX, ratio);
//   if (port) { port->set_external_clock(external); relay.flush(*port, offset); }
//
// Nothing here allocates after construction, locks (other than trying one),
// or throws.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

namespace kwo_engine {
class AudioPort;
}

namespace kwo_plugin::midi {

// ---- host note events ----

// What a host event is, whichever format delivered it. Only the first seven
// kinds become MIDI.
enum class EventKind : uint8_t {
    NoteOn,
    NoteOff,
    PolyPressure,
    ControlChange,
    ProgramChange,
    ChannelPressure,
    PitchBend,
    Choke,
    VoiceEnd,
    PerNoteModulation,
    Automation,
    PerNoteVolume,
    PerNotePan,
    PerNoteTuning,
    PerNoteVibrato,
    PerNoteExpression,
    PerNoteBrightness,
    SysEx,
};

struct NoteEvent {
    EventKind kind = EventKind::NoteOn;
    uint8_t channel = 0;   // 0 to 15 (higher bits are ignored)
    uint8_t key = 0;       // note or controller number, passed unchanged
    double value = 0.0;    // velocity, pressure, controller value or bend, 0 to 1
    uint32_t program = 0;  // program change only
    uint32_t time = 0;     // samples from the start of the block
};

// One raw message of 1 to 3 bytes; bytes beyond len are 0.
struct Message {
    std::array<uint8_t, 3> bytes{};
    uint8_t len = 0;
    std::span<const uint8_t> view() const { return std::span(bytes).first(len); }
    bool operator==(const Message&) const = default;
};

// The event's MIDI message, or none for kinds that have no MIDI form. Data
// values are round(value × 127) (pitch bend round(value × 16383)), half away
// from zero and clamped; a note on with velocity 0 stays a note on.
std::optional<Message> encode(const NoteEvent& event);

// trunc(samples × ratio) in 44,100 Hz frames; negative or not-a-number
// results give 0, values too large the maximum.
uint64_t to_frames(double samples, double ratio);

// ---- the relay ----

// One queued message; `time` is in 44,100 Hz frames from the start of the
// block in which it was queued.
struct Queued {
    uint64_t time = 0;
    std::array<uint8_t, 3> bytes{};
    uint8_t len = 0;
    bool operator==(const Queued&) const = default;
};

// The queue of outgoing MIDI with the notes it leaves sounding. The queue is
// a ring of CAPACITY entries allocated at construction; when it is full,
// further messages are dropped and a note-off sweep is armed, which releases
// every note still held once a port takes the backlog. A fresh port arms the
// sweep too, so that no note hangs across an engine restart.
class Relay {
  public:
    static constexpr size_t CAPACITY = 16'384;
    static constexpr size_t NOTES = 16 * 128;  // held bits, channel × 128 + note

    Relay();
    Relay(Relay&&) noexcept = default;
    Relay& operator=(Relay&&) noexcept = default;

    // Queues `bytes` (cut to 3) at block-relative `time`; an empty message is
    // ignored. A note on with a non-zero velocity marks its note held; a note
    // off, or a note on with velocity 0, releases it.
    void push(uint64_t time, std::span<const uint8_t> bytes);
    // Encodes the event and queues it at trunc(time × ratio); returns the
    // message (also when the full queue dropped it), or none when the event
    // has no MIDI form.
    std::optional<Message> push_event(const NoteEvent& event, double ratio);
    // All Notes Off (Control Change 123) on channels 0 to 15 at time 0, and
    // every held note forgotten.
    void panic();
    // A new engine port: stamps restart from 0 and every held note is released.
    void fresh_port();
    void arm_sweep();

    // Hands queued messages to the port, stamped max(time + base, last sent)
    // with base = offset + the port's popped count + its target fill, running
    // the sweep first. Stops at the first message the port refuses, which
    // stays at the front for the next block.
    void flush(kwo_engine::AudioPort& port, uint64_t offset);

    size_t size() const { return count_; }
    const Queued& at(size_t i) const { return slots_[(head_ + i) % CAPACITY]; }
    bool held(unsigned channel, unsigned note) const;
    bool any_held() const;
    bool sweep_pending() const { return sweep_pending_; }
    uint64_t last_sent() const { return last_sent_; }

  private:
    bool append(const Queued& q);
    void run_sweep();

    std::unique_ptr<Queued[]> slots_;
    size_t head_ = 0;
    size_t count_ = 0;
    std::array<uint64_t, NOTES / 64> held_{};
    bool sweep_pending_ = false;
    size_t sweep_cursor_ = 0;
    uint64_t last_sent_ = 0;
};

// ---- MIDI clock from the host transport ----

inline constexpr uint8_t TIMING_CLOCK = 0xF8;
inline constexpr uint8_t START = 0xFA;
inline constexpr uint8_t CONTINUE = 0xFB;
inline constexpr uint8_t STOP = 0xFC;
inline constexpr uint8_t SONG_POSITION = 0xF2;

// The host transport as the plug-in framework presents it. A position is
// taken from the first of the three sources that gives a finite number.
struct Transport {
    struct SamplePosition {
        double samples = 0.0;
        double rate = 0.0;  // the transport's own sample rate
    };
    bool playing = false;
    std::optional<double> tempo;     // beats per minute
    std::optional<double> quarters;  // position in quarter notes
    std::optional<double> seconds;   // position in seconds
    std::optional<SamplePosition> samples;
};

// One clock message at a sample of the current block.
struct ClockEvent {
    uint32_t time = 0;
    std::array<uint8_t, 3> bytes{};
    uint8_t len = 0;
    bool operator==(const ClockEvent&) const = default;
};

// The "daw-sync" setting's text: on unless it is exactly "off".
bool daw_sync_on(std::string_view setting);
// The setting read without waiting: none when `lock` is busy.
template <class Text>
std::optional<bool> try_read_daw_sync(std::mutex& lock, const Text& setting) {
    std::unique_lock guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) return std::nullopt;
    return daw_sync_on(std::string_view(setting));
}

// The MIDI clock of one instance: Timing Clock 24 times per quarter note,
// Start, Continue, Stop and Song Position Pointer, following the host's
// transport while "daw-sync" is on and the host gives a usable tempo. While
// the transport stands, Timing Clock runs free at the host tempo so that the
// instrument's tempo follows the host.
struct Clock {
    static constexpr size_t MAX_EVENTS = 256;

    std::array<ClockEvent, MAX_EVENTS> clock_events{};  // the block's messages, in time order
    size_t clock_event_count = 0;
    bool clock_running = false;   // Start or Continue sent, and no Stop since
    double clock_position = 0.0;  // quarter notes expected at the start of the next block
    uint64_t clock_tick = 0;      // next Timing Clock, in 24ths of a quarter from the song start
    double free_run_phase = 0.0;  // samples from the next block's start to the next free tick
    bool daw_sync = true;         // the last value read of "daw-sync"

    // Rebuilds the block's messages for `transport` over `block` samples at
    // `host_rate`. `daw_sync_read` is the setting as read for this block,
    // none when it could not be read (the last value stands). Returns whether
    // the host drives the clock, for AudioPort::set_external_clock: "daw-sync"
    // on and a tempo present (even one that is 0 or not finite).
    [[nodiscard]] bool prepare(const Transport& transport, uint32_t block, double host_rate,
                               std::optional<bool> daw_sync_read);
    // Queues the messages from index `start` on whose time is ≤ `last_time`,
    // at trunc(time × ratio) frames; returns the index of the first one left.
    size_t relay(Relay& relay, size_t start, uint32_t last_time, double ratio) const;
    // The host's reset: the clock counts as stopped, without a Stop.
    void reset();

    std::span<const ClockEvent> events() const { return std::span(clock_events).first(clock_event_count); }

  private:
    void add(uint32_t time, std::span<const uint8_t> bytes);
    void add(uint32_t time, uint8_t status) { add(time, std::span(&status, 1)); }
    void stop();
    void free_run(uint32_t block, double ticks_per_sample);
    void start(double pos, uint32_t block, double ticks_per_sample);
    void ticks(double pos, uint32_t block, double ticks_per_sample);
};

}  // namespace kwo_plugin::midi
