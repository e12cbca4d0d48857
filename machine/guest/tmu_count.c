/* Counts TMU0 and TMU1 underflow interrupts in SDRAM while sleeping between
   them. TMU0 runs at level 5 (peripheral clock / 4, TCOR0 999), TMU1 at
   level 3 (/64, TCOR1 99). The results sit at 0x8C000100:
     +0 magic 0x544D5530 once the timers run, +4 TUNI0 count, +8 TUNI1 count,
     +12 other interrupts, +16 exceptions, +20 wake-ups. */
#include "guest.h"

struct results {
    uint32_t magic;
    uint32_t tuni0;
    uint32_t tuni1;
    uint32_t other;
    uint32_t exceptions;
    uint32_t wakeups;
};
#define RESULTS ((volatile struct results*)0x8C000100)

extern const char _vectors[];

void guest_exception(uint32_t expevt) {
    RESULTS->exceptions++;
    for (;;) sleep_until_interrupt();
}

void guest_interrupt(uint32_t intevt) {
    if (intevt == 0x400) {
        TCR(0) = TCR_UNIE | 0; /* clears UNF */
        RESULTS->tuni0++;
    } else if (intevt == 0x420) {
        TCR(1) = TCR_UNIE | 2;
        RESULTS->tuni1++;
    } else {
        RESULTS->other++;
    }
}

int main(void) {
    RESULTS->tuni0 = 0;
    RESULTS->tuni1 = 0;
    RESULTS->other = 0;
    RESULTS->exceptions = 0;
    RESULTS->wakeups = 0;
    set_vbr(_vectors);
    IPRA = 0x5300;
    TSTR = 0;
    TCOR(0) = 999;
    TCNT(0) = 999;
    TCR(0) = TCR_UNIE | 0;
    TCOR(1) = 99;
    TCNT(1) = 99;
    TCR(1) = TCR_UNIE | 2;
    RESULTS->magic = 0x544D5530;
    TSTR = 3;
    /* Unblock interrupts and open the mask. */
    set_sr(get_sr() & ~0x100000F0u);
    for (;;) {
        sleep_until_interrupt();
        RESULTS->wakeups++;
    }
}
