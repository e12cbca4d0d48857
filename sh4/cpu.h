#pragma once
// The SH-4 processor state, the bus it reaches memory through, and the value
// types every execution routine returns.
//
// Include this one header: it pulls in the memory access paths, the integer
// and control executors, the floating-point seam and the instruction step,
// all templates over the bus type.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <type_traits>

#include "sh4/decode.h"

namespace sh4 {

// What the core needs of the board. Every access succeeds; the core has done
// the alignment check and the address translation before it calls.
template <class B>
concept Bus = requires(B& bus, uint32_t a, uint8_t v8, uint16_t v16, uint32_t v32, bool is_write) {
    { bus.read8(a) } -> std::same_as<uint8_t>;
    { bus.read16(a) } -> std::same_as<uint16_t>;
    { bus.read32(a) } -> std::same_as<uint32_t>;
    { bus.write8(a, v8) } -> std::same_as<void>;
    { bus.write16(a, v16) } -> std::same_as<void>;
    { bus.write32(a, v32) } -> std::same_as<void>;
    { bus.acknowledge_interrupt(v32) } -> std::same_as<void>;
    { bus.mark_code_page(a) } -> std::same_as<void>;
    { bus.is_plain_memory(a, is_write) } -> std::same_as<bool>;
};

enum class ExceptionKind : uint8_t {
    Trap = 0,  // payload: the 8-bit immediate
    GeneralIllegal = 1,
    SlotIllegal = 2,
    FpuDisabled = 3,
    SlotFpuDisabled = 4,
    ReadAddressError = 5,   // payload: the address
    WriteAddressError = 6,  // payload: the address
};

// A guest fault raised by one instruction; the caller enters it with Cpu::raise.
struct Exception {
    ExceptionKind kind;
    uint32_t payload = 0;

    static constexpr Exception trap(uint8_t imm) { return {ExceptionKind::Trap, imm}; }
    static constexpr Exception read_error(uint32_t a) { return {ExceptionKind::ReadAddressError, a}; }
    static constexpr Exception write_error(uint32_t a) { return {ExceptionKind::WriteAddressError, a}; }
    // GeneralIllegal, or SlotIllegal in a delay slot.
    static constexpr Exception illegal(bool slot) {
        return {slot ? ExceptionKind::SlotIllegal : ExceptionKind::GeneralIllegal, 0};
    }
    // FpuDisabled, or SlotFpuDisabled in a delay slot.
    static constexpr Exception fpu_disabled(bool slot) {
        return {slot ? ExceptionKind::SlotFpuDisabled : ExceptionKind::FpuDisabled, 0};
    }
    constexpr bool operator==(const Exception&) const = default;
};

// What the caller of the step does after an instruction that raised nothing.
struct Flow {
    enum class Kind : uint8_t {
        Next,     // continue at the instruction's address + 2
        Branch,   // continue at target
        Delayed,  // run the instruction at address + 2 as a delay slot, then go to target
    };
    Kind kind = Kind::Next;
    uint32_t target = 0;

    static constexpr Flow next() { return {Kind::Next, 0}; }
    static constexpr Flow branch(uint32_t t) { return {Kind::Branch, t}; }
    static constexpr Flow delayed(uint32_t t) { return {Kind::Delayed, t}; }
    constexpr bool operator==(const Flow&) const = default;
};

// An execution routine's result: a Flow, or the Exception it raised. It reads
// like std::expected<Flow, Exception> (bool test, ->, *, error(), built from
// a Flow or from std::unexpected(exception)) but packs into eight bytes, so
// that it comes back in one register instead of through memory.
class Outcome {
  public:
    constexpr Outcome(Flow f) : value_(f.target), flow_(f.kind), error_(NO_ERROR) {}
    constexpr Outcome(std::unexpected<Exception> e)
        : value_(e.error().payload), flow_(Flow::Kind::Next), error_(static_cast<uint8_t>(e.error().kind)) {}

    constexpr bool has_value() const { return error_ == NO_ERROR; }
    constexpr explicit operator bool() const { return has_value(); }
    constexpr Flow operator*() const { return {flow_, value_}; }
    constexpr Flow value() const { return **this; }
    constexpr Exception error() const { return {static_cast<ExceptionKind>(error_), value_}; }

    // r->kind and r->target, as with std::expected.
    struct FlowRef {
        Flow flow;
        constexpr const Flow* operator->() const { return &flow; }
    };
    constexpr FlowRef operator->() const { return {**this}; }

  private:
    static constexpr uint8_t NO_ERROR = 0xFF;
    uint32_t value_;  // the target, or the exception's payload
    Flow::Kind flow_;
    uint8_t error_;  // an ExceptionKind, or NO_ERROR
};
static_assert(sizeof(Outcome) == 8);
// A memory read's result (the value or the address error) and a memory
// write's (nothing or the address error). Like Outcome they read like
// std::expected and fit in one register.
template <class T>
class Read {
  public:
    constexpr Read(T v) : bits_(v), error_(NO_ERROR) {}
    constexpr Read(std::unexpected<Exception> e)
        : bits_(e.error().payload), error_(static_cast<uint8_t>(e.error().kind)) {}

