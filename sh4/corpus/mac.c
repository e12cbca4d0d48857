// MAC.L and MAC.W (multiply and accumulate from memory with post-increment),
// CLRMAC, and the S bit's saturation, checked against a C model.
#include "rt.h"

struct mac_state {
  u32 mach, macl;
};

// Loads MACH:MACL, sets S when s is non-zero, runs count rounds of one MAC
// instruction and stores MACH:MACL back; S is cleared again afterwards.
#define KWO_MAC_LOOP(insn)                                                              \
  "lds %[hin],mach\n\tlds %[lin],macl\n\t"                                          \
  "tst %[s],%[s]\n\tbt 1f\n\tsets\n\tbra 2f\n\tnop\n1:\tclrs\n2:\n"                 \
  "3:\t" insn "\n\tdt %[c]\n\tbf 3b\n\t"                                            \
  "sts mach,%[hi]\n\tsts macl,%[lo]\n\tclrs"

// fn(st, s, n, m, count, &n_end, &m_end) runs the loop over operands of type T.
#define KWO_MAC_RUNNER(fn, T, insn)                                                           \
  static void fn(struct mac_state* st, u32 s, const T* n, const T* m, u32 count,             \
                 const T** n_end, const T** m_end) {                                         \
    u32 hi, lo;                                                                              \
    __asm__ volatile(KWO_MAC_LOOP(insn)                                                      \
                     : [hi] "=&r"(hi), [lo] "=&r"(lo), [n] "+r"(n), [m] "+r"(m), [c] "+r"(count) \
                     : [hin] "r"(st->mach), [lin] "r"(st->macl), [s] "r"(s)                   \
                     : "mach", "macl", "t", "memory");                                       \
    st->mach = hi;                                                                           \
    st->macl = lo;                                                                           \
    *n_end = n;                                                                              \
    *m_end = m;                                                                              \
  }

KWO_MAC_RUNNER(run_mac_l, s32, "mac.l @%[m]+,@%[n]+")
// QEMU 7.2 reads MAC.W's operands as 32-bit words (the low half is the
// right value, but a half-word address that is not a multiple of 4 faults),
// so the operands sit in every other half-word of 4-aligned arrays and the
// loop steps both pointers over the gap.
KWO_MAC_RUNNER(run_mac_w, s16, "mac.w @%[m]+,@%[n]+\n\tadd #2,%[m]\n\tadd #2,%[n]")

// The model: MAC.L with S clamps the 64-bit sum to 48 bits signed.
static void model_mac_l(struct mac_state* st, u32 s, s32 a, s32 b) {
  s64 sum = (s64)((u64)st->mach << 32 | st->macl) + (s64)a * b;
  if (s) {
    if (sum > 0x7fffffffffffll) sum = 0x7fffffffffffll;
    if (sum < -0x800000000000ll) sum = -0x800000000000ll;
  }
  st->mach = (u32)((u64)sum >> 32);
  st->macl = (u32)sum;
}

static const s32 L_DATA[] = {
    1, 2, -3, 0x7fffffff, (s32)0x80000000, 0x12345678, -0x12345678, 65536, -1, 1000000, 3, -7,
};
// Half-word operands at even indices (see run_mac_w).
static const s16 W_DATA[] __attribute__((aligned(4))) = {
    1, 0, -1, 0, 2, 0, 0x7fff, 0, -0x8000, 0, 0x1234, 0, -0x4321, 0, 300, 0, -300, 0, 7, 0, 0, 0,
    12345, 0,
};
#define W_COUNT (countof(W_DATA) / 2)

// MAC.L cases: start value, S, number of rounds, operands from L_DATA
// at offsets i and j. The S = 1 cases stay inside the 48-bit range: QEMU
// 7.2's MAC.L does not saturate an out-of-range sum to 0x00007FFFFFFFFFFF
// but only forces the top bits of MACH, so the saturating cases are left
// to the interpreter's own tests.
struct mac_l_case {
  u32 mach, macl, s, rounds, i, j;
};
static const struct mac_l_case L_CASES[] = {
    {0, 0, 0, 1, 0, 1},          {0, 0, 0, 4, 3, 3},        {0, 0, 0, 12, 0, 0},
    {0xffffffff, 0xfffffff0, 0, 2, 4, 3},                   {0x7fffffff, 0xffffffff, 0, 1, 0, 0},
    {0, 0, 1, 1, 0, 1},          {0, 0, 1, 2, 9, 10},        {0xffff8000, 0, 1, 1, 0, 0},
    {0x00001234, 0x56789abc, 1, 3, 9, 10},                  {0xffffffff, 0x80000000, 1, 2, 10, 11},
};

