// Random bit patterns through the arithmetic instructions, in single and
// double precision, with denormals flushed and kept: FADD, FSUB, FMUL, FDIV,
// FSQRT, FLOAT, FTRC, FCNVSD, FCNVDS, FCMP/EQ and FCMP/GT. Every result's bit
// pattern is printed with its operands. Rounding is to nearest throughout
// (RM = 0) and FPSCR's flag bits are never read. NaN results print as one
// fixed pattern and FTRC is not given NaNs, since payloads and FTRC of a NaN
// are left to each implementation; FCNVSD and FCNVDS run in double precision,
// the only mode where every implementation defines them. With DN = 1 the
// operands are denormal-free: QEMU flushes only results, this core flushes
// operands as well (that difference is checked by the core's own tests).
#include "fp_ops.h"

#define CASES 64

static u32 state = 0x2545f491u;

// Zeros, denormals, the limits of the normal range, infinities, NaNs, and
// ordinary numbers, with either sign.
static u32 edge32(void) {
  static const u32 exps[] = {0x00, 0x00, 0x01, 0x7e, 0x7f, 0x80, 0xfe, 0xff, 0x96, 0x60, 0x9e};
  u32 r = rng_next(&state), f = rng_next(&state);
  u32 sign = (r & 1) << 31;
  u32 exp = (r >> 1) % 3 == 0 ? (r >> 8) & 0xff : exps[(r >> 16) % countof(exps)];
  u32 frac;
  switch ((r >> 24) % 5) {
    case 0: frac = 0; break;
    case 1: frac = 1; break;
    case 2: frac = 0x7fffff; break;
    default: frac = f & 0x7fffff; break;
  }
  return sign | exp << 23 | frac;
}

static u64 edge64(void) {
  static const u32 exps[] = {0x000, 0x000, 0x001, 0x3fe, 0x3ff, 0x400, 0x7fe, 0x7ff, 0x433, 0x41e, 0x380};
  u32 r = rng_next(&state), f1 = rng_next(&state), f0 = rng_next(&state);
  u64 sign = (u64)(r & 1) << 63;
  u64 exp = (r >> 1) % 3 == 0 ? (r >> 8) & 0x7ff : exps[(r >> 20) % countof(exps)];
  u64 frac;
  switch ((r >> 28) % 5) {
    case 0: frac = 0; break;
    case 1: frac = 1; break;
    case 2: frac = 0xfffffffffffffull; break;
    default: frac = ((u64)(f1 & 0xfffff) << 32) | f0; break;
  }
  return sign | exp << 52 | frac;
}

// With DN = 1, denormal operands become zeros of their sign before the call.
static u32 in32(u32 fpscr, u32 a) {
  return (fpscr & FPSCR_DN) && (a & 0x7f800000u) == 0 ? a & 0x80000000u : a;
}
static u64 in64(u32 fpscr, u64 a) {
  return (fpscr & FPSCR_DN) && (a & 0x7ff0000000000000ull) == 0 ? a & 0x8000000000000000ull : a;
}

static void line32(const char* op, u32 fpscr, u32 a, u32 b, u32 r) {
  put_str(op);
  put_str(fpscr & FPSCR_DN ? " dn=1 " : " dn=0 ");
  put_hex(a);
  put_char(' ');
  put_hex(b);
  put_str(" -> ");
  put_hex(r);
  put_nl();
}

static void line64(const char* op, u32 fpscr, u64 a, u64 b, u64 r) {
  put_str(op);
  put_str(fpscr & FPSCR_DN ? " dn=1 " : " dn=0 ");
  put_hex64(a);
  put_char(' ');
  put_hex64(b);
  put_str(" -> ");
  put_hex64(r);
  put_nl();
}

