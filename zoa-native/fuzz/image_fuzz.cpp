// libFuzzer target for the state-image reader of a chip without external RAM
// (N = 0): the whole image is fuzzed.
#include "zoa-native/fuzz/native_check.h"

namespace {
std::vector<uint8_t>* fresh = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fresh = new std::vector<uint8_t>(zoa_fuzz::export_of(*zoa_fuzz::native_chip(0)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zoa_fuzz::check_native_image(0, {data, size}, *fresh);
    return 0;
}
