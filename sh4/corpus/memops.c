// Memory operations of every width and addressing mode: copies and fills by
// byte, word and long word, forward and backward, indexed and displaced
// accesses, sign and zero extension, strings, packed (unaligned) fields,
// TAS.B, MOVCA.L and PC-relative constants.
#include "rt.h"

static u32 hash_bytes(const void* p, u32 n) {
  const u8* b = p;
  u32 h = 0;
  for (u32 i = 0; i < n; i++) h = mix(h, b[i]);
  return h;
}

static void copy8(u8* d, const u8* s, u32 n) {
  while (n--) *d++ = *s++;
}
static void copy16(u16* d, const u16* s, u32 n) {
  while (n--) *d++ = *s++;
}
static void copy32(u32* d, const u32* s, u32 n) {
  while (n--) *d++ = *s++;
}
// Backward copies, which gcc turns into pre-decrement stores.
static void copy32_back(u32* d, const u32* s, u32 n) {
  d += n;
  s += n;
  while (n--) *--d = *--s;
}
static void copy16_back(u16* d, const u16* s, u32 n) {
  d += n;
  s += n;
  while (n--) *--d = *--s;
}

struct record {
  u8 a;
  s8 b;
  u16 c;
  s16 d;
  u32 e;
  s32 f;
  u8 tail[7];
};

struct __attribute__((packed)) packed_record {
  u8 tag;
  u32 value;
  u16 half;
  s32 signed_value;
};

static u8 src[256] __attribute__((aligned(4)));
static u8 dst[256] __attribute__((aligned(4)));

// Stores through the explicit push and pop forms.
static u32 push_pop(u32 a, u32 b) {
  u32 stack[4] __attribute__((aligned(4)));
  u32* sp = &stack[4];
  u32 x, y;
  __asm__ volatile(
      "mov.l %[a],@-%[sp]\n\t"
      "mov.w %[b],@-%[sp]\n\t"
      "mov.b %[a],@-%[sp]\n\t"
      "mov.b @%[sp]+,%[x]\n\t"
      "mov.w @%[sp]+,%[y]\n\t"
      "add %[y],%[x]\n\t"
      "mov.l @%[sp]+,%[y]\n\t"
      "add %[y],%[x]"
      : [sp] "+r"(sp), [x] "=&r"(x), [y] "=&r"(y)
      : [a] "r"(a), [b] "r"(b)
      : "memory");
  expect("push_pop.sp", (u32)(sp - stack), 4);
  return x;
}

// mov.l @Rn+,Rn: the register receives the loaded word, not the address.
static u32 pop_same(const u32* p) {
  u32 r = (u32)p;
  __asm__ volatile("mov.l @%0+,%0" : "+r"(r) : : "memory");
  return r;
}

// mov.l Rn,@-Rn stores the register's value from before the decrement.
static u32 push_same(u32* slot_above) {
  u32 r = (u32)slot_above;
  __asm__ volatile("mov.l %0,@-%0" : "+r"(r) : : "memory");
  return r;
}

static u32 tas(u8* p) {
  u32 t;
  __asm__ volatile("tas.b @%1\n\tmovt %0" : "=r"(t) : "r"(p) : "t", "memory");
  return t;
}

static void movca(u32* p, u32 v) {
  register u32 r0 __asm__("r0") = v;
  __asm__ volatile("movca.l r0,@%0" : : "r"(p), "z"(r0) : "memory");
}

