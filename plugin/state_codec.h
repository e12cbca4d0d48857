#pragma once
// The codecs of the plug-in's saved state: the base64 text of the machine
// state, its fingerprint, and the state document the host keeps in its
// project,
//
//   {"version":"0.1.10","params":{"c1":{"i32":0},"input":{"f32":-3.5}},"fields":{"skin":"\"hd\""}}
//
// members in that order, "params" and "fields" sorted by key in byte order,
// no white space. This layer works on plain data: what the parameters and
// fields mean, and which ids exist, is up to their owners.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kwo/error.h"

namespace kwo_plugin::state {

// ---- base64 (RFC 4648, section 4, with padding) ----

// Why a text is not base64; message() is the text the log shows.
struct Base64Error {
    enum class Kind : uint8_t { Length, Padding, Character };
    Kind kind = Kind::Length;
    uint8_t byte = 0;  // Character: the offending byte

    // "length is not a multiple of four", "misplaced padding", or
    // "character 'x' is not base64" with the byte as a C character literal
    // ('\n', '\'', '\\', '\x80').
    std::string message() const;
    bool operator==(const Base64Error&) const = default;
};

// Blanks (space, tab, line feed, form feed, carriage return) are skipped; an
// empty or all-blank text gives no bytes. Each group of four is decoded on
// its own, so a padded group may be followed by more groups; the bits a
// padded group leaves over are dropped unchecked.
std::expected<std::vector<uint8_t>, Base64Error> decode_base64(std::string_view text);
// Padded standard base64, no line breaks.
std::string encode_base64(std::span<const uint8_t> bytes);

// ---- fingerprint ----

// SipHash-1-3 with both keys 0 over the byte count (8 bytes little-endian)
// followed by the bytes.
uint64_t fingerprint(std::span<const uint8_t> bytes);

// ---- the state document ----

// A parameter value that is neither of the two forms, or whose number is
// missing: the parameter keeps the value it has. Written as null.
struct NoValue {
    bool operator==(const NoValue&) const = default;
};
// A parameter's stored value: {"f32":v} (a value that is not finite is
// written, and read back, as {"f32":null}) or {"i32":v}.
using ParamValue = std::variant<NoValue, float, int32_t>;

struct Document {
    std::string version;
    std::map<std::string, ParamValue> params;
    // Key to text; each text is itself JSON (a field's encoded value).
    std::map<std::string, std::string> fields;
};

// The document text. Every string is made valid UTF-8 first (sanitize_utf8),
// so that whatever was written reads back; two keys that become one after
// that keep the value of the first in byte order.
std::string write_document(const Document& doc);

// Reads a document. It fails whole, with nothing read, when the text is not
// JSON or not an object, or when "params" or "fields" is missing or not an
// object. Otherwise:
//  - "version": its text, or empty when it is not a string;
//  - "params": {"f32":number} gives the nearest float (saturating at the
//    largest finite float), {"f32":null} a NaN; {"i32":number} gives the
//    integer, a fraction rounded half away from zero, saturating at the
//    range of int32; anything else (another form, null, a text) NoValue;
//  - "fields": every member whose value is a string; others are left out.
kwo::Result<Document> read_document(std::string_view text);

// The value for a float parameter of the range [lo, hi], clamped into it: an
// integer is taken as it is. None for NoValue and a value that is not finite.
std::optional<float> float_value(const ParamValue& value, float lo, float hi);
// The value for an integer parameter of the range [lo, hi], clamped into it:
// a float is rounded half away from zero first. None for NoValue and a float
// that is not finite.
std::optional<int32_t> int_value(const ParamValue& value, int32_t lo, int32_t hi);

// ---- JSON strings and UTF-8 ----

// The text with each invalid UTF-8 sequence (a stray or missing continuation
// byte, an overlong form, a surrogate, a code point above U+10FFFF) replaced
// by U+FFFD, one for each maximal prefix of a valid sequence (as Unicode
// recommends). Valid text comes back unchanged.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The text as a JSON string: quotation marks around it, the quotation mark,
// the backslash and U+0000 to U+001F escaped (\b \f \n \r \t, else \u00xx),
// everything else as it is after sanitize_utf8.
std::string json_string(std::string_view text);
// The content of a text that is exactly one JSON string (the encoding of a
// text field); none for anything else.
std::optional<std::string> read_json_string(std::string_view text);

}  // namespace kwo_plugin::state
