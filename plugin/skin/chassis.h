#pragma once
// The software canvas of the panel skin: a floating-point RGB picture on the
// 0 to 255 scale that the chassis renderer and the key-cap sheet draw into,
// once per process and scale. Its operations take panel units and multiply
// them by the canvas's scale; geometry and coverage are computed in f64,
// channels stored as f32.
//
// Masks are coverage maps over a box of canvas pixels (which may reach
// outside the canvas), made by one operation, blurred by three pairs of box
// passes where the operation asks for softness, and painted once.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "plugin/skin/assets.h"

namespace kwo_plugin::skin::chassis {

// An RGB colour on the 0 to 255 scale.
struct Paint {
    float r = 0, g = 0, b = 0;
    bool operator==(const Paint&) const = default;
};

// A rectangle {x, y, w, h}: panel units for the drawing operations, canvas
// pixels for the coverage helpers.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
};

// A rounded rectangle in canvas pixels.
struct Clip {
    double x = 0, y = 0, w = 0, h = 0, radius = 0;
};

// The coverage (0 to 1) of pixel (i, j) by the rounded rectangle `shape`
// (in canvas pixels; the radius is clamped to half the smaller side), with a
// one-pixel antialiased edge.
double coverage(const Clip& shape, int64_t i, int64_t j);

// The same for many pixels of one shape: ux by column and uy by row are the
// distances beyond the straight edges.
class Coverage {
  public:
    explicit Coverage(const Clip& s)
        : radius_(std::clamp(s.radius, 0.0, std::min(s.w, s.h) / 2)),
          cx_(s.x + s.w / 2),
          cy_(s.y + s.h / 2),
          ex_(s.w / 2 - radius_),
          ey_(s.h / 2 - radius_) {}
    double ux(int64_t i) const { return std::fabs(double(i) + 0.5 - cx_) - ex_; }
    double uy(int64_t j) const { return std::fabs(double(j) + 0.5 - cy_) - ey_; }
    double of(double ux, double uy) const {
        // Outside a corner the distance is the hypotenuse; beside a straight
        // edge sqrt(u²) is u exactly, so that case needs no root.
        double d;
        if (ux > 0 && uy > 0)
            d = std::sqrt(ux * ux + uy * uy) - radius_;
        else
            d = std::max(ux, uy) - radius_;
        return std::clamp(0.5 - d, 0.0, 1.0);
    }
    double at(int64_t i, int64_t j) const { return of(ux(i), uy(j)); }

  private:
    double radius_, cx_, cy_, ex_, ey_;
};

struct Mask {
    std::vector<float> coverage;  // row-major
    int64_t left = 0, top = 0;    // the canvas pixel of the first cell
    uint32_t width = 0, height = 0;

    // A zero mask over the pixel box [left, right) × [top, bottom) (empty
    // when either side is not positive).
    static Mask over(int64_t left, int64_t top, int64_t right, int64_t bottom);
    float& at(uint32_t x, uint32_t y) { return coverage[size_t(y) * width + x]; }
    float at(uint32_t x, uint32_t y) const { return coverage[size_t(y) * width + x]; }
    // Spreads the coverage as a Gaussian of `sigma` canvas pixels would:
    // six box passes, horizontal and vertical in turn.
    void blur(double sigma);
};

// One box pass over the cells of a width × height mask: each line (a row
// when `horizontal`, else a column) becomes its running mean over 2r + 1
// cells, cells beyond the ends counting as 0.
void box_pass(std::span<float> cells, size_t width, size_t height, size_t r, bool horizontal);

// The box radius of `Mask::blur` for `sigma` (0 leaves the mask as it is).
size_t blur_radius(double sigma);

class Canvas {
  public:
    // A black canvas of width × height pixels at `scale` pixels per unit.
    Canvas(uint32_t width, uint32_t height, double scale);

    std::vector<float, assets::LargeAllocator<float>> pixels;  // 3 per pixel, row-major, top row first
    uint32_t width = 0, height = 0;
    double scale = 1;

    float* pixel(uint32_t i, uint32_t j) { return &pixels[(size_t(j) * width + i) * 3]; }
    const float* pixel(uint32_t i, uint32_t j) const { return &pixels[(size_t(j) * width + i) * 3]; }
    // value += (paint − value) × c on pixel (i, j), which must be inside.
    void blend(uint32_t i, uint32_t j, const Paint& paint, float c) {
        float* p = pixel(i, j);
        p[0] = p[0] + (paint.r - p[0]) * c;
        p[1] = p[1] + (paint.g - p[1]) * c;
        p[2] = p[2] + (paint.b - p[2]) * c;
    }

    // A rounded rectangle.
    void fill(const Rect& rect, const Paint& paint, double radius, float opacity = 1);
    // The soft shadow of a rounded rectangle moved down by `dy`, drawn
    // before the shape that casts it.
    void outer_shadow(const Rect& rect, const Paint& paint, double radius, double dy, double blur,
                      float opacity = 1);
    // A soft band along the inner edge of a rounded rectangle: along the top
    // with dy > 0, the bottom with dy < 0, all round with dy = 0.
    void inset_shadow(const Rect& rect, const Paint& paint, double radius, double dy, double blur,
                      float opacity = 1);
    // A segment with round ends.
    void line_seg(const Paint& paint, double x0, double y0, double x1, double y1, double width,
                  float opacity = 1);
    // Blends `paint` through `mask` (times the clip's coverage when given);
    // cells outside the canvas are skipped.
    void paint_mask(const Mask& mask, const Paint& paint, const std::optional<Clip>& clip, float opacity = 1);

    // `rect` in canvas pixels.
    Clip pixels_of(const Rect& rect, double radius) const;
};

// The masks that fill, outer_shadow and inset_shadow paint (the inset
// shadow through the unmoved shape, `Canvas::pixels_of(rect, radius)`, as
// clip), for painting one shape on several canvases of the same scale.
Mask fill_mask(const Rect& rect, double radius, double scale);
Mask outer_shadow_mask(const Rect& rect, double radius, double dy, double blur, double scale);
Mask inset_shadow_mask(const Rect& rect, double radius, double dy, double blur, double scale);

// One cell of the grain tile: tone 0 darkens, 255 lightens, by amount 0 to 9.
struct Grain {
    uint8_t tone = 0;
    uint8_t amount = 0;
};
inline constexpr size_t GRAIN_SIDE = 256;
using GrainTile = std::array<Grain, GRAIN_SIDE * GRAIN_SIDE>;

// The process's grain tile, 256 × 256 cells row-major, built on first use
// (safe from any thread) and never changed.
const GrainTile& grain_tile();

// A channel value as a byte: rounded to the nearest integer and clamped to
// 0 .. 255.
uint8_t channel_byte(float value);

}  // namespace kwo_plugin::skin::chassis