// The system registers' memory forms: STS.L/STC.L push MACH, MACL, PR and
// GBR, LDS.L/LDC.L pop them back in another order.
static void system_register_memory_forms(void) {
  u32 area[8] __attribute__((aligned(4)));
  u32* sp = &area[8];
  u32 mach, macl, pr, gbr, old_gbr;
  __asm__ volatile("stc gbr,%0" : "=r"(old_gbr));
  __asm__ volatile(
      "sts.l pr,@-r15\n\t"  // keep the real PR
      "lds %[a],mach\n\tlds %[b],macl\n\tlds %[c],pr\n\tldc %[d],gbr\n\t"
      "sts.l mach,@-%[sp]\n\tsts.l macl,@-%[sp]\n\tsts.l pr,@-%[sp]\n\tstc.l gbr,@-%[sp]\n\t"
      "lds.l @%[sp]+,mach\n\tlds.l @%[sp]+,macl\n\tldc.l @%[sp]+,gbr\n\tlds.l @%[sp]+,pr\n\t"
      "sts mach,%[mach]\n\tsts macl,%[macl]\n\tsts pr,%[pr]\n\tstc gbr,%[gbr]\n\t"
      "lds.l @r15+,pr"
      : [sp] "+r"(sp), [mach] "=&r"(mach), [macl] "=&r"(macl), [pr] "=&r"(pr), [gbr] "=&r"(gbr)
      : [a] "r"(opaque(0x11111111)), [b] "r"(opaque(0x22222222)), [c] "r"(opaque(0x33333333)),
        [d] "r"(opaque(0x44444444))
      : "mach", "macl", "memory");
  __asm__ volatile("ldc %0,gbr" : : "r"(old_gbr));
  expect("sp restored", (u32)(sp - area), 8);
  expect("pushed gbr", area[4], 0x44444444);
  expect("pushed mach", area[7], 0x11111111);
  // Popped in another order: MACH gets GBR's word, MACL PR's, GBR MACL's, PR MACH's.
  expect("mach", mach, 0x44444444);
  expect("macl", macl, 0x33333333);
  expect("gbr", gbr, 0x22222222);
  expect("pr", pr, 0x11111111);
  report("sysreg", mach ^ macl ^ gbr ^ pr);
}

// Cache hints are plain no-ops for data in memory: the values stay. (OCBI
// is not used: QEMU pairs it with MOVCA.L and undoes the store.)
static void cache_hints(u32* p) {
  *p = 0x0c0ffee0;
  __asm__ volatile("pref @%0\n\tocbp @%0\n\tocbwb @%0" : : "r"(p) : "memory");
  expect("cache hints", *p, 0x0c0ffee0);
}

// PC-relative loads: mov.w and mov.l from a literal pool, and mova.
static u32 pc_relative(void) {
  u32 w, l, a;
  __asm__ volatile(
      "mov.w 1f,%0\n\t"
      "mov.l 2f,%1\n\t"
      "mova 2f,r0\n\t"
      "mov.l @r0,%2\n\t"
      "bra 3f\n\t"
      "nop\n\t"
      ".align 2\n"
      "1:\t.short 0x8765\n\t"
      ".short 0\n"
      "2:\t.long 0x12345678\n"
      "3:"
      : "=r"(w), "=r"(l), "=r"(a)
      :
      : "r0");
  expect("mov.w pc", w, 0xffff8765);
  expect("mov.l pc", l, 0x12345678);
  expect("mova", a, 0x12345678);
  return w ^ l ^ a;
}

