// The decode table, generated from ENCODINGS by the compiler.
#include "sh4/decode.h"

namespace sh4::decode {

namespace {

struct Generated {
    std::array<uint8_t, 65536> table{};
    bool overlap = false;
    uint32_t legal = 0;
};

// Fills every opcode of each encoding by walking the subsets of its free bits.
consteval Generated generate() {
    Generated g;
    std::array<bool, 65536> filled{};
    for (auto& e : g.table) e = ILLEGAL;
    for (const Encoding& e : ENCODINGS) {
        const uint16_t free = static_cast<uint16_t>(~e.mask);
        uint16_t x = 0;
        do {
            const uint16_t opcode = static_cast<uint16_t>(e.match | x);
            if (filled[opcode]) g.overlap = true;
            filled[opcode] = true;
            g.table[opcode] = static_cast<uint8_t>(e.op);
            ++g.legal;
            x = static_cast<uint16_t>((x - free) & free);
        } while (x != 0);
    }
    return g;
}

constexpr Generated GENERATED = generate();
static_assert(!GENERATED.overlap, "no opcode matches two encodings");
static_assert(GENERATED.legal == 58993, "58,993 legal opcodes");

}  // namespace

// Constant-initialised: ready before any other file's static initialisation.
constinit const std::array<uint8_t, 65536> TABLE = GENERATED.table;

}  // namespace sh4::decode
