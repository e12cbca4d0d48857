#include "windows/kernel/sample_codec.h"

namespace {

// Sign extension of a 24-bit value held in the low bits, written without
// shifting a negative value.
inline LONG SignExtend24(ULONG value) { return static_cast<LONG>(value ^ 0x800000u) - 0x800000; }

inline ULONG Read24(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 | static_cast<ULONG>(p[2]) << 16;
}

// The engine value of one client sample, per width. A 32-bit sample's
// arithmetic shift by 8 is the sign extension of its upper three bytes.
inline LONG Decode8(const UCHAR* p) { return static_cast<LONG>(p[0]) * 65536 - 0x800000; }
inline LONG Decode16(const UCHAR* p) {
    LONG value = static_cast<LONG>(p[0]) | static_cast<LONG>(p[1]) << 8;
    return ((value ^ 0x8000) - 0x8000) * 256;
}
inline LONG Decode24(const UCHAR* p) { return SignExtend24(Read24(p)); }
inline LONG Decode32(const UCHAR* p) { return SignExtend24(Read24(p + 1)); }

template <LONG (*DecodeOne)(const UCHAR*)>
void DecodeRun(LONG* out, const UCHAR* source, LONG count, ULONG step) {
    for (LONG i = 0; i < count; ++i, source += step) {
        out[i] = DecodeOne(source);
    }
}

template <LONG (*DecodeOne)(const UCHAR*)>
void DecodeAddRun(LONG* out, const UCHAR* source, LONG count, ULONG step) {
    for (LONG i = 0; i < count; ++i, source += step) {
        out[i] += DecodeOne(source);
    }
}

// A device sample's bytes d0 d1 d2 (least significant first) as a client sample.
inline void Encode8(PUCHAR out, const UCHAR* d) { out[0] = static_cast<UCHAR>(d[2] ^ 0x80); }
inline void Encode16(PUCHAR out, const UCHAR* d) {
    out[0] = d[1];
    out[1] = d[2];
}
inline void Encode24(PUCHAR out, const UCHAR* d) {
    out[0] = d[0];
    out[1] = d[1];
    out[2] = d[2];
}
inline void Encode32(PUCHAR out, const UCHAR* d) {
    out[0] = 0;
    out[1] = d[0];
    out[2] = d[1];
    out[3] = d[2];
}

template <void (*EncodeOne)(PUCHAR, const UCHAR*)>
void EncodeRun(PUCHAR out, ULONG step, const UCHAR* source, LONG count, LONG stride) {
    for (LONG i = 0; i < count; ++i, out += step, source += stride) {
        EncodeOne(out, source);
    }
}

// clang-format off
constexpr SampleCodec kCodecs[4] = {
    {1, DecodeRun<Decode8>,  DecodeAddRun<Decode8>,  EncodeRun<Encode8>},
    {2, DecodeRun<Decode16>, DecodeAddRun<Decode16>, EncodeRun<Encode16>},
    {3, DecodeRun<Decode24>, DecodeAddRun<Decode24>, EncodeRun<Encode24>},
    {4, DecodeRun<Decode32>, DecodeAddRun<Decode32>, EncodeRun<Encode32>},
};
// clang-format on

// The samples from cursor before the ring's end: the last one is the first
// whose successor is not below end.
inline LONG SamplesBeforeEnd(PUCHAR cursor, PUCHAR end, ULONG step) {
    ULONG bytes = static_cast<ULONG>(end - cursor);
    return static_cast<LONG>((bytes + step - 1) / step);
}

}  // namespace

const SampleCodec* CodecForWidth(LONG width) {
    if (width < 1 || width > 4) {
        return nullptr;
    }
    return &kCodecs[width - 1];
}

LONG SampleWidthOf(USHORT blockAlign, USHORT channels) {
    if (channels == 0) {
        return 0;
    }
    return blockAlign / channels;
}

namespace {

template <class Run>
PUCHAR WalkRing(LONG count, PUCHAR cursor, PUCHAR start, PUCHAR end, ULONG step, Run run) {
    while (count > 0) {
        // (A cursor left at the end would otherwise walk nothing, for ever.)
        if (cursor >= end) {
            cursor = start;
        }
        LONG n = SamplesBeforeEnd(cursor, end, step);
        if (n > count) {
            n = count;
        }
        run(cursor, n);
        count -= n;
        cursor += static_cast<ULONG>(n) * step;
        if (cursor >= end) {
            cursor = start;
        }
    }
    return cursor;
}

}  // namespace

PUCHAR ReadRing(const SampleCodec* codec, LONG* out, LONG count, PUCHAR cursor, PUCHAR start, PUCHAR end,
                ULONG step) {
    return WalkRing(count, cursor, start, end, step, [&](PUCHAR at, LONG n) {
        codec->Decode(out, at, n, step);
        out += n;
    });
}

PUCHAR AddRing(const SampleCodec* codec, LONG* out, LONG count, PUCHAR cursor, PUCHAR start, PUCHAR end,
               ULONG step) {
    return WalkRing(count, cursor, start, end, step, [&](PUCHAR at, LONG n) {
        codec->DecodeAdd(out, at, n, step);
        out += n;
    });
}

PUCHAR WriteRing(const SampleCodec* codec, const UCHAR* source, LONG count, LONG stride, PUCHAR cursor,
                 PUCHAR start, PUCHAR end, ULONG step) {
    return WalkRing(count, cursor, start, end, step, [&](PUCHAR at, LONG n) {
        codec->Encode(at, step, source, n, stride);
        source += static_cast<LONG_PTR>(n) * stride;
    });
}
