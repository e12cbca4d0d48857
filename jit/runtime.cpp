#include "jit/runtime.h"

#include <utility>

#include "kwo/fatal.h"

namespace sh4_jit::runtime {

extern "C" std::uint32_t jit_step(codegen::RunContext* ctx, std::uint32_t address) {
    return ctx->callback(ctx->user_data, address);
}

// Entered with the run context in rdi and the code in rsi, the stack 8 off a
// 16-byte boundary: six pushes keep it so, the run context's push aligns it
// and the call leaves the callee as an ordinary call would.
asm(R"(
    .pushsection .text
    .globl sh4_jit_enter
    .hidden sh4_jit_enter
    .type sh4_jit_enter, @function
sh4_jit_enter:
    .cfi_startproc
    push %rbx
    .cfi_adjust_cfa_offset 8
    push %rbp
    .cfi_adjust_cfa_offset 8
    push %r12
    .cfi_adjust_cfa_offset 8
    push %r13
    .cfi_adjust_cfa_offset 8
    push %r14
    .cfi_adjust_cfa_offset 8
    push %r15
    .cfi_adjust_cfa_offset 8
    push %rdi
    .cfi_adjust_cfa_offset 8
    call *%rsi
    add $8, %rsp
    .cfi_adjust_cfa_offset -8
    pop %r15
    .cfi_adjust_cfa_offset -8
    pop %r14
    .cfi_adjust_cfa_offset -8
    pop %r13
    .cfi_adjust_cfa_offset -8
    pop %r12
    .cfi_adjust_cfa_offset -8
    pop %rbp
    .cfi_adjust_cfa_offset -8
    pop %rbx
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size sh4_jit_enter, .-sh4_jit_enter
    .popsection
)");

std::array<std::uint8_t*, 256> ram_map(RamWindow sdram, RamWindow area2) {
    std::array<std::uint8_t*, 256> map{};
    for (const RamWindow& w : {sdram, area2}) {
        if (w.size == 0) continue;
        for (std::uint64_t c = 0; c <= 0x1F000000; c += 0x1000000) {
            if (c < w.base || c + 0x1000000 > std::uint64_t(w.base) + w.size) continue;
            std::uint8_t* host = w.image + (c - w.base);
            for (unsigned area = 0; area < 7; ++area) map[(c >> 24) + 32 * area] = host;
        }
    }
    return map;
}

namespace {

using sh4::decode::Op;

// Operations that touch nothing but processor registers, cannot raise and
// do not branch, sleep, trap or write SR or FPSCR; none is privileged.
constexpr bool is_plain(Op op) {
    switch (op) {
        case Op::MovRR: case Op::MovI: case Op::Movt: case Op::SwapB: case Op::SwapW: case Op::Xtrct:
        case Op::Add: case Op::AddI: case Op::Addc: case Op::Addv: case Op::CmpEqI: case Op::CmpEq:
        case Op::CmpHs: case Op::CmpGe: case Op::CmpHi: case Op::CmpGt: case Op::CmpPz: case Op::CmpPl:
        case Op::CmpStr: case Op::Div1: case Op::Div0s: case Op::Div0u: case Op::Dmuls: case Op::Dmulu:
        case Op::Dt: case Op::ExtsB: case Op::ExtsW: case Op::ExtuB: case Op::ExtuW: case Op::MulL:
        case Op::MulsW: case Op::MuluW: case Op::Neg: case Op::Negc: case Op::Sub: case Op::Subc:
        case Op::Subv: case Op::And: case Op::AndI: case Op::Not: case Op::Or: case Op::OrI: case Op::Tst:
        case Op::TstI: case Op::Xor: case Op::XorI: case Op::Rotl: case Op::Rotr: case Op::Rotcl:
        case Op::Rotcr: case Op::Shad: case Op::Shal: case Op::Shar: case Op::Shld: case Op::Shll:
        case Op::Shll2: case Op::Shll8: case Op::Shll16: case Op::Shlr: case Op::Shlr2: case Op::Shlr8:
        case Op::Shlr16: case Op::Clrmac: case Op::Clrs: case Op::Clrt: case Op::Sets: case Op::Sett:
        case Op::Nop: case Op::LdcGbr: case Op::LdsMach: case Op::LdsMacl: case Op::LdsPr: case Op::StcGbr:
        case Op::StsMach: case Op::StsMacl: case Op::StsPr:
            return true;
        default:
            return false;
    }
}

// The bus of a plain step, which never reaches it.
struct NoBus {
    [[noreturn]] static void reached() { kwo::fatal("a plain step reached the bus"); }
    std::uint8_t read8(std::uint32_t) { reached(); }
    std::uint16_t read16(std::uint32_t) { reached(); }
    std::uint32_t read32(std::uint32_t) { reached(); }
    void write8(std::uint32_t, std::uint8_t) { reached(); }
    void write16(std::uint32_t, std::uint16_t) { reached(); }
    void write32(std::uint32_t, std::uint32_t) { reached(); }
    void acknowledge_interrupt(std::uint32_t) { reached(); }
    void mark_code_page(std::uint32_t) { reached(); }
    bool is_plain_memory(std::uint32_t, bool) const { reached(); }
};

// What exec_one and step_thunk do for the instruction, less the fetch and
// the decode; the operation is a constant, so its routine is inlined alone.
template <Op OP>
[[gnu::flatten]] std::uint32_t run_plain(codegen::RunContext* run, std::uint32_t a, std::uint32_t opcode) {
    static_assert(is_plain(OP) && !(sh4::decode::OP_FLAGS[std::size_t(OP)] & sh4::decode::PRIVILEGED));
    sh4::Cpu& cpu = *run->cpu;
    NoBus bus;
    cpu.cur_pc = a;
    cpu.in_delay_slot = false;
    ++cpu.instructions;
    sh4::Outcome r = std::uint8_t(OP) < sh4::decode::FIRST_CONTROL
                         ? cpu.exec_int(bus, OP, std::uint16_t(opcode))
                         : cpu.exec_ctrl(bus, OP, std::uint16_t(opcode));
    if (!r || r->kind != sh4::Flow::Kind::Next) [[unlikely]]
        kwo::fatal("a plain step did not continue at the next instruction");
    cpu.pc = a + 2;
    run->cycles += 1;
    // Compiled code has just stored both counters one by one: a single wide
    // load of the pair, which the compiler would merge the two updates into,
    // could not take them from the store buffer and would stall.
    asm("" : "+m"(run->cycles));
    run->steps += 1;
    run->last_step = a;
    return 2;
}

template <std::size_t... I>
constexpr std::array<PlainStep, sizeof...(I)> plain_table(std::index_sequence<I...>) {
    return {[] {
        if constexpr (is_plain(Op(I)))
            return &run_plain<Op(I)>;
        else
            return PlainStep(nullptr);
    }()...};
}

constexpr std::array<PlainStep, sh4::decode::OP_COUNT> PLAIN_STEPS =
    plain_table(std::make_index_sequence<sh4::decode::OP_COUNT>());

}  // namespace

PlainStep plain_step(Op op) { return PLAIN_STEPS[std::size_t(op)]; }

}  // namespace sh4_jit::runtime
