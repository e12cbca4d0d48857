#pragma once
// What the engine's fuzz targets share: a reader that takes fields off the
// front of an input, the check that stops a run with the broken rule, and the
// rules every update of a card mirror must keep.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>

#include "engine/card_sysex.h"

namespace engine_fuzz {

using kwo_engine::Bytes;

inline void check(bool ok, const char* rule, std::source_location at = std::source_location::current()) {
    if (ok) return;
    std::fprintf(stderr, "engine fuzz: broken rule at %s:%u: %s\n", at.file_name(), unsigned(at.line()),
                 rule);
    std::abort();
}

// Fields off the front of an input; past its end every field reads 0.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : rest_(data, size) {}
    explicit Input(std::span<const uint8_t> bytes) : rest_(bytes) {}

    bool empty() const { return rest_.empty(); }
    size_t size() const { return rest_.size(); }
    uint8_t u8() {
        if (rest_.empty()) return 0;
        uint8_t b = rest_[0];
        rest_ = rest_.subspan(1);
        return b;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u24() { return uint32_t{u16()} | (uint32_t{u8()} << 16); }
    uint32_t u32() { return uint32_t{u16()} | (uint32_t{u16()} << 16); }
    // Up to n bytes.
    std::span<const uint8_t> take(size_t n) {
        n = std::min(n, rest_.size());
        auto out = rest_.first(n);
        rest_ = rest_.subspan(n);
        return out;
    }
    std::span<const uint8_t> rest() { return take(rest_.size()); }

  private:
    std::span<const uint8_t> rest_;
};

// The name decoder of a card kind.
inline std::string card_name(uint8_t kind, std::span<const uint8_t> bytes) {
    return kind == kwo_engine::CARD_MD1 ? kwo_engine::k44_name(bytes) : kwo_engine::md2_name(bytes);
}

inline void check_generation(bool changed, uint64_t before, uint64_t after) {
    check(after == (changed ? kwo_engine::next_generation(before) : before),
          "the generation moves on once exactly when something changed");
    check(!changed || after != 0, "a change never publishes generation 0");
}

// Applies a message to a card image and checks the outcome against the
// image as it was.
inline void apply_and_check(kwo_engine::CardImage& image, const kwo_engine::Dt1& m) {
    const kwo_engine::CardImage before = image;
    const bool changed = image.apply(m);
    const size_t size = kwo_engine::card_image_size(image.kind);
    check(image.kind == before.kind && image.bytes.size() == size && image.known.size() == size,
          "the image keeps its kind and its full length");
    check_generation(changed, before.generation, image.generation);
    check(changed == (image.bytes != before.bytes || image.known != before.known),
          "apply reports a change exactly when a byte or flag changed");
    const uint64_t base = kwo_engine::card_base(image.kind);
    for (size_t at = 0; at < size; ++at) {
        check(image.known[at] <= 1, "flags are 0 or 1");
        check(image.known[at] == 1 || image.bytes[at] == 0, "a byte never received holds 0");
        const uint64_t address = base + at;
        const bool inside = m.kind == image.kind && address >= m.address &&
                            address - m.address < m.data.size() && m.address >= base;
        if (inside) {
            check(image.known[at] == 1 && image.bytes[at] == m.data[address - m.address],
                  "every byte of the message that lies in the image is written");
        } else {
            check(image.known[at] == before.known[at] && image.bytes[at] == before.bytes[at],
                  "bytes outside the message are left alone");
        }
    }
}

// Applies a message to a name list and checks the outcome against the list
// as it was.
inline void apply_and_check(kwo_engine::PatchNames& names, const kwo_engine::Dt1& m) {
    const kwo_engine::PatchNames before = names;
    const bool changed = names.apply(m);
    check(names.kind == before.kind && names.names.size() == kwo_engine::CARD_NAME_SLOTS,
          "the list keeps its kind and its 64 slots");
    check_generation(changed, before.generation, names.generation);
    check(changed == (names.names != before.names), "apply reports a change exactly when a name changed");
    const uint64_t length = kwo_engine::name_length(names.kind);
    for (int i = 0; i < kwo_engine::CARD_NAME_SLOTS; ++i) {
        const uint64_t slot = kwo_engine::name_slot_address(names.kind, i);
        const bool whole =
            m.kind == names.kind && slot >= m.address && slot + length <= m.address + m.data.size();
        if (whole) {
            const auto bytes = std::span(m.data).subspan(slot - m.address, length);
            check(names.names[i] == card_name(names.kind, bytes), "a whole name in the message is taken");
        } else {
            check(names.names[i] == before.names[i], "names not wholly in the message are left alone");
        }
    }
}

}  // namespace engine_fuzz
