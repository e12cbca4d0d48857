#pragma once
// The engine worker "kwo-engine": start-up (identify the package, load its
// cached boot snapshot or boot it and cache the result, switch into a card
// mode, prepare the machine) and the play loop that paces emulated time
// against the host's audio.
//
// Start-up failures end in Status Failed with the error's text; a stop
// request at any check point ends the worker quietly. The play loop runs the
// machine in chunks of `chunk_cycles` while the output ring holds fewer
// frames than its goal (44,100 frames or the target fill before the ring is
// first full, the adaptive target fill afterwards) and rests 0.5 ms at a time
// while it is full. Timed MIDI stamped t (44,100 Hz frames on the audio
// port's timeline) reaches the MIDI input at cycle base + t × 240,000,000 /
// 44,100.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

#include "engine/card_sync.h"
#include "engine/compiler.h"
#include "engine/shared.h"
#include "engine/worker_start.h"
#include "kwo/error.h"
#include "machine/machine.h"

namespace kwo_engine::worker {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using MachinePtr = std::unique_ptr<machine::Machine>;

// The boot runs in steps of this many cycles, checking the stop flag between.
inline constexpr uint64_t BOOT_STEP = 100'000'000;
inline constexpr uint8_t IRL_LEVEL = 13;
inline constexpr uint64_t CARD_KEY_RUN = 80'000'000;
inline constexpr uint64_t CARD_TOUCH_RUN = 25'000'000;
inline constexpr double CARD_TOUCH_Y = 135.0;
inline constexpr uint64_t MD1_WAIT = 3'800'000'000;
inline constexpr uint64_t MD2_WAIT = 3'600'000'000;
inline constexpr uint64_t MD2_SETTLE_AFTER = 2'399'999'999;
inline constexpr uint32_t MD2_READY_ADDRESS = 0x080F21B4;
inline constexpr uint64_t MD2_SETTLE_GROWTH = 51;
inline constexpr int MD2_SETTLED_CHECKS = 3;
// Patch loading: 512 user slots of 5,370 bytes from this area-2 RAM offset.
inline constexpr uint32_t USER_PATCHES_OFFSET = 0x1979F30;
inline constexpr uint32_t USER_PATCH_BYTES = 5370;
inline constexpr uint32_t USER_SLOTS = 512;
inline constexpr uint64_t AREA2_MIN_BYTES = 24'781'496;
// The chunk loop yields to the next pass after this many cycles (10 ms).
inline constexpr uint64_t CHUNK_LOOP_CYCLES = 2'400'000;
// The panel's switch codes are 0..25.
inline constexpr uint8_t SWITCH_CODES = 26;

// What the boot routines share: the configuration, the shared record, the
// stop flag and the compiler's door.
struct BootContext {
    const engine::Config& config;
    Shared& shared;
    const std::atomic<bool>& stop;
    compiler::Door& door = compiler::machine_compiler();

    bool stopping() const { return stop.load(std::memory_order_acquire); }
};

// A machine, or none when the stop flag ended the boot.
using Booted = kwo::Result<MachinePtr>;

// Sets the machine up for the engine: trace off, idle skipping as configured
// and no idle profiling, the compiler when configured, the audio path on,
// the configured ZOA engine, DMA on with its transfer-end delay of one
// interrupt period, every audio frame captured, the one level-13 interrupt
// source, and the board's event time re-armed.
kwo::Status prepare(machine::Machine& m, BootContext& ctx);
// The option steps of prepare alone (a restored machine's state holds the
// rest): idle skipping, the compiler, the audio path, the ZOA engine, every
// audio frame captured.
kwo::Status prepare_options(machine::Machine& m, BootContext& ctx);

// Boots the package from power-on for `boot_cycles` and writes the snapshot.
Booted boot(BootContext& ctx, const std::filesystem::path& snapshot);
// boot for no card; otherwise the plain machine (loaded or booted) switched
// into the card through the touch screen, written as the card snapshot.
Booted boot_card(BootContext& ctx, const std::filesystem::path& plain, const std::filesystem::path& card);

// The worker's body, run on "kwo-engine".
void run(engine::WorkerStart start);

// ---- the play loop's parts

// One MIDI message waiting for its cycle.
struct Scheduled {
    TimedMidi midi;
    uint64_t cycle = 0;
};
using Schedule = std::deque<Scheduled>;

// base + t × 240,000,000 / 44,100, the product saturating.
uint64_t cycle_of(uint64_t base, uint64_t time);
// Inserts after every message due at or before its cycle.
void schedule_insert(Schedule& schedule, const Scheduled& s);
// Drains the timed-MIDI ring into the schedule. A program change in synth
// mode first drops the editor's queued SysEx but the controller set-up.
void take_midi(SpscConsumer<TimedMidi>& midi, Schedule& schedule, uint64_t base, CardSync& sync,
               Shared& shared);
// Runs to `target`, delivering scheduled MIDI at its cycles; with `hold`
// nothing is delivered. A message already due is delivered before the run.
void run_chunk(machine::Machine& m, uint64_t target, Schedule& schedule, bool hold);

// The target fill: grows by whole blocks of 512 frames after underruns (at
// most once per 250 ms) and shrinks by 256 frames after every 15 s without
// one, between the fill setting and the cap.
struct FillAdapter {
    static constexpr uint64_t RAISE_BLOCK = 512;
    static constexpr uint64_t LOWER_STEP = 256;
    static constexpr std::chrono::milliseconds RAISE_SPACING{250};
    static constexpr std::chrono::seconds LOWER_AFTER{15};

