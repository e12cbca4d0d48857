// GBR-relative addressing: LDC/STC GBR, MOV.B/W/L between R0 and
// @(disp,GBR) with sign extension, and the read-modify-write logic forms
// AND.B/OR.B/XOR.B/TST.B #imm,@(R0,GBR).
#include "rt.h"

static u8 area[64] __attribute__((aligned(4)));

static void set_gbr(void* p) { __asm__ volatile("ldc %0,gbr" : : "r"(p) : "memory"); }

static u32 get_gbr(void) {
  u32 v;
  __asm__ volatile("stc gbr,%0" : "=r"(v));
  return v;
}

static u32 hash_area(void) {
  u32 h = 0;
  for (u32 i = 0; i < sizeof area; i++) h = mix(h, area[i]);
  return h;
}

// One logic operation with immediate on the byte at GBR + offset, with T set
// before it; returns T after it (only TST.B changes it).
#define KWO_GBR_LOGIC(fn, insn, imm)                                                          \
  static u32 fn(u32 offset) {                                                                \
    register u32 r0 __asm__("r0") = offset;                                                  \
    u32 t;                                                                                   \
    __asm__ volatile("sett\n\t" insn " #" #imm ",@(r0,gbr)\n\tmovt %0" : "=r"(t) : "z"(r0) : "t", "memory"); \
    return t;                                                                                \
  }

KWO_GBR_LOGIC(and_b_0f, "and.b", 0x0f)
KWO_GBR_LOGIC(or_b_80, "or.b", 0x80)
KWO_GBR_LOGIC(xor_b_ff, "xor.b", 0xff)
KWO_GBR_LOGIC(xor_b_5a, "xor.b", 0x5a)
KWO_GBR_LOGIC(tst_b_01, "tst.b", 0x01)
KWO_GBR_LOGIC(tst_b_f0, "tst.b", 0xf0)

struct logic_case {
  const char* name;
  u32 (*fn)(u32 offset);
};
static const struct logic_case LOGIC[] = {
    {"and.b #0x0f", and_b_0f}, {"or.b #0x80", or_b_80},   {"xor.b #0xff", xor_b_ff},
    {"xor.b #0x5a", xor_b_5a}, {"tst.b #0x01", tst_b_01}, {"tst.b #0xf0", tst_b_f0},
};

int main(void) {
  u32 seed = 99;
  for (u32 i = 0; i < sizeof area; i++) area[i] = (u8)rng_next(&seed);
  set_gbr(area);
  expect("stc gbr", get_gbr(), (u32)area);

  // Loads with the largest displacements of each width; r0 is copied out at
  // once, since the calls in between use it.
#define KWO_GBR_LOAD(insn)                                               \
  ({                                                                     \
    u32 v_;                                                              \
    __asm__ volatile(insn ",r0\n\tmov r0,%0" : "=r"(v_) : : "r0", "memory"); \
    v_;                                                                  \
  })
  u32 h = 0;
  h = mix(h, KWO_GBR_LOAD("mov.b @(0,gbr)"));
  u32 v = KWO_GBR_LOAD("mov.b @(63,gbr)");
  expect("mov.b @(63,gbr)", v, (u32)(s32)(s8)area[63]);
  h = mix(h, v);
  v = KWO_GBR_LOAD("mov.w @(2,gbr)");
  expect("mov.w @(2,gbr)", v, (u32)(s32)(s16)(area[2] | area[3] << 8));
  h = mix(h, v);
  h = mix(h, KWO_GBR_LOAD("mov.w @(62,gbr)"));
  h = mix(h, KWO_GBR_LOAD("mov.l @(60,gbr)"));
  report("gbr loads", h);

  // Stores.
  register u32 r0 __asm__("r0") = opaque(0x89abcdef);
  __asm__ volatile("mov.b r0,@(1,gbr)\n\tmov.w r0,@(6,gbr)\n\tmov.l r0,@(12,gbr)" : : "z"(r0) : "memory");
  expect("mov.b r0,@(1,gbr)", area[1], 0xef);
  expect("mov.w r0,@(6,gbr)", area[6] | area[7] << 8, 0xcdef);
  expect("mov.l r0,@(12,gbr)", *(u32*)&area[12], 0x89abcdef);
  report("gbr stores", hash_area());

  // Read-modify-write logic on every byte.
  for (u32 k = 0; k < countof(LOGIC); k++) {
    u32 t_bits = 0;
    for (u32 off = 0; off < 32; off++) t_bits = t_bits << 1 | LOGIC[k].fn(opaque(off));
    put_str(LOGIC[k].name);
    put_char(' ');
    report("area", hash_area());
    put_str(LOGIC[k].name);
    put_char(' ');
    report("t", t_bits);
  }
  set_gbr(0);
  return finish();
}
