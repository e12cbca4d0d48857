#include "plugin/state_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "kwo/bytes.h"

namespace kwo_plugin::state {

namespace {

// ---- base64 ----

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A byte's 6-bit value, or one of these marks (each >= 64, so that OR-ing
// four entries shows at once whether a group is plain).
constexpr uint8_t PAD = 0x40, BLANK = 0x41, NOT_BASE64 = 0xFF;

constexpr std::array<uint8_t, 256> DECODE = [] {
    std::array<uint8_t, 256> t{};
    t.fill(NOT_BASE64);
    for (uint8_t i = 0; i < 64; ++i) t[uint8_t(ALPHABET[i])] = i;
    t['='] = PAD;
    for (char c : {' ', '\t', '\n', '\f', '\r'}) t[uint8_t(c)] = BLANK;
    return t;
}();

uint8_t decoded(char c) { return DECODE[uint8_t(c)]; }

// One group that holds padding or a byte outside the alphabet: checked in the
// order of the rules (padding first, then the characters) and decoded.
std::expected<size_t, Base64Error> decode_odd_group(const char* g, uint8_t* out) {
    size_t pad = 0;
    while (pad < 4 && g[3 - pad] == '=') ++pad;
    const size_t data = 4 - pad;
    if (pad > 2 || std::find(g, g + data, '=') != g + data)
        return std::unexpected(Base64Error{Base64Error::Kind::Padding});
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        uint8_t d = 0;
        if (k < data) {
            d = decoded(g[k]);
            if (d >= 64) return std::unexpected(Base64Error{Base64Error::Kind::Character, uint8_t(g[k])});
        }
        v = v << 6 | d;
    }
    for (size_t k = 0; k < 3 - pad; ++k) out[k] = uint8_t(v >> (16 - 8 * k));
    return 3 - pad;
}

// ---- SipHash-1-3 ----

struct SipState {
    // The initial state with both keys 0.
    uint64_t v0 = 0x736f6d6570736575, v1 = 0x646f72616e646f6d, v2 = 0x6c7967656e657261,
             v3 = 0x7465646279746573;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    uint64_t finish() {
        v2 ^= 0xff;
        for (int i = 0; i < 3; ++i) round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// ---- UTF-8 ----

// The length of the sequence at s[i] when it is valid; otherwise the length
// of its longest prefix that could still have begun a valid sequence (at
// least 1), negated.
int utf8_sequence(std::string_view s, size_t i) {
    const uint8_t b0 = uint8_t(s[i]);
    if (b0 < 0x80) return 1;
    int need;
    uint8_t lo = 0x80, hi = 0xBF;  // the second byte's range
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;  // no overlongs
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;  // no overlongs
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return -k;
        const uint8_t b = uint8_t(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -k;
    }
    return need + 1;
}

// The length of the plain ASCII run at the start of s, eight bytes a step.
size_t ascii_prefix(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080) break;
    }
    while (i < s.size() && uint8_t(s[i]) < 0x80) ++i;
    return i;
}

// ---- JSON writing ----

// For each byte: 0 when it stands as it is, else the letter after the
// backslash ('u' for \u00xx).
constexpr std::array<char, 256> ESCAPE = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\f'] = 'f';
    t['\n'] = 'n';
    t['\r'] = 'r';
    t['\t'] = 't';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

// Whether any of the eight bytes of w is a control character, a quotation
// mark or a backslash (the bytes a JSON string escapes).
bool needs_escape(uint64_t w) {
    constexpr uint64_t ONES = 0x0101010101010101, HIGH = 0x8080808080808080;
    const uint64_t plain = ~w & HIGH;  // bytes past ASCII never need it
    const uint64_t control = (w - ONES * 0x20) & plain;
    const uint64_t quote = w ^ (ONES * '"'), backslash = w ^ (ONES * '\\');
    return ((control | ((quote - ONES) & ~quote) | ((backslash - ONES) & ~backslash)) & plain) != 0;
}

// Appends valid UTF-8 text as a JSON string.
void put_valid_string(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t run = 0;  // start of the bytes not yet copied
    size_t i = 0;
    while (i < text.size()) {
        if (i + 8 <= text.size()) {
            uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            if (!needs_escape(w)) {
                i += 8;
                continue;
            }
        }
        const char e = ESCAPE[uint8_t(text[i])];
        if (e != 0) {
            out.append(text.data() + run, i - run);
            run = i + 1;
            out.push_back('\\');
            out.push_back(e);
            if (e == 'u') {
                static constexpr char HEX[] = "0123456789abcdef";
                const uint8_t c = uint8_t(text[i]);
                out.append("00");
                out.push_back(HEX[c >> 4]);
                out.push_back(HEX[c & 15]);
            }
        }
        ++i;
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

void put_string(std::string& out, std::string_view text) {
    if (is_valid_utf8(text))
        put_valid_string(out, text);
    else
        put_valid_string(out, sanitize_utf8(text));
}

void put_float(std::string& out, float f) {
    if (!std::isfinite(f)) {
        out.append("null");
        return;
    }
    // A JSON reader takes -0 for the integer 0: zero is written as 0 whatever
    // its sign, so that a document reads back to the text it was written as.
    if (f == 0) f = 0;
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, f);
    out.append(buf, r.ptr);
}

void put_param(std::string& out, const ParamValue& value) {
    if (const float* f = std::get_if<float>(&value)) {
        out.append("{\"f32\":");
        put_float(out, *f);
        out.push_back('}');
    } else if (const int32_t* i = std::get_if<int32_t>(&value)) {
        char buf[16];
        const auto r = std::to_chars(buf, buf + sizeof buf, *i);
        out.append("{\"i32\":");
        out.append(buf, r.ptr);
        out.push_back('}');
    } else {
        out.append("null");
    }
}

void put_text(std::string& out, const std::string& text) { put_string(out, text); }

// A sorted map as a JSON object. Keys are written as valid UTF-8; should
// mending them change their order or merge two, they are sorted again and the
// first of a merged pair (in the original order) is kept.
template <class T, class Put>
void put_object(std::string& out, const std::map<std::string, T>& map, Put put_value) {
    const bool keys_valid =
        std::all_of(map.begin(), map.end(), [](const auto& kv) { return is_valid_utf8(kv.first); });
    std::map<std::string, const T*> mended;
    if (!keys_valid)
        for (const auto& [key, value] : map) mended.try_emplace(sanitize_utf8(key), &value);
    out.push_back('{');
    bool first = true;
    auto member = [&](const std::string& key, const T& value) {
        if (!first) out.push_back(',');
        first = false;
        put_valid_string(out, key);
        out.push_back(':');
        put_value(out, value);
    };
    if (keys_valid)
        for (const auto& [key, value] : map) member(key, value);
    else
        for (const auto& [key, value] : mended) member(key, *value);
    out.push_back('}');
}

// ---- JSON reading ----

using nlohmann::json;

float f32_of(const json& n) {
    if (n.is_number_unsigned()) return float(n.get<uint64_t>());
    if (n.is_number_integer()) return float(n.get<int64_t>());
    // The parser gives the nearest double; rounding that to a float again can
    // miss the float nearest to the text when the double lies on the midpoint
    // of two floats (it does for the float written as 7.038531e-26). The
    // double's shortest text is the number's text for up to 15 digits, so the
    // float is read from that.
    constexpr double MAX = std::numeric_limits<float>::max();
    const double d = std::clamp(n.get<double>(), -MAX, MAX);
    char buf[32];
    const auto text = std::to_chars(buf, buf + sizeof buf, d);
    float f = float(d);
    std::from_chars(buf, text.ptr, f);  // out of range (a tiny number) leaves float(d)
    return f;
}

int32_t i32_of(const json& n) {
    constexpr int64_t LO = std::numeric_limits<int32_t>::min(), HI = std::numeric_limits<int32_t>::max();
    if (n.is_number_unsigned()) return int32_t(std::min<uint64_t>(n.get<uint64_t>(), HI));
    if (n.is_number_integer()) return int32_t(std::clamp<int64_t>(n.get<int64_t>(), LO, HI));
    return int32_t(std::clamp(std::round(n.get<double>()), double(LO), double(HI)));
}

ParamValue param_of(const json& v) {
    if (!v.is_object() || v.size() != 1) return NoValue{};
    const auto member = v.begin();
    const json& n = member.value();
    if (member.key() == "f32") {
        if (n.is_null()) return std::numeric_limits<float>::quiet_NaN();
        if (n.is_number()) return f32_of(n);
    } else if (member.key() == "i32") {
        if (n.is_number()) return i32_of(n);
    }
    return NoValue{};
}

}  // namespace

// ---- base64 ----

std::string Base64Error::message() const {
    switch (kind) {
        case Kind::Length:
            return "length is not a multiple of four";
        case Kind::Padding:
            return "misplaced padding";
        case Kind::Character:
            break;
    }
    std::string literal;
    switch (byte) {
        case '\a':
            literal = "\\a";
            break;
        case '\b':
            literal = "\\b";
            break;
        case '\t':
            literal = "\\t";
            break;
        case '\n':
            literal = "\\n";
            break;
        case '\v':
            literal = "\\v";
            break;
        case '\f':
            literal = "\\f";
            break;
        case '\r':
            literal = "\\r";
            break;
        case '\'':
            literal = "\\'";
            break;
        case '\\':
            literal = "\\\\";
            break;
        default:
            literal = byte >= 0x20 && byte < 0x7F ? std::string(1, char(byte)) : kwo::strfmt("\\x%02x", byte);
    }
    return "character '" + literal + "' is not base64";
}

std::expected<std::vector<uint8_t>, Base64Error> decode_base64(std::string_view text) {
    const size_t count =
        size_t(std::count_if(text.begin(), text.end(), [](char c) { return decoded(c) != BLANK; }));
    if (count == 0) return std::vector<uint8_t>{};
    if (count % 4 != 0) return std::unexpected(Base64Error{Base64Error::Kind::Length});

    std::string compact;
    std::string_view s = text;
    if (count != text.size()) {
        compact.resize(count);
        std::copy_if(text.begin(), text.end(), compact.begin(), [](char c) { return decoded(c) != BLANK; });
        s = compact;
    }

    std::vector<uint8_t> out(count / 4 * 3);
    uint8_t* o = out.data();
    for (size_t i = 0; i < count; i += 4) {
        const uint8_t a = decoded(s[i]), b = decoded(s[i + 1]), c = decoded(s[i + 2]), d = decoded(s[i + 3]);
        if ((a | b | c | d) < 64) {
            const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | d;
            o[0] = uint8_t(v >> 16);
            o[1] = uint8_t(v >> 8);
            o[2] = uint8_t(v);
            o += 3;
            continue;
        }
        const auto n = decode_odd_group(s.data() + i, o);
        if (!n) return std::unexpected(n.error());
        o += *n;
    }
    out.resize(size_t(o - out.data()));
    return out;
}

std::string encode_base64(std::span<const uint8_t> bytes) {
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    const uint8_t* p = bytes.data();
    size_t left = bytes.size();
    for (; left >= 3; left -= 3, p += 3, o += 4) {
        const uint32_t v = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        o[0] = ALPHABET[v >> 18];
        o[1] = ALPHABET[(v >> 12) & 63];
        o[2] = ALPHABET[(v >> 6) & 63];
        o[3] = ALPHABET[v & 63];
    }
    if (left > 0) {
        const uint32_t v = uint32_t(p[0]) << 16 | (left == 2 ? uint32_t(p[1]) << 8 : 0);
        o[0] = ALPHABET[v >> 18];
        o[1] = ALPHABET[(v >> 12) & 63];
        if (left == 2) o[2] = ALPHABET[(v >> 6) & 63];
    }
    return out;
}

// ---- fingerprint ----

uint64_t fingerprint(std::span<const uint8_t> bytes) {
    SipState s;
    const size_t n = bytes.size();
    s.compress(n);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) s.compress(kwo::get_le64(bytes.data() + i));
    // The last word: the bytes left over and the low byte of the message's
    // length, the eight bytes of the count included.
    uint64_t last = uint64_t((n + 8) & 0xff) << 56;
    for (size_t k = 0; i + k < n; ++k) last |= uint64_t(bytes[i + k]) << (8 * k);
    s.compress(last);
    return s.finish();
}

