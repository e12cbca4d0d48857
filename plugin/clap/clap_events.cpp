#include "plugin/clap/clap_events.h"

#include <cmath>
#include <variant>

#include "clap/fixedpoint.h"

namespace kwo_plugin::clap {

using midi::EventKind;
using midi::NoteEvent;

std::optional<NoteEvent> decode_midi(const std::array<uint8_t, 3>& data, uint32_t time) {
    const uint8_t status = data[0];
    if (status < 0x80 || status >= 0xF0) return std::nullopt;
    const uint8_t d1 = data[1] & 0x7F;
    const uint8_t d2 = data[2] & 0x7F;
    NoteEvent e;
    e.channel = status & 0x0F;
    e.time = time;
    switch (status & 0xF0) {
        case 0x80: e.kind = EventKind::NoteOff; e.key = d1; e.value = d2 / 127.0; break;
        case 0x90: e.kind = EventKind::NoteOn; e.key = d1; e.value = d2 / 127.0; break;
        case 0xA0: e.kind = EventKind::PolyPressure; e.key = d1; e.value = d2 / 127.0; break;
        case 0xB0: e.kind = EventKind::ControlChange; e.key = d1; e.value = d2 / 127.0; break;
        case 0xC0: e.kind = EventKind::ProgramChange; e.program = d1; break;
        case 0xD0: e.kind = EventKind::ChannelPressure; e.value = d1 / 127.0; break;
        default: e.kind = EventKind::PitchBend; e.value = double(d1 | (d2 << 7)) / 16383.0; break;
    }
    return e;
}

std::optional<NoteEvent> note_event(const clap_event_header_t& header, uint32_t time) {
    if (header.space_id != CLAP_CORE_EVENT_SPACE_ID) return std::nullopt;
    switch (header.type) {
        case CLAP_EVENT_NOTE_ON:
        case CLAP_EVENT_NOTE_OFF: {
            if (header.size < sizeof(clap_event_note_t)) return std::nullopt;
            const auto& note = reinterpret_cast<const clap_event_note_t&>(header);
            if (note.channel < 0 || note.channel > 15 || note.key < 0 || note.key > 127) return std::nullopt;
            NoteEvent e;
            e.kind = header.type == CLAP_EVENT_NOTE_ON ? EventKind::NoteOn : EventKind::NoteOff;
            e.channel = uint8_t(note.channel);
            e.key = uint8_t(note.key);
            e.value = std::isfinite(note.velocity) ? std::clamp(note.velocity, 0.0, 1.0) : 0.0;
            e.time = time;
            return e;
        }
        case CLAP_EVENT_MIDI: {
            if (header.size < sizeof(clap_event_midi_t)) return std::nullopt;
            const auto& m = reinterpret_cast<const clap_event_midi_t&>(header);
            return decode_midi({m.data[0], m.data[1], m.data[2]}, time);
        }
        default:
            return std::nullopt;  // choke, end, expression, SysEx, MIDI 2, parameters, transport
    }
}

midi::Transport transport_of(const clap_event_transport_t* t) {
    midi::Transport out;
    if (t == nullptr) return out;
    out.playing = (t->flags & CLAP_TRANSPORT_IS_PLAYING) != 0;
    if (t->flags & CLAP_TRANSPORT_HAS_TEMPO) out.tempo = t->tempo;
    if (t->flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE)
        out.quarters = double(t->song_pos_beats) / double(CLAP_BEATTIME_FACTOR);
    if (t->flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE)
        out.seconds = double(t->song_pos_seconds) / double(CLAP_SECTIME_FACTOR);
    return out;
}

bool apply_param_event(framework::ParamSet& params, const clap_event_header_t& header) {
    if (header.space_id != CLAP_CORE_EVENT_SPACE_ID || header.type != CLAP_EVENT_PARAM_VALUE ||
        header.size < sizeof(clap_event_param_value_t))
        return false;
    const auto& event = reinterpret_cast<const clap_event_param_value_t&>(header);
    auto param = params.find(uint32_t(event.param_id));
    if (!param || !std::isfinite(event.value)) return false;
    std::visit(
        [&](auto* p) {
            if constexpr (std::is_same_v<decltype(p), framework::FloatParam*>)
                p->set_value(float(event.value));
            else
                p->set_value(std::llround(std::clamp(event.value, -2.0e9, 2.0e9)));
        },
        *param);
    return true;
}

void apply_param_events(framework::ParamSet& params, const clap_input_events_t* events) {
    if (events == nullptr) return;
    const uint32_t count = events->size(events);
    for (uint32_t i = 0; i < count; ++i)
        if (const clap_event_header_t* header = events->get(events, i)) apply_param_event(params, *header);
}

std::optional<std::string> param_text(framework::ParamSet& params, uint32_t id, double value) {
    auto param = params.find(id);
    if (!param || !std::isfinite(value)) return std::nullopt;
    return std::visit(
        [&](auto* p) {
            if constexpr (std::is_same_v<decltype(p), framework::FloatParam*>) {
                return p->text_with_unit(float(value));
            } else {
                const auto& spec = p->spec();
                return p->text(int32_t(std::clamp(std::round(value), double(spec.min), double(spec.max))));
            }
        },
        *param);
}

std::optional<double> param_from_text(framework::ParamSet& params, uint32_t id, std::string_view text) {
    auto param = params.find(id);
    if (!param) return std::nullopt;
    return std::visit(
        [&](auto* p) -> std::optional<double> {
            if (auto v = p->parse(text)) return double(*v);
            return std::nullopt;
        },
        *param);
}

}  // namespace kwo_plugin::clap
