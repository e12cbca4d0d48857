#pragma once
// Code discovery: the straight-line trace of guest instructions that starts at
// an address, stays in its 4 KiB page, follows the fall-through of conditional
// branches and the targets of BRA and BSR, and ends where the mode may change,
// control leaves for a target known only at run time, or a stop is met.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "jit/key.h"
#include "sh4/decode.h"
#include "sh4/memory_map.h"

namespace sh4_jit::discover {

using sh4::decode::Op;

// One guest instruction of a unit; a delayed branch carries its slot.
struct StepInfo {
    std::uint32_t address = 0;
    std::uint16_t opcode = 0;
    std::uint16_t slot_opcode = 0;  // the delay-slot opcode, 0 without a slot
    bool has_slot = false;
    // For MOV.W and MOV.L @(disp,PC) whose data lies in RAM on the step's own
    // page: the value loaded (sign-extended). The page holds compiled code, so
    // a write to it ends compiled code and drops the entries built from it,
    // as a write to the instructions does.
    bool has_literal = false;
    std::uint32_t literal = 0;
    bool operator==(const StepInfo&) const = default;
};

// The most steps of one unit.
inline constexpr std::size_t MAX_STEPS = 64;

inline Op op_of(std::uint16_t opcode) { return sh4::decode::decode(opcode); }

constexpr bool in_range(Op op, Op first, Op last) {
    return static_cast<unsigned>(op) >= static_cast<unsigned>(first) &&
           static_cast<unsigned>(op) <= static_cast<unsigned>(last);
}

// BF through RTE.
constexpr bool is_branch(Op op) { return in_range(op, Op::Bf, Op::Rte); }
// Every instruction that needs the FPU: LDS to FPUL through FSCHG.
constexpr bool is_fpu(Op op) { return in_range(op, Op::LdsFpul, Op::Fschg); }
// The branches with a delay slot.
constexpr bool is_delayed(Op op) { return op == Op::BfS || op == Op::BtS || in_range(op, Op::Bra, Op::Rte); }
// Operations after which no compiled code of the same mode may follow: they
// write SR or FPSCR, sleep, trap, return from an exception or are illegal.
constexpr bool breaks_chain(Op op) {
    return op == Op::Rte || op == Op::Sleep || op == Op::Trapa || op == Op::LdcSr || op == Op::LdcLSr ||
           op == Op::LdsFpscr || op == Op::LdsLFpscr || op == Op::Illegal;
}
// Operations that end a unit when the walk does not continue past them.
constexpr bool ends_unit(Op op) { return is_branch(op) || breaks_chain(op); }

// Sign-extended branch displacements, in bytes, from address + 4.
constexpr std::uint32_t disp8(std::uint16_t opcode) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(opcode & 0xFF)) * 2);
}
constexpr std::uint32_t disp12(std::uint16_t opcode) {
    const std::int32_t d = static_cast<std::int32_t>(opcode & 0xFFF);
    return static_cast<std::uint32_t>((d >= 0x800 ? d - 0x1000 : d) * 2);
}
// Taken targets of BF, BF/S, BT, BT/S (disp8) and BRA, BSR (disp12).
constexpr std::uint32_t target8(std::uint32_t address, std::uint16_t opcode) {
    return address + 4 + disp8(opcode);
}
constexpr std::uint32_t target12(std::uint32_t address, std::uint16_t opcode) {
    return address + 4 + disp12(opcode);
}

// Where the walk goes after the step at `address`: (true, next) to continue
// the unit at next, (false, 0) to leave it to the end rules.
std::pair<bool, std::uint32_t> continuation(Op op, std::uint32_t address, std::uint16_t opcode,
                                            std::uint16_t slot_opcode, std::uint32_t page_base,
                                            bool fpu_disabled, std::span<const StepInfo> steps);

// ---- fetching (over any board with sdram, area2_ram and read)

using sh4::memory_map::AREA2_BASE;
using sh4::memory_map::FLASH_END;
using sh4::memory_map::PHYS_MASK;
using sh4::memory_map::SDRAM_BASE;
using sh4::memory_map::SDRAM_LAST;

