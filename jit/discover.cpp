#include "jit/discover.h"

namespace sh4_jit::discover {

namespace {

// A delay-slot instruction after which a followed BRA or BSR could not go on
// in the same unit: it branches, changes the mode, sleeps, traps, is illegal,
// or raises because the FPU is disabled.
bool slot_stops_follow(Op slot, bool fpu_disabled) {
    if (is_branch(slot) || breaks_chain(slot) || slot == Op::Frchg || slot == Op::Fschg) return true;
    return fpu_disabled && is_fpu(slot);
}

}  // namespace

std::pair<bool, std::uint32_t> continuation(Op op, std::uint32_t address, std::uint16_t opcode,
                                            std::uint16_t slot_opcode, std::uint32_t page_base,
                                            bool fpu_disabled, std::span<const StepInfo> steps) {
    switch (op) {
        case Op::Bf:
        case Op::Bt:
            return {true, address + 2};
        case Op::BfS:
        case Op::BtS: {
            // Not taken, a delayed one runs its slot as the next instruction.
            // Taken, a slot that writes SR or FPSCR or switches the FPU bank
            // or transfer size leaves for its target in another mode than
            // the branch's, which a leave inside the unit cannot follow: such
            // a branch ends the unit.
            const Op slot = op_of(slot_opcode);
            if (breaks_chain(slot) || slot == Op::Frchg || slot == Op::Fschg) return {false, 0};
            return {true, address + 2};
        }
        case Op::Bra:
        case Op::Bsr: {
            if (slot_stops_follow(op_of(slot_opcode), fpu_disabled)) return {false, 0};
            const std::uint32_t target = target12(address, opcode);
            if ((target & 0xFFFFF000u) != page_base) return {false, 0};
            for (const StepInfo& s : steps)
                if (s.address == target) return {false, 0};
            return {true, target};
        }
        default:
            return {false, 0};
    }
}

}  // namespace sh4_jit::discover
