/*
 * Lays out a complete WAV file in memory and writes it to disk in one go. Numbers are appended
 * byte by byte, lowest first, so the result doesn't depend on the host's byte order. float_wav
 * itself doesn't check that the sizes fit 32 bits; write_float_wav does so before calling it.
 */
#include "machine/tools/wav.h"

#include <cmath>
#include <cstring>
#include <fstream>

namespace machine::wav {

std::vector<uint8_t> float_wav(const std::pair<int32_t, int32_t>* pairs, size_t count) {
    std::vector<uint8_t> out;
    out.reserve(44 + count * 8);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
    const uint32_t data_bytes = uint32_t(count * 8);
    tag("RIFF");
    // The RIFF size leaves out the first 8 of the 44 header bytes: two frames give 16 data bytes,
    // a size of 52 and a file of 60.
    u32(36 + data_bytes);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(3);  // IEEE float
    u16(2);
    u32(SAMPLE_RATE);
    u32(SAMPLE_RATE * 8);
    u16(8);
    u16(32);
    tag("data");
    u32(data_bytes);
    for (size_t i = 0; i < count; ++i) {
        for (int32_t v : {pairs[i].first, pairs[i].second}) {
            // A double holds each 32-bit sample exactly, so rounding happens only in the step to
            // float: 0x40000000 becomes 0.5.
            const float f = float(std::ldexp(double(v), -31));
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            u32(bits);
        }
    }
    return out;
}

kwo::Status write_float_wav(const std::string& path, const std::pair<int32_t, int32_t>* pairs, size_t count) {
    // The limit is 536870907 frames, the most for which 36 + 8 * count still fits 32 bits.
    if (count > (0xFFFFFFFFull - 36) / 8) return kwo::fail("%zu frames do not fit a WAV file", count);
    const std::vector<uint8_t> bytes = float_wav(pairs, count);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so the test after it also catches a late write failure.
    f.close();
    if (!f) return kwo::fail("cannot write %s", path.c_str());
    return {};
}

}  // namespace machine::wav
