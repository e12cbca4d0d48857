/* The test OS: what its modules call of one another. The core (boot, time
   base, serial queues, MIDI, parameters) is main.c, midi.c and params.c; the
   DSP program is dsp.c; the screen and the panel are screen.c and panel.c. */
#ifndef TESTOS_OS_H
#define TESTOS_OS_H
#include <stdint.h>

#include "guest.h"
#include "testos_flash.h"

/* The status block at SDRAM physical 0x0C000100, read by the tests. */
#define TESTOS_STATUS_MAGIC 0x4B574F53u
struct testos_status {
    uint32_t magic;
    uint32_t midi_bytes;
    uint32_t note_ons;
    uint32_t dt1s;
    uint32_t card_requests;
    uint32_t panel_messages;
    uint32_t midi_clocks;
};
#define TESTOS_STATUS ((volatile struct testos_status*)0x8C000100u)

/* CPU cycles since reset, from the time base. */
uint64_t os_cycles(void);
/* The generator's options (the configuration block in flash). */
const struct testos_config* os_config(void);
/* True on the NQ edition (area-2 RAM, the screen). */
int os_is_nq(void);

/* Bytes queued for the front panel (SCIF) and for MIDI out (SCI); sent by the
   core's transmit interrupts. */
void panel_send(const uint8_t* bytes, unsigned n);
void midi_send(const uint8_t* bytes, unsigned n);

/* A panel switch pressed or released, as the panel module decodes it; the
   core gives switches 0 (card key) and 1 (restart) their meaning. */
void os_switch(unsigned index, int pressed);

#endif
