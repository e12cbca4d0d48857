// The OS layout the data-model tests run against: every address of every
// block of the image owns bits of its own.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "engine/param_table.h"
#include "engine/sysex_image.h"
#include "fixture.h"
#include "kwo/strfmt.h"

namespace kwo_engine {
namespace {

// For each block base, every address the blocks at that base hold finds a
// descriptor of those blocks (not one of the next block's parameters), a
// value split into nibbles has a nibble for each of its addresses, and no two
// descriptors found share a bit.
TEST(OsLayout, EveryAddressOwnsItsBits) {
    const testing::FakeMachine m = testing::running_machine();
    std::map<uint32_t, std::vector<const ParamBlock*>> by_base;
    for (const ParamBlock& b : IMAGE_BLOCKS) by_base[b.base].push_back(&b);
    std::string faults;
    for (const auto& [base, blocks] : by_base) {
        const auto owns = [&](uint32_t n) {
            for (const ParamBlock* b : blocks)
                if (n >= b->first && n < b->first + b->count) return true;
            return false;
        };
        // Descriptor number -> the addresses that found it, as "block/offset".
        std::map<uint32_t, std::string> found;
        for (const ParamBlock* b : blocks)
            for (uint32_t j = 0; j < b->count; ++j) {
                const uint32_t p = b->first + j;
                const std::string at = kwo::strfmt("%02X/%02X (%u)", b->id, j, p);
                const std::optional<LocatedEntry> e = locate(m.ram, p);
                if (!e) {
                    faults += " " + at + " has no descriptor;";
                    continue;
                }
                if (!owns(e->number))
                    faults += kwo::strfmt(" %s finds descriptor %u of another block;", at.c_str(), e->number);
                if (e->desc.width_code < 0 && 4 * (e->number - p) >= e->desc.width())
                    faults += " " + at + " is a nibble past its value's width;";
                found[e->number] += " " + at;
            }
        for (auto a = found.begin(); a != found.end(); ++a)
            for (auto b = std::next(a); b != found.end(); ++b) {
                const Descriptor da = *descriptor_at(m.ram, a->first), db = *descriptor_at(m.ram, b->first);
                const uint32_t a0 = 8u * da.byte_offset + da.bit_offset,
                               b0 = 8u * db.byte_offset + db.bit_offset;
                if (a0 < b0 + db.width() && b0 < a0 + da.width())
                    faults += kwo::strfmt(" descriptors %u and %u share bits:%s /%s;", a->first, b->first,
                                          a->second.c_str(), b->second.c_str());
            }
    }
    EXPECT_EQ(faults, "");
}

}  // namespace
}  // namespace kwo_engine
