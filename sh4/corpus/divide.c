// Division: gcc's 32-bit division through libgcc, division by constants
// (multiply-high), and hand-written DIV0U/DIV0S/DIV1 sequences checked
// against C division.
#include "rt.h"

// Unsigned 32/32 division: DIV0U, then 32 rounds of ROTCL on the dividend
// and DIV1 with the divisor, then one more ROTCL collects the last quotient
// bit. The high dividend word (r_hi) starts at 0.
static u32 div1_unsigned(u32 dividend, u32 divisor, u32* remainder) {
  // T carries each quotient bit into the next round, so the rounds are
  // unrolled: a loop counter (DT) would overwrite T.
  u32 hi = 0, lo = dividend;
  __asm__(
      "div0u\n\t"
      ".rept 32\n\t"
      "rotcl %1\n\t"
      "div1 %2,%0\n\t"
      ".endr\n\t"
      "rotcl %1"
      : "+r"(hi), "+r"(lo)
      : "r"(divisor)
      : "t");
  // The non-restoring remainder left in hi still lacks its final correction
  // step; take the remainder from the quotient instead.
  *remainder = dividend - lo * divisor;
  return lo;
}

// Signed 32/16 division as in the SH programming manual: the dividend's
// sign is spread into the high word, DIV0S, 16 DIV1 steps on the high half.
static s32 div1_signed16(s32 dividend, s16 divisor) {
  u32 r1 = (u32)divisor << 16;  // divisor in the upper half
  u32 r2 = (u32)dividend;
  u32 r3, r0;
  __asm__(
      "mov #0,%2\n\t"
      "mov %1,%3\n\t"
      "rotcl %3\n\t"
      "subc %2,%1\n\t"   // dividend - 1 when negative
      "div0s %0,%1\n\t"
      ".rept 16\n\t"
      "div1 %0,%1\n\t"
      ".endr\n\t"
      "exts.w %1,%1\n\t"
      "rotcl %1\n\t"
      "addc %2,%1\n\t"   // quotient correction for a negative result
      "exts.w %1,%1"
      : "+r"(r1), "+r"(r2), "=&r"(r3), "=&r"(r0)
      :
      : "t");
  return (s32)r2;
}

static const u32 NUMS[] = {
    0, 1, 2, 3, 7, 10, 100, 0x7fff, 0x8000, 0xffff, 0x12345678, 0x7fffffff,
    0x80000000, 0x80000001, 0xdeadbeef, 0xfffffff9, 0xfffffffe, 0xffffffff,
};
static const u32 DENS[] = {
    1, 2, 3, 5, 7, 10, 16, 255, 0x7fff, 0x8000, 0x10000, 0x12345, 0x7fffffff,
    0x80000000, 0xfffffff9, 0xffffffff,
};

int main(void) {
  u32 h_u = 0, h_s = 0, h_c = 0;
  for (unsigned i = 0; i < countof(NUMS); i++) {
    for (unsigned j = 0; j < countof(DENS); j++) {
      u32 a = opaque(NUMS[i]), b = opaque(DENS[j]);
      u32 q = a / b, r = a % b;
      h_u = mix(mix(h_u, q), r);
      u32 rem;
      expect("div1u", div1_unsigned(a, b, &rem), q);
      expect("div1u.rem", rem, r);
      s32 sa = (s32)a, sb = (s32)b;
      if (!(sa == (s32)0x80000000 && sb == -1)) h_s = mix(mix(h_s, (u32)(sa / sb)), (u32)(sa % sb));
    }
    u32 a = opaque(NUMS[i]);
    s32 sa = (s32)a;
    h_c = mix(h_c, a / 3);
    h_c = mix(h_c, a / 10);
    h_c = mix(h_c, a % 7);
    h_c = mix(h_c, a / 1000);
    h_c = mix(h_c, (u32)(sa / 3));
    h_c = mix(h_c, (u32)(sa / -7));
    h_c = mix(h_c, (u32)(sa % 10));
    h_c = mix(h_c, (u32)(sa / 16));
  }
  report("udiv", h_u);
  report("sdiv", h_s);
  report("const", h_c);
  static const s32 SNUMS[] = {0, 1, -1, 7, -7, 100, -100, 32767, -32768, 1000000, -1000000, 0x3fffffff};
  static const s16 SDENS[] = {1, -1, 2, -2, 3, -3, 7, -7, 100, 32767, -32768};
  u32 h16 = 0;
  for (unsigned i = 0; i < countof(SNUMS); i++) {
    for (unsigned j = 0; j < countof(SDENS); j++) {
      s32 a = SNUMS[i];
      s16 b = SDENS[j];
      s32 q = a / b;
      if (q < -32768 || q > 32767) continue;  // the 16-bit quotient would overflow
      s32 got = div1_signed16((s32)opaque((u32)a), (s16)opaque((u32)b));
      expect("div1s16", (u32)got, (u32)q);
      h16 = mix(h16, (u32)got);
    }
  }
  report("div1s16", h16);
  return finish();
}
