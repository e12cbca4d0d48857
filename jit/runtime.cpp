#include "jit/runtime.h"

namespace sh4_jit::runtime {

extern "C" std::uint32_t jit_step(codegen::RunContext* ctx, std::uint32_t address) {
    return ctx->callback(ctx->user_data, address);
}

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

}  // namespace sh4_jit::runtime
