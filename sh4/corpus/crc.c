// Checksums over generated data: table-driven and bitwise CRC-32, CRC-16
// (CCITT), Adler-32 and FNV-1a. An optional argument repeats the work that
// many times (the benchmark uses it).
#include "rt.h"

#define DATA_SIZE 4096

static u8 data[DATA_SIZE];
static u32 crc_table[256];

// Entry i is the effect of eight bitwise steps on the byte i. It must run before crc32_table,
// which would otherwise read zeros.
static void make_table(void) {
  for (u32 i = 0; i < 256; i++) {
    u32 c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}

static u32 crc32_table(const u8* p, u32 n) {
  u32 c = 0xffffffffu;
  while (n--) c = crc_table[(c ^ *p++) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

static u32 crc32_bitwise(const u8* p, u32 n) {
  u32 c = 0xffffffffu;
  while (n--) {
    c ^= *p++;
    // Branch-free form of the step in make_table: 0 - 1 is all ones and keeps the polynomial, 0 -
    // 0 masks it out.
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1)));
  }
  return ~c;
}

static u16 crc16_ccitt(const u8* p, u32 n) {
  u16 c = 0xffff;
  while (n--) {
    // This CRC shifts towards the high end, so each byte enters at the top.
    c ^= (u16)(*p++ << 8);
    // The shift is done in int, and the cast drops the bit that leaves: 0x8000 becomes 0x11021,
    // then 0x1021.
    for (int k = 0; k < 8; k++) c = (c & 0x8000) ? (u16)(c << 1 ^ 0x1021) : (u16)(c << 1);
  }
  return c;
}

static u32 adler32(const u8* p, u32 n) {
  u32 a = 1, b = 0;
  while (n--) {
    // Reducing at every byte keeps both sums below 65521, so each fits its 16-bit half of the
    // result.
    a = (a + *p++) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

static u32 fnv1a(const u8* p, u32 n) {
  u32 h = 0x811c9dc5u;
  while (n--) h = (h ^ *p++) * 0x01000193u;
  return h;
}

int main(int argc, char** argv) {
  u32 rounds = arg_u32(argc, argv, 1, 1);
  make_table();
  expect("crc_table[1]", crc_table[1], 0x77073096);
  // The check value of CRC-32 and CRC-16/CCITT-FALSE.
  expect("crc32(123456789)", crc32_table((const u8*)"123456789", 9), 0xcbf43926);
  expect("crc16(123456789)", crc16_ccitt((const u8*)"123456789", 9), 0x29b1);
  u32 seed = 0x9e3779b9;
  u32 crc = 0, crcb = 0, c16 = 0, ad = 0, fnv = 0;
  for (u32 r = 0; r < rounds; r++) {
    // The seed carries on from round to round, so the reported values depend on the round count.
    for (u32 i = 0; i < DATA_SIZE; i++) data[i] = (u8)(rng_next(&seed) >> 7);
    crc = mix(crc, crc32_table(data, DATA_SIZE));
    crcb = mix(crcb, crc32_bitwise(data, DATA_SIZE));
    c16 = mix(c16, crc16_ccitt(data, DATA_SIZE));
    ad = mix(ad, adler32(data, DATA_SIZE));
    fnv = mix(fnv, fnv1a(data, DATA_SIZE));
  }
  // Compares the values folded over all rounds, so the two CRC-32 routines are checked against
  // each other on generated data, not just on the short check string.
  expect("crc32 table = bitwise", crc, crcb);
  report("crc32", crc);
  report("crc16", c16);
  report("adler32", ad);
  report("fnv1a", fnv);
  return finish();
}
