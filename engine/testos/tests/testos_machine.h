#pragma once
// The test OS on an emulated board, for the testos tests. What it offers:
//
// - Where the standard packages are: package_zip("nq"), package_folder("nq"),
//   flash_file("nq"), nand_file("nq") in KWO_TESTOS_DIR (nq, base, nq-nocard,
//   nq-badslot, nq-late), and have_packages() to skip when they were not built.
// - Machines built the way the engine builds them: boot_package(path) goes
//   through qforma_pkg::load_zip / load_dir (a folder) and from_parts, then
//   ssfdc::format with both option flags on (NQ only: the base model gets no
//   NAND, as in the engine's boot); boot_images(flash, nand, model) takes the
//   .flash and .nand files the generator writes. Both then prepare the machine
//   as the engine's worker::prepare does: I/O trace off, audio
//   path on, the chosen ZOA engine, one level-13 interrupt source of period
//   174,150 cycles (INTEVT 0x240), the DMA transfer-end delay of that period
//   and the DMA units that run with each audio frame, idle skipping as asked.
// - Timed input (TestOs::midi_at, tap_at, switch_at, knob_at, dial_at,
//   analog_at, touch_at, ext_audio_at, at): queued events applied when a run
//   reaches their cycle, in cycle order (same cycle: the order they were
//   queued). MIDI bytes go to the SCI receive queue (serial_rx_push(1, ..)),
//   analog reports to the SCIF (serial_rx_push(2, ..)); switches, knobs and the
//   dial through Machine's panel calls, the touch through Panel::set_touch.
// - run_to(cycle) / run_for(cycles): runs, applying due events on the way; the
//   stereo output of every audio frame is kept in `audio` (raw 32-bit pairs;
//   pair i is audio frame first_frame + i + 1, due at machine::frame_due).
//   frame_of(cycle) gives the pair index of the frame in which a byte queued
//   at that cycle is first seen; write_wav writes pairs as measure.py reads them.
// - status(): the status block at SDRAM physical 0x0C000100 (struct
//   testos_status of guest/os.h), absent until the magic is there;
//   run_until_ready(limit) runs until the magic appears.
// - sci_out() / scif_out(): what the guest sent (MIDI out, to the panel).
// - BoardMemory: the data model's view (kwo_engine::MachineMemory) of a board,
//   for SynthState::read_from_machine, read_catalog, os_signature_matches.
// - run_measure(args): runs measure.py and gives its standard output;
//   json_number picks a field out of it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/machine_view.h"
#include "kwo/error.h"
#include "machine/machine.h"
#include "qforma-pkg/tests/pkg_gen.h"

namespace testos {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// ---- the standard packages (KWO_TESTOS_DIR)

// The folder of the standard packages; empty when the build has none.
fs::path packages_dir();
// True when package `name` (both forms, .flash and, for NQ, .nand) exists.
bool have_package(const std::string& name);
fs::path package_zip(const std::string& name);     // DIR/name.zip
fs::path package_folder(const std::string& name);  // DIR/name/
fs::path flash_file(const std::string& name);      // DIR/name.flash
fs::path nand_file(const std::string& name);       // DIR/name.nand (NQ only)
fs::path p00_folder(const std::string& name);      // DIR/name-p00/

// ---- machines

// The engine's interrupt period from the Hub: one interrupt per 32 audio frames.
inline constexpr uint64_t IRL_PERIOD = 174150;
inline constexpr uint32_t IRL_LEVEL = 13;
// CPU cycles per emulated second.
inline constexpr uint64_t CYCLES_PER_SECOND = 240'000'000;
inline constexpr uint32_t SAMPLE_RATE = 44100;
// Boot: status magic and everything in place within this many cycles (0.1 s).
inline constexpr uint64_t READY_CYCLES = 24'000'000;

struct Setup {
    bool idle_skip = true;
    bool portable_zoa = false;  // false: the native ZOA engine (the engine's default)
    bool engine_setup = true;   // false: the machine as Machine::new leaves it (as machine-run has it)
    uint64_t irl_period = IRL_PERIOD;
    bool keep_audio = true;  // false: audio frames are dropped after each run
};

// Mirrors struct testos_status (guest/os.h): u32 fields in this order.
struct Status {
    uint32_t magic = 0;
    uint32_t midi_bytes = 0;
    uint32_t note_ons = 0;
    uint32_t dt1s = 0;
    uint32_t card_requests = 0;
    uint32_t panel_messages = 0;
    uint32_t midi_clocks = 0;
    bool operator==(const Status&) const = default;
};
inline constexpr uint32_t STATUS_ADDRESS = 0x0C000100;
inline constexpr uint32_t STATUS_MAGIC = 0x4B574F53;
inline constexpr uint32_t STATUS_WORDS = 7;

class TestOs {
  public:
    explicit TestOs(std::unique_ptr<machine::Machine> m, Setup setup = {});

    machine::Machine& machine() { return *m_; }
    const machine::Machine& machine() const { return *m_; }
    machine::Board& board() { return m_->board; }
    uint64_t cycles() const { return m_->cycles; }
    bool is_nq() const { return m_->board.model == machine::Model::Nq; }

