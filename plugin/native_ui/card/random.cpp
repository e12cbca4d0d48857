/*
 * Holds the tables of card bytes that may be randomised, rolls a new image from them, and handles
 * the randomiser row's buttons. table turns compact rows into entries, and roll walks these in
 * order while drawing from a seeded generator, so the row order is part of what a seed produces.
 * press_roll and press_undo only choose a target image and begin a run; random_run then carries it
 * to the card. Both refuse to start while a run exists.
 */
#include "plugin/native_ui/card/random.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "kwo/strfmt.h"

namespace kwo_plugin::native_ui::card::random {

namespace {

// One row of a table: an offset, discrete or continuous over lo..hi.
struct Row {
    // Relative to the base given to append, which is 0 for the tables of absolute offsets.
    uint16_t offset;
    bool discrete;
    uint8_t lo;
    uint8_t hi;
    bool is_type = false;
};
constexpr bool D = true;
constexpr bool C = false;

// clang-format off
// The MD-1 partial block, offsets within the block.
constexpr Row MD1_PARTIAL[] = {
    {0, C, 24, 48}, {1, C, 40, 60}, {3, D, 0, 3}, {4, D, 0, 2}, {5, D, 0, 2}, {6, D, 0, 1}, {7, D, 0, 127},
    {8, C, 0, 100}, {9, C, 0, 14}, {10, D, 0, 5}, {11, C, 0, 100}, {12, C, 0, 14}, {13, C, 25, 100},
    {14, C, 0, 24}, {15, D, 0, 14}, {16, C, 0, 127}, {17, C, 0, 14}, {18, C, 0, 100}, {19, C, 0, 100},
    {20, C, 0, 4}, {21, C, 0, 4},
    {22, C, 0, 100}, {23, C, 0, 100}, {24, C, 0, 100}, {25, C, 0, 100}, {26, C, 0, 100}, {27, C, 0, 100},
    {28, C, 0, 100}, {29, C, 0, 100}, {30, C, 0, 100},
    {31, D, 0, 1}, {32, D, 0, 5}, {33, C, 0, 100}, {34, C, 0, 14}, {35, C, 60, 100}, {36, C, 40, 80},
    {37, C, 0, 127}, {38, C, 0, 12}, {39, C, 0, 70},
    {40, C, 0, 100}, {41, C, 0, 100}, {42, C, 0, 100}, {43, C, 0, 100},
    {44, C, 40, 100}, {45, C, 40, 100}, {46, C, 40, 100}, {47, C, 40, 100},
    {49, C, 0, 4}, {50, C, 0, 4}, {51, D, 0, 5}, {52, C, 0, 100}, {53, C, 0, 14},
};
// The MD-1 common block, offsets within the block, in the roll's order (the
// three LFOs' fields interleaved, not ascending).
constexpr Row MD1_COMMON[] = {
    {10, D, 0, 6}, {11, D, 0, 2}, {12, C, 0, 4},
    {13, C, 0, 50}, {14, C, 0, 50}, {15, C, 0, 50}, {16, C, 0, 50},
    {17, C, 35, 65}, {18, C, 35, 65}, {19, C, 35, 65},
    {22, C, 0, 100}, {23, C, 0, 100}, {24, C, 0, 100},
    {25, D, 0, 3}, {29, D, 0, 3}, {33, D, 0, 3},
    {26, C, 0, 100}, {30, C, 0, 100}, {34, C, 0, 100},
    {27, C, 0, 100}, {31, C, 0, 100}, {35, C, 0, 100},
    {28, D, 0, 2}, {32, D, 0, 1}, {36, D, 0, 1},
    {37, D, 0, 15}, {38, C, 6, 18}, {39, D, 0, 21}, {40, D, 0, 8}, {41, C, 6, 18}, {42, D, 0, 7},
    {43, C, 0, 100}, {44, C, 0, 100}, {45, C, 0, 100},
    {47, C, 20, 80},  // no page shows common offset 47; the roll keeps it
};
// The MD-1 patch entries, absolute offsets.
constexpr Row MD1_PATCH[] = {
    {412, C, 0, 100}, {414, D, 0, 31}, {415, C, 0, 100}, {417, C, 20, 80}, {418, D, 0, 2},
    {419, C, 0, 100}, {420, C, 0, 100},
};
// The bases are visited in this order, all partial blocks before the common ones, although common
// block 128 lies between partials. Reordering them would give every later entry different random
// numbers for the same seed.
constexpr size_t MD1_PARTIAL_BASES[] = {0, 64, 192, 256};
constexpr size_t MD1_COMMON_BASES[] = {128, 320};

// The MD-2 table, absolute offsets; the algorithm and the three effect types
// are its type entries.
constexpr Row MD2[] = {
    {0, D, 0, 11, true}, {50, D, 0, 41, true}, {182, D, 0, 8, true}, {233, D, 0, 14, true},
    {47, D, 0, 1}, {48, D, 0, 1}, {49, D, 0, 1}, {51, C, 64, 127}, {52, C, 0, 127}, {53, C, 0, 127},
    {183, C, 64, 127}, {184, C, 0, 127}, {234, C, 64, 127},
    {388, D, 0, 1}, {391, C, 0, 127}, {387, C, 0, 127}, {392, D, 0, 3}, {393, C, 0, 127},
    {397, C, 64, 127}, {398, C, 32, 96}, {399, C, 62, 66}, {400, C, 1, 127}, {401, C, 1, 127},
    {402, D, 0, 3}, {403, C, 0, 127}, {404, C, 1, 127}, {405, D, 0, 10}, {406, C, 1, 127},
    {407, C, 44, 84}, {408, C, 1, 127}, {410, D, 0, 1},
    {413, C, 0, 127}, {414, C, 32, 96}, {415, C, 52, 76}, {416, C, 54, 74}, {418, C, 1, 127},
    {419, C, 1, 127}, {420, D, 0, 3}, {421, C, 0, 127}, {422, C, 1, 127}, {423, D, 0, 10},
    {424, C, 1, 127}, {425, C, 44, 84}, {426, C, 1, 127},
    {428, D, 0, 1}, {429, C, 0, 127}, {430, C, 0, 127}, {432, C, 1, 127}, {433, C, 1, 127},
    {434, D, 0, 26}, {435, D, 0, 5}, {436, C, 9, 21}, {437, D, 0, 26}, {438, D, 0, 5}, {439, C, 9, 21},
    {440, C, 80, 127}, {442, C, 1, 127}, {443, C, 0, 80}, {444, C, 1, 127}, {445, C, 0, 127},
    {446, C, 32, 96},
    {514, C, 1, 127}, {515, C, 1, 127}, {516, C, 1, 127}, {517, D, 0, 1}, {518, C, 64, 127},
    {520, C, 1, 127}, {522, C, 1, 127}, {524, C, 1, 127}, {526, C, 1, 127},
    {640, C, 0, 127}, {641, C, 0, 127}, {642, C, 80, 127}, {646, C, 0, 100}, {647, C, 0, 100},
    {649, C, 0, 127}, {650, C, 1, 50}, {651, C, 0, 127}, {652, D, 0, 15},
};
// clang-format on

Entry entry(const Row& r, size_t base) {
    Entry e;
    // Both the parameter range, which a discrete draw uses, and the roll range, which a continuous
    // draw uses, come from the same lo and hi. Row offset 3 with base 64 becomes image offset 67.
    e.param = Param{Show{}, base + r.offset, r.lo, r.hi, r.lo};
    e.discrete = r.discrete;
    e.roll_min = r.lo;
    e.roll_max = r.hi;
    e.is_type = r.is_type;
    return e;
}

void append(std::vector<Entry>& out, std::span<const Row> rows, size_t base) {
    for (const Row& r : rows) out.push_back(entry(r, base));
}

// The new value of a continuous byte: c + (t - c) * a in single precision,
// rounded half away from zero, clamped to the target range.
uint8_t towards(uint8_t c, uint8_t t, float a, uint8_t lo, uint8_t hi) {
    // From 40 towards 100 with an amount of 0.25 the byte moves 15, to 55. A byte that starts
    // outside lo..hi is pulled inside even by a small amount: 10 towards 70 at 0.1 gives 16, which
    // a range of 64..127 raises to 64.
    const float cf = float(c);
    const float diff = float(t) - cf;
    const float scaled = diff * a;
    const float moved = cf + scaled;
    const float rounded = std::round(moved);
    return uint8_t(std::clamp(rounded, float(lo), float(hi)));
}

}  // namespace

std::vector<Entry> table(uint8_t kind) {
    if (kind == KIND_MD2) return md2_table();
    std::vector<Entry> out;
    // An unknown kind has no entries, so roll changes nothing for it and returns none.
    if (kind != KIND_MD1) return out;
    // Four partial blocks of 52 rows, two common blocks of 35 and 7 patch rows: 208 + 70 + 7 =
    // 285.
    out.reserve(285);
    for (const size_t base : MD1_PARTIAL_BASES) append(out, MD1_PARTIAL, base);
    for (const size_t base : MD1_COMMON_BASES) append(out, MD1_COMMON, base);
    append(out, MD1_PATCH, 0);
    return out;
}

std::vector<Entry> md2_table() {
    std::vector<Entry> out;
    out.reserve(std::size(MD2));
    append(out, MD2, 0);
    return out;
}

std::vector<size_t> type_offsets(uint8_t kind) {
    std::vector<size_t> out;
    // Only MD-2 rows are marked as types, so for other kinds nothing is written ahead and no data
    // set is split around a type byte.
    if (kind != KIND_MD2) return out;
    for (const Entry& e : md2_table())
        if (e.is_type) out.push_back(e.param.offset);
    return out;
}

uint64_t SplitMix64::next() {
    // The unsigned sum wraps by design. The result depends on the state alone, so equal seeds give
    // equal sequences.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::optional<Bytes> roll(uint8_t kind, std::span<const uint8_t> image, float amount, uint64_t seed) {
    // Written as a negation so that a NaN amount is refused as well.
    if (!(amount > 0)) return std::nullopt;
    Bytes out(image.begin(), image.end());
    const float a = std::min(amount, 1.0f);
    // Even the full amount redraws a discrete byte only half of the time.
    const float p = 0.5f * a;
    SplitMix64 rng{seed};
    for (const Entry& e : table(kind)) {
        const size_t o = e.param.offset;
        if (e.discrete) {
            const uint64_t r = rng.next();
            // The top 24 bits divided by 2^24 give a value from 0 up to but not including 1, which
            // a float holds exactly.
            const float u = float(r >> 40) / 16777216.0f;
            // A byte that is kept uses one random number, a redrawn one two, so each outcome
            // shifts the numbers all later entries get.
            if (!(p > u)) continue;
            const uint64_t r2 = rng.next();
            // The + 1 makes the maximum reachable: 0..3 takes r2 % 4. The draw may also hit the
            // value already there.
            const uint8_t v = uint8_t(e.param.min + r2 % (uint64_t(e.param.max - e.param.min) + 1));
            if (o < out.size()) out[o] = v;
        } else {
            const uint64_t n = uint64_t(e.roll_max - e.roll_min) + 1;
            const uint8_t t = uint8_t(e.roll_min + rng.next() % n);
            // The number is drawn even when the offset lies beyond the image, so a short image
            // does not change the sequence for the other bytes.
            if (o < out.size()) out[o] = towards(out[o], t, a, e.roll_min, e.roll_max);
        }
    }
    if (std::equal(out.begin(), out.end(), image.begin(), image.end())) return std::nullopt;
    return out;
}

uint64_t wall_clock_seed() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return ns < 0 ? 0 : uint64_t(ns);
}

