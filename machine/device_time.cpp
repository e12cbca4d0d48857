/*
 * Keeps timers, DMA, UART, audio frames, periodic interrupt sources and the panel in step with the
 * processor's cycle count. advance_slow either records a lag, while the target stays below the
 * lazy cap, or settles that lag and steps the devices to the target. event_cap_miss tells the run
 * loop where to stop, and pending_miss picks the interrupt to deliver. In lazy mode their results
 * are cached under an epoch, which a full step or an acknowledgement renews. The DMA code copies
 * data through the board and then updates the channel registers.
 */
#include "machine/device_time.h"

#include <algorithm>

namespace machine {

namespace {

// The result lies strictly after t, even when t is a block boundary: 5000 and 4096 both give 8192.
// The mask needs a power of two.
constexpr uint64_t next_block(uint64_t t) { return (t & ~(PANEL_POLL_BLOCK - 1)) + PANEL_POLL_BLOCK; }

uint64_t min_countdown(const Dmac& dmac) {
    uint64_t best = NO_EVENT;
    for (const auto& c : dmac.countdowns)
        if (c) best = std::min(best, *c);
    return best;
}

// Adding a base to NO_EVENT would wrap round to a small cycle number and pull the cap forward, so
// the marker passes through unchanged.
uint64_t plus(uint64_t base, uint64_t delta) { return delta == NO_EVENT ? NO_EVENT : base + delta; }

// The next device event counted from `settled`, for the lazy cap.
uint64_t lazy_cap(const Board& b, uint64_t cursor) {
    const uint64_t c = b.settled;
    const uint64_t block = next_block(c);
    uint64_t cap = NO_EVENT;
    if (b.sh7750.scif_tx_log.size() > cursor || b.panel.touch.release_pending) {
        cap = block;
    } else {
        // Panel times inside the current block are raised to its end. With c at 5000, a report due
        // at 6000 gives 8192, and one due at 9000 gives 9000, earlier than the 12288 of
        // event_cap_base_at.
        if (b.panel.touch.pressed) cap = std::min(cap, std::max(b.panel.touch.next_report, block));
        if (!b.panel.timed_queue.empty())
            cap = std::min(cap, std::max(b.panel.timed_queue.front().first, block));
    }
    if (auto t = b.sh7750.cycles_to_timer_event()) cap = std::min(cap, c + *t);
    cap = std::min(cap, plus(c, min_countdown(b.sh7750.dmac)));
    if (auto t = b.uart.cycles_to_event()) cap = std::min(cap, c + *t);
    for (const IrlSource& s : b.irl_sources)
        if (s.period != 0) cap = std::min(cap, irl_next_after(s, c));
    if (b.audio_enabled) cap = std::min(cap, frame_due(b.dsp.frames + 1));
    return cap;
}

// A countdown that is used up, exactly or beyond, is removed and sets TE: with 100 left, a step of
// 99 leaves 1 and a step of 100 ends it.
void step_countdowns(Dmac& dmac, uint64_t d) {
    for (unsigned n = 0; n < 4; ++n) {
        auto& c = dmac.countdowns[n];
        if (!c) continue;
        if (d < *c) {
            *c -= d;
        } else {
            c.reset();
            dmac.channels[n].chcr |= dmac::CHCR_TE;
        }
    }
}

void step_clocks(Board& b, uint64_t d) {
    b.sh7750.cycle_acc += d;
    if (b.sh7750.cycle_acc >= 4) b.sh7750.tick_pclks();
    step_countdowns(b.sh7750.dmac, d);
}

}  // namespace

// Steps just the clocks, countdowns and UART. DMA jobs, frames, interrupt sources and the panel
// can be left out because the lag stayed below the cap, before which none of them is due.
// lag_target must not be behind settled, or the unsigned difference wraps.
void Board::flush_lag_slow() {
    uint64_t d = lag_target - settled;
    step_clocks(*this, d);
    uart.tick(d);
    settled = lag_target;
}

void advance_slow(Board& b, uint64_t& cursor, uint64_t from, uint64_t to) {
    if (b.lazy) {
        if (b.epoch != b.cap_epoch) {
            // An armed channel makes the cap 0, so no target is below it and the step is not
            // deferred.
            b.cap = b.sh7750.dmac.armed.empty() ? lazy_cap(b, cursor) : 0;
            b.cap_epoch = b.epoch;
            if (to < b.cap) {
                b.lag_target = to;
                return;
            }
        }
        if (b.lag_target != b.settled) b.flush_lag_slow();
    }
    if (from != to) {
        const uint64_t d = to - from;
        // Countdowns are stepped before a job runs, so an end delay started by run_dma below is
        // not shortened by the cycles of this step.
        step_clocks(b, d);
        if (auto job = b.sh7750.dmac.take_job_except(b.dsp_channels())) b.run_dma(*job);
        b.run_audio_frames(to);
        b.uart.tick(d);
        for (IrlSource& s : b.irl_sources) {
            if (s.period == 0) continue;
            // Counts firings after `from` up to and including `to`. With phase 0 and period 100, a
            // step from 100 to 300 gives 3 - 1 = 2; on an idle source one becomes pending and the
            // other coalesces.
            uint64_t n = irl_firings_until(s, to) - irl_firings_until(s, from);
            if (n == 0) continue;
            s.fired += n;
            if (s.pending) {
                s.coalesced += n;
            } else {
                s.pending = true;
                s.coalesced += n - 1;
            }
        }
        // The exclusive or reaches 4096 just when the two times lie in different blocks: 4095 to
        // 4096 polls, 4096 to 8191 does not.
        if ((from ^ to) >= PANEL_POLL_BLOCK) poll_panel(b, cursor, to);
    }
    b.settled = b.lag_target = to;
    b.new_epoch();
}

// Countdowns held by devices count from `base`, while interrupt sources and panel times are
// absolute cycles compared with `now`. With devices settled at 1000 and the processor at 1500, a
// timer 800 cycles away falls due at 1800, not 2300.
uint64_t event_cap_base_at(const Board& b, uint64_t cursor, uint64_t limit, uint64_t base, uint64_t now) {
    uint64_t r = limit;
    if (auto t = b.sh7750.cycles_to_timer_event()) r = std::min(base + *t, limit);
    for (const IrlSource& s : b.irl_sources)
        if (s.period != 0) r = std::min(r, irl_next_after(s, now));
    r = std::min(r, plus(base, min_countdown(b.sh7750.dmac)));
    if (auto t = b.uart.cycles_to_event()) r = std::min(r, base + *t);
    if (b.sh7750.scif_tx_log.size() > cursor || b.panel.touch.release_pending) {
        r = std::min(r, next_block(now));
    } else {
        if (b.panel.touch.pressed) r = std::min(r, next_block(std::max(b.panel.touch.next_report, now)));
        if (!b.panel.timed_queue.empty())
            r = std::min(r, next_block(std::max(b.panel.timed_queue.front().first, now)));
    }
    return r;
}

uint64_t event_cap_miss(Board& b, uint64_t cursor, uint64_t now) {
    uint64_t r = event_cap_base_at(b, cursor, NO_EVENT, b.lazy ? b.settled : now, now);
    const Dmac& dmac = b.sh7750.dmac;
    auto dsp_transfer = [&](unsigned n) {
        return (dmac.channels[n].chcr & 0xF03) == dmac::CHCR_DE && dmac.channels[n].dmatcr != 0;
    };
    // A frame bounds the run just when a DSP channel could move data at it. Other frames are made
    // up later by the loop in run_audio_frames.
    if (b.audio_enabled && (dmac.dmaor & dmac::DMAOR_DME) && dmac.enabled && b.model == Model::Nq &&
        (dsp_transfer(0) || dsp_transfer(1)))
        r = std::min(r, frame_due(b.dsp.frames + 1));
    if (b.lazy) {
        b.event_cap = r;
        b.event_cap_epoch = b.epoch;
    }
    return r;
}

// ---- interrupts

PendingInterrupt Board::pending_miss() {
    PendingInterrupt result;
    if (auto on_chip = sh7750.pending()) result = {true, on_chip->priority, on_chip->code};
    const bool uart_line = uart.interrupt();
    const bool any_source =
        std::any_of(irl_sources.begin(), irl_sources.end(), [](const IrlSource& s) { return s.pending; });
    if (uart_line || any_source) {
        const bool independent = sh7750.has_cell(sh7750::ICR) && (sh7750.cell(sh7750::ICR) & 0x80);
        const uint32_t iprd = sh7750.cell(sh7750::IPRD);
        PendingInterrupt external;
        for (const IrlSource& s : irl_sources) {
            if (!s.pending || s.level < 1 || s.level > 15) continue;
            uint32_t code = irl_code(s.level);
            uint8_t priority = s.level;
            if (independent) {
                int pin = code == 0x240 ? 3 : code == 0x2A0 ? 2 : code == 0x300 ? 1 : code == 0x360 ? 0 : -1;
                if (pin >= 0) {
                    // Pin n takes the nibble at bit 4n: with IPRD 0x4321, code 0x240 (pin 3) gets
                    // priority 4 and code 0x360 (pin 0) gets 1. Priority 0 masks the source.
                    priority = uint8_t((iprd >> (4 * pin)) & 0xF);
                    if (priority == 0) continue;
                }
            }
            if (!external.present || priority > external.priority) external = {true, priority, code};
        }
        if (uart_line) {
            uint8_t priority = independent ? uint8_t((iprd >> 4) & 0xF) : 7;
            if (priority != 0 && (!external.present || priority > external.priority))
                external = {true, priority, 0x300};
        }
        // The comparison is strict, so a tie goes to the on-chip request. Likewise the first of
        // several equal sources stays ahead of later ones and of the UART.
        if (external.present && (!result.present || external.priority > result.priority)) result = external;
    }
    if (lazy) {
        pending_cache = result;
        pending_epoch = epoch;
    }
    return result;
}

// Clears the first pending source with this code and leaves the others, so two sources on one
// level take two acknowledgements. The UART line is not touched here.
void Board::acknowledge_interrupt(uint32_t code) {
    new_epoch();
    interrupt_acks[code] += 1;
    for (IrlSource& s : irl_sources) {
        if (s.pending && irl_code(s.level) == code) {
            s.pending = false;
            s.acknowledged += 1;
            break;
        }
    }
}

// ---- audio frames and DMA

uint8_t Board::dsp_channels() const {
    if (model != Model::Nq || !audio_enabled) return 0;
    uint8_t x = 0;
    for (unsigned n = 0; n < 2; ++n)
        if (dmac::resource_select(sh7750.dmac.channels[n].chcr) == 0) x |= uint8_t(1u << n);
    return x;
}

void Board::run_audio_frames(uint64_t until) {
    if (!audio_enabled || frame_due(dsp.frames + 1) > until) return;
    const uint64_t start = dsp::FrameClock::ticks();
    const uint64_t frames0 = dsp.frames;
    Dmac& dmac = sh7750.dmac;
    auto dsp_channel = [&](unsigned n) {
        return model == Model::Nq && dmac::resource_select(dmac.channels[n].chcr) == 0;
    };
    auto move_unit = [&](unsigned n) {
        DmaJob job = dmac.unit_job(n);
        copy_units(job);
        dmac.finish_unit(job);
    };
    while (frame_due(dsp.frames + 1) <= until) {
        dsp::FrameOutput out = dsp.frame_program();
        // This comes before frame_inputs so that the unit moved here can supply this frame's
        // words. Words left in the ring are counted and dropped first, whether or not the channel
        // is ready.
        if (dsp_channel(1)) {
            dsp.discarded_words += dsp.input.size();
            dsp.input.clear();
            if (dmac.unit_ready(1)) move_unit(1);
        }
        // This call raises dsp.frames, which lets the loop end, also on the `continue` path below.
        dsp.frame_inputs();
        const bool output_channel = dsp_channel(0);
        if (output_channel) {
            dsp.discarded_words += dsp.output.size();
            dsp.output.clear();
        }
        std::array<int32_t, 8> first, last;
        std::copy(out.begin(), out.begin() + 8, first.begin());
        std::copy(out.begin() + 8, out.end(), last.begin());
        // The frame's words would land in the emptied ring and be dropped
        // again at once: they never go in.
        if (output_channel && !dmac.unit_ready(0)) {
            dsp.frame_outputs_dropped(first);
            dsp.unserviced_frames += 1;
            continue;
        }
        dsp.frame_outputs(first, last);
        if (output_channel) move_unit(0);
    }
    dsp.dsp_time += dsp.clock.add(dsp::FrameClock::ticks() - start, dsp.frames - frames0);
}

namespace {

uint32_t physical(uint32_t address) { return address < ONCHIP_BASE ? address & 0x1FFFFFFF : address; }
bool in_area1(uint32_t address) {
    return address < ONCHIP_BASE ? (address & 0x1C000000) == 0x04000000
                                 : (address & 0xFC000000) == 0x04000000;
}

}  // namespace

// Copies the whole job, then steps the live addresses past it and sets the count to 0. The byte
// total fits in 32 bits, as 0xFFFFFF units of 32 bytes stay below 2^29. With an end delay,
// step_countdowns sets TE later.
void Board::run_dma(const DmaJob& job) {
    copy_units(job);
    Dmac& dmac = sh7750.dmac;
    const uint64_t n = job.channel & 3;
    dmac::Channel& c = dmac.channels[n];
    const uint32_t bytes = job.count * job.unit_bytes;
    c.sar = dmac::step_address(c.sar, job.source_mode, bytes);
    c.dar = dmac::step_address(c.dar, job.destination_mode, bytes);
    c.dmatcr = 0;
    dmac.channel_stats[n].ends += 1;
    dmac.channel_stats[n].bytes += bytes;
    if (dmac.end_delay != 0)
        dmac.countdowns[n] = dmac.end_delay;
    else
        c.chcr |= dmac::CHCR_TE;
}

namespace {

// The end of the RAM buffer that holds the RAM address `a`.
uint64_t ram_end(uint32_t a, size_t area2_size) {
    return (a >> 26) == (SDRAM_BASE >> 26) ? uint64_t(SDRAM_BASE) + SDRAM_SIZE
                                           : uint64_t(AREA2_BASE) + area2_size;
}

}  // namespace

// The DMA skips the core's alignment checks, so an access may start in a RAM
// buffer and run past its end: the bytes outside the buffer read as 0 and
// writes to them are dropped.
uint32_t Board::copy_read(uint32_t a, uint32_t w) {
    if (const uint8_t* p = ram(a)) {
        const uint64_t end = ram_end(a, area2_ram.size());
        uint32_t v = 0;
        std::memcpy(&v, p, size_t(std::min<uint64_t>(w, end - a)));
        return v;
    }
    return read(a, uint8_t(w));
}

void Board::copy_write(uint32_t a, uint32_t w, uint32_t v) {
    if (ram(a)) {
        const uint64_t end = ram_end(a, area2_ram.size());
        if (uint64_t(a) + w > end) {
            for (uint32_t k = 0; uint64_t(a) + k < end; ++k) write8(a + k, uint8_t(v >> (8 * k)));
            return;
        }
    }
    if (w == 1)
        write8(a, uint8_t(v));
    else if (w == 2)
        write16(a, uint16_t(v));
    else
        write32(a, v);
}

void Board::copy_units(const DmaJob& job) {
    // Units wider than four bytes are split into four-byte accesses, so three units of 32 bytes
    // make 24. In mode 2 the addresses run downwards within a unit too.
    const uint32_t w = std::min<uint32_t>(job.unit_bytes, 4);
    const uint64_t accesses = uint64_t(job.unit_bytes / w) * job.count;
    const bool to_area1 = in_area1(job.destination);
    if (to_area1) fifo_dma_jobs += 1;
    for (uint64_t i = 0; i < accesses; ++i) {
        const uint32_t offset = uint32_t(i * w);
        const uint32_t src = physical(dmac::step_address(job.source, job.source_mode, offset));
        const uint32_t dst = physical(dmac::step_address(job.destination, job.destination_mode, offset));
        const uint32_t v = copy_read(src, w);
        copy_write(dst, w, v);
        if (to_area1 && (dst & 0xFC000000) == 0x04000000) {
            for (uint32_t k = 0; k < w && fifo_capture.size() < fifo_capture_limit; ++k)
                fifo_capture.push_back(uint8_t(v >> (8 * k)));
        }
    }
}

// True when the unit stays wholly in RAM and does not collide with the footprint: it must not
// touch written ranges, and a write must not touch read ranges either. Unlike copy_read, it
// refuses an access that runs past the end of RAM. unit_bytes must not be 0.
bool Board::quiet_unit(uint32_t unit_bytes, uint32_t address, uint8_t mode, bool is_write,
                       const Footprint& fp) const {
    const uint32_t w = std::min<uint32_t>(unit_bytes, 4);
    auto overlaps = [](const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint64_t lo, uint64_t hi) {
        for (auto [start, end] : ranges)
            if (lo < end && start < hi) return true;
        return false;
    };
    for (uint32_t i = 0; i < unit_bytes / w; ++i) {
        const uint32_t a = physical(dmac::step_address(address, mode, i * w));
        const bool in_sdram = a >= SDRAM_BASE && uint64_t(a) + w <= uint64_t(SDRAM_BASE) + SDRAM_SIZE;
        const bool in_area2 = a >= AREA2_BASE && uint64_t(a) + w <= uint64_t(AREA2_BASE) + area2_ram.size();
        if (!in_sdram && !in_area2) return false;
        if (overlaps(fp.writes, a, uint64_t(a) + w)) return false;
        if (is_write && overlaps(fp.reads, a, uint64_t(a) + w)) return false;
    }
    return true;
}

}  // namespace machine
