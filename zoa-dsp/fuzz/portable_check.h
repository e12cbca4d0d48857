#pragma once
// The checks of the portable engine's fuzz targets: a state runs frames, its
// image imports back to itself and its saved form reads back to the same state.
#include <memory>
#include <span>
#include <vector>

#include "zoa-dsp/saved.h"
#include "zoa-dsp/zoa.h"
#include "zoa-native/fuzz/spliced_image.h"

namespace zoa_fuzz {

using zoa_dsp::zoa::Zoa;
using Bytes = std::vector<uint8_t>;

inline Bytes saved_form(const Zoa& z) {
    Bytes out;
    zoa_dsp::payload::Writer w(out);
    zoa_dsp::zoa::write_saved(w, z);
    return out;
}

inline void image_reads_back_to_itself(const Bytes& image) {
    auto z = Zoa::create();
    require(z->import_image(image).has_value());
    require(z->export_image() == image);
}

// The saved form reads back whole to a record of the same image.
inline void saved_form_reads_back(const Zoa& z, const Bytes& image) {
    const Bytes saved = saved_form(z);
    zoa_dsp::payload::Reader r(saved);
    auto back = zoa_dsp::zoa::read_saved(r);
    require(back.has_value() && r.remaining() == 0);
    require((*back)->export_image() == image);
}

// Two frames, the first as the state came, the second with the external clock on.
inline void run_frames(Zoa& z) {
    for (bool clock : {false, true}) {
        if (clock) z.external_clock = true;
        z.run_program();
        z.sync();
    }
}

}  // namespace zoa_fuzz
