/*
 * Paints the instrument's front panel into a canvas of floating-point colour and turns the result
 * into 8-bit RGBA with full alpha. Render makes the canvas and runs the painters from back to
 * front: body and bands first, then recesses, knobs, fittings and lights, and last the printed
 * legends. The painters share nothing but the canvas, so each one relies on what already lies
 * beneath it. Coordinates are panel units and the canvas carries the scale, which keeps the layout
 * the same at both sizes. Shapes that need a computed colour for each pixel go through shade,
 * while plain ones use the canvas's own fills and shadows.
 */
#include "plugin/skin/nq_chassis.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <cmath>
#include <numbers>

#include "kwo/fatal.h"
#include "plugin/skin/fonts.h"
#include "plugin/skin/nq_caps.h"

namespace kwo_plugin::skin::nq_chassis {

namespace {

using chassis::Canvas;
using chassis::Clip;
using chassis::Paint;
using chassis::Rect;

constexpr double PI = std::numbers::pi;
constexpr Paint WHITE{255, 255, 255};
constexpr Paint BLACK{0, 0, 0};
constexpr Paint LEGEND{237, 237, 232};
// Positions of the legend and arrow tables are in 14ths of a point over 13.
constexpr double TABLE_UNIT = 13.0 / 14.0;

// The rect of the circle of centre (cx, cy) and radius q.
Rect circle(double cx, double cy, double q) { return {cx - q, cy - q, 2 * q, 2 * q}; }

float clamp255(double v) { return float(std::clamp(v, 0.0, 255.0)); }
Paint clamped(double r, double g, double b) { return {clamp255(r), clamp255(g), clamp255(b)}; }

// A rounded rectangle painted pixel by pixel: `colour(px, py)` gets the
// pixel centre in panel units and the result is blended with the shape's
// coverage.
template <class F>
void shade(Canvas& c, const Rect& rect, double radius, F&& colour) {
    const Clip s = c.pixels_of(rect, radius);
    // The box is widened by a pixel for the soft edge and cut to the canvas. The indices are
    // therefore never negative when cast to unsigned, and a shape wholly outside the canvas leaves
    // the loops empty.
    const int64_t i0 = std::max<int64_t>(int64_t(std::floor(s.x - 1)), 0);
    const int64_t j0 = std::max<int64_t>(int64_t(std::floor(s.y - 1)), 0);
    const int64_t i1 = std::min<int64_t>(int64_t(std::ceil(s.x + s.w + 1)), c.width);
    const int64_t j1 = std::min<int64_t>(int64_t(std::ceil(s.y + s.h + 1)), c.height);
    const chassis::Coverage shape(s);
    for (int64_t j = j0; j < j1; ++j)
        for (int64_t i = i0; i < i1; ++i) {
            const double cov = shape.at(i, j);
            if (!(cov > 0)) continue;
            const Paint p = colour((double(i) + 0.5) / c.scale, (double(j) + 0.5) / c.scale);
            c.blend(uint32_t(i), uint32_t(j), p, float(cov));
        }
}

// Steps 2 to 4: the body with its grain, and the two trim bands.
void body(Canvas& c, uint32_t s) {
    const chassis::GrainTile& tile = chassis::grain_tile();
    // These loops store pixels instead of blending them, so anything painted earlier would be
    // lost; body has to run first.
    for (uint32_t j = 0; j < c.height; ++j) {
        // Streak and grain are looked up by panel unit, not by pixel, so scale 2 shows the same
        // pattern in 2 by 2 blocks. The streak lies between -1.5 and 1.5 and repeats every seven
        // rows: rows 0, 1, 2 and 3 give -1.5, -0.5, 0.5 and 1.5.
        const uint32_t a = j / s;
        const double v = (double(j) / s) / PANEL_H;
        const double streak = (double((a * 37) % 7) - 3) * 0.5;
        const double base[3] = {30 + streak - 12 * v, 31 + streak - 12 * v, 35 + streak - 13 * v};
        for (uint32_t i = 0; i < c.width; ++i) {
            // The grain tile is 256 by 256 and wraps in both directions. An amount of 255 gives
            // the grain a weight of 0.6, which leaves 0.4 for the base colour.
            const chassis::Grain g = tile[(a % 256) * 256 + (i / s) % 256];
            const double k = g.amount / 255.0 * 0.6;
            float* p = c.pixel(i, j);
            for (int ch = 0; ch < 3; ++ch) p[ch] = clamp255(g.tone * k + (1 - k) * base[ch]);
        }
    }
    auto band = [&](uint32_t first, uint32_t rows) {
        for (uint32_t j = first * s; j < (first + rows) * s; ++j) {
            // Brightness peaks at 220 about a third of the way down the band (t = 0.35). It is
            // about 175 at the top edge and falls to about 136 near the bottom.
            const double t = double(j - first * s) / double(rows * s);
            const double m = std::clamp(1 - 1.4 * std::fabs(t - 0.35), 0.0, 1.0) * 92 + 128;
            for (uint32_t i = 0; i < c.width; ++i) {
                // The remainder is cast to int before 5 is subtracted, because the unsigned result
                // would wrap below zero. The noise runs from -5 to 5 and so shifts the value by at
                // most 4.
                const int noise = int((j * 7 + (i / s) * 13) % 11) - 5;
                const double value = std::clamp(noise * 0.8 + m, 0.0, 255.0);
                float* p = c.pixel(i, j);
                p[0] = float(0.98 * value);
                p[1] = float(0.99 * value);
                p[2] = float(std::min(1.02 * value, 255.0));
            }
        }
    };
    // The bands cover panel rows 4 to 19 and 537 to 556. The grooves start at row 20 and are 517
    // long, so they exactly fill the space between; move them together.
    band(4, 16);
    band(537, 20);
}

void grooves_slots_rails(Canvas& c) {
    for (const double x : {93.0, 1467.0}) {
        c.fill({x, 20, 1, 517}, BLACK, 0, 0.8f);
        c.fill({x + 1, 20, 1, 517}, WHITE, 0, 0.05f);
    }
    // SR is half of SW, which makes the slot ends full half circles.
    constexpr double SW = 20.4286, SH = 31.5714, SR = 10.2143;
    for (const auto& [x, y] :
         {std::pair{17.6429, 104.9286}, {17.6429, 437.3571}, {1521.9286, 104.9286}, {1521.9286, 437.3571}}) {
        const Rect r{x, y, SW, SH};
        c.outer_shadow(r, WHITE, SR, 1, 0, 0.1f);
        c.fill(r, {3, 3, 4}, SR);
        c.inset_shadow(r, BLACK, SR, 2, 3, 0.9f);
    }
    for (const double x : {119.7857, 1419.7856}) {
        const Rect r{x, 128.1429, 20.4286, 380.7143};
        const double left = x * c.scale, width = r.w * c.scale;
        shade(c, r, r.w / 2, [&](double px, double) {
            // u runs from 0 at the rail's left edge to 1 at its right, whatever the scale. The
            // highlight reaches 250 at u = 0.32, the left edge is about 104, and from about u =
            // 0.7 onwards the metal stays at 74.
            const double u = (px * c.scale - left) / width;
            const double g = std::clamp(1 - 2.6 * std::fabs(u - 0.32), 0.0, 1.0) * 176 + 74;
            return clamped(g, 0.99 * g, 0.97 * g);
        });
        // The end caps come after the rail so that they lie over its rounded ends, standing out 3
        // units on either side.
        c.fill({r.x - 3, r.y - 2, r.w + 6, 12}, {14, 14, 16}, 3);
        c.fill({r.x - 3, r.y + r.h - 12, r.w + 6, 12}, {14, 14, 16}, 3);
    }
}

void screen_and_wells(Canvas& c) {
    // Bezel and window are both centred on x = 780, the middle of the panel.
    const Rect bezel{576.6428, 198.25, 406.7143, 292.5};
    c.outer_shadow(bezel, BLACK, 8, 3, 8, 0.75f);
    c.fill(bezel, {52, 54, 60}, 8);
    c.inset_shadow(bezel, WHITE, 8, 2, 5, 0.16f);
    c.inset_shadow(bezel, BLACK, 8, -3, 6, 0.6f);
    const Rect window{613.7857, 218.6786, 332.4286, 252.5714};
    c.fill(window, {5, 5, 6}, 6);
    c.inset_shadow(window, BLACK, 6, 3, 8, 0.9f);
    // Each well is a stack of rectangles grown around the key by 2.6, 1.5 and 0.9 units. They are
    // painted largest first so that every layer leaves a thin ring of the one below; a key 40.8571
    // wide gets a surround 46.0571 wide. Positions come from the cap table alone, so an edit there
    // moves the wells too.
    for (const nq_caps::Cap& k : nq_caps::CAPS) {
        const Rect a{k.x - 2.6, k.y - 2.6, k.w + 5.2, k.h + 5.2};
        c.outer_shadow(a, BLACK, 6, 1.5, 3, 0.6f);
        c.fill(a, {150, 152, 158}, 6);
        c.inset_shadow(a, WHITE, 6, 1, 1.5, 0.35f);
        c.inset_shadow(a, BLACK, 6, -1, 1.5, 0.35f);
        c.fill({k.x - 1.5, k.y - 1.5, k.w + 3.0, k.h + 3.0}, {96, 98, 104}, 5);
        const Rect well{k.x - 0.9, k.y - 0.9, k.w + 1.8, k.h + 1.8};
        c.fill(well, {8, 8, 9}, 4.6);
        c.inset_shadow(well, BLACK, 4.6, 1, 2, 0.9f);
    }
}

// Steps 13 to 19: jacks, screws, the USB socket, the input-mode switch, the
// card slot and the power switch.
void fittings(Canvas& c) {
    // Microphone combo jack.
    const double q = 33.4286;
    const Rect jack = circle(222.8571, 184.7857, q);
    c.outer_shadow(jack, BLACK, q, 2, 4, 0.7f);
    c.fill(jack, {30, 30, 33}, q);
    c.inset_shadow(jack, WHITE, q, 1, 1.5, 0.15f);
    const Rect inner{194.1086, 156.0371, 57.4971, 57.4971};
    c.fill(inner, {14, 14, 16}, 28.7486);
    c.inset_shadow(inner, BLACK, 28.7486, 2, 4, 0.8f);
    // The four contacts sit 12.7 units above, below, left and right of the jack's centre. Each
    // reaches inwards to about 8.4 units, so the centre hole of radius 10, painted next, covers
    // their inner edges.
    for (const auto& [x, y] :
         {std::pair{218.5114, 167.7371}, {218.5114, 193.1428}, {205.8086, 180.44}, {231.2143, 180.44}})
        c.fill({x, y, 8.6914, 8.6914}, {2, 2, 3}, 4.3457);
    const Rect hole{212.8286, 174.7571, 20.0571, 20.0571};
    c.fill(hole, {2, 2, 3}, 10.0286);
    c.inset_shadow(hole, BLACK, 10.0286, 2, 3, 0.9f);
    const Rect latch{251.94, 174.4228, 7.3543, 20.7257};
    c.fill(latch, {170, 172, 178}, 2.0057);
    c.inset_shadow(latch, BLACK, 2.0057, -1, 1.5, 0.5f);

    // Screws.
    struct Screw {
        // x and y are the corner of the screw head's box, not its centre; the other four numbers
        // are the ends of the slot. The slot's midpoint must match the head's centre: for the
        // first screw both are (196.1143, 211.5286).
        double x, y, x0, y0, x1, y1;
    };
    for (const Screw& w : {Screw{190.7657, 206.18, 194.2423, 214.7710, 197.9863, 208.2862},
                           Screw{244.2514, 152.6943, 247.7280, 161.2852, 251.4720, 154.8005}}) {
        const Rect r{w.x, w.y, 10.6971, 10.6971};
        const double rr = 5.3486;
        c.fill(r, {120, 122, 128}, rr);
        c.inset_shadow(r, WHITE, rr, 1, 1, 0.3f);
        c.inset_shadow(r, BLACK, rr, -1, 1, 0.5f);
        c.line_seg({30, 30, 32}, w.x0, w.y0, w.x1, w.y1, 1.872);
    }

    // Headphone jack and its nut.
    const double nr = 20.4286, ncx = 196.8571, ncy = 478.2143;
    c.outer_shadow({176.4286, 457.7857, 40.8571, 40.8571}, BLACK, nr, 2, 4, 0.7f);
    shade(c, circle(ncx, ncy, nr), nr, [&](double px, double py) {
        const double dx = px - ncx, dy = py - ncy;
        const double d = std::sqrt(dx * dx + dy * dy);
        // The nut is brightest at the top, about 200, and darkest at the bottom, about 100, with
        // five faint rings of plus or minus 6. The lower limit on d avoids dividing by zero at the
        // exact centre.
        const double value = -dy / std::max(d, 0.000000001) * 50 + 150 + std::sin(d / nr * 2 * PI * 5) * 6;
        return clamped(0.97 * value, 0.99 * value, 1.03 * value);
    });
    c.fill({180.9228, 462.2800, 31.8686, 31.8686}, {120, 122, 128}, 15.9343);
    c.inset_shadow({180.9228, 462.2800, 31.8686, 31.8686}, BLACK, 15.9343, -1, 1.5, 0.5f);
    c.fill({185.0086, 466.3657, 23.6971, 23.6971}, {190, 192, 198}, 11.8486);
    c.fill({188.2771, 469.6343, 17.16, 17.16}, {3, 3, 4}, 8.58);
    c.inset_shadow({188.2771, 469.6343, 17.16, 17.16}, BLACK, 8.58, 2, 3, 0.9f);

    // USB socket.
    const Rect plate{179.2143, 366.7857, 37.1429, 37.1429};
    c.outer_shadow(plate, BLACK, 2, 2, 4, 0.7f);
    c.fill(plate, {150, 152, 158}, 2);
    c.inset_shadow(plate, WHITE, 2, 1, 1, 0.3f);
    c.inset_shadow(plate, BLACK, 2, -1, 1, 0.4f);
    const Rect opening{185.7143, 375.1429, 24.1429, 20.4286};
    c.fill(opening, {10, 10, 12}, 2);
    c.inset_shadow(opening, BLACK, 2, 2, 2, 0.8f);
    c.fill({192.2143, 382.1071, 11.1429, 8.3571}, {60, 60, 64}, 1);

    // Input-mode slide switch.
    const Rect slot{188.9643, 249.7857, 8.3571, 33.4286};
    c.fill(slot, BLACK, 3);
    c.inset_shadow(slot, WHITE, 3, 1, 2, 0.1f);
    const Rect lever{187.5714, 254.4286, 11.1429, 9.2857};
    c.fill(lever, {40, 40, 44}, 2);
    for (const double y : {256.8714, 259.0714, 261.2714})
        c.line_seg({80, 80, 86}, 190.1429, y, 196.1429, y, 0.8);
    c.inset_shadow(lever, WHITE, 2, 1, 1, 0.2f);

    // Card slot.
    const Rect frame{1106.5714, 265.75, 227.1429, 36.7857};
    c.outer_shadow(frame, BLACK, 3, 1, 2, 0.6f);
    c.fill(frame, {40, 41, 45}, 3);
    c.inset_shadow(frame, WHITE, 3, 1, 1, 0.18f);
    // The mouth lies 4 units inside the frame on all four sides, so the two rectangles have to
    // change together.
    const Rect mouth{1110.5714, 269.75, 219.1429, 28.7857};
    c.outer_shadow(mouth, WHITE, 2, 1, 0, 0.12f);
    c.fill(mouth, {4, 4, 5}, 2);
    c.inset_shadow(mouth, BLACK, 2, 3, 5, 0.9f);

    // Power switch.
    const Rect recess{1325.6428, 392.4286, 75, 119.5714};
    c.fill(recess, {28, 28, 31}, 10);
    c.inset_shadow(recess, BLACK, 10, 2, 4, 0.7f);
    const Rect rocker{1330.6428, 397.4286, 65, 109.5714};
    const double middle = rocker.y + rocker.h / 2;
    shade(c, rocker, 8, [&](double, double py) {
        // The upper half darkens from 46 to 16 and the lower half brightens from 12 to 22, which
        // makes the rocker look tilted. A strip one unit high at the middle is 6 darker and forms
        // the crease.
        const double qy = (py - rocker.y) / rocker.h;
        double value = qy < 0.5 ? 46 - 60 * qy : 12 + 20 * (qy - 0.5);
        if (std::fabs(py - middle) < 0.5) value -= 6;
        return clamped(value, value, value + 1);
    });
}

// The radius is that of the lens alone; the bezel is derived from it as 1.7 times as large. An
// unlit lamp keeps its hue at 35 percent, so 214, 150, 40 becomes about 75, 52, 14.
struct Led {
    double x, y, r;
    Paint colour;
    bool lit;
};

void leds(Canvas& c) {
    const Led list[] = {
        {275.7857, 329.6429, 4.6429, {200, 42, 32}, true},
        {275.7857, 357.5, 4.6429, {214, 150, 40}, false},
        {275.7857, 385.3571, 4.6429, {214, 150, 40}, false},
    };
    for (const Led& l : list) {
        const Rect lens = circle(l.x, l.y, l.r);
        // The glow goes down before the bezel, which then hides its inner part and leaves a halo
        // around the ring.
        if (l.lit) c.outer_shadow(lens, l.colour, l.r, 0, 6, 0.55f);
        const double br = 1.7 * l.r;
        const Rect bezel = circle(l.x, l.y, br);
        c.fill(bezel, {140, 142, 148}, br);
        c.inset_shadow(bezel, WHITE, br, 0.6, 1, 0.35f);
        c.inset_shadow(bezel, BLACK, br, -0.6, 1, 0.4f);
        const Paint dim{l.colour.r * 0.35f, l.colour.g * 0.35f, l.colour.b * 0.35f};
        c.fill(lens, l.lit ? l.colour : dim, l.r);
        c.fill({l.x - 0.6 * l.r, l.y - 0.6 * l.r, 0.5 * l.r, 0.5 * l.r}, WHITE, 0.25 * l.r, 0.35f);
    }
}

// Positions are table units and are multiplied by TABLE_UNIT when drawn, but the size is already
// in panel units. INPUT at x = 354 lands on 328.714, the centre of the input knob.
struct Legend {
    const char* text;
    double x, y, size;
};

// clang-format off
constexpr Legend LEGENDS[] = {
    {"INPUT", 354, 70, 12}, {"VOLUME", 466, 70, 12}, {"M-DECK", 355, 196, 12}, {"PREVIEW", 413, 196, 12},
    {"KEY PAD", 470, 196, 12}, {"1", 355, 263, 12}, {"2", 411, 263, 12}, {"3", 467, 263, 12},
    {"4", 355, 326, 12}, {"5", 411, 326, 12}, {"6", 467, 326, 12}, {"7", 355, 389, 12},
    {"8", 411, 389, 12}, {"9", 467, 389, 12}, {"10", 355, 452, 12}, {"BANK-", 413, 452, 12},
    {"BANK+", 469, 452, 12}, {"MIC", 196, 297, 11}, {"(PHANTOM)", 228, 104, 8}, {"HOT", 247, 117, 7.5},
    {"COLD", 247, 126, 7.5}, {"GND", 247, 135, 7.5}, {"PEAK", 266, 355, 10.5}, {"MIDI", 268, 385, 10.5},
    {"USB", 268, 415, 10.5}, {"PHONES", 212, 455, 11}, {"Hi-Z", 242, 268, 10}, {"NORMAL", 256, 291, 10},
    {"PHANTOM ON", 268, 310, 10}, {"(DC 48V/10mA)", 270, 323, 8}, {"See Owner's Manual /", 246, 241, 7},
    {"Voir cahier d'instructions", 246, 250, 7}, {"LCD", 546, 359, 10}, {"CONT", 546, 372, 10},
    {"PC CARD", 1313, 280, 12}, {"VALUE", 1196, 385, 12}, {"ENTER", 1134, 460, 10}, {"(PUSH)", 1134, 472, 9},
    {"MODE", 1259, 376, 12}, {"CTRL", 1314, 376, 12}, {"EXIT", 1369, 376, 12}, {"DEC", 1259, 438, 12},
    {"INC", 1369, 438, 12}, {"SHIFT", 1196, 503, 12}, {"POWER", 1467, 411, 12},
};
// clang-format on

// Whether (px, py) lies inside the triangle a, b, c (either winding).
bool inside(const std::array<double, 6>& t, double px, double py) {
    // The sign of this cross product tells on which side of the edge from corner k to corner n the
    // point lies. A point is inside when the three signs agree, and zero counts as agreement, so
    // points on an edge are included.
    auto edge = [&](int k, int n) {
        return (t[n * 2] - t[k * 2]) * (py - t[k * 2 + 1]) - (t[n * 2 + 1] - t[k * 2 + 1]) * (px - t[k * 2]);
    };
    const double e0 = edge(0, 1), e1 = edge(1, 2), e2 = edge(2, 0);
    return (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
}

void arrows(Canvas& c) {
    struct Arrow {
        double x, y;
        uint32_t direction;  // 0 up, 1 left, 2 down, 3 right
    };
    const Arrow list[] = {{1314, 438, 0}, {1258, 500, 1}, {1314, 500, 2}, {1369, 500, 3}};
    const double s = c.scale;
    for (const Arrow& a : list) {
        // The tip lies 5 units from the centre and the base 4 units the other way, with a base 10
        // units wide.
        const double cx = a.x * TABLE_UNIT, cy = a.y * TABLE_UNIT;
        std::array<double, 6> t;
        switch (a.direction) {
            case 0:
                t = {cx, cy - 5, cx - 5, cy + 4, cx + 5, cy + 4};
                break;
            case 1:
                t = {cx - 5, cy, cx + 4, cy - 5, cx + 4, cy + 5};
                break;
            case 2:
                t = {cx, cy + 5, cx - 5, cy - 4, cx + 5, cy - 4};
                break;
            default:
                t = {cx + 5, cy, cx - 4, cy - 5, cx - 4, cy + 5};
                break;
        }
        const double minx = std::min({t[0], t[2], t[4]}), maxx = std::max({t[0], t[2], t[4]});
        const double miny = std::min({t[1], t[3], t[5]}), maxy = std::max({t[1], t[3], t[5]});
        const int64_t i0 = std::max<int64_t>(int64_t(std::floor(minx * s)), 0);
        const int64_t i1 = std::min<int64_t>(int64_t(std::ceil(maxx * s)), c.width);
        const int64_t j0 = std::max<int64_t>(int64_t(std::floor(miny * s)), 0);
        const int64_t j1 = std::min<int64_t>(int64_t(std::ceil(maxy * s)), c.height);
        for (int64_t j = j0; j < j1; ++j)
            for (int64_t i = i0; i < i1; ++i) {
                // Each pixel is tested at 16 points on an even 4 by 4 grid, and the share that
                // hits becomes the opacity. Four hits give 0.25, which smooths the slanted edges.
                int hits = 0;
                for (const double oy : {0.125, 0.375, 0.625, 0.875})
                    for (const double ox : {0.125, 0.375, 0.625, 0.875})
                        hits += inside(t, (double(i) + ox) / s, (double(j) + oy) / s);
                if (hits > 0) c.blend(uint32_t(i), uint32_t(j), LEGEND, float(hits) / 16);
            }
    }
}

// The embedded legend font, parsed for one rendering.
class LegendFont {
  public:
    // FreeType reads from the given bytes for as long as the face exists, so they must outlive
    // this object. The face also holds the current size and glyph, which label changes; a font per
    // rendering keeps two renderings from disturbing each other.
    LegendFont() {
        const auto data = fonts::roboto_condensed_bold();
        if (FT_Init_FreeType(&library_) != 0) kwo::fatal("the embedded Roboto Condensed Bold parses");
        if (FT_New_Memory_Face(library_, data.data(), FT_Long(data.size()), 0, &face_) != 0)
            kwo::fatal("the embedded Roboto Condensed Bold parses");
    }
    ~LegendFont() {
        // The face must go before the library, because closing the library also destroys the faces
        // it still owns.
        if (face_) FT_Done_Face(face_);
        FT_Done_FreeType(library_);
    }
    LegendFont(const LegendFont&) = delete;
    LegendFont& operator=(const LegendFont&) = delete;
    FT_Face face() const { return face_; }

  private:
    FT_Library library_ = nullptr;
    FT_Face face_ = nullptr;
};

// Without hinting the outlines and advances scale evenly, so a legend keeps its proportions at
// both scales. Embedded bitmaps are refused because label has to shift an outline.
constexpr FT_Int32 GLYPH_LOAD = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

}  // namespace

void knob(Canvas& c, const Knob& k) {
    const double x = k.x, y = k.y, r = k.r;
    for (int i = 0; i <= 20; ++i) {
        // The 21 ticks run clockwise from -135 to 135 degrees in steps of 13.5, with zero pointing
        // straight up. Tick 10 is therefore the top one and the longest, and the other even ticks
        // are longer than the odd ones.
        const double a = (i * 13.5 - 135) * PI / 180;
        double f0 = 0.90, f1 = 1.03, w = 1.0;
        if (i == 10) {
            f0 = 0.85, f1 = 1.1, w = 1.8;
        } else if (i % 2 == 0) {
            f0 = 0.88, f1 = 1.07, w = 1.5;
        }
        const double sa = std::sin(a), ca = std::cos(a);
        c.line_seg(LEGEND, x + sa * f0 * r, y - ca * f0 * r, x + sa * f1 * r, y - ca * f1 * r, w, 0.95f);
    }
    const double R = 0.7 * r;
    c.outer_shadow(circle(x, y, R), BLACK, R, 2.5, 5, 0.85f);
    shade(c, circle(x, y, R), R, [&](double px, double py) {
        const double dx = px - x, dy = py - y;
        const double d = std::sqrt(dx * dx + dy * dy);
        // The cosine makes 36 ridges, one every 10 degrees, but only from 0.58 r outwards, since
        // the disc painted next covers everything further in.
        const double ridge = d >= 0.58 * r ? 6 * std::cos(36 * std::atan2(dy, dx)) : 0;
        const double shade = std::max(0.0, -(0.3 * dx + 0.7 * dy) / std::max(d, 0.000000001)) * 10 + ridge;
        return clamped(shade + 16, shade + 16, shade + 18);
    });
    c.inset_shadow(circle(x, y, R), WHITE, R, 1, 1, 0.18f);
    const double D = 0.58 * r;
    c.fill(circle(x, y, D), {24, 24, 27}, D);
    c.inset_shadow(circle(x, y, D), WHITE, D, 1.5, 2, 0.12f);
    c.inset_shadow(circle(x, y, D), BLACK, D, -1.5, 3, 0.6f);
    const double Rc = 0.44 * r;
    c.outer_shadow(circle(x, y, Rc), BLACK, Rc, 1, 2, 0.7f);
    // This is twice the square of the highlight's width, 0.35 Rc, for the Gaussian below, whose
    // centre lies up and to the left of the knob's.
    const double spread = 2 * (0.35 * Rc) * (0.35 * Rc);
    shade(c, circle(x, y, Rc), Rc, [&](double px, double py) {
        const double dx = px - x, dy = py - y;
        const double d = std::sqrt(dx * dx + dy * dy);
        const double t = d / Rc;
        const double theta = std::atan2(-dy, dx);
        const double hx = dx + 0.25 * Rc, hy = dy + 0.35 * Rc;
        const double h = std::exp(-(hx * hx + hy * hy) / spread);
        double value = (1 - t * t) * 40 + 150 + 60 * h + 5 * std::sin(2 * PI * 9 * t) +
                       std::cos(2 * theta + PI / 2) * 18 * t;
        // Over the outer 12 percent the metal fades to 90: at t = 0.94 a value of 160 becomes 125.
        // The limit of 1 matters for edge pixels whose centres lie just beyond the rim.
        if (t > 0.88) value += std::min((t - 0.88) / 0.12, 1.0) * (90 - value);
        return clamped(0.98 * value, 0.99 * value, 1.02 * value);
    });
}

void rubber_knob(Canvas& c, const Knob& k, uint32_t n) {
    const double x = k.x, y = k.y, r = k.r;
    const double outer = 0.98 * r;
    c.outer_shadow(circle(x, y, outer), BLACK, outer, 2, 5, 0.8f);
    c.fill(circle(x, y, outer), {44, 45, 48}, outer);
    c.inset_shadow(circle(x, y, outer), WHITE, outer, 1, 1, 0.25f);
    c.fill(circle(x, y, 0.9 * r), {6, 6, 7}, 0.9 * r);
    const double q = 0.86 * r;
    shade(c, circle(x, y, q), q, [&](double px, double py) {
        const double dx = px - x, dy = py - y;
        const double d = std::sqrt(dx * dx + dy * dy);
        const double v = dy / std::max(d, 0.000000001);
        if (d >= 0.74 * r) {
            // Cutting off the negative half of the cosine leaves n separate ridges with flat gaps.
            // They add up to 7 at the top of the knob and nothing at the bottom. A whole n is
            // needed for the pattern to join where atan2 jumps from pi to -pi.
            const double g = (0.5 - 0.5 * v) * std::max(std::cos(n * std::atan2(dy, dx)), 0.0) * 7;
            return clamped(g + 20, g + 20, g + 22);
        }
        const double g = (1 - d / q) * (-6 * v);
        return clamped(g + 22, g + 22, g + 25);
    });
    c.inset_shadow(circle(x, y, q), WHITE, q, 1, 1.5, 0.1f);
}

void label(Canvas& c, FT_Face face, std::string_view text, const Paint& paint, double x, double y,
           double size) {
    const double s = c.scale;
    // Sizes are in 64ths of a point, and at 72 dpi a point is a pixel: size 12 at scale 2 gives
    // 1536. If the size is refused the legend is left out.
    if (FT_Set_Char_Size(face, 0, FT_F26Dot6(std::lround(size * s * 64)), 72, 72) != 0) return;
    // The advance of each glyph in panel units, unhinted.
    auto advance = [&](unsigned char ch) -> double {
        if (FT_Load_Char(face, ch, GLYPH_LOAD) != 0) return 0;
        return double(face->glyph->linearHoriAdvance) / 65536.0 / s;
    };
    // The first pass only measures, so that the text can be centred on x. Half a unit of spacing
    // follows every glyph, the last included, and both passes must add the same amount.
    double width = 0;
    for (const char ch : text) width += advance(static_cast<unsigned char>(ch)) + 0.5;
    double pen = x - width / 2;
    // The baseline is put 0.36 of the size below y to centre capitals on it, then rounded once so
    // that all glyphs share a pixel row. Size 12 at y = 65 and scale 2 gives 138.64, so row 139.
    const int64_t baseline = std::lround((y + 0.36 * size) * s);
    for (const char ch : text) {
        // Besides returning the width, advance loads the glyph into the face's slot, which the
        // lines below draw from. It has to be called before the slot is used.
        const double step = advance(static_cast<unsigned char>(ch)) + 0.5;
        FT_GlyphSlot slot = face->glyph;
        if (slot->format == FT_GLYPH_FORMAT_OUTLINE) {
            // The pen position is split into a whole pixel and a fraction, and the outline is
            // shifted by that fraction before it is rasterised. A pen at 10.25 pixels gives pixel
            // 10 and a shift of 16 64ths, which keeps the letter spacing even.
            const double at = pen * s;
            const double whole = std::floor(at);
            FT_Outline_Translate(&slot->outline, FT_Pos(std::lround((at - whole) * 64)), 0);
            if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) == 0) {
                const FT_Bitmap& bm = slot->bitmap;
                const int64_t left = int64_t(whole) + slot->bitmap_left;
                const int64_t top = baseline - slot->bitmap_top;
                for (uint32_t row = 0; row < bm.rows; ++row)
                    for (uint32_t col = 0; col < bm.width; ++col) {
                        const uint8_t v = bm.buffer[int64_t(row) * bm.pitch + col];
                        const int64_t i = left + col, j = top + row;
                        if (v == 0 || i < 0 || j < 0 || i >= c.width || j >= c.height) continue;
                        // The exponent strengthens partly covered pixels so that small print stays
                        // readable: a coverage of 64 out of 255 blends at about 0.47 instead of
                        // 0.25.
                        c.blend(uint32_t(i), uint32_t(j), paint, float(std::pow(v / 255.0, 0.55)));
                    }
            }
        }
        pen += step;
    }
}

