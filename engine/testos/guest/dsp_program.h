/* The test OS's ZOA program and the host-port stores that load and play it.
   Plain C, shared by the guest (dsp.c runs the stores) and the host tests
   (which run the same stores through the board's DSP device).

   Core 0 alone runs the program; core 1 stays empty. Per voice v a 24-bit
   phase lives in IRAM: stored at offset 16 + 2v, it is read back at 17 + 2v in
   the next frame, because every frame sync steps the rings back one cell.
     slot 8v      A  = phase                       (coefficient 64, shift 6)
     slots 8v+1.. A += 32768a + 512b + 8c + d     (the increment, four words)
     slot 8v+7    IRAM 16 + 2v = A, wrapped to 24 bits (A three clocks earlier)
   The mix, into accumulator B:
     slots 32..35 B += phase(v) x gain(v)          (gain 16 at shift 6: 1/4)
     slot 36      B += host left                   (GRAM 17, written at 16)
     slot 39      GRAM 160 = B                     (output 0, left)
     slots 40, 41 B += host right - host left      (GRAM 19 and 17)
     slot 44      GRAM 162 = B                     (output 1, right)
   Then A = 0 (slot 45) clears GRAM 16 and 18 (slots 48, 49): the device
   writes the host input there only once host audio has arrived, and the
   older outputs drifting back along the ring must not be heard as input.
   The phase is a rising 24-bit ramp, so a sounding voice is a sawtooth of
   peak 1/4 of full scale at f = increment x 44,100 / 2^24. Increments and
   gains are coefficients: a voice update rewrites only those words. */
#ifndef TESTOS_DSP_PROGRAM_H
#define TESTOS_DSP_PROGRAM_H
#include <stdint.h>

#include "dsp_pitch_table.h"

/* The host port (P2, uncached): program word s of core 0 at 4 x s, the
   configuration bytes at +0x2000. */
#define DSP_HOST_PORT 0xB0000000u
#define DSP_HOST_CONFIG 0x2000u

#define DSP_PROGRAM_VOICES 4u
#define DSP_SLOTS_PER_VOICE 8u
/* The first of a voice's four increment words, and its gain word. */
#define DSP_INCREMENT_SLOT(v) ((v)*DSP_SLOTS_PER_VOICE + 1u)
#define DSP_GAIN_SLOT(v) (32u + (v))
/* Written with a zero word after every update: the frame's tail clocks
   multiply by the words after the last slot the host wrote, which are empty
   above slot 767. */
#define DSP_PARK_SLOT 1000u

/* Where the phases and the host input lie. */
#define DSP_PHASE_IRAM(v) (16u + 2u * (v))
#define DSP_HOST_LEFT_GRAM 17u
#define DSP_HOST_RIGHT_GRAM 19u
#define DSP_OUT_LEFT_GRAM 160u
#define DSP_OUT_RIGHT_GRAM 162u

#define DSP_GAIN_SOUNDING 16
/* The largest increment the four coefficient words hold (a <= 127). */
#define DSP_MAX_INCREMENT 0x3FFFFFu

/* A program word: opcode (bits 18-22), operand (10-17), shift field (8-9),
   coefficient (0-7). Operands 1 to 4 are the immediates 16, 1024, 65536 and
   4194304. Shift fields 0, 1, 2: shift 7, 6, 5; for opcode 8, field 3 is
   shift 6 into accumulator B. */
#define DSP_WORD(op, operand, shift, coef) \
    ((uint32_t)(op) << 18 | (uint32_t)(operand) << 10 | (uint32_t)(shift) << 8 | ((uint32_t)(coef)&0xFFu))
#define DSP_OP_MAC 0u           /* A += x c */
#define DSP_OP_MAC_SET 1u       /* A = x c */
#define DSP_OP_MAC_B 4u         /* B += x c */
#define DSP_OP_MAC_B_SET 5u     /* B = x c */
#define DSP_OP_LOAD_GRAM 8u     /* A or B += GRAM x c */
#define DSP_OP_STORE_GRAM_A 14u /* GRAM = A's output; A += it x c */
#define DSP_OP_STORE_GRAM_B 15u /* GRAM = B's output; A += it x c */
#define DSP_OP_STORE_RAW 16u    /* IRAM = A's output wrapped to 24 bits; A += it x c */

/* One store of the CPU into the host port: `width` bytes (1 or 4) of
   `value` at DSP_HOST_PORT + offset. */
struct dsp_store {
    uint32_t offset;
    uint32_t value;
    uint32_t width;
};
#define DSP_MAX_STORES 64u

static inline unsigned dsp_put_word(struct dsp_store* out, unsigned n, unsigned slot, uint32_t word) {
    out[n].offset = 4u * slot;
    out[n].value = word;
    out[n].width = 4u;
    return n + 1u;
}
static inline unsigned dsp_put_config(struct dsp_store* out, unsigned n, unsigned byte, uint8_t value) {
    out[n].offset = DSP_HOST_CONFIG + byte;
    out[n].value = value;
    out[n].width = 1u;
    return n + 1u;
}

