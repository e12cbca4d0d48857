/*
 * Checks the device numbering and the capability records that the MME devices report, using tables
 * of inputs and expected answers. Records are read back byte by byte at fixed offsets, so the
 * layout itself is tested and not just a struct's view of it. Buffers are filled with 0xCC
 * beforehand, which makes a missing write or a write past the end visible. The last test builds
 * its expected bytes with BuildCapsRecord, whose contents the test before it verifies.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "windows/mme/caps.h"

namespace mme {
namespace {

TEST(DeviceTable, CountsAndIdsOverPresentUnitsAndProcesses) {
    // clang-format off
    const struct { int32_t processes; int present; uint32_t count; } counts[] = {
        {1, 0, 4}, {2, 0, 4}, {3, 0, 0}, {1, 1, 4}, {2, 1, 4}, {3, 1, 1}, {7, 2, 2}, {3, 4, 4},
    };
    // clang-format on
    for (const auto& c : counts) {
        // With one or two processes the count is 4 whatever is present, even with no unit at all;
        // in the rows with three or more it equals the number of units present.
        EXPECT_EQ(DeviceCount(c.processes, c.present), c.count) << c.processes << " " << c.present;
    }
    // clang-format off
    const struct { uint32_t id; int present; int position; } ids[] = {
        {0, 0, -1}, {0, 1, 0}, {1, 1, -1}, {3, 1, -1}, {1, 2, 1}, {3, 4, 3}, {4, 4, -1},
        {0xFFFFFFFFu, 4, -1},
    };
    // clang-format on
    for (const auto& c : ids) {
        // Valid ids run from 0 to present - 1 and map to the same position; everything else gives
        // -1. The id 0xFFFFFFFF guards against a signed comparison, which would take it for a
        // value below the count.
        EXPECT_EQ(ResolveDeviceId(c.id, c.present), c.position) << c.id << " " << c.present;
    }
}

// Reads a little-endian value of up to 4 bytes, starting from the highest byte: the bytes 03 05
// give 0x0503.
uint32_t Word(const uint8_t* at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | at[i];
    }
    return value;
}

// The name field is 32 two-byte characters from offset 8, so it ends at byte 72, where the fields
// of each kind begin. Narrowing to char suits the plain ASCII names expected here.
std::string Name(const uint8_t* record) {
    std::string name;
    for (int i = 0; i < 32; ++i) {
        const uint32_t c = Word(record + 8 + 2 * i, 2);
        if (c == 0) {
            break;
        }
        name += static_cast<char>(c);
    }
    return name;
}

TEST(DeviceTable, CapabilityRecordsOfTheFourKinds) {
    // clang-format off
    const struct { DeviceKind kind; uint32_t size; uint32_t pid; const char* name;
                   std::vector<std::array<uint32_t, 3>> fields; } kinds[] = {
        // (byte, size, value): wTechnology MOD_MIDIPORT, wChannelMask
        {DeviceKind::MidiOut, 84, 340, "Tavrel Q-FORMA NQ", {{72, 2, 1}, {78, 2, 0xFFFF}}},
        {DeviceKind::MidiIn, 76, 341, "Tavrel Q-FORMA NQ", {}},
        // dwFormats, wChannels, dwSupport WAVECAPS_SAMPLEACCURATE
        {DeviceKind::WaveOut, 84, 342, "MME Tavrel Q-FORMA NQ Out", {{72, 4, 0x0F00}, {76, 2, 2}, {80, 4, 0x20}}},
        {DeviceKind::WaveIn, 80, 343, "MME Tavrel Q-FORMA NQ In", {{72, 4, 0x0F00}, {76, 2, 2}}},
    };
    // clang-format on
    for (const auto& k : kinds) {
        // Fatal on a mismatch, because the size bounds the vector and the guard byte below.
        ASSERT_EQ(CapsRecordSize(k.kind), k.size);
        for (int position = 0; position < 4; ++position) {
            // Four bytes more than the largest record of 84, so that record[k.size] still lies in
            // the buffer for every kind.
            uint8_t record[88];
            std::memset(record, 0xCC, sizeof record);
            BuildCapsRecord(k.kind, position, record);
            EXPECT_EQ(Word(record, 2), kMakerId);
            EXPECT_EQ(Word(record + 2, 2), k.pid);
            EXPECT_EQ(Word(record + 4, 4), 0x0503u);
            // The first unit has the bare name; position 1 gets the suffix (2).
            const std::string suffix = position == 0 ? "" : " (" + std::to_string(position + 1) + ")";
            EXPECT_EQ(Name(record), k.name + suffix);
            // every byte after the name is 0 but the listed fields
            std::vector<uint8_t> rest(record + 72, record + k.size);
            for (const auto& [at, size, value] : k.fields) {
                EXPECT_EQ(Word(record + at, size), value) << at;
                // A checked field is blanked in the copy, which begins at byte 72: the field at 78
                // is at index 6. What remains must be all zero, so a stray value in a reserved
                // byte fails the test.
                std::memset(rest.data() + at - 72, 0, size);
            }
            EXPECT_EQ(rest, std::vector<uint8_t>(k.size - 72, 0)) << static_cast<int>(k.kind);
            EXPECT_EQ(record[k.size], 0xCC) << "past the record";
        }
    }
}

TEST(DeviceTable, GetDevCapsCopiesAndAnswers) {
    // clang-format off
    const struct { uint32_t id; int present; bool null; uint32_t size; uint32_t result; uint32_t copied; int position; } cases[] = {
        {0, 1, false, 84, 0, 84, 0},
        {0, 1, false, 10, 0, 10, 0},
        {0, 1, false, 200, 0, 84, 0},
        {1, 2, false, 84, 0, 84, 1},
        {1, 1, false, 84, 5, 84, 0},   // no unit: the first unit's record, answered 5
        {3, 1, false, 84, 5, 84, 0},
        {0, 0, false, 84, 5, 84, 0},
        {9, 4, false, 84, 5, 84, 0},
        {0, 1, true, 84, 11, 0, 0},    // null first, whatever the id
        {9, 1, true, 84, 11, 0, 0},
        {0, 1, false, 0, 0, 0, 0},     // then size 0
        {9, 1, false, 0, 0, 0, 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Larger than the biggest size requested, 200, so the comparison also covers bytes the
        // call must leave alone.
        uint8_t buffer[208];
        std::memset(buffer, 0xCC, sizeof buffer);
        const uint32_t result =
            GetDeviceCaps(DeviceKind::WaveOut, c.id, c.present, c.null ? nullptr : buffer, c.size);
        EXPECT_EQ(result, c.result) << c.id << " " << c.present << " " << c.size;
        uint8_t expected[208];
        std::memset(expected, 0xCC, sizeof expected);
        uint8_t record[84];
        BuildCapsRecord(DeviceKind::WaveOut, c.position, record);
        // Only the copied bytes replace the fill. A request for 200 bytes copies 84 and leaves the
        // other 124 of the buffer at 0xCC; a size of 0 changes nothing.
        std::memcpy(expected, record, c.copied);
        EXPECT_EQ(std::memcmp(buffer, expected, sizeof buffer), 0) << c.id << " " << c.present << " " << c.size;
    }
}

}  // namespace
}  // namespace mme