// ---- UTF-8 ----

bool is_valid_utf8(std::string_view text) {
    size_t i = ascii_prefix(text);
    while (i < text.size()) {
        const int n = utf8_sequence(text, i);
        if (n < 0) return false;
        i += size_t(n);
        i += ascii_prefix(text.substr(i));
    }
    return true;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const int n = utf8_sequence(text, i);
        if (n > 0) {
            out.append(text.data() + i, size_t(n));
            i += size_t(n);
        } else {
            out.append("\xEF\xBF\xBD");
            i += size_t(-n);
        }
    }
    return out;
}

// ---- JSON strings ----

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    put_string(out, text);
    return out;
}

std::optional<std::string> read_json_string(std::string_view text) {
    // The common case, a string without escapes, without the parser.
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        if (std::none_of(inner.begin(), inner.end(), [](char c) { return ESCAPE[uint8_t(c)] != 0; }) &&
            is_valid_utf8(inner))
            return std::string(inner);
    }
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_string()) return std::nullopt;
    return std::move(j.get_ref<std::string&>());
}

// ---- the document ----

std::string write_document(const Document& doc) {
    size_t size = doc.version.size() + 48;
    for (const auto& [key, value] : doc.params) size += key.size() + 24;
    for (const auto& [key, text] : doc.fields) size += key.size() + text.size() + 8;
    std::string out;
    out.reserve(size);
    out.append("{\"version\":");
    put_string(out, doc.version);
    out.append(",\"params\":");
    put_object(out, doc.params, put_param);
    out.append(",\"fields\":");
    put_object(out, doc.fields, put_text);
    out.push_back('}');
    return out;
}

