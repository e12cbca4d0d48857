#include <gtest/gtest.h>

#include <vector>

#include "windows/mme/midi_out_state.h"

namespace mme {
namespace {

// State words: byte 0 the status, 1 and 2 the collected bytes, 3 their count.
TEST(MidiOutState, ShortMessagesTheKernelDidNotTake) {
    // clang-format off
    const struct { uint32_t state, message, after; } cases[] = {
        {0x00000000, 0x00643C90, 0x00000090},   // note-on: its status runs on
        {0x00000090, 0x0000643E, 0x00000090},   // running status carried
        {0x00000090, 0x000000F8, 0x00000090},   // real time leaves it
        {0x00000090, 0x000000FE, 0x00000090},
        {0x00000090, 0x000005C0, 0x000000C0},
        {0x00000090, 0x00009080, 0x00000000},   // a status where data belongs: none after
        {0x00000000, 0x0000643E, 0x00000000},   // data with no status
        {0x0100F0F0, 0x00643C90, 0x0000F090},   // a new status ends the open sysex
        {0x00000090, 0x000012F1, 0x00000000},   // system common clears it
        {0x00000090, 0x000000F0, 0x0100F0F0},   // a sysex opened by a short word
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(MidiOutStateAfterShort(c.state, c.message), c.after)
            << std::hex << c.state << " " << c.message;
    }
}

TEST(MidiOutState, LongMessagesAndResetsTheKernelDidNotTake) {
    // clang-format off
    const struct { uint32_t state; std::vector<uint8_t> bytes; uint32_t after; } cases[] = {
        {0x00000090, {0xF0, 0x01, 0x02}, 0x0001F0F0},           // sysex open, one packet's bytes sent
        {0x00000090, {0xF0, 0x01, 0x02, 0xF7}, 0x0001F000},     // and closed
        {0x00000000, {0xF0, 0xF8}, 0x0100F0F0},                 // real time inside a sysex
        {0x0100F0F0, {0x11}, 0x0211F0F0},                       // a sysex carried on from the last call
        {0x00000000, {0x90, 0x3C, 0x64, 0x3E}, 0x01003E90},     // running status, one byte collected
        {0x00000000, {}, 0x00000000},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(MidiOutStateAfterLong(c.state, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.after)
            << std::hex << c.state;
    }
    EXPECT_EQ(MidiOutStateAfterReset(0x0211F0F0), 0x0011F000u);
    EXPECT_EQ(MidiOutStateAfterReset(0x00000090), 0x00000000u);
}

}  // namespace
}  // namespace mme