    // ---- timed input (applied when a run reaches `cycle`; a past cycle: at once on the next run)
    void midi_at(uint64_t cycle, std::vector<uint8_t> bytes);
    void tap_at(uint64_t cycle, uint8_t switch_index);  // Machine::tap_switch
    void switch_at(uint64_t cycle, uint8_t switch_index, bool pressed);
    void knob_at(uint64_t cycle, uint8_t knob, uint8_t value);
    void dial_at(uint64_t cycle, int8_t steps);
    void analog_at(uint64_t cycle, uint8_t index, uint16_t value);  // 10-bit value, report to the SCIF
    void touch_at(uint64_t cycle, bool pressed, double x, double y);
    // Host stereo input frames (left, right as 32-bit words) through Dsp::push_ext_audio.
    void ext_audio_at(uint64_t cycle, std::span<const std::pair<int32_t, int32_t>> frames);
    // Anything else, on the machine at that cycle.
    void at(uint64_t cycle, std::function<void(machine::Machine&)> action);
    // The cycle at which each midi_at batch was actually pushed, in queue order.
    const std::vector<uint64_t>& midi_pushed() const { return midi_pushed_; }

    // ---- running
    void run_to(uint64_t cycle);
    void run_for(uint64_t cycles) { run_to(m_->cycles + cycles); }
    // Runs in steps of `step` cycles until the status magic is there or `limit`
    // is reached; true when ready.
    bool run_until_ready(uint64_t limit = READY_CYCLES, uint64_t step = 240'000);

    // ---- observation
    std::optional<Status> status() const;
    uint32_t ram_word(uint32_t physical) const;  // SDRAM or area-2 RAM, 0 elsewhere
    const std::vector<uint8_t>& sci_out() const { return m_->board.sh7750.sci_tx_log; }
    const std::vector<uint8_t>& scif_out() const { return m_->board.sh7750.scif_tx_log; }
    // The colour (0xRRGGBB, the palette widened) of a screen pixel (320 x 240, stride 320).
    uint32_t pixel(uint32_t x, uint32_t y) const { return m_->board.video.colour_at(y * 320 + x); }

    // ---- audio
    // Every audio frame's output pair since the machine was set up (or since clear_audio).
    std::vector<std::pair<int32_t, int32_t>> audio;
    // The number of audio frames that ran before audio[0].
    uint64_t first_frame = 0;
    void clear_audio();
    // The index into `audio` of the frame in whose interval (frame_due(k-1), frame_due(k)]
    // a byte queued at `cycle` arrives (may be past the end of `audio`).
    int64_t frame_of(uint64_t cycle) const;
    // audio[from, from + count) as a 44,100 Hz stereo 32-bit float WAV, pairs × 2^-31.
    void write_wav(const fs::path& path, size_t from = 0, size_t count = SIZE_MAX) const;

  private:
    struct Event {
        uint64_t cycle;
        uint64_t order;
        std::function<void(machine::Machine&)> action;
    };
    void queue(uint64_t cycle, std::function<void(machine::Machine&)> action);
    void take_audio();

    std::unique_ptr<machine::Machine> m_;
    Setup setup_;
    std::vector<Event> events_;
    uint64_t order_ = 0;
    std::vector<uint64_t> midi_pushed_;
};

// The data model's view of a board: its model, area-2 RAM and NAND image.
using BoardMemory = kwo_engine::MachineView;

// Prepares a machine as the engine's worker::prepare does (see the top).
kwo::Status prepare(machine::Machine& m, const Setup& setup);

// A machine from a package path (a .zip file or a folder), the engine's way.
kwo::Result<std::unique_ptr<TestOs>> boot_package(const fs::path& package, Setup setup = {});
// A machine from the generator's images: the flash file and, for NQ, the NAND file.
kwo::Result<std::unique_ptr<TestOs>> boot_images(const fs::path& flash, const std::optional<fs::path>& nand,
                                                 machine::Model model, Setup setup = {});
// A standard package by name, through its ZIP archive.
kwo::Result<std::unique_ptr<TestOs>> boot(const std::string& name, Setup setup = {});
// The same, run until everything is in place (READY_CYCLES); an error too
// when the standard packages were not built.
kwo::Result<std::unique_ptr<TestOs>> boot_ready(const std::string& name, Setup setup = {});

// The package's flash image and raw NAND image (NQ; absent for the base model)
// as the engine makes them: load_zip / load_dir, from_parts, ssfdc::format.
struct Images {
    Bytes flash;
    std::optional<Bytes> nand;
    machine::Model model = machine::Model::Base;
};
kwo::Result<Images> images_from_package(const fs::path& package);

// ---- measure.py

// The pinned interpreter and the script; empty when the build found no numpy.
std::string python();
fs::path measure_script();
// Runs `python measure.py ARGS` and gives its standard output, or an error
// with its exit status and standard error.
kwo::Result<std::string> run_measure(const std::vector<std::string>& args);
// The number after "KEY": in measure.py's JSON (the first such key); absent for
// a missing key or null.
std::optional<double> json_number(const std::string& json, const std::string& key);

// A scratch folder removed with the object.
using pkg_gen::TempDir;

}  // namespace testos
