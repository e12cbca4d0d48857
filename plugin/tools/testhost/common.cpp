// kwo-testhost's shared helpers.
#include "common.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace testhost {

// ---- Worker ----

Worker::Worker() {
    // The loop starts by taking the lock, so it runs only once id_ is set.
    std::lock_guard guard(lock_);
    thread_ = std::thread([this] { loop(); });
    id_ = thread_.get_id();
}

// Sets the flag under the lock so that loop() cannot miss it between testing its condition and
// going to sleep. Must not run on the worker's own thread, which cannot join itself.
Worker::~Worker() {
    {
        std::lock_guard guard(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// A call from the worker's own thread runs at once, since waiting there for loop() would never
// end.
void Worker::run(const std::function<void()>& task) {
    if (here()) {
        task();
        return;
    }
    std::unique_lock guard(lock_);
    // Callers on several threads take turns: each waits for the slot to be empty before filling
    // it.
    wake_.wait(guard, [&] { return task_ == nullptr; });
    // Just the address is stored. The caller's object outlives its use because run() does not
    // return while the slot still points to it.
    task_ = &task;
    wake_.notify_all();
    // Compares with this task's address instead of null, because another caller may fill the slot
    // before this one wakes.
    wake_.wait(guard, [&] { return task_ != &task; });
}

// Takes one task at a time out of the slot. A task must not throw: an exception leaving the
// thread's function ends the program.
void Worker::loop() {
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [&] { return stop_ || task_ != nullptr; });
        // A task handed over before the stop is still run; the thread ends once the slot is empty.
        if (task_ == nullptr) return;
        const std::function<void()>* task = task_;
        // The task runs without the lock, while task_ stays set to keep other callers waiting
        // their turn.
        guard.unlock();
        (*task)();
        guard.lock();
        task_ = nullptr;
        // Finished and queued callers sleep on the same condition, so waking just one could pick
        // the wrong one.
        wake_.notify_all();
    }
}

// ---- real-time counting ----

namespace rt {
namespace {
struct Hooks {
    void (*enter)() = nullptr;
    void (*leave)() = nullptr;
    void (*clear)() = nullptr;
    const char* (*counts)(unsigned long*) = nullptr;
};
const Hooks& hooks() {
    static const Hooks found = [] {
        Hooks h;
        h.enter = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "kwo_rt_enter"));
        h.leave = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "kwo_rt_leave"));
        h.clear = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "kwo_rt_clear"));
        h.counts = reinterpret_cast<const char* (*)(unsigned long*)>(dlsym(RTLD_DEFAULT, "kwo_rt_counts"));
        // All or nothing: with one symbol missing the whole set is dropped, so testing enter alone
        // is enough for available().
        if (!h.enter || !h.leave || !h.clear || !h.counts) h = Hooks{};
        return h;
    }();
    return found;
}
}  // namespace

bool available() { return hooks().enter != nullptr; }
void enter() {
    if (hooks().enter) hooks().enter();
}
void leave() {
    if (hooks().leave) hooks().leave();
}
void clear() {
    if (hooks().clear) hooks().clear();
}
std::string report() {
    if (!available()) return {};
    // The interposer fills six entries in its own enum's order, so KINDS and NAMES must match it.
    // Counts of 2, 0, 1, 0, 0, 0 with malloc first give "2 allocations, 1 waits (first: malloc)".
    unsigned long counts[KINDS] = {};
    const char* first = hooks().counts(counts);
    static constexpr const char* NAMES[KINDS] = {
        "allocations", "blocking locks", "waits", "thread starts or joins", "sleeps", "file opens"};
    std::string text;
    for (int i = 0; i < KINDS; ++i) {
        if (counts[i] == 0) continue;
        if (!text.empty()) text += ", ";
        text += std::to_string(counts[i]) + " " + NAMES[i];
    }
    if (!text.empty() && first != nullptr) text += std::string(" (first: ") + first + ")";
    return text;
}
}  // namespace rt

// ---- notes ----

namespace {
// Keeps empty parts: "a,,b" gives three, and an empty text gives one empty part. The parts are
// views into `text` and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    size_t from = 0;
    for (;;) {
        size_t at = text.find(by, from);
        parts.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return parts;
        from = at + 1;
    }
}
template <class T>
bool parse(std::string_view text, T& out) {
    // Succeeds only if the whole text is used up, so "12x", an empty text and a value out of range
    // for T all fail.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}
}  // namespace