/* Increment word k (0-3) of a voice: inc = a << 15 | b << 9 | c << 3 | d. */
static inline uint32_t dsp_increment_word(unsigned k, uint32_t inc) {
    if (inc > DSP_MAX_INCREMENT) inc = DSP_MAX_INCREMENT;
    switch (k) {
        case 0:
            return DSP_WORD(DSP_OP_MAC, 4, 0, inc >> 15); /* 4194304 a >> 7 */
        case 1:
            return DSP_WORD(DSP_OP_MAC, 3, 0, (inc >> 9) & 63u); /* 65536 b >> 7 */
        case 2:
            return DSP_WORD(DSP_OP_MAC, 2, 0, (inc >> 3) & 63u); /* 1024 c >> 7 */
        default:
            return DSP_WORD(DSP_OP_MAC, 1, 2, 2u * (inc & 7u)); /* 16 x 2d >> 5 */
    }
}

static inline uint32_t dsp_gain_word(unsigned v, int sounding) {
    const int gain = sounding ? DSP_GAIN_SOUNDING : 0;
    return DSP_WORD(v == 0 ? DSP_OP_MAC_B_SET : DSP_OP_MAC_B, DSP_PHASE_IRAM(v), 1, gain);
}

/* The stores that load the program with every voice silent; returns their count. */
static inline unsigned dsp_load_stores(struct dsp_store* out) {
    unsigned n = 0;
    /* Whole-word program writes, 10-bit branch targets, both cores running,
       the rings stepping at every frame sync; both cores held clear (IRAM
       zeroed, outputs 0) while the program goes in. */
    n = dsp_put_config(out, n, 3, 0x54);
    n = dsp_put_config(out, n, 1, 0x00);
    n = dsp_put_config(out, n, 2, 0x90);
    n = dsp_put_config(out, n, 4, 0xC7);
    n = dsp_put_config(out, n, 5, 0x60);
    for (unsigned v = 0; v < DSP_PROGRAM_VOICES; ++v) {
        const unsigned s = v * DSP_SLOTS_PER_VOICE;
        n = dsp_put_word(out, n, s, DSP_WORD(DSP_OP_MAC_SET, DSP_PHASE_IRAM(v) + 1u, 1, 64));
        for (unsigned k = 0; k < 4; ++k) n = dsp_put_word(out, n, s + 1u + k, dsp_increment_word(k, 0));
        n = dsp_put_word(out, n, s + 7u, DSP_WORD(DSP_OP_STORE_RAW, DSP_PHASE_IRAM(v), 0, 0));
        n = dsp_put_word(out, n, DSP_GAIN_SLOT(v), dsp_gain_word(v, 0));
    }
    n = dsp_put_word(out, n, 36, DSP_WORD(DSP_OP_LOAD_GRAM, DSP_HOST_LEFT_GRAM, 3, 64));
    n = dsp_put_word(out, n, 39, DSP_WORD(DSP_OP_STORE_GRAM_B, DSP_OUT_LEFT_GRAM, 0, 0));
    n = dsp_put_word(out, n, 40, DSP_WORD(DSP_OP_LOAD_GRAM, DSP_HOST_RIGHT_GRAM, 3, 64));
    n = dsp_put_word(out, n, 41, DSP_WORD(DSP_OP_LOAD_GRAM, DSP_HOST_LEFT_GRAM, 3, -64));
    n = dsp_put_word(out, n, 44, DSP_WORD(DSP_OP_STORE_GRAM_B, DSP_OUT_RIGHT_GRAM, 0, 0));
    n = dsp_put_word(out, n, 45, DSP_WORD(DSP_OP_MAC_SET, 0, 0, 0));
    n = dsp_put_word(out, n, 48, DSP_WORD(DSP_OP_STORE_GRAM_A, DSP_HOST_LEFT_GRAM - 1u, 0, 0));
    n = dsp_put_word(out, n, 49, DSP_WORD(DSP_OP_STORE_GRAM_A, DSP_HOST_RIGHT_GRAM - 1u, 0, 0));
    n = dsp_put_word(out, n, DSP_PARK_SLOT, 0);
    n = dsp_put_config(out, n, 5, 0x00);
    return n;
}

/* The stores of a voice update: a sounding voice gets its increment, then its
   gain; a silent one only its gain. Returns their count. */
static inline unsigned dsp_voice_stores(struct dsp_store* out, unsigned v, uint32_t inc, int sounding) {
    unsigned n = 0;
    if (sounding)
        for (unsigned k = 0; k < 4; ++k)
            n = dsp_put_word(out, n, DSP_INCREMENT_SLOT(v) + k, dsp_increment_word(k, inc));
    n = dsp_put_word(out, n, DSP_GAIN_SLOT(v), dsp_gain_word(v, sounding));
    return dsp_put_word(out, n, DSP_PARK_SLOT, 0);
}

/* The increment of a pitch given in cents above note 0 (C at 8.18 Hz), by
   octaves of the pitch table; clamped to what a voice can play. */
#define DSP_MAX_CENTS 12799
static inline uint32_t dsp_cents_increment(int cents) {
    if (cents < 0) cents = 0;
    if (cents > DSP_MAX_CENTS) cents = DSP_MAX_CENTS;
    unsigned octave = 0;
    unsigned r = (unsigned)cents;
    while (r >= 1200u) {
        r -= 1200u;
        ++octave;
    }
    const unsigned shift = DSP_PITCH_SCALE_BITS - octave;
    const uint32_t inc = (dsp_pitch_table[r] + (1u << (shift - 1u))) >> shift;
    return inc > DSP_MAX_INCREMENT ? DSP_MAX_INCREMENT : inc;
}

/* f = 440 x 2^((note - 69 + coarse + fine / 100) / 12) Hz as an increment. */
static inline uint32_t dsp_note_increment(int note, int coarse, int fine) {
    return dsp_cents_increment((note + coarse) * 100 + fine);
}

#endif
