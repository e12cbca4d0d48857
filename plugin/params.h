#pragma once
// The plug-in's parameters as both plug-in formats present them to the host:
// the float and integer parameter types, the seven parameters of the plug-in
// in the order the host lists them, and their place in the saved state's
// "params" object.
//
// Threads: the host's threads set values (set_value, set_normalized, a state
// load); the audio thread reads them. Values are atomics, so any thread may
// read or set any value at any time. A float parameter's smoother belongs to
// the audio thread alone: activate(), begin_block(), next() and skip() are
// called from the process routine (or from activation, which never overlaps
// it) and never allocate.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "plugin/state_codec.h"

namespace kwo_plugin::framework {

// The number by which both formats name a parameter to the host, and under
// which hosts store its automation in their projects: the 32-bit FNV-1a hash
// (offset basis 0x811C9DC5, prime 0x01000193) of the id text's bytes with
// bit 31 cleared (VST3 keeps ids with that bit set for itself). It depends on
// the id text alone, so renaming an id breaks saved automation: never do it.
uint32_t host_id_of(std::string_view id);

// A decimal number with an optional sign ("-6.5", "+3", "1e1", ".5"),
// white space around it allowed; none for anything else, and for a number
// that is not finite or out of the float range.
std::optional<float> parse_decimal(std::string_view text);

// Linear smoothing: a new target is reached in a fixed number of samples,
// set at activation from the sample rate and the smoothing time, by equal
// steps, the last of which lands exactly on the target.
class Smoother {
  public:
    // round(sample_rate * ms / 1000) steps (0 for a rate or time that is not
    // positive: a new target is taken at once). Jumps to the target.
    void set_length(double sample_rate, float ms);
    // Jumps to `value`, ending any ramp.
    void reset(float value);
    // Ramps from the current value to `target` over the set length; a target
    // equal to the current one leaves the ramp as it is.
    void set_target(float target);
    // The value for the next sample.
    float next();
    // Advances `samples` samples at once (as many next() calls would).
    void skip(uint32_t samples);

    float current() const { return current_; }
    float target() const { return target_; }
    uint32_t length() const { return length_; }
    uint32_t steps_left() const { return left_; }

  private:
    float current_ = 0;
    float target_ = 0;
    float step_ = 0;
    uint32_t length_ = 0;
    uint32_t left_ = 0;
};

// A parameter of plain float values in a linear range.
class FloatParam {
  public:
    // The display text of a value, without the unit.
    using ToText = std::string (*)(float);
    // The value a typed text names (before clamping), or none.
    using FromText = std::optional<float> (*)(std::string_view);

    struct Spec {
        std::string id;    // the key in the saved state, the source of the host id
        std::string name;  // shown by the host
        float min = 0;
        float max = 1;
        float default_value = 0;
        std::string unit;              // appended to the display text, e.g. " dB"
        float smoothing_ms = 0;        // 0: no smoothing
        ToText to_text = nullptr;      // null: two decimals
        FromText from_text = nullptr;  // null: a decimal number
    };

    explicit FloatParam(Spec spec);
    FloatParam(const FloatParam&) = delete;
    FloatParam& operator=(const FloatParam&) = delete;

    const Spec& spec() const { return spec_; }
    const std::string& id() const { return spec_.id; }
    uint32_t host_id() const { return host_id_; }

    float value() const { return value_.load(std::memory_order_relaxed); }
    // Clamps into the range; a value that is not finite is ignored.
    void set_value(float v);
    // (value - min) / (max - min).
    float normalized() const { return to_normalized(value()); }
    void set_normalized(double n) { set_value(from_normalized(n)); }
    double to_normalized(float v) const;
    float from_normalized(double n) const;

    std::string text(float v) const;
    std::string text_with_unit(float v) const { return text(v) + spec_.unit; }
    // The typed text's value clamped into the range, or none.
    std::optional<float> parse(std::string_view text) const;

