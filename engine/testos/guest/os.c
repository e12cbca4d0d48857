/* The test OS's runtime: the generator's options, the time base and its
   timed jobs, the serial queues with their interrupts, the boot's layout of
   area-2 RAM from the flash blobs, and what the panel's switches and touches
   mean. main.c boots it and dispatches the interrupts here. */
#include "os.h"

#include "panel.h"

#define SCFCR2 REG16(0xFFE80018)
#define SCFDR2 REG16(0xFFE8001C)
#define SCR_TIE 0x80
#define SCR_RIE 0x40
#define SCR_TE_RE 0x30
/* TMU channels count the peripheral clock / 4: 16 CPU cycles a count. */
#define CYCLES_PER_COUNT 16u

/* A byte queue; its size is a power of two. */
struct queue {
    uint8_t* bytes;
    uint32_t mask;
    uint32_t head; /* next to send */
    uint32_t tail; /* next free */
};
#define MIDI_OUT_BYTES 8192u
/* Input waits while fewer bytes than this are free, so one answer always fits. */
#define MIDI_OUT_RESERVE 1024u
#define PANEL_OUT_BYTES 1024u
static uint8_t midi_out_bytes[MIDI_OUT_BYTES];
static uint8_t panel_out_bytes[PANEL_OUT_BYTES];
static struct queue midi_out = {midi_out_bytes, MIDI_OUT_BYTES - 1, 0, 0};
static struct queue panel_out = {panel_out_bytes, PANEL_OUT_BYTES - 1, 0, 0};

static uint32_t time_high; /* TMU0 underflows */
static uint64_t job_due[OS_JOBS];
static uint8_t job_armed[OS_JOBS];

static const struct testos_config default_config = {TESTOS_CONFIG_MAGIC, 0, 1, TESTOS_NO_SLOT, 0, 0};
static const struct testos_config* config = &default_config;

/* The signature: descriptor entries 259 and 260, the first two name characters. */
static const uint8_t signature[AREA2_SIGNATURE_BYTES] = {
    0x01, 0x00, 0x07, 0x00, 0x00, 0x00, 0x20, 0x00, 0x20, 0x00, 0x7F, 0x00,
    0x01, 0x00, 0x07, 0x07, 0x00, 0x00, 0x20, 0x00, 0x20, 0x00, 0x7F, 0x00,
};

void os_read_config(void) {
    const volatile struct testos_config* flash_config =
        (const volatile struct testos_config*)FLASH(TESTOS_CONFIG_OFFSET);
    if (flash_config->magic == TESTOS_CONFIG_MAGIC) config = (const struct testos_config*)flash_config;
}

const struct testos_config* os_config(void) { return config; }
int os_is_nq(void) { return config->model == 1; }

static uint32_t mask_interrupts(void) {
    const uint32_t sr = get_sr();
    set_sr(sr | 0xF0);
    return sr;
}

uint64_t os_cycles(void) {
    const uint32_t sr = mask_interrupts();
    uint32_t high = time_high;
    uint32_t count = TCNT(0);
    if (TCR(0) & TCR_UNF) { /* an underflow not yet counted */
        count = TCNT(0);
        high++;
    }
    set_sr(sr);
    return ((((uint64_t)high) << 32) | (0xFFFFFFFFu - count)) * CYCLES_PER_COUNT;
}

/* TMU1 counts down to the earliest armed job; stopped while none is. */
static void arm_timer(void) {
    uint64_t next = 0;
    int any = 0;
    for (unsigned j = 0; j < OS_JOBS; j++)
        if (job_armed[j] && (!any || job_due[j] < next)) {
            next = job_due[j];
            any = 1;
        }
    TSTR &= ~2u;
    if (!any) return;
    const uint64_t now = os_cycles();
    const uint64_t wait = next > now ? (next - now) / CYCLES_PER_COUNT : 0;
    TCOR(1) = 0xFFFFFFFFu;
    TCNT(1) = wait > 0xFFFFFFF0u ? 0xFFFFFFF0u : (uint32_t)wait;
    TCR(1) = TCR_UNIE;
    TSTR |= 2u;
}

