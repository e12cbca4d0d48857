// libFuzzer target for the state-image reader: any input either imports or is
// refused with a code, and an imported chip runs a frame, syncs and exports.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "zoa-native/image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto chip = std::make_unique<zoa::Interpreter<0>>();
    std::vector<std::uint8_t> before;
    zoa::StateImage<0>::write(*chip, before);
    const int code = zoa::StateImage<0>::read(*chip, data, size);
    std::vector<std::uint8_t> after;
    if (code != 0) {
        // a refused image leaves the chip as it was
        zoa::StateImage<0>::write(*chip, after);
        if (after != before) __builtin_trap();
        return 0;
    }
    if (!zoa::StateImage<0>::write(*chip, after)) __builtin_trap();
    if (after.size() != size) __builtin_trap();
    chip->runtime->frameCycle = 0;
    chip->runProgram(768);
    chip->runSequential(768);
    chip->sync();
    chip->dumpState(0, 768);
    return 0;
}
