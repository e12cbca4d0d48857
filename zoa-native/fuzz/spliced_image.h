#pragma once
// State images of a chip with external RAM for the fuzz targets. Such an image
// is mostly its two external-RAM arrays (6 × 2^N bytes), too big to fuzz
// whole, so an input is an image with the arrays left out: the header, the
// cores, GRAM, MUL and MBOX (the first 6,336 bytes), then everything that
// follows the arrays. The arrays come from a fixed pattern. An input no longer
// than the part before the arrays goes to the reader as it is.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zoa_fuzz {

inline constexpr size_t kEramOffset = 6336;

class SplicedImage {
  public:
    explicit SplicedImage(int bits) : words_(size_t{1} << bits), image_(kEramOffset + 6 * words_) {
        // Words with their top byte the sign of bit 23, as the chip stores
        // them; companion entries of a pattern of their own (the reader takes
        // both as written).
        uint32_t x = 0x2545F491;
        for (size_t i = 0; i < words_; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const uint32_t w = static_cast<uint32_t>(static_cast<int32_t>(x << 8) >> 8);
            for (int k = 0; k < 4; ++k) image_[kEramOffset + 4 * i + k] = static_cast<uint8_t>(w >> (8 * k));
            const uint16_t c = static_cast<uint16_t>(x >> 7);
            image_[kEramOffset + 4 * words_ + 2 * i] = static_cast<uint8_t>(c);
            image_[kEramOffset + 4 * words_ + 2 * i + 1] = static_cast<uint8_t>(c >> 8);
        }
    }

    size_t eram_bytes() const { return 6 * words_; }
    // The fixed arrays, as they lie in every spliced image.
    std::span<const uint8_t> eram() const { return {image_.data() + kEramOffset, eram_bytes()}; }

    // The image for one input; valid until the next call.
    std::span<const uint8_t> of(const uint8_t* data, size_t size) {
        if (size <= kEramOffset) return {data, size};
        image_.resize(size + eram_bytes());
        std::copy(data, data + kEramOffset, image_.begin());
        std::copy(data + kEramOffset, data + size,
                  image_.begin() + static_cast<std::ptrdiff_t>(kEramOffset + eram_bytes()));
        return image_;
    }

    // The input form of a whole image: its arrays cut out.
    std::vector<uint8_t> strip(std::span<const uint8_t> image) const {
        if (image.size() < kEramOffset + eram_bytes()) return {image.begin(), image.end()};
        std::vector<uint8_t> out(image.begin(), image.begin() + kEramOffset);
        out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(kEramOffset + eram_bytes()),
                   image.end());
        return out;
    }

  private:
    size_t words_;
    std::vector<uint8_t> image_;
};

// A fatal check of a fuzz target: libFuzzer reports the input.
inline void require(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace zoa_fuzz
