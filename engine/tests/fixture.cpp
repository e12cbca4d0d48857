/*
 * Builds the RAM contents, directory entries and patch files that the tests read back. The RAM
 * writers hand the bit work to os_layout and turn its refusals into test failures. Values are
 * placed through descriptors found in the same RAM, so lay_out_os or put_descriptor has to run
 * before any value is set. A fatal assertion here leaves only the helper, and the calling test
 * goes on.
 */
#include "fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/p00.h"
#include "engine/synth_readers.h"
#include "engine/sysex_image.h"
#include "engine/testos/layout.h"

namespace kwo_engine::testing {

void put_descriptor(std::vector<uint8_t>& ram, uint32_t k, const Descriptor& d) {
    ASSERT_TRUE(os_layout::put_descriptor(ram, k, d)) << "descriptor " << k << " lies outside the RAM";
}

void put_continuation(std::vector<uint8_t>& ram, uint32_t k) {
    ASSERT_TRUE(os_layout::put_continuation(ram, k)) << "descriptor " << k << " lies outside the RAM";
}

void put_bits(std::vector<uint8_t>& ram, uint32_t offset, uint32_t bit_offset, uint32_t width, uint32_t raw) {
    ASSERT_TRUE(os_layout::put_bits(ram, offset, bit_offset, width, raw)) << "bits outside the RAM";
}

void set_raw_at(std::vector<uint8_t>& ram, uint32_t block_offset, uint32_t param, uint32_t raw) {
    // Looked up first so that a missing descriptor is reported apart from a field outside the RAM.
    ASSERT_TRUE(locate(ram, param)) << "no descriptor for parameter " << param;
    ASSERT_TRUE(os_layout::set_raw_at(ram, block_offset, param, raw))
        << "parameter " << param << " outside the RAM";
}

void set_raw(std::vector<uint8_t>& ram, uint32_t block_base, uint32_t param, uint32_t raw) {
    // Turns the P1 address into an offset from the start of area 2.
    set_raw_at(ram, block_base - AREA2_P1_BASE, param, raw);
}

void set_value(std::vector<uint8_t>& ram, uint32_t block_base, uint32_t param, int32_t v) {
    auto e = locate(ram, param);
    ASSERT_TRUE(e) << "no descriptor for parameter " << param;
    // The bias makes negative values storable: -3 with a bias of 64 is stored as 61.
    set_raw(ram, block_base, param, static_cast<uint32_t>(v + e->desc.bias));
}

void apply_dt1_to_ram(std::vector<uint8_t>& ram, std::span<const uint8_t> m) {
    const size_t len = m.size();
    // Ten bytes precede the data, and a checksum and F7 follow it, hence the minimum of 12. The
    // device byte m[2] and the checksum are not compared.
    if (len < 12 || m[0] != 0xF0 || m[1] != 0x41 || m[3] != 0x00 || m[4] != 0x53 || m[5] != 0x12 ||
        m[len - 1] != 0xF7 || m[6] != 0x10 || m[7] != 0x00)
        return;
    std::optional<ParamBlock> block;
    if (m[8] == 0x08) block = ParamBlock{0x08, ARP_BASE, 1067, 5};
    for (const ParamBlock& b : IMAGE_BLOCKS)
        if (b.id == m[8]) block = b;
    if (!block) return;
    const uint32_t block_offset = block->base - AREA2_P1_BASE;
    const std::span<const uint8_t> data = m.subspan(10, len - 12);
    // Data past the block's end is dropped. In the arpeggiator block of 5, three bytes from offset
    // 3 set parameters 1070 and 1071, and the third is ignored.
    for (uint32_t i = 0; i < data.size() && m[9] + i < block->count; ++i) {
        const uint32_t p = block->first + m[9] + i;
        const std::optional<LocatedEntry> e = locate(ram, p);
        if (!e) continue;
        uint32_t raw = 0;
        if (e->desc.width_code < 0) {
            // A value spread over several addresses takes one nibble from each, the last address
            // holding the lowest. For the address before the last the shift is 4, so data 0x0A
            // sets 0xA0 and the other nibbles are kept.
            const uint32_t shift = 4 * (e->number - p);
            raw = (raw_field(ram, e->desc, block_offset).value_or(0) & ~(0xFu << shift)) |
                  uint32_t(data[i] & 0x0F) << shift;
        } else {
            // Biased parameters travel centred on 64: data 61 with a bias of 12 gives 9. The
            // unsigned arithmetic may wrap midway and still ends right.
            raw = e->desc.bias == 0 ? data[i] : uint32_t(data[i]) - 64 + e->desc.bias;
        }
        os_layout::set_raw_at(ram, block_offset, p, raw);
    }
}

void lay_out_os(std::vector<uint8_t>& ram) {
    auto ok = os_layout::lay_out_os(ram);
    // The error is only read when the check fails, as gtest evaluates the streamed part only then.
    EXPECT_TRUE(ok) << ok.error().display();
}

void set_name_at(std::vector<uint8_t>& ram, uint32_t record_offset, const std::string& name) {
    for (uint32_t c = 0; c < 12; ++c) {
        // Short names are padded with spaces and characters after the twelfth are dropped. The
        // cast keeps bytes above 0x7F from being sign-extended.
        uint32_t ch = c < name.size() ? static_cast<uint8_t>(name[c]) : ' ';
        set_raw_at(ram, record_offset, 259 + c, ch);
    }
}

void poison_patch(std::vector<uint8_t>& ram, uint32_t seed) {
    std::mt19937 rng(seed);
    auto fill = [&](uint32_t from_p1, uint32_t to_p1) {
        // The upper bound is exclusive, and at() throws if the RAM is too small for the range.
        for (uint32_t a = from_p1; a < to_p1; ++a) ram.at(a - AREA2_P1_BASE) = static_cast<uint8_t>(rng());
    };
    fill(PATCH_COMMON_BASE, ARP_BASE + 4);
    fill(SYSTEM_BASE, SYSTEM_BASE + 2);
}

FakeMachine running_machine() {
    FakeMachine m;
    lay_out_os(m.ram);
    return m;
}

std::array<uint8_t, 32> short_entry(const std::string& base, const std::string& ext, uint8_t attr) {
    std::array<uint8_t, 32> e{};
    for (size_t i = 0; i < 8; ++i) e[i] = i < base.size() ? static_cast<uint8_t>(base[i]) : ' ';
    for (size_t i = 0; i < 3; ++i) e[8 + i] = i < ext.size() ? static_cast<uint8_t>(ext[i]) : ' ';
    e[11] = attr;
    return e;
}

std::array<uint8_t, 32> long_entry(uint8_t seq, const std::vector<uint16_t>& units) {
    EXPECT_LE(units.size(), 13u);
    std::array<uint8_t, 32> e{};
    e[0] = seq;
    e[11] = 0x0F;
    // The places of the 13 little-endian units, which step around bytes 11 to 13 and 26 to 27.
    static constexpr size_t POS[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t i = 0; i < 13; ++i) {
        // Two units are followed by one 0x0000 and ten 0xFFFF; a full 13 have no terminator.
        uint16_t u = i < units.size() ? units[i] : (i == units.size() ? 0x0000 : 0xFFFF);
        e[POS[i]] = static_cast<uint8_t>(u);
        e[POS[i] + 1] = static_cast<uint8_t>(u >> 8);
    }
    return e;
}

std::vector<uint8_t> patch_file() {
    std::vector<uint8_t> f(p00::FILE_SIZE, 0);
    std::memcpy(f.data() + 2, "SVD0", 4);
    std::memcpy(f.data() + 16, "PATaKATE", 8);
    // Big-endian 0x14FA is 5,370, the length of the body.
    const uint8_t len[] = {0x00, 0x00, 0x14, 0xFA};
    std::memcpy(f.data() + 28, len, 4);
    // Neighbouring bytes differ, so a body copied from a shifted offset shows.
    for (size_t i = p00::BODY_OFFSET; i < f.size(); ++i) f[i] = static_cast<uint8_t>(i * 7);
    return f;
}

}  // namespace kwo_engine::testing
