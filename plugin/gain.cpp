/*
 * Converts a gain in dB to and from its text, and builds the parameter that shows and reads its
 * value through these two functions.
 */
#include "plugin/gain.h"

#include "kwo/strfmt.h"
#include "plugin/config.h"

namespace kwo_plugin::gain {

std::string level_text(float db) {
    std::string text = kwo::strfmt("%+.1f", double(db));
    // Rounding can leave a signed zero: -0.04 prints as "-0.0" and becomes "0.0".
    if (text == "+0.0" || text == "-0.0") return "0.0";
    return text;
}

std::optional<float> level_from_text(std::string_view text) {
    text = config::trim(text);
    while (text.ends_with("dB")) text.remove_suffix(2);
    // MIN_DB and MAX_DB are not applied here.
    return framework::parse_decimal(text);
}

framework::FloatParam level_param(std::string id, std::string name) {
    return framework::FloatParam(framework::FloatParam::Spec{
        .id = std::move(id),
        .name = std::move(name),
        .min = MIN_DB,
        .max = MAX_DB,
        .default_value = 0.0f,
        .unit = " dB",
        .smoothing_ms = SMOOTHING_MS,
        .to_text = level_text,
        .from_text = level_from_text,
    });
}

}  // namespace kwo_plugin::gain
