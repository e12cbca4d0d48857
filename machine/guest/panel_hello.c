/* The front-panel handshake over the SCIF: sends a state request (0xFC) and
   stores the panel's full report, 160 bytes, at 0x8C000200, followed by up
   to two more messages (a switch press and release, say). Results at
   0x8C000100: +0 magic 0x50414E4C once the request is sent, +4 bytes stored. */
#include "guest.h"

#define REPORT ((volatile uint8_t*)0x8C000200)
#define REPORT_BYTES 160
#define MORE_BYTES 8

struct results {
    uint32_t magic;
    uint32_t stored;
};
#define RESULTS ((volatile struct results*)0x8C000100)

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) {}

static void send(uint8_t byte) {
    while (!(SCFSR2 & SCFSR2_TDFE)) {
    }
    SCFTDR2 = byte;
}

int main(void) {
    RESULTS->stored = 0;
    SCSCR2 = 0;
    SCSMR2 = 0;
    SCBRR2 = 0;
    SCSCR2 = 0x30;
    send(0xFC);
    send(0x00);
    send(0x00);
    send(0x00);
    RESULTS->magic = 0x50414E4C;
    uint32_t n = 0;
    while (n < REPORT_BYTES + MORE_BYTES) {
        if (SCFSR2 & SCFSR2_DR) {
            REPORT[n] = SCFRDR2;
            RESULTS->stored = ++n;
        }
    }
    for (;;) sleep_until_interrupt();
}
