/* Echoes every byte the UART receives back to its transmitter (FIFOs on,
   divisor 12, 8 data bits, no parity, 1 stop bit). Results at 0x8C000100:
   +0 magic 0x55454348 once the port is set up, +4 bytes echoed. */
#include "guest.h"

#define UART(r) REG8(0xB1000000 + (r))
#define LSR_DR 0x01
#define LSR_THRE 0x20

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
    UART(3) = 0x80;
    UART(0) = 12;
    UART(1) = 0;
    UART(3) = 0x03;
    UART(2) = 0x01;
    RESULTS->magic = 0x55454348;
    for (;;) {
        while (!(UART(5) & LSR_DR)) {
        }
        const uint8_t byte = UART(0);
        while (!(UART(5) & LSR_THRE)) {
        }
        UART(0) = byte;
        RESULTS->echoed++;
    }
}
