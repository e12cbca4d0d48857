/*
 * Builds the catalog of patch and wave names from the emulated machine's memory. Patch names come
 * from area-2 RAM when the OS signature matches and all 512 records read as printable text;
 * failing that, the NAND image, if there is one, is scanned for .p00 directory entries. Names
 * found on disk go through parse_patch_filename, which supplies both the slot and the text. Waves
 * are read from RAM alone and depend only on the signature, so they can accompany patch names
 * taken from disk. The UTF-8 and UTF-16 helpers keep damaged file names from producing ill-formed
 * text.
 */
#include "engine/catalog.h"

#include <algorithm>
#include <cctype>
#include <span>

#include "engine/param_table.h"
#include "kwo/strfmt.h"
#include "ssfdc/ssfdc.h"

namespace kwo_engine {

namespace {

// The name takes one parameter per character, 259 to 270.
constexpr uint32_t NAME_FIRST_PARAM = 259;
constexpr uint32_t NAME_LENGTH = 12;
constexpr size_t DIR_ENTRY = 32;

// This value contains the volume bit 0x08, so the scan compares the whole attribute byte with it
// before testing single bits.
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;

// Unicode White_Space: file names may carry any of them around the name.
bool is_space(uint32_t cp) {
    // The highest code point here is 0x3000, which is why the trimming helpers need no four-byte
    // sequences.
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Length of a well-formed UTF-8 sequence for code point `cp` (no validation:
// used only to step over the whitespace recognised above).
size_t utf8_length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : 3; }

// The code point of the UTF-8 sequence that starts at s[i], or nothing when
// it is not a well-formed sequence of at most three bytes.
std::optional<uint32_t> code_point_at(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    uint8_t c = b(i);
    if (c < 0x80) return c;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() && (b(i + 1) & 0xC0) == 0x80)
        return ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    if (c >= 0xE0 && c <= 0xEF && i + 2 < s.size() && (b(i + 1) & 0xC0) == 0x80 &&
        (b(i + 2) & 0xC0) == 0x80) {
        uint32_t cp = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
        // Rejects overlong forms, which would give one character two spellings. E3 80 80 decodes
        // to 0x3000 and passes.
        if (cp >= 0x800) return cp;
    }
    return std::nullopt;
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty()) {
        // Step back to the start of the last character (at most three bytes).
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 3 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
        auto cp = code_point_at(s, start);
        // The sequence must end exactly at the end of the text. With a space followed by a stray
        // 0x80, the step back lands on the space, but its length of 1 does not reach the end, so
        // trimming stops and the stray byte is kept.
        if (!cp || start + utf8_length(*cp) != s.size() || !is_space(*cp)) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

std::string_view trim(std::string_view s) {
    s = trim_end(s);
    while (!s.empty()) {
        auto cp = code_point_at(s, 0);
        if (!cp || !is_space(*cp)) break;
        s.remove_prefix(utf8_length(*cp));
    }
    return s;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr uint32_t REPLACEMENT = 0xFFFD;

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string from_utf16(const std::vector<uint16_t>& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83C DFB9 gives 0x10000 + (0x3C << 10) + 0x3B9 =
            // 0x1F3B9.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            append_utf8(out, REPLACEMENT);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

// Bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string from_utf8_lossy(std::span<const uint8_t> b) {
    std::string out;
    size_t i = 0;
    while (i < b.size()) {
        uint8_t c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t need = 0;
        // The tighter limits apply to the second byte only. After E0 and F0 they exclude overlong
        // forms, after ED the surrogates, and after F4 anything above U+10FFFF.
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            append_utf8(out, REPLACEMENT);
            ++i;
            continue;
        }
        // When the loop ends, j is the number of bytes accepted, at least the lead byte, so the
        // outer loop moves forward even on bad input. E2 82 41 stops with j = 2: one U+FFFD is
        // written and 41 is then read afresh as 'A'.
        size_t j = 1;
        for (; j <= need; ++j) {
            if (i + j >= b.size()) break;
            uint8_t t = b[i + j];
            uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (t < l || t > h) break;
        }
        if (j == need + 1) {
            out.append(reinterpret_cast<const char*>(b.data() + i), need + 1);
        } else {
            append_utf8(out, REPLACEMENT);
        }
        i += j;  // a valid prefix of a sequence counts as one ill-formed unit
    }
    return out;
}

std::string default_patch_name(int slot) { return kwo::strfmt("Patch %03d", slot + 1); }

// The twelve name characters of the record at area-2 offset `record`, or
// nothing when one is unreadable or not printable.
std::optional<std::string> slot_name(std::span<const uint8_t> ram, uint32_t record) {
    std::string name;
    for (uint32_t c = 0; c < NAME_LENGTH; ++c) {
        auto e = locate(ram, NAME_FIRST_PARAM + c);
        if (!e) return std::nullopt;
        auto raw = raw_field(ram, e->desc, record);
        if (!raw) return std::nullopt;
        // A raw value smaller than the bias turns negative here and fails the range test below.
        int64_t v = static_cast<int64_t>(*raw) - e->desc.bias;
        if (v < 32 || v > 126) return std::nullopt;
        name.push_back(static_cast<char>(v));
    }
    // Twelve spaces give an empty string, not a failure; read_catalog replaces it with the default
    // name.
    return std::string(trim_end(name));
}

struct LongNamePart {
    uint8_t sequence;
    std::string text;
};

// The user-patch names from the .p00 files on the internal disk: every page's
// data is scanned as FAT directory entries, whatever the page holds.
std::vector<std::optional<std::string>> scan_disk(std::span<const uint8_t> nand) {
    std::vector<std::optional<std::string>> names(USER_SLOTS);
    // Long-name parts collected so far for the next short entry. They live outside the page loop,
    // so a name whose entries run on into the next page of the image still comes together.
    std::vector<LongNamePart> parts;
    const uint64_t pages = nand.size() / ssfdc::PAGE_SIZE;
    for (uint64_t p = 0; p < pages; ++p) {
        const std::span<const uint8_t> page = ssfdc::page_data(nand, p);
        for (size_t off = 0; off + DIR_ENTRY <= page.size(); off += DIR_ENTRY) {
            const uint8_t* e = page.data() + off;
            // A free or deleted entry breaks the chain, so parts gathered before it must not
            // attach to a later file. The scan goes on past 0x00, which ends a directory in FAT,
            // because further pages may hold other directories.
            if (e[0] == 0x00 || e[0] == 0xE5) {
                parts.clear();
                continue;
            }
            const uint8_t attr = e[11];
            if (attr == ATTR_LONG_NAME) {
                // Bit 0x40 marks the highest-numbered part, which FAT stores first, so a new name
                // begins here and leftovers are dropped.
                if (e[0] & 0x40) parts.clear();
                std::vector<uint16_t> units;
                // Copies UTF-16 units stored low byte first, stopping at the terminator or at the
                // 0xFFFF padding. The return leaves only this group; the later calls still run and
                // find padding in a well-formed entry.
                auto group = [&](size_t at, size_t count) {
                    for (size_t i = 0; i < count; ++i) {
                        uint16_t u = static_cast<uint16_t>(e[at + 2 * i] | (e[at + 2 * i + 1] << 8));
                        if (u == 0x0000 || u == 0xFFFF) return;
                        units.push_back(u);
                    }
                };
                // An entry holds 5 + 6 + 2 = 13 units, in three runs between the fields of an
                // ordinary entry.
                group(1, 5);
                group(14, 6);
                group(28, 2);
                parts.push_back({static_cast<uint8_t>(e[0] & 0x3F), from_utf16(units)});
                continue;
            }
            bool p00 = std::tolower(e[8]) == 'p' && e[9] == '0' && e[10] == '0';
            if (p00 && !(attr & (ATTR_DIRECTORY | ATTR_VOLUME))) {
                std::string file;
                if (parts.empty()) {
                    file = std::string(trim_end(from_utf8_lossy(std::span(e, 8)))) + ".p00";
                } else {
                    // The parts lie on disk in descending order. "012 Warm Pad.p00" is stored as
                    // "p00" with sequence 2, then "012 Warm Pad." with sequence 1, and sorting
                    // restores the reading order.
                    std::stable_sort(
                        parts.begin(), parts.end(),
                        [](const LongNamePart& a, const LongNamePart& b) { return a.sequence < b.sequence; });
                    for (const LongNamePart& part : parts) file += part.text;
                }
                // The parser returns slots 0 to 511 only, so the index stays in range. When two
                // files name the same slot, the one later in the image wins.
                if (auto parsed = parse_patch_filename(file))
                    names[parsed->first] = std::move(parsed->second);
            }
            // An ordinary entry uses up the parts before it, whether or not it was a patch file.
            parts.clear();
        }
    }
    return names;
}

std::vector<WaveEntry> read_waves(std::span<const uint8_t> ram) {
    std::vector<WaveEntry> waves;
    for (uint32_t i = 1; i <= LAST_WAVE; ++i) {
        // The table starts with record 1; there is no record 0.
        const uint64_t at = WAVE_TABLE_OFFSET + uint64_t{WAVE_RECORD_SIZE} * (i - 1);
        // Offsets grow with i, so once one name field runs past the RAM the later ones do too.
        // Only the name has to fit, not the whole record.
        if (at + WAVE_NAME_SIZE > ram.size()) break;
        const uint8_t* rec = ram.data() + at;
        if (rec[0] == 0) continue;
        // A name of the full 16 characters has no terminator, so the length is bounded by the
        // field.
        size_t n = 0;
        while (n < WAVE_NAME_SIZE && rec[n] != 0) ++n;
        std::span<const uint8_t> bytes(rec, n);
        bool printable =
            std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b >= 0x20 && b <= 0x7E; });
        bool blank = std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == ' '; });
        if (!printable || blank) continue;
        std::string_view text(reinterpret_cast<const char*>(rec), n);
        // Skipped records leave gaps, so a wave must be identified by its number, not by its
        // position in the list.
        waves.push_back({std::string(trim(text)), static_cast<uint16_t>(i)});
    }
    return waves;
}

}  // namespace

