/*
 * Times audio blocks on the host's thread and turns the figures into text lines that a background
 * thread appends to a log file. Perf::record folds each block into independent atomics; a logger
 * tick swaps them back to zero, so each pass reports only what arrived since the last one. Other
 * producers, such as EngineSampler, put finished lines in a mutex-guarded queue that ticks drain
 * ahead of their own two lines. The platform object is started once, then called in a fixed order
 * within each tick: trailing, per_thread, tick_done.
 */
#include "plugin/perf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <utility>

#include "kwo/strfmt.h"
#include "plugin/config.h"
#include "plugin/hub.h"

namespace kwo_plugin::perf {

namespace {

using ull = unsigned long long;

constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();
// Distances between block starts above one second are left out of the gap figures, so a pause in
// the host's calls does not show up as a late block.
constexpr uint64_t GAP_LIMIT_NS = 1'000'000'000;
constexpr auto LOGGER_PERIOD = std::chrono::seconds(2);

// The lines waiting for a logger, shared by every instance of the process.
struct Queued {
    std::mutex lock;
    std::vector<std::string> lines;
};

// A function-local static is built on first use, and the language makes that construction
// thread-safe, so callers need no set-up order.
Queued& queued() {
    static Queued q;
    return q;
}

// Raises `field` to `value` unless it already holds as much. A failed exchange reloads `cur`, so
// the loop ends either when the store succeeds or when another thread has put in something at
// least as large.
void store_max(std::atomic<uint64_t>& field, uint64_t value) {
    uint64_t cur = field.load(std::memory_order_relaxed);
    while (cur < value && !field.compare_exchange_weak(cur, value, std::memory_order_relaxed)) {
    }
}

// Nanoseconds from `a` to `b`, 0 when `b` is earlier.
uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
    if (b <= a) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}

// Saturating: negative or NaN gives 0, too large the maximum; half away
// from zero.
uint64_t to_u64(double x) {
    // Written as a negated comparison because each comparison with NaN is false; `x <= 0.0` would
    // let NaN through to the cast.
    if (!(x > 0.0)) return 0;
    double r = std::round(x);
    // The constant is 2^64, the first double too large for the type. Converting it or anything
    // above is undefined behaviour, so the test must come before the cast.
    if (r >= 18'446'744'073'709'551'616.0) return U64_MAX;
    return static_cast<uint64_t>(r);
}

// value × 1,000 / budget, saturating.
uint64_t per_mille(uint64_t value, uint64_t budget) {
    // The product is formed in 128 bits because `value` * 1000 can overflow 64. `budget` must not
    // be 0, which callers check first. For example, 3,000,000 ns against a budget of 2,000,000 ns
    // gives 1500.
    unsigned __int128 q = static_cast<unsigned __int128>(value) * 1000u / budget;
    return q > U64_MAX ? U64_MAX : static_cast<uint64_t>(q);
}

double rate(uint64_t count, double dt) { return dt > 0.0 ? static_cast<double>(count) / dt : 0.0; }

// A counter that went backwards gives 0 instead of wrapping to a huge unsigned difference.
uint64_t delta(uint64_t previous, uint64_t current) { return current > previous ? current - previous : 0; }

double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

uint64_t wall_whole_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() <= 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Writes all of `piece`, retrying interrupted writes; any other error
// abandons it.
void write_piece(int fd, const std::string& piece) {
    const char* p = piece.data();
    size_t left = piece.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write that makes no progress ends the loop, which would otherwise spin; a short write
        // goes on from the first unwritten byte.
        if (n == 0) return;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

class LinuxLines final : public PlatformLines {
  public:
    void start() override {}
    std::string trailing(double) override { return {}; }
    // The leading space is part of the text, since threads_line joins it directly to the word
    // "threads".
    std::string per_thread(double, bool) override { return " -"; }
    void tick_done() override {}
};

// Keeps two time bases: the process reading is handed each tick's own interval, while the thread
// sampler gets the time since its last successful read.
class MacLines final : public PlatformLines {
  public:
    MacLines(std::unique_ptr<threads::MachThreads> mach, std::unique_ptr<threads::Rusage> rusage)
        : mach_(std::move(mach)), rusage_(std::move(rusage)) {}
    void start() override { process_.start(*rusage_); }
    std::string trailing(double interval_s) override { return process_.trailing(*rusage_, interval_s); }
    std::string per_thread(double interval_s, bool tick_completed) override {
        std::optional<std::vector<threads::Reading>> readings = threads::read_threads_with(*mach_);
        if (!readings) {
            // The previous sample stays; its interval runs on.
            since_sample_ += interval_s;
            return " -";
        }
        // After one failed 2 s tick, the next successful one passes 4 s, matching the time over
        // which the threads' counters really advanced.
        const double interval = since_sample_ + interval_s;
        since_sample_ = 0.0;
        read_this_tick_ = true;
        // Both flags are needed: if the first tick's read failed, `tick_completed` is already true
        // on the second, but there is still no earlier sample to compare with.
        return threads::per_thread_text(sampler_.sample(*readings, interval, tick_completed && primed_));
    }
    void tick_done() override {
        // `primed_` changes only here, after the tick's text is built, so the tick that makes the
        // first read still counts as unprimed. Once set, it stays set.
        primed_ = primed_ || read_this_tick_;
        read_this_tick_ = false;
    }

  private:
    std::unique_ptr<threads::MachThreads> mach_;
    std::unique_ptr<threads::Rusage> rusage_;
    threads::ProcessReading process_;
    threads::ThreadSampler sampler_;
    double since_sample_ = 0.0;  // ticks whose thread list failed since the sample
    bool primed_ = false;        // an earlier tick has read the threads
    bool read_this_tick_ = false;
};

}  // namespace

Clock::time_point epoch() {
    static const Clock::time_point origin = Clock::now();
    return origin;
}

// Each field is atomic on its own, but the set is not: a take running at the same moment may put
// parts of one block into two passes.
void Perf::record(const BlockTiming& timing) {
    constexpr auto relaxed = std::memory_order_relaxed;
    const uint64_t b = timing.frames;
    const uint64_t total = ns_between(timing.t0, timing.t3);
    // The block's real-time duration in ns: 512 frames at 48,000 Hz give 10,666,667. A block of no
    // frames gives 0, which skips the budget comparisons below and their division.
    const uint64_t budget = to_u64(static_cast<double>(std::min<uint64_t>(b, 0xFFFF'FFFFu)) / timing.host_rate * 1e9);

    calls.fetch_add(1, relaxed);
    frames.fetch_add(b, relaxed);
    busy.fetch_add(total, relaxed);
    store_max(max_time, total);
    if (budget != 0) {
        if (total > budget) over_budget.fetch_add(1, relaxed);
        store_max(worst, per_mille(total, budget));
    }

    const uint64_t since = ns_between(epoch(), timing.t0);
    // The added 1 keeps 0 free to mean that no block has been recorded, even for a block starting
    // exactly at the origin. It cancels out in the gap, as both stamps carry it.
    const uint64_t stamp = since == U64_MAX ? U64_MAX : since + 1;
    const uint64_t before = last_start.exchange(stamp, relaxed);
    if (before != 0) {
        const uint64_t gap = delta(before, stamp);
        if (gap <= GAP_LIMIT_NS) {
            store_max(max_gap, gap);
            // The gap is measured against the current block's budget: 15 ms between starts with a
            // 10 ms block gives 1500 per mille, logged as 150%.
            if (budget != 0) store_max(gap_worst, per_mille(gap, budget));
        }
    }

    // 0 means no block since the last take, so it must be replaced rather than treated as the
    // smallest. Blocks of 512, 128 and 256 frames leave 128.
    uint64_t low = block_min.load(relaxed);
    while ((low == 0 || low > b) && !block_min.compare_exchange_weak(low, b, relaxed)) {
    }
    store_max(block_max, b);

    events.fetch_add(timing.events, relaxed);
    store_max(max_events, timing.events);
    // The three phases split t0 to t3 without overlap, but each maximum may come from a different
    // block, so together they can exceed `max_time`.
    store_max(max_exchange, ns_between(timing.t0, timing.t1));
    store_max(max_midi, ns_between(timing.t1, timing.t2));
    store_max(max_render, ns_between(timing.t2, timing.t3));
}

std::unique_ptr<PlatformLines> linux_lines() { return std::make_unique<LinuxLines>(); }

std::unique_ptr<PlatformLines> macos_lines(std::unique_ptr<threads::MachThreads> mach,
                                           std::unique_ptr<threads::Rusage> rusage) {
    return std::make_unique<MacLines>(std::move(mach), std::move(rusage));
}

std::unique_ptr<PlatformLines> build_lines() {
#if __APPLE__
    return macos_lines(threads::system_mach_threads(), threads::system_rusage());
#else
    return linux_lines();
#endif
}

Logger::Logger(std::filesystem::path path, std::weak_ptr<Perf> perf, std::unique_ptr<PlatformLines> lines)
    : path_(std::move(path)), perf_(std::move(perf)), lines_(std::move(lines)) {
    lines_->start();
}

bool Logger::tick(double interval_s) {
    std::shared_ptr<Perf> perf = perf_.lock();
    if (!perf) return false;
    // The counters are zeroed here, so if the file cannot be opened later, this interval's figures
    // are lost, not carried into the next tick.
    Taken taken = take(*perf);
    // Lets go of the record before the slower sampling and file work, so the logger does not keep
    // it alive meanwhile.
    perf.reset();
    const std::string trailing = lines_->trailing(interval_s);
    std::string block = block_line(wall_whole_seconds(), interval_s, taken, trailing);
    const std::string per_thread = lines_->per_thread(interval_s, tick_completed_);
    // Read after the sampling.
    std::string threads = threads_line(wall_seconds(), per_thread);
    // Lines queued before this point come ahead of the tick's own two; later ones wait for another
    // tick. The queue is process-wide, so whichever instance's logger gets here first writes them.
    std::vector<std::string> lines = take_lines();
    lines.push_back(std::move(block));
    lines.push_back(std::move(threads));
    append_lines(path_, lines);
    tick_completed_ = true;
    lines_->tick_done();
    return true;
}

void Perf::start_logger_to(const std::filesystem::path& path, const std::shared_ptr<helpers::Signal>& signal,
                           const std::weak_ptr<Perf>& perf, std::unique_ptr<PlatformLines> lines) {
    Logger logger(path, perf, std::move(lines));
    Clock::time_point prev = Clock::now();
    while (signal->sleep(LOGGER_PERIOD)) {
        const Clock::time_point now = Clock::now();
        // Uses measured time rather than the nominal period, so a late wake-up does not inflate
        // the rates. `now` is read before the tick, so the tick's own duration counts towards the
        // next interval.
        const double dt = now > prev ? std::chrono::duration<double>(now - prev).count() : 0.0;
        if (!logger.tick(dt)) return;
        prev = now;
    }
}

void Perf::start_logger(const std::shared_ptr<Perf>& perf, helpers::Helpers& helpers) {
    // Activation sets the origin, so that the audio thread's first block does
    // not initialise it.
    (void)epoch();
    const char* setting = std::getenv("KWO_PERF_LOG");
    if (setting != nullptr && std::string_view(setting) == "0") return;
    std::optional<std::filesystem::path> dir = config::app_support_dir();
    if (!dir) return;
    std::filesystem::path path = *dir / LOG_FILE;
    // Claimed only after the checks above, so a call that returned early leaves the flag clear and
    // a later one can still start the logger. The exchange lets just one of several simultaneous
    // callers through.
    if (perf->logger_started.exchange(true)) return;
    std::weak_ptr<Perf> weak = perf;
    std::shared_ptr<helpers::Signal> signal = helpers.signal();
    // The thread holds the record only weakly; a shared pointer here would keep it alive and the
    // loop would not see it go.
    helpers.spawn("kwo-perf", [path = std::move(path), signal = std::move(signal), weak = std::move(weak)] {
        start_logger_to(path, signal, weak);
    });
}

// `last_start` is left alone, so the first block after a take still has its gap measured from the
// last block before it.
Taken take(Perf& perf) {
    Taken t;
    t.calls = perf.calls.exchange(0);
    t.frames = perf.frames.exchange(0);
    t.busy = perf.busy.exchange(0);
    t.max_time = perf.max_time.exchange(0);
    t.over_budget = perf.over_budget.exchange(0);
    t.worst = perf.worst.exchange(0);
    t.max_gap = perf.max_gap.exchange(0);
    t.gap_worst = perf.gap_worst.exchange(0);
    t.block_min = perf.block_min.exchange(0);
    t.block_max = perf.block_max.exchange(0);
    t.events = perf.events.exchange(0);
    t.max_events = perf.max_events.exchange(0);
    t.max_exchange = perf.max_exchange.exchange(0);
    t.max_midi = perf.max_midi.exchange(0);
    t.max_render = perf.max_render.exchange(0);
    return t;
}

void note_line(std::string line) {
    Queued& q = queued();
    std::lock_guard guard(q.lock);
    // A full queue drops the new line and keeps the older ones, which bounds memory when no logger
    // is draining it.
    if (q.lines.size() >= MAX_QUEUED) return;
    q.lines.push_back(std::move(line));
}

std::vector<std::string> take_lines() {
    Queued& q = queued();
    std::lock_guard guard(q.lock);
    // Swaps in an empty vector, so the lock is held only briefly and file writing happens outside
    // it.
    return std::exchange(q.lines, {});
}

double wall_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() <= 0) return 0.0;
    return std::chrono::duration<double>(since).count();
}

std::string block_line(uint64_t wall_whole_seconds, double dt, const Taken& t, std::string_view trailing) {
    // Mean ns per call turned into microseconds: 500,000,000 ns over 250 calls prints as 2000.0us.
    // No calls gives 0 rather than a division by zero.
    const double avg = t.calls == 0 ? 0.0 : static_cast<double>(t.busy) / static_cast<double>(t.calls) / 1000.0;
    // Per-mille values are divided by 10 to print as percentages. `trailing` is copied into a
    // string because `%s` needs a terminator, which a view does not guarantee.
    return kwo::strfmt(
        "t=%llu calls/s=%.0f frames/s=%.0f block=%llu..%llu avg=%.1fus max=%.1fus over_budget=%llu worst=%.0f%% "
        "max_gap=%.2fms gap_worst=%.0f%% events/s=%.0f max_events=%llu max_exchange=%.1fus max_midi=%.1fus "
        "max_render=%.1fus%s",
        static_cast<ull>(wall_whole_seconds), rate(t.calls, dt), rate(t.frames, dt), static_cast<ull>(t.block_min),
        static_cast<ull>(t.block_max), avg, static_cast<double>(t.max_time) / 1000.0,
        static_cast<ull>(t.over_budget), static_cast<double>(t.worst) / 10.0,
        static_cast<double>(t.max_gap) / 1'000'000.0, static_cast<double>(t.gap_worst) / 10.0, rate(t.events, dt),
        static_cast<ull>(t.max_events), static_cast<double>(t.max_exchange) / 1000.0,
        static_cast<double>(t.max_midi) / 1000.0, static_cast<double>(t.max_render) / 1000.0,
        std::string(trailing).c_str());
}

std::string threads_line(double wall, std::string_view per_thread) {
    // `%.*s` takes an explicit length, so the view needs no terminator.
    return kwo::strfmt("t=%.3f threads%.*s", wall, int(per_thread.size()), per_thread.data());
}

std::string engine_line(double wall, double dt, const kwo_engine::Stats& previous, const kwo_engine::Stats& current) {
    const uint64_t cycles = delta(previous.cycles, current.cycles);
    const uint64_t slow = delta(previous.slow_cycles, current.slow_cycles);
    const uint64_t busy_ns = delta(previous.busy_ns, current.busy_ns);
    const uint64_t block_steps = delta(previous.jit_block_steps, current.jit_block_steps);
    const uint64_t interp_steps = delta(previous.jit_interp_steps, current.jit_interp_steps);
    // The floor of one microsecond keeps the divisions finite when both samples carry the same
    // time.
    const double span = std::max(dt, 0.000001);
    const double busy_s = static_cast<double>(busy_ns) / 1e9;

    // 240,000,000 cycles per second count as 1.00x, so 480,000,000 cycles over 2 s print as 1.00x.
    const double speed = static_cast<double>(cycles) / span / 240'000'000.0;
    const double busy = busy_s / span * 100.0;
    // Cycles other than the slow ones, per second of busy time: 480,000,000 cycles with 80,000,000
    // slow in 1 s busy give 400. Converting before subtracting avoids an unsigned wrap if slow
    // exceeds the total.
    const double run_mhz =
        (static_cast<double>(cycles) - static_cast<double>(slow)) / std::max(busy_s, 0.000001) / 1'000'000.0;
    // The floor of 1 turns an interval without steps into 0%; 50 interpreted steps beside 950
    // block steps give 5.0%.
    const double interp = static_cast<double>(interp_steps) * 100.0 /
                          std::max(static_cast<double>(block_steps) + static_cast<double>(interp_steps), 1.0);
    const double skip = static_cast<double>(slow) * 100.0 / std::max(static_cast<double>(cycles), 1.0);

    return kwo::strfmt(
        "t=%.3f engine speed=%.2fx busy=%.0f%% run_mhz=%.0f interp=%.1f%% skip=%.1f%% jit_compiled=+%llu total=%llu "
        "underrun_frames=+%llu produced=+%llu dsp_interp=+%llu dsp_native=+%llu dsp_compiles=+%llu "
        "dsp_failed=+%llu",
        wall, speed, busy, run_mhz, interp, skip, static_cast<ull>(delta(previous.jit_compiled, current.jit_compiled)),
        static_cast<ull>(current.jit_compiled), static_cast<ull>(delta(previous.missing_frames, current.missing_frames)),
        static_cast<ull>(delta(previous.frames_produced, current.frames_produced)),
        static_cast<ull>(delta(previous.dsp_interp, current.dsp_interp)),
        static_cast<ull>(delta(previous.dsp_native, current.dsp_native)),
        static_cast<ull>(delta(previous.dsp_compiles, current.dsp_compiles)),
        static_cast<ull>(delta(previous.dsp_failed, current.dsp_failed)));
}

std::string gate_line(double wall, const std::string& gate) {
    return kwo::strfmt("t=%.3f dsp gate: %s", wall, gate.c_str());
}

std::string refresh_line(double wall, const kwo_engine::StateDelta* delta, std::chrono::nanoseconds refresh_wall,
                         const UsageDelta& usage) {
    // In this function `delta` is the pointer parameter and hides the helper of the same name. The
    // zeros remain for a failed refresh, so the line keeps the same fields.
    double encode = 0.0, wait = 0.0, delta_ms = 0.0, payload_mb = 0.0, delta_kb = 0.0;
    if (delta != nullptr) {
        encode = ms(delta->encode_time);
        wait = ms(delta->wait_time);
        delta_ms = ms(delta->delta_time);
        payload_mb = static_cast<double>(delta->payload_len) / 1'000'000.0;
        delta_kb = static_cast<double>(delta->delta_len) / 1000.0;
    }
    return kwo::strfmt(
        "t=%.3f refresh %s wall=%.1fms encode=%.1fms wait=%.1fms delta=%.1fms payload=%.1fMB delta=%.1fKB "
        "minflt=+%llu majflt=+%llu peak_rss=+%.1fMB",
        wall, delta != nullptr ? "ok" : "failed", ms(refresh_wall), encode, wait, delta_ms, payload_mb, delta_kb,
        static_cast<ull>(usage.minflt), static_cast<ull>(usage.majflt),
        static_cast<double>(usage.peak_rss) / 1'000'000.0);
}

void append_lines(const std::filesystem::path& path, const std::vector<std::string>& lines) {
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    // The size is checked before appending, so the file may pass the limit by one pass's lines
    // until the next pass removes it. A missing file sets `ec` and is created below.
    if (!ec && size > MAX_LOG_BYTES) std::filesystem::remove(path, ec);

    int fd;
    do {
        // With O_APPEND each write goes to the current end of the file, so loggers sharing the
        // path do not overwrite each other.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    std::string piece;
    for (const std::string& line : lines) {
        // Text and line feed share one buffer, so a line normally goes out in a single write and
        // is not split by another appender.
        piece.assign(line);
        piece.push_back('\n');
        write_piece(fd, piece);
    }
    ::close(fd);
}

void EngineSampler::sample(hub::Hub& hub) {
    // The lines are queued after the Hub has released its slot lock: the
    // queue is a leaf lock.
    std::optional<hub::EngineFigures> figures = hub.engine_figures();
    if (!figures) return;  // no engine: the previous sample stays
    const Clock::time_point now = Clock::now();
    if (previous_) {
        const double dt = now > previous_->at ? std::chrono::duration<double>(now - previous_->at).count() : 0.0;
        note_line(engine_line(wall_seconds(), dt, previous_->stats, figures->stats));
    }
    // Stored even when no line was queued, so the first sample, or the first after forget(),
    // becomes the base for the next.
    previous_ = Sample{now, figures->stats};
    // forget() does not touch `last_gate_`, so an unchanged gate text is not logged again after a
    // parked spell.
    if (figures->gate != last_gate_) {
        note_line(gate_line(wall_seconds(), figures->gate));
        last_gate_ = std::move(figures->gate);
    }
}

}  // namespace kwo_plugin::perf
