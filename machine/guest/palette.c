/* Loads palette entries 4 and 5 through the video controller's index and
   data registers and paints pixel (10, 2) of the 320-pixel-wide screen with
   entry 5. Results at 0x8C000100: +0 magic 0x50414C35 when done, +4 the
   palette index register read back (6). */
#include "guest.h"

#define VRAM ((volatile uint8_t*)0xB8000000)
#define PALETTE_INDEX REG8(0xB801FFF5)
#define PALETTE_DATA REG8(0xB801FFF7)

struct results {
    uint32_t magic;
    uint32_t index;
};
#define RESULTS ((volatile struct results*)0x8C000100)

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) {}

int main(void) {
    static const uint8_t colours[6] = {0x30, 0x40, 0x50, 0x12, 0x9F, 0xF0};
    PALETTE_INDEX = 4;
    for (uint32_t i = 0; i < 6; ++i) PALETTE_DATA = colours[i];
    RESULTS->index = PALETTE_INDEX;
    VRAM[2 * 320 + 10] = 5;
    VRAM[2 * 320 + 11] = 4;
    RESULTS->magic = 0x50414C35;
    for (;;) sleep_until_interrupt();
}
