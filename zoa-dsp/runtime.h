#pragma once
// Run-time state of the ZOA: two cores with their IRAM rings and accumulator
// pipelines, the shared GRAM and MUL registers, and the external RAM with its
// transfer pipeline.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace zoa_dsp::runtime {

// External-RAM address bits; the instrument has 2^19 words.
inline constexpr uint32_t kEramBits = 19;
inline constexpr uint32_t kEramWords = 1u << kEramBits;
inline constexpr uint32_t kEramMask = kEramWords - 1;

using Ring = std::array<int32_t, 512>;

constexpr int32_t sext24(uint32_t v) { return static_cast<int32_t>(v << 8) >> 8; }
constexpr int32_t sext30(uint32_t v) { return static_cast<int32_t>(v << 2) >> 2; }

// Companion (compressed) form of a 24-bit sample: 2-bit exponent, 14-bit mantissa.
constexpr uint16_t companion_encode(int32_t value) {
    const int32_t v = sext24(static_cast<uint32_t>(value));
    for (int e = 0; e < 3; ++e) {
        const int32_t m = v >> (4 + 2 * e);
        if (m >= -8192 && m <= 8191) return static_cast<uint16_t>((e << 14) | (m & 0x3FFF));
    }
    return static_cast<uint16_t>((3 << 14) | ((v >> 10) & 0x3FFF));
}

constexpr int32_t companion_expand(uint16_t h) {
    const int32_t m = static_cast<int32_t>(static_cast<uint32_t>(h) << 18) >> 18;
    return static_cast<int32_t>(static_cast<uint32_t>(m) << (4 + 2 * (h >> 14)));
}

// A zero-filled heap array obtained from calloc, so that large memories are not
// written on creation. Allocation failure ends the process.
template <class T>
class ZeroBuffer {
  public:
    explicit ZeroBuffer(size_t n) : data_(allocate(n)), size_(n) {}
    ZeroBuffer(ZeroBuffer&&) noexcept = default;
    ZeroBuffer& operator=(ZeroBuffer&&) noexcept = default;

    T& operator[](size_t i) { return data_.get()[i]; }
    const T& operator[](size_t i) const { return data_.get()[i]; }
    T* begin() { return data_.get(); }
    T* end() { return data_.get() + size_; }
    const T* begin() const { return data_.get(); }
    const T* end() const { return data_.get() + size_; }
    size_t size() const { return size_; }

  private:
    struct Free {
        void operator()(T* p) const { std::free(p); }
    };
    static T* allocate(size_t n);
    std::unique_ptr<T, Free> data_;
    size_t size_;
};

struct Accumulator {
    int32_t acc = 0;
    std::array<int32_t, 3> hist{};
    uint64_t head = 0;
    bool oc = false;

    int32_t raw() const { return hist[head]; }
    // The output three clocks behind: 0 while output-clear, else clamped to 24 bits.
    int32_t pipeline_sat24() const { return oc ? 0 : std::clamp(hist[head], -0x800000, 0x7FFFFF); }
    void push() {
        hist[head] = acc;
        head = head == 2 ? 0 : head + 1;
    }
    // Rotates the history so that head is 0; the outputs do not change.
    void canonicalize() {
        if (head == 0) return;
        hist = {hist[head], hist[(head + 1) % 3], hist[(head + 2) % 3]};
        head = 0;
    }
    bool operator==(const Accumulator&) const = default;
};

struct CoreRuntime {
    Ring iram{};
    uint32_t pos = 0;
    Accumulator acc_a;
    Accumulator acc_b;
    uint32_t pc = 0;
    int32_t jat = -1;
    int32_t jto = -1;
    int32_t lmi = 0;
    uint8_t lct = 0;
    bool lm30 = false;
    uint16_t skP = 0;
    uint16_t skN = 0;
    uint8_t prR = 0;
    uint8_t prV = 0;
    bool cmpP = false;
    bool cmpN = false;
    uint8_t dint = 0;
    bool irq1 = false;

    Accumulator& acc(uint8_t sel) { return sel ? acc_b : acc_a; }
    const Accumulator& acc(uint8_t sel) const { return sel ? acc_b : acc_a; }
    void push_both() {
        acc_a.push();
        acc_b.push();
    }
    // One clock of the comparison pipeline; compare is set when this slot issues one.
    void predicate(bool compare) {
        if (compare || cmpP || (skP | skN | prR) != 0) predicate_shift();
        cmpP = compare;
    }
    void predicate_shift();

    // Frame boundary: pc back to 0, and with step the ring one word back.
    void sync(bool step);
    void reset() { *this = CoreRuntime{}; }
    // Ring freeze: 16 words back in the upper nibble unless bit 3 of pos is set.
    void freeze();
    bool operator==(const CoreRuntime&) const = default;
};

// Moves the 256 ring words of a 512-word array from ring position old_pos to
// new_pos; entries outside the ring window keep their values.
void relocate_ring(Ring& ring, uint32_t old_pos, uint32_t new_pos);

// The transfer mode fields that follow from the mode (mm), compression (cmp)
// and bit 4 of configuration byte 5 (sb).
struct EramModes {
    bool mode20 = false;
    bool mode00 = false;
    bool mode60_or_sb = false;
    uint32_t latency = 5;

    static EramModes of(uint8_t mm, bool cmp, bool sb);
    bool operator==(const EramModes&) const = default;
};

struct EramRuntime {
    ZeroBuffer<int32_t> words{kEramWords};
    ZeroBuffer<uint16_t> companion{kEramWords};
    int32_t rl = 0;
    int32_t wl = 0;
    int32_t vo = 0;
    uint16_t rp = 0;
    uint16_t rpn = 0;
    uint16_t wpn = 0;
    uint32_t pos = 0;
    uint32_t ea = 0;
    uint32_t ioan = 0;
    uint32_t ho = 0;
    uint32_t von = 0;
    int32_t wln = 0;
    uint64_t cyc = 0;
    uint64_t cyccommit = 0;
    uint64_t csn = 0;
    uint64_t csc = 0;
    uint64_t ncc = 0;
    uint8_t mc = 0;
    uint8_t mn = 0;
    bool ac = false;
    bool an = false;
    bool sc = false;
    bool sn = false;
    uint32_t lea = 0;
    int32_t rrn = 0;
    uint8_t dc = 0;
    uint8_t mm = 0x40;
    bool cmp = true;
    bool sb = false;
    bool mode20 = false;
    bool mode00 = false;
    bool mode60_or_sb = false;
    uint32_t latency = 5;

    bool idle() const { return !ac && !an && dc == 0; }
    EramModes modes() const { return {mode20, mode00, mode60_or_sb, latency}; }
    // Sets the mode fields from mm, cmp and sb.
    void update_mode();
    void write_phase(uint32_t address, bool high, int32_t v);
    void tick_extended_transfer(uint64_t c, bool enable);
    // One clock of the transfer pipeline. e: the ERAM control bits of core 1's slot.
    void step(uint32_t t, bool core1_enabled, uint8_t e);
    // Clears every scalar of the pipeline; memories and host settings stay.
    void clear_scalars();
    // Ring freeze of the ERAM position, nibble by nibble.
    void freeze();
};

struct Runtime {
    std::array<CoreRuntime, 2> cores{};
    Ring gram{};
    std::array<int32_t, 8> mul{};
    std::array<uint8_t, 4> mbox{};
    EramRuntime eram;
    bool irq_sample = false;
    bool irq_changed = false;
    uint8_t dint_state = 2;
    uint32_t sync_clocks = 0;
    bool frame_latch = false;
};

}  // namespace zoa_dsp::runtime
