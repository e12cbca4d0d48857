#pragma once
// A guided generator of valid SH-4 instruction streams for comparing compiled
// code with the interpreter: it favours the operations compiled code computes
// inline, delay slots, FRCHG/FSCHG and LDS to FPSCR, memory operands aimed at
// RAM, the code's own page and devices, branch targets inside the stream and
// random modes. Counts of inline steps per (operation, mode) steer it to the
// least covered pairs.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "jit/discover.h"
#include "jit/inline.h"
#include "machine/tests/jit/lockstep.h"
#include "sh4/disasm.h"

namespace jit_test {

inline constexpr std::uint32_t STREAM_AT = 0x8C004000;
inline constexpr std::uint32_t STREAM_VBR = 0x8C008000;
inline constexpr std::uint64_t STREAM_CYCLES = 3000;

struct Stream {
    std::vector<std::uint16_t> words;
    sh4::Cpu start;
};

// How often each (operation, key) pair was generated as an inline step.
struct Coverage {
    std::vector<std::uint32_t> counts = std::vector<std::uint32_t>(sh4::decode::OP_COUNT * 128, 0);
    std::uint32_t& at(sh4::decode::Op op, sh4_jit::Key k) { return counts[std::size_t(op) * 128 + (k & 127)]; }
};

// A random source: a seeded engine, or the bytes of a fuzz input.
using Source = std::function<std::uint32_t()>;

inline const std::vector<std::vector<std::uint16_t>>& opcodes_of_ops() {
    static const std::vector<std::vector<std::uint16_t>> by = [] {
        std::vector<std::vector<std::uint16_t>> v(sh4::decode::OP_COUNT);
        for (std::uint32_t op = 0; op < 0x10000; ++op) v[sh4::decode::TABLE[op]].push_back(std::uint16_t(op));
        return v;
    }();
    return by;
}

inline std::uint32_t stream_target(std::uint32_t pick, std::uint32_t small) {
    switch (pick % 6) {
        case 0: case 1: return 0x8C200000 + small * 4;       // RAM, aligned
        case 2: return 0x0C200001 + small;                   // RAM, misaligned, P0
        case 3: return STREAM_AT + 0x200 + small * 4;        // the code's page
        case 4: return 0xB1000000 + (small & 7);             // a device
        default: return 0xFFD80000 + (small & 0x3C);         // on chip
    }
}

inline Stream generate(const Source& next, Coverage* coverage, std::size_t length = 24) {
    using sh4::decode::Op;
    const auto& by = opcodes_of_ops();
    Stream s;
    sh4::Cpu& c = s.start;
    const std::uint32_t mode = next();
    c.sr = 0x000000F0 | (mode & 1 ? sh4::cpu::SR_MD : 0) | (mode & 2 ? sh4::cpu::SR_RB : 0) |
           (mode & 4 ? sh4::cpu::SR_FD : 0) | (next() & 0x303);
    if (!(c.sr & sh4::cpu::SR_MD)) c.sr &= ~sh4::cpu::SR_RB;
    c.fpscr = (mode & 8 ? sh4::cpu::FPSCR_PR : 0) | (mode & 16 ? sh4::cpu::FPSCR_SZ : 0) |
              (mode & 32 ? sh4::cpu::FPSCR_FR : 0) | (mode & 64 ? sh4::cpu::FPSCR_DN : 0);
    const std::uint32_t aim = next();
    for (unsigned i = 0; i < 16; ++i) c.r[i] = i == 0 ? next() % 64 : stream_target(aim + (next() % 3), next() % 64);
    for (auto& r : c.r_bank) r = next();
    for (auto& f : c.fr) f = next() % 4 ? 0x3F800000 ^ (next() & 0x807FFFFF) : next();
    c.gbr = stream_target(aim, next() % 64);
    c.vbr = STREAM_VBR;
    c.pr = STREAM_AT + 2 * (next() % length);
    c.fpul = next();
    c.pc = STREAM_AT;
    sh4_jit::Key key = sh4_jit::key_of(c.sr, c.fpscr);
    while (s.words.size() < length) {
        // Mostly the least covered of a few candidate inline operations.
        Op op = Op(next() % sh4::decode::OP_COUNT);
        const std::uint32_t kind = next() % 16;
        if (kind < 10 && coverage) {
            Op best = op;
            std::uint32_t best_count = UINT32_MAX;
            for (int k = 0; k < 6; ++k) {
                const Op cand = Op(next() % sh4::decode::OP_COUNT);
                if (!sh4_jit::inlining::supported(cand, sh4_jit::inlining::StepMode::from_key(key))) continue;
                if (coverage->at(cand, key) < best_count) best = cand, best_count = coverage->at(cand, key);
            }
            op = best;
        } else if (kind == 10) {
            op = next() % 2 ? Op::Frchg : Op::Fschg;
        } else if (kind == 11) {
            op = Op::LdsFpscr;
        }
        if (by[std::size_t(op)].empty() || op == Op::Sleep || op == Op::Ldtlb) continue;
        std::uint16_t w = by[std::size_t(op)][next() % by[std::size_t(op)].size()];
        if (op == Op::LdsFpscr) w = 0x406A | std::uint16_t((next() % 16) << 8);
        const std::uint32_t at = STREAM_AT + 2 * std::uint32_t(s.words.size());
        // Branches go to a step inside the stream.
        const auto inside = [&](unsigned bits) {
            const std::uint32_t to = STREAM_AT + 2 * (next() % length);
            const std::int32_t d = (std::int32_t(to) - std::int32_t(at + 4)) / 2;
            return std::uint16_t(d & ((1 << bits) - 1));
        };
        if (op == Op::Bf || op == Op::Bt || op == Op::BfS || op == Op::BtS) w = (w & 0xFF00) | inside(8);
        if (op == Op::Bra || op == Op::Bsr) w = (w & 0xF000) | inside(12);
        if (sh4_jit::inlining::supported(op, sh4_jit::inlining::StepMode::from_key(key)) && coverage)
            ++coverage->at(op, key);
        s.words.push_back(w);
        if (sh4_jit::discover::is_delayed(op) && s.words.size() < length) {
            // A slot that is legal there, often one that touches memory.
            Op slot;
            do slot = Op(next() % sh4::decode::OP_COUNT);
            while (sh4_jit::discover::is_branch(slot) || by[std::size_t(slot)].empty() || slot == Op::Trapa ||
                   slot == Op::Sleep || slot == Op::Mova || slot == Op::MovWPc || slot == Op::MovLPc);
            s.words.push_back(by[std::size_t(slot)][next() % by[std::size_t(slot)].size()]);
        }
        if (!(key & sh4_jit::KEY_FD)) {
            if (op == Op::Frchg) key ^= sh4_jit::KEY_FR;
            if (op == Op::Fschg) key ^= sh4_jit::KEY_SZ;
        }
    }
    s.words.push_back(0xAFFE);  // bra to itself
    s.words.push_back(0x0009);
    return s;
}

inline std::string stream_listing(const Stream& s) {
    std::string out;
    for (std::size_t i = 0; i < s.words.size(); ++i) {
        const std::uint32_t a = STREAM_AT + 2 * std::uint32_t(i);
        out += kwo::strfmt("  %08x %04x %s\n", a, s.words[i], sh4::disasm::disassemble(s.words[i], a).c_str());
    }
    const sh4::Cpu& c = s.start;
    out += kwo::strfmt("  sr %08x fpscr %08x gbr %08x pr %08x fpul %08x\n", c.sr, c.fpscr, c.gbr, c.pr, c.fpul);
    for (unsigned i = 0; i < 16; ++i) out += kwo::strfmt("%s r%u %08x", i % 8 ? "" : "  ", i, c.r[i]) + (i % 8 == 7 ? "\n" : "");
    return out;
}

// Runs the stream on a compiling and an interpreting machine to the same
// cycle; the differences ("" when none).
struct StreamPair {
    std::unique_ptr<machine::Machine> comp = quiet_machine();
    std::unique_ptr<machine::Machine> interp = quiet_machine();
    std::vector<std::uint8_t> pristine;

