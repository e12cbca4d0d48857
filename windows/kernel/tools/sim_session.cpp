/*
 * Drives a simulated kernel, with the driver loaded into it, by one-line text commands and answers
 * in text lines. Session::run hands a line to run_command, which splits it into words and picks a
 * handler; the handler appends its answer to `out` or returns an error text. Between commands the
 * session keeps the handles, buffers and made events by the names given to them, the pending
 * tagged requests, and the number of the current process. Once a command has been handled, run
 * gathers what finished or happened meanwhile. finish() tears everything down in a fixed order and
 * ends with the kernel's leak checks; the destructor calls it if nobody did.
 */
#include "windows/kernel/tools/sim_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/settings.h"

namespace tvkd_sim {
namespace {

// Chosen at compile time by kTvkd98Me, so one build loads the driver under one service name.
constexpr std::string_view kService = kTvkd98Me ? "Tvkd6360" : "Tvkd7360";

// Pads to eight upper-case digits, so 5 gives 0x00000005; those ten characters and the terminator
// fit the 16 bytes.
std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

// NTSTATUS is signed; the cast keeps its bits, so a failure prints in the usual form, such as
// 0xC0000001, and not as a negative number.
std::string status_text(NTSTATUS status) { return hex(static_cast<uint32_t>(status)); }

namespace {

// The words are views into `line` and live no longer than the caller's text. Runs of blanks count
// as one separator, and a carriage return is a blank, so lines with CR LF ends parse alike. There
// is no quoting: a path with a blank in it comes apart into several words.
std::vector<std::string_view> split(std::string_view line) {
    std::vector<std::string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) {
            ++at;
        }
        size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
            ++end;
        }
        // After trailing blanks `end` equals `at`. Pushing that empty word would break
        // run_command, which reads args[0][0] without a length check.
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        at = end;
    }
    return words;
}

// Used for unit and process numbers and for counts from 1. Zero is refused, which matters for
// processes: an Area whose process is 0 is pool memory.
std::optional<ULONG> parse_id(std::string_view text) {
    std::optional<uint64_t> value = parse_number(text);
    if (!value || *value == 0 || *value > 0xFFFFFFFF) {
        return std::nullopt;
    }
    return static_cast<ULONG>(*value);
}

std::string usage(std::string_view command, std::string_view form) {
    return std::string(command) + ": expected \"" + std::string(form) + "\"";
}

}  // namespace

// Reads decimal digits, or hexadecimal ones after 0x, without a sign. Empty text and any foreign
// character give nullopt. A bare "0x" is too short for the prefix test, is read as decimal and
// fails at the x.
std::optional<uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // The length is taken after the prefix is gone, so sixteen hexadecimal digits, a full 64-bit
    // value, still pass.
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        // Tested before the multiplication, since unsigned arithmetic would wrap silently. With
        // base 10 and digit 5 the largest value that may go on is 1844674407370955161, which gives
        // exactly UINT64_MAX.
        if (value > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

// Two digits make a byte, in text order: "0aFF" gives 0x0A, 0xFF. Empty text is valid and gives no
// bytes; an odd count of digits is refused.
std::optional<std::vector<uint8_t>> parse_hex_bytes(std::string_view text) {
    if (text.size() % 2) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at < text.size(); at += 2) {
        std::optional<uint64_t> byte = parse_number("0x" + std::string(text.substr(at, 2)));
        if (!byte) {
            return std::nullopt;
        }
        bytes.push_back(static_cast<uint8_t>(*byte));
    }
    return bytes;
}

// The order matters: the processor count is set before `before_load` runs, and that callback runs
// before DriverEntry, so what a caller prepares in the kernel is in place when the driver loads.
Session::Session(int cpus, const std::function<void(winsim::Kernel&)>& before_load)
    : kernel_(std::make_unique<winsim::Kernel>()),
      events_(std::make_shared<std::vector<std::string>>()),
      events_mutex_(std::make_shared<std::mutex>()) {
    kernel_->set_processors(cpus);
    if (before_load) {
        before_load(*kernel_);
    }
    // Taken after the callback, so time it lets pass is not part of what the "clock" command
    // reports.
    clock_start_ = kernel_->interrupt_time();
    watch_timer_resolution();
    load();
}

// Clearing driver_ makes a second call harmless, so finish() can call this even when the driver
// was unloaded before.
void Session::unload() {
    if (driver_) {
        kernel_->unload_driver(driver_);
        driver_ = nullptr;
    }
}

// Overwrites driver_, so a driver still loaded has to be unloaded first. The status of DriverEntry
// goes to load_status_; "plug" tests driver_ before it uses it.
PDRIVER_OBJECT Session::load() {
    driver_ = kernel_->load_driver(kService, DriverEntry, &load_status_);
    return driver_;
}

// The lines finish() returns are dropped here, leak findings included. A caller that wants them
// has to call finish() itself.
Session::~Session() {
    if (!finished_) {
        finish();
    }
    // Members are destroyed after this body ends, so the kernel is still there and loses its
    // callback before anything else of the session goes.
    if (tick_observer_) {
        kernel_->on_dpc(nullptr);
    }
}

