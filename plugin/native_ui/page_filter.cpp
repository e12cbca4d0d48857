/*
 * Supplies the parameter tables of the block types and computes the response graph of the FILTER
 * page. `specs` picks one of six constant tables by type, and a table row ties a label and range
 * to a block slot. `curve` turns mode, cutoff and resonance into a frequency ratio and a Q, and
 * has `level_at` evaluate the filter's magnitude at every graph point and at the marker. Nothing
 * here reads or changes page state.
 */
#include "plugin/native_ui/page_filter.h"

#include <algorithm>
#include <cmath>

namespace kwo_plugin::native_ui::page_filter {

namespace {

using S = ParamSpec;

// A row is label, slot, minimum, maximum, default. The first two rows of a table become the large
// rings when its type has no graph.
constexpr std::array<S, 8> GENERIC = {{{"PARAM 1", 0, 0, 127, 64},
                                       {"PARAM 2", 1, 0, 127, 64},
                                       {"PARAM 3", 2, 0, 127, 64},
                                       {"PARAM 4", 3, 0, 127, 64},
                                       {"PARAM 5", 4, 0, 127, 64},
                                       {"PARAM 6", 5, 0, 127, 64},
                                       {"PARAM 7", 6, 0, 127, 64},
                                       {"PARAM 8", 7, 0, 127, 64}}};
constexpr std::array<S, 8> OVERDRIVE = {{{"DRIVE", 0, 0, 127, 40},
                                         {"TONE", 1, 0, 127, 64},
                                         {"AMP TYPE", 2, 0, 3, 0},
                                         {"LEVEL", 3, 0, 127, 100},
                                         {"PARAM 5", 4, 0, 127, 0},
                                         {"PARAM 6", 5, 0, 127, 0},
                                         {"PARAM 7", 6, 0, 127, 0},
                                         {"PARAM 8", 7, 0, 127, 0}}};
// The graph of this type uses slots 0, 1 and 2, so it shows the first filter and not the second.
constexpr std::array<S, 8> DUAL = {{{"FLT1 MODE", 0, 0, 5, 0},
                                    {"FLT1 CUT", 1, 0, 127, 64},
                                    {"FLT1 RESO", 2, 0, 127, 0},
                                    {"FLT1 ENV", 3, -63, 63, 0},
                                    {"FLT2 MODE", 4, 0, 5, 0},
                                    {"FLT2 CUT", 5, 0, 127, 64},
                                    {"FLT2 RESO", 6, 0, 127, 0},
                                    {"BALANCE", 7, -63, 63, 0}}};
// Rows are in display order, not slot order: CUTOFF edits slot 4 and RESONANCE slot 1. `graph_of`
// on the page names the same two slots and must agree.
constexpr std::array<S, 8> TVF = {{{"MODE", 0, 0, 5, 0},
                                   {"CUTOFF", 4, 0, 127, 64},
                                   {"RESONANCE", 1, 0, 127, 0},
                                   {"KEY FOLLOW", 5, -100, 100, 0},
                                   {"ENV DEPTH", 7, -63, 63, 0},
                                   {"LFO DEPTH", 6, -63, 63, 0},
                                   {"RESO LFO", 2, -63, 63, 0},
                                   {"RESO ENV", 3, -63, 63, 0}}};
constexpr std::array<S, 8> DYNAMICS = {{{"ATTACK", 0, 0, 127, 20},
                                        {"SUSTAIN", 1, 0, 127, 64},
                                        {"POST GAIN", 2, 0, 127, 64},
                                        {"LEVEL", 3, 0, 127, 127},
                                        {"PARAM 5", 4, 0, 127, 0},
                                        {"PARAM 6", 5, 0, 127, 0},
                                        {"PARAM 7", 6, 0, 127, 0},
                                        {"PARAM 8", 7, 0, 127, 0}}};
constexpr std::array<S, 8> KL = {{{"CUTOFF", 0, 0, 127, 64},
                                  {"RESONANCE", 1, 0, 127, 20},
                                  {"ENV MOD", 2, -63, 63, 0},
                                  {"DECAY", 3, 0, 127, 40},
                                  {"ACCENT", 4, 0, 127, 0},
                                  {"KEY FOLLOW", 5, -100, 100, 0},
                                  {"LFO DEPTH", 6, -63, 63, 0},
                                  {"LEVEL", 7, 0, 127, 127}}};

}  // namespace

// The reference is to a constant with static storage, so callers may keep it. Each table uses
// slots 0 to 7 once.
const std::array<ParamSpec, 8>& specs(uint8_t type) {
    switch (type) {
        case 1: return OVERDRIVE;
        case 9: return DUAL;
        case 10:
        case 11: return TVF;
        case 12:
        case 13: return DYNAMICS;
        case 16: return KL;
        default: return GENERIC;
    }
}

namespace {

// Magnitude of a second-order filter at `f`, the frequency divided by the cutoff, scaled to 0..1.
// The floor on `d` prevents a division by zero. At f = 1, `d` is 1/q, so the low-pass yields q,
// the band-pass 1 and mode 3 zero.
float level_at(int32_t mode, float f, float q) {
    const float d = std::max(std::sqrt((1 - f * f) * (1 - f * f) + (f / q) * (f / q)), 0.000001f);
    float h = 1 / d;
    switch (mode) {
        case 1: h = (f / q) / d; break;
        case 2: h = f * f / d; break;
        case 3: h = std::fabs(1 - f * f) / d; break;
        // Modes 4 and 5 are two and three equal low-pass stages in series, so the peak at f = 1
        // grows to q squared and q cubed.
        case 4: h = 1 / (d * d); break;
        case 5: h = 1 / (d * d * d); break;
        default: break;
    }
    // Decibels to graph height: a gain of 1 is 0 dB and gives 30/48 = 0.625. The floor of 0.0001
    // keeps the logarithm finite where mode 3 reaches zero.
    return std::clamp((20 * std::log10(std::max(h, 0.0001f)) + 30) / 48, 0.0f, 1.0f);
}

}  // namespace

Curve curve(int32_t mode, int32_t cutoff, int32_t resonance) {
    const int32_t m = std::clamp(mode, 0, 5);
    const float c = float(std::clamp(cutoff, 0, 127)) / 127, r = float(std::clamp(resonance, 0, 127)) / 127;
    // Q rises with the square of resonance, from 0.6 at 0 to 8 at 127, which is about 18 dB and so
    // just reaches the top of the graph in mode 0.
    const float q = 0.6f + 7.4f * r * r;
    Curve out;
    for (size_t i = 0; i < out.levels.size(); ++i) {
        const float x = float(i) / 96;
        // Three decades span the width, and f is 1 where x equals c. With cutoff 64, c is 0.504,
        // so point 48 (x = 0.5) has f of about 0.97.
        out.levels[i] = level_at(m, std::pow(10.0f, 3 * (x - c)), q);
    }
    // Computed at exactly f = 1, because the cutoff usually falls between two graph points.
    out.marker = level_at(m, 1, q);
    return out;
}

}  // namespace kwo_plugin::native_ui::page_filter
