#pragma once
// The machine record's saved form: the processor, the board and the run loop's
// counters, each field in its saved order, in the compact record encoding. The
// devices' own records have their visitors beside their state; this header
// holds the top levels and the board's small records.
//
// The DSP device is not part of the machine record: the payload carries it
// right after the record (see snapshot.h).
#include <cstdint>
#include <span>

#include "kwo/record.h"
#include "machine/machine.h"

namespace machine {

template <class V>
void fields(V& v, AccessStat& s) {
    v(s.reads, s.writes, s.pc, s.last);
}

template <class V>
void fields(V& v, IrlSource& s) {
    v(s.level, s.period, s.phase, s.pending, s.fired, s.acknowledged, s.coalesced);
}

template <class V>
void fields(V& v, NandStats& s) {
    v(s.commands, s.recent_commands, s.bytes_read, s.bytes_written, s.recent_latches);
}

namespace saved {

// An emulated RAM: its length, then its bytes as one block. The length read
// must be the one the model gives that RAM; the storage is allocated only then.
template <class V>
void ram(V& v, RamBytes& bytes, uint64_t expected, const char* expectation) {
    uint64_t n = bytes.size();
    v.count(n);
    if constexpr (!V::writing) {
        if (!v.ok()) return;
        v.check(n == expected, n, expectation);
        if (!v.ok()) return;
        bytes = RamBytes(n);
    }
    v.raw(std::span<uint8_t>(bytes.data(), bytes.size()));
}

template <class V>
void cpu(V& v, sh4::Cpu& c) {
    v(c.r, c.r_bank, c.sr, c.gbr, c.vbr, c.ssr, c.spc, c.sgr, c.dbr, c.mach, c.macl, c.pr, c.pc, c.fpscr,
      c.fpul, c.fr);
    sh4::cpu::Ccn& n = c.ccn;
    v(n.pteh, n.ptel, n.ttb, n.tea, n.mmucr, n.basra, n.basrb, n.ccr, n.tra, n.expevt, n.intevt, n.ptea,
      n.qacr0, n.qacr1);
    v(c.cur_pc, c.in_delay_slot, c.sleeping, c.sq, c.mmu_warned, c.instructions);
}

template <class V>
void board(V& v, Board& b) {
    v.enumeration(b.model, 2);
    v(b.flash);
    ram(v, b.sdram, SDRAM_SIZE, "an SDRAM of 67108864 bytes");
    const bool nq = b.model == Model::Nq;
    ram(v, b.area2_ram, nq ? AREA2_SIZE : 0,
        nq ? "an area-2 RAM of 67108864 bytes on the NQ edition" : "no area-2 RAM on the base model");
    v(b.sh7750, b.latch, b.access_stats, b.trace_io, b.trace_pc, b.interrupt_acks, b.video, b.panel, b.nand);
    // Only the NQ edition has a NAND disk.
    v.check(nq || !b.nand, uint64_t(b.nand.has_value()), "no NAND disk on the base model");
    v(b.nand_latch, b.nand_stats, b.uart, b.irl_sources, b.fifo_capture, b.fifo_capture_limit, b.fifo_dma_jobs);
}

template <class V>
void machine(V& v, Machine& m) {
    cpu(v, m.cpu);
    board(v, m.board);
    v(m.instructions, m.cycles, m.panel_cursor);
}

}  // namespace saved
}  // namespace machine
