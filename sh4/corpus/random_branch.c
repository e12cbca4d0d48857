// Runs the assembler-drawn random control-flow blocks of random_branch.inc over
// rounds of random register states (with edge values mixed in) and reports
// one hash per block.
#include "rt.h"

__asm__(".pushsection .text\n\t.include \"random_branch.inc\"\n\t.popsection");

void random_branch(u32 (*state)[16]);

#define BLOCKS 32

static const u32 EDGES[] = {
    0, 1, 2, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0x80000001,
    0xfffffffe, 0xffffffff,
};

static u32 state[BLOCKS][16];

int main(int argc, char** argv) {
  u32 rounds = arg_u32(argc, argv, 1, 16);
  u32 seed = 0x1badb002;
  u32 hashes[BLOCKS] = {0};
  for (u32 r = 0; r < rounds; r++) {
    for (u32 b = 0; b < BLOCKS; b++) {
      for (u32 w = 0; w < 16; w++) {
        u32 x = rng_next(&seed);
        state[b][w] = (x & 3) == 0 ? EDGES[(x >> 2) % countof(EDGES)] : rng_next(&seed);
      }
    }
    random_branch(state);
    for (u32 b = 0; b < BLOCKS; b++)
      for (u32 w = 0; w < 14; w++) hashes[b] = mix(hashes[b], state[b][w]);
  }
  for (u32 b = 0; b < BLOCKS; b++) {
    put_str("block ");
    put_udec(b);
    report("", hashes[b]);
  }
  return finish();
}
