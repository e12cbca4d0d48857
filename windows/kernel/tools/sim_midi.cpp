// tvkd-sim's commands of the MIDI pipes, of the bulk transfers' trace, of the
// timer resolution in force and of the events of the current process.
#include <cstdio>

#include "windows/kernel/device_context.h"
#include "windows/kernel/tools/sim_session.h"
#include "windows/sim/usb/bus.h"

namespace tvkd_sim {
namespace {

// Carries out the commands for MIDI traffic and its faults, the bulk transfer trace, the timer
// resolution and named events, and turns bulk transfers into report lines. midi_command matches
// the first word, checks the arguments, acts on the simulated kernel or unit, and adds its lines
// to out; the small helpers and bulk_text only read or make text. Events it creates go into
// events_made_ together with their process, since a handle has a meaning only within that process.
std::string hex_status(NTSTATUS status) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<uint32_t>(status));
    return text;
}

// Leaves value as it was when the text is neither word, so the caller's default stands.
bool on_off(std::string_view text, bool* value) {
    if (text != "on" && text != "off") {
        return false;
    }
    *value = text == "on";
    return true;
}

}  // namespace

constexpr UCHAR kMidiOutEndpoint = 0x03;

std::string bulk_text(int plug, const winsim::BulkEvent& e, int64_t ms) {
    std::string t = " t=" + std::to_string(ms);
    std::string unit = "usb " + std::to_string(plug);
    if (e.in) {
        return unit + " midi-in bytes=" + std::to_string(e.bytes) + " status=" + hex_status(e.status) + t;
    }
    if (e.done) {
        return unit + " midi-out-done status=" + hex_status(e.status) + t;
    }
    // USB-MIDI packs each event into four bytes, so a 12-byte transfer prints n=3.
    return unit + " midi-out n=" + std::to_string(e.bytes / 4) + " inflight=" + std::to_string(e.in_flight) +
           t;
}

// False means the word belongs to another handler. Usage errors return true with error set, which
// the usage lambda below packs into one return.
bool Session::midi_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                           std::optional<std::string>* error) {
    std::string_view command = args[0];
    auto usage = [&](std::string_view form) {
        *error = std::string(command) + ": expected \"" + std::string(form) + "\"";
        return true;
    };
    if (command == "trace") {
        bool on = false;
        if (args.size() != 3 || args[1] != "usb" || !on_off(args[2], &on)) {
            return usage("trace usb on|off");
        }
        trace_usb_->store(on);
        out.push_back("trace usb " + std::string(args[2]));
        return true;
    }
    if (command == "timer-res") {
        if (args.size() != 1) {
            return usage("timer-res");
        }
        out.push_back("timer-res 100ns=" + std::to_string(kernel_->timer_resolution()));
        return true;
    }
    if (command == "event") {
        if (args.size() != 2 || areas_.count(args[1]) || events_made_.count(std::string(args[1]))) {
            return usage("event NAME (a new name)");
        }
        HANDLE handle = kernel_->process(process_).create_event(false);
        events_made_[std::string(args[1])] = Handle{process_, handle};
        // The current process is listed once, however many events it makes.
        if (std::find(processes_.begin(), processes_.end(), process_) == processes_.end()) {
            processes_.push_back(process_);
        }
        char text[16];
        // The cast through uintptr_t keeps the low 32 bits of the handle, so the text has eight
        // digits on 64-bit builds too.
        std::snprintf(text, sizeof text, "0x%08X",
                      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle)));
        out.push_back("event " + std::string(args[1]) + " handle=" + text);
        return true;
    }
    if (command == "events") {
        if (args.size() != 1) {
            return usage("events");
        }
        for (const auto& [name, made] : events_made_) {
            // Each event is looked up in the process that made it, which need not be the current
            // one.
            winsim::Process process = kernel_->process(made.process);
            out.push_back("event " + name + " sets=" + std::to_string(process.event_sets(made.handle)) +
                          " refs=" + std::to_string(process.event_references(made.handle)));
        }
        out.push_back("events end");
        return true;
    }
    if (command != "midi") {
        return false;
    }
    constexpr std::string_view form =
        "midi P in HEX | in-fail N | out-fail N | out-stall on|off | out-release N | sync on|off";
    // Four words are needed before args[3] is read below; any other count leaves plug empty and
    // ends in the usage text.
    std::optional<uint64_t> plug = args.size() == 4 ? parse_number(args[1]) : std::nullopt;
    std::optional<winsim::UsbUnit> target = plug ? unit(static_cast<int>(*plug)) : std::nullopt;
    if (!plug) {
        return usage(form);
    }
    if (!target) {
        *error = "midi: no unit " + std::to_string(*plug);
        return true;
    }
    std::string_view what = args[2];
    std::string line = "midi " + std::to_string(*plug) + " " + std::string(what);
    bool on = false;
    // Parsed before the word is known: a HEX or on|off argument may give nothing here, and only
    // the counted words look at it.
    std::optional<uint64_t> count = parse_number(args[3]);
    if (what == "in") {
        std::optional<std::vector<uint8_t>> bytes = parse_hex_bytes(args[3]);
        if (!bytes) {
            return usage(form);
        }
        target->queue_midi_in(*bytes);
        out.push_back(line + " bytes=" + std::to_string(bytes->size()));
    } else if ((what == "in-fail" || what == "out-fail" || what == "out-release") && count &&
               *count <= 1000) {
        // The count is at most 1000 here, so the casts to int lose nothing.
        if (what == "in-fail") {
            target->fail_midi_in(static_cast<int>(*count));
        } else if (what == "out-fail") {
            winsim::TransferFault fault;
            fault.endpoint = kMidiOutEndpoint;  // the default unit's
            fault.count = static_cast<int>(*count);
            target->fail_transfers(fault);
        } else {
            target->release_midi_out(*count);
            // Events waiting after the release are taken at once, so their lines come before the
            // command's own.
            std::vector<std::string> events = take_events();
            out.insert(out.end(), events.begin(), events.end());
        }
        out.push_back(line + " " + std::string(args[3]));
    } else if ((what == "out-stall" || what == "sync") && on_off(args[3], &on)) {
        if (what == "sync") {
            target->set_midi_sync(on);
        } else {
            target->set_midi_out_stall(on);
        }
        out.push_back(line + " " + std::string(args[3]));
    } else {
        return usage(form);
    }
    return true;
}

}  // namespace tvkd_sim
