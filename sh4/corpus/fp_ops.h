// Single floating-point instructions run from C through inline assembly,
// each under an FPSCR value of the caller's choosing: the helper saves FPSCR,
// loads the given value, moves the operands in through FPUL, runs the one
// instruction, moves the result out and puts the old FPSCR back. Operands and
// results are raw bit patterns, so nothing is rounded on the way.
#ifndef KWO_GUEST_FP_OPS_H
#define KWO_GUEST_FP_OPS_H

#include "rt.h"

// Callers build the fpscr argument of the helpers from these bits. PR selects double precision, DN
// flushes denormals to zero, SZ makes FMOV move register pairs, and FR swaps the two register
// banks. None of them touches the RM field, so a value made of them alone rounds to nearest.
#define FPSCR_PR 0x00080000u
#define FPSCR_DN 0x00040000u
#define FPSCR_SZ 0x00100000u
#define FPSCR_FR 0x00200000u

// Unlike the helpers below, this leaves the new value in force. It becomes the mode that the
// surrounding C code runs in and that each later helper saves and restores.
static inline void set_fpscr(u32 v) { __asm__ volatile("lds %0,fpscr" : : "r"(v)); }

// Clearing the sign leaves infinity as exactly 0x7f800000, and a nonzero fraction under the
// all-ones exponent compares above it. So 0xff800000 (minus infinity) gives 0 and 0x7f800001 gives
// 1.
static inline int is_nan32(u32 b) { return (b & 0x7fffffffu) > 0x7f800000u; }
static inline int is_nan64(u64 b) { return (b & 0x7fffffffffffffffull) > 0x7ff0000000000000ull; }

// NaN payloads are implementation-defined (the reference keeps its own), so
// a NaN result is reported as one fixed pattern.
static inline u32 canon32(u32 b) { return is_nan32(b) ? 0x7fffffffu : b; }
// The sign of a NaN is dropped along with its payload: 0xfff8000000000000 becomes
// 0x7fffffffffffffff, while minus infinity, 0xfff0000000000000, passes through unchanged.
static inline u64 canon64(u64 b) { return is_nan64(b) ? 0x7fffffffffffffffull : b; }

// The bit patterns of a float and a double.
static inline u32 fbits(float f) {
  // Reading the other union member keeps the bits, where a cast would convert the value: 1.0f
  // gives 0x3f800000, not 1.
  union {
    float f;
    u32 u;
  } v = {.f = f};
  return v.u;
}
static inline u64 dbits(double d) {
  // As in fbits, no conversion takes place: 1.0 gives 0x3ff0000000000000.
  union {
    double d;
    u64 u;
  } v = {.d = d};
  return v.u;
}

// The asm statement that uses this pair must name its operands old and f. Since old is written
// before f and the inputs are read, it has to be an early-clobber output ("=&r"), or the compiler
// could give it the register of an input.
#define FP_ENTER "sts fpscr,%[old]\n\tlds %[f],fpscr\n\t"
// This comes last, once the result is in a general register or in memory, so that C code resumes
// in its own mode.
#define FP_LEAVE "\n\tlds %[old],fpscr"

// FRn = a, FRm = b; insn "fadd fr3,fr2"; result FR2.
#define FP_DEFINE_BIN32(name, insn)                                                       \
  static inline u32 name(u32 fpscr, u32 a, u32 b) {                                           \
    u32 r, old;                                                                        \
    __asm__ volatile(FP_ENTER "lds %[a],fpul\n\tfsts fpul,fr2\n\tlds %[b],fpul\n\t"   \
                     "fsts fpul,fr3\n\t" insn " fr3,fr2\n\tflds fr2,fpul\n\tsts fpul,%[r]" FP_LEAVE \
                     : [r] "=&r"(r), [old] "=&r"(old)                                  \
                     : [f] "r"(fpscr), [a] "r"(a), [b] "r"(b)                          \
                     : "fr2", "fr3", "fpul", "memory");                                \
    return r;                                                                          \
  }

