// The vector and register-file instructions: FIPR, FTRV and FMAC on values
// whose products and sums are exact (so every rounding scheme agrees; FIPR
// and FTRV run with PR = 1, the only mode qemu-sh4 accepts them in), FLDI0
// and FLDI1, the bank switch FRCHG, and the 64-bit moves of FSCHG mode
// between DR and XD registers and memory.
#include "fp_ops.h"

static const u32 ONE = 0x3f800000u;

static u32 from_int(s32 i) { return float_s(0, (u32)i); }

static void inner_products(void) {
  u32 v[4];
  for (int i = 0; i < 4; ++i) v[i] = from_int(i % 2 ? -(i + 1) : i + 1);  // 1 -2 3 -4
  report("fipr", fipr(FPSCR_PR, v));
  u32 big[4] = {from_int(1 << 20), from_int(3), from_int(-(1 << 12)), from_int(0)};
  report("fipr-wide", fipr(FPSCR_PR, big));
  u32 z[4] = {0x80000000u, 0, 0x80000000u, 0};
  report("fipr-zero", fipr(FPSCR_PR, z));  // +0: the sum starts at +0
}

static void transforms(void) {
  u32 x[16], v[4], out[4];
  // Column-major: row i, column j is x[i + 4 j].
  for (int i = 0; i < 16; ++i) x[i] = from_int((i * 7) % 11 - 5);
  for (int i = 0; i < 4; ++i) v[i] = from_int(2 * i - 3);
  ftrv(FPSCR_PR, x, v, out);
  for (int i = 0; i < 4; ++i) report("ftrv", out[i]);
  // The identity leaves a vector unchanged.
  for (int i = 0; i < 16; ++i) x[i] = i % 5 == 0 ? ONE : 0;
  ftrv(FPSCR_PR, x, v, out);
  for (int i = 0; i < 4; ++i) report("ftrv-identity", out[i]);
}

static void multiply_accumulate(void) {
  report("fmac", fmac_s(0, from_int(3), from_int(-7), from_int(100)));
  report("fmac-zero", fmac_s(0, from_int(0), from_int(5), from_int(0)));
  report("fmac-dn", fmac_s(FPSCR_DN, from_int(6), from_int(6), from_int(-36)));
}

// FLDI0 / FLDI1 into FR4 / FR5, read back through FPUL.
static void load_constants(void) {
  u32 z, o, old;
  __asm__ volatile(FP_ENTER "fldi0 fr4\n\tfldi1 fr5\n\tflds fr4,fpul\n\tsts fpul,%[z]\n\t"
                   "flds fr5,fpul\n\tsts fpul,%[o]" FP_LEAVE
                   : [z] "=&r"(z), [o] "=&r"(o), [old] "=&r"(old)
                   : [f] "r"(0u)
                   : "fr4", "fr5", "fpul");
  report("fldi0", z);
  report("fldi1", o);
}

// Writes a value into XF6 through FRCHG, then reads FR6 and XF6 back.
static void bank_switch(void) {
  u32 fr6, xf6, old;
  __asm__ volatile(FP_ENTER "mov #1,r1\n\tlds r1,fpul\n\tfsts fpul,fr6\n\tfrchg\n\t"
                   "mov #2,r1\n\tlds r1,fpul\n\tfsts fpul,fr6\n\tfrchg\n\t"
                   "flds fr6,fpul\n\tsts fpul,%[a]\n\tfrchg\n\tflds fr6,fpul\n\tsts fpul,%[b]\n\tfrchg" FP_LEAVE
                   : [a] "=&r"(fr6), [b] "=&r"(xf6), [old] "=&r"(old)
                   : [f] "r"(0u)
                   : "r1", "fr6", "fpul");
  report("frchg-fr6", fr6);
  report("frchg-xf6", xf6);
}

// With SZ = 1: a pair loaded into DR2, moved to XD4, stored from XD4 with
// pre-decrement, DR2 stored indexed, and XD4 moved to DR6 and stored; every
// word is read back from memory. Only whole pairs travel here: QEMU loads a
// pair as one little-endian 64-bit value (the word at the lower address into
// the odd register), while this core puts the word at the lower address into
// the even register, so which register holds which word is pinned by the unit
// tests and kept out of this comparison.
static void pair_moves(void) {
  u32 src[2] = {0x01234567u, 0x89abcdefu};
  u32 dst[6] = {0, 0, 0, 0, 0, 0};
  const u32* ps = src;
  u32* pd = dst + 4;
  u32 old;
  __asm__ volatile(FP_ENTER "fmov @%[ps]+,dr2\n\tfmov dr2,xd4\n\tfmov xd4,@-%[pd]\n\t"
                   "mov #8,r0\n\tfmov dr2,@(r0,%[pd])\n\tfmov xd4,dr6\n\t"
                   "mov #-8,r0\n\tfmov dr6,@(r0,%[pd])" FP_LEAVE
                   : [old] "=&r"(old), [ps] "+&r"(ps), [pd] "+&r"(pd)
                   : [f] "r"(FPSCR_SZ)
                   : "r0", "fr2", "fr3", "fr6", "fr7", "memory");
  report("pop-advance", (u32)(ps - src));
  report("push-address", (u32)(pd - dst));
  for (int i = 0; i < 6; ++i) report("pair-word", dst[i]);
}

int main(void) {
  set_fpscr(FPSCR_PR);
  inner_products();
  transforms();
  multiply_accumulate();
  load_constants();
  bank_switch();
  pair_moves();
  return finish();
}