std::optional<std::vector<std::string>> user_slot_names(const MachineMemory& machine) {
    if (!os_signature_matches(machine)) return std::nullopt;
    const auto ram = machine.area2_ram();
    std::vector<std::string> names;
    names.reserve(USER_SLOTS);
    for (uint32_t s = 0; s < USER_SLOTS; ++s) {
        auto name = slot_name(ram, USER_PATCHES_OFFSET + PATCH_RECORD_SIZE * s);
        // One bad record discards all the names, even good ones already read, because callers take
        // a result as proof that the patch memory is where it is expected.
        if (!name) return std::nullopt;
        names.push_back(std::move(*name));
    }
    return names;
}

SynthCatalog read_catalog(const MachineMemory& machine) {
    SynthCatalog cat;
    if (auto names = user_slot_names(machine)) {
        cat.patches.reserve(USER_SLOTS);
        for (int s = 0; s < USER_SLOTS; ++s) {
            std::string& n = (*names)[s];
            cat.patches.push_back(
                {n.empty() ? default_patch_name(s) : std::move(n), static_cast<uint16_t>(s)});
        }
    } else if (auto nand = machine.nand_image()) {
        // Reached when the OS is not recognised or when a single RAM name failed. Without a NAND
        // image either, the patch list stays empty.
        auto found = scan_disk(*nand);
        cat.patches.reserve(USER_SLOTS);
        for (int s = 0; s < USER_SLOTS; ++s) {
            cat.patches.push_back(
                {found[s] ? std::move(*found[s]) : default_patch_name(s), static_cast<uint16_t>(s)});
        }
    }
    if (os_signature_matches(machine)) cat.waves = read_waves(machine.area2_ram());
    return cat;
}

