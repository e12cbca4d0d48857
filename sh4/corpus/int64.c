// 64-bit arithmetic: gcc inlines add/sub with ADDC/SUBC and multiplies with
// DMULU, and calls libgcc for division, modulo and the variable shifts.
#include "rt.h"

// Combines each ordered pair from a table of boundary values using 64-bit operators and folds the
// results into one 32-bit hash per group of operations. Inside the loop only the unsigned division
// is checked directly; the rest shows up in the hashes reported at the end. Changing the table
// therefore changes the reported hashes.
static const u64 VALUES[] = {
    0,
    1,
    2,
    7,
    10,
    0xffffffffull,
    0x100000000ull,
    0x123456789abcdefull,
    0x7fffffffffffffffull,
    0x8000000000000000ull,
    0xfedcba9876543210ull,
    0xffffffff00000000ull,
    0xfffffffffffffffeull,
    0xffffffffffffffffull,
    1000000007ull,
    0xdeadbeefull,
};

// The empty asm claims to rewrite v in a register, so the compiler cannot fold arithmetic on the
// constant table at build time.
static u64 opaque64(u64 v) {
  __asm__("" : "+r"(v));
  return v;
}

int main(void) {
  u32 h_add = 0, h_mul = 0, h_div = 0, h_sdiv = 0, h_shift = 0, h_cmp = 0;
  for (unsigned i = 0; i < countof(VALUES); i++) {
    for (unsigned j = 0; j < countof(VALUES); j++) {
      u64 a = opaque64(VALUES[i]), b = opaque64(VALUES[j]);
      s64 sa = (s64)a, sb = (s64)b;
      h_add = mix(mix(h_add, (u32)(a + b)), (u32)((a + b) >> 32));
      h_add = mix(mix(h_add, (u32)(a - b)), (u32)((a - b) >> 32));
      h_add = mix(h_add, (u32)(-a >> 32));
      u64 p = a * b;
      h_mul = mix(mix(h_mul, (u32)p), (u32)(p >> 32));
      u64 wide = (u64)(u32)a * (u32)b;
      h_mul = mix(mix(h_mul, (u32)wide), (u32)(wide >> 32));
      // Same low words, read as signed: 0xffffffff squared gives 1 here but 0xfffffffe00000001 in
      // wide.
      s64 swide = (s64)(s32)a * (s32)b;
      h_mul = mix(mix(h_mul, (u32)swide), (u32)((u64)swide >> 32));
      if (b != 0) {
        u64 q = a / b, r = a % b;
        expect("udiv", (u32)(q * b + r), (u32)a);
        h_div = mix(mix(mix(h_div, (u32)q), (u32)(q >> 32)), (u32)r);
        // The most negative value divided by -1 does not fit in s64 and is undefined in C, so that
        // pair is skipped.
        if (!(sa == (s64)0x8000000000000000ull && sb == -1)) {
          s64 sq = sa / sb, sr = sa % sb;
          h_sdiv = mix(mix(mix(h_sdiv, (u32)sq), (u32)((u64)sq >> 32)), (u32)sr);
        }
      }
      // Shifting by 64 or more is undefined in C; the mask turns b = 0xffffffff into 63.
      unsigned s = (unsigned)(b & 63);
      h_shift = mix(h_shift, (u32)(a << s));
      h_shift = mix(h_shift, (u32)((a << s) >> 32));
      h_shift = mix(h_shift, (u32)(a >> s));
      h_shift = mix(h_shift, (u32)((u64)(sa >> s) >> 32));
      // Rotates by 3, then xors in bit 0 for unsigned less, bit 1 for signed less and bit 2 for
      // equal; a = 1, b = 0xffffffffffffffff gives 1, since b is -1 when signed.
      h_cmp = (h_cmp << 3 | h_cmp >> 29) ^ (u32)((a < b) | (sa < sb) << 1 | (a == b) << 2);
    }
  }
  report("add", h_add);
  report("mul", h_mul);
  report("udiv", h_div);
  report("sdiv", h_sdiv);
  report("shift", h_shift);
  report("cmp", h_cmp);
  // A few exact values, readable in the output.
  report64("fact20", ({
             u64 f = 1;
             for (u32 k = opaque(2); k <= 20; k++) f *= k;
             f;
           }));
  report64("div", opaque64(0xfedcba9876543210ull) / opaque64(12345));
  report64("mod", opaque64(0xfedcba9876543210ull) % opaque64(1000000007));
  // Signed division truncates toward zero, so the quotient is -1249999988.
  report64("sdiv", (u64)((s64)opaque64((u64)-1234567890123456789ll) / (s64)opaque64(987654321)));
  return finish();
}
