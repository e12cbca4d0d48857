#pragma once
// PNG images for screenshot tests and their golden files. Goldens live in
// KWO_GOLDEN_DIR and compare with a tolerance of 8 per channel on at most
// 0.5 % of the pixels. On a mismatch the actual image and a difference image
// are written beside the test's output; KWO_UPDATE_GOLDEN=1 writes the
// actual image over the golden instead.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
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

// (Only for programs that have goldens.)
#ifdef KWO_GOLDEN_DIR
inline void expect_golden(const fs::path& actual, const std::string& name) {
    const fs::path golden = fs::path(KWO_GOLDEN_DIR) / name;
    if (const char* update = std::getenv("KWO_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        fs::copy_file(actual, golden, fs::copy_options::overwrite_existing);
        return;
    }
    const auto a = read_png(actual);
    const auto g = read_png(golden);
    ASSERT_TRUE(a) << actual;
    ASSERT_TRUE(g) << "no golden " << golden << " (KWO_UPDATE_GOLDEN=1 makes it)";
    ASSERT_EQ(a->width, g->width);
    ASSERT_EQ(a->height, g->height);
    Png diff{a->width, a->height, std::vector<uint8_t>(a->rgb.size())};
    size_t off = 0;
    for (size_t i = 0; i < a->rgb.size(); i += 3) {
        int worst = 0;
        for (size_t c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(a->rgb[i + c]) - int(g->rgb[i + c])));
        if (worst > 8) ++off;
        diff.rgb[i] = uint8_t(std::min(255, worst * 4));
    }
    const size_t allowed = size_t(a->width) * a->height / 200;
    if (off > allowed) {
        const fs::path out = fs::path(testing::TempDir()) / name;
        fs::copy_file(actual, out.string() + ".actual.png", fs::copy_options::overwrite_existing);
        write_png(out.string() + ".diff.png", diff);
        ADD_FAILURE() << name << ": " << off << " pixels differ (" << allowed << " allowed); see " << out
                      << ".actual.png and .diff.png";
    }
}

#endif

// An RGBA image (rows from the top) written as an RGB PNG.
inline void write_rgb_png(const fs::path& path, uint32_t width, uint32_t height,
                          const std::vector<uint8_t>& rgba) {
    Png png{width, height, std::vector<uint8_t>(size_t(width) * height * 3)};
    for (size_t i = 0; i < size_t(width) * height; ++i)
        for (size_t c = 0; c < 3; ++c) png.rgb[i * 3 + c] = rgba[i * 4 + c];
    write_png(path, png);
}

}  // namespace kwo_test
