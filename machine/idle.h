#pragma once
// Idle loops: the back-edge table that spots loops arriving at the same place
// with the same registers, the recording bus that watches one iteration, the
// proof that the iteration changed nothing anybody can see, and the cache of
// proofs that lets later arrivals skip without recording.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "machine/board.h"
#include "sh4/cpu.h"

namespace machine::idle {

inline constexpr unsigned SLOT_COUNT = 64;
inline constexpr uint32_t MAX_FAILURES = 12;
inline constexpr uint64_t MAX_RECORDED_STEPS = 4096;
inline constexpr uint64_t MAX_PROOF_BYTES = 4096;

// Verdicts of a failed proof.
inline constexpr unsigned VERDICT_STATE = 0;      // registers changed
inline constexpr unsigned VERDICT_WRITE = 1;      // a device or on-chip store
inline constexpr unsigned VERDICT_READ = 2;       // a read outside flash and RAM
inline constexpr unsigned VERDICT_RAM = 3;        // RAM left changed
inline constexpr unsigned VERDICT_INTERRUPT = 4;  // an interrupt taken or pending
inline constexpr unsigned PROVEN = 5;

constexpr unsigned slot_index(uint32_t pc) { return (pc >> 1) & (SLOT_COUNT - 1); }

// Register image of one visit: FR0-31, R0-R15, the banked R0-R7, then SR, GBR,
// VBR, SSR, SPC, SGR, DBR, MACH, MACL, PR, PC, FPSCR, FPUL.
inline constexpr unsigned SNAPSHOT_FP_WORDS = 32;
using Snapshot = std::array<uint32_t, SNAPSHOT_FP_WORDS + 16 + 8 + 13>;
static_assert(sizeof(Snapshot) == 276);
Snapshot snapshot_of(const sh4::Cpu& cpu);

struct LoopSlot {
    uint64_t onchip_stores = 0;
    uint64_t activity = 0;
    uint64_t cycles = 0;
    uint64_t executed = 0;
    uint32_t pc = 0;
    Snapshot snapshot{};
    uint32_t failures = 0;
    uint32_t countdown = 0;
    uint32_t repeats = 0;
    bool valid = false;
};

struct LoopStat {
    uint64_t repeats = 0;
    uint64_t repeat_instructions = 0;
    uint64_t same_state_instructions = 0;
    uint64_t onchip_store_visits = 0;
    uint64_t activity_visits = 0;
    uint64_t changed_visits = 0;
    uint32_t source_pc = 0;
    bool operator==(const LoopStat&) const = default;
};

// Access classes, tested in this order.
enum class Class : uint8_t { Sdram, Area2, Nand, Uart, Flash, OnChip, Video, Other };
Class class_of(const Board& board, uint32_t address);

struct Access {
    std::optional<uint32_t> old;
    uint32_t pc = 0;
    uint32_t address = 0;
    uint32_t value = 0;
    bool write = false;
    uint8_t klass = 0;
    uint8_t width = 0;
};

struct Observation {
    std::vector<Access> accesses;
    // Each RAM byte written, with its value before the iteration's first
    // write to it. The recording appends one entry per byte written (in
    // write order, so an address's first entry holds its pre-image);
    // keep_first() then leaves one entry per address, in address order.
    std::vector<std::pair<uint32_t, uint8_t>> pre_images;
    uint32_t interrupts = 0;

