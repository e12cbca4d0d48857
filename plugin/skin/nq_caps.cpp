/*
 * Renders a sheet with one row per entry of CAPS, the released cap on the left and the held one on
 * the right. Every shape is painted on two canvases, one starting black and one white, and the
 * difference between them yields the alpha and the straight colour of each pixel. The free drawing
 * functions run the same code on a single canvas.
 */
#include "plugin/skin/nq_caps.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace kwo_plugin::skin::nq_caps {

namespace {

using chassis::Canvas;
using chassis::Clip;
using chassis::Mask;
using chassis::Paint;
using chassis::Rect;

constexpr Paint WHITE{255, 255, 255};
constexpr Paint BLACK{0, 0, 0};

Canvas plain(uint32_t w, uint32_t h, uint32_t scale, float value) {
    Canvas c(w, h, scale);
    std::fill(c.pixels.begin(), c.pixels.end(), value);
    return c;
}

// The canvases a cell is drawn on, all of one scale and size: each shape's
// mask is made once and painted on every one of them.
struct Targets {
    // Not owned: the pointer array and the canvases must outlive this object. The list must not be
    // empty, since the first canvas supplies scale and size for all.
    std::span<Canvas* const> canvases;

    double scale() const { return canvases[0]->scale; }
    Clip pixels_of(const Rect& rect, double radius) const { return canvases[0]->pixels_of(rect, radius); }
    void paint(const Mask& mask, const Paint& paint, const std::optional<Clip>& clip, float opacity) const {
        for (Canvas* c : canvases) c->paint_mask(mask, paint, clip, opacity);
    }
    void fill(const Rect& rect, const Paint& p, double radius, float opacity = 1) const {
        paint(chassis::fill_mask(rect, radius, scale()), p, std::nullopt, opacity);
    }
    void outer_shadow(const Rect& rect, const Paint& p, double radius, double dy, double blur,
                      float opacity) const {
        paint(chassis::outer_shadow_mask(rect, radius, dy, blur, scale()), p, std::nullopt, opacity);
    }
    void inset_shadow(const Rect& rect, const Paint& p, double radius, double dy, double blur,
                      float opacity) const {
        paint(chassis::inset_shadow_mask(rect, radius, dy, blur, scale()), p, pixels_of(rect, radius),
              opacity);
    }

    // The colour runs from top to bottom, taken at pixel centres: over a height of 10 from y = 0,
    // the first row has t = 0.05 and the last 0.95.
    void gradient(const Clip& s, const Paint& top, const Paint& bottom) const {
        const Canvas& first = *canvases[0];
        // The box is cut to the canvas because blend does no bounds check.
        const int64_t i0 = std::max<int64_t>(int64_t(std::floor(s.x - 1)), 0);
        const int64_t j0 = std::max<int64_t>(int64_t(std::floor(s.y - 1)), 0);
        const int64_t i1 = std::min<int64_t>(int64_t(std::ceil(s.x + s.w + 1)), first.width);
        const int64_t j1 = std::min<int64_t>(int64_t(std::ceil(s.y + s.h + 1)), first.height);
        const chassis::Coverage shape(s);
        for (int64_t j = j0; j < j1; ++j) {
            // A shape without height would divide by zero, so it takes the top colour.
            const double t = s.h > 0 ? std::clamp((double(j) + 0.5 - s.y) / s.h, 0.0, 1.0) : 0.0;
            const Paint p{float(top.r + (bottom.r - top.r) * t), float(top.g + (bottom.g - top.g) * t),
                          float(top.b + (bottom.b - top.b) * t)};
            for (int64_t i = i0; i < i1; ++i) {
                const double cov = shape.at(i, j);
                if (cov > 0)
                    for (Canvas* c : canvases) c->blend(uint32_t(i), uint32_t(j), p, float(cov));
            }
        }
    }

    // Sigma is in canvas pixels, while the rectangle and radius are in panel units, so callers
    // multiply sigma by the scale themselves.
    void blurred(const Rect& rect, const Paint& p, const std::optional<Clip>& clip, double radius,
                 double sigma, float opacity) const {
        const Clip s = pixels_of(rect, radius);
        // Three sigmas plus 2 pixels hold the full reach of the three box passes in each
        // direction.
        const double m = 3 * sigma + 2;
        Mask mask = Mask::over(int64_t(std::floor(s.x - m)), int64_t(std::floor(s.y - m)),
                               int64_t(std::ceil(s.x + s.w + m)), int64_t(std::ceil(s.y + s.h + m)));
        const chassis::Coverage shape(s);
        for (uint32_t y = 0; y < mask.height; ++y)
            for (uint32_t x = 0; x < mask.width; ++x)
                mask.at(x, y) = float(shape.at(mask.left + x, mask.top + y));
        mask.blur(sigma);
        paint(mask, p, clip, opacity);
    }

