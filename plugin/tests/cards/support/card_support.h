#pragma once
// Helpers of the card tests and card-run: hex texts of messages and images,
// engine images of a card, and the actions a frame queued.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/hex.h"
#include "plugin/native_ui/card.h"

namespace card_test {

using kwo_engine::Bytes;
using kwo_engine::CardImage;
using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::NativeAction;

// "F0 41 00" (upper case, single blanks), as card-run prints a message.
inline std::string hex_message(std::span<const uint8_t> bytes) {
    return kwo_engine::testing::to_hex(Bytes(bytes.begin(), bytes.end()));
}

// "f041" (lower case, no blanks), as card-run prints an image.
inline std::string hex_image(std::span<const uint8_t> bytes) {
    std::string s;
    char buf[3];
    for (const uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

// Bytes of a text of hex digit pairs, blanks allowed between them; none when
// it is anything else.
inline std::optional<Bytes> parse_hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (const char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else if (c == ' ' && high < 0)
            continue;
        else
            return std::nullopt;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) return std::nullopt;
    return out;
}

// A complete engine image of a kind holding `bytes` (which has the kind's
// length), every byte received.
inline CardImage complete_image(uint8_t kind, const Bytes& bytes, uint64_t generation) {
    CardImage img(kind);
    img.bytes = bytes;
    img.known.assign(bytes.size(), 1);
    img.generation = generation;
    return img;
}

// The data-set message writing `bytes` at image offset `offset` of card `kind`.
inline Bytes write_message(uint8_t kind, size_t offset, const Bytes& bytes) {
    return kwo_engine::card_sysex::dt1(kind, kwo_engine::card_base(kind) + uint32_t(offset), bytes);
}

// The MidiRaw messages among the actions, in order.
inline std::vector<Bytes> messages(const Actions& actions) {
    std::vector<Bytes> out;
    for (const NativeAction& a : actions)
        if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) out.push_back(m->bytes);
    return out;
}

template <class T>
size_t count(const Actions& actions) {
    size_t n = 0;
    for (const NativeAction& a : actions) n += std::holds_alternative<T>(a.value);
    return n;
}

}  // namespace card_test
