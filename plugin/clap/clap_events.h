#pragma once
// What the CLAP wrapper makes of a block's input events, free of any
// instance: host note and MIDI events as the block routine's NoteEvents, the
// transport, parameter changes, and the split of a block into pieces at its
// transport events.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clap/events.h"
#include "plugin/midi.h"
#include "plugin/params.h"

namespace kwo_plugin::clap {

// A raw MIDI 1 message as the event of its kind, data bytes / 127 (pitch
// bend 14 bits / 16,383), so that encoding it gives the same bytes back;
// none for system messages (status 0xF0 and above) and for a first byte
// that is no status.
std::optional<midi::NoteEvent> decode_midi(const std::array<uint8_t, 3>& data, uint32_t time);

// A note on or off, or a MIDI 1 message, at `time`; none for every other
// event, for a channel or key of -1 (or out of range), and for events of
// other spaces.
std::optional<midi::NoteEvent> note_event(const clap_event_header_t& header, uint32_t time);

// The transport as the block routine takes it; a stopped one without tempo
// or position when the host gives none.
midi::Transport transport_of(const clap_event_transport_t* transport);

// Applies a parameter value event (plain value, host id); false when it is
// none or names no parameter of ours.
bool apply_param_event(framework::ParamSet& params, const clap_event_header_t& header);
// Applies every parameter value event of the list.
void apply_param_events(framework::ParamSet& params, const clap_input_events_t* events);

// The display text of a plain value of the parameter with host id `id`:
// "-3.0 dB" for a gain, the integer (rounded half away from zero, clamped)
// for the others; none for an unknown id or a value that is not finite.
std::optional<std::string> param_text(framework::ParamSet& params, uint32_t id, double value);
// The plain value a typed text names, clamped into the parameter's range;
// none for an unknown id or a text that is no value.
std::optional<double> param_from_text(framework::ParamSet& params, uint32_t id, std::string_view text);

// The routine's events and transport for one piece of a block.
struct Piece {
    uint32_t start = 0;   // first sample of the piece in the block
    uint32_t frames = 0;  // its length
    std::span<const midi::NoteEvent> events;  // times from the piece's start
    const midi::Transport* transport = nullptr;
};

// Walks a block of `frames` samples: each transport event ends the piece
// before it and gives the next one its transport, so that `run` sees one
// call per piece, in order, covering the block (one call of 0 frames for an
// empty block). Note events go to the piece they fall in, an event at the
// time of a transport event to the piece it starts. `events` is the buffer
// for them, its capacity reserved beforehand; events beyond it are dropped,
// so that nothing allocates. Times past the block's end count as its last
// sample, times earlier than the event before as that one's time.
template <class Run>
void split_block(const clap_input_events_t* in, uint32_t frames, const clap_event_transport_t* block_transport,
                 std::vector<midi::NoteEvent>& events, Run&& run) {
    midi::Transport transport = transport_of(block_transport);
    events.clear();
    uint32_t start = 0;  // of the current piece
    uint32_t latest = 0;
    const uint32_t last = frames == 0 ? 0 : frames - 1;
    const uint32_t count = in != nullptr ? in->size(in) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const clap_event_header_t* header = in->get(in, i);
        if (header == nullptr || header->space_id != CLAP_CORE_EVENT_SPACE_ID) continue;
        latest = std::clamp(header->time, latest, std::max(latest, last));
        if (header->type == CLAP_EVENT_TRANSPORT && header->size >= sizeof(clap_event_transport_t)) {
            if (latest > start) {
                // Events at this very time (the last ones) begin the next piece.
                const uint32_t length = latest - start;
                size_t before = events.size();
                while (before > 0 && events[before - 1].time >= length) --before;
                run(Piece{start, length, std::span(events).first(before), &transport});
                events.erase(events.begin(), events.begin() + std::ptrdiff_t(before));
                for (midi::NoteEvent& e : events) e.time = 0;
                start = latest;
            }
            transport = transport_of(reinterpret_cast<const clap_event_transport_t*>(header));
            continue;
        }
        if (events.size() == events.capacity()) continue;
        if (auto e = note_event(*header, latest - start)) events.push_back(*e);
    }
    run(Piece{start, frames - start, std::span<const midi::NoteEvent>(events), &transport});
}

}  // namespace kwo_plugin::clap
