#pragma once
// PNG images for screenshot tests and how far two of them differ: the
// tolerance of 8 per channel on at most 0.5 % of the pixels that goldens are
// held to. Without GoogleTest, for test tools as well.
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

namespace kwo_test {

namespace fs = std::filesystem;

struct Png {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
};

inline std::optional<Png> read_png(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Png out{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) return std::nullopt;
    return out;
}

inline void write_png(const fs::path& path, const Png& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png.width;
    image.height = png.height;
    image.format = PNG_FORMAT_RGB;
    png_image_write_to_file(&image, path.c_str(), 0, png.rgb.data(), 0, nullptr);
}

// Two images of the same size compared pixel by pixel: how many pixels are
// more than 8 off in a channel, how many may be, and a picture of the
// differences (four times the worst channel's, in red).
struct PngDifference {
    size_t off = 0, allowed = 0;
    Png diff;
    bool within() const { return off <= allowed; }
};

inline PngDifference compare_png(const Png& a, const Png& b) {
    PngDifference d{0, size_t(a.width) * a.height / 200,
                    Png{a.width, a.height, std::vector<uint8_t>(a.rgb.size())}};
    for (size_t i = 0; i < a.rgb.size() && i < b.rgb.size(); i += 3) {
        int worst = 0;
        for (size_t c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(a.rgb[i + c]) - int(b.rgb[i + c])));
        if (worst > 8) ++d.off;
        d.diff.rgb[i] = uint8_t(std::min(255, worst * 4));
    }
    return d;
}

// Whether `a` has `b`'s size and is within its tolerance of it.
inline bool png_matches(const Png& a, const Png& b) {
    return a.width == b.width && a.height == b.height && compare_png(a, b).within();
}

}  // namespace kwo_test