    void keep_first();
    // Empty again, keeping the storage for the next recording.
    void clear();
};

// Sorted, coalesced half-open address ranges read and written.
using Footprint = Board::Footprint;
using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Sorts and merges ranges that overlap or touch.
Ranges coalesce(Ranges ranges);
// The footprint of a recorded iteration: its accesses and the code of its steps.
Footprint footprint_of(const Observation& observation, const std::vector<uint32_t>& pcs, const Board& board);
// The coalesced union of a footprint's reads and writes.
Ranges ranges(const Footprint& footprint);

// Verdict 1 to 4, or PROVEN.
unsigned check(const Observation& observation, const Board& board);

// Steps, cycles and executed instructions of one iteration.
struct Iteration {
    uint64_t steps = 0;
    uint64_t cycles = 0;
    uint64_t executed = 0;
};

struct CachedProof {
    std::vector<uint32_t> pcs;
    std::vector<uint64_t> deltas;
    Footprint footprint;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> memory_image;
    sh4::Cpu snapshot;
    Iteration iteration;
    uint32_t pc = 0;
    uint64_t ignore_mask = 0;
    uint16_t live_in = 0;
    uint16_t written = 0;
    // Whether the footprint reads flash, and the board's flash epoch then:
    // the flash reads as it did exactly while the epoch stays.
    bool reads_flash = false;
    uint64_t flash_epoch = 0;

    // No proof when the footprint leaves RAM and flash or holds more than
    // 4,096 bytes. Flash ranges are not copied: the flash epoch guards them.
    static std::optional<CachedProof> build(const sh4::Cpu& snapshot, std::vector<uint32_t> pcs,
                                            std::vector<uint64_t> deltas, Iteration iteration,
                                            Footprint footprint, const Board& board, uint64_t ccn_reads,
                                            uint64_t exceptions);
    bool applies(const sh4::Cpu& cpu, const Board& board) const;
    // False once the flash the proof read may read otherwise: the proof can
    // never apply again.
    bool current(const Board& board) const { return !reads_flash || flash_epoch == board.flash_epoch; }
};

class Detector {
  public:
    std::vector<LoopSlot> slots = std::vector<LoopSlot>(SLOT_COUNT);
    std::vector<std::optional<CachedProof>> proofs = std::vector<std::optional<CachedProof>>(SLOT_COUNT);
    std::map<uint32_t, LoopStat> loop_stats;
    uint64_t attempts = 0;
    uint64_t proven = 0;
    std::array<uint64_t, 5> verdicts{};
    uint64_t iterations_skipped = 0;
    uint64_t cached_skips = 0;
    uint64_t frames_skipped = 0;
    // The storage of the recordings, kept from one to the next.
    Observation observation;
    std::vector<uint32_t> pcs;
    std::vector<uint64_t> deltas;

    // True on the second consecutive arrival at the CPU's PC with the same
    // registers, once the slot's backoff has run out.
    static bool candidate(std::vector<LoopSlot>& slots, const sh4::Cpu& cpu);
    const LoopStat& observe_profile(const sh4::Cpu& cpu, uint64_t onchip_stores, uint64_t activity,
                                    uint64_t cycles, uint64_t executed, uint32_t from_pc);
    // Backoff after a failed proof, and its reset after a good one.
    void fail(unsigned verdict, uint32_t pc);
    void succeed(uint32_t pc);
    void invalidate_slots();
};

// The processor's bus while one iteration is recorded: RAM directly, the rest
// through the board, every access noted.
class Recorder {
  public:
    Recorder(Board& board, Observation& observation) : board_(board), observation_(observation) {}

    uint8_t read8(uint32_t a) { return uint8_t(read(a, 1)); }
    uint16_t read16(uint32_t a) { return uint16_t(read(a, 2)); }
    uint32_t read32(uint32_t a) { return read(a, 4); }
    void write8(uint32_t a, uint8_t v) { write(a, 1, v); }
    void write16(uint32_t a, uint16_t v) { write(a, 2, v); }
    void write32(uint32_t a, uint32_t v) { write(a, 4, v); }
    void mark_code_page(uint32_t a) { board_.mark_code_page(a); }
    bool is_plain_memory(uint32_t a, bool is_write) const { return board_.is_plain_memory(a, is_write); }
    void acknowledge_interrupt(uint32_t code) { board_.acknowledge_interrupt(code); }

    uint32_t read(uint32_t address, uint8_t width);
    void write(uint32_t address, uint8_t width, uint32_t value);

  private:
    Board& board_;
    Observation& observation_;
};
static_assert(sh4::Bus<Recorder>);

}  // namespace machine::idle