    // Audio thread. Sets the smoother's length for `sample_rate` and jumps
    // it to the current value.
    void activate(double sample_rate);
    // Takes the current value as the smoother's target.
    void begin_block() { smoother_.set_target(value()); }
    float next() { return smoother_.next(); }
    void skip(uint32_t samples) { smoother_.skip(samples); }
    const Smoother& smoother() const { return smoother_; }

  private:
    Spec spec_;
    uint32_t host_id_;
    std::atomic<float> value_;
    Smoother smoother_;
};

// A parameter of integer values in a range; not smoothed.
class IntParam {
  public:
    struct Spec {
        std::string id;
        std::string name;
        int32_t min = 0;
        int32_t max = 1;
        int32_t default_value = 0;
    };

    explicit IntParam(Spec spec);
    IntParam(const IntParam&) = delete;
    IntParam& operator=(const IntParam&) = delete;

    const Spec& spec() const { return spec_; }
    const std::string& id() const { return spec_.id; }
    uint32_t host_id() const { return host_id_; }
    // The host's step count: max - min.
    uint32_t step_count() const { return uint32_t(int64_t(spec_.max) - spec_.min); }

    int32_t value() const { return value_.load(std::memory_order_relaxed); }
    // Clamps into the range.
    void set_value(int64_t v);
    double normalized() const { return to_normalized(value()); }
    void set_normalized(double n) { set_value(from_normalized(n)); }
    double to_normalized(int32_t v) const;
    // The nearest step, half away from zero; clamped.
    int32_t from_normalized(double n) const;

    // The decimal number.
    std::string text(int32_t v) const;
    // A decimal integer (optional sign, white space around it allowed),
    // clamped into the range; none for anything else.
    std::optional<int32_t> parse(std::string_view text) const;

  private:
    Spec spec_;
    uint32_t host_id_;
    std::atomic<int32_t> value_;
};

// One entry of the parameter list.
using ParamRef = std::variant<FloatParam*, IntParam*>;
inline constexpr size_t PARAM_COUNT = 7;

// The plug-in's seven parameters.
struct ParamSet {
    ParamSet();
    ParamSet(const ParamSet&) = delete;
    ParamSet& operator=(const ParamSet&) = delete;

    FloatParam input;   // "input", "Input": the input gain in dB
    FloatParam output;  // "output", "Output": the output gain in dB
    IntParam c1;        // "c1", "C1": Control Change 20
    IntParam c2;        // "c2", "C2": Control Change 21
    IntParam pad_x;     // "pad_x", "Pad X": Control Change 22
    IntParam pad_y;     // "pad_y", "Pad Y": Control Change 23
    IntParam beam;      // "beam", "Beam": Control Change 24

    // In the order the host lists them: input, output, c1, c2, pad_x, pad_y,
    // beam.
    std::array<ParamRef, PARAM_COUNT> list();
    // By id text or by host id; none when no parameter has it.
    std::optional<ParamRef> find(std::string_view id);
    std::optional<ParamRef> find(uint32_t host_id);

    // The stored "params" object applied: either form is taken for either
    // kind (a float for an integer parameter rounds half away from zero),
    // values are clamped into the range; NoValue, a value that is not finite
    // and ids that are not ours change nothing.
    void apply(const std::map<std::string, state::ParamValue>& params);
    // The "params" object to store: floats as f32, integers as i32, keyed by
    // id.
    std::map<std::string, state::ParamValue> to_state() const;
};

}  // namespace kwo_plugin::framework

namespace kwo_plugin {

// One step of a host parameter gesture, as the editor's knobs queue it for
// the host. A consumer treats any kind other than Begin and Set as End.
struct ControllerEdit {
    enum Kind : uint8_t { Begin = 0, Set = 1, End = 2 };
    uint8_t kind = Begin;
    uint8_t index = 0;
    float value = 0;  // normalised, for Set
    bool operator==(const ControllerEdit&) const = default;
};

}  // namespace kwo_plugin