// Lines come in a fixed order: the command's own, then requests that finished, then events, then
// sets. On an error the lines gathered so far stay in `out`.
std::optional<std::string> Session::run(std::string_view line, std::vector<std::string>& out) {
    std::optional<std::string> error = run_command(line, out);
    collect_done(out);
    // Events the command caused after its answer (none of the tool's commands
    // leave threads running, but a driver's thread may still be at work).
    std::vector<std::string> events = take_events();
    out.insert(out.end(), events.begin(), events.end());
    // Skipped after a failed command, so that the first error is the one returned.
    if (!error) {
        error = report_sets(out);
    }
    enforce_guards();
    return error;
}

// Returns nullopt when the command was carried out and a text when it could not be. A failing
// NTSTATUS from the kernel or the driver is an answer, not an error: it goes into `out` as
// "status=", and a script can check for it.
std::optional<std::string> Session::run_command(std::string_view line, std::vector<std::string>& out) {
    std::vector<std::string_view> args = split(line);
    if (args.empty() || args[0][0] == '#') {
        return std::nullopt;
    }
    std::string_view command = args[0];
    // The pointer leads into handles_ and is dead once its entry is erased; "close" therefore
    // erases last.
    auto handle_named = [&](std::string_view name) -> Handle* {
        auto found = handles_.find(name);
        return found == handles_.end() ? nullptr : &found->second;
    };

    if (command == "plug") {
        if (!driver_) {
            return "plug: the driver is not loaded";
        }
        return plug_command(args, out);
    }
    if (command == "unplug") {
        std::optional<ULONG> number = args.size() == 2 ? parse_id(args[1]) : std::nullopt;
        if (!number) {
            return usage(command, "unplug P");
        }
        // A unit of the bus goes away first (its pending requests complete
        // with the device-gone status), then Plug and Play removes it.
        close_pins(static_cast<int>(*number));
        // Units plugged through the USB bus are unplugged there; any other number goes to the
        // kernel, whose status becomes the answer. An unknown number is thus reported by status
        // and not as a command error.
        std::optional<winsim::UsbUnit> plugged = unit(static_cast<int>(*number));
        NTSTATUS status = plugged ? plugged->unplug() : kernel_->unplug(static_cast<int>(*number));
        out.push_back("unplug " + std::to_string(*number) + " status=" + status_text(status));
        return std::nullopt;
    }
    if (command == "traffic") {
        return traffic(args, out);
    }
    if (command == "open") {
        if (args.size() != 3) {
            return usage(command, "open H PATH");
        }
        // emplace leaves an existing entry as it is, so without this test the newly opened handle
        // would be lost under a name already taken.
        if (handle_named(args[1])) {
            return "open: the handle " + std::string(args[1]) + " is open already";
        }
        winsim::OpenResult opened = kernel_->process(process_).open(args[2]);
        if (NT_SUCCESS(opened.status)) {
            // The handle remembers the process it was opened in. Later commands on it run in that
            // process, whatever "process" has selected since.
            handles_.emplace(std::string(args[1]), Handle{process_, opened.handle});
            // finish() exits each process listed in processes_, so a process is entered once, at
            // its first successful open or its first buffer.
            if (std::find(processes_.begin(), processes_.end(), process_) == processes_.end()) {
                processes_.push_back(process_);
            }
        }
        out.push_back("open " + std::string(args[1]) + " status=" + status_text(opened.status));
        return std::nullopt;
    }
    if (command == "close") {
        bool only = args.size() == 3 && args[2] == "close-only";
        Handle* handle = args.size() == 2 || only ? handle_named(args[1]) : nullptr;
        if (!handle) {
            // Separates two mistakes: a well-formed command with an unknown name gets "no handle",
            // anything else gets the usage text.
            return args.size() >= 2 && (args.size() == 2 || only) ? "close: no handle " + std::string(args[1])
                                                                  : usage(command, "close H [close-only]");
        }
        winsim::Process process = kernel_->process(handle->process);
        NTSTATUS status = only ? process.close_only(handle->handle) : process.close(handle->handle);
        // Requests that the close completed are printed before the close's own line.
        collect_done(out);
        out.push_back("close " + std::string(args[1]) + " status=" + status_text(status));
        // The entry goes whatever the status was, so the name is free again. Erasing goes through
        // find because the key is a string_view, not the map's own key type.
        handles_.erase(handles_.find(args[1]));
        return std::nullopt;
    }
    if (command == "ioctl") {
        return ioctl(args, out);
    }
    if (command == "cancel") {
        // Requests are appended as they are sent and tags are not compared, so of two with the
        // same tag the one sent first is found.
        auto tagged = args.size() == 2 ? std::find_if(pending_.begin(), pending_.end(),
                                                      [&](const Tagged& t) { return t.tag == args[1]; })
                                       : pending_.end();
        if (tagged == pending_.end()) {
            return args.size() == 2 ? "cancel: no pending request " + std::string(args[1])
                                    : usage(command, "cancel T");
        }
        tagged->request.cancel();
        // This may erase the entry `tagged` points to, so the iterator is not used after it. A
        // request that is still not done stays in pending_ and is reported by a later command.
        collect_done(out);
        out.push_back("cancel " + std::string(args[1]));
        return std::nullopt;
    }
    if (command == "buf") {
        return buffer(args, out);
    }
    if (command == "poke") {
        return poke(args, out);
    }
    if (command == "save") {
        return save(args, out);
    }
    if (command == "echo") {
        std::string text;
        for (size_t i = 1; i < args.size(); ++i) {
            // Words are joined by one blank, so "echo a   b" prints "a b".
            text += (i > 1 ? " " : "") + std::string(args[i]);
        }
        out.push_back(text);
        return std::nullopt;
    }
    if (command == "fail") {
        std::optional<ULONG> nth = args.size() == 3 && args[1] == "map" ? parse_id(args[2]) : std::nullopt;
        if (!nth) {
            return usage(command, "fail map N");
        }
        kernel_->fail_mdl_mapping(*nth);
        out.push_back("fail map " + std::to_string(*nth));
        return std::nullopt;
    }
    if (command == "process" || command == "exit") {
        std::optional<ULONG> id = args.size() == 2 ? parse_id(args[1]) : std::nullopt;
        if (!id) {
            return usage(command, std::string(command) + " N");
        }
        if (command == "process") {
            // Only the number changes here. The process is asked of the kernel when a later
            // command, such as "open" or "buf", needs it.
            process_ = *id;
            out.push_back("process " + std::to_string(*id));
        } else {
            // Has to come before the exit, while the memory of the process is still there.
            enforce_guards();
            NTSTATUS status = kernel_->process(*id).exit();
            collect_done(out);
            // Drops the session's records after the kernel has ended the process. process_ keeps
            // its value even if this was the current process.
            exit_process(*id);
            out.push_back("exit " + std::to_string(*id) + " status=" + status_text(status));
        }
        return std::nullopt;
    }
    if (command == "link") {
        if (args.size() != 3) {
            return usage(command, "link LINK TARGET");
        }
        out.push_back("link " + std::string(args[1]) +
                      " status=" + status_text(kernel_->create_link(args[1], args[2])));
        return std::nullopt;
    }
    if (command == "unlink") {
        if (args.size() != 2) {
            return usage(command, "unlink LINK");
        }
        out.push_back("unlink " + std::string(args[1]) +
                      " status=" + status_text(kernel_->delete_link(args[1])));
        return std::nullopt;
    }
    if (command == "names" || command == "pool" || command == "shutdown") {
        if (args.size() != 1) {
            return usage(command, command);
        }
        if (command == "names") {
            std::vector<winsim::NameEntry> names = kernel_->names();
            // Sorted so that the answer does not depend on the order in which the kernel lists its
            // names.
            std::sort(names.begin(), names.end(),
                      [](const auto& a, const auto& b) { return a.path < b.path; });
            for (const winsim::NameEntry& name : names) {
                out.push_back(name.link ? "link " + name.path + " -> " + name.target : "device " + name.path);
            }
            out.push_back("names end");
        } else if (command == "pool") {
            for (const winsim::PoolTag& tag : kernel_->pool()) {
                out.push_back("pool '" + winsim::tag_text(tag.tag) + "' blocks=" +
                              std::to_string(tag.blocks) + " bytes=" + std::to_string(tag.bytes));
            }
            out.push_back("pool end");
        } else {
            winsim::ShutdownResult result = kernel_->shutdown();
            out.push_back("shutdown status=" + status_text(result.status) +
                          " devices=" + std::to_string(result.devices));
        }
        return std::nullopt;
    }
    if (command == "registry") {
        if (args.size() != 1) {
            return usage(command, command);
        }
        std::string text = kernel_->registry_text();
        size_t at = 0;
        // Cuts at line feeds and keeps empty lines within the text: "a\n\nb\n" gives "a", "" and
        // "b". A line feed at the very end adds no empty line, and a last line without one is
        // still printed.
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) {
                end = text.size();
            }
            out.emplace_back(text.substr(at, end - at));
            at = end + 1;
        }
        out.push_back("registry end");
        return std::nullopt;
    }
    if (command == "clock") {
        std::optional<uint64_t> ms = args.size() == 2 ? parse_number(args[1]) : std::nullopt;
        // The limit is about eleven and a half days of virtual time. Zero is allowed and reports
        // the time without moving it.
        if (!ms || *ms > 1000000000) {
            return usage(command, "clock MS");
        }
        // A millisecond at a time (a frame boundary at a time within it, the
        // driver's threads settled before each), with the sets of the made
        // events and their commands at the end of each step.
        for (uint64_t step = 0; step < *ms; ++step) {
            kernel_->advance_settled(winsim::kMillisecond);
            std::vector<std::string> events = take_events();
            out.insert(out.end(), events.begin(), events.end());
            // An error here stops the clock at the step reached: the time already passed stays
            // passed, and no "clock" line is printed.
            if (std::optional<std::string> error = report_sets(out)) {
                return error;
            }
            enforce_guards();
        }
        // Counts from the start of the session, not from this command: with nothing else moving
        // the time, "clock 5" and then "clock 7" answer 5 and 12.
        out.push_back("clock " +
                      std::to_string((kernel_->interrupt_time() - clock_start_) / winsim::kMillisecond));
        return std::nullopt;
    }
    if (command == "stream") {
        return stream(args, out);
    }
    if (command == "unit") {
        return unit_command(args, out);
    }
    if (command == "attach") {
        return attach(args, out);
    }
    if (command == "detach") {
        return detach(args, out);
    }
    if (command == "pos") {
        return position(args, out);
    }
    if (command == "dump") {
        return dump(args, out);
    }
    std::optional<std::string> error;
    // Each handler returns whether the command was its own and leaves any failure in `error`. The
    // first to claim it ends the search; `error` stays empty when that handler succeeded.
    if (timing_command(args, out, &error) || trace_command(args, out, &error) || midi_command(args, out, &error) ||
        port_class_command(args, out, &error) || asio_command(args, out, &error)) {
        return error;
    }
    return "unknown command " + std::string(command);
}