void os_at(unsigned job, uint64_t cycle) {
    const uint32_t sr = mask_interrupts();
    job_due[job] = cycle;
    job_armed[job] = 1;
    arm_timer();
    set_sr(sr);
}

void os_cancel(unsigned job) {
    const uint32_t sr = mask_interrupts();
    job_armed[job] = 0;
    arm_timer();
    set_sr(sr);
}

static void write_signature(void) {
    if (card_holds_tables()) return;
    for (unsigned i = 0; i < AREA2_SIGNATURE_BYTES; i++) *AREA2(AREA2_SIGNATURE + i) = signature[i];
}

static void run_job(unsigned job) {
    switch (job) {
        case OS_JOB_SENSING:
            midi_sensing();
            break;
        case OS_JOB_SIGNATURE:
            write_signature();
            break;
        case OS_JOB_CARD:
            card_tick();
            break;
        case OS_JOB_RESTART:
            card_restart_done();
            break;
        default:
            break;
    }
}

static void timer_due(void) {
    const uint64_t now = os_cycles();
    for (unsigned j = 0; j < OS_JOBS; j++)
        if (job_armed[j] && job_due[j] <= now) {
            job_armed[j] = 0;
            run_job(j);
        }
    arm_timer();
}

void os_time_wrap(void) {
    TCR(0) = TCR_UNIE;
    time_high++;
}

void os_job_timer(void) {
    TCR(1) = TCR_UNIE;
    timer_due();
}

/* ---- Serial queues ---- */

static uint32_t queue_used(const struct queue* q) { return (q->tail - q->head) & q->mask; }
static uint32_t queue_free(const struct queue* q) { return q->mask - queue_used(q); }

static void queue_put(struct queue* q, const uint8_t* bytes, unsigned n) {
    for (unsigned i = 0; i < n && queue_free(q) > 0; i++) {
        q->bytes[q->tail] = bytes[i];
        q->tail = (q->tail + 1) & q->mask;
    }
}

static int queue_take(struct queue* q, uint8_t* byte) {
    if (q->head == q->tail) return 0;
    *byte = q->bytes[q->head];
    q->head = (q->head + 1) & q->mask;
    return 1;
}

/* Input is read only while MIDI out has room for an answer. */
static int input_allowed(void) { return queue_free(&midi_out) >= MIDI_OUT_RESERVE; }

static void set_receive(int on) {
    if (on) {
        SCSCR1 |= SCR_RIE;
        SCSCR2 |= SCR_RIE;
    } else {
        SCSCR1 &= ~SCR_RIE;
        SCSCR2 &= ~SCR_RIE;
    }
}

void midi_send(const uint8_t* bytes, unsigned n) {
    const uint32_t sr = mask_interrupts();
    queue_put(&midi_out, bytes, n);
    if (queue_used(&midi_out)) SCSCR1 |= SCR_TIE;
    if (!input_allowed()) set_receive(0);
    set_sr(sr);
}

void panel_send(const uint8_t* bytes, unsigned n) {
    const uint32_t sr = mask_interrupts();
    queue_put(&panel_out, bytes, n);
    if (queue_used(&panel_out)) SCSCR2 |= SCR_TIE;
    set_sr(sr);
}

void os_midi_transmit(void) {
    uint8_t byte;
    if (queue_take(&midi_out, &byte))
        SCTDR1 = byte;
    else
        SCSCR1 &= ~SCR_TIE; /* nothing waits: no request that keeps the machine awake */
    if (input_allowed()) set_receive(1);
}

void os_panel_transmit(void) {
    uint8_t byte;
    while ((SCFDR2 >> 8) < 16 && queue_take(&panel_out, &byte)) SCFTDR2 = byte;
    if (!queue_used(&panel_out)) SCSCR2 &= ~SCR_TIE;
}

void os_midi_receive(void) {
    while ((SCSSR1 & SCSSR1_RDRF) && input_allowed()) {
        const uint8_t byte = SCRDR1;
        TESTOS_STATUS->midi_bytes++;
        midi_receive(byte);
    }
    if (!input_allowed()) set_receive(0);
}

