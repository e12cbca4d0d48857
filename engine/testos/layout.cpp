/*
 * Builds a parameter descriptor table inside a RAM image and stores values through it. lay_out_os
 * walks each parameter block, asks that block's shape function how a number is stored, and writes
 * the entries with the next free bit position. set_raw_at then finds an entry through locate and
 * hands its position to put_bits, and set_name_at does so for twelve characters. The table must
 * therefore be in the same RAM before either setter is called. Writes that would leave the RAM are
 * refused and reported through the return value.
 */
#include "engine/testos/layout.h"

#include <set>

#include "engine/synth_readers.h"

namespace kwo_engine::os_layout {

// The whole entry is checked against the RAM first, so a refused entry leaves no bytes behind.
bool put_descriptor(std::span<uint8_t> ram, uint32_t k, const Descriptor& d) {
    const size_t at = DESCRIPTOR_TABLE_OFFSET + DESCRIPTOR_ENTRY_SIZE * size_t{k};
    if (at + DESCRIPTOR_ENTRY_SIZE > ram.size()) return false;
    auto le = [&](size_t o, uint16_t v) {
        ram[at + o] = static_cast<uint8_t>(v);
        ram[at + o + 1] = static_cast<uint8_t>(v >> 8);
    };
    le(0, d.byte_offset);
    ram[at + 2] = static_cast<uint8_t>(d.width_code);
    ram[at + 3] = d.bit_offset;
    le(4, d.bias);
    le(6, d.default_value);
    le(8, d.min);
    le(10, d.max);
    return true;
}

// Marks an address that belongs to a value whose real descriptor sits at a later address; only the
// width code carries meaning here.
bool put_continuation(std::span<uint8_t> ram, uint32_t k) {
    Descriptor d;
    d.width_code = static_cast<int8_t>(CONTINUATION_CODE);
    return put_descriptor(ram, k, d);
}

bool put_bits(std::span<uint8_t> ram, uint32_t offset, uint32_t bit_offset, uint32_t width, uint32_t raw) {
    for (uint32_t b = 0; b < width; ++b) {
        // Positions count from the most significant bit and may cross bytes: bit_offset 3 and
        // width 7 cover the low five bits of the first byte and the top two of the next.
        const uint32_t pos = bit_offset + b;
        const size_t byte = size_t{offset} + pos / 8;
        if (byte >= ram.size()) return false;
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (pos % 8));
        if ((raw >> (width - 1 - b)) & 1) {
            ram[byte] |= mask;
        } else {
            // Zero bits are cleared explicitly, so a new value fully replaces an old one while
            // neighbouring fields keep theirs.
            ram[byte] &= static_cast<uint8_t>(~mask);
        }
    }
    return true;
}

// The bias is not applied here: `raw` is the stored form, and bits above the field's width are
// dropped.
bool set_raw_at(std::span<uint8_t> ram, uint32_t block_offset, uint32_t param, uint32_t raw) {
    auto e = locate(ram, param);
    if (!e) return false;
    return put_bits(ram, block_offset + e->desc.byte_offset, e->desc.bit_offset, e->desc.width(), raw);
}