int main(void) {
  u32 seed = 0x2545f491;
  for (u32 i = 0; i < sizeof src; i++) src[i] = (u8)rng_next(&seed);

  for (u32 n = 0; n < 40; n += 3) {
    memset(dst, 0xee, sizeof dst);
    copy8(dst + 1, src + 3, n);
    put_udec(n);
    report(" copy8", hash_bytes(dst, 64));
    memset(dst, 0xee, sizeof dst);
    copy16((u16*)dst + 1, (const u16*)src + 3, n);
    report("copy16", hash_bytes(dst, 96));
    memset(dst, 0xee, sizeof dst);
    copy32((u32*)dst + 1, (const u32*)src + 3, n);
    report("copy32", hash_bytes(dst, 192));
  }
  memcpy(dst, src, sizeof src);
  copy32_back((u32*)dst + 2, (u32*)dst, 40);  // overlapping, moves up
  report("copy32_back", hash_bytes(dst, sizeof dst));
  copy16_back((u16*)dst + 1, (u16*)dst + 5, 30);
  report("copy16_back", hash_bytes(dst, sizeof dst));
  memmove(dst + 7, dst, 100);
  memmove(dst, dst + 13, 100);
  report("memmove", hash_bytes(dst, sizeof dst));
  memset(dst + 3, 0x5a, 77);
  report("memset", hash_bytes(dst, sizeof dst));
  expect("memcmp", (u32)memcmp(src, src, 100), 0);

  // Sign and zero extension of loads, with indexed addressing.
  u32 h = 0;
  for (u32 i = opaque(0); i < 64; i++) {
    h = mix(h, (u32)(s32)((s8*)src)[i]);
    h = mix(h, (u32)src[i]);
    h = mix(h, (u32)(s32)((s16*)src)[i]);
    h = mix(h, (u32)((u16*)src)[i]);
    h = mix(h, ((u32*)src)[i]);
  }
  report("extend", h);

  // Displaced accesses through a struct.
  struct record recs[4];
  for (u32 i = 0; i < 4; i++) {
    recs[i].a = (u8)(0xf0 + i);
    recs[i].b = (s8)(-100 + (s32)i);
    recs[i].c = (u16)(0xfff0 + i);
    recs[i].d = (s16)(-30000 + (s32)i);
    recs[i].e = 0x89abcdef ^ i;
    recs[i].f = -123456789 * (s32)(i + 1);
    for (u32 k = 0; k < 7; k++) recs[i].tail[k] = (u8)(i * 7 + k);
  }
  struct record copy = recs[opaque(2)];  // struct copy
  h = 0;
  for (u32 i = 0; i < 4; i++) {
    const struct record* r = &recs[opaque(i)];
    h = mix(h, r->a + (u32)r->b);
    h = mix(h, r->c + (u32)r->d);
    h = mix(h, r->e ^ (u32)r->f);
    h = mix(h, r->tail[6]);
  }
  h = mix(h, hash_bytes(&copy, sizeof copy));
  report("struct", h);

  // Packed fields: the compiler assembles them from bytes.
  static struct packed_record packed[3];
  for (u32 i = 0; i < 3; i++) {
    packed[i].tag = (u8)i;
    packed[i].value = 0xdeadbeef + i;
    packed[i].half = (u16)(0xbeef - i);
    packed[i].signed_value = -(s32)(i * 1000003);
  }
  h = 0;
  for (u32 i = 0; i < 3; i++) {
    struct packed_record* p = &packed[opaque(i)];
    h = mix(h, p->value);
    h = mix(h, p->half);
    h = mix(h, (u32)p->signed_value);
  }
  h = mix(h, hash_bytes(packed, sizeof packed));
  report("packed", h);

  // Strings.
  static const char* const words[] = {"", "a", "ab", "abc", "abcd", "abcde", "hello, world", "SH-4"};
  h = 0;
  for (u32 i = 0; i < countof(words); i++) {
    h = mix(h, strlen(words[opaque(i)]));
    for (u32 j = 0; j < countof(words); j++) {
      int c = strcmp(words[i], words[j]);
      h = mix(h, (u32)(c < 0 ? -1 : c > 0 ? 1 : 0));
    }
  }
  char buf[32];
  const char* msg = "The quick brown fox";
  u32 len = strlen(msg);
  for (u32 i = 0; i < len; i++) {
    char ch = msg[len - 1 - i];
    buf[i] = (ch >= 'a' && ch <= 'z') ? (char)(ch - 32) : ch;
  }
  buf[len] = 0;
  put_str(buf);
  put_nl();
  h = mix(h, hash_bytes(buf, len));
  report("strings", h);

  report("push_pop", push_pop(opaque(0x11223344), opaque(0x5566)));
  static u32 cells[2] = {0xcafef00d, 0};
  expect("pop_same", pop_same(&cells[0]), 0xcafef00d);
  u32 moved = push_same(&cells[2]);
  expect("push_same.reg", moved, (u32)&cells[1]);
  expect("push_same.mem", cells[1], (u32)&cells[2]);

  static u8 flags[2] = {0, 0x41};
  expect("tas.zero", tas(&flags[0]), 1);
  expect("tas.zero.byte", flags[0], 0x80);
  expect("tas.nonzero", tas(&flags[1]), 0);
  expect("tas.nonzero.byte", flags[1], 0xc1);

  static u32 line[8] __attribute__((aligned(32)));
  movca(&line[0], 0x600df00d);
  expect("movca", line[0], 0x600df00d);
  report("pc_relative", pc_relative());
  system_register_memory_forms();
  cache_hints(&line[1]);
  return finish();
}
