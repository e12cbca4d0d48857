/*
 * Gives guest programs output, self-checks and basic memory and string routines. Text goes out
 * unbuffered through sys_write on descriptor 1, so a line built from several put_ calls takes
 * several system calls. Reported values feed the static checksum and failed checks the static
 * failures count; finish turns the two into the exit status, so it has to run after the last
 * report and expect.
 */
#include "rt.h"

long sys_write(int fd, const void* buf, size_t len) {
  register long r3 __asm__("r3") = 4;
  register long r4 __asm__("r4") = fd;
  register long r5 __asm__("r5") = (long)buf;
  register long r6 __asm__("r6") = (long)len;
  register long r0 __asm__("r0");
  /* The trap number is 0x10 plus the argument count, here three. The memory clobber makes the
     compiler store the buffer's bytes, such as put_char's c, before the kernel reads them. */
  __asm__ volatile("trapa #0x13" : "=z"(r0) : "r"(r3), "r"(r4), "r"(r5), "r"(r6) : "memory", "t");
  return r0;
}

void sys_exit(int status) {
  register long r3 __asm__("r3") = 1;
  register long r4 __asm__("r4") = status;
  __asm__ volatile("trapa #0x11" : : "r"(r3), "r"(r4) : "memory");
  /* Keeps the noreturn promise of the declaration should the trap come back. */
  for (;;) {
  }
}

void put_str(const char* s) { sys_write(1, s, strlen(s)); }

void put_char(char c) { sys_write(1, &c, 1); }

void put_nl(void) { put_char('\n'); }

static void put_hex_digits(u64 v, int digits) {
  char buf[20];
  buf[0] = '0';
  buf[1] = 'x';
  for (int i = 0; i < digits; i++) {
    /* Takes the highest digit first: with 8 digits the shifts run 28, 24, down to 0. */
    unsigned d = (unsigned)(v >> (4 * (digits - 1 - i))) & 15;
    buf[2 + i] = (char)(d < 10 ? '0' + d : 'a' + d - 10);
  }
  sys_write(1, buf, 2 + digits);
}

void put_hex(u32 v) { put_hex_digits(v, 8); }

void put_hex64(u64 v) { put_hex_digits(v, 16); }

static void put_u64(u64 v) {
  char buf[24];
  int i = sizeof buf;
  /* Fills the buffer from its end; testing after the first digit makes zero print as "0". */
  do {
    buf[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  sys_write(1, buf + i, sizeof buf - i);
}

void put_udec(u32 v) { put_u64(v); }

void put_dec(s32 v) { put_dec64(v); }

void put_dec64(s64 v) {
  if (v < 0) {
    put_char('-');
    /* Negates in unsigned arithmetic, since the lowest s64 has no positive counterpart. */
    put_u64(0 - (u64)v);
  } else {
    put_u64((u64)v);
  }
}

void put_kv(const char* name, u32 v) {
  put_str(name);
  put_char('=');
  put_hex(v);
  put_nl();
}

void put_kv64(const char* name, u64 v) {
  put_str(name);
  put_char('=');
  put_hex64(v);
  put_nl();
}

u32 mix(u32 h, u32 v) {
  h ^= v;
  h *= 0x01000193u;
  /* Brings high bits down into the low ones, the part finish returns. */
  return h ^ (h >> 15);
}

static u32 checksum = 0x811c9dc5u;
static int failures = 0;

void report(const char* name, u32 v) {
  put_kv(name, v);
  checksum = mix(checksum, v);
}

void report64(const char* name, u64 v) {
  put_kv64(name, v);
  checksum = mix(mix(checksum, (u32)v), (u32)(v >> 32));
}

void expect(const char* name, u32 got, u32 want) {
  if (got == want) return;
  failures++;
  put_str("FAIL ");
  put_str(name);
  put_str(" got=");
  put_hex(got);
  put_str(" want=");
  put_hex(want);
  put_nl();
}

int finish(void) {
  put_kv("checksum", checksum);
  if (failures) return 100;
  /* At most 63, so a passing run cannot look like the failure status 100. */
  return (int)(checksum & 0x3f);
}

/* A zero state stays zero for good, so seeds must be nonzero. */
u32 rng_next(u32* state) {
  u32 x = *state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *state = x;
  return x;
}

u32 arg_u32(int argc, char** argv, int index, u32 fallback) {
  if (index >= argc) return fallback;
  u32 v = 0;
  /* Stops at the first non-digit: "12x" gives 12, and "x" gives 0 rather than the fallback. */
  for (const char* p = argv[index]; *p >= '0' && *p <= '9'; p++) v = v * 10 + (u32)(*p - '0');
  return v;
}

void* memcpy(void* dst, const void* src, size_t n) {
  u8* d = dst;
  const u8* s = src;
  while (n--) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  u8* d = dst;
  const u8* s = src;
  /* Copies away from the overlap, so source bytes are read before they are overwritten. */
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  u8* d = dst;
  while (n--) *d++ = (u8)c;
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const u8* x = a;
  const u8* y = b;
  for (; n; n--, x++, y++)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n]) n++;
  return n;
}

int strcmp(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return (u8)*a - (u8)*b;
}
