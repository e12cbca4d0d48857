/* Echoes every byte received on the SCI (MIDI in) back to its transmitter,
   with SCBRR1 = 29 (19,200 peripheral clocks a character). Results at
   0x8C000100: +0 magic 0x4D494449 once the port is set up, +4 bytes echoed. */
#include "guest.h"

struct results {
    uint32_t magic;
    uint32_t echoed;
};
#define RESULTS ((volatile struct results*)0x8C000100)

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) {}

int main(void) {
    RESULTS->echoed = 0;
    SCSCR1 = 0;
    SCSMR1 = 0;
    SCBRR1 = 29;
    SCSCR1 = 0x30; /* TE and RE */
    RESULTS->magic = 0x4D494449;
    for (;;) {
        while (!(SCSSR1 & SCSSR1_RDRF)) {
        }
        const uint8_t byte = SCRDR1;
        while (!(SCSSR1 & SCSSR1_TDRE)) {
        }
        SCTDR1 = byte;
        RESULTS->echoed++;
    }
}