    uint64_t cap = 0;
    uint64_t setting = 0;
    uint64_t target = 0;
    uint64_t pending_misses = 0;
    uint64_t last_missing = 0;
    Instant last_raise;
    Instant last_miss;

    FillAdapter(uint64_t fill, uint64_t fill_limit, uint64_t missing_now, Instant now);
    // One pass: the shared fill setting and missing-frame counter; gives the target.
    uint64_t step(uint64_t fill_setting, uint64_t missing_frames, bool ready, Instant now);
};

// How the worker rests at a full ring. The host takes the ring's frames a
// block at a time, and in the steady state each block takes the ring below
// the goal, which ends the rest. A rest that the host's pop ends costs the
// host a system call a block; so once the rests have timed the blocks, the
// worker rests instead until just after the next block is due, and the host
// wakes it only when the ring runs low. The blocks are timed a shade short,
// so that a timed rest comes to find the block not yet taken every dozen
// blocks or so: the rest after it ends at the host's pop again, which times
// the blocks anew. So does a rest after a late or missing block, or after a
// timed rest that found more than a block taken.
struct RestPlan {
    // How long after a block is due a timed rest ends.
    static constexpr std::chrono::microseconds AFTER{1000};
    // How much shorter than measured the blocks are timed: a dozen blocks
    // take the timed rests' ends AFTER earlier.
    static constexpr std::chrono::nanoseconds SHORTEN{AFTER / 12};
    // Blocks further apart than this are not timed (the host paused).
    static constexpr std::chrono::milliseconds LONGEST_BLOCK{250};

    std::chrono::nanoseconds period{0};  // between blocks; 0 while unknown
    std::optional<Instant> due;          // when the next block is due
    std::optional<Instant> last_pop;     // when a rest last ended at the host's pop
    std::optional<Instant> last_block;   // when a rest last found a block taken
    uint64_t block = 0;                  // frames a block takes, as last seen
    uint64_t timed_blocks = 0;           // blocks the timed rests found since then

    // The end of the timed rest to take now, or none for a rest until the
    // host's pop.
    std::optional<Instant> timed_until(Instant now) const;
    // After a rest until the host's pop: when it ended, the frames the host
    // took meanwhile and whether the ring fell below the goal.
    void after_pop_rest(Instant now, uint64_t taken, bool below);
    // After a timed rest, the same.
    void after_timed_rest(Instant now, uint64_t taken, bool below);
};

// The display geometry of the configuration.
struct Display {
    uint64_t vram_offset = 0;
    uint64_t stride = 320;
    uint64_t width = 320;
    uint64_t height = 240;
    static Display of(const engine::Config& c) { return {c.vram_offset, c.stride, c.width, c.height}; }
};

// The frame as 0x00RRGGBB pixels (each channel c as (c & 0xF0) | (c >> 4)),
// index 0 past the end of video memory.
void convert_display(const machine::Machine& m, const Display& d, std::vector<uint32_t>& out);
// At most every 16 ms while the framebuffer is enabled: the synth state, then
// (unless the HD view is on and a state was read) the frame.
void publish_display(const machine::Machine& m, Shared& shared, const Display& d, SynthSync& synth,
                     std::optional<Instant>& last_publish, Instant now);

// Writes the patch files into their user slots and selects the lowest slot.
PatchLoad load_patches(machine::Machine& m, const std::vector<p00::PatchFile>& files, CardSync& sync,
                       SynthSync& synth, Shared& shared);

}  // namespace kwo_engine::worker
