// Texts a user types into a host's parameter entry, the "skin" setting's
// name, and the "params" of a host's saved state applied to the parameters.
//  - A gain text that is taken gives a finite number; its display text reads
//    back to a value with the same display text, with or without the unit.
//  - A typed value lands in the parameter's range; an integer's display text
//    reads back to it.
//  - A skin name means what its ASCII lower-case form means.
//  - An accepted document's params, applied, leave every parameter in its
//    range; written back and applied to a fresh set they give the same
//    values. A refused document changes nothing.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/fuzz/fuzz_common.h"
#include "plugin/gain.h"
#include "plugin/params.h"
#include "plugin/skin/layout.h"
#include "plugin/state_codec.h"

namespace {

namespace fw = kwo_plugin::framework;
namespace gain = kwo_plugin::gain;
namespace state = kwo_plugin::state;
using engine_fuzz::check;

void check_texts(std::string_view text, fw::ParamSet& set) {
    if (const auto db = gain::level_from_text(text)) {
        check(std::isfinite(*db), "a gain text gives a finite number");
        const std::string shown = gain::level_text(*db);
        const auto back = gain::level_from_text(shown);
        check(back && gain::level_text(*back) == shown, "a gain's display text reads back");
        const auto with_unit = set.input.parse(set.input.text_with_unit(*db));
        check(with_unit && *with_unit == set.input.parse(shown), "the unit does not change the value");
    }
    if (const auto v = set.output.parse(text)) check(*v >= -12.0f && *v <= 12.0f, "a typed gain is in range");
    if (const auto v = set.pad_x.parse(text)) {
        check(*v >= 0 && *v <= 127, "a typed integer is in range");
        check(set.pad_x.parse(set.pad_x.text(*v)) == v, "an integer's display text reads back");
    }
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    check(kwo_plugin::skin::layout::skin_mode_from_name(text) ==
              kwo_plugin::skin::layout::skin_mode_from_name(lower),
          "a skin name is read without ASCII case");
}

void check_in_range(fw::ParamSet& set) {
    for (fw::ParamRef p : set.list())
        std::visit(
            [](auto* q) {
                check(q->value() >= q->spec().min && q->value() <= q->spec().max, "a value in its range");
            },
            p);
}

void check_document(std::string_view text, fw::ParamSet& set) {
    const auto before = set.to_state();
    const auto doc = state::read_document(text);
    if (!doc) {
        check(set.to_state() == before, "a refused document changes nothing");
        return;
    }
    set.apply(doc->params);
    check_in_range(set);
    const auto after = set.to_state();
    const auto again =
        state::read_document(state::write_document({.version = "", .params = after, .fields = {}}));
    check(bool(again), "the written params read back");
    fw::ParamSet fresh;
    fresh.apply(again->params);
    check(fresh.to_state() == after, "the written params apply to the same values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fw::ParamSet set;
    check_texts(text, set);
    check_document(text, set);
    return 0;
}
