// A client's WAVEFORMATEX as its 18 bytes (average bytes per second the rate
// times the block align, cbSize 0): the tests' and tools' formats.
#pragma once

#include <cstdint>

namespace mme {

struct ClientFormat {
    uint8_t bytes[18] = {};

    ClientFormat(uint32_t tag, uint32_t channels, uint32_t rate, uint32_t block_align, uint32_t bits) {
        put(0, tag, 2);
        put(2, channels, 2);
        put(4, rate, 4);
        put(8, rate * block_align, 4);
        put(12, block_align, 2);
        put(14, bits, 2);
    }

  private:
    void put(int at, uint32_t value, int size) {
        for (int i = 0; i < size; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
};

}  // namespace mme
