#pragma once
// The whole emulated instrument: the board, the SH-4 processor state and the
// counters that define emulated time. The interpreter charges one cycle per
// instruction and two for a branch together with its delay slot; device time
// follows lazily.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kwo/error.h"
#include "machine/board.h"
#include "machine/delta.h"
#include "machine/hd_gfx.h"
#include "machine/idle.h"
#include "machine/snapshot.h"
#include "sh4/cpu.h"

namespace sh4_jit {
class Jit;
}

namespace machine {

// The processor core runs over the board directly: no virtual call per access.
static_assert(sh4::Bus<Board>);

inline constexpr uint64_t NO_LIMIT = UINT64_MAX;
inline constexpr uint64_t PROFILE_INTERVAL = 997;

// Power-on processor state.
inline constexpr uint32_t POWER_ON_SR = 0x700000F0;
inline constexpr uint32_t POWER_ON_PC = 0xA0000000;
inline constexpr uint32_t POWER_ON_FPSCR = 0x00040001;

class Machine {
  public:
    // Saved fields, in saved order.
    sh4::Cpu cpu;
    Board board;
    uint64_t instructions = 0;
    uint64_t cycles = 0;
    uint64_t panel_cursor = 0;

    // Transient fields.
    uint64_t skipped_cycles = 0;
    uint64_t run_target = NO_LIMIT;
    uint64_t instruction_limit = NO_LIMIT;
    std::optional<std::unordered_map<uint32_t, uint64_t>> profile;
    bool idle_skip = false;
    bool loop_profile = false;
    bool block_timing = false;
    idle::Detector detector;
    // HD draw capture: absent unless a caller installs it (before enable_jit,
    // so that the hook addresses become compiler stops); never saved.
    std::optional<hd_gfx::HdDrawRecorder> hd_recorder;
    // The instruction count at the last observation: one instruction is
    // observed once. NO_LIMIT is a count no run reaches.
    uint64_t hd_observed = NO_LIMIT;
    // The SH-4 compiler, once enable_jit ran.
    std::unique_ptr<sh4_jit::Jit> jit;

    Machine(std::vector<uint8_t> flash_image, Model model, std::optional<std::vector<uint8_t>> nand_image);
    // For decoding a saved state: a blank board, filled by the decoder.
    explicit Machine(board::Blank blank);
    // Out of line: the compiler's type is complete only where it is used.
    ~Machine();
    Machine(Machine&&) noexcept;
    Machine& operator=(Machine&&) noexcept;

    // ---- saved state (snapshot.cpp)

    // Writes the snapshot file at `path`. A failure may leave a partial file
    // there: the caller writes to a temporary name and renames it into place
    // only after success.
    snapshot::IoResult<void> save_state(const std::string& path) const;
    // Reads a snapshot file; the DSP runs the native engine afterwards.
    static snapshot::IoResult<std::unique_ptr<Machine>> load_state(const std::string& path);
    // The exact length of what payload_into produces.
    uint64_t payload_len() const;
    // Replaces the buffer's content with the machine payload (its allocation kept).
    void payload_into(std::vector<uint8_t>& buffer) const;
    // An independent copy through the saved form; the source is unchanged.
    kwo::Result<std::unique_ptr<Machine>> fork() const;
    // Applies a state delta to its base payload and builds the machine it describes.
    static std::expected<std::unique_ptr<Machine>, DeltaError> from_delta(std::span<const uint8_t> base,
                                                                          std::span<const uint8_t> delta,
                                                                          std::string_view expected_package);
    // The same, with the base's CRC-32 computed once by the caller (a cached base).
    static std::expected<std::unique_ptr<Machine>, DeltaError> from_delta_with_base_crc(
        std::span<const uint8_t> base, uint32_t base_crc, std::span<const uint8_t> delta,
        std::string_view expected_package);

    // Runs until `cycles` reaches `target`; every device is current afterwards.
    void run_cycles(uint64_t target);
    // One run unit of at most `limit` instructions; returns how far
    // `instructions` advanced.
    uint64_t unit(uint64_t limit);
    // One interpreter step: an interrupt entry, an instruction, a branch with
    // its delay slot, or one cycle of sleep; then device time and idle checks.
    void step_inner();
    // The PC profile's sampling point.
    void sample();

    // Idle loops (idle_skip.cpp). A backward branch from `from_pc` while idle
    // skipping or loop profiling is on.
    void idle_backedge(uint32_t from_pc);
    // Skips the candidate loop at the PC from a cached proof, or records one
    // iteration, proves it and skips.
    void observe_and_skip();
    // One interpreter step over the recording bus.
    void step_recorded_inner(idle::Observation& observation);
    // Advances the machine by whole iterations of a proven loop up to the next
    // device event, running every audio frame in between.
    void skip_proven(const std::vector<uint32_t>& pcs, const std::vector<uint64_t>& deltas,
                     const idle::Footprint& footprint, const idle::Iteration& iteration);

    // Shows the HD recorder the PC: ends the watched routines the guest
    // returned from, runs the hook at the PC, and hands the watched return
    // addresses to the compiler as stops.
    void observe_hd_gfx();

    // ---- the compiler

    // Creates the compiler (dropping one that was there) with the block-timing
    // setting; the compiler's error text when it cannot be made.
    kwo::Status enable_jit();
    // Compiles on background workers (on) or at once (off); "the JIT is not
    // enabled" without a compiler.
    kwo::Status set_jit_async(bool on);
    // Stores the block-timing setting and hands it to the compiler.
    void set_block_timing(bool on);
    // Brings the devices from cycle `from` to `to`, or only records the lag
    // while the cap allows (what every interpreter step does).
    void advance_devices(uint64_t from, uint64_t to);

    // Front-panel input, stamped with the current cycle; it reaches the guest
    // at the first panel poll at or after that cycle.
    void set_switch(panel::Switch s, bool pressed);
    void tap_switch(panel::Switch s);
    void set_knob(uint8_t index, uint8_t value);
    void turn_dial(int8_t steps);

  private:
    // Runs interpreter steps while nothing but the processor changes: no
    // device access, no due event, no interrupt to take, no idle checks.
    // Returns false when it could not take a single step.
    bool run_burst(uint64_t target);
    // The instruction step proper: one instruction, or a branch with its slot.
    [[gnu::always_inline]] inline uint64_t execute();
    // The bodies of unit and step_inner, inlined into the run loop.
    [[gnu::always_inline]] inline uint64_t unit_body(uint64_t limit);
    [[gnu::always_inline]] inline void step_body();
    [[gnu::always_inline]] inline void device_time(uint64_t from, uint64_t to);
    void sleep_skip();
    // The run unit with a compiler: compiled code when an entry fits, else
    // one interpreter step.
    uint64_t jit_unit(uint64_t budget);
    uint64_t interpret_unit();
};

// The machine as the compiler's run-time callback sees it.
struct Host {
    Machine* machine = nullptr;
    sh4::Cpu& cpu() const { return machine->cpu; }
    Board& board() const { return machine->board; }
    uint64_t& panel_cursor() const { return machine->panel_cursor; }
    void advance(uint64_t from, uint64_t to) const { machine->advance_devices(from, to); }
    void set_current(uint32_t pc, uint64_t index) const {
        machine->board.trace_pc = pc;
        machine->board.observer_stamp = index;
    }
};

}  // namespace machine
