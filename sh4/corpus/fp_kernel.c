// A floating-point workload shaped like audio code: a cascade of biquad
// filters over a generated signal in single precision, a 4x4 transform of
// each sample frame with FTRV, and a double-precision energy sum. The first
// argument repeats the work (default 1); the outputs are reported at the end.
#include "fp_ops.h"

#define FRAMES 256
#define STAGES 4

struct biquad {
  float b0, b1, b2, a1, a2;
  float z1, z2;
};

static float filter(struct biquad* f, float x) {
  float y = f->b0 * x + f->z1;
  f->z1 = f->b1 * x - f->a1 * y + f->z2;
  f->z2 = f->b2 * x - f->a2 * y;
  return y;
}

static float signal[FRAMES * 4];

// To 16-bit samples, so that the mix below is exact in any precision (the
// reference rounds FTRV's sums to binary32, this core to binary64).
static float quantise(float x) {
  float q = x * 32768.0f;
  if (q > 32767.0f) q = 32767.0f;
  if (q < -32768.0f) q = -32768.0f;
  return (float)(s32)q * (1.0f / 32768.0f);
}

int main(int argc, char** argv) {
  set_fpscr(FPSCR_PR);
  u32 rounds = arg_u32(argc, argv, 1, 1);
  struct biquad stages[STAGES];
  for (int s = 0; s < STAGES; ++s) {
    float k = 0.1f * (float)(s + 1);
    stages[s] = (struct biquad){0.2f * k, 0.4f * k, 0.2f * k, -0.5f + k, 0.25f - 0.1f * k, 0.0f, 0.0f};
  }
  u32 seed = 12345;
  for (int i = 0; i < FRAMES * 4; ++i) signal[i] = (float)(s32)(rng_next(&seed) >> 8) * (1.0f / 8388608.0f) - 1.0f;

  // Column-major mixing matrix, entries k / 8.
  u32 mix_matrix[16];
  for (int i = 0; i < 16; ++i) mix_matrix[i] = fbits((float)((i * 5) % 7 - 3) * 0.125f);

  double energy = 0.0;
  u32 folded = 0;
  for (u32 r = 0; r < rounds; ++r) {
    for (int i = 0; i < FRAMES; ++i) {
      float frame[4];
      for (int j = 0; j < 4; ++j) {
        float x = signal[i * 4 + j];
        for (int s = 0; s < STAGES; ++s) x = filter(&stages[s], x);
        frame[j] = quantise(x);
      }
      u32 in[4], out[4];
      for (int j = 0; j < 4; ++j) in[j] = fbits(frame[j]);
      ftrv(FPSCR_PR, mix_matrix, in, out);
      for (int j = 0; j < 4; ++j) {
        folded = mix(folded, out[j]);
        float y;
        __builtin_memcpy(&y, &out[j], 4);
        energy += (double)y * (double)y;
      }
    }
  }
  report("folded", folded);
  report64("energy", dbits(energy));
  for (int s = 0; s < STAGES; ++s) report("state", fbits(stages[s].z1) ^ fbits(stages[s].z2));
  return finish();
}
