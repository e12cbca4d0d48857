#pragma once
// What every fuzzed image must survive in the native chip (the chip object the
// board runs, with its fast-path gate): a refused image leaves the chip as it
// was; an accepted one is written back in the same length, that form reads
// back to itself, and the chip runs frames (first as imported, then with its
// external clock on) after which its image again reads back to itself.
#include <memory>
#include <span>
#include <vector>

#include "zoa-native/fuzz/spliced_image.h"
#include "zoa-native/zoa_native.h"

namespace zoa_fuzz {

struct ChipDelete {
    void operator()(zoa_native::ChipBase* chip) const { zoa_native_destroy(chip); }
};
using NativeChip = std::unique_ptr<zoa_native::ChipBase, ChipDelete>;

inline NativeChip native_chip(int bits) {
    return NativeChip(zoa_native_create(static_cast<uint32_t>(bits), 1, 0));
}

inline std::vector<uint8_t> export_of(const zoa_native::ChipBase& chip) {
    std::vector<uint8_t> out;
    require(chip.exportImage(out));
    return out;
}

// Imports the written form into a fresh chip and writes it again: the same bytes.
inline void reads_back_to_itself(int bits, const std::vector<uint8_t>& image) {
    NativeChip again = native_chip(bits);
    require(again->importImage(image.data(), image.size()) == 0);
    require(export_of(*again) == image);
}

inline void check_native_image(int bits, std::span<const uint8_t> image, const std::vector<uint8_t>& fresh) {
    NativeChip chip = native_chip(bits);
    const int code = chip->importImage(image.data(), image.size());
    if (code != 0) {
        require(code >= 1 && code <= 4);
        require(export_of(*chip) == fresh);
        return;
    }
    const std::vector<uint8_t> written = export_of(*chip);
    require(written.size() == image.size());
    reads_back_to_itself(bits, written);
    for (bool clock : {false, true}) {
        if (clock) chip->setExternalClock(true);
        chip->runProgram(768);
        chip->sync();
    }
    chip->dumpState(0, 768);
    reads_back_to_itself(bits, export_of(*chip));
}

}  // namespace zoa_fuzz
