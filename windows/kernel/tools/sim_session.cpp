#include "windows/kernel/tools/sim_session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "windows/kernel/device_context.h"
#include "windows/kernel/driver.h"
#include "windows/kernel/settings.h"
#include "windows/kernel/sync_group.h"

namespace tvkd_sim {
namespace {

constexpr std::string_view kService = "Tvkd7360";

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

}  // namespace

std::string status_text(NTSTATUS status) { return hex(static_cast<uint32_t>(status)); }

namespace {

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
        if (end > at) {
            words.push_back(line.substr(at, end - at));
        }
        at = end;
    }
    return words;
}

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

std::optional<uint64_t> parse_number(std::string_view text) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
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
        if (value > (UINT64_MAX - digit) / base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    return value;
}

Session::Session(int cpus, const std::function<void(winsim::Kernel&)>& before_load)
    : kernel_(std::make_unique<winsim::Kernel>()),
      events_(std::make_shared<std::vector<std::string>>()),
      events_mutex_(std::make_shared<std::mutex>()) {
    kernel_->set_processors(cpus);
    if (before_load) {
        before_load(*kernel_);
    }
    clock_start_ = kernel_->interrupt_time();
    watch_timer_resolution();
    load();
}

void Session::unload() {
    release_reset_event();
    if (driver_) {
        kernel_->unload_driver(driver_);
        driver_ = nullptr;
    }
}

PDRIVER_OBJECT Session::load() {
    driver_ = kernel_->load_driver(kService, DriverEntry, &load_status_);
    return driver_;
}

Session::~Session() {
    if (!finished_) {
        finish();
    }
}

std::optional<std::string> Session::run(std::string_view line, std::vector<std::string>& out) {
    std::optional<std::string> error = run_command(line, out);
    // Events the command caused after its answer (none of the tool's commands
    // leave threads running, but a driver's thread may still be at work).
    std::vector<std::string> events = take_events();
    out.insert(out.end(), events.begin(), events.end());
    // The ASIO host would reload its sizes and latencies now.
    if (reset_event_ && KeReadStateEvent(reset_event_.get())) {
        KeClearEvent(reset_event_.get());
        out.push_back("reset-request set");
    }
    return error;
}

std::optional<std::string> Session::run_command(std::string_view line, std::vector<std::string>& out) {
    std::vector<std::string_view> args = split(line);
    if (args.empty() || args[0][0] == '#') {
        return std::nullopt;
    }
    std::string_view command = args[0];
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
        if (handle_named(args[1])) {
            return "open: the handle " + std::string(args[1]) + " is open already";
        }
        winsim::OpenResult opened = kernel_->process(process_).open(args[2]);
        if (NT_SUCCESS(opened.status)) {
            handles_.emplace(std::string(args[1]), Handle{process_, opened.handle});
            if (std::find(processes_.begin(), processes_.end(), process_) == processes_.end()) {
                processes_.push_back(process_);
            }
        }
        out.push_back("open " + std::string(args[1]) + " status=" + status_text(opened.status));
        return std::nullopt;
    }
    if (command == "close") {
        Handle* handle = args.size() == 2 ? handle_named(args[1]) : nullptr;
        if (!handle) {
            return args.size() == 2 ? "close: no handle " + std::string(args[1]) : usage(command, "close H");
        }
        NTSTATUS status = kernel_->process(handle->process).close(handle->handle);
        out.push_back("close " + std::string(args[1]) + " status=" + status_text(status));
        handles_.erase(handles_.find(args[1]));
        return std::nullopt;
    }
    if (command == "ioctl") {
        return ioctl(args, out);
    }
    if (command == "process" || command == "exit") {
        std::optional<ULONG> id = args.size() == 2 ? parse_id(args[1]) : std::nullopt;
        if (!id) {
            return usage(command, std::string(command) + " N");
        }
        if (command == "process") {
            process_ = *id;
            out.push_back("process " + std::to_string(*id));
        } else {
            NTSTATUS status = kernel_->process(*id).exit();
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
        if (!ms || *ms > 1000000000) {
            return usage(command, "clock MS");
        }
        // A frame boundary at a time, the driver's threads settled before each.
        kernel_->advance_settled(static_cast<int64_t>(*ms) * winsim::kMillisecond);
        std::vector<std::string> events = take_events();
        out.insert(out.end(), events.begin(), events.end());
        out.push_back("clock " + std::to_string((kernel_->interrupt_time() - clock_start_) / winsim::kMillisecond));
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
    if (command == "reset-event") {
        if (args.size() != 1) {
            return usage(command, command);
        }
        return take_reset_event(out);
    }
    std::optional<std::string> error;
    if (timing_command(args, out, &error) || port_class_command(args, out, &error)) {
        return error;
    }
    return "unknown command " + std::string(command);
}

PDEVICE_OBJECT Session::function_device(int plug) {
    PDEVICE_OBJECT pdo = kernel_->pdo(plug);
    if (!pdo) {
        return nullptr;
    }
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    ObDereferenceObject(top);
    return top == pdo ? nullptr : top;
}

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
    KeAcquireSpinLock(&link->Settings->Lock, &irql);
    LONG count = link->Settings->RunningStreams;
    KeReleaseSpinLock(&link->Settings->Lock, irql);
    out.push_back("stream " + std::string(args[1]) + " " + std::to_string(*unit) +
                  " count=" + std::to_string(count));
    return std::nullopt;
}

