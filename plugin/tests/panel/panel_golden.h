#pragma once
// The panel images' goldens: not the pixels but the 8-bit mean of every
// 8 × 8 block (partial blocks at the edges averaged over what they hold),
// kept as small PNGs in KWO_GOLDEN_DIR and compared within 1 per
// channel. libm picks FMA or plain variants of exp, sin and atan2 by
// processor, so a last-bit difference may flip a pixel on another machine;
// a block mean moves by far less than 1 for that. KWO_UPDATE_GOLDEN=1
// writes the summary over the golden instead.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "plugin/skin/assets.h"
#include "plugin/tests/support/golden.h"

namespace panel_test {

// The block means of `image`'s colour over a mid-grey ground (alpha
// counts, for images that have it).
inline kwo_test::Png block_means(const kwo_plugin::skin::assets::Rgba& image) {
    const uint32_t w = (image.width + 7) / 8, h = (image.height + 7) / 8;
    kwo_test::Png out{w, h, std::vector<uint8_t>(size_t(w) * h * 3)};
    for (uint32_t by = 0; by < h; ++by)
        for (uint32_t bx = 0; bx < w; ++bx) {
            double sum[3] = {};
            uint32_t n = 0;
            for (uint32_t y = by * 8; y < std::min(by * 8 + 8, image.height); ++y)
                for (uint32_t x = bx * 8; x < std::min(bx * 8 + 8, image.width); ++x, ++n) {
                    const uint8_t* p = image.pixel(x, y);
                    const double a = p[3] / 255.0;
                    for (int c = 0; c < 3; ++c) sum[c] += p[c] * a + 128 * (1 - a);
                }
            for (int c = 0; c < 3; ++c)
                out.rgb[(size_t(by) * w + bx) * 3 + c] = uint8_t(std::lround(sum[c] / n));
        }
    return out;
}

inline void expect_summary(const kwo_plugin::skin::assets::Rgba& image, const std::string& name) {
    namespace fs = std::filesystem;
    const kwo_test::Png summary = block_means(image);
    const fs::path golden = fs::path(KWO_GOLDEN_DIR) / name;
    if (const char* update = std::getenv("KWO_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        kwo_test::write_png(golden, summary);
        return;
    }
    const auto g = kwo_test::read_png(golden);
    ASSERT_TRUE(g) << "no golden " << golden << " (KWO_UPDATE_GOLDEN=1 makes it)";
    ASSERT_EQ(g->width, summary.width);
    ASSERT_EQ(g->height, summary.height);
    size_t off = 0, first = 0;
    for (size_t k = 0; k < summary.rgb.size(); ++k)
        if (std::abs(int(summary.rgb[k]) - int(g->rgb[k])) > 1 && off++ == 0) first = k;
    if (off > 0) {
        const fs::path out = fs::path(testing::TempDir()) / (name + ".actual.png");
        kwo_test::write_png(out, summary);
        ADD_FAILURE() << name << ": " << off << " block means differ by more than 1, the first at block "
                      << (first / 3) % summary.width << "," << (first / 3) / summary.width << "; see " << out;
    }
}

}  // namespace panel_test