std::optional<std::vector<NoteSpec>> parse_notes(std::string_view list) {
    std::vector<NoteSpec> notes;
    if (list.empty()) return notes;
    for (std::string_view item : split(list, ',')) {
        std::vector<std::string_view> f = split(item, ':');
        NoteSpec n;
        if (f.size() != 4 || !parse(f[0], n.start) || !parse(f[1], n.key) || !parse(f[2], n.velocity) ||
            !parse(f[3], n.length))
            return std::nullopt;
        // Written as !(length > 0) so that NaN, which from_chars accepts, is refused too.
        if (n.start < 0 || n.key < 0 || n.key > 127 || n.velocity < 1 || n.velocity > 127 || !(n.length > 0))
            return std::nullopt;
        notes.push_back(n);
    }
    return notes;
}

std::optional<std::vector<uint32_t>> parse_numbers(std::string_view list) {
    std::vector<uint32_t> numbers;
    // An empty list fails here, unlike in parse_notes: split() returns one empty part, which is no
    // number.
    for (std::string_view item : split(list, ',')) {
        uint32_t n = 0;
        if (!parse(item, n)) return std::nullopt;
        numbers.push_back(n);
    }
    return numbers;
}

// ---- WAV ----

bool write_wav(const std::string& path, double rate, const std::vector<float>& left,
               const std::vector<float>& right, std::string& error) {
    // Written beside the target and renamed at the end, so `path` never holds a half-written file.
    const std::string temporary = path + ".part";
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        error = "writing " + temporary + ": " + std::strerror(errno);
        return false;
    }
    const uint32_t frames = uint32_t(std::min(left.size(), right.size()));
    const uint32_t data_bytes = frames * 8;
    const uint32_t sample_rate = uint32_t(rate + 0.5);
    std::vector<uint8_t> head;
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) head.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        head.push_back(uint8_t(v));
        head.push_back(uint8_t(v >> 8));
    };
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) head.push_back(uint8_t(t[i]));
    };
    // RIFF, then an IEEE-float "fmt " of 18 bytes, a "fact" chunk and the data.
    tag("RIFF");
    // The size of all that follows this field: "WAVE", the three chunks with their 8-byte headers,
    // and the samples. 100 frames give 50 + 800 = 850.
    u32(4 + 26 + 12 + 8 + data_bytes);
    tag("WAVE");
    tag("fmt ");
    u32(18);
    u16(3);
    u16(2);
    u32(sample_rate);
    u32(sample_rate * 8);
    u16(8);
    u16(32);
    u16(0);
    tag("fact");
    u32(4);
    u32(frames);
    tag("data");
    u32(data_bytes);
    bool ok = std::fwrite(head.data(), 1, head.size(), file) == head.size();
    std::vector<float> interleaved(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        interleaved[2 * i] = left[i];
        interleaved[2 * i + 1] = right[i];
    }
    ok = ok && std::fwrite(interleaved.data(), 4, interleaved.size(), file) == interleaved.size();
    // fclose stands first so that it runs even after a failed write; it also flushes, so its
    // failure counts as one.
    ok = (std::fclose(file) == 0) && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "writing " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

void Pacer::wait(uint64_t frames) {
    // Reckoned from the start, not from the last wake-up, so delays do not add up. At 48000 Hz,
    // 96000 frames are due 2 s after construction; a time already past returns at once.
    const auto due = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(double(frames) / rate_));
    std::this_thread::sleep_until(due);
}

uint32_t host_id_of(std::string_view id) {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : id) {
        h ^= c;
        h *= 0x01000193u;
    }
    return h & 0x7FFFFFFFu;
}

std::string with_buffer(const std::string& document, const std::string& name) {
    // The field's value is a JSON text inside a JSON string: "buffer":"\"low\"".
    const std::string value = "\"\\\"" + name + "\\\"\"";
    const std::string key = "\"buffer\":";
    size_t at = document.find(key);
    if (at != std::string::npos) {
        size_t from = at + key.size();
        if (from < document.size() && document[from] == '"') {
            // Looks for the closing quote, stepping over a backslash together with the character
            // after it, so the inner \" of the old value does not end it.
            size_t end = from + 1;
            while (end < document.size() && document[end] != '"') end += document[end] == '\\' ? 2 : 1;
            return document.substr(0, from) + value + document.substr(std::min(end + 1, document.size()));
        }
    }
    const std::string fields = "\"fields\":{";
    at = document.find(fields);
    if (at == std::string::npos) return document;
    at += fields.size();
    // The new field goes in first, and needs a comma only when others follow: "fields":{} becomes
    // "fields":{"buffer":"\"low\""}.
    const bool empty = at < document.size() && document[at] == '}';
    return document.substr(0, at) + key + value + (empty ? "" : ",") + document.substr(at);
}

}  // namespace testhost
