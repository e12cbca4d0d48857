#include "engine/controllers.h"

#include <array>
#include <initializer_list>

namespace kwo_engine::controllers {

namespace {

// The assign settings (last address byte in block 02 00 40) that receive each
// control number from 20 on.
struct Assign {
    uint8_t control;
    std::initializer_list<uint8_t> settings;
};

constexpr uint32_t assign_address(uint8_t setting) { return 0x00400002u | (uint32_t{setting} << 24); }

}  // namespace

std::vector<Bytes> setup_messages() {
    // clang-format off
    const std::array<Assign, 5> assigns = {{
        {20, {0x14}}, {21, {0x15}}, {22, {0x10}}, {23, {0x11}}, {24, {0x0E, 0x0F}},
    }};
    // clang-format on
    std::vector<Bytes> out;
    for (const Assign& a : assigns) {
        for (uint8_t s : a.settings) out.push_back(dt1_u7(assign_address(s), a.control));
    }
    return out;
}

Bytes clock_source_message(bool external_clock) {
    uint8_t v = external_clock ? 1 : 0;
    return sysex_dt1(CLOCK_SOURCE_ADDRESS, std::span(&v, 1));
}

}  // namespace kwo_engine::controllers
