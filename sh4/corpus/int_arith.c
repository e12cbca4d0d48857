// Integer arithmetic, comparison and logic instructions over a table of
// operand pairs, with T both clear and set on entry.
#include "asmops.h"

// Defines one wrapper per instruction, then runs the wrappers from a table over each ordered pair
// of operands and both values of t_in. The main loop folds the returned registers and the second
// outputs into two hashes per instruction and reports those the table marks as comparable.
// Afterwards a handful of the wrappers are checked pair by pair against the same arithmetic
// written in C.
KWO_BINOP(op_add, "add")
KWO_BINOP(op_addc, "addc")
KWO_BINOP(op_addv, "addv")
KWO_BINOP(op_sub, "sub")
KWO_BINOP(op_subc, "subc")
KWO_BINOP(op_subv, "subv")
KWO_BINOP(op_neg, "neg")
KWO_BINOP(op_negc, "negc")
KWO_BINOP(op_and, "and")
KWO_BINOP(op_or, "or")
KWO_BINOP(op_xor, "xor")
KWO_BINOP(op_not, "not")
KWO_BINOP(op_tst, "tst")
KWO_BINOP(op_cmpeq, "cmp/eq")
KWO_BINOP(op_cmphs, "cmp/hs")
KWO_BINOP(op_cmpge, "cmp/ge")
KWO_BINOP(op_cmphi, "cmp/hi")
KWO_BINOP(op_cmpgt, "cmp/gt")
KWO_BINOP(op_cmpstr, "cmp/str")
KWO_BINOP(op_div0s, "div0s")
KWO_BINOP(op_xtrct, "xtrct")
KWO_BINOP(op_swapb, "swap.b")
KWO_BINOP(op_swapw, "swap.w")
KWO_BINOP(op_extsb, "exts.b")
KWO_BINOP(op_extsw, "exts.w")
KWO_BINOP(op_extub, "extu.b")
KWO_BINOP(op_extuw, "extu.w")
KWO_BINOP(op_mov, "mov")
KWO_MULOP(op_mull, "mul.l")
KWO_MULOP(op_mulsw, "muls.w")
KWO_MULOP(op_muluw, "mulu.w")
KWO_MULOP(op_dmuls, "dmuls.l")
KWO_MULOP(op_dmulu, "dmulu.l")

struct binop_case {
  const char* name;
  // Multiply wrappers share this signature but take the starting MACH in t_in and hand back the
  // final MACH through t_out, so t_compared refers to MACH for them.
  binop_fn fn;
  int value_compared, t_compared;  // 0 where the reference is wrong (below)
};

// QEMU 7.2 writes ADDV's sum into Rm instead of Rn, and computes SUBV's
// overflow flag wrongly; those two outputs are not compared (ADDV's T and
// SUBV's difference are).
static const struct binop_case OPS[] = {
    {"add", op_add, 1, 1},         {"addc", op_addc, 1, 1},     {"addv", op_addv, 0, 1},
    {"sub", op_sub, 1, 1},         {"subc", op_subc, 1, 1},     {"subv", op_subv, 1, 0},
    {"neg", op_neg, 1, 1},         {"negc", op_negc, 1, 1},     {"and", op_and, 1, 1},
    {"or", op_or, 1, 1},           {"xor", op_xor, 1, 1},       {"not", op_not, 1, 1},
    {"tst", op_tst, 1, 1},         {"cmp/eq", op_cmpeq, 1, 1},  {"cmp/hs", op_cmphs, 1, 1},
    {"cmp/ge", op_cmpge, 1, 1},    {"cmp/hi", op_cmphi, 1, 1},  {"cmp/gt", op_cmpgt, 1, 1},
    {"cmp/str", op_cmpstr, 1, 1},  {"div0s", op_div0s, 1, 1},   {"xtrct", op_xtrct, 1, 1},
    {"swap.b", op_swapb, 1, 1},    {"swap.w", op_swapw, 1, 1},  {"exts.b", op_extsb, 1, 1},
    {"exts.w", op_extsw, 1, 1},    {"extu.b", op_extub, 1, 1},  {"extu.w", op_extuw, 1, 1},
    {"mov", op_mov, 1, 1},         {"mul.l", op_mull, 1, 1},    {"muls.w", op_mulsw, 1, 1},
    {"mulu.w", op_muluw, 1, 1},    {"dmuls.l", op_dmuls, 1, 1}, {"dmulu.l", op_dmulu, 1, 1},
};

