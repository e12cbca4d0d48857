// The saved state a host hands back: the input is read both as the state
// document and as the base64 text of a machine state, and loaded into the
// parameters and fields of an instance without an engine.
//  - A document that is refused gives an error text. An accepted one is
//    written back, reads again to the same data, and is written again to the
//    same bytes; each field text reads as a JSON string exactly when the
//    parser takes it as one, with the same content.
//  - A base64 text that is refused is refused for a reason the text shows.
//    An accepted one holds only the alphabet and "=" besides blanks, and its
//    bytes re-encode to its canonical form: the text itself without blanks,
//    but for the bits its last group drops, when its padding is only at the
//    end.
//  - A document the instance refuses leaves it as it was. One it takes is
//    saved, and the saved text loads into another instance, which saves it
//    to the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "engine/fuzz/fuzz_common.h"
#include "kwo/log.h"
#include "plugin/hub.h"
#include "plugin/kwo_params.h"
#include "plugin/state_codec.h"

namespace {

namespace state = kwo_plugin::state;
using engine_fuzz::check;

// Equal as data: a NaN matches a NaN, and zero matches zero whatever its sign
// (the writer writes both as 0).
bool same_value(const state::ParamValue& a, const state::ParamValue& b) {
    const float* x = std::get_if<float>(&a);
    const float* y = std::get_if<float>(&b);
    if (x && y) return std::isnan(*x) ? std::isnan(*y) : *x == *y;
    return a == b;
}

bool same_document(const state::Document& a, const state::Document& b) {
    if (a.version != b.version || a.fields != b.fields || a.params.size() != b.params.size()) return false;
    for (auto i = a.params.begin(), j = b.params.begin(); i != a.params.end(); ++i, ++j)
        if (i->first != j->first || !same_value(i->second, j->second)) return false;
    return true;
}

// What the parser makes of a text that should be one JSON string.
std::optional<std::string> parsed_string(std::string_view text) {
    const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
}

void check_document(std::string_view text) {
    check(state::read_json_string(text) == parsed_string(text), "a JSON string reads as the parser reads it");
    const auto doc = state::read_document(text);
    if (!doc) {
        check(!doc.error().display().empty(), "a refused document says why");
        return;
    }
    for (const auto& [key, field] : doc->fields)
        check(state::read_json_string(field) == parsed_string(field),
              "a field text reads as the parser reads it");
    for (const auto& [id, value] : doc->params) {
        const auto i = state::int_value(value, 0, 127);
        check(!i || (*i >= 0 && *i <= 127), "an integer value lands in its range");
        const auto f = state::float_value(value, -12.0f, 12.0f);
        check(!f || (*f >= -12.0f && *f <= 12.0f), "a float value lands in its range");
    }
    const std::string written = state::write_document(*doc);
    const auto again = state::read_document(written);
    check(bool(again), "a written document reads back");
    check(same_document(*doc, *again), "a written document reads back to the same data");
    check(state::write_document(*again) == written, "a document read back is written to the same bytes");
}

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view BLANKS = " \t\n\f\r";

void check_base64(std::string_view text) {
    std::string compact;
    for (char c : text)
        if (BLANKS.find(c) == std::string_view::npos) compact.push_back(c);
    const auto bytes = state::decode_base64(text);
    if (!bytes) {
        using Kind = state::Base64Error::Kind;
        const state::Base64Error& e = bytes.error();
        check(!e.message().empty(), "a refused text says why");
        check((e.kind == Kind::Length) == (compact.size() % 4 != 0),
              "the length is refused exactly when it is off");
        if (e.kind == Kind::Padding) check(compact.find('=') != std::string::npos, "bad padding has a '='");
        if (e.kind == Kind::Character)
            check(compact.find(char(e.byte)) != std::string::npos &&
                      ALPHABET.find(char(e.byte)) == std::string::npos && e.byte != '=',
                  "a refused character is in the text and not base64");
        return;
    }
    check(compact.size() % 4 == 0, "an accepted text is whole groups");
    for (char c : compact) check(c == '=' || ALPHABET.find(c) != std::string_view::npos, "only the alphabet");
    const std::string encoded = state::encode_base64(*bytes);
    const auto back = state::decode_base64(encoded);
    check(back && *back == *bytes, "the bytes re-encode to a text that decodes to them");

    const size_t data = compact.find_last_not_of('=') + 1;  // npos + 1 == 0: all padding
    if (compact.find('=') < data) return;                   // padding inside: several short groups
    check(encoded.size() == compact.size(), "padding only at the end: as long as the text");
    if (compact.size() == data) {
        check(encoded == compact, "no padding: the text itself");
        return;
    }
    check(encoded.compare(0, data - 1, compact, 0, data - 1) == 0, "the same but for the last character");
    check(encoded.compare(data, std::string::npos, compact, data) == 0, "the same padding");
    const size_t mask = compact.size() - data == 1 ? 0x3C : 0x30;  // the bits the last character keeps
    check(ALPHABET.find(encoded[data - 1]) == (ALPHABET.find(compact[data - 1]) & mask),
          "the last character without its dropped bits");
}

// A fresh Hub with its parameters and fields; the Hub stops with it.
struct Instance {
    std::shared_ptr<kwo_plugin::hub::Hub> hub = kwo_plugin::hub::Hub::create();
    kwo_plugin::KwoParams params{hub};
    ~Instance() { hub->stop(); }
};

void check_load(std::string_view text) {
    Instance first;
    const std::string fresh = first.params.save_state();
    if (!first.params.load_state(text)) {
        check(first.params.save_state() == fresh, "a refused document changes nothing");
        return;
    }
    const std::string saved = first.params.save_state();
    Instance second;
    check(bool(second.params.load_state(saved)), "a saved document loads");
    check(second.params.save_state() == saved, "a saved document loads and saves to the same bytes");
}

}  // namespace

// The instance's package choice sees no package and no settings of the
// user's, and the refused machine states it logs stay off the output.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("XDG_DATA_HOME", "/nonexistent/kwo-state-fuzz", 1);
    ::unsetenv("KWO_PACKAGE");
    kwo::log::set_sink([](kwo::log::Level, const char*, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check_document(text);
    check_base64(text);
    check_load(text);
    return 0;
}