void os_panel_receive(void) {
    while ((SCFSR2 & SCFSR2_DR) && input_allowed()) panel_receive(SCFRDR2);
    if (!input_allowed()) set_receive(0);
}

/* ---- Timers and serial ports ---- */

void os_serial_init(void) {
    SCSCR1 = 0;
    SCSMR1 = 0;
    SCBRR1 = 29; /* 31,250 baud */
    SCSCR1 = SCR_TE_RE | SCR_RIE;
    SCSCR2 = 0;
    SCSMR2 = 0;
    SCBRR2 = 0;
    SCFCR2 = 0;
    SCSCR2 = SCR_TE_RE | SCR_RIE;
}

void os_timers_init(void) {
    TSTR = 0;
    TCOR(0) = 0xFFFFFFFFu;
    TCNT(0) = 0xFFFFFFFFu;
    TCR(0) = TCR_UNIE;
    TCR(1) = TCR_UNIE;
    TSTR = 1;
}

/* ---- Area-2 RAM ---- */

/* Copies flash bytes to area-2 RAM, leaving [skip, skip + skip_n) alone. */
static void copy_to_area2(uint32_t flash, uint32_t area2, uint32_t n, uint32_t skip, uint32_t skip_n) {
    if (((flash | area2 | n) & 3) == 0 && (skip_n == 0 || skip + skip_n <= area2 || skip >= area2 + n)) {
        const volatile uint32_t* from = (const volatile uint32_t*)FLASH(flash);
        volatile uint32_t* to = (volatile uint32_t*)AREA2(area2);
        for (uint32_t i = 0; i < n / 4; i++) to[i] = from[i];
        return;
    }
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t at = area2 + i;
        if (at >= skip && at - skip < skip_n) continue;
        *AREA2(at) = *FLASH(flash + i);
    }
}

static uint32_t descriptor_bytes;

uint32_t os_descriptor_bytes(void) { return descriptor_bytes; }

static void copy_blobs(int user_patches) {
    const volatile struct testos_blob* blobs =
        (const volatile struct testos_blob*)FLASH(TESTOS_BLOB_TABLE_OFFSET);
    const uint32_t count = config->blob_count < TESTOS_MAX_BLOBS ? config->blob_count : TESTOS_MAX_BLOBS;
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t at = blobs[i].area2_offset, n = blobs[i].length;
        if (at >= AREA2_SIZE || n > AREA2_SIZE - at) continue;
        if (blobs[i].kind == TESTOS_BLOB_USER_PATCHES && !user_patches) continue;
        if (blobs[i].kind == TESTOS_BLOB_DESCRIPTORS && at == AREA2_DESCRIPTORS) descriptor_bytes = n;
        /* The signature is written last, once the OS is ready. */
        copy_to_area2(blobs[i].flash_offset, at, n, AREA2_SIGNATURE, AREA2_SIGNATURE_BYTES);
    }
}

/* The generator's bad slot: its last name character is a control code. */
static void mark_bad_slot(void) {
    if (config->bad_slot < USER_SLOTS)
        param_set_value(AREA2_USER_PATCHES + PATCH_RECORD_BYTES * config->bad_slot, 270, 1);
}

void os_lay_out(int user_patches) {
    if (!os_is_nq()) return;
    copy_blobs(user_patches);
    if (user_patches) mark_bad_slot();
    params_select(0); /* the current patch, and its patch line */
    if (user_patches && config->signature_delay != 0)
        os_at(OS_JOB_SIGNATURE, config->signature_delay);
    else
        write_signature();
}

/* ---- The panel's switches and touches ---- */

void os_switch(unsigned index, int pressed) {
    if (!pressed || !os_is_nq()) return;
    if (index == 0)
        card_key();
    else if (index == 1)
        card_restart();
}

void os_touch(int pressed, unsigned x, unsigned y) {
    if (pressed) card_touch(x, y);
}
