// libFuzzer target for both engines' state-image imports at once (external-RAM
// address bits 19, the portable engine's width): an input is the image
// without its external-RAM arrays (zoa-native/fuzz/spliced_image.h). Both
// engines accept it or both refuse it; an accepted image exports the same
// bytes from both, and after each of two frames (the first as imported, from
// whatever frame clock the image holds, the second with the external clock on)
// their images are the same again.
#include "zoa-dsp/fuzz/portable_check.h"
#include "zoa-native/fuzz/native_check.h"

namespace {
zoa_fuzz::SplicedImage* spliced = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spliced = new zoa_fuzz::SplicedImage(zoa_dsp::runtime::kEramBits);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zoa_fuzz::require;
    const auto image = spliced->of(data, size);
    zoa_fuzz::NativeChip native = zoa_fuzz::native_chip(zoa_dsp::runtime::kEramBits);
    auto portable = zoa_fuzz::Zoa::create();
    const bool native_ok = native->importImage(image.data(), image.size()) == 0;
    const bool portable_ok = portable->import_image(image).has_value();
    require(native_ok == portable_ok);
    if (!native_ok) return 0;
    require(zoa_fuzz::export_of(*native) == portable->export_image());
    for (bool clock : {false, true}) {
        if (clock) {
            native->setExternalClock(true);
            portable->external_clock = true;
        }
        native->runProgram(768);
        native->sync();
        portable->run_program();
        portable->sync();
        require(zoa_fuzz::export_of(*native) == portable->export_image());
    }
    return 0;
}