// DR2 = a, DR4 = b; insn "fadd dr4,dr2"; result DR2.
#define FP_DEFINE_BIN64(name, insn)                                                       \
  static inline u64 name(u32 fpscr, u64 a, u64 b) {                                           \
    u32 hi, lo, old;                                                                   \
    __asm__ volatile(FP_ENTER "lds %[ah],fpul\n\tfsts fpul,fr2\n\tlds %[al],fpul\n\t"  \
                     "fsts fpul,fr3\n\tlds %[bh],fpul\n\tfsts fpul,fr4\n\tlds %[bl],fpul\n\t" \
                     "fsts fpul,fr5\n\t" insn " dr4,dr2\n\tflds fr2,fpul\n\tsts fpul,%[hi]\n\t" \
                     "flds fr3,fpul\n\tsts fpul,%[lo]" FP_LEAVE                        \
                     : [hi] "=&r"(hi), [lo] "=&r"(lo), [old] "=&r"(old)                \
                     : [f] "r"(fpscr), [ah] "r"((u32)(a >> 32)), [al] "r"((u32)a),     \
                       [bh] "r"((u32)(b >> 32)), [bl] "r"((u32)b)                      \
                     : "fr2", "fr3", "fr4", "fr5", "fpul", "memory");                  \
    return (u64)hi << 32 | lo;                                                         \
  }

// T after "fcmp/gt fr3,fr2" (FR2 > FR3) and the like.
#define FP_DEFINE_CMP32(name, insn)                                                       \
  static inline u32 name(u32 fpscr, u32 a, u32 b) {                                           \
    u32 t, old;                                                                        \
    __asm__ volatile(FP_ENTER "lds %[a],fpul\n\tfsts fpul,fr2\n\tlds %[b],fpul\n\t"   \
                     "fsts fpul,fr3\n\t" insn " fr3,fr2\n\tmovt %[t]" FP_LEAVE         \
                     : [t] "=&r"(t), [old] "=&r"(old)                                  \
                     : [f] "r"(fpscr), [a] "r"(a), [b] "r"(b)                          \
                     : "fr2", "fr3", "fpul", "t", "memory");                           \
    return t;                                                                          \
  }

// DR2 = a and DR4 = b, so "fcmp/gt dr4,dr2" sets T when a > b. T is copied out with MOVT as 0 or
// 1, and it is listed as clobbered because the compiler may keep a condition of its own there. A
// NaN on either side gives 0 for both comparisons.
#define FP_DEFINE_CMP64(name, insn)                                                       \
  static inline u32 name(u32 fpscr, u64 a, u64 b) {                                           \
    u32 t, old;                                                                        \
    __asm__ volatile(FP_ENTER "lds %[ah],fpul\n\tfsts fpul,fr2\n\tlds %[al],fpul\n\t"  \
                     "fsts fpul,fr3\n\tlds %[bh],fpul\n\tfsts fpul,fr4\n\tlds %[bl],fpul\n\t" \
                     "fsts fpul,fr5\n\t" insn " dr4,dr2\n\tmovt %[t]" FP_LEAVE          \
                     : [t] "=&r"(t), [old] "=&r"(old)                                  \
                     : [f] "r"(fpscr), [ah] "r"((u32)(a >> 32)), [al] "r"((u32)a),     \
                       [bh] "r"((u32)(b >> 32)), [bl] "r"((u32)b)                      \
                     : "fr2", "fr3", "fr4", "fr5", "fpul", "t", "memory");             \
    return t;                                                                          \
  }

// The _s and _d variants use the same mnemonics, and PR in the fpscr argument decides how the
// instruction is executed. Pass PR = 0 to the _s functions and PR = 1 to the _d ones. The first
// argument is the left operand: fsub_s(0, 0x40a00000, 0x40400000) is 5 - 3 and returns 0x40000000,
// which is 2.0.
FP_DEFINE_BIN32(fadd_s, "fadd")
FP_DEFINE_BIN32(fsub_s, "fsub")
FP_DEFINE_BIN32(fmul_s, "fmul")
FP_DEFINE_BIN32(fdiv_s, "fdiv")
FP_DEFINE_BIN64(fadd_d, "fadd")
FP_DEFINE_BIN64(fsub_d, "fsub")
FP_DEFINE_BIN64(fmul_d, "fmul")
FP_DEFINE_BIN64(fdiv_d, "fdiv")
FP_DEFINE_CMP32(fcmpeq_s, "fcmp/eq")
FP_DEFINE_CMP32(fcmpgt_s, "fcmp/gt")
FP_DEFINE_CMP64(fcmpeq_d, "fcmp/eq")
FP_DEFINE_CMP64(fcmpgt_d, "fcmp/gt")

