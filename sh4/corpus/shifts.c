// Shift and rotate instructions: the one-bit forms with T in and out, the
// fixed multi-bit forms, and SHAD/SHLD over every interesting shift amount.
#include "asmops.h"

KWO_UNOP(op_shll, "shll")
KWO_UNOP(op_shal, "shal")
KWO_UNOP(op_shlr, "shlr")
KWO_UNOP(op_shar, "shar")
KWO_UNOP(op_rotl, "rotl")
KWO_UNOP(op_rotr, "rotr")
KWO_UNOP(op_rotcl, "rotcl")
KWO_UNOP(op_rotcr, "rotcr")
KWO_UNOP(op_shll2, "shll2")
KWO_UNOP(op_shll8, "shll8")
KWO_UNOP(op_shll16, "shll16")
KWO_UNOP(op_shlr2, "shlr2")
KWO_UNOP(op_shlr8, "shlr8")
KWO_UNOP(op_shlr16, "shlr16")
KWO_UNOP(op_dt, "dt")
KWO_UNOP(op_cmppz, "cmp/pz")
KWO_UNOP(op_cmppl, "cmp/pl")
KWO_BINOP(op_shad, "shad")
KWO_BINOP(op_shld, "shld")

// C models of the one-operand forms: the result, and T after it.
static u32 ref_shll(u32 n, u32 t, u32* to) { return *to = n >> 31, n << 1; }
static u32 ref_shlr(u32 n, u32 t, u32* to) { return *to = n & 1, n >> 1; }
static u32 ref_shar(u32 n, u32 t, u32* to) { return *to = n & 1, (u32)((s32)n >> 1); }
static u32 ref_rotl(u32 n, u32 t, u32* to) { return *to = n >> 31, n << 1 | n >> 31; }
static u32 ref_rotr(u32 n, u32 t, u32* to) { return *to = n & 1, n >> 1 | n << 31; }
static u32 ref_rotcl(u32 n, u32 t, u32* to) { return *to = n >> 31, n << 1 | t; }
static u32 ref_rotcr(u32 n, u32 t, u32* to) { return *to = n & 1, n >> 1 | t << 31; }
static u32 ref_shll2(u32 n, u32 t, u32* to) { return *to = t, n << 2; }
static u32 ref_shll8(u32 n, u32 t, u32* to) { return *to = t, n << 8; }
static u32 ref_shll16(u32 n, u32 t, u32* to) { return *to = t, n << 16; }
static u32 ref_shlr2(u32 n, u32 t, u32* to) { return *to = t, n >> 2; }
static u32 ref_shlr8(u32 n, u32 t, u32* to) { return *to = t, n >> 8; }
static u32 ref_shlr16(u32 n, u32 t, u32* to) { return *to = t, n >> 16; }
static u32 ref_dt(u32 n, u32 t, u32* to) { return *to = n == 1, n - 1; }
static u32 ref_cmppz(u32 n, u32 t, u32* to) { return *to = (s32)n >= 0, n; }
static u32 ref_cmppl(u32 n, u32 t, u32* to) { return *to = (s32)n > 0, n; }

struct unop_case {
  const char* name;
  unop_fn fn;
  unop_fn ref;
  int t_compared;  // 0 where the reference gets T wrong (see below)
};

// ROTL and ROTR set T to the bit rotated out; QEMU 7.2 leaves T = 0 after
// both, so their T is not compared (their results are).

static const struct unop_case UNOPS[] = {
    {"shll", op_shll, ref_shll, 1},       {"shal", op_shal, ref_shll, 1},
    {"shlr", op_shlr, ref_shlr, 1},       {"shar", op_shar, ref_shar, 1},
    {"rotl", op_rotl, ref_rotl, 0},       {"rotr", op_rotr, ref_rotr, 0},
    {"rotcl", op_rotcl, ref_rotcl, 1},    {"rotcr", op_rotcr, ref_rotcr, 1},
    {"shll2", op_shll2, ref_shll2, 1},    {"shll8", op_shll8, ref_shll8, 1},
    {"shll16", op_shll16, ref_shll16, 1}, {"shlr2", op_shlr2, ref_shlr2, 1},
    {"shlr8", op_shlr8, ref_shlr8, 1},    {"shlr16", op_shlr16, ref_shlr16, 1},
    {"dt", op_dt, ref_dt, 1},             {"cmp/pz", op_cmppz, ref_cmppz, 1},
    {"cmp/pl", op_cmppl, ref_cmppl, 1},
};

