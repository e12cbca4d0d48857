#pragma once
// The portable ZOA engine: the complete state of the two-core signal processor,
// its host port, its frame loop and its state image.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "zoa-dsp/common.h"
#include "zoa-dsp/image.h"
#include "zoa-dsp/interp.h"
#include "zoa-dsp/runtime.h"

namespace zoa_dsp::zoa {

using common::Instr;

inline constexpr uint32_t kSlots = 1024;       // program slots per core
inline constexpr uint32_t kFrameClocks = 768;  // clocks per audio frame
inline constexpr uint32_t kExecClocks = 756;   // clocks that execute slots; the rest are tail clocks

// A program word as a core holds it: core 0 keeps bits 0-23, core 1 bits 0-27
// (with its external-RAM control bits 23-27). Every store and every reader of
// a saved state keeps words so.
constexpr uint32_t program_word(uint32_t core, uint32_t word) {
    return word & (core == 0 ? 0xFFFFFFu : 0xFFFFFFFu);
}

// The DINT log holds at most this many edges, as the native chip's does: the
// DSP device drains it every frame, and a further change while it is full is
// applied but not logged.
inline constexpr size_t kDintLogLimit = 8;

struct DintEdge {
    uint16_t clock = 0;
    uint8_t prev_state = 0;
    uint8_t new_state = 0;
    bool operator==(const DintEdge&) const = default;
};

struct InhibitCache {
    uint32_t clocks = 0;
    uint32_t pc0 = 0;
    uint32_t pc1 = 0;
};

// Defaults of the derived fields, as a record read from its saved form starts.
inline std::array<Instr, 2 * kSlots> default_instr() { return {}; }
inline std::array<runtime::Ring, 2> default_scratch() { return {}; }
inline std::array<uint16_t, 2 * (kSlots + 1)> default_nop_runs() { return {}; }

// Values fixed at the start of a frame.
struct FrameSetup {
    bool clocked = false;
    std::array<bool, 2> enabled{};
    uint32_t start = 0;  // DINT window
    uint32_t end = 0;
};

class Zoa {
  public:
    // Power-on record in its own heap allocation.
    static std::unique_ptr<Zoa> create();

    Zoa(Zoa&&) noexcept = default;
    Zoa& operator=(Zoa&&) noexcept = default;

    // Rebuilds `decoded` from `program` and marks the rest of the derived state stale.
    void restore_derived();

    // Host port (address AND 0x3FFF is the port address)
    void host_write(uint32_t address, uint8_t byte);
    uint8_t host_read(uint32_t address) const;

    // GRAM at core 0's ring position plus a slot
    void write_gram(int32_t value, uint8_t slot) { runtime.gram[runtime.cores[0].pos + slot] = value; }
    int32_t read_gram(uint8_t slot) const { return runtime.gram[runtime.cores[0].pos + slot]; }

    // One frame of 768 clocks.
    void run_program();
    // Frame boundary: IRQ1 and DINT sampling, ring steps, clock count reset.
    void sync();
    // Takes and empties the DINT edge log.
    std::vector<DintEdge> drain_dint_edges() { return std::exchange(dint_log, {}); }

    // One clock of one core.
    void execute_core(uint32_t c, bool enabled, bool executing, const Instr* slot);
    // n empty clocks of one core at once.
    void fast_forward(uint32_t c, uint32_t n, bool enabled);
    int32_t coefficient_value(uint32_t source, uint32_t type) const;

    // Whether the inhibit bits are a pair the chip can hold, each core's
    // output clearing set with its bit (the one host write that sets either
    // sets both).
    bool inhibit_consistent() const {
        if (core_inhibit > 3) return false;
        for (uint32_t c = 0; c < 2; ++c) {
            const bool on = (core_inhibit >> c) & 1;
            const auto& core = runtime.cores[c];
            if (core.acc_a.oc != on || core.acc_b.oc != on) return false;
        }
        return true;
    }

    // State image
    std::vector<uint8_t> export_image() const;
    std::expected<void, image::ImageError> import_image(std::span<const uint8_t> bytes);

    // Saved fields
    runtime::Runtime runtime;
    std::array<std::array<uint32_t, kSlots>, 2> program{};
    std::array<uint8_t, 8> config{};
    uint8_t host_mode = 0;
    std::array<uint8_t, 4> host_word{};
    std::array<int32_t, 2> host_slot{-1, -1};
    bool external_clock = false;
    uint8_t core_inhibit = 0;
    bool wide_operand = true;
    bool dint_select = false;
    bool irq_select = false;
    uint32_t dint_frame_cycles = kFrameClocks;
    std::vector<DintEdge> dint_log;
    bool inhibit_fast_path = true;
    uint64_t inhibited_frames = 0;

    // Derived fields
    std::array<Instr, 2 * kSlots> decoded = default_instr();
    std::array<uint16_t, 2 * (kSlots + 1)> nop_runs = default_nop_runs();
    std::array<runtime::Ring, 2> scratch = default_scratch();
    std::vector<interp::InhibitEvent> inhibit_events;
    std::optional<InhibitCache> inhibit_cache;
    std::function<int32_t(uint8_t)> receive;
    std::array<bool, 2> fast_path_blocked{};
    std::array<bool, 2> inhibited_now{};
    bool program_dirty = true;

  private:
    Zoa() = default;

    void commit_word(uint32_t address);
    void store_word(uint32_t index, uint32_t word);
    void freeze();
    void rebuild_nop_runs();
    FrameSetup frame_setup() const;
    void clock(const FrameSetup& f);
    bool try_fast_forward(const FrameSetup& f, uint32_t t);
    void dint_step(const FrameSetup& f, uint32_t count);
    void tail_clock(uint32_t c);
    template <uint32_t c>
    void step_core(bool enabled, bool executing, const Instr* slot);
    void control(uint32_t c, const Instr& s, uint32_t slot_index, int32_t& d, int32_t& m);
    void run_inhibited_frame(const FrameSetup& f);
    void record_inhibited_frame();
    void store(uint32_t c, uint32_t index, int32_t v) {
        (inhibited_now[c] ? scratch[c] : runtime.cores[c].iram)[index] = v;
    }
};

}  // namespace zoa_dsp::zoa