struct mac_w_case {
  u32 mach, macl, s, rounds, i, j;
};
// MAC.W with S = 1 saturates MACL to 32 bits and sets MACH bit 0 on
// overflow. QEMU 7.2 compares the sum against -0x80000000 as an unsigned
// constant and so "saturates" almost every sum, MACH = 1 included; the S = 1
// forms are left to the interpreter's own tests and only S = 0 is compared.
static const struct mac_w_case W_CASES[] = {
    {0, 0, 0, 1, 0, 1},          {0, 0, 0, 12, 0, 0},       {0xffffffff, 0xffffff00, 0, 3, 3, 4},
    {0x12345678, 0x9abcdef0, 0, 4, 5, 6},                   {0, 0x7ffffff0, 0, 2, 3, 3},
    {0, 0x12345, 0, 4, 7, 8},    {0xffffffff, 0x80001000, 0, 2, 0, 1},
};

static void model_mac_w(struct mac_state* st, u32 s, s16 a, s16 b) {
  s32 p = (s32)a * b;
  if (!s) {
    u64 sum = ((u64)st->mach << 32 | st->macl) + (u64)(s64)p;
    st->mach = (u32)(sum >> 32);
    st->macl = (u32)sum;
    return;
  }
  s64 sum = (s64)(s32)st->macl + p;
  if (sum > 0x7fffffffll) {
    st->macl = 0x7fffffff;
    st->mach |= 1;
  } else if (sum < -0x80000000ll) {
    st->macl = 0x80000000;
    st->mach |= 1;
  } else {
    st->macl = (u32)sum;
  }
}

int main(void) {
  for (unsigned k = 0; k < countof(L_CASES); k++) {
    const struct mac_l_case* c = &L_CASES[k];
    struct mac_state got = {c->mach, c->macl}, want = got;
    const s32 *n_end, *m_end;
    u32 rounds = c->rounds;
    if (c->i + rounds > countof(L_DATA) || c->j + rounds > countof(L_DATA)) rounds = 1;
    run_mac_l(&got, c->s, &L_DATA[c->i], &L_DATA[c->j], rounds, &n_end, &m_end);
    for (u32 r = 0; r < rounds; r++) model_mac_l(&want, c->s, L_DATA[c->i + r], L_DATA[c->j + r]);
    expect("mac.l.mach", got.mach, want.mach);
    expect("mac.l.macl", got.macl, want.macl);
    expect("mac.l.n", (u32)(n_end - L_DATA), c->i + rounds);
    expect("mac.l.m", (u32)(m_end - L_DATA), c->j + rounds);
    report("mac.l.mach", got.mach);
    report("mac.l.macl", got.macl);
  }
  // "mac.l @Rn+,@Rn+" reads @Rn and @(Rn + 4); QEMU 7.2 reads both operands
  // at Rn, so the shared-register form is left to the interpreter's own tests.
  for (unsigned k = 0; k < countof(W_CASES); k++) {
    const struct mac_w_case* c = &W_CASES[k];
    struct mac_state got = {c->mach, c->macl}, want = got;
    const s16 *n_end, *m_end;
    u32 rounds = c->rounds;
    if (c->i + rounds > W_COUNT || c->j + rounds > W_COUNT) rounds = 1;
    run_mac_w(&got, c->s, &W_DATA[2 * c->i], &W_DATA[2 * c->j], rounds, &n_end, &m_end);
    for (u32 r = 0; r < rounds; r++)
      model_mac_w(&want, c->s, W_DATA[2 * (c->i + r)], W_DATA[2 * (c->j + r)]);
    expect("mac.w.mach", got.mach, want.mach);
    expect("mac.w.macl", got.macl, want.macl);
    expect("mac.w.n", (u32)(n_end - W_DATA), 2 * (c->i + rounds));
    expect("mac.w.m", (u32)(m_end - W_DATA), 2 * (c->j + rounds));
    report("mac.w.mach", got.mach);
    report("mac.w.macl", got.macl);
  }
  // CLRMAC clears both halves.
  u32 hi, lo;
  __asm__ volatile("lds %2,mach\n\tlds %2,macl\n\tclrmac\n\tsts mach,%0\n\tsts macl,%1"
                   : "=&r"(hi), "=&r"(lo)
                   : "r"(opaque(0x12345678))
                   : "mach", "macl");
  expect("clrmac", hi | lo, 0);
  // A dot product the way a filter loop would do it.
  s16 xs[128] __attribute__((aligned(4))), ys[128] __attribute__((aligned(4)));
  u32 seed = 12345;
  for (int i = 0; i < 128; i++) {
    xs[i] = (s16)rng_next(&seed);
    ys[i] = (s16)rng_next(&seed);
  }
  struct mac_state dot = {0, 0};
  const s16 *ne, *me;
  run_mac_w(&dot, 0, xs, ys, 64, &ne, &me);
  s64 ref = 0;
  for (int i = 0; i < 64; i++) ref += (s32)xs[2 * i] * ys[2 * i];
  expect("dot.lo", dot.macl, (u32)ref);
  expect("dot.hi", dot.mach, (u32)((u64)ref >> 32));
  report("dot", dot.macl);
  return finish();
}