namespace {

// How one parameter (or a value of several addresses starting at it) is stored.
struct Shape {
    uint32_t numbers = 1;  // addresses the value takes
    uint32_t bits = 1;
    uint16_t bias = 0;
};

// Numbers stored in 7 bits with bias 64. Those of the oscillators are listed for oscillator 1
// only, since zone_shape folds oscillator 2 onto it: 731 is looked up as 679.
const std::set<uint32_t> SIGNED_63 = {
    668, 671, 679, 681, 682, 688, 691, 693, 694, 697, 698, 711, 713, 714, 716, 718, 719, 781, 784,
};

Shape zone_shape(uint32_t n) {
    // Oscillator 2 repeats oscillator 1 52 numbers later (676..727 / 728..779).
    uint32_t m = (n >= 728 && n <= 779) ? n - 52 : n;
    if (SIGNED_63.count(m)) return {1, 7, 64};
    if (m == 683 || m == 684) return {1, 7, 64};  // coarse and fine
    if (m == 699) return {4, 16, 0};              // PCM wave
    switch (m) {
        case 659:
        case 677:
        case 782:
        case 785:
            return {1, 2, 0};
        case 661:
        case 722:
        case 723:
            return {1, 3, 0};
        case 689:
            return {1, 4, 0};
        case 690:
            return {1, 6, 0};
        case 662:
        case 663:
        case 664:
        case 666:
        case 669:
        case 672:
        case 673:
        case 674:
        case 686:
        case 695:
        case 783:
        case 786:
            return {1, 7, 0};
        default:
            return {1, 1, 0};  // switches and numbers no reader uses
    }
}

Shape env_shape(uint32_t n) {
    // Thirteen envelopes of 13 addresses each (788 .. 956); the block's last
    // number, 957, belongs to none of them.
    if (n >= 788 + 13 * 13) return {1, 1, 0};
    uint32_t r = (n - 788) % 13;
    // These values also take the address after them, so lay_out_block never asks about remainders
    // 1, 3 and 6.
    if (r == 0 || r == 2 || r == 5) return {2, 8, 0};
    if (r == 4) return {1, 8, 0};  // sustain: wider than its 0..127 range
    return {1, 1, 0};
}

Shape lfo_shape(uint32_t n) {
    if (n == 998) return {1, 1, 0};
    // Five groups of 8 addresses, 958..997; in each, the value at remainder 1 also covers
    // remainder 2.
    uint32_t r = (n - 958) % 8;
    if (r == 0) return {1, 4, 0};
    if (r == 1) return {2, 8, 0};
    if (r == 4) return {1, 7, 0};
    return {1, 1, 0};
}

Shape zyla_shape(uint32_t n) {
    if (n == 999) return {1, 1, 0};
    if (n == 1000) return {1, 5, 0};
    // 1001..1064 hold sixteen values of four addresses. They start at bit 6, after the 1-bit and
    // 5-bit fields, so none is byte-aligned.
    return {4, 16, 32768};
}

Shape common_shape(uint32_t n) {
    if (n >= 259 && n <= 270) return {1, 7, 0};
    if (n == 282) return {4, 16, 0};  // tempo
    if (n == 271) return {1, 4, 0};
    if (n == 272 || n == 273 || n == 274) return {1, 7, 64};
    if (n == 280 || (n >= 292 && n <= 306)) return {1, 7, 0};
    if (n == 286 || n == 287) return {1, 6, 0};
    // Eight groups of five numbers; the third and fifth of each are biased, such as 335 and 337.
    if (n >= 333 && n <= 372)
        return {1, 7, static_cast<uint16_t>(((n - 333) % 5 == 2 || (n - 333) % 5 == 4) ? 64 : 0)};
    return {1, 1, 0};
}

Shape effect_shape(uint32_t n) {
    if (n == 375) return {1, 6, 0};
    if (n == 508 || n == 560) return {1, 4, 0};
    if ((n >= 376 && n <= 378) || n == 509 || n == 510 || n == 561) return {1, 7, 0};
    // Each range is a multiple of four addresses long, so its last value ends exactly on the
    // range's last number.
    if ((n >= 379 && n <= 442) || (n >= 511 && n <= 542) || (n >= 562 && n <= 593)) return {4, 16, 32768};
    return {1, 1, 0};
}

// Lays parameters first..last out bit after bit from `start_bit`; returns the
// bits used. `ok` turns false when an entry does not fit.
template <class ShapeOf>
uint32_t lay_out_block(std::span<uint8_t> ram, uint32_t first, uint32_t last, uint32_t start_bit,
                       ShapeOf shape_of, bool& ok) {
    uint32_t bit = start_bit;
    for (uint32_t n = first; n <= last;) {
        Shape s = shape_of(n);
        // The descriptor goes on the value's last address and continuations on those before it:
        // PCM wave 699 gets continuations at 699..701 and its descriptor at 702. Calling before
        // `&& ok` keeps writing after a failure without losing it.
        for (uint32_t c = 0; c + 1 < s.numbers; ++c) ok = put_continuation(ram, n + c) && ok;
        Descriptor d;
        d.byte_offset = static_cast<uint16_t>(bit / 8);
        d.bit_offset = static_cast<uint8_t>(bit % 8);
        // A negative width code tells a value of several addresses from a single one: 16 bits over
        // four addresses give -16.
        d.width_code =
            static_cast<int8_t>(s.numbers > 1 ? -static_cast<int>(s.bits) : static_cast<int>(s.bits));
        d.bias = s.bias;
        d.min = 0;
        // The limits are in raw form, before any bias: 7 bits give 0..127.
        d.max = static_cast<uint16_t>((1u << s.bits) - 1);
        if (n >= 259 && n <= 270) {
            // The name characters, as the signature entries give them.
            d.default_value = 0x20;
            d.min = 0x20;
            d.max = 0x7F;
        }
        ok = put_descriptor(ram, n + s.numbers - 1, d) && ok;
        bit += s.bits;
        n += s.numbers;
    }
    return bit - start_bit;
}

}  // namespace