// Returns the top of the device stack above the unit's physical device object, or null when there
// is no such object or nothing is attached to it.
PDEVICE_OBJECT Session::function_device(int plug) {
    PDEVICE_OBJECT pdo = kernel_->pdo(plug);
    if (!pdo) {
        return nullptr;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    // The call above took a reference. It is given back at once, so callers get a borrowed pointer
    // that is good only while the unit stays plugged.
    ObDereferenceObject(top);
    return top == pdo ? nullptr : top;
}

// Null when the unit is unknown, has no device attached, or has no adapter record or context;
// callers have to test for it.
DeviceContext* Session::device(int plug) {
    PDEVICE_OBJECT device = function_device(plug);
    AdapterRecord* record = device ? AdapterRecordOf(device) : nullptr;
    return record ? record->Context : nullptr;
}

// The engine's calls of a stream's start and stop, through the unit's settings
// link; the running-stream count afterwards.
std::optional<std::string> Session::stream(const std::vector<std::string_view>& args,
                                           std::vector<std::string>& out) {
    std::optional<ULONG> unit = args.size() == 3 ? parse_id(args[2]) : std::nullopt;
    if (!unit || (args[1] != "start" && args[1] != "stop")) {
        return usage("stream", "stream start P | stream stop P");
    }
    DeviceContext* context = device(static_cast<int>(*unit));
    if (!context) {
        return "stream: unit " + std::to_string(*unit) + " does not run";
    }
    SettingsLink* link = &context->Settings;
    if (args[1] == "start") {
        StreamStarted(link);
    } else {
        StreamStopped(link);
    }
    KIRQL irql;
    // Driver threads may change the count at the same time, so it is copied under the lock, and
    // the text is built after the lock is released and the IRQL is back.
    KeAcquireSpinLock(&link->Settings->Lock, &irql);
    LONG count = link->Settings->RunningStreams;
    KeReleaseSpinLock(&link->Settings->Lock, irql);
    out.push_back("stream " + std::string(args[1]) + " " + std::to_string(*unit) +
                  " count=" + std::to_string(count));
    return std::nullopt;
}

winsim::UsbUnit Session::plug(winsim::UsbUnitOptions options) {
    winsim::UsbBus& bus = winsim::UsbBus::of(*kernel_);
    auto watch = std::make_shared<UnitWatch>();
    // Units are numbered in plug order.
    watch->number = static_cast<int>(bus.units().size()) + 1;
    // The watch has to be tied to the options before they are moved into the bus, because the unit
    // already runs while bus.plug is at work. Until then it carries a provisional number, the
    // count of units plus one.
    watch_unit(options, watch);
    winsim::UsbUnit plugged = bus.plug(driver_, std::move(options));
    // The number the bus really gave replaces the provisional one; the two may differ.
    watch->number = plugged.number();
    watches_[plugged.number()] = watch;
    // A unit whose start failed may have no context. It is still watched, but without an engine to
    // trace.
    if (DeviceContext* context = device(plugged.number())) {
        watch->traced = &context->Engine;
    }
    apply_stream_options(plugged);
    bus.remove_gone();
    return plugged;
}

// Returns a copy that still acts on the unit on the bus: callers unplug through it.
std::optional<winsim::UsbUnit> Session::unit(int plug) {
    for (const winsim::UsbUnit& unit : winsim::UsbBus::of(*kernel_).units()) {
        if (unit.number() == plug) {
            return unit;
        }
    }
    return std::nullopt;
}

// Reads all options before anything is plugged, so a bad one leaves no unit behind.
std::optional<std::string> Session::plug_command(const std::vector<std::string_view>& args,
                                                 std::vector<std::string>& out) {
    winsim::UsbUnitOptions options;
    // The failures the options inject hold for this start only (the kernel's
    // others, a test's, stay).
    bool injected = false;
    auto clear = [&] {
        if (injected) {
            kernel_->clear_failures();
        }
    };
    // Takes back what earlier options on the same line set up, so that a refused "plug" has no
    // effect on the next one.
    auto failure = [&](std::string reason) -> std::optional<std::string> {
        clear();
        plug_rate_.reset();
        plug_play_latency_.reset();
        plug_in_data_.reset();
        return "plug: " + reason;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        std::string_view option = args[i];
        size_t equals = option.find('=');
        // Without an equals sign substr gets npos and the name is the whole option.
        std::string_view name = option.substr(0, equals);
        std::string_view value =
            equals == std::string_view::npos ? std::string_view() : option.substr(equals + 1);
        if (option == "fail=thread") {
            kernel_->fail_thread_creation();
            injected = true;
        } else if (option.substr(0, 10) == "fail=pool:") {
            std::optional<ULONG> nth = parse_id(option.substr(10));
            if (!nth) {
                return failure("fail=pool:N needs a count from 1");
            }
            kernel_->fail_pool_allocation(*nth);
            injected = true;
        } else if (name == "descriptor" || name == "device-descriptor") {
            std::optional<std::vector<uint8_t>> bytes = parse_hex_bytes(value);
            if (!bytes) {
                return failure(std::string(name) + "=HEX needs pairs of hexadecimal digits");
            }
            (name == "descriptor" ? options.configuration_descriptor : options.device_descriptor) = *bytes;
        } else if (name == "controller" && equals != std::string_view::npos) {
            options.controller_name.assign(value.begin(), value.end());
        } else if (name == "controller-length" || name == "unplug-at" || name == "fail-request") {
            // The length may be zero and use all 32 bits. The other two are counts from 1 that end
            // up in an int, hence their limit of 0x7FFFFFFF.
            std::optional<uint64_t> number = parse_number(value);
            if (!number || *number > (name == "controller-length" ? 0xFFFFFFFFu : 0x7FFFFFFFu) ||
                (name != "controller-length" && *number == 0)) {
                return failure(std::string(name) + (name == "controller-length" ? "=N needs a 32-bit number"
                                                                                : "=K needs a count from 1"));
            }
            if (name == "controller-length") {
                options.controller_length = static_cast<ULONG>(*number);
            } else {
                (name == "unplug-at" ? options.unplug_at : options.fail_request) = static_cast<int>(*number);
            }
        } else if (name == "frame-offset") {
            std::optional<uint64_t> us = parse_number(value);
            // The offset lies within one frame of a millisecond, so 1000 would already be the next
            // frame.
            if (!us || *us > 999) {
                return failure("frame-offset=US needs microseconds from 0 to 999");
            }
            options.frame_phase_us = static_cast<uint32_t>(*us);
        } else if (name == "frame-base" || name == "in-ramp") {
            // The unit's own frame counter, and its capture ramp from virtual time 0.
            std::optional<uint64_t> number = parse_number(value);
            if (!number || *number > 0xFFFFFFFF || (name == "in-ramp" && *number == 0)) {
                return failure(std::string(name) + (name == "in-ramp" ? "=STEP needs a step from 1"
                                                                      : "=N needs a 32-bit frame number"));
            }
            (name == "frame-base" ? options.frame_base : options.capture_ramp) = static_cast<uint32_t>(*number);
        } else if (option == "async") {
            options.async_control = true;
        } else if (std::optional<std::optional<std::string>> bad = stream_option(option)) {
            // Two layers: an empty outer value means the option is not a stream option, an empty
            // inner one means it was accepted, and an inner text is the reason it was refused.
            if (*bad) {
                return failure(**bad);
            }
        } else {
            return failure("unknown option " + std::string(option));
        }
    }
    winsim::UsbUnit plugged = plug(std::move(options));
    // Only after plug() has returned, because the injected failures are meant to strike while the
    // unit starts.
    clear();
    out.push_back("plug " + std::to_string(plugged.number()) +
                  " status=" + status_text(plugged.plug_status()));
    return std::nullopt;
}

std::optional<std::string> Session::traffic(const std::vector<std::string_view>& args,
                                            std::vector<std::string>& out) {
    std::optional<ULONG> number = args.size() == 2 ? parse_id(args[1]) : std::nullopt;
    if (!number) {
        return usage("traffic", "traffic P");
    }
    std::optional<winsim::UsbUnit> plugged = unit(static_cast<int>(*number));
    if (!plugged) {
        return "traffic: no unit " + std::to_string(*number);
    }
    for (const winsim::ControlRecord& record : plugged->take_control_traffic()) {
        out.push_back(record.line);
    }
    // Printed even without records, so that a reader can tell an empty answer from a missing one.
    out.push_back("traffic end");
    return std::nullopt;
}

// Sets `word` only on success. With a buffer `rec` at 0x00020000, "$rec+8" gives 0x00020008. Error
// texts carry no command name, since the caller puts its own in front.
std::optional<std::string> Session::word_value(std::string_view arg, uint32_t* word) const {
    if (!arg.empty() && arg[0] == '$') {
        // The 32-bit address of an area, plus an offset, or an event's handle value.
        std::string_view area_name = arg.substr(1);
        uint64_t offset = 0;
        size_t plus = area_name.find('+');
        if (plus != std::string_view::npos) {
            std::optional<uint64_t> number = parse_number(area_name.substr(plus + 1));
            if (!number || *number > 0xFFFFFFFF) {
                return "$NAME+N needs a 32-bit offset";
            }
            offset = *number;
            area_name = area_name.substr(0, plus);
        }
        // Buffers and made events are looked up by the same name; where both exist, the buffer
        // wins.
        auto area = areas_.find(area_name);
        auto made = events_made_.find(area_name);
        if (area == areas_.end() && made != events_made_.end()) {
            *word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(made->second.handle) + offset);
            return std::nullopt;
        }
        if (area == areas_.end()) {
            return "no buffer " + std::string(area_name);
        }
        *word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(area->second.data) + offset);
        return std::nullopt;
    }
    // A 32-bit number, or a negative one down to -2^31.
    bool negative = arg.size() > 1 && arg[0] == '-';
    // A lone "-" is not taken as a sign and fails in parse_number.
    std::optional<uint64_t> value = parse_number(arg.substr(negative ? 1 : 0));
    // The negative limit is one higher than the largest positive int32_t, so -2147483648 passes
    // and gives 0x80000000. The negation below is done in 64 bits and cut to 32, so -1 gives
    // 0xFFFFFFFF.
    if (!value || *value > (negative ? 0x80000000u : 0xFFFFFFFFu)) {
        return "a word is a 32-bit number, not " + std::string(arg);
    }
    *word = static_cast<uint32_t>(negative ? 0 - *value : *value);
    return std::nullopt;
}

