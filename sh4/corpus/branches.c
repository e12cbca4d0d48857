// Control flow from C: conditional branches on every comparison, loops,
// switch statements (jump tables through BRAF), short-circuit logic,
// conditional moves, and branches on values loaded from memory.
#include "rt.h"

// The minimum is written as a subtraction because 2147483648 does not fit in an int, so its
// negation would not be an int constant.
static const s32 VALUES[] = {-2147483647 - 1, -100, -1, 0, 1, 2, 99, 100, 0x7fffffff};

// Labels 0 to 3 are dense and the rest spread out. Other values keep their low eight bits, so 4
// gives 4 and -3 gives 253.
static u32 classify(s32 v) {
  switch (v) {
    case 0: return 10;
    case 1: return 11;
    case 2: return 12;
    case 3: return 13;
    case 5: return 15;
    case 8: return 18;
    case 13: return 113;
    case 21: return 121;
    case 34: return 134;
    case -1: return 99;
    default: return (u32)v & 0xff;
  }
}

static u32 sparse(u32 v) {
  switch (v) {
    case 10: return 1;
    case 1000: return 2;
    case 100000: return 3;
    case 0x80000000u: return 4;
    default: return 0;
  }
}

// The volatile pointer forces a fresh load for each test, so every branch depends on a byte just
// read from memory.
static u32 count_set_flags(const volatile u8* flags, u32 n) {
  u32 c = 0;
  for (u32 i = 0; i < n; i++)
    if (flags[i]) c++;
  return c;
}

int main(void) {
  u32 bits = 0, h = 0;
  for (u32 i = 0; i < countof(VALUES); i++) {
    for (u32 j = 0; j < countof(VALUES); j++) {
      s32 a = (s32)opaque((u32)VALUES[i]), b = (s32)opaque((u32)VALUES[j]);
      u32 ua = (u32)a, ub = (u32)b;
      // One bit per condition, comparing the same bit patterns as signed and unsigned. For a = -1,
      // b = 1 the signed tests set 1, 2 and 32, the unsigned ones 256 and 512, and the sign test
      // 1024: r = 1827.
      u32 r = 0;
      if (a < b) r |= 1;
      if (a <= b) r |= 2;
      if (a > b) r |= 4;
      if (a >= b) r |= 8;
      if (a == b) r |= 16;
      if (a != b) r |= 32;
      if (ua < ub) r |= 64;
      if (ua <= ub) r |= 128;
      if (ua > ub) r |= 256;
      if (ua >= ub) r |= 512;
      if (a < 0 && b > 0) r |= 1024;
      if (a == 0 || b == 0) r |= 2048;
      if (!(a & b)) r |= 4096;
      h = mix(h, r);
      // The highest flag is bit 12 and the largest shift is 8 + 8, so nothing is pushed out of the
      // 32 bits.
      bits ^= r << (i + j);
      h = mix(h, (u32)(a > b ? a : b));
      h = mix(h, (u32)(ua < ub ? ua : ub));
      h = mix(h, (u32)(a < 0 ? -a : a));
    }
  }
  report("compare", h);
  report("bits", bits);

  h = 0;
  // The range takes in every case label, from -1 to 34, and the gaps between them.
  for (s32 v = -3; v < 40; v++) h = mix(h, classify((s32)opaque((u32)v)));
  report("switch", h);
  h = 0;
  static const u32 SPARSE[] = {0, 10, 11, 1000, 100000, 0x80000000u, 0xffffffffu};
  for (u32 i = 0; i < countof(SPARSE); i++) h = mix(h, sparse(opaque(SPARSE[i])));
  report("sparse", h);

  // Loops of several shapes.
  u32 sum = 0;
  for (u32 i = opaque(0); i < 1000; i++) sum += i * i;
  report("for", sum);
  u32 n = opaque(27), steps = 0;
  // Starting from 27 this takes 111 steps and peaks at 9232, far from overflow.
  while (n != 1) {
    n = (n & 1) ? 3 * n + 1 : n / 2;
    steps++;
  }
  report("collatz27", steps);
  u32 k = opaque(10), acc = 1;
  // The body runs before the test, with k going from 10 down to 1: acc becomes 13, then 48. A
  // start of 0 would wrap at --k and loop on.
  do {
    acc = acc * 3 + k;
  } while (--k);
  report("do-while", acc);
  u32 nested = 0;
  for (u32 i = 0; i < 20; i++) {
    for (u32 j = 0; j < 20; j++) {
      // Leaves the inner loop only, so j covers 0 to i.
      if (j > i) break;
      if ((i + j) % 3 == 0) continue;
      nested += i ^ j;
    }
  }
  report("nested", nested);

  // Branches on loaded values, the shape the SH back end used to break.
  static volatile u8 flags[37];
  // True when i is a multiple of 5: 0, 5, ... 35, which makes 8 set flags.
  for (u32 i = 0; i < countof(flags); i++) flags[i] = (u8)((i * 7) % 5 == 0);
  report("flags", count_set_flags(flags, countof(flags)));
  static const char text[] = "branch\0on\0loaded\0bytes";
  u32 zeros = 0;
  // sizeof counts the closing NUL too, so the result is 4: three embedded zeros and the
  // terminator.
  for (u32 i = 0; i < sizeof text; i++)
    if (!text[opaque(i)]) zeros++;
  report("zeros", zeros);
  return finish();
}
