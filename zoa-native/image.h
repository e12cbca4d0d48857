#pragma once
// The engine-neutral ZOA state image: little-endian, unaligned, no padding.
//
// Reader codes: 0 ok, 1 wrong format version, 2 wrong address width,
// 3 fewer than 8 bytes, 4 wrong length, bad edge count or a field out of range.
// A failed read leaves the chip exactly as it was.
#include <cstddef>
#include <vector>

#include "zoa-native/zoa.h"

namespace zoa {

template <int N>
struct StateImage {
    static constexpr u32 FORMAT_VERSION = 1;
    static constexpr size_t CORE_BYTES = 2122;
    static constexpr size_t ACC_BYTES = 21;
    static constexpr size_t ERAM_OFFSET = 6336;
    static constexpr size_t TAIL_OFFSET = ERAM_OFFSET + 6 * (size_t{1} << N);
    static constexpr size_t FIXED_SIZE = 14679 + 6 * (size_t{1} << N);

    enum Code : int { Ok = 0, BadVersion = 1, BadWidth = 2, TooShort = 3, BadBody = 4 };

    struct Writer {
        std::vector<u8>& out;
        void u8v(u8 v) { out.push_back(v); }
        void u16v(u16 v) {
            out.push_back(static_cast<u8>(v));
            out.push_back(static_cast<u8>(v >> 8));
        }
        void u32v(u32 v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
        }
        void u64v(u64 v) {
            for (int i = 0; i < 8; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
        }
    };

    struct Reader {
        const u8* pos;
        const u8* end;
        bool ok = true;
        u64 bytes(int n) {
            u64 v = 0;
            for (int i = 0; i < n; ++i) {
                if (pos < end)
                    v |= u64(*pos++) << (8 * i);
                else
                    ok = false;
            }
            return v;
        }
        u8 u8v() { return static_cast<u8>(bytes(1)); }
        u8 flag() { return bytes(1) ? 1 : 0; }
        u16 u16v() { return static_cast<u16>(bytes(2)); }
        u32 u32v() { return static_cast<u32>(bytes(4)); }
        i32 i32v() { return static_cast<i32>(bytes(4)); }
        u64 u64v() { return bytes(8); }
    };

    // Refuses (false, vector untouched) only when more than 8 edges are logged.
    static bool write(const Interpreter<N>& chip, std::vector<u8>& out);
    static int read(Interpreter<N>& chip, const u8* data, size_t length);

    static void writeCore(Writer& w, const CoreRuntime& c);
    static void writeAccumulator(Writer& w, const Accumulator& a);
    // Returns false when a field is out of range (the record is still read whole).
    static bool readCore(Reader& r, CoreRuntime& c);
    static bool readAccumulator(Reader& r, Accumulator& a);
};

}  // namespace zoa
