// The tool's side of an ASIO host: the sets of the events it made ("set NAME
// t=T" lines and the commands that follow them), fill, and the guard bytes
// around the memory that direct requests hand the driver.
#include <algorithm>
#include <cstring>

#include "windows/kernel/tools/sim_session.h"

namespace tvkd_sim {
namespace {

// Stores command lines to run after an event's sets, fills buffers with number series, and watches
// the memory around buffers that direct requests write to. report_sets compares the kernel's count
// of sets with the number already reported for each event, prints a line for each new one and runs
// the stored lines, pass after pass until nothing is new. guarded_output puts a buffer between two
// runs of fill bytes, which check_guards reads back after the driver has written. Session's maps
// hold this state between calls.
constexpr size_t kGuardBytes = 64;
constexpr uint8_t kGuardFill = 0xA5;

std::string usage_of(std::string_view form) { return "expected \"" + std::string(form) + "\""; }

}  // namespace

// True means the word was a command of this method, even when its arguments were wrong, so the
// caller has to look at error as well. False leaves out and error untouched.
bool Session::asio_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                           std::optional<std::string>* error) {
    std::string_view command = args[0];
    if (command == "on") {
        constexpr std::string_view form = "on NAME COMMAND... | on NAME off";
        if (args.size() < 3 || !events_made_.count(std::string(args[1]))) {
            *error = "on: " + (args.size() >= 2 && args.size() >= 3 ? "no event " + std::string(args[1])
                                                                      : usage_of(form));
            return true;
        }
        std::string name(args[1]);
        // Only a lone off clears the list; with more words behind it, off is stored as the start
        // of a command line.
        if (args.size() == 3 && args[2] == "off") {
            on_set_.erase(name);
            out.push_back("on " + name + " off");
            return true;
        }
        std::string line;
        for (size_t i = 2; i < args.size(); ++i) {
            line += (i > 2 ? " " : "") + std::string(args[i]);
        }
        on_set_[name].push_back(line);
        out.push_back("on " + name + " " + line);
        return true;
    }
    if (command == "fill") {
        constexpr std::string_view form = "fill NAME OFFSET COUNT WIDTH START STEP";
        if (args.size() != 7) {
            *error = "fill: " + usage_of(form);
            return true;
        }
        auto area = areas_.find(args[1]);
        if (area == areas_.end()) {
            *error = "fill: no buffer " + std::string(args[1]);
            return true;
        }
        std::optional<uint64_t> offset = parse_number(args[2]), count = parse_number(args[3]),
                                width = parse_number(args[4]), start = parse_number(args[5]),
                                step = parse_number(args[6]);
        // A width of 0 would divide by zero in the next check, and one above 8 would shift a
        // 64-bit value by 64 or more.
        if (!offset || !count || !width || !start || !step || *width < 1 || *width > 8) {
            *error = "fill: " + usage_of(form) + " (WIDTH 1 to 8 bytes)";
            return true;
        }
        size_t size = area->second.size;
        // The offset is tested first so that size - offset cannot wrap, and the division avoids a
        // product that could overflow. For 100 bytes, offset 10 and width 4, 90 / 4 allows 22
        // integers.
        if (*offset > size || *count > (size - *offset) / *width) {
            *error = "fill: " + std::to_string(*count) + " integers of " + std::to_string(*width) +
                     " bytes from " + std::to_string(*offset) + " do not fit in " + std::string(args[1]);
            return true;
        }
        uint8_t* at = area->second.data + *offset;
        for (uint64_t i = 0; i < *count; ++i) {
            // Arithmetic wraps at 64 bits and the low WIDTH bytes are kept, lowest first: START 1,
            // STEP 256, WIDTH 2 writes 01 00, 01 01, 01 02.
            uint64_t value = *start + i * *step;
            for (uint64_t b = 0; b < *width; ++b) {
                *at++ = static_cast<uint8_t>(value >> (8 * b));
            }
        }
        out.push_back("fill " + std::string(args[1]) + " bytes=" + std::to_string(*count * *width));
        return true;
    }
    return false;
}

std::optional<std::string> Session::report_sets(std::vector<std::string>& out) {
    // A command after a set may set events again: until a pass finds none.
    for (int pass = 0; pass < 64; ++pass) {
        bool any = false;
        // The names are copied because a command run below may change events_made_; a name that is
        // gone by its turn is skipped.
        std::vector<std::string> names;
        for (const auto& made : events_made_) {
            names.push_back(made.first);
        }
        for (const std::string& name : names) {
            auto made = events_made_.find(name);
            if (made == events_made_.end()) {
                continue;
            }
            // The count is read once per event and pass, so sets of this event caused by the
            // commands below wait for a later pass. With 5 sets and 3 seen, two lines are printed
            // and %n becomes 4, then 5.
            uint64_t sets = kernel_->process(made->second.process).event_sets(made->second.handle);
            uint64_t& seen = sets_seen_[name];
            while (seen < sets) {
                ++seen;
                any = true;
                out.push_back("set " + name + " t=" + std::to_string(kernel_->interrupt_time() - clock_start_));
                auto commands = on_set_.find(name);
                if (commands == on_set_.end()) {
                    continue;
                }
                // A copy, since a stored line may itself be an on command that changes this list.
                std::vector<std::string> lines = commands->second;
                for (std::string line : lines) {
                    for (size_t at = line.find("%n"); at != std::string::npos; at = line.find("%n", at)) {
                        line.replace(at, 2, std::to_string(seen));
                    }
                    if (std::optional<std::string> error = run_command(line, out)) {
                        return "on " + name + ": " + *error;
                    }
                    collect_done(out);
                }
            }
        }
        if (!any) {
            return std::nullopt;
        }
    }
    return "on: the commands after the sets keep setting events";
}

// Null when no buffer has the name. The first call moves the buffer, so a data pointer taken
// before it is stale; later calls leave it in place.
uint8_t* Session::guarded_output(const std::string& name) {
    auto area = areas_.find(name);
    if (area == areas_.end()) {
        return nullptr;
    }
    if (!guards_.count(name)) {
        // The area moves into memory with guard bytes on both sides.
        size_t size = area->second.size;
        // A 32-byte buffer takes 160 bytes: guard at 0 to 63, data at 64 to 95, guard at 96 to
        // 159.
        uint8_t* base = kernel_->process(area->second.process).map(size + 2 * kGuardBytes);
        std::memset(base, kGuardFill, size + 2 * kGuardBytes);
        std::memcpy(base + kGuardBytes, area->second.data, size);
        area->second.data = base + kGuardBytes;
        guards_[name] = Guard{area->second.process, base, size};
    }
    return area->second.data;
}

std::optional<std::string> Session::check_guards() {
    for (const auto& [name, guard] : guards_) {
        const uint8_t* after = guard.base + kGuardBytes + guard.size;
        for (size_t i = 0; i < kGuardBytes; ++i) {
            if (guard.base[i] != kGuardFill || after[i] != kGuardFill) {
                return "the driver wrote outside the memory of buffer " + name;
            }
        }
    }
    return std::nullopt;
}

void Session::enforce_guards() {
    if (std::optional<std::string> broken = check_guards()) {
        winsim::violation("a direct request's output", "%s", broken->c_str());
    }
}

void Session::forget_guards(ULONG process) {
    for (auto guard = guards_.begin(); guard != guards_.end();) {
        // erase hands back the next entry, so the loop goes on without touching the one just
        // removed.
        guard = guard->second.process == process ? guards_.erase(guard) : std::next(guard);
    }
}

}  // namespace tvkd_sim
