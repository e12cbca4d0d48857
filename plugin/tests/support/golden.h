#pragma once
// PNG images for screenshot tests and their golden files. Goldens live in
// KWO_GOLDEN_DIR and compare with a tolerance of 8 per channel on at most
// 0.5 % of the pixels. On a mismatch the actual image and a difference image
// are written beside the test's output; KWO_UPDATE_GOLDEN=1 writes the
// actual image over the golden instead.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/tests/support/png_compare.h"

namespace kwo_test {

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
    const PngDifference d = compare_png(*a, *g);
    if (!d.within()) {
        const fs::path out = fs::path(testing::TempDir()) / name;
        fs::copy_file(actual, out.string() + ".actual.png", fs::copy_options::overwrite_existing);
        write_png(out.string() + ".diff.png", d.diff);
        ADD_FAILURE() << name << ": " << d.off << " pixels differ (" << d.allowed << " allowed); see " << out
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
