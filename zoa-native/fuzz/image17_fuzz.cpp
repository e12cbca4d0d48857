// libFuzzer target for the state-image reader of a chip with 2^17 words of
// external RAM: an input is the image without its external-RAM arrays, which
// come from a fixed pattern (spliced_image.h).
#include "zoa-native/fuzz/native_check.h"

namespace {
zoa_fuzz::SplicedImage* spliced = nullptr;
std::vector<uint8_t>* fresh = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spliced = new zoa_fuzz::SplicedImage(17);
    fresh = new std::vector<uint8_t>(zoa_fuzz::export_of(*zoa_fuzz::native_chip(17)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zoa_fuzz::check_native_image(17, spliced->of(data, size), *fresh);
    return 0;
}
