#pragma once
// The instrument's circuit board: every memory and device the SH-4 can reach,
// the physical map that routes each access, and the processor's bus.
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kwo/error.h"
#include "machine/dmac.h"
#include "machine/dsp.h"
#include "machine/flash.h"
#include "machine/model.h"
#include "machine/nand.h"
#include "machine/panel.h"
#include "machine/ram.h"
#include "machine/sh7750.h"
#include "machine/uart16550.h"
#include "machine/video.h"
#include "machine/zoa.h"
#include "sh4/memory_map.h"

namespace machine {

// Statistics of one unmapped device address.
struct AccessStat {
    uint64_t reads = 0;
    uint64_t writes = 0;
    uint32_t pc = 0;
    uint32_t last = 0;
    bool operator==(const AccessStat&) const = default;
};

struct NandStats {
    std::map<uint8_t, uint64_t> commands;
    std::deque<uint8_t> recent_commands;
    uint64_t bytes_read = 0;
    uint64_t bytes_written = 0;
    std::deque<uint8_t> recent_latches;
    bool operator==(const NandStats&) const = default;
};

// A periodic source on the external interrupt lines: fires at phase + k * period.
struct IrlSource {
    uint8_t level = 0;
    uint64_t period = 0;
    uint64_t phase = 0;
    bool pending = false;
    uint64_t fired = 0;
    uint64_t acknowledged = 0;
    uint64_t coalesced = 0;
    bool operator==(const IrlSource&) const = default;
};

// The highest pending interrupt as the processor sees it.
struct PendingInterrupt {
    bool present = false;
    uint8_t priority = 0;
    uint32_t code = 0;
    bool operator==(const PendingInterrupt&) const = default;
};

// Physical map.
using sh4::memory_map::AREA2_BASE;
using sh4::memory_map::AREA2_SIZE;
using sh4::memory_map::DSP_INPUT_WINDOW;
using sh4::memory_map::DSP_OUTPUT_WINDOW;
using sh4::memory_map::FLASH_END;
using sh4::memory_map::HOST_PORT_BASE;
using sh4::memory_map::HOST_PORT_END;
using sh4::memory_map::NAND_DATA;
using sh4::memory_map::NAND_LATCH;
using sh4::memory_map::ONCHIP_BASE;
using sh4::memory_map::SDRAM_BASE;
using sh4::memory_map::SDRAM_SIZE;
using sh4::memory_map::UART_BASE;
using sh4::memory_map::VIDEO_BASE;
using sh4::memory_map::VIDEO_END;
inline constexpr uint32_t NAND_RAW_UNIT = 0x4200;

namespace board {
// Builds a board with every field at its default and no memory, for a decoder to fill.
struct Blank {};
}  // namespace board

// An external interrupt level's INTEVT code.
constexpr uint32_t irl_code(uint8_t level) { return level > 14 ? 0x200 : 0x200 + 0x20 * (15 - level); }

class Board {
  public:
    // Saved fields, in saved order.
    Model model = Model::Base;
    Flash flash;
    RamBytes sdram;
    RamBytes area2_ram;
    Sh7750 sh7750;
    std::unordered_map<uint32_t, uint8_t> latch;
    std::map<uint32_t, AccessStat> access_stats;
    bool trace_io = true;
    uint32_t trace_pc = 0;
    std::map<uint32_t, uint64_t> interrupt_acks;
    Video video;
    Panel panel;
    std::optional<Nand> nand;
    uint8_t nand_latch = 0;
    NandStats nand_stats;
    Uart16550 uart;
    std::vector<IrlSource> irl_sources;
    std::vector<uint8_t> fifo_capture;
    uint64_t fifo_capture_limit = 0;
    uint64_t fifo_dma_jobs = 0;

    // Transient fields.
    Dsp dsp;
    zoa::Zoa observer;  // host-port observer, built disabled
    std::vector<uint64_t> code_pages;
    std::vector<uint32_t> written_code_pages;
    bool write_tracking = false;
    bool flash_written = false;
    // Moves with every write to the flash area, whatever the write does: what
    // the flash reads (its contents and its command state) changes only then.
    uint64_t flash_epoch = 0;
    bool audio_enabled = true;
    uint64_t activity = 0;
    uint64_t observer_stamp = 0;

    // Device time.
    uint64_t settled = 0;
    uint64_t lag_target = 0;
    uint64_t epoch = 1;
    uint64_t cap = 0;
    uint64_t cap_epoch = 0;
    uint64_t event_cap = 0;
    uint64_t event_cap_epoch = 0;
    PendingInterrupt pending_cache;
    uint64_t pending_epoch = 0;
    bool lazy = false;
    bool no_lazy = false;
    // The cycle at which the run loop's current burst ends; 0 once the epoch
    // moved, which ends it after the step that moved it.
    uint64_t burst_stop = 0;

