// tvkd-sim's commands of the streaming timer, the play position, the latency
// model and the unit's power, and its timer-resolution event.
#include <cstdio>
#include <cstring>

#include "windows/kernel/asio_sizes.h"
#include "windows/kernel/device_context.h"
#include "windows/kernel/latency.h"
#include "windows/kernel/play_clock.h"
#include "windows/kernel/tools/sim_session.h"
#include "windows/sim/portcls/record.h"

namespace tvkd_sim {
namespace {

// Turns text commands into calls on the simulated kernel and on the driver's own calculation
// functions, and turns the results into lines of name=value text. Arguments go through small
// range-checked parsers first, so a command acts only on values that fit the driver's types. Some
// commands work purely on numbers from the command line, while others reach a plugged unit through
// the session's kernel. Besides the kernel, the session keeps the tick counts already reported and
// an event list that a kernel callback appends to under a mutex.
constexpr ULONG kDeviceRate = 44100;

// A signed number: decimal or 0x hex, with an optional minus sign, in
// [least, most].
std::optional<int64_t> parse_signed(std::string_view text, int64_t least, int64_t most) {
    // The sign is taken off first and only the magnitude is parsed, as unsigned 64 bits, so that
    // INT64_MIN can be read as well.
    bool negative = !text.empty() && text[0] == '-';
    std::optional<uint64_t> magnitude = parse_number(negative ? text.substr(1) : text);
    // The limit depends on the sign: 9223372036854775808 is accepted only with a minus sign,
    // because the positive range ends one lower.
    if (!magnitude || *magnitude > (negative ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) {
        return std::nullopt;
    }
    // The negation is done in unsigned arithmetic. For a magnitude of 2^63 it yields the bit
    // pattern of INT64_MIN, where negating a signed value would overflow.
    int64_t value = negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
    if (value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// Unit numbers start at 1, and the upper bound makes the narrowing to int lossless.
std::optional<int> parse_unit(std::string_view text) {
    std::optional<int64_t> value = text.starts_with('-') ? std::nullopt : parse_signed(text, 1, INT32_MAX);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

// NAME=VALUE arguments: each name at most once, only those given.
class Options {
  public:
    // Nothing when an argument is no NAME=VALUE of the names, or repeats one.
    static std::optional<Options> parse(const std::vector<std::string_view>& args, size_t first,
                                        std::initializer_list<std::string_view> names) {
        // The map holds views into the argument text and copies nothing, so that text must outlive
        // the Options.
        Options options;
        for (size_t i = first; i < args.size(); ++i) {
            // The first equals sign splits the argument, so "a=b=c" gives the name "a" and the
            // value "b=c". An empty value such as "a=" passes here and is left to the value's
            // parser.
            size_t equals = args[i].find('=');
            if (equals == std::string_view::npos) {
                return std::nullopt;
            }
            std::string_view name = args[i].substr(0, equals);
            bool known = false;
            for (std::string_view n : names) {
                known = known || n == name;
            }
            if (!known || options.values_.count(name)) {
                return std::nullopt;
            }
            options.values_.emplace(name, args[i].substr(equals + 1));
        }
        return options;
    }
    bool has(std::string_view name) const { return values_.count(name) != 0; }
    // The name must be present: the iterator is dereferenced unchecked, so callers test has()
    // first or know that the option was required.
    std::string_view get(std::string_view name) const { return values_.find(name)->second; }

  private:
    std::map<std::string_view, std::string_view, std::less<>> values_;
};

// ON,ADJ: an adjustment pair.
bool parse_pair(std::string_view text, LONG* on, LONG* adjust) {
    // Splits at the first comma: "1,-5" gives on 1 and adjust -5. Both halves are parsed before
    // either output is written, so a failure leaves the caller's values as they were.
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) {
        return false;
    }
    std::optional<int64_t> a = parse_signed(text.substr(0, comma), INT32_MIN, INT32_MAX);
    std::optional<int64_t> b = parse_signed(text.substr(comma + 1), INT32_MIN, INT32_MAX);
    if (!a || !b) {
        return false;
    }
    *on = static_cast<LONG>(*a);
    *adjust = static_cast<LONG>(*b);
    return true;
}

}  // namespace

void Session::event(std::string line) {
    std::lock_guard<std::mutex> lock(*events_mutex_);
    events_->push_back(std::move(line));
}

void Session::watch_timer_resolution() {
    // The callback holds a bare this, so the session must stay alive at the same address for as
    // long as the kernel can call it.
    kernel_->on_timer_resolution([this](const winsim::TimerResolutionCall& call) {
        event("resolution requests=" + std::to_string(call.requests));
    });
}

// Returns true when the command name belongs here, even if it failed and set the error. False
// means the name is unknown here and neither out nor error was touched. The caller must pass at
// least one argument, since args[0] is read at once.
bool Session::timing_command(const std::vector<std::string_view>& args, std::vector<std::string>& out,
                             std::optional<std::string>* error) {
    std::string_view command = args[0];
    // Returns true so that a branch can report bad arguments and end as a handled command in one
    // statement.
    auto usage = [&](std::string_view form) {
        *error = std::string(command) + ": expected \"" + std::string(form) + "\"";
        return true;
    };

    if (command == "ticks") {
        std::optional<int> unit = args.size() == 2 ? parse_unit(args[1]) : std::nullopt;
        if (!unit) {
            return usage("ticks P");
        }
        DeviceContext* context = device(*unit);
        if (!context) {
            *error = "ticks: unit " + std::to_string(*unit) + " does not run";
            return true;
        }
        // The timer has two DPCs, and a tick may have run on either, so the unit's total is the
        // sum of both run counts.
        uint64_t runs =
            kernel_->dpc_runs(&context->Timer.Pairs[0].Dpc) + kernel_->dpc_runs(&context->Timer.Pairs[1].Dpc);
        // A reference, so the assignment after the output moves the baseline. With 10 runs already
        // reported and a total of 25 now, the command prints n=15 and the next one counts from 25.
        uint64_t& read = ticks_read_[*unit];
        out.push_back("ticks " + std::to_string(*unit) + " n=" + std::to_string(runs - read));
        read = runs;
        return true;
    }

    if (command == "delays") {
        constexpr std::string_view form =
            "delays bufsize=B play=ON,ADJ rec=ON,ADJ align=BA rate=HZ [eight=0|1]";
        std::optional<Options> options =
            Options::parse(args, 1, {"bufsize", "play", "rec", "align", "rate", "eight"});
        if (!options || !options->has("bufsize") || !options->has("play") || !options->has("rec") ||
            !options->has("align") || !options->has("rate")) {
            return usage(form);
        }
        // Starts from the defaults and replaces only the buffer size and the two adjustment pairs,
        // so every other setting keeps its default value.
        DriverConfig settings = kDefaultDriverConfig;
        std::optional<int64_t> bufSize = parse_signed(options->get("bufsize"), INT32_MIN, INT32_MAX);
        std::optional<int64_t> align = parse_signed(options->get("align"), 0, 0xFFFF);
        std::optional<int64_t> rate = parse_signed(options->get("rate"), 0, 0xFFFFFFFF);
        // An absent eight counts as 0, while one that is present but malformed stays empty and
        // leads to the usage error.
        std::optional<int64_t> eight =
            options->has("eight") ? parse_signed(options->get("eight"), 0, 1) : std::optional<int64_t>(0);
        // These tests ask whether a value was parsed, not whether it is nonzero, so a rate or
        // alignment of 0 goes through to the calculation.
        if (!bufSize || !align || !rate || !eight ||
            !parse_pair(options->get("play"), &settings.PlayAdjustOn, &settings.PlayAdjust) ||
            !parse_pair(options->get("rec"), &settings.RecAdjustOn, &settings.RecAdjust)) {
            return usage(form);
        }
        settings.BufSize = static_cast<LONG>(*bufSize);
        // The device rate is fixed at 44100 here; rate= is passed as a separate argument and does
        // not replace it.
        StreamValues values = ComputeStreamValues(settings, kDeviceRate, static_cast<LONG>(*eight),
                                                  static_cast<ULONG>(*rate), static_cast<ULONG>(*align));
        out.push_back("delays capture_ms=" + std::to_string(values.CaptureDelayMs) +
                      " capture_frames=" + std::to_string(values.CaptureDelayFrames) +
                      " playback_ms=" + std::to_string(values.PlaybackDelayMs) +
                      " playback_bytes=" + std::to_string(values.PlaybackDelayBytes) +
                      " bytes_per_ms=" + std::to_string(values.BytesPerMs) +
                      " transfer_ms=" + std::to_string(values.TransferMs));
        return true;
    }

    if (command == "latency-row") {
        // Any 32-bit rate is let through, 0 included, so the lookups can also be tried with rates
        // no stream would use.
        std::optional<int64_t> rate = args.size() == 2 ? parse_signed(args[1], 0, 0xFFFFFFFF) : std::nullopt;
        if (!rate) {
            return usage("latency-row HZ");
        }
        ULONG hz = static_cast<ULONG>(*rate);
        out.push_back("latency-row " + std::to_string(hz) + " in=" + std::to_string(LatencyInputUs(hz)) +
                      " out=" + std::to_string(LatencyOutputUs(hz)) +
                      " cap=" + std::to_string(LatencyCaptureMs(hz)) +
                      " play=" + std::to_string(LatencyPlaybackMs(hz)) +
                      " cap8=" + std::to_string(LatencyCaptureEightMs(hz)) +
                      " play8=" + std::to_string(LatencyPlaybackEightMs(hz)));
        return true;
    }

    if (command == "asio-sizes") {
        std::optional<int64_t> rate = args.size() == 3 ? parse_signed(args[1], 1, 0x7FFFFFFF) : std::nullopt;
        std::optional<int64_t> bufSize = args.size() == 3 ? parse_signed(args[2], 0, 7) : std::nullopt;
        if (!rate || !bufSize) {
            return usage("asio-sizes RATE BUFSIZE");
        }
        // Sizes and latencies are computed from the same rate and buffer setting, so the one
        // output line describes a single configuration.
        AsioBufferSizes sizes = BufferSizesFor(LONG(*rate), LONG(*bufSize));
        AsioLatencies latencies = LatenciesFor(LONG(*rate), LONG(*bufSize));
        out.push_back("asio-sizes min=" + std::to_string(sizes.Minimum) + " max=" +
                      std::to_string(sizes.Maximum) + " preferred=" + std::to_string(sizes.Preferred) +
                      " granularity=" + std::to_string(sizes.Granularity) + " input=" +
                      std::to_string(latencies.Input) + " output=" + std::to_string(latencies.Output));
        return true;
    }

    if (command == "position") {
        constexpr std::string_view form =
            "position queued=Q pos=P reported=R age=A transfer=T bpm=B interp=0|1";
        std::optional<Options> options =
            Options::parse(args, 1, {"queued", "pos", "reported", "age", "transfer", "bpm", "interp"});
        if (!options) {
            return usage(form);
        }
        std::optional<int64_t> values[7];
        // The order matters: entry i fills values[i], and the code below picks the values by
        // index. The first three are 64-bit clock fields, the next three must fit a LONG, and
        // interp is a flag.
        const std::pair<const char*, std::pair<int64_t, int64_t>> ranges[7] = {
            {"queued", {INT64_MIN, INT64_MAX}},
            {"pos", {INT64_MIN, INT64_MAX}},
            {"reported", {INT64_MIN, INT64_MAX}},
            {"age", {INT32_MIN, INT32_MAX}},
            {"transfer", {INT32_MIN, INT32_MAX}},
            {"bpm", {INT32_MIN, INT32_MAX}},
            {"interp", {0, 1}}};
        // All seven options are required. The assignment inside the condition stores the parsed
        // value and tests only that there is one, so 0 is accepted.
        for (int i = 0; i < 7; ++i) {
            if (!options->has(ranges[i].first) ||
                !(values[i] = parse_signed(options->get(ranges[i].first), ranges[i].second.first,
                                           ranges[i].second.second))) {
                return usage(form);
            }
        }
        // A local clock is used, so the command needs no running unit and disturbs none. It is
        // initialized first so that fields not set below hold their starting values.
        PlayClock clock;
        InitializePlayClock(&clock);
        clock.Queued = *values[0];
        clock.Position = *values[1];
        clock.Reported = *values[2];
        // The age is turned into a time stamp that many milliseconds before now, cut to its low 32
        // bits. At 5000 ms an age of 20 gives 4980; at 4294967396 ms, which is 2^32 + 100, it
        // gives 80. A negative age puts the stamp in the future.
        clock.LastCycle = static_cast<LONG>(static_cast<ULONG>(InterruptTimeMs() - *values[3]));
        clock.TransferMs = static_cast<LONG>(*values[4]);
        clock.BytesPerMs = static_cast<LONG>(*values[5]);
        LONGLONG value = WaveOutPosition(&clock, *values[6] ? TRUE : FALSE);
        out.push_back("position value=" + std::to_string(value));
        return true;
    }

    if (command == "query-power" || command == "power") {
        bool query = command == "query-power";
        std::optional<int> unit = args.size() == 3 ? parse_unit(args[1]) : std::nullopt;
        std::optional<int64_t> state;
        // Only power takes the d0 to d3 names. The unit is tested first because it is set only
        // when there are exactly three arguments, which makes reading args[2] valid.
        if (unit && !query && args[2].size() == 2 && args[2][0] == 'd' && args[2][1] >= '0' &&
            args[2][1] <= '3') {
            // The enumeration has an unspecified value before D0, so the names and plain numbers
            // differ by one: "d2" becomes PowerDeviceD2, whose number is 3, and "power 1 3"
            // therefore also asks for D2.
            state = PowerDeviceD0 + (args[2][1] - '0');
        } else if (unit) {
            state = parse_signed(args[2], 0, 0xFFFFFFFF);
        }
        // A state is set only when the unit was parsed, so this one test covers both and the unit
        // can be dereferenced below.
        if (!state) {
            return usage(query ? "query-power P N" : "power P d0|d1|d2|d3|N");
        }
        if (!kernel_->pdo(*unit)) {
            *error = std::string(command) + ": unit " + std::to_string(*unit) + " is not plugged";
            return true;
        }
        // The state as the request's 32-bit word carries it.
        auto word = static_cast<int32_t>(static_cast<uint32_t>(*state));
        // The number is not limited to real device states: 4294967295 arrives as -1, which lets a
        // command send the driver values outside the enumeration.
        winsim::IoResult result = kernel_->power(*unit, query ? IRP_MN_QUERY_POWER : IRP_MN_SET_POWER,
                                                 static_cast<DEVICE_POWER_STATE>(word));
        out.push_back(std::string(command) + " " + std::to_string(*unit) +
                      (query ? " " + std::string(args[2]) : std::string()) +
                      " status=" + status_text(result.status));
        return true;
    }

    // A system power request to every unit, as the power manager sends it:
    // the query to each (but for working, which is not queried), then the set
    // to each when all agreed. One line per unit, with the device state its
    // PDO was last set to; the work the requests queued is done before.
    if (command == "system-power") {
        struct SystemState {
            const char* name;
            SYSTEM_POWER_STATE state;
        };
        static const SystemState kStates[] = {{"working", PowerSystemWorking},     {"sleep1", PowerSystemSleeping1},
                                              {"sleep2", PowerSystemSleeping2},    {"sleep3", PowerSystemSleeping3},
                                              {"hibernate", PowerSystemHibernate}, {"shutdown", PowerSystemShutdown}};
        const SystemState* state = nullptr;
        for (const SystemState& s : kStates) {
            if (args.size() == 2 && args[1] == s.name) state = &s;
        }
        if (!state) {
            return usage("system-power working|sleep1|sleep2|sleep3|hibernate|shutdown");
        }
        std::vector<int> units = kernel_->plugged();
        // "none" stays in place for each request that is not sent: the query for working, and the
        // sets after a refusal.
        std::vector<std::string> queries(units.size(), "none"), sets(units.size(), "none");
        bool agreed = true;
        auto send = [this, state](int unit, UCHAR minor) {
            NTSTATUS status = kernel_->system_power(unit, minor, state->state).status;
            // Waiting after each request means its queued work has ended before the next unit gets
            // its own. If the wait fails, its text replaces the status, and for a query that
            // counts as a refusal because it differs from the success text.
            if (!kernel_->wait_work_items()) {
                return std::string("work-items-never-ended");
            }
            return status_text(status);
        };
        // A refusal does not stop the loop, so every unit is still asked and shows its own answer.
        // Only STATUS_SUCCESS counts as agreement.
        for (size_t i = 0; i < units.size() && state->state != PowerSystemWorking; ++i) {
            queries[i] = send(units[i], IRP_MN_QUERY_POWER);
            agreed = agreed && queries[i] == status_text(STATUS_SUCCESS);
        }
        // For working no query ran, so agreed is still true and the sets go out directly.
        for (size_t i = 0; i < units.size() && agreed; ++i) sets[i] = send(units[i], IRP_MN_SET_POWER);
        // Device states are read in a separate pass after the last set, so each line shows the
        // state at the end of the whole sequence. With no unit plugged the command prints nothing.
        for (size_t i = 0; i < units.size(); ++i) {
            DEVICE_POWER_STATE device = kernel_->pdo_device_power(units[i]);
            // PowerDeviceD2 prints as "D2"; a value outside D0 to D3 prints as "none".
            std::string seen = device >= PowerDeviceD0 && device <= PowerDeviceD3
                                   ? "D" + std::to_string(device - PowerDeviceD0)
                                   : std::string("none");
            out.push_back("system-power " + std::to_string(units[i]) + " " + state->name + " query=" + queries[i] +
                          " set=" + sets[i] + " device=" + seen);
        }
        return true;
    }
    return false;
}

}  // namespace tvkd_sim