// Values cluster around the 8-, 16- and 32-bit sign and carry edges; 21 entries make 441 pairs, or
// 882 runs per instruction in main.
static const u32 VALUES[] = {
    0,          1,          2,          3,          0x7f,       0x80,       0xff,
    0x100,      0x7fff,     0x8000,     0xffff,     0x10000,    0x12345678, 0x7ffffffe,
    0x7fffffff, 0x80000000, 0x80000001, 0xab34cdef, 0xfedcba98, 0xfffffffe, 0xffffffff,
};

// The C compiler's own view of a few of the results, as self-checks.
static void check_against_c(void) {
  for (unsigned i = 0; i < countof(VALUES); i++) {
    for (unsigned j = 0; j < countof(VALUES); j++) {
      u32 a = VALUES[i], b = VALUES[j], t;
      expect("add", op_add(a, b, 0, &t), a + b);
      expect("sub", op_sub(a, b, 0, &t), a - b);
      u32 r = op_addc(a, b, 1, &t);
      // Carry-out is bit 32 of the wide sum: a = 0xffffffff, b = 0 with carry-in 1 gives r = 0 and
      // t = 1.
      u64 wide = (u64)a + b + 1;
      expect("addc", r, (u32)wide);
      expect("addc.t", t, (u32)(wide >> 32));
      // The compares deliver their answer in T, so the returned register is ignored. With a = 1
      // and b = 0x80000000, cmp/gt gives 1 and cmp/hi gives 0.
      op_cmpgt(a, b, 0, &t);
      expect("cmp/gt", t, (s32)a > (s32)b);
      op_cmphi(a, b, 0, &t);
      expect("cmp/hi", t, a > b);
      u32 hi;
      u32 lo = op_dmuls(a, b, 0, &hi);
      s64 p = (s64)(s32)a * (s32)b;
      expect("dmuls.lo", lo, (u32)p);
      expect("dmuls.hi", hi, (u32)((u64)p >> 32));
      // MULS.W writes only MACL, so the 0x1234 preloaded into MACH must come back unchanged.
      lo = op_mulsw(a, b, 0x1234, &hi);
      expect("muls.w", lo, (u32)((s32)(s16)a * (s16)b));
      expect("muls.w.mach", hi, 0x1234);
    }
  }
}

int main(void) {
  for (unsigned k = 0; k < countof(OPS); k++) {
    u32 h_val = 0, h_t = 0;
    for (unsigned i = 0; i < countof(VALUES); i++) {
      for (unsigned j = 0; j < countof(VALUES); j++) {
        for (u32 t_in = 0; t_in < 2; t_in++) {
          u32 t;
          u32 r = OPS[k].fn(opaque(VALUES[i]), opaque(VALUES[j]), t_in, &t);
          h_val = mix(h_val, r);
          // The rotate moves earlier T bits along so that successive runs land in different
          // positions; for multiplies the whole MACH word is xored in.
          h_t = (h_t << 1 | h_t >> 31) ^ t;
        }
      }
    }
    // Both hashes are computed regardless; the flags only keep an excluded one out of the output.
    if (OPS[k].value_compared) {
      put_str(OPS[k].name);
      put_char(' ');
      report("value", h_val);
    }
    if (OPS[k].t_compared) {
      put_str(OPS[k].name);
      put_char(' ');
      report("t", h_t);
    }
  }
  check_against_c();
  return finish();
}
