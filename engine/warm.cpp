/*
 * Hands the compiler guest entry points before play and stores those found while playing. warm_up
 * takes its list from the hot file, or from learn, which runs a copy of the machine, then appends
 * the learned file's entries and visits them on the real machine. Learner::step later copies the
 * compiled keys on the caller's thread and has save_learned merge them into the learned file on
 * another; finish does the last merge itself. Both files pass through read_keys and write_keys,
 * which must agree on the layout.
 */
#include "engine/warm.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "engine/cache.h"
#include "kwo/bytes.h"
#include "kwo/replace_file.h"
#include "kwo/strfmt.h"

namespace kwo_engine::warm {

namespace fs = std::filesystem;

namespace {

using EntrySet = std::unordered_set<Entry, EntryHash>;

kwo::Error os_error(int err) { return kwo::Error(std::strerror(err)); }

// Closes the descriptor on each way out of read_whole. A copy would close the same number twice,
// so copying is off.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

kwo::Result<std::vector<uint8_t>> read_whole(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error(errno));
    std::vector<uint8_t> bytes;
    uint8_t piece[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), piece, sizeof piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) return bytes;
        bytes.insert(bytes.end(), piece, piece + n);
    }
}

// Seconds to a cycle count, saturating: negative or not a number gives 0.
uint64_t cycles_of(double seconds) {
    const double c = seconds * 240'000'000.0;
    // Written as a negation because each comparison with NaN is false.
    if (!(c > 0)) return 0;
    // The constant is 2^64, the first value a uint64_t cannot hold; converting it or more would be
    // undefined.
    if (c >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(c);
}

double seconds_between(Instant from, Instant to) {
    return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

// The copy plays the script with a compiler of its own; gives the entry
// points it compiled, or nothing when the copy could not be made or the run
// was stopped (`stopped` tells which).
std::optional<std::vector<Entry>> learn(const machine::Machine& machine, compiler::Door& door,
                                        uint32_t threshold, const std::atomic<bool>& stop, bool& stopped) {
    auto forked = machine.fork();
    if (!forked) return std::nullopt;
    machine::Machine& copy = **forked;
    if (!door.enable(copy)) return std::nullopt;
    door.set_hot_after(copy, threshold);

    const std::vector<Timed> script = learning_script();
    const uint64_t start = copy.cycles;
    const uint64_t end = start + LEARN_CYCLES;
    // The cycle at which message i is due, held at UINT64_MAX instead of wrapping. The first, at
    // 0.2 s, is due 48,000,000 cycles after start.
    auto due = [&](size_t i) {
        const uint64_t at = cycles_of(script[i].seconds);
        return at > UINT64_MAX - start ? UINT64_MAX : start + at;
    };
    size_t sent = 0;
    while (copy.cycles < end) {
        if (stop.load(std::memory_order_relaxed)) {
            stopped = true;
            return std::nullopt;
        }
        const uint64_t c = copy.cycles;
        for (; sent < script.size() && due(sent) <= c; ++sent)
            copy.board.sh7750.serial_rx_push(1, script[sent].bytes);
        // A run ends at the next message or at the end, and after LEARN_STEP_CYCLES at the latest,
        // so that messages go in on time and stop is looked at often. From 48,000,000 to the notes
        // at 60,000,000 that makes five runs when each stops on its target.
        const uint64_t next = std::min(sent < script.size() ? due(sent) : end, end);
        copy.run_cycles(std::max(c + 1, std::min(next, c + LEARN_STEP_CYCLES)));
        // Nobody hears the copy.
        copy.board.dsp.capture_pairs.clear();
        copy.board.sh7750.sci_tx_log.clear();
    }
    return door.block_keys(copy);
}

}  // namespace

kwo::Result<std::vector<Entry>> read_keys(const fs::path& path) {
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    const std::vector<uint8_t>& b = *bytes;
    if (b.size() < KEYS_HEADER || std::memcmp(b.data(), KEYS_MAGIC, sizeof KEYS_MAGIC) != 0)
        return kwo::fail("%s", BAD_KEYS);
    const uint64_t count = kwo::get_le32(b.data() + 8);
    // The size must match exactly: 3 entries take 12 + 3 * 5 = 27 bytes. This also bounds the
    // reserve below by the file's real size and lets the loop land on the end. The 64-bit count
    // keeps the product from overflowing.
    if (b.size() != KEYS_HEADER + KEYS_RECORD * count) return kwo::fail("%s", BAD_KEYS);
    std::vector<Entry> entries;
    entries.reserve(count);
    for (const uint8_t* p = b.data() + KEYS_HEADER; p != b.data() + b.size(); p += KEYS_RECORD)
        entries.push_back({kwo::get_le32(p), p[4]});
    return entries;
}

kwo::Status write_keys(const fs::path& path, std::span<const Entry> entries) {
    std::vector<uint8_t> bytes(KEYS_HEADER + KEYS_RECORD * entries.size());
    std::memcpy(bytes.data(), KEYS_MAGIC, sizeof KEYS_MAGIC);
    kwo::put_le32(bytes.data() + 8, static_cast<uint32_t>(entries.size()));
    uint8_t* p = bytes.data() + KEYS_HEADER;
    for (const Entry& e : entries) {
        kwo::put_le32(p, e.address);
        p[4] = e.key;
        p += KEYS_RECORD;
    }

    return kwo::replace_file(path, bytes);
}

kwo::Status save_learned(const fs::path& path, std::vector<Entry> entries) {
    // One set serves both loops: new A B A with stored B C gives A B C.
    EntrySet seen;
    std::vector<Entry> merged;
    merged.reserve(entries.size());
    for (const Entry& e : entries)
        if (seen.insert(e).second) merged.push_back(e);
    entries.clear();
    if (auto stored = read_keys(path)) {
        for (const Entry& e : *stored)
            if (seen.insert(e).second) merged.push_back(e);
    }
    // The newest come first: a full file drops the entries carried longest.
    return write_keys(path, std::span(merged).first(std::min(merged.size(), LEARNED_MAX)));
}

fs::path hot_path(const fs::path& cache_dir, const std::string& hash, uint32_t hot_after) {
    // The threshold is part of the name, since it decides which entry points a learning run
    // compiles. Values up to 64 share one file: 10 and 64 both give hot64, 100 gives hot100.
    return cache_dir / kwo::strfmt("%s-v%u-jit-hot%u.keys", hash.c_str(), cache::SNAPSHOT_VERSION,
                                   unsigned(std::max(hot_after, LEARN_THRESHOLD_MIN)));
}

fs::path learned_path(const fs::path& cache_dir, const std::string& hash) {
    return cache_dir / kwo::strfmt("%s-v%u-jit-learned.keys", hash.c_str(), cache::SNAPSHOT_VERSION);
}

std::vector<Timed> learning_script() {
    std::vector<Timed> script;
    script.reserve(16 * 9);
    for (uint8_t i = 0; i < 16; ++i) {
        // Programs start 0.45 s apart and their last message comes at t + 0.4, so the list is in
        // time order, which learn relies on when it sends from the front. The last one falls at
        // 7.35 s, inside the 7.5 s run.
        const double t = 0.2 + 0.45 * i;
        // Gives 48 to 93 for the first ten programs and 50 to 75 for the rest, within the 7 bits
        // of a MIDI data byte.
        const uint8_t n = i < 10 ? uint8_t(48 + 5 * i) : uint8_t(5 * i);
        // clang-format off
        const Timed program[] = {
            {t,        {0xC0, i}},
            {t + 0.05, {0x90, 0x3C, 0x64}},
            {t + 0.05, {0x90, 0x40, 0x64}},
            {t + 0.05, {0x90, 0x43, 0x64}},
            {t + 0.15, {0x90, n, 0x7F}},
            {t + 0.35, {0x80, 0x3C, 0x40}},
            {t + 0.35, {0x80, 0x40, 0x40}},
            {t + 0.35, {0x80, 0x43, 0x40}},
            {t + 0.4,  {0x80, n, 0x40}},
        };
        // clang-format on
        script.insert(script.end(), std::begin(program), std::end(program));
    }
    return script;
}

void warm_up(machine::Machine& machine, compiler::Door& door, uint32_t hot_after, bool warm,
             const fs::path& cache_dir, const std::string& hash, const std::atomic<bool>& stop) {
    if (!door.present(machine)) return;
    const uint32_t threshold = std::max(hot_after, uint32_t{1});
    door.set_hot_after(machine, threshold);
    if (!warm) return;

    const Instant start = std::chrono::steady_clock::now();
    const fs::path hot = hot_path(cache_dir, hash, hot_after);
    std::vector<Entry> list;
    if (auto stored = read_keys(hot)) {
        list = std::move(*stored);
    } else {
        bool stopped = false;
        auto learned = learn(machine, door, std::max(hot_after, LEARN_THRESHOLD_MIN), stop, stopped);
        // A stopped run writes no hot file, so a later warm-up learns again. A copy that could not
        // be made leaves the list empty, and the learned file is still used.
        if (stopped) return;
        if (learned) {
            list = std::move(*learned);
            (void)write_keys(hot, list);
        }
    }

    EntrySet listed(list.begin(), list.end());
    size_t learned_count = 0;
    if (auto stored = read_keys(learned_path(cache_dir, hash))) {
        for (const Entry& e : *stored) {
            if (!listed.insert(e).second) continue;
            list.push_back(e);
            ++learned_count;
        }
    }
    const Instant found = std::chrono::steady_clock::now();

    const auto before = door.counters(machine);
    door.set_hot_after(machine, 1);
    for (const Entry& e : list) {
        // Leaves the loop only, since the threshold still has to go back from 1 to its normal
        // value.
        if (stop.load(std::memory_order_relaxed)) break;
        door.visit_entry(machine, e);
    }
    door.set_hot_after(machine, threshold);
    const auto after = door.counters(machine);
    uint64_t queued = 0;
    if (before && after) {
        const uint64_t was = before->submitted + before->installed;
        const uint64_t now = after->submitted + after->installed;
        queued = now > was ? now - was : 0;
    }

    if (std::getenv("KWO_WARM_LOG")) {
        const std::string line = kwo::strfmt(
            "warm-up: %zu entry points (%zu learned, %llu queued or compiled) found in %.2f s, "
            "handed over in %.3f s\n",
            list.size(), learned_count, static_cast<unsigned long long>(queued),
            seconds_between(start, found), seconds_between(found, std::chrono::steady_clock::now()));
        std::fputs(line.c_str(), stderr);
    }
}

// ---- the learner

Learner::~Learner() { join(); }

void Learner::join() {
    if (!thread) return;
    if (thread->handle.joinable()) thread->handle.join();
    thread.reset();
}

void Learner::step(machine::Machine& machine, compiler::Door& door, Instant now) {
    if (std::chrono::duration_cast<std::chrono::seconds>(now - last) < LEARN_PERIOD) return;
    // Moves on even when a save is still running or nothing is new, so the next check is a full
    // period away.
    last = now;
    if (thread && !thread->done->load(std::memory_order_acquire)) return;
    const auto counts = door.counters(machine);
    if (!counts || counts->installed == last_count) return;
    // Taken on the calling thread: the new thread gets its own list and does not touch the
    // machine.
    std::vector<Entry> keys = door.block_keys(machine);
    last_count = counts->installed;
    // The previous thread has finished: its join does not wait.
    join();
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread handle([path = path, keys = std::move(keys), done]() mutable {
            pthread_setname_np(pthread_self(), "kwo-learn");
            try {
                (void)save_learned(path, std::move(keys));
            } catch (...) {
                // A failed save loses these keys; the next one takes them again.
            }
            // Set after a failed save too, or step would start no more saves. The release pairs
            // with the acquire in step.
            done->store(true, std::memory_order_release);
        });
        thread = Thread{std::move(handle), std::move(done)};
    } catch (const std::system_error&) {
        // No thread: these keys are lost, the next save takes them again.
    }
}

void Learner::finish(machine::Machine& machine, compiler::Door& door) {
    // Ends a save still running first, so that two merges do not read and rewrite the file at
    // once.
    join();
    const auto counts = door.counters(machine);
    if (!counts || counts->installed == last_count) return;
    last_count = counts->installed;
    (void)save_learned(path, door.block_keys(machine));
}

}  // namespace kwo_engine::warm
