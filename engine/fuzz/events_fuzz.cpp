// kwo-engine-run's readers. The first byte of an input picks what the rest is:
//   even  an events file;
//   odd   a standard MIDI file.
// A refused input has its message; an accepted one is written as an events
// file that reads back to the same times and actions, and writes the same
// again. The readers only record the names of syx, patches and save files:
// no file is opened or written here.
#include <algorithm>
#include <string>
#include <string_view>

#include "engine/fuzz/fuzz_common.h"
#include "engine/tools/engine_run_events.h"

namespace {

using engine_fuzz::check;
using engine_fuzz::Input;
using namespace kwo_engine;
namespace er = kwo_engine::engine_run;

void check_written(std::span<const er::Event> events) {
    const std::string text = er::write(events);
    const auto again = er::parse(text);
    check(again.has_value(), "a written events file reads back");
    if (!again) return;
    check(again->size() == events.size(), "as many events");
    for (size_t i = 0; i < again->size(); ++i) {
        const er::Event& e = (*again)[i];
        check(e.time_ns == events[i].time_ns && e.action == events[i].action, "the same times and actions");
        check(e.frame == er::frame_of_ns(e.time_ns) && e.line == i + 1,
              "one event a line, framed from its time");
    }
    check(er::write(*again) == text, "it writes the same again");
}

void check_events_file(std::string_view text) {
    const auto r = er::parse(text);
    if (!r) {
        check(r.error().display().starts_with("line "), "a refusal names its line");
        return;
    }
    uint32_t line = 0;
    for (const er::Event& e : *r) {
        check(e.line > line, "events in file order");
        line = e.line;
        check(e.time_ns <= er::MAX_TIME_NS && e.frame == er::frame_of_ns(e.time_ns), "a time and its frame");
        if (const auto* m = std::get_if<er::event::Midi>(&e.action))
            check(m->len >= 1 && m->len <= 3, "timed MIDI of 1 to 3 bytes");
        if (const auto* raw = std::get_if<er::event::Raw>(&e.action))
            check(!raw->message.empty(), "raw bytes");
        if (const auto* s = std::get_if<er::event::Syx>(&e.action))
            check(!s->file.empty() && s->messages.empty(), "a SysEx file's name, not yet read");
        if (const auto* p = std::get_if<er::event::Patches>(&e.action))
            check(!p->files.empty() && p->loaded.empty(), "patch files' names, not yet read");
        if (const auto* s = std::get_if<er::event::Save>(&e.action))
            check(!s->file.empty() && s->path.empty(), "a save's file name, not yet resolved");
    }
    check_written(*r);
}

void check_midi_file(std::span<const uint8_t> bytes) {
    const auto r = er::read_midi(bytes);
    if (!r) {
        check(!r.error().display().empty(), "a refusal has its message");
        return;
    }
    uint64_t frame = 0;
    for (const er::Event& e : *r) {
        check(e.frame >= frame, "events in time order");
        frame = e.frame;
        if (const auto* m = std::get_if<er::event::Midi>(&e.action)) {
            check(m->len >= 1 && m->len <= 3 && m->bytes[0] >= 0x80 && m->bytes[0] < 0xF0,
                  "channel messages as timed MIDI");
        } else {
            const auto* raw = std::get_if<er::event::Raw>(&e.action);
            check(raw != nullptr && raw->message.front() == 0xF0, "SysEx as raw events, nothing else");
        }
    }
    check_written(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const bool midi_file = (in.u8() & 1) != 0;
    const auto rest = in.rest();
    if (midi_file)
        check_midi_file(rest);
    else
        check_events_file(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
    return 0;
}