static inline u32 fsqrt_s(u32 fpscr, u32 a) {
  u32 r, old;
  // FSQRT works in place on FR2. A negative nonzero operand gives a NaN, so callers that compare
  // results pass them through canon32.
  __asm__ volatile(FP_ENTER "lds %[a],fpul\n\tfsts fpul,fr2\n\tfsqrt fr2\n\tflds fr2,fpul\n\tsts fpul,%[r]" FP_LEAVE
                   : [r] "=&r"(r), [old] "=&r"(old)
                   : [f] "r"(fpscr), [a] "r"(a)
                   : "fr2", "fpul", "memory");
  return r;
}

static inline u64 fsqrt_d(u32 fpscr, u64 a) {
  u32 hi, lo, old;
  // FPUL holds 32 bits, so a double crosses in two trips. The even register of a pair holds the
  // high word: 4.0 goes in as FR2 = 0x40100000 and FR3 = 0.
  __asm__ volatile(FP_ENTER "lds %[ah],fpul\n\tfsts fpul,fr2\n\tlds %[al],fpul\n\tfsts fpul,fr3\n\t"
                   "fsqrt dr2\n\tflds fr2,fpul\n\tsts fpul,%[hi]\n\tflds fr3,fpul\n\tsts fpul,%[lo]" FP_LEAVE
                   : [hi] "=&r"(hi), [lo] "=&r"(lo), [old] "=&r"(old)
                   : [f] "r"(fpscr), [ah] "r"((u32)(a >> 32)), [al] "r"((u32)a)
                   : "fr2", "fr3", "fpul", "memory");
  // The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined. For
  // the root of 4.0, hi = 0x40000000 and lo = 0 join to 0x4000000000000000, which is 2.0.
  return (u64)hi << 32 | lo;
}

// FLOAT FPUL,FR2 (PR = 0).
static inline u32 float_s(u32 fpscr, u32 i) {
  u32 r, old;
  // FPUL is taken as a signed integer, so i = 0xffffffff gives -1.0 (0xbf800000). Beyond 24
  // significant bits the result is rounded: 16777217 gives 0x4b800000, which is 16777216.0.
  __asm__ volatile(FP_ENTER "lds %[i],fpul\n\tfloat fpul,fr2\n\tflds fr2,fpul\n\tsts fpul,%[r]" FP_LEAVE
                   : [r] "=&r"(r), [old] "=&r"(old)
                   : [f] "r"(fpscr), [i] "r"(i)
                   : "fr2", "fpul", "memory");
  return r;
}

// FLOAT FPUL,DR2 (PR = 1).
static inline u64 float_d(u32 fpscr, u32 i) {
  u32 hi, lo, old;
  // A double has 53 significant bits, so each 32-bit integer converts exactly and the rounding
  // mode has no effect here.
  __asm__ volatile(FP_ENTER "lds %[i],fpul\n\tfloat fpul,dr2\n\tflds fr2,fpul\n\tsts fpul,%[hi]\n\t"
                   "flds fr3,fpul\n\tsts fpul,%[lo]" FP_LEAVE
                   : [hi] "=&r"(hi), [lo] "=&r"(lo), [old] "=&r"(old)
                   : [f] "r"(fpscr), [i] "r"(i)
                   : "fr2", "fr3", "fpul", "memory");
  return (u64)hi << 32 | lo;
}