// As the ASIO client's attach does: a kernel event becomes the unit sync
// group's reset-request event.
std::optional<std::string> Session::take_reset_event(std::vector<std::string>& out) {
    UnitSyncGroup* group = TvkdDriverState().SyncGroup;
    if (!group) {
        return "reset-event: the driver is not loaded";
    }
    if (reset_event_) {
        return "reset-event: the group holds one already";
    }
    reset_event_ = std::make_unique<KEVENT>();
    KeInitializeEvent(reset_event_.get(), NotificationEvent, FALSE);
    KIRQL irql;
    KeAcquireSpinLock(&group->Lock, &irql);
    group->ResetRequestEvent = reset_event_.get();
    KeReleaseSpinLock(&group->Lock, irql);
    out.push_back("reset-event");
    return std::nullopt;
}

void Session::release_reset_event() {
    if (!reset_event_) {
        return;
    }
    if (UnitSyncGroup* group = TvkdDriverState().SyncGroup) {
        KIRQL irql;
        KeAcquireSpinLock(&group->Lock, &irql);
        group->ResetRequestEvent = nullptr;
        KeReleaseSpinLock(&group->Lock, irql);
    }
    reset_event_.reset();
}

winsim::UsbUnit Session::plug(winsim::UsbUnitOptions options) {
    winsim::UsbBus& bus = winsim::UsbBus::of(*kernel_);
    auto watch = std::make_shared<UnitWatch>();
    // Units are numbered in plug order.
    watch->number = static_cast<int>(bus.units().size()) + 1;
    watch_unit(options, watch);
    winsim::UsbUnit plugged = bus.plug(driver_, std::move(options));
    watch->number = plugged.number();
    watches_[plugged.number()] = watch;
    apply_stream_options(plugged);
    bus.remove_gone();
    return plugged;
}

std::optional<winsim::UsbUnit> Session::unit(int plug) {
    for (const winsim::UsbUnit& unit : winsim::UsbBus::of(*kernel_).units()) {
        if (unit.number() == plug) {
            return unit;
        }
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> parse_hex(std::string_view text) {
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
            std::optional<std::vector<uint8_t>> bytes = parse_hex(value);
            if (!bytes) {
                return failure(std::string(name) + "=HEX needs pairs of hexadecimal digits");
            }
            (name == "descriptor" ? options.configuration_descriptor : options.device_descriptor) = *bytes;
        } else if (name == "controller" && equals != std::string_view::npos) {
            options.controller_name.assign(value.begin(), value.end());
        } else if (name == "controller-length" || name == "unplug-at" || name == "fail-request") {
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
        } else if (option == "async") {
            options.async_control = true;
        } else if (std::optional<std::optional<std::string>> bad = stream_option(option)) {
            if (*bad) {
                return failure(**bad);
            }
        } else {
            return failure("unknown option " + std::string(option));
        }
    }
    winsim::UsbUnit plugged = plug(std::move(options));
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
    out.push_back("traffic end");
    return std::nullopt;
}

std::optional<std::string> Session::ioctl(const std::vector<std::string_view>& args,
                                          std::vector<std::string>& out) {
    constexpr std::string_view form = "ioctl H CODE [len=BYTES] [WORD...]";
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
    size_t next = 3;
    std::optional<uint64_t> length;
    if (next < args.size() && args[next].substr(0, 4) == "len=") {
        length = parse_number(args[next].substr(4));
        if (!length || *length > 0x10000) {
            return "ioctl: len=BYTES needs a length of at most 65536";
        }
        ++next;
    }
    std::vector<uint32_t> words;
    for (; next < args.size(); ++next) {
        // A word: a 32-bit number, or a negative one down to -2^31.
        bool negative = args[next].size() > 1 && args[next][0] == '-';
        std::optional<uint64_t> word = parse_number(args[next].substr(negative ? 1 : 0));
        if (!word || *word > (negative ? 0x80000000u : 0xFFFFFFFFu)) {
            return "ioctl: a word is a 32-bit number, not " + std::string(args[next]);
        }
        words.push_back(static_cast<uint32_t>(negative ? 0 - *word : *word));
    }
    size_t bytes = length ? *length : words.size() * 4;
    if (bytes < words.size() * 4) {
        return "ioctl: len=" + std::to_string(bytes) + " is shorter than the words given";
    }
    // The buffer in whole words, of which the driver sees the first `bytes`.
    std::vector<uint32_t> buffer((bytes + 3) / 4, 0);
    std::copy(words.begin(), words.end(), buffer.begin());
    void* data = bytes ? buffer.data() : nullptr;
    winsim::IoResult result = kernel_->process(found->second.process)
                                  .ioctl(found->second.handle, static_cast<ULONG>(*code), data,
                                         static_cast<ULONG>(bytes), data, static_cast<ULONG>(bytes));
    std::string line = "ioctl " + std::string(args[1]) + " " + hex(static_cast<uint32_t>(*code)) +
                       " status=" + status_text(result.status) +
                       " info=" + std::to_string(result.information);
    for (uint32_t word : buffer) {
        line += " " + std::to_string(static_cast<int32_t>(word));
    }
    out.push_back(line);
    return std::nullopt;
}

void Session::exit_process(ULONG id) {
    for (auto handle = handles_.begin(); handle != handles_.end();) {
        handle = handle->second.process == id ? handles_.erase(handle) : std::next(handle);
    }
    processes_.erase(std::remove(processes_.begin(), processes_.end(), id), processes_.end());
}

std::vector<std::string> Session::finish() {
    finished_ = true;
    // The tool's clients go first, as their applications would close them.
    detach_all();
    close_pins(0);
    std::vector<std::string> lines = take_events();
    while (!processes_.empty()) {
        ULONG id = processes_.front();
        kernel_->process(id).exit();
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
    unload();
    std::vector<std::string> events = take_events();
    lines.insert(lines.end(), events.begin(), events.end());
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