std::optional<std::pair<uint16_t, std::string>> parse_patch_filename(std::string_view text) {
    std::string_view s = trim(text);
    // The outer trim comes first so that whitespace after the extension cannot hide it. The
    // extension is optional.
    if (s.size() >= 4 && (s.ends_with(".p00") || s.ends_with(".P00"))) s.remove_suffix(4);
    if (s.size() < 3) return std::nullopt;
    for (size_t i = 0; i < 3; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    }
    int number = (s[0] - '0') * 100 + (s[1] - '0') * 10 + (s[2] - '0');
    if (number < 1 || number > USER_SLOTS) return std::nullopt;
    // The text after the digits must start on a character boundary.
    if (s.size() > 3 && (static_cast<uint8_t>(s[3]) & 0xC0) == 0x80) return std::nullopt;
    s.remove_prefix(3);
    while (!s.empty() && (s.front() == ' ' || s.front() == ':' || s.front() == '_')) s.remove_prefix(1);
    // Only the first three digits form the number: "012_Warm Pad .p00" gives slot 11 and "Warm
    // Pad", while "0123" gives slot 11 and the name "3".
    return std::pair<uint16_t, std::string>(static_cast<uint16_t>(number - 1), std::string(trim_end(s)));
}

}  // namespace kwo_engine
