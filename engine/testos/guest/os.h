/* The test OS: what its modules call of one another. The core is the boot
   and interrupt dispatch (main.c), the runtime (os.c: time base, timed jobs,
   serial queues, area-2 layout, the panel's switches and touches), MIDI
   (midi.c), the parameters (params.c) and the card modes (card.c); the DSP
   program is dsp.c; the screen and the panel are screen.c and panel.c. */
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
/* A touch of the screen at pixel (x, y), or its release (x and y 0). */
void os_touch(int pressed, unsigned x, unsigned y);

/* ---- Inside the core (main.c, os.c, midi.c, params.c, card.c) ---- */

/* Boot (main.c): the generator's options read from flash (defaults without
   them), then the timers (the time base running) and the serial ports. */
void os_read_config(void);
void os_timers_init(void);
void os_serial_init(void);
/* The interrupt handlers the dispatcher calls: the time base's wrap, the
   job timer, and receive and transmit of MIDI (SCI) and the panel (SCIF). */
void os_time_wrap(void);
void os_job_timer(void);
void os_midi_receive(void);
void os_midi_transmit(void);
void os_panel_receive(void);
void os_panel_transmit(void);

/* Flash image byte o. */
#define FLASH(o) ((const volatile uint8_t*)(0xA0000000u + (o)))
/* Area-2 RAM (NQ only) as the OS addresses it: offset o at 0x88000000 + o. */
#define AREA2_SIZE 0x4000000u
#define AREA2(o) ((volatile uint8_t*)(0x88000000u + (o)))
#define AREA2_DESCRIPTORS 0x17A167Cu
#define AREA2_SIGNATURE (AREA2_DESCRIPTORS + 12u * 259u)
#define AREA2_SIGNATURE_BYTES 24u
#define AREA2_SYSTEM 0x1979CD0u
#define AREA2_USER_PATCHES 0x1979F30u
#define PATCH_RECORD_BYTES 5370u
#define USER_SLOTS 512u
#define AREA2_CURRENT_PATCH 0x1C1D585u

/* The time base's cycles a second, and the timed jobs of the core. */
#define OS_CYCLES_PER_SECOND 240000000u
enum { OS_JOB_SENSING, OS_JOB_SIGNATURE, OS_JOB_CARD, OS_JOB_RESTART, OS_JOBS };
/* Runs job `job` once the time base reaches `cycle` (replacing an earlier
   time); os_cancel forgets it. Jobs run from the timer interrupt. */
void os_at(unsigned job, uint64_t cycle);
void os_cancel(unsigned job);

/* The boot's layout of area-2 RAM (NQ only): the blobs (the user patches
   only with `user_patches`), slot 0 as the current patch, then the
   signature unless it waits for its delay. */
void os_lay_out(int user_patches);
/* Bytes of the descriptor table as the OS publishes it. */
uint32_t os_descriptor_bytes(void);

/* Card modes and restart (card.c). card_mode: 0 the synth, 1 MD-1, 2 MD-2. */
unsigned card_mode(void);
/* True while a card mode or a restart keeps the synth's tables away. */
int card_holds_tables(void);
void card_sysex(const uint8_t* message, unsigned length);
void card_program(uint8_t program);
void card_tick(void);
void card_restart_done(void);
/* Switch 0 pressed: shows or hides the two cards' boxes (the synth only,
   when the generator enabled the key). */
void card_key(void);
/* Switch 1 pressed: leaves any card mode and takes the synth's tables away
   until the restart is done. */
void card_restart(void);
/* A touch while the boxes show: enters the touched card's mode, or hides them. */
void card_touch(unsigned x, unsigned y);

/* MIDI in (midi.c): one byte from the SCI; the timed active sensing. */
void midi_receive(uint8_t byte);
void midi_sensing(void);
/* Silences every voice. */
void midi_all_off(void);

/* Parameters (params.c), through the OS's own descriptor table. */
/* True when the table is there (NQ edition with its descriptor blob). */
int params_present(void);
/* The value of parameter `param` against the block at area-2 offset
   `block`: raw field, default when out of range, minus the bias. */
int param_value(uint32_t block, unsigned param, int32_t* value);
/* Stores value + bias into the parameter's field. */
int param_set_value(uint32_t block, unsigned param, int32_t value);
/* The current patch's name, 12 characters and a terminating zero. */
void params_patch_name(char name[13]);
/* The current patch's coarse (semitones) and fine (cents) tune; 0 without a table. */
int params_coarse(void);
int params_fine(void);
/* Slot `slot` becomes the current patch: record copied, system block set,
   patch line redrawn. */
void params_select(unsigned slot);
/* A complete SysEx message for the synth (F0 ... F7); returns 1 when it was
   a valid data set that was applied. */
int params_sysex(const uint8_t* message, unsigned length);
/* Draws the stored clock source and controller set-up. */
void params_draw(void);
/* The last value of controller CC 20 + c. */
void params_controller(unsigned c, unsigned value);

#endif
