/*
 * Turns the stored bytes of two equalizer bands into a response curve with draggable handles, and
 * turns drags and wheel steps back into stored values. Each draw decodes both bands from the
 * image, builds the curve and handles in graph coordinates from 0 to 1, and compares any input
 * with those decoded bands before writing. The conversions come in pairs, frequency to x and gain
 * to y with their inverses, and each pair must stay in step or a handle would jump when touched.
 */
#include "plugin/native_ui/card/md2/page_eq.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/card/md2/params.h"
#include "plugin/native_ui/kit.h"

namespace kwo_plugin::native_ui::card::md2::page_eq {

namespace {

// The natural logarithm of 400, the ratio of 20000 Hz to 50 Hz. It scales the frequency axis to a
// width of 1.
constexpr float LN_400 = 5.9914646f;

// The offsets of band b's frequency, Q and gain.
size_t frequency_offset(size_t b) { return 434 + 3 * b; }

// A band's bell: its width at half height is its octave bandwidth.
float sigma(const Band& b) {
    // Converts Q to a bandwidth in octaves, then to a standard deviation; 2.355 is the ratio of a
    // Gaussian's width at half height to its sigma. Q 1 gives about 1.39 octaves and a sigma of
    // 0.59. The quality must not be zero, as it is a divisor.
    const float octaves = 2 * std::asinh(1 / (2 * b.quality)) / std::log(2.0f);
    return octaves / 2.355f;
}

// Adds the two bells in decibels and maps -15..+15 to 0..1, so a flat response lies at 0.5. Two
// +15 dB bands on the same frequency sum to 30, which maps to 1.5 and is cut to 1.
float response(const Band& a, float sa, const Band& b, float sb, float hz) {
    const auto bell = [hz](const Band& band, float s) {
        const float z = std::log2(hz / band.hz) / s;
        return std::exp(-0.5f * z * z);
    };
    return std::clamp((a.decibels * bell(a, sa) + b.decibels * bell(b, sb) + 15) / 30, 0.0f, 1.0f);
}

}  // namespace

Band band(std::span<const uint8_t> image, size_t b) {
    Band out;
    // The clamps keep stray bytes from indexing past the tables, which must hold at least 27
    // frequencies and 6 Q values. Shortening a table means lowering its limit here.
    out.frequency = std::min<uint8_t>(byte_at(image, frequency_offset(b)), 26);
    out.q = std::min<uint8_t>(byte_at(image, frequency_offset(b) + 1), 5);
    out.gain = std::min<uint8_t>(byte_at(image, frequency_offset(b) + 2), 30);
    out.hz = params::EQ_FREQUENCY_HZ[out.frequency];
    out.quality = params::Q_VALUES[out.q];
    // Gain is stored with an offset of 15: 0 is -15 dB, 15 is flat and 30 is +15 dB.
    out.decibels = float(out.gain) - 15;
    return out;
}

// 50 Hz gives 0, 1 kHz gives 0.5 and 20 kHz gives 1. The frequency must be positive.
float x_of(float hz) { return std::log(hz / 50) / LN_400; }

float hz_at(float x) { return 50 * std::pow(400.0f, x); }

std::array<ui::Vec2, CURVE_POINTS> curve(const Band& a, const Band& b) {
    const float sa = sigma(a), sb = sigma(b);
    std::array<ui::Vec2, CURVE_POINTS> points;
    for (size_t k = 0; k + 1 < CURVE_POINTS; ++k) {
        const float t = float(k) / 160;
        points[k] = {t, response(a, sa, b, sb, hz_at(t))};
    }
    // The loop stops one short, at 159/160; the last point is set directly so that the curve ends
    // at exactly x 1 and 20 kHz.
    points[CURVE_POINTS - 1] = {1, response(a, sa, b, sb, 20000)};
    return points;
}

// The height is this band's own gain, while the curve is the sum of both, so a handle can sit off
// the curve where the bands overlap.
ui::Vec2 handle(const Band& b) { return {x_of(b.hz), float(b.gain) / 30}; }

size_t nearest_frequency(float hz) {
    size_t best = 0;
    float distance = std::fabs(std::log(params::EQ_FREQUENCY_HZ[0] / hz));
    for (size_t i = 1; i < params::EQ_FREQUENCY_HZ.size(); ++i) {
        // Distance is the size of the log ratio, not the difference in hertz: 150 Hz is closer to
        // 200 (ratio 1.33) than to 100 (ratio 1.5).
        const float d = std::fabs(std::log(params::EQ_FREQUENCY_HZ[i] / hz));
        if (d < distance) {
            best = i;
            distance = d;
        }
    }
    return best;
}

uint8_t gain_at(float y) { return uint8_t(std::clamp(kit::round_i32(y * 30), 0, 30)); }

void draw(ui::Ui& ui, const ui::Rect& c, CardUiState& state, Actions& actions) {
    const float cx = c.min.x, cy = c.min.y;
    const ui::Rect g{{cx + 36, cy + 8}, {c.max.x, cy + 208}};
    const float gw = g.width(), gh = g.height();

    // Scales.
    const ui::FontId scale = kit::mono(ui, 7.5f);
    const ui::Align right_centre{1, 0.5f};
    ui.text({g.min.x - 8, g.min.y}, right_centre, "+15", scale, kit::DISABLED);
    ui.text({g.min.x - 8, g.max.y - gh / 2}, right_centre, "0", scale, kit::DISABLED);
    ui.text({g.min.x - 8, g.max.y}, right_centre, "-15", scale, kit::DISABLED);
    const float fy = g.max.y + 10;
    ui.text({g.min.x, fy}, ui::Align::center(), "50", scale, kit::DISABLED);
    // The fractions here and below are x_of() for the labelled frequencies; 100 Hz is ln 2 / ln
    // 400, about 0.1157. They must change with the axis limits.
    ui.text({g.min.x + 0.11568911f * gw, fy}, ui::Align::center(), "100", scale, kit::DISABLED);
    ui.text({g.min.x + 0.5f * gw, fy}, ui::Align::center(), "1k", scale, kit::DISABLED);
    ui.text({g.min.x + 0.8843109f * gw, fy}, ui::Align::center(), "10k", scale, kit::DISABLED);
    ui.text({g.max.x, fy}, right_centre, "20k", scale, kit::DISABLED);
    const float mid = (g.min.y + g.max.y) / 2;
    ui.line({g.min.x, mid}, {g.max.x, mid}, kit::TRACK, 1.0f);

    // The graph and its handles.
    const std::array<Band, 2> bands = {band(state.image, 0), band(state.image, 1)};
    const std::array<ui::Vec2, CURVE_POINTS> points = curve(bands[0], bands[1]);
    const std::array<ui::Vec2, 2> handles = {handle(bands[0]), handle(bands[1])};
    // The wheel over a handle sets its band's Q. Its square lies over the
    // handle's drag area: it goes in first, behind the handle, and its hover
    // is the pointer's place, tested here.
    std::array<ui::Rect, 2> squares;
    for (size_t b = 0; b < 2; ++b) {
        // Graph y grows upwards and screen y downwards, so the height is subtracted from the
        // bottom edge.
        const ui::Vec2 h{g.min.x + gw * handles[b].x, g.max.y - gh * handles[b].y};
        squares[b] = {{h.x - 8, h.y - 8}, {h.x + 8, h.y + 8}};
        ui.interact(squares[b], ui::combine(ui.id("md2_eq_q"), std::to_string(b)), ui::Sense::hover());
    }
    if (const auto hit = kit::line_graph(ui, "md2_eq", g, points, handles)) {
        const auto [k, at] = *hit;
        const Band& b = bands[k];
        // The drag position snaps to a table entry, and a write follows only if the index differs
        // from the stored one, so holding a handle still sends nothing. Band k's parameters start
        // at entry 5 + 3k: frequency, Q, gain.
        const size_t f = nearest_frequency(hz_at(at.x));
        if (f != b.frequency) write_value(state, actions, params::GROWL_EQ_AMP[5 + 3 * k].param, int32_t(f));
        if (const uint8_t gain = gain_at(at.y); gain != b.gain)
            write_value(state, actions, params::GROWL_EQ_AMP[7 + 3 * k].param, gain);
    }
    const std::optional<ui::Vec2> pointer = ui.input().pointer;
    for (size_t b = 0; b < 2; ++b) {
        if (!pointer || !squares[b].contains(*pointer)) continue;
        if (const int32_t s = scroll_step(ui)) {
            // At either end of the Q list the clamp gives back the current index, so further wheel
            // steps write nothing.
            const int32_t q = std::clamp(int32_t(bands[b].q) + s, 0, 5);
            if (q != bands[b].q) write_value(state, actions, params::GROWL_EQ_AMP[6 + 3 * b].param, q);
        }
    }

    const std::span<const Labelled> p = params::GROWL_EQ_AMP;
    caption(ui, "BANDS", cx, cy + 222);
    // Entries 5 to 10 are the two bands, which the graph edits as well; entries 11 to 16 below are
    // the amplifier's.
    ring_grid(ui, "md2_eq_rings", 6, true, state, cx, cy + 236, c.width(), actions, p.subspan(5, 6));
    caption(ui, "AMP", cx, cy + 306);
    ring_grid(ui, "md2_amp_rings", 6, true, state, cx, cy + 320, c.width(), actions, p.subspan(11, 6));
}

}  // namespace kwo_plugin::native_ui::card::md2::page_eq
