#pragma once
// What kwo-engine-run plays into the engine: timed events from an events
// file or a standard MIDI file.
//
// An events file has one event a line, "TIME KIND ARGS", TIME in seconds (a
// decimal number with at most 9 digits after the point), bytes in
// hexadecimal, other numbers in decimal, all blank-separated; a file name
// with blanks in it is written in double quotes. Blank lines and lines whose
// first non-blank character is "#" are ignored.
//
//   1.5 midi 90 45 64           timed MIDI, 1 to 3 bytes
//   2 raw F0 41 10 F7           any MIDI through the outbox (SysEx of any length)
//   2 syx "Bank A.syx"          a SysEx file, played by the outbox
//   3 cancel-syx
//   3 tap 12 | switch 12 1 | knob 3 100 | dial -2 | analog 1 512
//   3 touch 160 120 | release  (release lifts the last touch where it was)
//   4 patches "001 Pad.p00" 002.p00
//   4 clock 1 | fill 8192
//   5 save state.kws           the engine's state, saved into a file
//
// Files named by syx, patches and save are relative to the events file's
// folder; parse() only records the names, load_files() reads the files of
// syx and patches and gives a save its path.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/p00.h"
#include "kwo/error.h"

namespace kwo_engine::engine_run {

inline constexpr uint64_t NS_PER_SECOND = 1'000'000'000;
// The latest time an event may have: 999,999,999.999999999 s.
inline constexpr uint64_t MAX_TIME_NS = 1'000'000'000ull * NS_PER_SECOND - 1;

// ⌊ns × 44,100 / 10^9⌋, the event's frame on the port's timeline.
uint64_t frame_of_ns(uint64_t ns);

namespace event {
// A timed message for AudioPort::send_midi.
struct Midi {
    uint8_t len = 0;  // 1 to 3
    std::array<uint8_t, 3> bytes{};
    bool operator==(const Midi&) const = default;
};
// A message for EngineHandle::send_midi_raw.
struct Raw {
    Bytes message;  // at least one byte
    bool operator==(const Raw&) const = default;
};
// A SysEx file for EngineHandle::send_sysex_file.
struct Syx {
    std::string file;
    std::vector<Bytes> messages;  // filled by load_files
    bool operator==(const Syx&) const = default;
};
// Patch files for EngineHandle::load_patches.
struct Patches {
    std::vector<std::string> files;      // one or more
    std::vector<p00::PatchFile> loaded;  // filled by load_files
    bool operator==(const Patches&) const = default;
};
// A state save through EngineHandle::state_requester, into a file.
struct Save {
    std::string file;
    std::filesystem::path path;  // filled by load_files
    bool operator==(const Save&) const = default;
};
// AudioPort::set_external_clock.
struct Clock {
    bool on = false;
    bool operator==(const Clock&) const = default;
};
// AudioPort::set_target_fill.
struct Fill {
    uint64_t frames = 0;
    bool operator==(const Fill&) const = default;
};
}  // namespace event

// The panel's messages go as they are; a touch with pressed 0 is "release".
using Action = std::variant<event::Midi, event::Raw, event::Syx, panel::CancelSysexFile, panel::TapSwitch,
                            panel::SetSwitch, panel::SetKnob, panel::TurnDial, panel::Analog, panel::Touch,
                            event::Patches, event::Clock, event::Fill, event::Save>;

struct Event {
    uint64_t time_ns = 0;
    uint64_t frame = 0;  // ⌊time × 44,100⌋ (exact for MIDI files, whose times need not be whole nanoseconds)
    Action action;
    uint32_t line = 0;  // in the events file, for messages; 0 for a MIDI file's events
    bool operator==(const Event&) const = default;
};

// The events of an events file, in file order; the error names the line.
kwo::Result<std::vector<Event>> parse(std::string_view text);
// The events as an events file that parse() reads back to the same times
// and actions (line numbers aside).
std::string write(std::span<const Event> events);

// Reads the files of every syx and patches event: a .syx file through
// syx::split, a .p00 file through p00::parse (its slot from its name); a
// save event gets the path of its file. Relative names are taken from
// `folder`.
kwo::Status load_files(std::vector<Event>& events, const std::filesystem::path& folder);

// The channel messages of a standard MIDI file (format 0 or 1, metrical
// time) as midi events and its SysEx messages as raw events, in time order,
// timed through its tempo map.
kwo::Result<std::vector<Event>> read_midi(std::span<const uint8_t> bytes);

// A file's bytes up to `limit` + 1: a longer file comes back one byte past
// the limit, for the format's own size check to refuse.
kwo::Result<Bytes> read_file(const std::filesystem::path& path, size_t limit);

}  // namespace kwo_engine::engine_run