template <class Image>
std::uint16_t image_word(const Image& image, std::size_t offset) {
    const std::uint8_t* p = image.data() + offset;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The word in one of the RAM images, read without side effects.
template <class Board>
std::optional<std::uint16_t> ram_word(const Board& board, std::uint32_t address) {
    const std::uint32_t p = address & PHYS_MASK;
    if (p >= SDRAM_BASE && p <= SDRAM_LAST) {
        if (std::size_t(p - SDRAM_BASE) + 1 >= board.sdram.size()) return std::nullopt;
        return image_word(board.sdram, p - SDRAM_BASE);
    }
    // Words are even-aligned and the images even-sized: a word that starts
    // inside an image ends inside it.
    if (p >= AREA2_BASE && std::size_t(p - AREA2_BASE) + 1 < board.area2_ram.size())
        return image_word(board.area2_ram, p - AREA2_BASE);
    return std::nullopt;
}

// An instruction word: from the RAM images, from flash through the board's
// read, nothing anywhere else.
template <class Board>
std::optional<std::uint16_t> fetch(Board& board, std::uint32_t address) {
    if (auto w = ram_word(board, address)) return w;
    const std::uint32_t p = address & PHYS_MASK;
    if (p < FLASH_END) return static_cast<std::uint16_t>(board.read(p, 2));
    return std::nullopt;
}

// A delay-slot word: from the RAM images, else always through the board.
template <class Board>
std::uint16_t fetch_slot(Board& board, std::uint32_t address) {
    if (auto w = ram_word(board, address)) return *w;
    return static_cast<std::uint16_t>(board.read(address & PHYS_MASK, 2));
}

// The data address of MOV.W or MOV.L @(disp,PC) at `address`.
constexpr std::uint32_t literal_address(Op op, std::uint32_t address, std::uint16_t opcode) {
    const std::uint32_t disp = opcode & 0xFF;
    return op == Op::MovWPc ? address + 4 + 2 * disp : (address & 0xFFFFFFFCu) + 4 + 4 * disp;
}

// The value MOV.W or MOV.L @(disp,PC) at `address` loads when its data lies
// in RAM on the same page, read without side effects; nothing otherwise.
template <class Board>
std::optional<std::uint32_t> literal_of(const Board& board, Op op, std::uint32_t address, std::uint16_t opcode) {
    if (op != Op::MovWPc && op != Op::MovLPc) return std::nullopt;
    const std::uint32_t at = literal_address(op, address, opcode);
    // P4 is no RAM, whatever its low bits name.
    if ((at >> 12) != (address >> 12) || at >= 0xE0000000u) return std::nullopt;
    const std::optional<std::uint16_t> low = ram_word(board, at);
    if (!low) return std::nullopt;
    if (op == Op::MovWPc) return std::uint32_t(std::int32_t(std::int16_t(*low)));
    const std::optional<std::uint16_t> high = ram_word(board, at + 2);
    if (!high) return std::nullopt;
    return std::uint32_t(*low) | std::uint32_t(*high) << 16;
}

inline bool contains(std::span<const std::uint32_t> stops, std::uint32_t address) {
    for (std::uint32_t s : stops)
        if (s == address) return true;
    return false;
}

// The unit's steps from `start` in mode `key`; empty when nothing can be
// compiled there (an odd start, an unfetchable word, a slot on the next page).
template <class Board>
std::vector<StepInfo> discover_with_stops(Board& board, std::uint32_t start, Key key,
                                          std::span<const std::uint32_t> stops) {
    std::vector<StepInfo> steps;
    if (start & 1) return steps;
    const std::uint32_t page_base = start & 0xFFFFF000u;
    const bool fpu_disabled = (key & KEY_FD) != 0;
    std::uint32_t a = start;
    for (;;) {
        if (!steps.empty() && contains(stops, a)) break;
        const std::optional<std::uint16_t> opcode = fetch(board, a);
        if (!opcode) break;
        const Op op = op_of(*opcode);
        StepInfo step{a, *opcode, 0, false};
        if (const std::optional<std::uint32_t> literal = literal_of(board, op, a, *opcode)) {
            step.has_literal = true;
            step.literal = *literal;
        }
        if (is_delayed(op)) {
            if (a + 2 - page_base > 4095) break;
            step.slot_opcode = fetch_slot(board, a + 2);
            step.has_slot = true;
        }
        steps.push_back(step);
        std::uint32_t next;
        const auto [go, target] =
            continuation(op, a, step.opcode, step.slot_opcode, page_base, fpu_disabled, steps);
        if (go) {
            next = target;
            if (contains(stops, next)) break;
        } else {
            if (ends_unit(op)) break;
            if (fpu_disabled && is_fpu(op)) break;
            next = a + 2;
        }
        if (steps.size() == MAX_STEPS || next - page_base >= 4096) break;
        a = next;
    }
    return steps;
}

}  // namespace sh4_jit::discover