kwo::Status lay_out_os(std::span<uint8_t> ram) {
    bool ok = true;
    // The system block: bank and number of the current patch.
    ok = put_descriptor(ram, 1, Descriptor{0, 3, 0, 0, 0, 0, 7}) && ok;
    // Follows the 3-bit bank without a gap, so the number's 7 bits run from byte 0 into byte 1.
    ok = put_descriptor(ram, 2, Descriptor{0, 7, 3, 0, 0, 0, 127}) && ok;
    // Patch common: byte 0 holds no parameter, the name starts at byte 1.
    struct Room {
        const char* block;
        uint32_t used;
        uint32_t bits;
    };
    // Building this array is what writes the table: each initialiser lays out its block and yields
    // the bits used, so `ok` is final only after it. Patch common adds the 8 bits it skips, as its
    // room counts from the block's start. UINT32_MAX means no limit is checked.
    const Room rooms[] = {
        {"patch common", 8 + lay_out_block(ram, 259, 372, 8, common_shape, ok),
         (MFX_BASE - PATCH_COMMON_BASE) * 8},
        {"MFX", lay_out_block(ram, 375, 442, 0, effect_shape, ok), (CHORUS_BASE - MFX_BASE) * 8},
        {"chorus", lay_out_block(ram, 508, 543, 0, effect_shape, ok), (REVERB_BASE - CHORUS_BASE) * 8},
        {"reverb", lay_out_block(ram, 560, 593, 0, effect_shape, ok), UINT32_MAX},
        // Zone blocks repeat at their strides, so each must fit in its stride.
        {"zone", lay_out_block(ram, 659, 786, 0, zone_shape, ok), 82u * 8},
        {"zone envelope", lay_out_block(ram, 788, 957, 0, env_shape, ok), 112u * 8},
        {"zone LFO", lay_out_block(ram, 958, 998, 0, lfo_shape, ok), 20u * 8},
        {"ZYLA", lay_out_block(ram, 999, 1064, 0, zyla_shape, ok), 34u * 8},
        {"arpeggio",
         lay_out_block(
             ram, 1067, 1071, 0,
             [](uint32_t) {
                 return Shape{1, 1, 0};
             },
             ok),
         UINT32_MAX},
    };
    if (!ok) return kwo::fail("the descriptor table does not fit in %zu bytes of RAM", ram.size());
    for (const Room& r : rooms) {
        // Filling a room exactly is allowed. This runs after all entries are written, so a failure
        // leaves the table in the RAM.
        if (r.used > r.bits)
            return kwo::fail("the %s block takes %u bits of its %u", r.block, r.used, r.bits);
    }
    return {};
}

bool set_name_at(std::span<uint8_t> ram, uint32_t record_offset, const std::string& name) {
    bool ok = true;
    for (uint32_t c = 0; c < 12; ++c) {
        // Names past twelve characters are cut. The cast keeps bytes from 0x80 up from being
        // sign-extended.
        uint32_t ch = c < name.size() ? static_cast<uint8_t>(name[c]) : ' ';
        ok = set_raw_at(ram, record_offset, 259 + c, ch) && ok;
    }
    return ok;
}

}  // namespace kwo_engine::os_layout
