/*
 * Converts between .reg text and a RegistryTree. Reading joins physical lines into logical ones,
 * then hands key lines to read_key and value lines to read_value; the key found last is where the
 * values after it go. Those helpers only report a reason, and read_registry_text puts the line
 * number in front of it. Writing walks the tree depth first through append_key and append_value,
 * choosing for each value a form that the reader turns back into the same type and bytes. Both
 * directions share the two UTF conversions at the end, since the text is UTF-8 and the tree holds
 * UTF-16.
 */
#include "windows/sim/nt/registry_text.h"

#include <algorithm>
#include <cstdio>

namespace winsim {
namespace {

// The types with a notation of their own; other types are written as hex(T):.
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
// Must stay upper case: read_key passes it as the prefix of starts_with_folded, which folds only
// the other side.
constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Folds the text but not the prefix, so the prefix must be given in upper case: "dword:" matches
// "DWORD:", while a prefix "dword:" would match nothing.
bool starts_with_folded(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); i++) {
        char a = text[i], b = prefix[i];
        if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
        if (a != b) return false;
    }
    return true;
}

// One to eight hex digits; the rest of the text after them.
bool read_hex_word(std::string_view* text, uint32_t* value) {
    size_t n = 0;
    uint32_t v = 0;
    while (n < text->size() && hex_digit((*text)[n]) >= 0) {
        // A ninth digit fails here, before the shift could push the first one out of the 32 bits.
        // Text and value are left untouched on failure.
        if (n == 8) return false;
        v = v << 4 | static_cast<uint32_t>(hex_digit((*text)[n]));
        n++;
    }
    if (n == 0) return false;
    text->remove_prefix(n);
    *value = v;
    return true;
}

// A quoted string with \\ and \" escaped, from its opening quote; the text
// after its closing quote.
bool read_quoted(std::string_view* text, std::u16string* out, std::string* error) {
    // Collected as bytes and converted at the end. Looking for quotes and backslashes byte by byte
    // works because the bytes of a multi-byte UTF-8 character are all 0x80 or above.
    std::string raw;
    // Skips the opening quote, which the callers have checked for, except that read_value takes a
    // line not starting with @ to start with one.
    size_t i = 1;
    for (;; i++) {
        if (i >= text->size()) {
            *error = "a string without its closing quote";
            return false;
        }
        char c = (*text)[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= text->size() || ((*text)[i + 1] != '\\' && (*text)[i + 1] != '"')) {
                *error = "a backslash in a string that escapes neither \\ nor \"";
                return false;
            }
            c = (*text)[++i];
        }
        raw += c;
    }
    if (!utf8_to_utf16(raw, out)) {
        *error = "a string that is not UTF-8";
        return false;
    }
    // i stands on the closing quote, so one more character goes.
    text->remove_prefix(i + 1);
    return true;
}

// Bytes "BB,BB,..." (one or two hex digits each, blanks around them), up to
// the end of the text.
bool read_bytes(std::string_view text, std::vector<uint8_t>* out) {
    text = trim(text);
    // No bytes at all is valid: "hex:" gives a value with empty data.
    if (text.empty()) return true;
    for (;;) {
        text = trim(text);
        size_t n = 0;
        unsigned v = 0;
        while (n < text.size() && n < 3 && hex_digit(text[n]) >= 0) v = v << 4 | hex_digit(text[n++]);
        // The loop above takes up to three digits so that "123" is refused here rather than split.
        // A trailing comma, as in "01,", comes round with nothing left and fails with n at 0.
        if (n == 0 || n > 2) return false;
        out->push_back(static_cast<uint8_t>(v));
        text = trim(text.substr(n));
        if (text.empty()) return true;
        if (text.front() != ',') return false;
        text.remove_prefix(1);
    }
}