    constexpr bool has_value() const { return error_ == NO_ERROR; }
    constexpr explicit operator bool() const { return has_value(); }
    constexpr T operator*() const { return static_cast<T>(bits_); }
    constexpr T value() const { return static_cast<T>(bits_); }
    constexpr Exception error() const { return {static_cast<ExceptionKind>(error_), bits_}; }

  private:
    static constexpr uint8_t NO_ERROR = 0xFF;
    uint32_t bits_;  // the value, or the faulting address
    uint8_t error_;
};

class Written {
  public:
    constexpr Written() : address_(0), error_(NO_ERROR) {}
    constexpr Written(std::unexpected<Exception> e)
        : address_(e.error().payload), error_(static_cast<uint8_t>(e.error().kind)) {}

    constexpr bool has_value() const { return error_ == NO_ERROR; }
    constexpr explicit operator bool() const { return has_value(); }
    constexpr Exception error() const { return {static_cast<ExceptionKind>(error_), address_}; }

  private:
    static constexpr uint8_t NO_ERROR = 0xFF;
    uint32_t address_;
    uint8_t error_;
};

namespace cpu {

using sh4::Exception;
using sh4::ExceptionKind;
using sh4::Flow;
using sh4::Outcome;

// SR fields.
inline constexpr uint32_t SR_T = 1u << 0;
inline constexpr uint32_t SR_S = 1u << 1;
inline constexpr uint32_t SR_IMASK = 0xFu << 4;
inline constexpr uint32_t SR_Q = 1u << 8;
inline constexpr uint32_t SR_M = 1u << 9;
inline constexpr uint32_t SR_FD = 1u << 15;
inline constexpr uint32_t SR_BL = 1u << 28;
inline constexpr uint32_t SR_RB = 1u << 29;
inline constexpr uint32_t SR_MD = 1u << 30;
inline constexpr uint32_t SR_WRITABLE = 0x700083F3;
// SR bits kept by exception and interrupt entry (FD, M, Q, IMASK, S, T).
inline constexpr uint32_t SR_KEPT_ON_ENTRY = 0x83F3;

// FPSCR fields.
inline constexpr uint32_t FPSCR_FR = 1u << 21;
inline constexpr uint32_t FPSCR_SZ = 1u << 20;
inline constexpr uint32_t FPSCR_PR = 1u << 19;
inline constexpr uint32_t FPSCR_DN = 1u << 18;
inline constexpr uint32_t FPSCR_WRITABLE = 0x003FFFFF;

// Skip bits of Cpu::same_state_except.
inline constexpr uint64_t SKIP_FPU = 1ull << 16;     // fpscr, fpul, fr
inline constexpr uint64_t SKIP_SYSTEM = 1ull << 24;  // ssr, spc, sgr, dbr
inline constexpr uint64_t SKIP_EVENTS = 1ull << 32;  // TEA, TRA, EXPEVT, INTEVT

// The on-chip cache and MMU control registers, at 0xFF000000 + 4 x index.
struct Ccn {
    uint32_t pteh = 0;    // index 0
    uint32_t ptel = 0;    // 1
    uint32_t ttb = 0;     // 2
    uint32_t tea = 0;     // 3
    uint32_t mmucr = 0;   // 4
    uint32_t basra = 0;   // 5
    uint32_t basrb = 0;   // 6
    uint32_t ccr = 0;     // 7
    uint32_t tra = 0;     // 8
    uint32_t expevt = 0;  // 9
    uint32_t intevt = 0;  // 10
    uint32_t ptea = 0;    // 13
    uint32_t qacr0 = 0;   // 14
    uint32_t qacr1 = 0;   // 15
    bool operator==(const Ccn&) const = default;
};

inline constexpr uint32_t CCN_BASE = 0xFF000000;

struct CcnIndex {
    bool in_block;   // the address lies in the 64-byte block at 0xFF000000
    uint32_t index;  // bits 5-2 of the address, whatever the address
};

struct Cpu {
    // Saved fields, in saved order.
    std::array<uint32_t, 16> r{};      // R0-R15, R0-R7 of the bank in use
    std::array<uint32_t, 8> r_bank{};  // R0-R7 of the other bank
    uint32_t sr = 0x700000F0;
    uint32_t gbr = 0;
    uint32_t vbr = 0;
    uint32_t ssr = 0;
    uint32_t spc = 0;
    uint32_t sgr = 0;
    uint32_t dbr = 0;
    uint32_t mach = 0;
    uint32_t macl = 0;
    uint32_t pr = 0;
    uint32_t pc = 0xA0000000;
    uint32_t fpscr = 0x00040001;
    uint32_t fpul = 0;
    std::array<uint32_t, 32> fr{};  // bank 0 in words 0-15, bank 1 in 16-31
    Ccn ccn{};
    uint32_t cur_pc = 0;            // the instruction being executed
    bool in_delay_slot = false;     // ... sits in a delay slot
    bool sleeping = false;          // set by SLEEP until an interrupt is accepted
    std::array<uint32_t, 16> sq{};  // SQ0 in words 0-7, SQ1 in words 8-15
    bool mmu_warned = false;        // the MMUCR.AT warning has been printed
    uint64_t instructions = 0;      // instructions executed by the step
    // Not saved.
    uint64_t p4_writes = 0;   // on-chip writes and store-queue flushes
    uint64_t ccn_reads = 0;   // reads of the CCN block
    uint64_t exceptions = 0;  // exceptions entered through raise

