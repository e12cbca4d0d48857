/* The UART in loopback: four bytes sent with MCR loop set come back to the
   receiver and are stored; then, with the loop off, two bytes leave on the
   line. Results at 0x8C000100: +0 magic 0x55415254 once the port is set up,
   +4 bytes received, +8 the received bytes (first in the low byte), +12 LSR
   after the last read. */
#include "guest.h"

#define UART(r) REG8(0xB1000000 + (r))
#define RBR UART(0)
#define THR UART(0)
#define DLL UART(0)
#define DLM UART(1)
#define FCR UART(2)
#define LCR UART(3)
#define MCR UART(4)
#define LSR UART(5)
#define LSR_DR 0x01
#define LSR_THRE 0x20
#define LSR_TEMT 0x40

struct results {
    uint32_t magic;
    uint32_t received;
    uint32_t bytes;
    uint32_t lsr;
};
#define RESULTS ((volatile struct results*)0x8C000100)

void guest_exception(uint32_t expevt) {
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) {}

static void send(uint8_t byte) {
    while (!(LSR & LSR_THRE)) {
    }
    THR = byte;
}

int main(void) {
    RESULTS->received = 0;
    RESULTS->bytes = 0;
    LCR = 0x80;
    DLL = 1;
    DLM = 0;
    LCR = 0x03; /* 8 data bits, no parity, 1 stop bit */
    FCR = 0x07; /* FIFOs on and cleared */
    MCR = 0x10; /* loopback */
    RESULTS->magic = 0x55415254;
    static const uint8_t message[4] = {0x4C, 0x4F, 0x4F, 0x50};
    for (uint32_t i = 0; i < 4; ++i) send(message[i]);
    uint32_t bytes = 0;
    for (uint32_t n = 0; n < 4;) {
        if (LSR & LSR_DR) {
            bytes |= (uint32_t)RBR << (8 * n);
            RESULTS->received = ++n;
        }
    }
    RESULTS->bytes = bytes;
    RESULTS->lsr = LSR;
    while (!(LSR & LSR_TEMT)) {
    }
    MCR = 0;
    send(0x55);
    send(0xAA);
    for (;;) sleep_until_interrupt();
}
