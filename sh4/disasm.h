#pragma once
// One SH-4 opcode as one line of lower-case assembler text, for the
// compiler's profile report. A pure function of the opcode and its address:
// no CPU state is read, so floating-point moves print in their
// single-precision form whatever FPSCR.SZ is.
#include <cstdint>
#include <string>

namespace sh4::disasm {

// The text for the operation sh4::decode::TABLE gives the opcode; pc is the
// opcode's address and is used only by PC-relative operands. An opcode of no
// operation prints as ".word 0x" and its four hexadecimal digits.
std::string disassemble(uint16_t opcode, uint32_t pc);

// "add r5,r3": the mnemonic, then ra and rb.
std::string rr(const char* mnemonic, unsigned a, unsigned b);
// "fadd fr5,fr3".
std::string ff(const char* mnemonic, unsigned a, unsigned b);
// A signed immediate: 0x7f, 0x0, -0x80.
std::string sx(int32_t v);

}  // namespace sh4::disasm