    StreamPair() { (void)comp->enable_jit(); }

    std::string run(const Stream& s) {
        comp->jit->clear();
        for (auto* m : {comp.get(), interp.get()}) {
            m->cpu = s.start;
            m->cycles = m->instructions = 0;
            std::uint8_t* ram = m->board.sdram.data();
            std::fill(ram + 0x4000, ram + 0x9000, 0);
            std::fill(ram + 0x200000, ram + 0x200200, 0x5A);
            for (std::size_t i = 0; i < s.words.size(); ++i) poke16(*m, STREAM_AT + 2 * std::uint32_t(i), s.words[i]);
            // Every vector ends in a loop of its own.
            for (std::uint32_t v : {0x100u, 0x400u, 0x600u}) {
                poke16(*m, STREAM_VBR + v, 0xAFFE);
                poke16(*m, STREAM_VBR + v + 2, 0x0009);
            }
            m->board.written_code_pages.clear();
            m->run_cycles(STREAM_CYCLES);
        }
        std::string d = machine_differences(*comp, *interp, false);
        if (d.empty() && std::memcmp(comp->board.sdram.data() + 0x200000, interp->board.sdram.data() + 0x200000, 0x200) != 0)
            d = " ram differs";
        if (d.empty() && std::memcmp(comp->board.sdram.data() + 0x4000, interp->board.sdram.data() + 0x4000, 0x5000) != 0)
            d = " code page differs";
        return d;
    }
};

}  // namespace jit_test
