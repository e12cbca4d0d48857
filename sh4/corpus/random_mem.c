// Runs the assembler-drawn random load and store blocks of random_mem.inc
// over rounds of random register states and buffer contents, and reports a
// hash per block and of the buffer.
#include "rt.h"

__asm__(".pushsection .text\n\t.include \"random_mem.inc\"\n\t.popsection");

void random_mem(u32 (*state)[16], u8* buffer);

#define BLOCKS 32

static u32 state[BLOCKS][16];
static u8 buffer[2048] __attribute__((aligned(4)));

int main(int argc, char** argv) {
  u32 rounds = arg_u32(argc, argv, 1, 16);
  u32 seed = 0xdeadbeef;
  u32 hashes[BLOCKS] = {0}, h_buffer = 0;
  for (u32 r = 0; r < rounds; r++) {
    for (u32 b = 0; b < BLOCKS; b++)
      for (u32 w = 0; w < 16; w++) state[b][w] = rng_next(&seed);
    for (u32 i = 0; i < sizeof buffer; i++) buffer[i] = (u8)rng_next(&seed);
    random_mem(state, buffer);
    for (u32 b = 0; b < BLOCKS; b++)
      for (u32 w = 0; w < 12; w++) hashes[b] = mix(hashes[b], state[b][w]);
    for (u32 i = 0; i < sizeof buffer; i++) h_buffer = mix(h_buffer, buffer[i]);
  }
  for (u32 b = 0; b < BLOCKS; b++) {
    put_str("block ");
    put_udec(b);
    report("", hashes[b]);
  }
  report("buffer", h_buffer);
  return finish();
}