// FTRC FR2,FPUL (PR = 0).
static inline u32 ftrc_s(u32 fpscr, u32 a) {
  u32 r, old;
  // FTRC truncates toward zero whatever RM says, so -1.5 (0xbfc00000) gives 0xffffffff. Values too
  // large for a signed 32-bit integer saturate to 0x7fffffff or 0x80000000 by their sign.
  __asm__ volatile(FP_ENTER "lds %[a],fpul\n\tfsts fpul,fr2\n\tftrc fr2,fpul\n\tsts fpul,%[r]" FP_LEAVE
                   : [r] "=&r"(r), [old] "=&r"(old)
                   : [f] "r"(fpscr), [a] "r"(a)
                   : "fr2", "fpul", "memory");
  return r;
}

// FTRC DR2,FPUL (PR = 1).
static inline u32 ftrc_d(u32 fpscr, u64 a) {
  u32 r, old;
  // Two trips load the operand but one brings back the result, since FTRC leaves a 32-bit integer
  // in FPUL even for a double.
  __asm__ volatile(FP_ENTER "lds %[ah],fpul\n\tfsts fpul,fr2\n\tlds %[al],fpul\n\tfsts fpul,fr3\n\t"
                   "ftrc dr2,fpul\n\tsts fpul,%[r]" FP_LEAVE
                   : [r] "=&r"(r), [old] "=&r"(old)
                   : [f] "r"(fpscr), [ah] "r"((u32)(a >> 32)), [al] "r"((u32)a)
                   : "fr2", "fr3", "fpul", "memory");
  return r;
}

// FCNVSD FPUL,DR2 (the reference wants PR = 1).
static inline u64 fcnvsd(u32 fpscr, u32 a) {
  u32 hi, lo, old;
  // The operand is converted straight from FPUL without passing through an FR register. Widening a
  // normal number is exact: 0x3f800000 becomes 0x3ff0000000000000.
  __asm__ volatile(FP_ENTER "lds %[a],fpul\n\tfcnvsd fpul,dr2\n\tflds fr2,fpul\n\tsts fpul,%[hi]\n\t"
                   "flds fr3,fpul\n\tsts fpul,%[lo]" FP_LEAVE
                   : [hi] "=&r"(hi), [lo] "=&r"(lo), [old] "=&r"(old)
                   : [f] "r"(fpscr), [a] "r"(a)
                   : "fr2", "fr3", "fpul", "memory");
  return (u64)hi << 32 | lo;
}

// FCNVDS DR2,FPUL (the reference wants PR = 1).
static inline u32 fcnvds(u32 fpscr, u64 a) {
  u32 r, old;
  // Narrowing rounds by RM: with rounding to nearest, 0x3ff0000000000001 becomes 0x3f800000. The
  // result is already in FPUL, so no FLDS is needed.
  __asm__ volatile(FP_ENTER "lds %[ah],fpul\n\tfsts fpul,fr2\n\tlds %[al],fpul\n\tfsts fpul,fr3\n\t"
                   "fcnvds dr2,fpul\n\tsts fpul,%[r]" FP_LEAVE
                   : [r] "=&r"(r), [old] "=&r"(old)
                   : [f] "r"(fpscr), [ah] "r"((u32)(a >> 32)), [al] "r"((u32)a)
                   : "fr2", "fr3", "fpul", "memory");
  return r;
}

// FMAC FR0,FR3,FR2: FR2 = FR0 * FR3 + FR2 (PR = 0).
static inline u32 fmac_s(u32 fpscr, u32 a, u32 b, u32 c) {
  u32 r, old;
  // FMAC can take its first factor from FR0 alone, which is why a goes there. The sum overwrites c
  // in FR2. With a = 3, b = -7 and c = 100 the result is 79.0, or 0x429e0000.
  __asm__ volatile(FP_ENTER "lds %[a],fpul\n\tfsts fpul,fr0\n\tlds %[b],fpul\n\tfsts fpul,fr3\n\t"
                   "lds %[c],fpul\n\tfsts fpul,fr2\n\tfmac fr0,fr3,fr2\n\tflds fr2,fpul\n\tsts fpul,%[r]" FP_LEAVE
                   : [r] "=&r"(r), [old] "=&r"(old)
                   : [f] "r"(fpscr), [a] "r"(a), [b] "r"(b), [c] "r"(c)
                   : "fr0", "fr2", "fr3", "fpul", "memory");
  return r;
}

