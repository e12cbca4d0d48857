/* The test OS's core: reset, vectors, the status block. */
#include "os.h"

void guest_exception(uint32_t expevt) {
    (void)expevt;
    for (;;) sleep_until_interrupt();
}
void guest_interrupt(uint32_t intevt) { (void)intevt; }

int main(void) {
    volatile struct testos_status* status = TESTOS_STATUS;
    status->midi_bytes = 0;
    status->note_ons = 0;
    status->dt1s = 0;
    status->card_requests = 0;
    status->panel_messages = 0;
    status->midi_clocks = 0;
    status->magic = TESTOS_STATUS_MAGIC;
    for (;;) sleep_until_interrupt();
}
