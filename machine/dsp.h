#pragma once
// The board's ZOA DSP device: its engine slot and the sample rings through
// which the CPU and the DSP exchange audio words, one frame of 768 DSP clocks
// per 44,100 Hz audio frame.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kwo/error.h"

#ifdef KWO_MACHINE_NATIVE_ZOA
#include "zoa-native/lib.h"
#endif
#ifdef KWO_MACHINE_PORTABLE_ZOA
#include "zoa-dsp/zoa.h"
#endif

namespace machine {

namespace dsp {

inline constexpr uint32_t FRAME_CLOCKS = 768;

// The engine: either the portable engine or the native chip, boxed. An engine
// whose library is not configured cannot be created; a build with neither has
// an empty slot that runs nothing, reads GRAM as 0 and drops writes.
class Chip {
  public:
    // A new engine in its power-on state with its external clock on.
    static Chip power_on(bool portable);
    // A new engine holding the state of `image`; a refused image is an error.
    static kwo::Result<Chip> from_image(bool portable, std::span<const uint8_t> image);
#ifdef KWO_MACHINE_PORTABLE_ZOA
    static Chip from_portable(std::unique_ptr<zoa_dsp::zoa::Zoa> record);
#endif

    bool is_portable() const;

    void run_program();
    void sync();
    int32_t read_gram(unsigned slot) const;
    void write_gram(int32_t value, unsigned slot);
    // n slots first, first + step, ... at once, as n calls of the above in
    // that order would (the slot taken as a byte, as it is there).
    void read_gram_run(unsigned first, unsigned step, unsigned n, int32_t* out) const;
    void write_gram_run(const int32_t* values, unsigned first, unsigned step, unsigned n);
    void host_write(uint32_t address, uint8_t byte);
    uint8_t host_read(uint32_t address) const;
    void set_external_clock(bool on);
    // DINT edges logged since the last drain: position | previous << 32 | new << 40.
    std::vector<uint64_t> drain_dint_edges();

    // The running engine's state image.
    std::vector<uint8_t> export_image() const;
#ifdef KWO_MACHINE_PORTABLE_ZOA
    // A new, separately owned portable record holding this engine's state.
    std::unique_ptr<zoa_dsp::zoa::Zoa> canonical() const;
    // The portable record, or null with the native engine.
    zoa_dsp::zoa::Zoa* portable_record() { return portable.get(); }
    const zoa_dsp::zoa::Zoa* portable_record() const { return portable.get(); }
#endif

    // Native engine only: its counters and its gate's last report.
    std::optional<std::array<uint64_t, 5>> native_stats() const;
    std::optional<std::string> gate_report() const;

  private:
#ifdef KWO_MACHINE_PORTABLE_ZOA
    std::unique_ptr<zoa_dsp::zoa::Zoa> portable;
#endif
#ifdef KWO_MACHINE_NATIVE_ZOA
    std::unique_ptr<zoa_native::NativeZoa> native;
#endif
};

// Outputs 0-7 come from GRAM slots 160, 162, ... 174, outputs 8-15 from 144 ... 158.
using FrameOutput = std::array<int32_t, 16>;

inline constexpr size_t RING_LIMIT = 65536;
inline constexpr size_t EXT_AUDIO_LIMIT = 8192;

// Times the engine's frames cheaply: a tick count is read before and after
// each run of frames (the x86 time-stamp counter; elsewhere the monotonic
// clock in nanoseconds), and the ticks are turned into time at a rate
// measured against the monotonic clock over the last CLOCK_FRAMES frames.
// Until the first rate is known, the ticks wait.
class FrameClock {
  public:
    static constexpr uint64_t CLOCK_FRAMES = 4096;

    static uint64_t ticks();
    // Adds the ticks of a run of `frames` frames; returns the time it turns
    // them into now (zero while no rate is known).
    std::chrono::nanoseconds add(uint64_t run_ticks, uint64_t frames = 1);

  private:
    uint64_t pending_ = 0;  // ticks not yet turned into time
    uint64_t runs_ = 0;     // frames added
    uint64_t next_rate_ = 0;  // the frame count at which the rate is measured again
    double ns_per_tick_ = 0.0;
    uint64_t origin_ticks_ = 0;
    std::chrono::steady_clock::time_point origin_{};
};

struct DspCost {
    std::optional<std::array<uint64_t, 5>> native_stats;
    std::optional<std::string> gate_report;
    std::chrono::nanoseconds dsp_time{0};
    uint64_t frames = 0;
};

}  // namespace dsp

class Dsp {
  public:
    dsp::Chip chip;
    std::deque<int32_t> input;
    std::deque<uint64_t> ext_audio;
    bool ext_audio_on = false;
    std::deque<int32_t> output;
    std::vector<std::pair<int32_t, int32_t>> capture_pairs;
    std::vector<std::array<int32_t, 8>> capture_frames;
    uint64_t capture_pairs_limit = 0;
    uint64_t capture_frames_limit = 0;
    std::chrono::nanoseconds dsp_time{0};
    // How dsp_time is measured: the processor's tick counter around each
    // run of frames the board makes at once (Board::run_audio_frames: the
    // programs with their inputs, outputs and sample transfers), turned into
    // time at the rate of ticks measured against the monotonic clock every
    // CLOCK_FRAMES frames.
    dsp::FrameClock clock;
    uint64_t frames = 0;
    uint64_t underruns = 0;
    uint64_t unserviced_frames = 0;
    uint64_t discarded_words = 0;
    uint64_t dint_falling_edges = 0;
    uint64_t dint_edges = 0;

    Dsp() : Dsp(dsp::Chip::power_on(false), 0, {}, {}) {}
    Dsp(dsp::Chip c, uint64_t frame_count, std::deque<int32_t> in, std::deque<int32_t> out)
        : chip(std::move(c)), input(std::move(in)), output(std::move(out)), frames(frame_count) {}
    static Dsp with_chip(dsp::Chip c, uint64_t frame_count, std::deque<int32_t> in, std::deque<int32_t> out) {
        return Dsp(std::move(c), frame_count, std::move(in), std::move(out));
    }

    // Per audio frame, in this order (the board runs DMA between them).
    dsp::FrameOutput frame_program();
    void frame_inputs();
    void frame_outputs(const std::array<int32_t, 8>& first, const std::array<int32_t, 8>& last);
    // frame_outputs for a frame whose eight ring words the board drops at
    // once (its output channel is configured but stopped): the captures and
    // the interrupt line's edges without the words.
    void frame_outputs_dropped(const std::array<int32_t, 8>& first);

    // Moves the engine's state into the other engine through the state image.
    // An image the new engine refuses is an error, and the device keeps its
    // engine unchanged.
    kwo::Status set_engine(bool portable);
    // After a device was decoded: the native engine with its external clock on.
    kwo::Status after_load();
    dsp::DspCost cost() const;
    // A copy through the saved form, running the same engine as this device.
    kwo::Result<Dsp> duplicate() const;

    void host_write(uint32_t address, uint8_t byte) { chip.host_write(address, byte); }
    uint8_t host_read(uint32_t address) const { return chip.host_read(address); }

    // The CPU's input window: a 32-bit word, the oldest dropped when full.
    void push_input(int32_t word);
    // Host stereo frames: left in the low 32 bits, right in the high 32 bits.
    void push_ext_audio(uint64_t frame);
    void trim_ext_audio(uint64_t count);
};

}  // namespace machine