// FIPR FV0,FV0: v[3] = v . v. PR is ignored; qemu-sh4 (7.2) accepts FIPR and
// FTRV only with PR = 1, and takes FIPR's vector numbers as register numbers
// (FV4 read as FR1-FR4), so only FV0 with itself is comparable there.
static inline u32 fipr(u32 fpscr, const u32 v[4]) {
  u32 r, old;
  // The loads advance this copy of the pointer. The "memory" clobber tells the compiler that the
  // array behind it must be up to date before the asm runs.
  const u32* pv = v;
  // The loads run under the caller's fpscr, so SZ must be 0 for each to move one word. The result
  // replaces v[3] in FR3. For 1, -2, 3, -4 it is 1 + 4 + 9 + 16 = 30.0, or 0x41f00000.
  __asm__ volatile(FP_ENTER "fmov.s @%[pv]+,fr0\n\tfmov.s @%[pv]+,fr1\n\tfmov.s @%[pv]+,fr2\n\t"
                   "fmov.s @%[pv]+,fr3\n\tfipr fv0,fv0\n\tflds fr3,fpul\n\tsts fpul,%[r]" FP_LEAVE
                   : [r] "=&r"(r), [old] "=&r"(old), [pv] "+&r"(pv)
                   : [f] "r"(fpscr)
                   : "fr0", "fr1", "fr2", "fr3", "fpul", "memory");
  return r;
}

// FTRV XMTRX,FV0 with XMTRX = x[0..15] (XF0-XF15) and FV0 = v, into out.
// XMTRX is loaded through FRCHG, which wants PR = 0.
static inline void ftrv(u32 fpscr, const u32 x[16], const u32 v[4], u32 out[4]) {
  u32 old;
  const u32* px = x;
  const u32* pv = v;
  // Stores step by pre-decrement, so po starts past the end and out[3] is written first. All
  // inputs have been loaded by then, so out may be the same array as v.
  u32* po = out + 4;
  // Loading z = 0 clears PR, SZ and FR, so the first FRCHG switches to bank 1, the matrix fills
  // it, and the second switches back. That bank becomes XMTRX only if fpscr has FR = 0, and the
  // vector moves need SZ = 0. Writes to fr4 to fr15 land in bank 1, so the clobber list leaves
  // them out, which holds while the calling code runs in bank 0. The matrix stays in bank 1
  // afterwards.
  __asm__ volatile("sts fpscr,%[old]\n\tlds %[z],fpscr\n\tfrchg\n\t"
                   "fmov.s @%[px]+,fr0\n\tfmov.s @%[px]+,fr1\n\tfmov.s @%[px]+,fr2\n\tfmov.s @%[px]+,fr3\n\t"
                   "fmov.s @%[px]+,fr4\n\tfmov.s @%[px]+,fr5\n\tfmov.s @%[px]+,fr6\n\tfmov.s @%[px]+,fr7\n\t"
                   "fmov.s @%[px]+,fr8\n\tfmov.s @%[px]+,fr9\n\tfmov.s @%[px]+,fr10\n\tfmov.s @%[px]+,fr11\n\t"
                   "fmov.s @%[px]+,fr12\n\tfmov.s @%[px]+,fr13\n\tfmov.s @%[px]+,fr14\n\tfmov.s @%[px]+,fr15\n\t"
                   "frchg\n\tlds %[f],fpscr\n\t"
                   "fmov.s @%[pv]+,fr0\n\tfmov.s @%[pv]+,fr1\n\tfmov.s @%[pv]+,fr2\n\tfmov.s @%[pv]+,fr3\n\t"
                   "ftrv xmtrx,fv0\n\t"
                   "fmov.s fr3,@-%[po]\n\tfmov.s fr2,@-%[po]\n\tfmov.s fr1,@-%[po]\n\tfmov.s fr0,@-%[po]"
                   FP_LEAVE
                   : [old] "=&r"(old), [px] "+&r"(px), [pv] "+&r"(pv), [po] "+&r"(po)
                   : [f] "r"(fpscr), [z] "r"(0u)
                   : "fr0", "fr1", "fr2", "fr3", "fpul", "memory");
}

#endif