static const u32 VALUES[] = {
    0, 1, 2, 0x7fffffff, 0x80000000, 0x80000001, 0xc0000000, 0x55555555, 0xaaaaaaaa,
    0x12345678, 0xfedcba98, 0xfffffffe, 0xffffffff,
};

// Shift amounts for SHAD/SHLD: only bits 4-0 and the sign count, so 32 and
// -32 are the corner cases (shift by 0, and the all-sign-bits right shift).
static const u32 AMOUNTS[] = {
    0, 1, 2, 15, 16, 31, 32, 33, 63, 0x7fffffff, (u32)-1, (u32)-2, (u32)-15, (u32)-16,
    (u32)-31, (u32)-32, (u32)-33, (u32)-64, 0x80000000, 0x80000001, 0xffffffe0,
};

static u32 ref_shad(u32 n, u32 m) {
  u32 s = m & 31;
  if ((s32)m >= 0) return n << s;
  if (s == 0) return (u32)((s32)n >> 31);
  return (u32)((s32)n >> (32 - s));
}

static u32 ref_shld(u32 n, u32 m) {
  u32 s = m & 31;
  if ((s32)m >= 0) return n << s;
  if (s == 0) return 0;
  return n >> (32 - s);
}

int main(void) {
  for (unsigned k = 0; k < countof(UNOPS); k++) {
    u32 h = 0;
    for (unsigned i = 0; i < countof(VALUES); i++) {
      for (u32 t_in = 0; t_in < 2; t_in++) {
        u32 t;
        u32 r = UNOPS[k].fn(opaque(VALUES[i]), t_in, &t);
        u32 want_t, want = UNOPS[k].ref(VALUES[i], t_in, &want_t);
        expect(UNOPS[k].name, r, want);
        h = mix(h, r);
        if (UNOPS[k].t_compared) {
          expect(UNOPS[k].name, t, want_t);
          h = mix(h, t);
        }
      }
    }
    put_str(UNOPS[k].name);
    put_char(' ');
    report("h", h);
  }
  u32 h_shad = 0, h_shld = 0;
  for (unsigned i = 0; i < countof(VALUES); i++) {
    for (unsigned j = 0; j < countof(AMOUNTS); j++) {
      u32 t0, t1, n = VALUES[i], m = AMOUNTS[j];
      u32 a = op_shad(opaque(n), opaque(m), 0, &t0);
      u32 l = op_shld(opaque(n), opaque(m), 1, &t1);
      expect("shad", a, ref_shad(n, m));
      expect("shld", l, ref_shld(n, m));
      expect("shad.t", t0, 0);
      expect("shld.t", t1, 1);
      h_shad = mix(h_shad, a);
      h_shld = mix(h_shld, l);
    }
  }
  report("shad", h_shad);
  report("shld", h_shld);
  // Shifts of C code: gcc uses shad/shld for variable amounts and the fixed
  // forms for constants.
  u32 h = 0;
  for (unsigned i = 0; i < countof(VALUES); i++) {
    u32 v = opaque(VALUES[i]);
    for (u32 s = 0; s < 32; s++) {
      u32 sv = opaque(s);
      h = mix(h, v << sv);
      h = mix(h, v >> sv);
      h = mix(h, (u32)((s32)v >> sv));
      h = mix(h, (v << sv) | (v >> ((32 - sv) & 31)));
    }
    h = mix(h, v << 3);
    h = mix(h, v >> 5);
    h = mix(h, (u32)((s32)v >> 7));
    h = mix(h, (u32)((s32)v >> 31));
    h = mix(h, v << 24);
    h = mix(h, v >> 17);
  }
  report("c-shifts", h);
  return finish();
}