// Takes a trimmed line that is not empty. The key changes only at the very end, once the whole
// line has parsed, so a bad line leaves no partial value. No blanks are accepted around the =
// sign.
bool read_value(std::string_view line, RegistryKey& key, std::string* error) {
    std::u16string name;
    // An @ leaves the name empty, which is how the tree stores the unnamed value; a quoted empty
    // name leads to the same value.
    if (line.front() == '@') {
        line.remove_prefix(1);
    } else if (!read_quoted(&line, &name, error)) {
        return false;
    }
    if (line.empty() || line.front() != '=') {
        *error = "a value name not followed by =";
        return false;
    }
    line.remove_prefix(1);
    uint32_t type;
    std::vector<uint8_t> data;
    if (!line.empty() && line.front() == '"') {
        std::u16string text;
        if (!read_quoted(&line, &text, error)) return false;
        if (!trim(line).empty()) {
            *error = "text after a string value";
            return false;
        }
        type = kRegSz;
        // The stored data includes the terminating NUL, low byte first: "A" becomes 41 00 00 00.
        text.push_back(0);
        for (char16_t c : text) {
            data.push_back(static_cast<uint8_t>(c & 0xFF));
            data.push_back(static_cast<uint8_t>(c >> 8));
        }
    } else if (starts_with_folded(line, "DWORD:")) {
        line.remove_prefix(6);
        uint32_t v;
        if (!read_hex_word(&line, &v) || !trim(line).empty()) {
            *error = "a dword that is not one to eight hex digits";
            return false;
        }
        type = kRegDword;
        // Little-endian, whatever the host: dword:00000006 becomes 06 00 00 00.
        for (int i = 0; i < 4; i++) data.push_back(static_cast<uint8_t>(v >> (8 * i)));
    } else if (starts_with_folded(line, "HEX")) {
        line.remove_prefix(3);
        // Plain hex: keeps this type; hex(T): overwrites it below. T is itself hexadecimal, so
        // hex(10): means type 16.
        type = kRegBinary;
        if (!line.empty() && line.front() == '(') {
            line.remove_prefix(1);
            if (!read_hex_word(&line, &type) || line.empty() || line.front() != ')') {
                *error = "a value type that is not hex(T) with T one to eight hex digits";
                return false;
            }
            line.remove_prefix(1);
        }
        if (line.empty() || line.front() != ':' || !read_bytes(line.substr(1), &data)) {
            *error = "hex data that is not a list of bytes BB,BB,...";
            return false;
        }
    } else {
        *error = "a value that is neither a string, dword:, hex: nor hex(T):";
        return false;
    }
    key.set(name, type, std::move(data));
    return true;
}

// "[HKEY_LOCAL_MACHINE\A\B]": the key, made when missing.
RegistryKey* read_key(std::string_view line, RegistryTree& tree, std::string* error) {
    if (line.back() != ']') {
        *error = "a key line without its closing ]";
        return nullptr;
    }
    // A lone "[" has already failed the test above, so there are at least two characters here and
    // the length cannot wrap.
    std::string_view path = line.substr(1, line.size() - 2);
    if (!path.empty() && path.front() == '-') {
        *error = "a key deletion, which this reader does not take";
        return nullptr;
    }
    // The character after the root must be a backslash, or HKEY_LOCAL_MACHINEX would pass as the
    // root.
    if (!starts_with_folded(path, kRoot) || (path.size() > kRoot.size() && path[kRoot.size()] != '\\')) {
        *error = "a key outside HKEY_LOCAL_MACHINE";
        return nullptr;
    }
    // Drops the root and its backslash. For the bare root there are 18 characters and no
    // backslash, so the minimum keeps the removal within the text; the empty path left then names
    // the root key itself.
    path.remove_prefix(std::min(path.size(), kRoot.size() + 1));
    std::u16string path16;
    if (!utf8_to_utf16(path, &path16)) {
        *error = "a key name that is not UTF-8";
        return nullptr;
    }
    // The pointer stays good while later lines add keys, because std::map does not move its
    // elements on insertion.
    RegistryKey* key = tree.create(path16);
    if (!key) *error = "a key path with an empty name in it";
    return key;
}

// Puts the comma before each byte but the first, as read_bytes refuses a trailing one: 1, 2, 255
// gives 01,02,ff. The buffer just fits a comma, two digits and the NUL.
void append_bytes(std::string& out, const std::vector<uint8_t>& data) {
    char hex[4];
    for (size_t i = 0; i < data.size(); i++) {
        std::snprintf(hex, sizeof hex, "%s%02x", i ? "," : "", data[i]);
        out += hex;
    }
}