    // Stops with a fixed message on a flash size that is not a power of two or
    // a NAND image of the wrong length; `check_images` tells callers first.
    Board(std::vector<uint8_t> flash_image, Model model, std::optional<std::vector<uint8_t>> nand_image);
    static kwo::Status check_images(size_t flash_size, Model model, std::optional<size_t> nand_size);
    explicit Board(board::Blank) {}

    // ---- the processor's bus

    uint8_t read8(uint32_t a) { return fetch<uint8_t>(a); }
    uint16_t read16(uint32_t a) { return fetch<uint16_t>(a); }
    uint32_t read32(uint32_t a) { return fetch<uint32_t>(a); }
    void write8(uint32_t a, uint8_t v) { store(a, v); }
    void write16(uint32_t a, uint16_t v) { store(a, v); }
    void write32(uint32_t a, uint32_t v) { store(a, v); }
    void mark_code_page(uint32_t address);
    bool is_plain_memory(uint32_t address, bool is_write) const;
    void acknowledge_interrupt(uint32_t code);

    // ---- the map

    uint32_t read(uint32_t address, uint8_t width);
    void write(uint32_t address, uint8_t width, uint32_t value);
    uint32_t io_read(uint32_t address, uint8_t width);
    void io_write(uint32_t address, uint8_t width, uint32_t value);
    void note(uint32_t address, bool is_write, uint32_t value, uint8_t width);
    // A side-effect-free RAM read; absent outside SDRAM and area-2 RAM.
    std::optional<uint32_t> ram_value(uint32_t address, uint8_t width) const;
    void code_page_written(uint32_t address);

    // ---- device time and interrupts (device_time.cpp)

    void flush_lag_slow();
    // The highest pending interrupt: from the cache while no device has changed
    // since it was computed, else computed afresh.
    PendingInterrupt pending() {
        if (lazy && pending_epoch == epoch) return pending_cache;
        return pending_miss();
    }
    PendingInterrupt pending_miss();
    void run_audio_frames(uint64_t until);
    void run_dma(const DmaJob& job);
    void copy_units(const DmaJob& job);
    // Ranges are half-open [start, end).
    struct Footprint {
        std::vector<std::pair<uint32_t, uint32_t>> reads;
        std::vector<std::pair<uint32_t, uint32_t>> writes;
    };
    bool quiet_unit(uint32_t unit_bytes, uint32_t address, uint8_t mode, bool is_write,
                    const Footprint& footprint) const;
    // The channels the audio frames serve instead of the job queue (bit n = channel n).
    uint8_t dsp_channels() const;

    // Marks board state as changed: every cache of the old epoch is stale.
    void new_epoch() {
        ++epoch;
        burst_stop = 0;
    }
    // Brings lagging device time up to date and marks board state as changed.
    void touch_devices() {
        if (lag_target != settled) flush_lag_slow();
        new_epoch();
    }

  private:
    // The RAM byte behind a physical address, or null for everything else.
    uint8_t* ram(uint32_t a) {
        if ((a >> 26) == (SDRAM_BASE >> 26)) return sdram.data() + (a - SDRAM_BASE);
        if (a - AREA2_BASE < area2_ram.size()) return area2_ram.data() + (a - AREA2_BASE);
        return nullptr;
    }
    const uint8_t* ram(uint32_t a) const { return const_cast<Board*>(this)->ram(a); }
    template <class T>
    static T load(const uint8_t* p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // SDRAM first, then area-2 RAM, then the map's slow paths.
    template <class T>
    T fetch(uint32_t a) {
        if ((a >> 26) == (SDRAM_BASE >> 26)) [[likely]]
            return load<T>(sdram.data() + (a - SDRAM_BASE));
        if (a - AREA2_BASE < area2_ram.size()) return load<T>(area2_ram.data() + (a - AREA2_BASE));
        return T(read(a, sizeof(T)));
    }
    template <class T>
    void store(uint32_t a, T v) {
        uint8_t* p;
        if ((a >> 26) == (SDRAM_BASE >> 26)) [[likely]]
            p = sdram.data() + (a - SDRAM_BASE);
        else if (a - AREA2_BASE < area2_ram.size())
            p = area2_ram.data() + (a - AREA2_BASE);
        else {
            ++activity;
            write(a, sizeof(T), v);
            return;
        }
        if (load<T>(p) != v) {
            ++activity;
            std::memcpy(p, &v, sizeof v);
        }
        if (write_tracking) [[unlikely]]
            code_page_written(a);
    }
    uint8_t nand_data_read();
    void nand_data_write(uint8_t byte);
    uint32_t copy_read(uint32_t address, uint32_t width);
    void copy_write(uint32_t address, uint32_t width, uint32_t value);
};

namespace board {
using machine::AccessStat;
using machine::Board;
using machine::IrlSource;
using machine::NandStats;
using machine::PendingInterrupt;
}  // namespace board

}  // namespace machine
