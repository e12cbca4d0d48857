// Calls through function pointers: dispatch tables, callbacks with state,
// a tiny bytecode interpreter, and functions returned from functions.
#include "rt.h"

typedef u32 (*op2)(u32, u32);

static u32 f_add(u32 a, u32 b) { return a + b; }
static u32 f_sub(u32 a, u32 b) { return a - b; }
static u32 f_mul(u32 a, u32 b) { return a * b; }
static u32 f_xor(u32 a, u32 b) { return a ^ b; }
// Both counts are masked so that neither shift reaches 32. With b = 0 both are 0 and a | a is a;
// with b = 35 it rotates left by 3.
static u32 f_rot(u32 a, u32 b) { return a << (b & 31) | a >> ((32 - (b & 31)) & 31); }
// The comparison is signed: 0xffffffff counts as -1 and loses to 0.
static u32 f_max(u32 a, u32 b) { return (s32)a > (s32)b ? a : b; }

static const op2 TABLE[] = {f_add, f_sub, f_mul, f_xor, f_rot, f_max};

struct visitor {
  void (*visit)(struct visitor* self, u32 value);
  u32 count, total;
};

static void visit_sum(struct visitor* self, u32 value) {
  self->count++;
  self->total += value;
}
static void visit_hash(struct visitor* self, u32 value) {
  self->count++;
  self->total = mix(self->total, value);
}

static void walk(const u32* items, u32 n, struct visitor* v) {
  for (u32 i = 0; i < n; i++) v->visit(v, items[i]);
}

// A stack machine whose opcodes are handler indices.
enum { PUSH, ADD, MUL, DUP, SWAP, JNZ, DEC, HALT };
// sp is the index of the next free slot, so the top is stack[sp - 1]. The program itself must keep
// the depth between what each handler pops and 16.
struct machine {
  u32 stack[16];
  u32 sp, pc;
  const u32* code;
};
typedef int (*handler)(struct machine*);
static int h_push(struct machine* m) { m->stack[m->sp++] = m->code[m->pc++]; return 1; }
static int h_add(struct machine* m) { m->sp--; m->stack[m->sp - 1] += m->stack[m->sp]; return 1; }
static int h_mul(struct machine* m) { m->sp--; m->stack[m->sp - 1] *= m->stack[m->sp]; return 1; }
static int h_dup(struct machine* m) { m->stack[m->sp] = m->stack[m->sp - 1]; m->sp++; return 1; }
static int h_swap(struct machine* m) {
  u32 t = m->stack[m->sp - 1];
  m->stack[m->sp - 1] = m->stack[m->sp - 2];
  m->stack[m->sp - 2] = t;
  return 1;
}
// The target is an absolute index into code. It is consumed even when the jump is not taken, and
// the tested value stays on the stack.
static int h_jnz(struct machine* m) {
  u32 target = m->code[m->pc++];
  if (m->stack[m->sp - 1]) m->pc = target;
  return 1;
}
static int h_dec(struct machine* m) { m->stack[m->sp - 1]--; return 1; }
static int h_halt(struct machine* m) { return 0; }
// The order must match the enum, since the opcode is the index.
static const handler HANDLERS[] = {h_push, h_add, h_mul, h_dup, h_swap, h_jnz, h_dec, h_halt};

// acc = 1; n = 10; do { acc = acc * 3 + 1; } while (--n)
static const u32 PROGRAM[] = {
    PUSH, 1, PUSH, 10,                          // acc n
    SWAP, PUSH, 3, MUL, PUSH, 1, ADD, SWAP,     // acc*3+1 n
    DEC, JNZ, 4, SWAP, HALT,
};

static op2 pick(u32 k) { return TABLE[k % countof(TABLE)]; }

int main(void) {
  u32 h = 0;
  // The multiplication copies a into all four bytes, so 35 becomes 0x23232323. b runs from 0 to
  // 35, which takes f_rot past its mask of 31.
  for (u32 k = 0; k < countof(TABLE); k++)
    for (u32 a = 0; a < 40; a += 7)
      for (u32 b = 0; b < 40; b += 5) h = mix(h, TABLE[opaque(k)](a * 0x01010101u, b));
  report("table", h);

  u32 items[50];
  u32 seed = 7;
  for (u32 i = 0; i < countof(items); i++) items[i] = rng_next(&seed);
  struct visitor vs[2] = {{visit_sum, 0, 0}, {visit_hash, 0, 0}};
  for (u32 i = 0; i < 2; i++) {
    walk(items, countof(items), &vs[opaque(i)]);
    report("visitor.count", vs[i].count);
    report("visitor.total", vs[i].total);
  }

  struct machine m = {{0}, 0, 0, PROGRAM};
  // HALT returns 0 and is not counted: 2 pushes, 10 passes of 8 steps and the last SWAP make 83.
  // The result on top is (3^11 - 1) / 2 = 88573.
  u32 steps = 0;
  while (HANDLERS[m.code[m.pc++]](&m)) steps++;
  report("machine.result", m.stack[m.sp - 1]);
  report("machine.steps", steps);

  u32 v = 0x12345678;
  // k * 5 modulo the six entries runs 0, 5, 4, 3, 2, 1, so 30 calls go through the table five
  // times.
  for (u32 k = 0; k < 30; k++) v = pick(opaque(k * 5))(v, k + 3);
  report("chain", v);
  return finish();
}