    // Power-on state.
    Cpu() = default;

    // ---- state (cpu.cpp)

    // The only way instructions write SR: swaps the register banks when the
    // bank in use changes, then keeps the writable bits.
    void set_sr(uint32_t value) {
        const bool old_bank1 = (sr & (SR_MD | SR_RB)) == (SR_MD | SR_RB);
        const bool new_bank1 = (value & (SR_MD | SR_RB)) == (SR_MD | SR_RB);
        if (old_bank1 != new_bank1) swap_banks();
        sr = value & SR_WRITABLE;
    }
    void swap_banks() {
        for (std::size_t i = 0; i < 8; ++i) {
            const uint32_t t = r[i];
            r[i] = r_bank[i];
            r_bank[i] = t;
        }
    }
    bool t() const { return sr & SR_T; }
    void set_t(bool v) { sr = (sr & ~SR_T) | (v ? SR_T : 0); }

    static bool same_state_except(const Cpu& a, const Cpu& b, uint64_t skip);
    static bool same_architectural_state(const Cpu& a, const Cpu& b) { return same_state_except(a, b, 0); }
    static constexpr CcnIndex ccn_index(uint32_t a) { return {(a & ~0x3Fu) == CCN_BASE, (a >> 2) & 15}; }

    // ---- the instruction step (step.h)

    // Executes the one instruction at pc. Writes no PC and enters no
    // exception: the caller does both, following the returned Outcome.
    template <Bus B>
    Outcome exec_one(B& bus, uint32_t pc, bool in_delay_slot);

    // Ops 0-102, called by the step.
    template <Bus B>
    Outcome exec_int(B& bus, decode::Op op, uint16_t opcode);
    // Ops 87-102.
    Outcome int_shift(decode::Op op, uint16_t opcode);
    // Ops 103-169, after the step's privilege check.
    template <Bus B>
    Outcome exec_ctrl(B& bus, decode::Op op, uint16_t opcode);

    // ---- exception and interrupt entry (cpu.cpp, step.h)

    // Enters the exception raised by the instruction at pc; a slot
    // instruction passes true and its branch's address.
    void raise(Exception e, uint32_t pc, bool in_delay_slot, uint32_t branch_pc);
    // Enters an interrupt the machine has accepted, then acknowledges it on the bus.
    template <Bus B>
    void accept_interrupt(B& bus, uint32_t code);

    // ---- data access (memory.h, cpu.cpp)

    template <Bus B>
    Read<uint8_t> read8(B& bus, uint32_t a);
    template <Bus B>
    Read<uint16_t> read16(B& bus, uint32_t a);
    template <Bus B>
    Read<uint32_t> read32(B& bus, uint32_t a);
    template <Bus B>
    void write8(B& bus, uint32_t a, uint8_t v);
    template <Bus B>
    Written write16(B& bus, uint32_t a, uint16_t v);
    template <Bus B>
    Written write32(B& bus, uint32_t a, uint32_t v);
    // Stores v at Rn - 4, then Rn -= 4.
    template <Bus B>
    Written push32(B& bus, unsigned n, uint32_t v);
    // Loads from Rn, then Rn += 4.
    template <Bus B>
    Read<uint32_t> pop32(B& bus, unsigned n);
    // PREF @a: writes one store queue out when a addresses the store-queue area.
    template <Bus B>
    void store_queue_flush(B& bus, uint32_t a);

    // On-chip state at a long-word address: the CCN block, the store queues,
    // the cache and TLB arrays. Nothing when the address is not on chip.
    std::optional<uint32_t> internal_read(uint32_t a) const;
    // True when the long-word address is on chip (and the write was applied).
    bool internal_write(uint32_t a, uint32_t v);

  private:
    template <Bus B, class T>
    Read<T> read_slow(B& bus, uint32_t a);
    template <Bus B, class T>
    void write_slow(B& bus, uint32_t a, T v);
    template <Bus B>
    void write32_routed(B& bus, uint32_t a, uint32_t v);
    template <Bus B>
    Read<uint32_t> read32_routed(B& bus, uint32_t a);
};

// A plain value: the machine copies it to fork and compares copies.
static_assert(std::is_trivially_copyable_v<Cpu> && std::is_standard_layout_v<Cpu>);

// The floating-point unit: executes ops 170-206 after the step's FD check.
template <Bus B>
Outcome exec_fpu(Cpu& cpu, B& bus, decode::Op op, uint16_t opcode);

}  // namespace cpu

using cpu::Cpu;

}  // namespace sh4

#include "sh4/exec_ctrl.h"
#include "sh4/exec_fpu.h"
#include "sh4/exec_int.h"
#include "sh4/memory.h"
#include "sh4/step.h"
