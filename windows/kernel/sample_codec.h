// The sample codec of every tap: a client sample of W bytes (W = block align /
// channels, 1 to 4) to the engine's int32 in 24-bit units and a device sample
// (3 bytes, little-endian, signed) to a client sample. Conversions truncate and
// never dither.
//
//   W  client format             to the engine        from a device sample
//   1  unsigned 8-bit            (u << 16) - 0x800000  the top byte, sign bit inverted
//   2  signed 16-bit LE          s << 8                the upper two bytes
//   3  signed 24-bit LE          s                     the three bytes
//   4  signed 32-bit LE          s >> 8 (arithmetic)   a zero byte, then the three bytes
#pragma once

#include "windows/kernel/platform.h"

struct SampleCodec {
    LONG Width;
    // count client samples, the first at source, step bytes apart, into out
    // (overwriting) or added to it.
    void (*Decode)(LONG* out, const UCHAR* source, LONG count, ULONG step);
    void (*DecodeAdd)(LONG* out, const UCHAR* source, LONG count, ULONG step);
    // count device samples, the first at source, stride bytes apart, to client
    // samples at out, step bytes apart.
    void (*Encode)(PUCHAR out, ULONG step, const UCHAR* source, LONG count, LONG stride);
};

// The codec of a sample width, or null outside 1..4 (such samples are neither
// read nor written). Looked up when a client's format is set, never in the cycle.
const SampleCodec* CodecForWidth(LONG width);
// The width of a format's samples: block align / channels, 0 without channels.
LONG SampleWidthOf(USHORT blockAlign, USHORT channels);

// Walks over a ring [start, end) from cursor, count samples step bytes apart;
// after each sample the position moves by step and, when it is not below end,
// becomes start. Each answers the position after the last sample. The ring
// must not be empty; a cursor at or beyond its end starts at start.
PUCHAR ReadRing(const SampleCodec* codec, LONG* out, LONG count, PUCHAR cursor, PUCHAR start, PUCHAR end,
                ULONG step);
PUCHAR AddRing(const SampleCodec* codec, LONG* out, LONG count, PUCHAR cursor, PUCHAR start, PUCHAR end,
               ULONG step);
PUCHAR WriteRing(const SampleCodec* codec, const UCHAR* source, LONG count, LONG stride, PUCHAR cursor,
                 PUCHAR start, PUCHAR end, ULONG step);