std::optional<std::string> Session::ioctl(const std::vector<std::string_view>& args,
                                          std::vector<std::string>& out) {
    // The work goes in steps: read the options, refuse combinations that contradict each other,
    // find or build the record, choose the output buffer, send, and print. Nothing is mapped or
    // sent before the options have passed.
    constexpr std::string_view form =
        "ioctl H CODE [len=BYTES] [in=N] [out=N] [null] [buf=NAME] [data=NAME] [tag=T] [kernel] [WORD...]";
    if (args.size() < 3) {
        return usage("ioctl", form);
    }
    auto found = handles_.find(args[1]);
    if (found == handles_.end()) {
        return "ioctl: no handle " + std::string(args[1]);
    }
    std::optional<uint64_t> code = parse_number(args[2]);
    if (!code || *code > 0xFFFFFFFF) {
        return usage("ioctl", form);
    }
    std::optional<uint64_t> length, input_length, output_length;
    bool null = false;
    bool kernel = false;
    const Area* record_area = nullptr;
    const Area* data_area = nullptr;
    std::string data_name;
    std::string tag;
    std::vector<uint32_t> words;
    for (size_t next = 3; next < args.size(); ++next) {
        std::string_view arg = args[next];
        size_t equals = arg.find('=');
        std::string_view name = equals == std::string_view::npos ? arg : arg.substr(0, equals);
        std::string_view value =
            equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1);
        if (equals != std::string_view::npos && (name == "len" || name == "in" || name == "out")) {
            std::optional<uint64_t> number = parse_number(value);
            if (!number || *number > 0x10000) {
                return "ioctl: " + std::string(name) + "=BYTES needs a length of at most 65536";
            }
            (name == "len" ? length : name == "in" ? input_length : output_length) = number;
        } else if (arg == "null") {
            null = true;
        } else if (equals != std::string_view::npos && (name == "buf" || name == "data")) {
            auto area = areas_.find(value);
            if (area == areas_.end()) {
                return "ioctl: no buffer " + std::string(value);
            }
            (name == "buf" ? record_area : data_area) = &area->second;
            // The name is kept beside the pointer because guarded_output looks the buffer up by
            // name.
            if (name == "data") {
                data_name = value;
            }
        } else if (equals != std::string_view::npos && name == "tag") {
            if (value.empty()) {
                return "ioctl: tag=T needs a name";
            }
            tag = value;
        } else if (arg == "kernel") {
            kernel = true;
        } else {
            // Whatever is no known option has to be a word of the record, so a misspelt option is
            // reported as a bad number.
            uint32_t word = 0;
            if (std::optional<std::string> bad = word_value(arg, &word)) {
                return "ioctl: " + *bad;
            }
            words.push_back(word);
        }
    }
    // Only what describes a record is refused. in= and out= stay allowed, so a null pointer can be
    // sent together with a length.
    if (null && (record_area || length || !words.empty())) {
        return "ioctl: null has no record";
    }
    if (record_area && (length || !words.empty())) {
        return "ioctl: buf=NAME is the record; no len= or words with it";
    }
    if (kernel && !tag.empty()) {
        return "ioctl: a kernel-mode request waits for its end; no tag= with kernel";
    }
    // A kernel-mode sender's record and data lie in kernel memory.
    ULONG owner = kernel ? 0 : found->second.process;
    // Either pointer may be null. Owner 0 matches the process number that "buf" gives to pool
    // buffers.
    for (const Area* area : {record_area, data_area}) {
        if (area && area->process != owner) {
            return kernel ? "ioctl: a kernel-mode request takes pool buffers only"
                          : "ioctl: the buffer belongs to another process";
        }
    }
    winsim::Process process = kernel_->process(found->second.process);
    // The record: an area, or one made from the words in the handle's process
    // (in whole words, of which the driver sees the first `bytes`).
    size_t bytes = length ? *length : words.size() * 4;
    if (bytes < words.size() * 4) {
        return "ioctl: len=" + std::to_string(bytes) + " is shorter than the words given";
    }
    uint8_t* record = nullptr;
    size_t record_size = 0;
    // Keeps a kernel-mode record alive until the function returns, past the loop at the end that
    // prints it.
    std::unique_ptr<winsim::LowMemory> kernel_record;
    if (record_area) {
        record = record_area->data;
        record_size = record_area->size;
    } else if (bytes && !null) {
        // Rounds up to whole words: with len=5 the record has 8 bytes and prints as two words,
        // while the driver is told 5.
        record_size = (bytes + 3) / 4 * 4;
        if (kernel) {
            kernel_record = std::make_unique<winsim::LowMemory>(record_size);
            record = kernel_record->data();
        } else {
            record = process.map(record_size);
        }
        if (!words.empty()) {
            std::memcpy(record, words.data(), words.size() * 4);
        }
    }
    size_t default_length = record_area ? record_area->size : null ? 0 : bytes;
    // The lengths given by in= and out= are passed on as they are, without a comparison with the
    // record, so a script can send lengths that do not fit it.
    ULONG in = static_cast<ULONG>(input_length ? *input_length : default_length);
    ULONG out_bytes = static_cast<ULONG>(output_length ? *output_length : default_length);
    void* output = record;
    // By default the driver answers into the record itself. With data= the answer goes to that
    // buffer, whose size becomes the default output length; a buffer of a process is reached
    // through guarded_output, pool memory directly.
    if (data_area) {
        output = data_area->process ? guarded_output(data_name) : data_area->data;
        out_bytes = static_cast<ULONG>(output_length ? *output_length : data_area->size);
    }
    std::string line = "ioctl " + std::string(args[1]) + " " + hex(static_cast<uint32_t>(*code));
    winsim::IoResult result;
    if (kernel) {
        // A text from kernel_ioctl means the request could not be made. The driver's own status
        // comes back in `result`.
        if (std::optional<std::string> bad =
                kernel_ioctl(found->second, static_cast<ULONG>(*code), record, in, output, out_bytes, &result)) {
            return bad;
        }
    } else {
        winsim::Request request =
            process.ioctl_async(found->second.handle, static_cast<ULONG>(*code), record, in, output, out_bytes);
        // A tag matters only if the driver leaves the request pending. One that is done at once
        // gets the ordinary line, and an untagged one is waited for here.
        if (!tag.empty() && !request.done()) {
            out.push_back(line + " pending tag=" + tag);
            pending_.push_back({tag, request});
            return std::nullopt;
        }
        result = request.wait();
    }
    line += " status=" + status_text(result.status) + " info=" + std::to_string(result.information);
    // Read after the request has ended, so it shows what the driver wrote back. Words print as
    // signed numbers, 0xFFFFFFFF as -1, and a remainder of fewer than four bytes is left out: a
    // buffer of 10 bytes shows two words.
    for (size_t at = 0; record && at + 4 <= record_size; at += 4) {
        int32_t word;
        std::memcpy(&word, record + at, 4);
        line += " " + std::to_string(word);
    }
    out.push_back(line);
    return std::nullopt;
}

