/*
 * Builds machines for comparison runs, puts instruction words into their SDRAM and reports how two
 * of them differ. A caller sets up both machines alike, runs them and passes them to
 * machine_differences, which starts from the text of cpu_differences and adds counters and memory.
 * An empty string means that no difference was found, so a test can compare the result with "" and
 * print it on failure.
 */
#pragma once
// Two identical machines, one compiling and one interpreting, run from the
// same state and compared field by field.

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "jit/lib.h"
#include "machine/machine.h"
#include "sh4/disasm.h"

namespace jit_test {

inline constexpr std::uint32_t CODE_AT = 0x8C001000;  // P1, physical 0x0C001000

inline std::unique_ptr<machine::Machine> quiet_machine() {
    auto m = std::make_unique<machine::Machine>(std::vector<std::uint8_t>(0x10000, 0xFF), machine::Model::Base,
                                                std::nullopt);
    m->board.trace_io = false;
    m->board.audio_enabled = false;
    return m;
}

// Writes the low byte first, straight into the SDRAM image. The address must map into SDRAM,
// because the offset is used without a range check.
inline void poke16(machine::Machine& m, std::uint32_t address, std::uint16_t v) {
    std::uint8_t* p = m.board.sdram.data() + ((address & 0x1FFFFFFF) - machine::SDRAM_BASE);
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}

// The fields that differ, as text ("" when none).
inline std::string cpu_differences(const sh4::Cpu& a, const sh4::Cpu& b) {
    std::string out;
    const auto field = [&](const char* name, std::uint64_t x, std::uint64_t y) {
        // Values print in hex as first/second, so r3 holding 16 and 17 gives " r3 10/11".
        if (x != y) out += kwo::strfmt(" %s %llx/%llx", name, (unsigned long long)x, (unsigned long long)y);
    };
    for (unsigned i = 0; i < 16; ++i) field(kwo::strfmt("r%u", i).c_str(), a.r[i], b.r[i]);
    for (unsigned i = 0; i < 8; ++i) field(kwo::strfmt("rbank%u", i).c_str(), a.r_bank[i], b.r_bank[i]);
    for (unsigned i = 0; i < 32; ++i) field(kwo::strfmt("fr%u", i).c_str(), a.fr[i], b.fr[i]);
    field("sr", a.sr, b.sr);
    field("gbr", a.gbr, b.gbr);
    field("vbr", a.vbr, b.vbr);
    field("ssr", a.ssr, b.ssr);
    field("spc", a.spc, b.spc);
    field("sgr", a.sgr, b.sgr);
    field("dbr", a.dbr, b.dbr);
    field("mach", a.mach, b.mach);
    field("macl", a.macl, b.macl);
    field("pr", a.pr, b.pr);
    field("pc", a.pc, b.pc);
    field("fpscr", a.fpscr, b.fpscr);
    field("fpul", a.fpul, b.fpul);
    field("cur_pc", a.cur_pc, b.cur_pc);
    field("in_delay_slot", a.in_delay_slot, b.in_delay_slot);
    field("instructions", a.instructions, b.instructions);
    field("sleeping", a.sleeping, b.sleeping);
    field("expevt", a.ccn.expevt, b.ccn.expevt);
    field("tea", a.ccn.tea, b.ccn.tea);
    field("tra", a.ccn.tra, b.ccn.tra);
    // Catches state that no field above names; it is asked only when all of those agree.
    if (out.empty() && !sh4::Cpu::same_architectural_state(a, b)) out = " (other state)";
    return out;
}

// The machines' differences after a run: processor, counters, SDRAM.
inline std::string machine_differences(const machine::Machine& a, const machine::Machine& b, bool sdram) {
    std::string out = cpu_differences(a.cpu, b.cpu);
    if (a.cycles != b.cycles) out += kwo::strfmt(" cycles %llu/%llu", (unsigned long long)a.cycles,
                                                 (unsigned long long)b.cycles);
    // This counter belongs to the machine and prints in decimal; the processor's own, under the
    // same label, prints in hex.
    if (a.instructions != b.instructions)
        out += kwo::strfmt(" instructions %llu/%llu", (unsigned long long)a.instructions,
                           (unsigned long long)b.instructions);
    // Both images must have the same size, since the length comes from a. The byte loop runs only
    // after a mismatch and reports the first differing physical address.
    if (sdram && std::memcmp(a.board.sdram.data(), b.board.sdram.data(), a.board.sdram.size()) != 0) {
        for (std::size_t i = 0; i < a.board.sdram.size(); ++i)
            if (a.board.sdram.data()[i] != b.board.sdram.data()[i]) {
                out += kwo::strfmt(" sdram at %08zx", i + machine::SDRAM_BASE);
                break;
            }
    }
    return out;
}

}  // namespace jit_test
