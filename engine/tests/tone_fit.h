#pragma once
// Least-squares fit of one sine of known frequency to a run of samples, the
// yardstick of the resampling tests: what the fit does not explain is noise,
// distortion, aliasing or images.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include "engine/audio_port.h"

namespace kwo_engine::tone_fit {

// y[n] ~ amplitude * sin(omega * n + phase) + offset, n counted from the
// run's first sample.
struct ToneFit {
    double amplitude = 0.0;
    double phase = 0.0;
    double offset = 0.0;
    double residual_rms = 0.0;

    double snr_db() const { return 20.0 * std::log10(amplitude / std::sqrt(2.0) / residual_rms); }
};

inline ToneFit fit_tone(std::span<const double> y, double omega) {
    // Normal equations for the basis sin, cos, 1.
    double m[3][3] = {};
    double v[3] = {};
    for (size_t n = 0; n < y.size(); ++n) {
        const double b[3] = {std::sin(omega * static_cast<double>(n)),
                             std::cos(omega * static_cast<double>(n)), 1.0};
        for (int i = 0; i < 3; ++i) {
            v[i] += b[i] * y[n];
            for (int j = 0; j < 3; ++j) m[i][j] += b[i] * b[j];
        }
    }
    // Gaussian elimination; the matrix is symmetric and well conditioned for
    // runs of many periods.
    for (int i = 0; i < 3; ++i) {
        for (int k = i + 1; k < 3; ++k) {
            const double f = m[k][i] / m[i][i];
            for (int j = i; j < 3; ++j) m[k][j] -= f * m[i][j];
            v[k] -= f * v[i];
        }
    }
    double c[3];
    for (int i = 2; i >= 0; --i) {
        double s = v[i];
        for (int j = i + 1; j < 3; ++j) s -= m[i][j] * c[j];
        c[i] = s / m[i][i];
    }
    ToneFit fit;
    fit.amplitude = std::hypot(c[0], c[1]);
    fit.phase = std::atan2(c[1], c[0]);
    fit.offset = c[2];
    double sum = 0.0;
    for (size_t n = 0; n < y.size(); ++n) {
        const double t = omega * static_cast<double>(n);
        const double e = y[n] - (c[0] * std::sin(t) + c[1] * std::cos(t) + c[2]);
        sum += e * e;
    }
    fit.residual_rms = std::sqrt(sum / static_cast<double>(y.size()));
    return fit;
}

// Root mean square of a run, in dB of full scale (1.0).
inline double rms_dbfs(std::span<const double> y) {
    double sum = 0.0;
    for (double v : y) sum += v * v;
    return 10.0 * std::log10(sum / static_cast<double>(y.size()));
}

// One channel of frames [first, first + count), as doubles.
inline std::vector<double> channel(std::span<const StereoFrame> frames, bool right, size_t first,
                                   size_t count) {
    std::vector<double> out(count);
    for (size_t n = 0; n < count; ++n) out[n] = right ? frames[first + n].right : frames[first + n].left;
    return out;
}

// The time, in samples, by which a fitted run starting at `first` lags a
// sine of phase 0 at sample 0, within (-period/2, period/2] of `expected`.
inline double measured_delay(const ToneFit& fit, double omega, size_t first, double expected) {
    // fit.phase = omega * (first - delay) modulo 2 pi.
    const double raw = static_cast<double>(first) - fit.phase / omega;
    const double period = 2.0 * std::numbers::pi / omega;
    return raw + period * std::round((expected - raw) / period);
}

}  // namespace kwo_engine::tone_fit