// Reports requests in the order they were sent, not the order in which they ended. wait() is
// called on finished requests alone, so it does not hold up the command. The record's words are
// not printed for these.
void Session::collect_done(std::vector<std::string>& out) {
    for (auto tagged = pending_.begin(); tagged != pending_.end();) {
        if (!tagged->request.done()) {
            ++tagged;
            continue;
        }
        winsim::IoResult result = tagged->request.wait();
        out.push_back("done " + tagged->tag + " status=" + status_text(result.status) +
                      " info=" + std::to_string(result.information));
        tagged = pending_.erase(tagged);
    }
}

// buf NAME SIZE [pool] [fill=BYTE] [hex=HEX]: memory of the current process,
// or kernel memory below 4 GiB with pool.
std::optional<std::string> Session::buffer(const std::vector<std::string_view>& args,
                                           std::vector<std::string>& out) {
    constexpr std::string_view form = "buf NAME SIZE [pool] [fill=BYTE] [hex=HEX]";
    std::optional<uint64_t> size = args.size() >= 3 ? parse_number(args[2]) : std::nullopt;
    if (!size || *size == 0 || *size > 0x1000000) {
        return usage("buf", form);
    }
    // A second entry under the same name would not be stored, and its fresh memory could not be
    // reached by name.
    if (areas_.count(args[1])) {
        return "buf: the buffer " + std::string(args[1]) + " exists already";
    }
    uint8_t fill = 0;
    bool pool = false;
    std::vector<uint8_t> bytes;
    for (size_t next = 3; next < args.size(); ++next) {
        std::string_view arg = args[next];
        if (arg == "pool") {
            pool = true;
        } else if (arg.substr(0, 5) == "fill=") {
            std::optional<uint64_t> value = parse_number(arg.substr(5));
            if (!value || *value > 0xFF) {
                return "buf: fill=BYTE needs a byte";
            }
            fill = static_cast<uint8_t>(*value);
        } else if (arg.substr(0, 4) == "hex=") {
            std::optional<std::vector<uint8_t>> parsed = parse_hex_bytes(arg.substr(4));
            if (!parsed) {
                return "buf: hex=HEX needs pairs of hexadecimal digits";
            }
            bytes = *parsed;
        } else {
            return usage("buf", form);
        }
    }
    if (bytes.size() > *size) {
        return "buf: hex=HEX is longer than the buffer";
    }
    size_t length = static_cast<size_t>(*size);  // at most 16 MiB, checked above
    uint8_t* data = pool ? pool_memory(length) : kernel_->process(process_).map(length);
    // The fill goes first and the given bytes over it: size 4 with fill=0xFF and hex=0102 gives 01
    // 02 FF FF.
    std::memset(data, fill, length);
    std::copy(bytes.begin(), bytes.end(), data);
    // Process 0 marks pool memory. "exit" accepts no process 0, so such a buffer outlives the
    // processes a script ends.
    areas_.emplace(std::string(args[1]), Area{pool ? 0 : process_, data, length});
    // A process that has only a buffer and no handle still has to be exited by finish(). Pool
    // buffers belong to no process and add none.
    if (!pool && std::find(processes_.begin(), processes_.end(), process_) == processes_.end()) {
        processes_.push_back(process_);
    }
    out.push_back("buf " + std::string(args[1]) +
                  " addr=" + hex(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data))));
    return std::nullopt;
}

