/*
 * Builds the framed messages that read or write an expansion card's memory, and folds parsed data
 * messages into two mirrors. Requests are laid out from the region table and the name-slot
 * addresses, then pass through rq1 and frame. The mirrors take data already parsed into a Dt1;
 * each refuses the other card kind and advances its generation once per message that changes
 * something. Data may arrive in any order, and is_complete tells when a mirror has been filled.
 */
#include "engine/card_sysex.h"

#include <algorithm>

namespace kwo_engine {

namespace {

// Most significant group first. MD-1 address 33152 becomes 02 03 00, and MD-2 address 0x4000001
// becomes 20 00 00 01. Bits above the top group are dropped silently, so an MD-1 value must fit in
// 21 bits.
void push_groups(Bytes& out, uint8_t kind, uint32_t value) {
    for (int g = address_groups(kind) - 1; g >= 0; --g)
        out.push_back(static_cast<uint8_t>((value >> (7 * g)) & 0x7F));
}

std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

std::span<const DumpRegion> dump_regions(uint8_t kind) {
    if (kind == CARD_MD1) return MD1_REGIONS;
    return MD2_REGIONS;
}

// Each size is the end of the last region in the table: 0x180 + 64 = 448 and 0x280 + 14 = 654.
// Changing a region there means changing it here too.
uint32_t card_image_size(uint8_t kind) { return kind == CARD_MD1 ? 448 : 654; }

uint32_t name_slot_address(uint8_t kind, int slot) {
    uint32_t i = static_cast<uint32_t>(slot);
    return kind == CARD_MD1 ? 33152 + 448 * i : 0x4000001 + 0x4000 * i;
}

uint32_t name_length(uint8_t kind) { return kind == CARD_MD1 ? 18 : 12; }

Bytes frame(uint8_t kind, uint8_t command, std::span<const uint8_t> body) {
    Bytes m = {0xF0, 0x41, static_cast<uint8_t>(kind << 4)};
    if (kind == CARD_MD1) {
        m.push_back(0x14);
    } else {
        for (uint8_t b : {0x00, 0x00, 0x0D}) m.push_back(b);
    }
    m.push_back(command);
    m.insert(m.end(), body.begin(), body.end());
    // The body and its checksum add up to a multiple of 128. An MD-1 request for 64 bytes at
    // offset 0 sums to 0x40, so the checksum is 0x40. Wrapping at 256 does no harm, because 256 is
    // itself a multiple of 128.
    uint8_t sum = 0;
    for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
    m.push_back(static_cast<uint8_t>((0 - sum) & 0x7F));
    m.push_back(0xF7);
    return m;
}

Bytes dt1(uint8_t kind, uint32_t address, std::span<const uint8_t> data) {
    Bytes body;
    push_groups(body, kind, address);
    body.insert(body.end(), data.begin(), data.end());
    return frame(kind, CMD_DT1, body);
}

Bytes rq1(uint8_t kind, uint32_t address, uint32_t size) {
    Bytes body;
    push_groups(body, kind, address);
    push_groups(body, kind, size);
    return frame(kind, CMD_RQ1, body);
}

std::vector<Bytes> dump_requests(uint8_t kind) {
    std::vector<Bytes> out;
    for (const DumpRegion& r : dump_regions(kind))
        out.push_back(rq1(kind, card_base(kind) + r.offset, r.length));
    return out;
}

std::vector<Bytes> name_requests(uint8_t kind) {
    std::vector<Bytes> out;
    for (int i = 0; i < CARD_NAME_SLOTS; ++i)
        out.push_back(rq1(kind, name_slot_address(kind, i), name_length(kind)));
    return out;
}

// The offsets line each code range up with ASCII: 1 | 0x40 is 'A', 27 + 70 is 'a', 53 - 4 is '1'.
std::string k44_name(std::span<const uint8_t> codes) {
    std::string s;
    for (uint8_t c : codes) {
        char ch = '?';
        if (c == 0)
            ch = ' ';
        else if (c <= 26)
            ch = static_cast<char>(c | 0x40);
        else if (c <= 52)
            ch = static_cast<char>(c + 70);
        else if (c <= 61)
            ch = static_cast<char>(c - 4);
        else if (c == 62)
            ch = '0';
        else if (c == 63)
            ch = '-';
        s.push_back(ch);
    }
    return trimmed(std::move(s));
}

std::string md2_name(std::span<const uint8_t> bytes) {
    std::string s;
    for (uint8_t b : bytes) {
        if (b == 0) break;
        s.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : ' ');
    }
    return trimmed(std::move(s));
}

CardImage::CardImage(uint8_t k) : bytes(card_image_size(k), 0), known(card_image_size(k), 0), kind(k) {}

bool CardImage::is_complete() const {
    for (const DumpRegion& r : dump_regions(kind)) {
        for (uint32_t i = r.offset; i < r.offset + r.length; ++i) {
            if (i >= known.size() || known[i] != 1) return false;
        }
    }
    return true;
}

bool CardImage::apply(const Dt1& m) {
    if (m.kind != kind) return false;
    // 64-bit arithmetic keeps the range checks from wrapping. A message that starts below the base
    // is refused whole, while one that runs past the end is clipped by the loop.
    const uint64_t base = card_base(kind), size = std::min(bytes.size(), known.size());
    if (m.address < base || m.address >= base + size) return false;
    const uint64_t start = m.address - base;
    bool changed = false;
    for (uint64_t j = 0; j < m.data.size() && start + j < size; ++j) {
        const size_t at = start + j;
        // A first-time byte counts as a change even when it is 0, the value the image starts with;
        // otherwise it would never be marked known.
        if (known[at] == 0 || bytes[at] != m.data[j]) {
            bytes[at] = m.data[j];
            known[at] = 1;
            changed = true;
        }
    }
    if (changed) generation = next_generation(generation);
    return changed;
}

PatchNames::PatchNames(uint8_t k) : names(CARD_NAME_SLOTS), kind(k) {}

bool PatchNames::is_complete() const {
    return std::all_of(names.begin(), names.end(), [](const auto& n) { return n.has_value(); });
}

bool PatchNames::apply(const Dt1& m) {
    if (m.kind != kind) return false;
    const uint64_t a = m.address, e = a + m.data.size();
    const uint64_t len = name_length(kind);
    bool changed = false;
    for (size_t i = 0; i < names.size(); ++i) {
        const uint64_t s = name_slot_address(kind, static_cast<int>(i));
        // A name split over two messages is not pieced together. One MD-1 message of 466 bytes at
        // 33152 fills slots 0 and 1, since slot 1 ends at 33600 + 18.
        if (s < a || s + len > e) continue;
        std::span<const uint8_t> bytes(m.data.data() + (s - a), len);
        std::string text = kind == CARD_MD1 ? k44_name(bytes) : md2_name(bytes);
        if (!names[i] || *names[i] != text) {
            names[i] = std::move(text);
            changed = true;
        }
    }
    if (changed) generation = next_generation(generation);
    return changed;
}

}  // namespace kwo_engine
