/* A memory-to-memory DMA on channel 2: 16 longwords from 0x8C001000 to
   0x8C002000 by auto request, with its end interrupt (DMTE2) taken at level 8.
   Results at 0x8C000100: +0 magic 0x444D4143 once the transfer is started,
   +4 end interrupts, +8 CHCR2 seen in the handler, +12 words that match,
   +16 other interrupts. */
#include "guest.h"

#define SOURCE ((volatile uint32_t*)0x8C001000)
#define DESTINATION ((volatile uint32_t*)0x8C002000)
#define WORDS 16

struct results {
    uint32_t magic;
    uint32_t ends;
    uint32_t chcr;
    uint32_t matching;
    uint32_t other;
};
#define RESULTS ((volatile struct results*)0x8C000100)

extern const char _vectors[];

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}

void guest_interrupt(uint32_t intevt) {
    if (intevt == 0x680) {
        RESULTS->chcr = CHCR(2);
        CHCR(2) = 0; /* clears TE and DE */
        RESULTS->ends++;
    } else {
        RESULTS->other++;
    }
}

int main(void) {
    RESULTS->ends = 0;
    RESULTS->chcr = 0;
    RESULTS->matching = 0;
    RESULTS->other = 0;
    for (uint32_t i = 0; i < WORDS; ++i) {
        SOURCE[i] = 0x11110000u + i * 0x0101u;
        DESTINATION[i] = 0;
    }
    set_vbr(_vectors);
    IPRC = 0x0800; /* DMAC at level 8 */
    set_sr(get_sr() & ~0x100000F0u);
    SAR(2) = 0x0C001000;
    DAR(2) = 0x0C002000;
    DMATCR(2) = WORDS;
    DMAOR = 1; /* DME */
    /* Destination and source increment, auto request, longwords, IE, DE. */
    CHCR(2) = 0x5000 | 0x0400 | 0x0030 | 0x4 | 0x1;
    RESULTS->magic = 0x444D4143;
    while (RESULTS->ends == 0) sleep_until_interrupt();
    uint32_t matching = 0;
    for (uint32_t i = 0; i < WORDS; ++i)
        if (DESTINATION[i] == SOURCE[i]) ++matching;
    RESULTS->matching = matching;
    for (;;) sleep_until_interrupt();
}