// save NAME FILE [OFFSET LENGTH]: an area's bytes (or a part of them) as
// they are now.
std::optional<std::string> Session::save(const std::vector<std::string_view>& args,
                                         std::vector<std::string>& out) {
    if (args.size() != 3 && args.size() != 5) {
        return usage("save", "save NAME FILE [OFFSET LENGTH]");
    }
    auto area = areas_.find(args[1]);
    if (area == areas_.end()) {
        return "save: no buffer " + std::string(args[1]);
    }
    size_t offset = 0, length = area->second.size;
    if (args.size() == 5) {
        std::optional<uint64_t> from = parse_number(args[3]), count = parse_number(args[4]);
        // Compared by subtraction, which cannot wrap once the offset is known to lie within the
        // size. In a buffer of 16 bytes, offset 12 allows up to 4, and offset 16 with length 0
        // writes an empty file.
        if (!from || !count || *from > area->second.size || *count > area->second.size - *from) {
            return "save: OFFSET LENGTH must lie within buffer " + std::string(args[1]);
        }
        offset = static_cast<size_t>(*from);
        length = static_cast<size_t>(*count);
    }
    std::FILE* file = std::fopen(std::string(args[2]).c_str(), "wb");
    if (!file) {
        return "save: cannot write " + std::string(args[2]);
    }
    size_t written = std::fwrite(area->second.data + offset, 1, length, file);
    // Closing writes out what is still buffered, so its failure means lost data. It comes before
    // the test so that the file is closed after a short write too.
    bool closed = std::fclose(file) == 0;
    if (written != length || !closed) {
        return "save: cannot write " + std::string(args[2]);
    }
    out.push_back("save " + std::string(args[1]) + " bytes=" + std::to_string(length));
    return std::nullopt;
}

