// Recursion: deep call chains, mutual recursion, recursion with many live
// values across calls, and a recursive descent parser.
#include "rt.h"

// Exercises several independent recursions and reports a result for each. The Hanoi solver
// accumulates into a global counter and a hash owned by the caller, while the parser's three
// functions share one cursor that moves forward as they consume text. Operator precedence comes
// from the call chain expr, term, factor, with parentheses leading back to expr.
static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

static u32 ackermann(u32 m, u32 n) {
  if (m == 0) return n + 1;
  if (n == 0) return ackermann(m - 1, 1);
  return ackermann(m - 1, ackermann(m, n - 1));
}

// Not reset between runs, so it holds the count of main's single hanoi call: 12 discs take 2^12 -
// 1 = 4095 moves.
static u32 moves;
static void hanoi(u32 n, u32 from, u32 to, u32 via, u32* trace) {
  if (n == 0) return;
  hanoi(n - 1, from, via, to, trace);
  moves++;
  *trace = mix(*trace, from * 3 + to);
  hanoi(n - 1, via, to, from, trace);
}

static int is_odd(u32 n);
static int is_even(u32 n) { return n == 0 ? 1 : is_odd(n - 1); }
static int is_odd(u32 n) { return n == 0 ? 0 : is_even(n - 1); }

// Many values live across the recursive call, so the callee-saved
// registers and the stack both carry them.
static u32 spill(u32 depth, u32 a, u32 b, u32 c, u32 d, u32 e, u32 f, u32 g) {
  if (depth == 0) return a ^ b ^ c ^ d ^ e ^ f ^ g;
  u32 r = spill(depth - 1, b + 1, c * 3, d ^ a, e - 7, f + g, g << 1 | g >> 31, a + depth);
  return r + a - b + (c ^ d) + e * f - g;
}

// expr := term (('+'|'-') term)* ; term := factor (('*'|'/') factor)* ;
// factor := number | '(' expr ')' | '-' factor
struct parser {
  const char* p;
};
static s32 expr(struct parser* ps);
static s32 factor(struct parser* ps) {
  if (*ps->p == '(') {
    ps->p++;
    s32 v = expr(ps);
    // Skipped without a look, so the input must have balanced parentheses and no spaces.
    ps->p++;  // ')'
    return v;
  }
  if (*ps->p == '-') {
    ps->p++;
    // Recursing into factor makes the minus bind tighter than '*': -(-(4))*-2 is 4 * -2 = -8.
    return -factor(ps);
  }
  // With no digit at the cursor the result is 0 and nothing is consumed.
  s32 v = 0;
  while (*ps->p >= '0' && *ps->p <= '9') v = v * 10 + (*ps->p++ - '0');
  return v;
}
static s32 term(struct parser* ps) {
  s32 v = factor(ps);
  while (*ps->p == '*' || *ps->p == '/') {
    char op = *ps->p++;
    s32 r = factor(ps);
    // A zero divisor yields 0 instead of an undefined division; quotients truncate, so 100/7 is
    // 14.
    v = op == '*' ? v * r : (r ? v / r : 0);
  }
  return v;
}
static s32 expr(struct parser* ps) {
  s32 v = term(ps);
  while (*ps->p == '+' || *ps->p == '-') {
    char op = *ps->p++;
    s32 r = term(ps);
    // Folding into v on each round makes the operators left-associative: 1-2-3-4-5 passes through
    // -1, -4 and -8 to -13.
    v = op == '+' ? v + r : v - r;
  }
  return v;
}

static const char* const EXPRESSIONS[] = {
    "1+2*3", "(1+2)*3", "100/7-3*(2-5)", "-(-(4))*-2", "((((((7))))))", "2*3*4*5*6*7*8*9*10/11", "1-2-3-4-5",
};

int main(void) {
  report("fib(24)", fib(opaque(24)));
  report("ackermann(2,3)", ackermann(opaque(2), opaque(3)));
  report("ackermann(3,3)", ackermann(opaque(3), opaque(3)));
  u32 trace = 0;
  hanoi(opaque(12), 0, 2, 1, &trace);
  report("hanoi.moves", moves);
  report("hanoi.trace", trace);
  report("even(1001)", (u32)is_even(opaque(1001)));
  report("odd(1001)", (u32)is_odd(opaque(1001)));
  report("spill", spill(opaque(200), 1, 2, 3, 4, 5, 6, 7));
  for (u32 i = 0; i < countof(EXPRESSIONS); i++) {
    struct parser ps = {EXPRESSIONS[i]};
    put_str(EXPRESSIONS[i]);
    put_str(" = ");
    put_dec(expr(&ps));
    put_nl();
  }
  return finish();
}
