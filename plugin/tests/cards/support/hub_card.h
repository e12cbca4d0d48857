#pragma once
// The card image as the Hub hands it out, for the tests on the real engine.
#include <gtest/gtest.h>

#include <optional>

#include "plugin/hub.h"
#include "plugin/native_ui/card.h"

namespace card_test {

// The engine's card image, fetched afresh (generation 0 asks for any).
inline std::optional<kwo_engine::CardImage> engine_image(kwo_plugin::hub::Hub& hub) {
    auto got = hub.card_image(0);
    if (!got) return std::nullopt;
    kwo_engine::CardImage img(std::get<3>(*got));
    img.bytes = std::get<0>(*got);
    img.known = std::get<1>(*got);
    img.generation = std::get<2>(*got);
    return img;
}

// Whether `img` holds `want`, as received, at every section byte of `kind`.
inline ::testing::AssertionResult holds_sections(const kwo_engine::CardImage& img, uint8_t kind,
                                                 const kwo_engine::Bytes& want) {
    for (const auto& s : kwo_plugin::native_ui::card::sections(kind))
        for (size_t o = s.offset; o < s.offset + s.length; ++o)
            if (o >= img.known.size() || o >= want.size() || img.known[o] != 1 || img.bytes[o] != want[o])
                return ::testing::AssertionFailure()
                       << "offset " << o << " holds " << (o < img.bytes.size() ? int(img.bytes[o]) : -1)
                       << ", not " << (o < want.size() ? int(want[o]) : -1);
    return ::testing::AssertionSuccess();
}

}  // namespace card_test
