/*
 * Holds the out-of-line parts of what the worker and the plug-in side share: reading a card name,
 * sizing the audio ring, copying the counters, and setting up and updating the shared record.
 * Status changes go through a mutex, while counters are plain atomics read without one.
 */
#include "engine/shared.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kwo_engine {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// A name it does not know gives UNKNOWN, not an empty optional.
std::optional<CardMode> CardMode::from_name(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    std::string name(text);
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    if (name.empty() || name == "qforma" || name == "q-forma") return CardMode{NONE};
    if (name == "md1" || name == "md-1" || name == "k44" || name == "k-44") return CardMode{MD1};
    if (name == "md2" || name == "md-2" || name == "vocal") return CardMode{MD2};
    return CardMode{UNKNOWN};
}

// With the defaults, 200,000 cycles × 44,100 / 240,000,000 is 36.75, cut to 36 frames, so the ring
// gets 72 + 128 + 44,100 = 44,300. The product is taken in 128 bits so that a large chunk_cycles
// cannot overflow it.
uint64_t engine::ring_capacity(const Config& config) {
    const uint64_t frames_per_chunk =
        static_cast<uint64_t>(static_cast<unsigned __int128>(config.chunk_cycles) * ENGINE_RATE / CPU_HZ);
    return 2 * frames_per_chunk + 128 + std::max({config.fill, config.preroll_frames, config.fill_limit});
}

// The values fill `Stats` by position and share one type, so a swapped pair would still compile;
// keep the order of its fields. The counters may move between two loads.
Stats Counters::copy() const {
    auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    return {get(underruns),       get(missing_frames),   get(frames_produced), get(midi_dropped),
            get(output_overflow), get(cycles),           get(slow_cycles),     get(busy_ns),
            get(jit_block_steps), get(jit_interp_steps), get(jit_compiled),    get(dsp_interp),
            get(dsp_native),      get(dsp_compiles),     get(dsp_failed)};
}

Shared::Shared(uint64_t fill, size_t pixels)
    : framebuffer(pixels, 0), fill_setting(fill), target_fill(fill) {}

Shared::Shared(const engine::Config& config)
    : Shared(config.fill, static_cast<size_t>(config.width * config.height)) {}

void Shared::set_status(Status s) {
    {
        // After the swap `s` holds the old status, whose text may need freeing.
        std::lock_guard g(status_lock);
        std::swap(status, s);
    }
    // The old value goes outside the lock.
}

}  // namespace kwo_engine
