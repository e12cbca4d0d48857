// Freestanding runtime of the guest programs: Linux SH system calls through
// TRAPA, a few output helpers and the memory routines the compiler may call.
#ifndef KWO_GUEST_RT_H
#define KWO_GUEST_RT_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed char s8;
typedef short s16;
typedef int s32;
typedef long long s64;
typedef unsigned int size_t;

#define countof(a) (sizeof(a) / sizeof((a)[0]))

long sys_write(int fd, const void* buf, size_t len);
__attribute__((noreturn)) void sys_exit(int status);

void put_str(const char* s);
void put_char(char c);
void put_hex(u32 v);     // 0x%08x
void put_hex64(u64 v);   // 0x%016llx
void put_dec(s32 v);
void put_udec(u32 v);
void put_dec64(s64 v);
void put_nl(void);
// "name=0x%08x\n"
void put_kv(const char* name, u32 v);
// "name=0x%016llx\n"
void put_kv64(const char* name, u64 v);

// Hash step for folding many results into one reported word.
u32 mix(u32 h, u32 v);

// Hides a value from the optimiser so that the operation under test runs
// on the guest instead of being folded at compile time.
static inline u32 opaque(u32 v) {
  __asm__("" : "+r"(v));
  return v;
}

// Reports one named result: prints it and folds it into the checksum.
void report(const char* name, u32 v);
void report64(const char* name, u64 v);
// A self-check: prints "FAIL name got=.. want=.." when the two differ, so a
// program that the reference itself gets wrong is caught as well.
void expect(const char* name, u32 got, u32 want);
// Prints the checksum and returns its low six bits, the exit status; with
// a failed expect the status is 100.
int finish(void);

// A small deterministic generator for test data.
u32 rng_next(u32* state);

// argv[index] as a decimal number, or fallback when it is missing.
u32 arg_u32(int argc, char** argv, int index, u32 fallback);

void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);

#endif