// Escapes exactly the two characters that read_quoted unescapes.
void append_quoted(std::string& out, std::u16string_view text) {
    out += '"';
    for (char c : utf16_to_utf8(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

// The REG_SZ data as its text, when it is one the reader gives back as it is.
bool as_text(const std::vector<uint8_t>& data, std::u16string* text) {
    // Empty or odd-sized data cannot end in a UTF-16 NUL; append_value then writes it as hex(1):
    // so that no byte is lost.
    if (data.size() < 2 || data.size() % 2) return false;
    // Stops before the last unit, which is tested for NUL below. An earlier NUL counts as a
    // control character and fails.
    for (size_t i = 0; i + 2 < data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
        text->push_back(c);
    }
    if (data[data.size() - 2] || data[data.size() - 1]) return false;
    // A lone surrogate would come back as U+FFFD, so the round trip differs and the data goes out
    // as hex.
    std::u16string again;
    return utf8_to_utf16(utf16_to_utf8(*text), &again) && again == *text;
}

void append_value(std::string& out, const RegistryValue& value) {
    if (value.name.empty()) {
        out += '@';
    } else {
        append_quoted(out, value.name);
    }
    out += '=';
    std::u16string text;
    char head[32];
    // A dword of any other size falls through to hex(4):, which keeps its real length.
    if (value.type == kRegDword && value.data.size() == 4) {
        uint32_t v = value.data[0] | value.data[1] << 8 | value.data[2] << 16 | uint32_t{value.data[3]} << 24;
        std::snprintf(head, sizeof head, "dword:%08x", v);
        out += head;
    } else if (value.type == kRegSz && as_text(value.data, &text)) {
        append_quoted(out, text);
    } else {
        if (value.type == kRegBinary) {
            out += "hex:";
        } else {
            std::snprintf(head, sizeof head, "hex(%x):", value.type);
            out += head;
        }
        append_bytes(out, value.data);
    }
    out += '\n';
}

void append_key(std::string& out, const RegistryKey& key, const std::string& path, bool root) {
    // Keys below the root are written even without values, or an empty key would vanish on reading
    // back.
    if (!root || !key.values.empty()) {
        out += "[" + path + "]\n";
        for (auto& [folded, value] : key.values) {
            (void)folded;
            append_value(out, value);
        }
        out += '\n';
    }
    // The maps are ordered by folded name, which makes the output order stable, while the path
    // uses the name in its stored case.
    for (auto& [folded, sub] : key.keys) {
        (void)folded;
        append_key(out, sub, path + "\\" + utf16_to_utf8(sub.name), false);
    }
}

}  // namespace

// On failure out holds what was decoded before the bad byte.
bool utf8_to_utf16(std::string_view text, std::u16string* out) {
    out->clear();
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        char32_t cp;
        size_t n;
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if (c >= 0xC2 && c < 0xE0) {
            cp = c & 0x1F;
            n = 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            cp = c & 0x0F;
            n = 3;
        } else if (c >= 0xF0 && c < 0xF5) {
            cp = c & 0x07;
            n = 4;
        } else {
            return false;
        }
        // Checked before the continuation bytes are read, so a character cut off at the end fails
        // instead of reading past it.
        if (i + n > text.size()) return false;
        for (size_t j = 1; j < n; j++) {
            auto d = static_cast<unsigned char>(text[i + j]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        // Needs the whole code point: the lead byte alone does not reveal E0 80 80 as an overlong
        // zero, or F4 90 80 80 as beyond U+10FFFF.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp < 0xE000))
            return false;
        // Splits the value into two surrogates of ten bits each: U+1F600 less 0x10000 is 0xF600,
        // giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return true;
}

std::string utf16_to_utf8(std::u16string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char32_t cp = text[i];
        // A high surrogate counts only with a low one right after it; the pair is consumed
        // together by the ++i below.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

kwo::Status read_registry_text(std::string_view text, RegistryTree& tree) {
    // All parsing works on this copy, which replaces the tree only at the end, so an early return
    // leaves the caller's tree alone.
    RegistryTree copy = tree;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    RegistryKey* key = nullptr;
    bool header = false;
    size_t number = 0;  // of the physical line
    while (!text.empty()) {
        // One logical line: physical lines joined where one ends in a backslash.
        size_t first = number + 1;
        std::string line;
        for (;;) {
            size_t end = text.find('\n');
            std::string_view physical = text.substr(0, end);
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
            number++;
            if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
            if (physical.find('\r') != std::string_view::npos)
                return kwo::fail("line %zu: a carriage return without its line feed", number);
            if (!line.empty()) physical = trim(physical);
            line += physical;
            // Joining comes before the line is classified, so a comment ending in a backslash
            // takes the next line with it. On the last line the backslash stays, as nothing
            // follows to join.
            if (line.empty() || line.back() != '\\' || text.empty()) break;
            line.pop_back();
        }
        std::string_view content = trim(line);
        std::string error;
        // The header must be the first logical line; not even a blank line or a comment may
        // precede it.
        if (!header) {
            if (content != "Windows Registry Editor Version 5.00" && content != "REGEDIT4")
                return kwo::fail("line %zu: not a registry file (its first line is no regedit header)",
                                 first);
            header = true;
        } else if (content.empty() || content.front() == ';') {
            continue;
        } else if (content.front() == '[') {
            key = read_key(content, copy, &error);
            if (!key) return kwo::fail("line %zu: %s", first, error.c_str());
        } else if (content.front() == '"' || content.front() == '@') {
            if (!key) return kwo::fail("line %zu: a value before the first key", first);
            if (!read_value(content, *key, &error)) return kwo::fail("line %zu: %s", first, error.c_str());
        } else {
            return kwo::fail("line %zu: neither a key, a value nor a comment", first);
        }
    }
    // Reached without a header only when there was no line at all, as with empty text or a lone
    // byte order mark.
    if (!header) return kwo::fail("an empty file, not a registry file");
    tree = std::move(copy);
    return {};
}

std::string write_registry_text(const RegistryTree& tree) {
    std::string out = "Windows Registry Editor Version 5.00\n\n";
    // Passed as the root so that its own key line appears only when it holds values.
    append_key(out, tree.root, std::string(kRoot), true);
    return out;
}

}  // namespace winsim