    void draw_cell(const Cap& k, uint32_t row, bool held) const {
        // Keeps the fractional part of the cap's position, so its edges are antialiased as at that
        // position. An x of 12.3 gives 0.3 + 4 + 0.4 = 4.7; the 4 leaves room for the shadow, and
        // the 0.4 is the inset on each side.
        const double cx = (double(k.x) - std::floor(double(k.x))) + 4 + 0.4 + (held ? CELL_W : 0);
        // A held cap sits one unit lower in its cell.
        const double cy = (double(k.y) - std::floor(double(k.y))) + 4 + 0.4 + CELL_H * row + (held ? 1 : 0);
        // Takes off the 0.4 inset on both sides. Width and height must be at least 0.8, as the
        // mask builders reject negative sizes.
        const double w = double(k.w) - 0.8, h = double(k.h) - 0.8;
        const Rect cap{cx, cy, w, h};
        if (!held) {
            // The shadow goes first so that the body covers its middle; the inset bands go last,
            // on top of the body.
            outer_shadow(cap, BLACK, 4, 1, 1.5, 0.7f);
            gradient(pixels_of(cap, 4), {70, 72, 78}, {44, 45, 50});
            inset_shadow(cap, WHITE, 4, 1, 1, 0.22f);
            inset_shadow(cap, BLACK, 4, -1, 2, 0.5f);
        } else {
            gradient(pixels_of(cap, 4), {48, 49, 54}, {32, 33, 37});
            inset_shadow(cap, WHITE, 4, 1, 1, 0.1f);
            inset_shadow(cap, BLACK, 4, 1.5, 3, 0.6f);
        }
        if (k.kind != 1) return;
        // The window is centred: 0.19 + 0.62 + 0.19 and 0.32 + 0.36 + 0.32 both make 1.
        const Rect window{cx + 0.19 * w, cy + 0.32 * h, 0.62 * w, 0.36 * h};
        // Half the window's height, which makes its ends fully round.
        const double wr = 0.18 * h;
        if (!held) {
            fill(window, {58, 14, 12}, wr);
            inset_shadow(window, BLACK, wr, 1, 2, 0.6f);
            inset_shadow(window, WHITE, wr, 0.5, 0.5, 0.08f);
        } else {
            const double s = scale();
            // The glow lies under the lit window and is clipped to the cap, so it doesn't spill
            // into the rest of the cell.
            blurred(window, {255, 60, 40}, pixels_of(cap, 4), wr, 4 * s, 0.75f);
            fill(window, {255, 70, 48}, wr);
            // A brighter spot centred in the window: 0.124 + 0.372 + 0.124 is its width of 0.62,
            // and 0.09 + 0.18 + 0.09 its height of 0.36.
            blurred({window.x + 0.124 * w, window.y + 0.09 * h, 0.372 * w, 0.18 * h}, {255, 170, 140},
                    std::nullopt, 0.09 * h, 1.5 * s, 0.6f);
        }
    }
};

}  // namespace

void gradient(Canvas& c, const Clip& s, const Paint& top, const Paint& bottom) {
    // The array is a named local because Targets keeps only a view of it.
    Canvas* const one[] = {&c};
    Targets{one}.gradient(s, top, bottom);
}

void blurred(Canvas& c, const Rect& rect, const Paint& paint, const std::optional<Clip>& clip, double radius,
             double sigma, float opacity) {
    Canvas* const one[] = {&c};
    Targets{one}.blurred(rect, paint, clip, radius, sigma, opacity);
}

void draw_cell(Canvas& c, const Cap& k, uint32_t row, bool held) {
    Canvas* const one[] = {&c};
    Targets{one}.draw_cell(k, row, held);
}

assets::Rgba render_sheet(uint32_t scale) {
    const uint32_t s = scale >= 2 ? 2 : 1;
    const uint32_t w = SHEET_W * s, h = SHEET_H * s;
    // The sheet drawn over black and over white: where the two differ, the
    // caps let the ground through, which gives the alpha.
    // (Each shape goes on A and then on B before the next: neither canvas
    // reads the other, so this draws what all of A and then all of B would.)
    Canvas a = plain(w, h, s, 0), b = plain(w, h, s, 255);
    Canvas* const both[] = {&a, &b};
    const Targets targets{both};
    for (uint32_t row = 0; row < CAPS.size(); ++row) {
        targets.draw_cell(CAPS[row], row, false);
        targets.draw_cell(CAPS[row], row, true);
    }
    assets::Rgba image;
    image.width = w;
    image.height = h;
    image.data.assign(size_t(w) * h * 4, 0);
    for (size_t k = 0, n = size_t(w) * h; k < n; ++k) {
        const float* pa = &a.pixels[k * 3];
        const float* pb = &b.pixels[k * 3];
        // Over black a pixel ends as alpha × colour, over white as that plus (1 - alpha) × 255, so
        // the difference over 255 is 1 - alpha. With 60 and 187.5 in each channel, through is 0.5.
        const double through =
            (double(pb[0] - pa[0]) + double(pb[1] - pa[1]) + double(pb[2] - pa[2])) / 3 / 255;
        const double alpha = std::clamp(1 - through, 0.0, 1.0);
        // Nearly clear pixels stay all zero, which also keeps the division below away from a tiny
        // alpha.
        if (!(alpha > 1.0 / 255)) continue;
        uint8_t* out = &image.data[k * 4];
        // The black canvas holds colour times alpha, so dividing gives the straight colour: 60 at
        // alpha 0.5 becomes 120. The clamp catches rounding overshoot.
        for (int ch = 0; ch < 3; ++ch)
            out[ch] = uint8_t(std::round(std::clamp(double(pa[ch]) / alpha, 0.0, 255.0)));
        out[3] = uint8_t(std::round(alpha * 255));
    }
    return image;
}

// The reference stays valid for later calls, as the image is a static that is rendered once per
// scale.
const assets::Rgba& image_for(uint32_t scale) { return assets::once_per_scale<render_sheet>(scale); }

}  // namespace kwo_plugin::skin::nq_caps