// Removes the session's own records of a process and calls nothing to close its handles: both
// callers have already let the kernel end the process.
void Session::exit_process(ULONG id) {
    // Comes first, while the buffers of the process are still listed in areas_.
    forget_guards(id);
    for (auto handle = handles_.begin(); handle != handles_.end();) {
        handle = handle->second.process == id ? handles_.erase(handle) : std::next(handle);
    }
    processes_.erase(std::remove(processes_.begin(), processes_.end(), id), processes_.end());
    for (auto area = areas_.begin(); area != areas_.end();) {
        area = area->second.process == id ? areas_.erase(area) : std::next(area);
    }
    for (auto made = events_made_.begin(); made != events_made_.end();) {
        if (made->second.process == id) {
            // These two entries go by the event's name, which lives in the map entry; they have to
            // be erased before it.
            sets_seen_.erase(made->first);
            on_set_.erase(made->first);
            made = events_made_.erase(made);
        } else {
            made = std::next(made);
        }
    }
}

// The order is the point: clients, then processes with their handles, then units, then the driver,
// and the leak checks last. Each step lets go of what the next one takes down.
std::vector<std::string> Session::finish() {
    // Set before the work begins, so that the destructor does not run the teardown again.
    finished_ = true;
    enforce_guards();
    // The tool's clients go first, as their applications would close them.
    detach_all();
    close_pins(0);
    std::vector<std::string> lines = take_events();
    // exit_process takes the number off processes_, which is what ends the loop. The number is
    // copied first, because the front element disappears with it.
    while (!processes_.empty()) {
        ULONG id = processes_.front();
        kernel_->process(id).exit();
        collect_done(lines);
        exit_process(id);
    }
    for (int number : kernel_->plugged()) {
        std::optional<winsim::UsbUnit> plugged = unit(number);
        if (plugged) {
            plugged->unplug();
        } else {
            kernel_->unplug(number);
        }
    }
    // After the last unit is gone, and before end_checks(), so that what the driver should release
    // while unloading is not counted as a leak.
    unload();
    std::vector<std::string> events = take_events();
    lines.insert(lines.end(), events.begin(), events.end());
    // Remembers the count before the checks, so that "end ok" depends on findings alone and not on
    // the event and request lines before them.
    size_t findings = lines.size();
    for (const std::string& finding : kernel_->end_checks()) {
        lines.push_back("end leak: " + finding);
    }
    if (lines.size() == findings) {
        lines.push_back("end ok");
    }
    return lines;
}

}  // namespace tvkd_sim
