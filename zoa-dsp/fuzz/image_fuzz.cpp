// libFuzzer target for the portable engine's state-image import: an input is
// the image without its external-RAM arrays, which come from a fixed pattern
// (zoa-native/fuzz/spliced_image.h). A refused image leaves the record as it
// was; an accepted one exports in the same length, runs two frames (as
// imported, then with the external clock on) and then exports an image that
// imports back to itself.
#include "zoa-dsp/fuzz/portable_check.h"

namespace {
zoa_fuzz::SplicedImage* spliced = nullptr;
zoa_fuzz::Bytes* fresh = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spliced = new zoa_fuzz::SplicedImage(zoa_dsp::runtime::kEramBits);
    fresh = new zoa_fuzz::Bytes(zoa_fuzz::Zoa::create()->export_image());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zoa_fuzz::require;
    const auto image = spliced->of(data, size);
    auto z = zoa_fuzz::Zoa::create();
    if (auto r = z->import_image(image); !r) {
        require(!r.error().display().empty());
        require(z->export_image() == *fresh);
        return 0;
    }
    require(z->export_image().size() == image.size());
    zoa_fuzz::run_frames(*z);
    zoa_fuzz::image_reads_back_to_itself(z->export_image());
    return 0;
}
