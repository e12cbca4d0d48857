/*
 * Runs one instruction and enters interrupts. exec_one fetches through the bus, maps the opcode to
 * an operation number and picks the integer, control or floating-point handler by range. It does
 * not move pc itself; the caller does, from the returned Outcome.
 */
#pragma once
// The instruction step and interrupt entry.
#include "sh4/cpu.h"

namespace sh4::cpu {

template <Bus B>
inline Outcome Cpu::exec_one(B& bus, uint32_t pc, bool slot) {
    if (pc & 1) [[unlikely]]
        return std::unexpected(Exception::read_error(pc));
    // The fetch reads the physical address straight from the bus.
    const uint16_t opcode = bus.read16(pc & 0x1FFFFFFE);
    const uint8_t op = decode::TABLE[opcode];
    if (slot && (decode::OP_FLAGS[op] & decode::SLOT_ILLEGAL)) [[unlikely]]
        return std::unexpected(Exception{ExceptionKind::SlotIllegal, 0});
    // Set after the two checks above, so a misaligned pc or an illegal slot instruction leaves
    // these fields and the count untouched.
    cur_pc = pc;
    in_delay_slot = slot;
    ++instructions;
    if (op < decode::FIRST_CONTROL) [[likely]]
        return exec_int(bus, static_cast<decode::Op>(op), opcode);
    if (op < decode::FIRST_FPU) {
        if ((decode::OP_FLAGS[op] & decode::PRIVILEGED) && !(sr & SR_MD))
            return std::unexpected(Exception::illegal(slot));
        return exec_ctrl(bus, static_cast<decode::Op>(op), opcode);
    }
    if (op < decode::ILLEGAL) {
        if (sr & SR_FD) return std::unexpected(Exception::fpu_disabled(slot));
        return exec_fpu(*this, bus, static_cast<decode::Op>(op), opcode);
    }
    return std::unexpected(Exception::illegal(slot));
}

template <Bus B>
void Cpu::accept_interrupt(B& bus, uint32_t code) {
    ccn.intevt = code;
    ssr = sr;
    spc = pc;
    sgr = r[15];
    // Must test the old sr: the next line sets MD and RB, after which the swap would never happen.
    if ((sr & (SR_MD | SR_RB)) != (SR_MD | SR_RB)) swap_banks();
    sr = (sr & SR_KEPT_ON_ENTRY) | SR_MD | SR_RB | SR_BL;
    pc = vbr + 0x600;
    sleeping = false;
    bus.acknowledge_interrupt(code);
}

}  // namespace sh4::cpu
