// Single SH-4 instructions wrapped as C functions, for the tables of cases.
// Each wrapper sets T from t_in first, runs the instruction once and returns
// the destination register with T after it in *t_out.
#ifndef KWO_GUEST_ASMOPS_H
#define KWO_GUEST_ASMOPS_H
#include "rt.h"

typedef u32 (*binop_fn)(u32 n, u32 m, u32 t_in, u32* t_out);
typedef u32 (*unop_fn)(u32 n, u32 t_in, u32* t_out);

// "op Rm,Rn"
#define KWO_BINOP(fn, insn)                                                            \
  static u32 fn(u32 n, u32 m, u32 t_in, u32* t_out) {                                  \
    u32 t;                                                                             \
    __asm__("cmp/pl %3\n\t" insn " %2,%0\n\tmovt %1"                                   \
            : "+r"(n), "=&r"(t)                                                        \
            : "r"(m), "r"(t_in)                                                        \
            : "t");                                                                    \
    *t_out = t;                                                                        \
    return n;                                                                          \
  }

// "op Rn"
#define KWO_UNOP(fn, insn)                                                             \
  static u32 fn(u32 n, u32 t_in, u32* t_out) {                                         \
    u32 t;                                                                             \
    __asm__("cmp/pl %2\n\t" insn " %0\n\tmovt %1" : "+r"(n), "=&r"(t) : "r"(t_in) : "t"); \
    *t_out = t;                                                                        \
    return n;                                                                          \
  }

// A multiply into MACH:MACL; returns MACL, MACH in *t_out.
#define KWO_MULOP(fn, insn)                                                            \
  static u32 fn(u32 n, u32 m, u32 t_in, u32* t_out) {                                  \
    u32 hi, lo;                                                                        \
    __asm__("lds %4,mach\n\t" insn " %2,%3\n\tsts mach,%0\n\tsts macl,%1"              \
            : "=&r"(hi), "=&r"(lo)                                                     \
            : "r"(m), "r"(n), "r"(t_in)                                                \
            : "mach", "macl");                                                         \
    *t_out = hi;                                                                       \
    return lo;                                                                         \
  }

#endif
