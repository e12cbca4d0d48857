/*
 * Paints rounded rectangles, their shadows and line segments into a float RGB picture. For the
 * rectangles, a mask builder scales panel units to pixels, samples the shape's coverage over a box
 * with some margin and blurs it if the operation is soft; Canvas::paint_mask then blends one
 * colour through the result. Line segments skip the mask and blend straight from the distance to
 * the segment. Because every blend changes what lies beneath, the order of the drawing calls
 * decides the picture.
 */
#include "plugin/skin/chassis.h"

#include <algorithm>
#include <cmath>

#include "kwo/fatal.h"

namespace kwo_plugin::skin::chassis {

namespace {

// A negative side would hand Coverage's std::clamp an upper bound below its lower one, which is
// undefined. Zero sizes pass.
void check_size(const Rect& rect) {
    if (rect.w < 0 || rect.h < 0) kwo::fatal("a panel drawing got a negative rectangle size");
}

int64_t floor_px(double v) { return int64_t(std::floor(v)); }
int64_t ceil_px(double v) { return int64_t(std::ceil(v)); }

// The mask over the box [x0, x1) × [y0, y1) holding the coverage of `shape`
// (inverted when `invert`).
Mask shape_mask(const Clip& shape, double x0, double y0, double x1, double y1, bool invert) {
    // The box grows outward to whole pixels, so an edge from 3.2 to 7.5 takes in columns 3 to 7.
    Mask m = Mask::over(floor_px(x0), floor_px(y0), ceil_px(x1), ceil_px(y1));
    const Coverage cov(shape);
    for (uint32_t y = 0; y < m.height; ++y) {
        const double uy = cov.uy(m.top + y);
        float* row = &m.at(0, y);
        for (uint32_t x = 0; x < m.width; ++x) {
            const double c = cov.of(cov.ux(m.left + x), uy);
            // Inverted, a cell is 1 outside the shape and 0 inside.
            row[x] = float(invert ? 1.0 - c : c);
        }
    }
    return m;
}

}  // namespace

// An edge on a pixel boundary stays crisp: with x = 10, w = 4 and radius 0, the centre of column
// 10 is 0.5 inside and gets 1, that of column 9 is 0.5 outside and gets 0.
double coverage(const Clip& s, int64_t i, int64_t j) { return Coverage(s).at(i, j); }

Mask Mask::over(int64_t left, int64_t top, int64_t right, int64_t bottom) {
    Mask m;
    m.left = left;
    m.top = top;
    // An empty box keeps its position but has no cells, so painting and blurring it do nothing.
    if (right <= left || bottom <= top) return m;
    m.width = uint32_t(right - left);
    m.height = uint32_t(bottom - top);
    m.coverage.assign(size_t(m.width) * m.height, 0.0f);
    return m;
}

// Three passes of a box of 2r + 1 cells have the variance ((2r + 1)² - 1) / 4; setting that equal
// to sigma² and solving for r gives this formula. Sigma 2 gives 1.56, so r = 2; a sigma below
// about 0.87 rounds to 0 and blurs nothing.
size_t blur_radius(double sigma) {
    if (!(sigma > 0)) return 0;
    return size_t(std::round((std::sqrt(4 * sigma * sigma + 1) - 1) / 2));
}

void Mask::blur(double sigma) {
    const size_t r = blur_radius(sigma);
    if (r == 0 || coverage.empty()) return;
    // Each direction gets three passes, so coverage travels at most 3r cells each way. The shadow
    // masks need margins of that size.
    for (int pass = 0; pass < 6; ++pass) box_pass(coverage, width, height, r, pass % 2 == 0);
}

// Keeps a running sum per line instead of adding up each window, so the cost doesn't grow with r.
// The divisor stays 2r + 1 at the ends too: 0, 0, 3, 0, 0 with r = 1 becomes 0, 1, 1, 1, 0.
void box_pass(std::span<float> cells, size_t width, size_t height, size_t r, bool horizontal) {
    const size_t n = horizontal ? width : height;
    if (n == 0 || width == 0) return;
    const double divisor = double(2 * r + 1);
    // The window of cell 0 holds cells 0 to r, cut at the last cell. With n = 3 and r = 5 it holds
    // the whole line, and the sum then never changes.
    const size_t first = std::min(r, n - 1);
    if (horizontal) {
        // Eight rows at a time, their cells interleaved: eight independent
        // running sums, each added to in the same order as a lone row's.
        constexpr size_t B = 8;
        // A copy is needed because the subtraction below reads cells whose results have already
        // been written.
        std::vector<float> lines(n * B);
        for (size_t y0 = 0; y0 < height; y0 += B) {
            // The last group may have fewer than eight rows. Its spare lanes keep old values and
            // are still summed, but only nb lanes are written back.
            const size_t nb = std::min(B, height - y0);
            for (size_t b = 0; b < nb; ++b) {
                const float* row = cells.data() + (y0 + b) * width;
                for (size_t k = 0; k < n; ++k) lines[k * B + b] = row[k];
            }
            double sum[B] = {};
            for (size_t k = 0; k <= first; ++k)
                for (size_t b = 0; b < B; ++b) sum[b] += lines[k * B + b];
            for (size_t k = 0; k < n; ++k) {
                for (size_t b = 0; b < nb; ++b) cells[(y0 + b) * width + k] = float(sum[b] / divisor);
                // Moves the window from cell k to k + 1: cell k + r + 1 enters and cell k - r
                // leaves, each only if it exists.
                if (k + r + 1 < n)
                    for (size_t b = 0; b < B; ++b) sum[b] += lines[(k + r + 1) * B + b];
                if (k >= r)
                    for (size_t b = 0; b < B; ++b) sum[b] -= lines[(k - r) * B + b];
            }
        }
        return;
    }
    // Every column at once, row by row: the same sums in the same order as
    // one column after the other, without striding through memory.
    const std::vector<float> source(cells.begin(), cells.begin() + ptrdiff_t(width * height));
    std::vector<double> sum(width, 0.0);
    for (size_t k = 0; k <= first; ++k)
        for (size_t x = 0; x < width; ++x) sum[x] += source[k * width + x];
    for (size_t k = 0; k < n; ++k) {
        float* row = cells.data() + k * width;
        for (size_t x = 0; x < width; ++x) row[x] = float(sum[x] / divisor);
        if (k + r + 1 < n) {
            const float* add = &source[(k + r + 1) * width];
            for (size_t x = 0; x < width; ++x) sum[x] += add[x];
        }
        if (k >= r) {
            const float* sub = &source[(k - r) * width];
            for (size_t x = 0; x < width; ++x) sum[x] -= sub[x];
        }
    }
}

Canvas::Canvas(uint32_t w, uint32_t h, double s)
    : pixels(size_t(w) * h * 3, 0.0f), width(w), height(h), scale(s) {}

Clip Canvas::pixels_of(const Rect& rect, double radius) const {
    return {rect.x * scale, rect.y * scale, rect.w * scale, rect.h * scale, radius * scale};
}

void Canvas::paint_mask(const Mask& mask, const Paint& paint, const std::optional<Clip>& clip,
                        float opacity) {
    // Only the cells over the canvas can change anything.
    const int64_t x0 = std::max<int64_t>(mask.left, 0), y0 = std::max<int64_t>(mask.top, 0);
    // Computed in signed 64 bits, so a negative left works, and a mask wholly off the canvas gives
    // an empty loop.
    const int64_t x1 = std::min<int64_t>(mask.left + mask.width, width);
    const int64_t y1 = std::min<int64_t>(mask.top + mask.height, height);
    std::optional<Coverage> clip_cov;
    if (clip) clip_cov.emplace(*clip);
    for (int64_t j = y0; j < y1; ++j)
        for (int64_t i = x0; i < x1; ++i) {
            // Empty cells are dropped before the clip's coverage is worked out for them.
            float c = mask.at(uint32_t(i - mask.left), uint32_t(j - mask.top)) * opacity;
            if (!(c > 0)) continue;
            if (clip_cov) c *= float(clip_cov->at(i, j));
            if (c > 0) blend(uint32_t(i), uint32_t(j), paint, c);
        }
}

Mask fill_mask(const Rect& rect, double radius, double scale) {
    check_size(rect);
    const Clip s{rect.x * scale, rect.y * scale, rect.w * scale, rect.h * scale, radius * scale};
    // One pixel of margin suffices, as the antialiased edge reaches half a pixel beyond the shape.
    return shape_mask(s, s.x - 1, s.y - 1, s.x + s.w + 1, s.y + s.h + 1, false);
}

Mask outer_shadow_mask(const Rect& rect, double radius, double dy, double blur, double scale) {
    check_size(rect);
    Clip s{rect.x * scale, rect.y * scale, rect.w * scale, rect.h * scale, radius * scale};
    s.y += dy * scale;
    // Sigma is half the blur, so this margin is three sigmas plus 2 pixels. Blur 2 at scale 2
    // gives sigma 2, r = 2 and a reach of 6 pixels within a margin of 8.
    const double m = 1.5 * blur * scale + 2;
    Mask mask = shape_mask(s, s.x - m, s.y - m, s.x + s.w + m, s.y + s.h + m, false);
    mask.blur(blur * scale / 2);
    return mask;
}

Mask inset_shadow_mask(const Rect& rect, double radius, double dy, double blur, double scale) {
    check_size(rect);
    const Clip s{rect.x * scale, rect.y * scale, rect.w * scale, rect.h * scale, radius * scale};
    Clip moved = s;
    moved.y += dy * scale;
    // The blur counts cells beyond the box as 0, though the inverted shape would be 1 there. The
    // margin keeps that false falloff outside the unmoved shape, where the clip hides it.
    const double m = std::fabs(dy) * scale + 1.5 * blur * scale + 2;
    Mask mask = shape_mask(moved, s.x - m, s.y - m, s.x + s.w + m, s.y + s.h + m, true);
    mask.blur(blur * scale / 2);
    return mask;
}

void Canvas::fill(const Rect& rect, const Paint& paint, double radius, float opacity) {
    paint_mask(fill_mask(rect, radius, scale), paint, std::nullopt, opacity);
}

void Canvas::outer_shadow(const Rect& rect, const Paint& paint, double radius, double dy, double blur,
                          float opacity) {
    paint_mask(outer_shadow_mask(rect, radius, dy, blur, scale), paint, std::nullopt, opacity);
}

void Canvas::inset_shadow(const Rect& rect, const Paint& paint, double radius, double dy, double blur,
                          float opacity) {
    // The inverted mask is 1 all around the shape, so without the clip the surroundings would be
    // painted too.
    paint_mask(inset_shadow_mask(rect, radius, dy, blur, scale), paint, pixels_of(rect, radius), opacity);
}

void Canvas::line_seg(const Paint& paint, double x0, double y0, double x1, double y1, double line_width,
                      float opacity) {
    const double ax = x0 * scale, ay = y0 * scale, bx = x1 * scale, by = y1 * scale;
    const double hw = line_width * scale / 2;
    const double pad = 1.5 + hw;
    const int64_t i0 = std::max<int64_t>(floor_px(std::min(ax, bx) - pad), 0);
    const int64_t i1 = std::min<int64_t>(ceil_px(std::max(ax, bx) + pad), width);
    const int64_t j0 = std::max<int64_t>(floor_px(std::min(ay, by) - pad), 0);
    const int64_t j1 = std::min<int64_t>(ceil_px(std::max(ay, by) + pad), height);
    const double vx = bx - ax, vy = by - ay;
    // The lower bound avoids dividing by zero when both ends coincide; the segment then becomes a
    // round dot.
    const double len2 = std::max(vx * vx + vy * vy, 0.000001);
    for (int64_t j = j0; j < j1; ++j)
        for (int64_t i = i0; i < i1; ++i) {
            const double px = double(i) + 0.5, py = double(j) + 0.5;
            // The nearest point of the segment, as a fraction of its length. Clamping it to the
            // ends is what makes them round.
            const double t = std::clamp(((px - ax) * vx + (py - ay) * vy) / len2, 0.0, 1.0);
            const double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
            const double d = std::sqrt(dx * dx + dy * dy);
            // With a half width of 1, a pixel centre 0.5 from the line gets 1, at 1.0 it gets 0.5
            // and at 1.5 nothing.
            const float c = float(std::clamp(hw - d + 0.5, 0.0, 1.0));
            if (c > 0) blend(uint32_t(i), uint32_t(j), paint, c * opacity);
        }
}

const GrainTile& grain_tile() {
    // Made once for the whole process and never changed: two instances share
    // the same grain.
    static const GrainTile TILE = [] {
        GrainTile tile;
        // The fixed start value makes the tile identical in every process. Overflow wraps, and the
        // bits above 47 never affect the lower ones that are read.
        uint64_t s = 0x5EED;
        for (Grain& g : tile) {
            s = s * 0x5DEECE66Dull + 11;
            g.tone = (s >> 46) & 1 ? 255 : 0;
            s = s * 0x5DEECE66Dull + 11;
            const uint64_t u = (s >> 16) & 0xFFFFFFFFull;
            // Scales 32 bits to 0 to 9 without a division: 0x80000000 gives 5.
            g.amount = uint8_t((u * 10) >> 32);
        }
        return tile;
    }();
    return TILE;
}

uint8_t channel_byte(float value) {
    // Halves round up, as std::round does for values above 0; a float plus
    // 0.5 is exact in double.
    if (!(value > 0)) return 0;
    const double r = std::floor(double(value) + 0.5);
    // 127.5 gives 128, and everything from 254.5 up gives 255.
    return r >= 255 ? 255 : uint8_t(r);
}

}  // namespace kwo_plugin::skin::chassis
