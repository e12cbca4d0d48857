// kwo-render-panel --scale 1|2 --out DIR: renders the panel skin's chassis
// and key-cap sheet at that scale and writes DIR/chassis-{s}x.png,
// DIR/caps-{s}x.png and DIR/panel-{s}x.png (the chassis with every cap at
// rest where the panel view places it); prints the render times as
// "render_ms chassis N" and "render_ms caps N".
#include <png.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "plugin/skin/nq_caps.h"
#include "plugin/skin/nq_chassis.h"

namespace {

using namespace kwo_plugin::skin;

// Writes the image as 8-bit RGBA, four bytes a pixel and rows without padding. False means that
// the file could not be opened, written or closed.
bool write_png(const std::filesystem::path& path, const assets::Rgba& image) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // libpng reports an error in the calls below by jumping back to this setjmp, which then
    // answers non-zero. One branch therefore frees the structs and the file both for a failed
    // creation and for a failed write.
    if (!png || !info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (uint32_t y = 0; y < image.height; ++y)
        png_write_row(png, const_cast<png_bytep>(image.data.data() + size_t(y) * image.width * 4));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Buffered bytes may reach the disk only at the close, so a full disk can show here first.
    return std::fclose(f) == 0;
}

// The chassis with the resting picture of every cap laid over it as the
// panel view draws the sprites: cell origin at (floor(x) − 4, floor(y) − 4).
assets::Rgba with_caps(const assets::Rgba& chassis, const assets::Rgba& sheet, uint32_t s) {
    assets::Rgba out = chassis;
    const uint32_t cw = uint32_t(nq_caps::CELL_W) * s, ch = uint32_t(nq_caps::CELL_H) * s;
    for (uint32_t row = 0; row < nq_caps::CAPS.size(); ++row) {
        const auto& cap = nq_caps::CAPS[row];
        // The position is floored before it is scaled: a cap at x = 10.7 and scale 2 starts at (10
        // - 4) * 2 = 12, not at 13. Signed 64-bit numbers let a cell begin left of or above the
        // chassis; those pixels are skipped below instead of wrapping.
        const int64_t ox = (int64_t(std::floor(cap.x)) - 4) * s, oy = (int64_t(std::floor(cap.y)) - 4) * s;
        for (uint32_t y = 0; y < ch; ++y)
            for (uint32_t x = 0; x < cw; ++x) {
                // The sheet holds one row of cells per cap, in the order of CAPS; x stays below
                // one cell's width, so the leftmost cell is the one read.
                const uint8_t* src = sheet.pixel(x, row * ch + y);
                const int64_t px = ox + x, py = oy + y;
                if (src[3] == 0 || px < 0 || py < 0 || px >= out.width || py >= out.height) continue;
                uint8_t* dst = &out.data[(size_t(py) * out.width + size_t(px)) * 4];
                // Blends by the cap's alpha: 200 at alpha 128 over 100 gives (200 * 128 + 100 *
                // 127) / 255, rounded to 150. The chassis keeps its own alpha.
                for (int c = 0; c < 3; ++c)
                    dst[c] = uint8_t(std::lround((src[c] * src[3] + dst[c] * (255 - src[3])) / 255.0));
            }
    }
    return out;
}

int usage() {
    std::fprintf(stderr, "usage: kwo-render-panel --scale 1|2 --out DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t scale = 0;
    std::filesystem::path out;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--scale") == 0) {
            if (std::strcmp(argv[i + 1], "1") == 0) scale = 1;
            if (std::strcmp(argv[i + 1], "2") == 0) scale = 2;
        } else if (std::strcmp(argv[i], "--out") == 0) {
            out = argv[i + 1];
        } else {
            return usage();
        }
    }
    // Five arguments are the program's name and two option pairs. A scale other than 1 or 2 leaves
    // 0, and "--scale" given twice leaves `out` empty, so both end here.
    if (argc != 5 || scale == 0 || out.empty()) return usage();
    std::error_code ec;
    // The error_code form does not throw; a folder that could not be made shows up when write_png
    // fails to open its files.
    std::filesystem::create_directories(out, ec);

    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    const assets::Rgba chassis = nq_chassis::render(scale);
    auto t1 = clock::now();
    const assets::Rgba caps = nq_caps::render_sheet(scale);
    auto t2 = clock::now();
    std::printf("render_ms chassis %.1f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    std::printf("render_ms caps %.1f\n", std::chrono::duration<double, std::milli>(t2 - t1).count());

    const std::string s = std::to_string(scale);
    bool ok = write_png(out / ("chassis-" + s + "x.png"), chassis);
    // The call stands before `&& ok`, so this image is still written after an earlier one failed.
    ok = write_png(out / ("caps-" + s + "x.png"), caps) && ok;
    ok = write_png(out / ("panel-" + s + "x.png"), with_caps(chassis, caps, scale)) && ok;
    if (!ok) {
        std::fprintf(stderr, "kwo-render-panel: could not write the images into %s\n", out.c_str());
        return 1;
    }
    return 0;
}