kwo::Result<Document> read_document(std::string_view text) {
    json j = json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) return kwo::fail("the plug-in state is not valid JSON");
    if (!j.is_object()) return kwo::fail("the plug-in state is not a JSON object");
    const auto params = j.find("params"), fields = j.find("fields");
    if (params == j.end() || !params->is_object())
        return kwo::fail("the plug-in state's \"params\" is not an object");
    if (fields == j.end() || !fields->is_object())
        return kwo::fail("the plug-in state's \"fields\" is not an object");

    Document doc;
    if (const auto version = j.find("version"); version != j.end() && version->is_string())
        doc.version = version->get_ref<const std::string&>();
    for (const auto& [id, value] : params->items()) doc.params.emplace(id, param_of(value));
    for (auto& [key, value] : fields->items())
        if (value.is_string()) doc.fields.emplace(key, std::move(value.get_ref<std::string&>()));
    return doc;
}

std::optional<float> float_value(const ParamValue& value, float lo, float hi) {
    float f;
    if (const float* v = std::get_if<float>(&value))
        f = *v;
    else if (const int32_t* i = std::get_if<int32_t>(&value))
        f = float(*i);
    else
        return std::nullopt;
    if (!std::isfinite(f)) return std::nullopt;
    return std::clamp(f, lo, hi);
}

std::optional<int32_t> int_value(const ParamValue& value, int32_t lo, int32_t hi) {
    if (const int32_t* i = std::get_if<int32_t>(&value)) return std::clamp(*i, lo, hi);
    const float* f = std::get_if<float>(&value);
    if (!f || !std::isfinite(*f)) return std::nullopt;
    return int32_t(std::clamp(std::round(double(*f)), double(lo), double(hi)));
}

}  // namespace kwo_plugin::state
