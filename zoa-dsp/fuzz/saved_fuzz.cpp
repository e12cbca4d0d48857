// libFuzzer target for the portable engine's saved-form reader, the DSP state
// of a saved machine. Its external-RAM section (the two counts and 2 × 2^19
// values) is too big to fuzz, so an input is a 2-byte length L (low byte
// first), then a saved form without that section: the section, taken from a
// record holding the fixed pattern of zoa-native/fuzz/spliced_image.h, goes in
// after the first L bytes. An accepted record's image imports into the native
// chip as the same state; the record runs two frames (as read, then with the
// external clock on), and its saved form then reads back to the same state.
//
// With ZOA_DSP_SAVED_SEEDS set to a folder, the target first writes its seeds
// there: the saved forms (in this input form) of the records that the image
// seeds of zoa_dsp_image_fuzz import to.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "zoa-dsp/fuzz/portable_check.h"
#include "zoa-native/fuzz/native_check.h"

namespace {

using zoa_fuzz::Bytes;
using zoa_fuzz::Zoa;

class SplicedSaved {
  public:
    SplicedSaved() : image_(zoa_dsp::runtime::kEramBits) {
        // The prefix before the section and the suffix after it are the same
        // for any two records that differ only in their external RAM; in a
        // fresh record every value of the section takes one byte.
        const Bytes fresh = zoa_fuzz::saved_form(*Zoa::create());
        const uint8_t count[] = {0xFC, 0x00, 0x00, 0x08, 0x00};
        const size_t prefix = size_t(
            std::search(fresh.begin(), fresh.end(), std::begin(count), std::end(count)) - fresh.begin());
        const size_t suffix = fresh.size() - prefix - 2 * (sizeof count + zoa_dsp::runtime::kEramWords);
        auto z = Zoa::create();
        set_pattern(*z);
        const Bytes full = zoa_fuzz::saved_form(*z);
        section_.assign(full.begin() + std::ptrdiff_t(prefix), full.end() - std::ptrdiff_t(suffix));
    }

    // Puts the fixed pattern into a record's external RAM.
    void set_pattern(Zoa& z) const {
        const auto bytes = image_.eram();
        auto& e = z.runtime.eram;
        const size_t n = e.words.size();
        for (size_t i = 0; i < n; ++i) {
            const uint8_t* p = bytes.data() + 4 * i;
            e.words[i] = static_cast<int32_t>(p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                              uint32_t(p[3]) << 24);
            const uint8_t* q = bytes.data() + 4 * n + 2 * i;
            e.companion[i] = static_cast<uint16_t>(q[0] | q[1] << 8);
        }
    }

    // The saved form for one input; valid until the next call.
    std::span<const uint8_t> of(const uint8_t* data, size_t size) {
        const size_t split = size >= 2 ? std::min<size_t>(data[0] | data[1] << 8, size - 2) : 0;
        const uint8_t* rest = data + std::min<size_t>(size, 2);
        const size_t n = size - std::min<size_t>(size, 2);
        saved_.clear();
        saved_.insert(saved_.end(), rest, rest + split);
        saved_.insert(saved_.end(), section_.begin(), section_.end());
        saved_.insert(saved_.end(), rest + split, rest + n);
        return saved_;
    }

    // The input form of a saved record whose external RAM holds the pattern.
    Bytes input_of(const Bytes& saved) const {
        const auto at = std::search(saved.begin(), saved.end(),
                                    std::boyer_moore_horspool_searcher(section_.begin(), section_.end()));
        const size_t split = size_t(at - saved.begin());
        Bytes out = {uint8_t(split), uint8_t(split >> 8)};
        out.insert(out.end(), saved.begin(), at);
        out.insert(out.end(), at + std::ptrdiff_t(section_.size()), saved.end());
        return out;
    }

    zoa_fuzz::SplicedImage image_;

  private:
    Bytes section_;
    Bytes saved_;
};

SplicedSaved* spliced = nullptr;

Bytes read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The saved forms of the records that the image seeds import to, into `folder`.
void write_seeds(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    for (const auto& entry : std::filesystem::directory_iterator(ZOA_DSP_IMAGE_SEEDS)) {
        const Bytes input = read_file(entry.path());
        auto z = Zoa::create();
        if (!z->import_image(spliced->image_.of(input.data(), input.size()))) continue;
        const Bytes seed = spliced->input_of(zoa_fuzz::saved_form(*z));
        std::ofstream out(folder / ("saved-" + entry.path().filename().string()), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spliced = new SplicedSaved();
    if (const char* folder = std::getenv("ZOA_DSP_SAVED_SEEDS")) write_seeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using zoa_fuzz::require;
    const auto saved = spliced->of(data, size);
    zoa_dsp::payload::Reader r(saved);
    auto record = zoa_dsp::zoa::read_saved(r);
    if (!record) {
        require(!record.error().display().empty());
        return 0;
    }
    Zoa& z = **record;
    const Bytes image = z.export_image();
    zoa_fuzz::NativeChip native = zoa_fuzz::native_chip(zoa_dsp::runtime::kEramBits);
    require(native->importImage(image.data(), image.size()) == 0);
    require(zoa_fuzz::export_of(*native) == image);
    zoa_fuzz::run_frames(z);
    zoa_fuzz::saved_form_reads_back(z, z.export_image());
    return 0;
}
