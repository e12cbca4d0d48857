/*
 * Keeps parameter values as clamped atomics, converts them to and from the host's 0 to 1 scale,
 * typed text and saved state, and ramps the float ones sample by sample. Host and state changes
 * end in set_value, which touches the atomic alone; the smoother sees a new float value when
 * activate or begin_block passes it on. Until activate has set a ramp length, new targets are
 * taken at once. ParamSet::list fixes the order that both lookups and the state functions walk.
 */
#include "plugin/params.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/config.h"
#include "plugin/gain.h"

namespace kwo_plugin::framework {

uint32_t host_id_of(std::string_view id) {
    uint32_t hash = 0x811C9DC5u;
    for (char c : id) {
        // The cast matters where char is signed: a byte from 0x80 up would be sign-extended and
        // flip the hash's upper 24 bits as well.
        hash ^= uint8_t(c);
        hash *= 0x01000193u;
    }
    return hash & 0x7FFFFFFFu;
}

// ---- Smoother ----

void Smoother::set_length(double sample_rate, float ms) {
    // 48000 Hz and 10 ms give 480 steps. The cap below keeps the conversion to uint32_t in range,
    // even for an infinite product.
    double samples = sample_rate * double(ms) / 1000.0;
    // Not positive, or NaN: no ramp.
    length_ = samples > 0.5 ? uint32_t(std::min(std::round(samples), 4294967295.0)) : 0;
    // A ramp under way was computed for the old length, so it is ended by jumping to its target.
    reset(target_);
}

void Smoother::reset(float value) {
    current_ = target_ = value;
    step_ = 0;
    left_ = 0;
}

void Smoother::set_target(float target) {
    // begin_block passes the value in every block. Without this return an unchanged target would
    // restart the ramp each time, at full length from wherever it stood, and it might never
    // arrive.
    if (target == target_) return;
    target_ = target;
    if (length_ == 0) {
        reset(target);
        return;
    }
    // The step starts from the current value, so a change in mid-ramp bends the curve without a
    // jump.
    step_ = (target - current_) / float(length_);
    left_ = length_;
}

float Smoother::next() {
    // The last step assigns the target instead of adding, so rounding errors do not remain. From 0
    // to 1 in 4 steps, three additions give 0.25, 0.5 and 0.75, then 1 is assigned.
    if (left_ > 1) {
        current_ += step_;
        --left_;
    } else {
        current_ = target_;
        left_ = 0;
    }
    return current_;
}

void Smoother::skip(uint32_t samples) {
    if (samples == 0) return;
    if (samples >= left_) {
        current_ = target_;
        left_ = 0;
        return;
    }
    // The value the same number of next() calls gives, to the float.
    for (uint32_t i = 0; i < samples; ++i) current_ += step_;
    // At least one step is left here, so the exact landing is still to come.
    left_ -= samples;
}

// ---- FloatParam ----

namespace {

// Where `v` lies in [lo, hi], as 0 to 1; 0 for an empty range.
double normalize(double v, double lo, double hi) {
    if (hi <= lo) return 0.0;
    return std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

// A host's normalized value made safe: clamped to [0, 1], NaN taken as 0.
double unit_interval(double n) { return std::isnan(n) ? 0.0 : std::clamp(n, 0.0, 1.0); }

std::string plain_float_text(float v) { return kwo::strfmt("%.2f", double(v)); }

}  // namespace

std::optional<float> parse_decimal(std::string_view text) {
    text = config::trim(text);
    // from_chars takes a minus sign but not a plus sign; "+-3" stays refused.
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check refuses trailing text such as "3 dB"; the finite check refuses "inf" and
    // "nan", which from_chars accepts.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// The initialisers read spec_, not the moved-from argument, which relies on spec_ being declared
// first in the class.
FloatParam::FloatParam(Spec spec)
    : spec_(std::move(spec)),
      host_id_(host_id_of(spec_.id)),
      value_(std::clamp(spec_.default_value, spec_.min, spec_.max)) {
    // Filling in the defaults here lets text() and parse() call the pointers without a null check.
    if (!spec_.to_text) spec_.to_text = plain_float_text;
    if (!spec_.from_text) spec_.from_text = parse_decimal;
    smoother_.reset(value());
}

void FloatParam::set_value(float v) {
    // Clamping alone would let NaN through and turn an infinity into an end of the range.
    if (!std::isfinite(v)) return;
    value_.store(std::clamp(v, spec_.min, spec_.max), std::memory_order_relaxed);
}

double FloatParam::to_normalized(float v) const { return normalize(v, spec_.min, spec_.max); }

float FloatParam::from_normalized(double n) const {
    n = unit_interval(n);
    // Computed in double, then clamped again because rounding to float may step past an end. With
    // a range of -12 to 12, 0.75 gives 6.
    return std::clamp(float(spec_.min + n * (double(spec_.max) - spec_.min)), spec_.min, spec_.max);
}

std::string FloatParam::text(float v) const { return spec_.to_text(v); }

std::optional<float> FloatParam::parse(std::string_view text) const {
    std::optional<float> v = spec_.from_text(text);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return std::clamp(*v, spec_.min, spec_.max);
}

void FloatParam::activate(double sample_rate) {
    // set_length jumps to the old target; the reset after it moves on to the present value, so
    // processing does not start with a ramp.
    smoother_.set_length(sample_rate, spec_.smoothing_ms);
    smoother_.reset(value());
}

// ---- IntParam ----

IntParam::IntParam(Spec spec)
    : spec_(std::move(spec)),
      host_id_(host_id_of(spec_.id)),
      value_(std::clamp(spec_.default_value, spec_.min, spec_.max)) {}

void IntParam::set_value(int64_t v) {
    // Clamping happens in 64 bits, before the cast: 2^32 + 5 becomes the maximum, not 5.
    value_.store(int32_t(std::clamp<int64_t>(v, spec_.min, spec_.max)), std::memory_order_relaxed);
}

double IntParam::to_normalized(int32_t v) const { return normalize(v, spec_.min, spec_.max); }

int32_t IntParam::from_normalized(double n) const {
    // In a range of 0 to 127, 0.5 gives 63.5 and rounds to 64. NaN ends at the minimum.
    double v = double(spec_.min) + std::round(unit_interval(n) * double(step_count()));
    return int32_t(std::clamp(v, double(spec_.min), double(spec_.max)));
}

std::string IntParam::text(int32_t v) const { return kwo::strfmt("%d", int(v)); }

std::optional<int32_t> IntParam::parse(std::string_view text) const {
    text = config::trim(text);
    if (text.starts_with('+') && !text.starts_with("+-")) text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars leaves `value` untouched on overflow, so the sign is taken from the text and the
    // clamp below picks the matching end of the range.
    if (ec == std::errc::result_out_of_range)
        value = text.starts_with('-') ? INT64_MIN : INT64_MAX;
    else if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return int32_t(std::clamp<int64_t>(value, spec_.min, spec_.max));
}

// ---- ParamSet ----

namespace {

IntParam::Spec controller(const char* id, const char* name, int32_t default_value) {
    return {.id = id, .name = name, .min = 0, .max = 127, .default_value = default_value};
}

}  // namespace

// The pads start at 64, the middle of a controller's range; the other controllers start at 0.
ParamSet::ParamSet()
    : input(gain::level_param("input", "Input")),
      output(gain::level_param("output", "Output")),
      c1(controller("c1", "C1", 0)),
      c2(controller("c2", "C2", 0)),
      pad_x(controller("pad_x", "Pad X", 64)),
      pad_y(controller("pad_y", "Pad Y", 64)),
      beam(controller("beam", "Beam", 0)) {}

std::array<ParamRef, PARAM_COUNT> ParamSet::list() {
    // The pointers refer to this set's members. A new parameter needs an entry here and a larger
    // PARAM_COUNT; a count raised alone would leave a null pointer at the end, which find would
    // dereference.
    return {&input, &output, &c1, &c2, &pad_x, &pad_y, &beam};
}

std::optional<ParamRef> ParamSet::find(std::string_view id) {
    for (ParamRef p : list())
        if (std::visit([&](auto* q) { return q->id() == id; }, p)) return p;
    return std::nullopt;
}

std::optional<ParamRef> ParamSet::find(uint32_t host_id) {
    for (ParamRef p : list())
        if (std::visit([&](auto* q) { return q->host_id() == host_id; }, p)) return p;
    return std::nullopt;
}

void ParamSet::apply(const std::map<std::string, state::ParamValue>& params) {
    // Walks our parameters, not the stored map, so a parameter missing from it keeps its present
    // value instead of returning to its default.
    for (ParamRef p : list()) {
        std::visit(
            [&](auto* q) {
                auto it = params.find(q->id());
                if (it == params.end()) return;
                const auto& s = q->spec();
                if constexpr (std::is_same_v<decltype(q), FloatParam*>) {
                    if (auto v = state::float_value(it->second, s.min, s.max)) q->set_value(*v);
                } else {
                    if (auto v = state::int_value(it->second, s.min, s.max)) q->set_value(*v);
                }
            },
            p);
    }
}

// Each value is loaded on its own, so changes made meanwhile by another thread may be included for
// some parameters and not for others.
std::map<std::string, state::ParamValue> ParamSet::to_state() const {
    std::map<std::string, state::ParamValue> out;
    // list() hands out pointers for writing; nothing is written here.
    for (ParamRef p : const_cast<ParamSet*>(this)->list())
        std::visit([&](auto* q) { out.emplace(q->id(), state::ParamValue(q->value())); }, p);
    return out;
}

}  // namespace kwo_plugin::framework