static void single_precision(u32 fpscr) {
  static const char* names[] = {"fadd.s", "fsub.s", "fmul.s", "fdiv.s"};
  static u32 (*const ops[])(u32, u32, u32) = {fadd_s, fsub_s, fmul_s, fdiv_s};
  for (u32 k = 0; k < 4; ++k)
    for (int i = 0; i < CASES; ++i) {
      u32 a = edge32(), b = i % 5 == 0 ? a ^ (rng_next(&state) & 0x80000007u) : edge32();
      a = in32(fpscr, a);
      b = in32(fpscr, b);
      line32(names[k], fpscr, a, b, canon32(ops[k](fpscr, a, b)));
    }
  for (int i = 0; i < CASES; ++i) {
    u32 a = in32(fpscr, edge32() & (i % 4 ? 0x7fffffffu : 0xffffffffu));
    line32("fsqrt.s", fpscr, a, 0, canon32(fsqrt_s(fpscr, a)));
  }
  for (int i = 0; i < CASES; ++i) {
    u32 a = rng_next(&state) >> (rng_next(&state) % 32);
    if (i & 1) a = -a;
    line32("float.s", fpscr, a, 0, float_s(fpscr, a));
  }
  for (int i = 0; i < CASES; ++i) {
    u32 a = in32(fpscr, edge32());
    if (is_nan32(a)) continue;
    line32("ftrc.s", fpscr, a, 0, ftrc_s(fpscr, a));
  }
  for (int i = 0; i < CASES; ++i) {
    u32 a = edge32(), b = i % 3 == 0 ? a ^ (rng_next(&state) & 0x80000001u) : edge32();
    a = in32(fpscr, a);
    b = in32(fpscr, b);
    line32("fcmp/eq.s", fpscr, a, b, fcmpeq_s(fpscr, a, b));
    line32("fcmp/gt.s", fpscr, a, b, fcmpgt_s(fpscr, a, b));
  }
}

static void double_precision(u32 fpscr) {
  static const char* names[] = {"fadd.d", "fsub.d", "fmul.d", "fdiv.d"};
  static u64 (*const ops[])(u32, u64, u64) = {fadd_d, fsub_d, fmul_d, fdiv_d};
  for (u32 k = 0; k < 4; ++k)
    for (int i = 0; i < CASES; ++i) {
      u64 a = edge64(), b = edge64();
      if (i % 5 == 0) b = a ^ ((u64)(rng_next(&state) & 0x80000000u) << 32) ^ (rng_next(&state) & 7);
      a = in64(fpscr, a);
      b = in64(fpscr, b);
      line64(names[k], fpscr, a, b, canon64(ops[k](fpscr, a, b)));
    }
  for (int i = 0; i < CASES; ++i) {
    u64 a = in64(fpscr, edge64() & (i % 4 ? 0x7fffffffffffffffull : ~0ull));
    line64("fsqrt.d", fpscr, a, 0, canon64(fsqrt_d(fpscr, a)));
  }
  for (int i = 0; i < CASES; ++i) {
    u32 a = rng_next(&state) >> (rng_next(&state) % 32);
    if (i & 1) a = -a;
    line64("float.d", fpscr, a, 0, float_d(fpscr, a));
  }
  for (int i = 0; i < CASES; ++i) {
    u64 a = in64(fpscr, edge64());
    if (is_nan64(a)) continue;
    line64("ftrc.d", fpscr, a, 0, ftrc_d(fpscr, a));
  }
  for (int i = 0; i < CASES; ++i) {
    u64 a = edge64(), b = i % 3 == 0 ? a ^ ((u64)(rng_next(&state) & 0x80000000u) << 32) : edge64();
    a = in64(fpscr, a);
    b = in64(fpscr, b);
    line64("fcmp/eq.d", fpscr, a, b, fcmpeq_d(fpscr, a, b));
    line64("fcmp/gt.d", fpscr, a, b, fcmpgt_d(fpscr, a, b));
  }
  for (int i = 0; i < CASES; ++i) {
    u32 a = in32(fpscr, edge32());
    line64("fcnvsd", fpscr, a, 0, canon64(fcnvsd(fpscr, a)));
  }
  for (int i = 0; i < CASES; ++i) {
    u64 a = edge64();
    if (i % 3 == 0) a = (a & 0x800fffffffffffffull) | (u64)(0x368 + rng_next(&state) % 0x30) << 52;  // near binary32 denormals
    a = in64(fpscr, a);
    line64("fcnvds", fpscr, a, 0, canon32(fcnvds(fpscr, a)));
  }
}

int main(void) {
  set_fpscr(FPSCR_PR);
  for (u32 dn = 0; dn < 2; ++dn) {
    single_precision(dn ? FPSCR_DN : 0);
    double_precision(FPSCR_PR | (dn ? FPSCR_DN : 0));
  }
  return finish();
}
