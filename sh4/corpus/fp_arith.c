// Floating-point arithmetic as the compiler writes it: float and double
// expressions, series, Newton iterations, integer conversions and
// comparisons, with the compiler switching FPSCR.PR between the two
// precisions. Every result is reported as its bit pattern.
#include "fp_ops.h"

// Values the optimiser cannot see through.
static float hide_f(float f) {
  __asm__("" : "+f"(f));
  return f;
}
static double hide_d(double d) {
  __asm__("" : "+f"(d));
  return d;
}

static void single_series(void) {
  // Harmonic sum, rounded at every step in binary32.
  float h = 0.0f;
  for (int i = 1; i <= 2000; ++i) h += 1.0f / (float)i;
  report("harmonic.s", fbits(h));
  // Newton's iteration for the square root of 2.
  float x = hide_f(1.0f);
  for (int i = 0; i < 6; ++i) x = 0.5f * (x + 2.0f / x);
  report("newton.s", fbits(x));
  report("fsqrt.s", fsqrt_s(0, fbits(hide_f(2.0f))));
  // Cancellation and products of mixed magnitudes.
  float a = hide_f(1.0e8f), b = hide_f(3.14159265f), c = hide_f(-1.0e8f);
  report("cancel.s", fbits((a + b) + c));
  report("product.s", fbits(a * b * hide_f(1.0e-30f)));
  report("quotient.s", fbits(b / hide_f(7.0f)));
  report("neg.s", fbits(-b));
  report("abs.s", fbits(__builtin_fabsf(hide_f(-2.5f))));
  report("overflow.s", fbits(a * a * a * a * a));
  report("underflow.s", fbits(hide_f(1.0e-30f) * hide_f(1.0e-15f)));
}

static void double_series(void) {
  double h = 0.0;
  for (int i = 1; i <= 2000; ++i) h += 1.0 / (double)i;
  report64("harmonic.d", dbits(h));
  double x = hide_d(1.0);
  for (int i = 0; i < 7; ++i) x = 0.5 * (x + 2.0 / x);
  report64("newton.d", dbits(x));
  report64("fsqrt.d", fsqrt_d(FPSCR_PR, dbits(hide_d(2.0))));
  double a = hide_d(1.0e16), b = hide_d(3.141592653589793), c = hide_d(-1.0e16);
  report64("cancel.d", dbits((a + b) + c));
  report64("product.d", dbits(a * b * hide_d(1.0e-300)));
  report64("quotient.d", dbits(b / hide_d(7.0)));
  report64("neg.d", dbits(-b));
  report64("overflow.d", dbits(a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a * a));
  report64("denormal.d", dbits(hide_d(1.0e-300) * hide_d(1.0e-10)));
}

static void conversions(void) {
  static const s32 ints[] = {0, 1, -1, 16777217, -16777219, 0x7fffffff, (s32)0x80000000, 123456789};
  for (u32 i = 0; i < countof(ints); ++i) {
    report("int-to-float", fbits((float)opaque((u32)ints[i])));
    report64("int-to-double", dbits((double)(s32)opaque((u32)ints[i])));
  }
  static const float floats[] = {0.0f, -0.0f, 1.5f, -1.5f, 2147483520.0f, -2147483648.0f, 3.0e9f, -3.0e9f, 0.999f};
  for (u32 i = 0; i < countof(floats); ++i) {
    float f = hide_f(floats[i]);
    // The C conversion is undefined out of range; the instruction clamps.
    report("float-to-int", ftrc_s(0, fbits(f)));
    report64("float-to-double", dbits((double)f));
  }
  static const double doubles[] = {1.0 / 3.0, -2.5e-40, 3.4028235677973366e38, 1.0e39, 2147483647.9, -2147483648.9};
  for (u32 i = 0; i < countof(doubles); ++i) {
    double d = hide_d(doubles[i]);
    report("double-to-float", fbits((float)d));
    report("double-to-int", ftrc_d(FPSCR_PR, dbits(d)));
  }
}

static void comparisons(void) {
  static const float v[] = {-1.0f, -0.0f, 0.0f, 1.0e-40f, 1.0f, 3.0e38f};
  u32 bits = 0;
  for (u32 i = 0; i < countof(v); ++i)
    for (u32 j = 0; j < countof(v); ++j) {
      float a = hide_f(v[i]), b = hide_f(v[j]);
      bits = bits * 3 + (a < b) + 2 * (a == b);
    }
  report("compare.s", bits);
  static const double w[] = {-1.0, -0.0, 0.0, 1.0e-310, 1.0, 1.0e308};
  bits = 0;
  for (u32 i = 0; i < countof(w); ++i)
    for (u32 j = 0; j < countof(w); ++j) {
      double a = hide_d(w[i]), b = hide_d(w[j]);
      bits = bits * 3 + (a > b) + 2 * (a == b);
    }
  report("compare.d", bits);
}

int main(void) {
  set_fpscr(FPSCR_PR);  // what the compiler's code expects on entry
  single_series();
  double_series();
  conversions();
  comparisons();
  return finish();
}
