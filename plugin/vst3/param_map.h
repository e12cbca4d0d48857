#pragma once
// How the VST3 form numbers and scales its parameters: the seven parameters
// of the plug-in in double precision, and the hidden MIDI parameters through
// which a host maps its MIDI controllers (16 channels × control changes
// 0 to 127, channel pressure and pitch bend). Nothing here depends on the
// VST3 interfaces, so it is tested on its own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/midi.h"
#include "plugin/params.h"

namespace kwo_plugin::vst3 {

// ---- the seven parameters ----

// The host's normalised value of a plain one: (plain − min) / (max − min),
// clamped to 0 to 1; not-a-number gives 0.
inline double normalized_of(double min, double max, double plain) {
    if (!(max > min) || std::isnan(plain)) return 0.0;
    return std::clamp((plain - min) / (max - min), 0.0, 1.0);
}

// The plain value of a normalised one, min + n × (max − min), clamped; an
// integer parameter takes the nearest step, half away from zero.
inline double plain_of(double min, double max, double normalized, bool stepped) {
    if (std::isnan(normalized)) normalized = 0.0;
    normalized = std::clamp(normalized, 0.0, 1.0);
    double plain = min + normalized * (max - min);
    if (stepped) plain = std::round(plain);
    return std::clamp(plain, min, max);
}

// A parameter's range as the host sees it.
struct Range {
    double min = 0.0;
    double max = 1.0;
    double default_value = 0.0;
    int32_t steps = 0;  // 0 for a continuous parameter
};

inline Range range_of(const framework::ParamRef& param) {
    if (auto* f = std::get_if<framework::FloatParam*>(&param)) {
        const auto& spec = (*f)->spec();
        return {spec.min, spec.max, spec.default_value, 0};
    }
    auto* i = std::get<framework::IntParam*>(param);
    const auto& spec = i->spec();
    return {double(spec.min), double(spec.max), double(spec.default_value), int32_t(i->step_count())};
}

// ---- the hidden MIDI parameters ----

// Controller numbers per channel: control changes 0 to 127, then channel
// pressure (128) and pitch bend (129), as the VST3 controller numbers run.
inline constexpr uint32_t MIDI_CONTROLLERS = 130;
inline constexpr uint32_t MIDI_CHANNELS = 16;
inline constexpr uint32_t CHANNEL_PRESSURE = 128;
inline constexpr uint32_t PITCH_BEND = 129;
inline constexpr uint32_t MIDI_PARAM_COUNT = MIDI_CHANNELS * MIDI_CONTROLLERS;
// The first hidden id: below bit 31 (reserved by VST3) and away from the
// hashed ids of the seven (the tests check that none falls in the range).
inline constexpr uint32_t MIDI_PARAM_BASE = 0x4B570000u;

struct MidiController {
    uint8_t channel = 0;      // 0 to 15
    uint8_t controller = 0;   // 0 to 129
    bool operator==(const MidiController&) const = default;
};

// The hidden parameter of a channel's controller; none outside 16 × 130.
inline std::optional<uint32_t> midi_param_id(int32_t channel, int32_t controller) {
    if (channel < 0 || channel >= int32_t(MIDI_CHANNELS) || controller < 0 || controller >= int32_t(MIDI_CONTROLLERS))
        return std::nullopt;
    return MIDI_PARAM_BASE + uint32_t(channel) * MIDI_CONTROLLERS + uint32_t(controller);
}

// The controller a hidden parameter id stands for; none for other ids.
inline std::optional<MidiController> midi_controller_of(uint32_t id) {
    if (id < MIDI_PARAM_BASE || id - MIDI_PARAM_BASE >= MIDI_PARAM_COUNT) return std::nullopt;
    uint32_t index = id - MIDI_PARAM_BASE;
    return MidiController{uint8_t(index / MIDI_CONTROLLERS), uint8_t(index % MIDI_CONTROLLERS)};
}

// The highest plain value of a controller: 16,383 for pitch bend, else 127.
inline uint32_t midi_max(const MidiController& c) { return c.controller == PITCH_BEND ? 16'383u : 127u; }
// A controller's value at rest, normalised: pitch bend in the centre.
inline double midi_default(const MidiController& c) { return c.controller == PITCH_BEND ? 0.5 : 0.0; }

// The message kind a hidden parameter's change becomes at `time`.
inline midi::NoteEvent midi_event(const MidiController& c, double normalized, uint32_t time) {
    midi::NoteEvent e;
    e.channel = c.channel;
    e.value = std::isnan(normalized) ? 0.0 : std::clamp(normalized, 0.0, 1.0);
    e.time = time;
    if (c.controller == PITCH_BEND) {
        e.kind = midi::EventKind::PitchBend;
    } else if (c.controller == CHANNEL_PRESSURE) {
        e.kind = midi::EventKind::ChannelPressure;
    } else {
        e.kind = midi::EventKind::ControlChange;
        e.key = c.controller;
    }
    return e;
}

// The title a host shows for a hidden parameter, for instance "Ch 1 CC 7".
inline std::string midi_title(const MidiController& c) {
    std::string channel = "Ch " + std::to_string(c.channel + 1) + " ";
    if (c.controller == PITCH_BEND) return channel + "Pitch Bend";
    if (c.controller == CHANNEL_PRESSURE) return channel + "Pressure";
    return channel + "CC " + std::to_string(c.controller);
}

}  // namespace kwo_plugin::vst3