RowView row_view(const CardUiState& state) {
    RowView v;
    v.muted = state.output_muted;
    v.can_roll = state.kind != KIND_NONE && !state.run && state.complete;
    // A run blocks both buttons, since the undo image and the run's target must not change under
    // it.
    v.can_undo = !state.run && state.undo_image.has_value();
    if (!state.run) {
        v.label = "RANDOM";
        return v;
    }
    v.busy = true;
    v.progress = random_run::progress(*state.run, state.sysex_queued);
    if (state.run->undo) {
        v.label = "UNDOING\u2026";
    } else {
        // The clamp keeps the label within 0% to 100%; 0.426 shows as 43%.
        const float shown = std::clamp(v.progress, 0.0f, 1.0f);
        v.label = kwo::strfmt("ROLLING \u00B7 %d%%", int(std::round(shown * 100.0f)));
    }
    return v;
}

void press_roll(CardUiState& state, uint64_t seed) {
    if (!state.complete || state.kind == KIND_NONE || state.run) return;
    // Rolls start from the current image, so repeated presses add up.
    auto rolled = roll(state.kind, state.image, state.amount, seed);
    if (!rolled) return;
    // Reached only once the roll has changed something, so a roll without effect leaves no undo
    // image. An existing one is kept, and UNDO goes back past several rolls at once.
    if (!state.undo_image) state.undo_image = state.image;
    state.begin_run(state.kind, false, std::move(*rolled), state.now());
}

void press_undo(CardUiState& state) {
    if (state.run || state.kind == KIND_NONE || !state.undo_image) return;
    if (*state.undo_image == state.image) return;
    // The undo image is taken out of the state before the run begins. If the card does not confirm
    // the undo, random_run's finish puts it back.
    Bytes target = std::move(*state.undo_image);
    state.undo_image.reset();
    state.begin_run(state.kind, true, std::move(target), state.now());
}

}  // namespace kwo_plugin::native_ui::card::random
