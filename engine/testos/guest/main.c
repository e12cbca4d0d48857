/* The test OS's boot and interrupt dispatch: reset clears the status block,
   reads the generator's options, sets the vectors, the interrupt priorities,
   the timers and the serial ports up, starts the DSP, the screen and the
   panel and lays area-2 RAM out; each interrupt goes to its handler in the
   runtime (os.c). */
#include "dsp.h"
#include "os.h"
#include "panel.h"
#include "screen.h"

extern const char _vectors[];

#define IPRB REG16(0xFFD00008)

void guest_exception(uint32_t expevt) {
    (void)expevt;
    for (;;) sleep_until_interrupt();
}

void guest_interrupt(uint32_t intevt) {
    switch (intevt) {
        case 0x400: /* TUNI0: the time base wraps */
            os_time_wrap();
            break;
        case 0x420: /* TUNI1: a timed job is due */
            os_job_timer();
            break;
        case 0x500:
            os_midi_receive();
            break;
        case 0x520:
            os_midi_transmit();
            break;
        case 0x720:
            os_panel_receive();
            break;
        case 0x760:
            os_panel_transmit();
            break;
        default: /* the external frame interrupt (0x240) needs nothing */
            break;
    }
}

int main(void) {
    volatile struct testos_status* status = TESTOS_STATUS;
    status->magic = 0;
    status->midi_bytes = 0;
    status->note_ons = 0;
    status->dt1s = 0;
    status->card_requests = 0;
    status->panel_messages = 0;
    status->midi_clocks = 0;
    os_read_config();

    set_vbr(_vectors);
    IPRA = 0x8600; /* TMU0 8, TMU1 6 */
    IPRB = 0x00A0; /* SCI 10 */
    IPRC = 0x0090; /* SCIF 9 */
    os_timers_init();
    os_serial_init();

    dsp_init();
    if (os_is_nq()) {
        screen_init();
        screen_transport(0);
        params_draw();
    }
    os_lay_out(1);
    panel_init();
    os_at(OS_JOB_SENSING, os_cycles() + OS_CYCLES_PER_SECOND / 1000u * 300u);
    status->magic = TESTOS_STATUS_MAGIC;
    /* Unblock interrupts and open the mask. */
    set_sr(get_sr() & ~0x100000F0u);
    for (;;) sleep_until_interrupt();
}