assets::Rgba render(uint32_t scale) {
    // Any scale below 2 is drawn at 1 and anything above at 2, so the image may differ in size
    // from what the argument suggests.
    const uint32_t s = scale >= 2 ? 2 : 1;
    const LegendFont font;
    Canvas c(PANEL_W * s, PANEL_H * s, s);
    body(c, s);
    grooves_slots_rails(c);
    screen_and_wells(c);
    knob(c, INPUT_KNOB);
    knob(c, VOLUME_KNOB);
    for (const Knob& k : EDIT_KNOBS) knob(c, k);
    rubber_knob(c, VALUE_DIAL, 48);
    rubber_knob(c, {481, 383.5, 11.1429f}, 24);
    fittings(c);
    leds(c);
    // The two lines meet in a corner under the LCD CONT legend and lead down to just above the
    // small knob.
    c.line_seg(LEGEND, 482.8571, 355.6429, 525.5714, 355.6429, 0.9, 0.7f);
    c.line_seg(LEGEND, 482.8571, 355.6429, 482.8571, 367.9, 0.9, 0.7f);
    for (const Legend& l : LEGENDS)
        label(c, font.face(), l.text, LEGEND, l.x * TABLE_UNIT, l.y * TABLE_UNIT, l.size);
    // These positions are already panel units, unlike the legend table. They are not derived from
    // EDIT_KNOBS, so moving a knob means moving its number by hand. For k = 5 the text is E6, in
    // the second column of the lower row.
    const double number_x[4] = {1059.5, 1140.2856, 1222, 1302.7856};
    for (int k = 0; k < 8; ++k) {
        const char text[3] = {'E', char('1' + k), 0};
        label(c, font.face(), text, LEGEND, number_x[k % 4], k < 4 ? 81.7143 : 153.2143, 11);
    }
    arrows(c);

    assets::Rgba image;
    image.width = c.width;
    image.height = c.height;
    image.data.resize(size_t(c.width) * c.height * 4);
    uint8_t* out = image.data.data();
    // The canvas holds three floats per pixel and the image four bytes, hence the two different
    // strides.
    for (size_t k = 0, n = size_t(c.width) * c.height; k < n; ++k, out += 4) {
        out[0] = chassis::channel_byte(c.pixels[k * 3]);
        out[1] = chassis::channel_byte(c.pixels[k * 3 + 1]);
        out[2] = chassis::channel_byte(c.pixels[k * 3 + 2]);
        out[3] = 255;
    }
    return image;
}

const assets::Rgba& image_for(uint32_t scale) { return assets::once_per_scale<render>(scale); }

}  // namespace kwo_plugin::skin::nq_chassis
