#pragma once
// Shared helpers of the core's tests: a poisoned CPU in privileged mode, named
// fields for tables of cases, and a readable dump for failure messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "sh4/cpu.h"
#include "sh4/test_bus.h"

namespace sh4::testing {

inline constexpr uint32_t CODE = 0x8C001000;  // where a case's code starts
inline constexpr uint32_t DATA = 0x8C010000;  // a scratch data area

// Fields a case may set or expect: R0-R15 by number, then these.
enum Field : int { T = 16, S, Q, M, MACH, MACL, GBR, PR, SR, VBR, SSR, SPC };

struct Set {
    int field;
    uint32_t value;
};

inline void apply(Cpu& c, const Set& s) {
    auto bit = [&](uint32_t mask) { c.sr = (c.sr & ~mask) | (s.value ? mask : 0); };
    if (s.field < 16) {
        c.r[s.field] = s.value;
        return;
    }
    switch (s.field) {
        case T:
            bit(cpu::SR_T);
            break;
        case S:
            bit(cpu::SR_S);
            break;
        case Q:
            bit(cpu::SR_Q);
            break;
        case M:
            bit(cpu::SR_M);
            break;
        case MACH:
            c.mach = s.value;
            break;
        case MACL:
            c.macl = s.value;
            break;
        case GBR:
            c.gbr = s.value;
            break;
        case PR:
            c.pr = s.value;
            break;
        case SR:
            c.sr = s.value;
            break;
        case VBR:
            c.vbr = s.value;
            break;
        case SSR:
            c.ssr = s.value;
            break;
        case SPC:
            c.spc = s.value;
            break;
        default:
            FAIL() << "unknown field " << s.field;
    }
}

// Privileged mode on bank 0 (MD = 1, RB = 0, BL = 0), every register poisoned.
inline Cpu poisoned_cpu() {
    Cpu c;
    c.set_sr(0x40000000);
    for (unsigned i = 0; i < 16; ++i) c.r[i] = 0xDEAD0000 + i;
    for (unsigned i = 0; i < 8; ++i) c.r_bank[i] = 0xBEEF0000 + i;
    c.gbr = 0x0BAD0001;
    c.mach = 0x0BAD0002;
    c.macl = 0x0BAD0003;
    c.pr = 0x0BAD0004;
    c.pc = CODE;
    return c;
}

inline std::string dump(const Cpu& c) {
    std::string s;
    for (unsigned i = 0; i < 16; ++i) s += kwo::strfmt("r%u=%08X ", i, c.r[i]);
    s += kwo::strfmt("\nsr=%08X gbr=%08X mach=%08X macl=%08X pr=%08X pc=%08X ssr=%08X spc=%08X", c.sr, c.gbr,
                     c.mach, c.macl, c.pr, c.pc, c.ssr, c.spc);
    return s;
}

// A 32-bit word of the RAM bus at a (virtual) address.
inline uint32_t word_at(RamBus& bus, uint32_t a) { return bus.read32(a & 0x1FFFFFFF); }
inline void put_word(RamBus& bus, uint32_t a, uint32_t v) { bus.write32(a & 0x1FFFFFFF, v); }

}  // namespace sh4::testing
