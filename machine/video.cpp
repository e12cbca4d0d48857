/*
 * Serves single-byte reads and writes of the video window, VRAM first and registers above it; the
 * header's wider accesses split into these, so a 32-bit write adds 4 to the write count.
 */
#include "machine/video.h"

namespace machine {

using namespace video;

uint8_t Video::read8(uint32_t offset) const {
    if (offset < VRAM_BYTES) return vram[offset];
    if (offset >= WINDOW_BYTES) return 0;
    const unsigned reg = offset - VRAM_BYTES;
    if (reg == PALETTE_INDEX_REG) return pal_index;
    if (reg == PALETTE_DATA_REG) return 0;
    return regs[reg];
}

void Video::write8(uint32_t offset, uint8_t value) {
    writes += 1;
    if (offset < VRAM_BYTES) {
        vram[offset] = value;
        return;
    }
    if (offset >= WINDOW_BYTES) return;
    const unsigned reg = offset - VRAM_BYTES;
    regs[reg] = value;
    if (reg == PALETTE_INDEX_REG) {
        pal_index = value;
        pal_component = 0;
    } else if (reg == PALETTE_DATA_REG) {
        // With index 2 and component 1 this is byte 7. The third component moves on to the next
        // entry, and 255 wraps to 0.
        palette[3 * pal_index + pal_component] = value;
        if (++pal_component == 3) {
            pal_component = 0;
            pal_index = uint8_t(pal_index + 1);
        }
    }
}

}  // namespace machine
