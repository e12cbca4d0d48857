// Writes the seed corpora of the engine's fuzz targets, small valid inputs of
// every form each target takes, made by the project's own encoders and the
// tests' fixture. Run once from the repository's root:
//   build/fuzz/fuzz-targets/engine_fuzz_seeds engine/fuzz/corpus
// Regression inputs that a fuzzer found are kept beside these seeds.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/card_sysex.h"
#include "engine/catalog.h"
#include "engine/synth_dt1.h"
#include "engine/sysex_image.h"
#include "engine/tests/fixture.h"

namespace {

using namespace kwo_engine;

// A seed grows by appending pieces.
struct Seed {
    Bytes bytes;
    Seed& u8(uint32_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    Seed& u16(uint32_t v) { return u8(v).u8(v >> 8); }
    Seed& u24(uint32_t v) { return u16(v).u8(v >> 16); }
    Seed& u32(uint32_t v) { return u16(v).u16(v >> 16); }
    Seed& add(std::span<const uint8_t> b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Seed& add(const std::string& s) {
        return add(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    }
};

Bytes inner(const Bytes& m) { return Bytes(m.begin() + 1, m.end() - 1); }

Bytes md2_name_bytes(const std::string& name) {
    Bytes b(name_length(CARD_MD2), 0);
    std::copy(name.begin(), name.end(), b.begin());
    return b;
}

std::vector<Bytes> parser_seeds() {
    const uint8_t five = 5;
    Bytes region(67), codes(18, 0);
    for (size_t i = 0; i < region.size(); ++i) region[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < 5; ++i) codes[i] = static_cast<uint8_t>(1 + i * 9);
    std::vector<Bytes> out;
    out.push_back(Seed().u8(0).add(dt1(1, card_base(1), std::span(&five, 1))).bytes);
    out.push_back(Seed().u8(7).add(dt1(0, 0x180, Bytes(64, 0x22))).bytes);
    out.push_back(Seed().u8(3).add(dt1(0, name_slot_address(0, 5), codes)).bytes);
    out.push_back(Seed().u8(1).add(dt1(1, name_slot_address(1, 9), md2_name_bytes("Choir"))).bytes);
    // A stream the way the instrument sends it: clock bytes, channel
    // messages and synth messages between the card's answers.
    Seed mixed;
    mixed.u8(20).u8(0xF8).add(dt1(1, card_base(1) + 0x180, region)).add(Bytes{0x90, 0x40, 0x40});
    mixed.add(dt1_u7(synth_address(0x10, 3), 9)).add(rq1(0, 0x8180, 18)).u8(0xFE);
    mixed.add(dt1(0, 0x40, Bytes(64, 0x11)));
    out.push_back(mixed.bytes);
    // A whole MD-2 dump, which completes the image.
    Seed dump;
    dump.u8(255);
    for (const DumpRegion& r : MD2_REGIONS) dump.add(dt1(1, card_base(1) + r.offset, Bytes(r.length, 0x33)));
    out.push_back(dump.bytes);
    // A wrong checksum, then a good message.
    Bytes bad = dt1(1, card_base(1) + 2, std::span(&five, 1));
    bad[bad.size() - 2] ^= 1;
    out.push_back(Seed().u8(2).add(bad).add(dt1(1, card_base(1) + 2, std::span(&five, 1))).bytes);
    // One message a byte over the limit, then one at the limit.
    out.push_back(Seed().u8(40).add(dt1(0, 0, Bytes(1017, 1))).add(dt1(0, 0, Bytes(1016, 2))).bytes);
    return out;
}

std::vector<Bytes> messages_seeds() {
    std::vector<Bytes> out;
    const uint8_t codes[] = {1, 27, 53, 62, 63, 0, 0, 64};
    out.push_back(Seed().u8(0).add(codes).bytes);
    out.push_back(Seed().u8(0).add(std::string("Vox\0AB", 6)).bytes);
    const uint8_t data[] = {1, 2, 3};
    out.push_back(Seed().u8(1).add(inner(dt1(0, 0x180, std::span(data, 1)))).bytes);
    out.push_back(Seed().u8(1).add(inner(dt1(1, card_base(1) + 0x180, data))).bytes);
    out.push_back(Seed().u8(2).u8(1).u32(name_slot_address(1, 0)).u32(12).add(data).bytes);
    out.push_back(Seed().u8(2).u8(0).u32(0x180).u32(64).bytes);
    Seed mirrors;
    mirrors.u8(3).u8(1).u8(1).u16(0x188).u16(67).add(Bytes(67, 0x44));
    mirrors.u8(0).u8(2).u8(3).u8(0).u16(18).add(Bytes(18, 27));
    mirrors.u8(1).u8(2).u8(7).u8(0).u16(12).add(md2_name_bytes("Choir"));
    mirrors.u8(0).u8(1).u16(8).u16(448).add(Bytes(448, 1));
    out.push_back(mirrors.bytes);
    out.push_back(Seed().u8(4).add(dt1_u7(synth_address(0x13, 10), 100)).bytes);
    out.push_back(Seed().u8(4).add(sysex_dt1(synth_address(0x10, 120), Bytes(20, 0x41))).bytes);
    out.push_back(Seed().u8(4).add(dt1_nib4_u16(synth_address(0x00, 23), 1205)).bytes);
    // Each synth encoder: block index, offset, encoder, value, bias.
    for (uint8_t which = 0; which < 6; ++which)
        out.push_back(Seed()
                          .u8(5)
                          .u8(4 + 6 * which)
                          .u8(10 + which)
                          .u8(which)
                          .u32(1234 - 900 * which)
                          .u8(64)
                          .add(data)
                          .bytes);
    // Outbox: two writes of one address, a program change, a file, a clear, a pop.
    Seed box;
    box.u8(6).u8(0).u8(0).u8(1).u8(2).u8(5);                                // a write of 10 00 01 02
    box.u8(0).u8(0).u8(1).u8(2).u8(7);                                      // the same address again
    box.u8(0).u8(2).u8(3);                                                  // a patch change
    box.u8(0).u8(0).u8(1).u8(2).u8(5);                                      // behind it
    box.u8(2).u8(2).u8(0).u8(1).u8(2).u8(9).u8(1).u8(4).u8(5).u8(1).u8(2);  // a file of two
    box.u8(4).u8(1).u8(0).u8(1).u8(0).u8(0);                                // keep two
    box.u8(3).u8(5);
    out.push_back(box.bytes);
    return out;
}

// A memory input's head: flags, length parameter, readers' block and offset.
Seed memory_head(uint8_t flags, uint32_t length, uint32_t block, uint32_t offset) {
    return std::move(Seed().u8(flags).u24(length).u32(block).u32(offset));
}

constexpr uint8_t NAND_RECORD = 7, USER_RECORD = 3, TABLE_RECORD = 0, SIGNATURE_RECORD = 5;

std::vector<uint16_t> units(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<Bytes> memory_seeds() {
    std::vector<Bytes> out;
    out.push_back(memory_head(0, 0, zone_base(3), 0).bytes);
    out.push_back(memory_head(0, 0, zone_env_base(5), 156).bytes);
    out.push_back(memory_head(0, 0, 0x87FFFFF0, 32).bytes);
    out.push_back(memory_head(2 << 2, 700, zone_base(0), 52).bytes);
    out.push_back(memory_head(3 << 2, 200 | 5 << 12, zone_base(0), 52).bytes);
    out.push_back(memory_head(4 << 2, 0, zone_lfo_base(2), 8).bytes);
    out.push_back(memory_head(5 << 2, 3, zyla_base(4, 1), 24).bytes);
    out.push_back(memory_head(5 << 2, 12 | 15 << 12, zyla_base(4, 1), 24).bytes);
    out.push_back(memory_head(1 << 2, 8, PATCH_COMMON_BASE, 0).bytes);
    out.push_back(memory_head(0x20 | (7 << 2), MIN_AREA2_LENGTH / 4 + 50000, 40, 0).bytes);
    // The internal disk's patch files, on the base model and after one
    // unprintable user name.
    // The first long name runs from the last entry of page 0 into page 1.
    std::vector<uint16_t> piano = units("032 Piano ");
    piano.insert(piano.end(), {0xD83C, 0xDFB9, 0x00E9, 0xDC00, '.', 'p', '0', '0'});
    auto short_name = testing::short_entry("040 ", "P00");
    short_name[4] = 0xC3;  // a truncated sequence
    const std::vector<std::array<uint8_t, 32>> entries = {
        testing::long_entry(0x42, units("Long.p00")),
        testing::long_entry(0x01, units("012 Warm Pad ")),
        testing::short_entry("012WAR~1", "P00"),
        testing::short_entry("005", "p00"),
        testing::short_entry("300", "P00", 0x10),
        testing::long_entry(0x42, std::vector<uint16_t>(piano.begin() + 13, piano.end())),
        testing::long_entry(0x01, std::vector<uint16_t>(piano.begin(), piano.begin() + 13)),
        testing::short_entry("032~1", "P00"),
        short_name,
    };
    for (uint8_t flags : {0x03, 0x02, 0x43}) {
        Seed s = memory_head(flags, 0, zone_base(1), 0);
        if (flags == 2) s.u8(USER_RECORD).u24(PATCH_RECORD_SIZE * 200 + 1).u8(1).u8(0x01);
        for (size_t i = 0; i < entries.size(); ++i) {
            const size_t entry = 15 + i;  // entry 15 of page 0 on
            s.u8(NAND_RECORD).u24(528 * (entry / 16) + 32 * (entry % 16)).u8(32).add(entries[i]);
        }
        out.push_back(s.bytes);
    }
    // Continuation entries over the pan of zone 0, and another OS.
    Seed table = memory_head(0, 0, zone_base(0), 10);
    table.u8(TABLE_RECORD).u24(DESCRIPTOR_ENTRY_SIZE * 669 + 2).u8(1).u8(CONTINUATION_CODE);
    table.u8(TABLE_RECORD).u24(DESCRIPTOR_ENTRY_SIZE * 677).u8(4).u8(0).u8(0).u8(30).u8(0);
    out.push_back(table.bytes);
    out.push_back(memory_head(0, 0, 0, 0).u8(SIGNATURE_RECORD).u24(23).u8(1).u8(0x7E).bytes);
    return out;
}

std::vector<Bytes> files_seeds() {
    std::vector<Bytes> out;
    const uint8_t five = 5;
    Seed syx;
    syx.u8(0)
        .u8(0xFE)
        .add(dt1_u7(synth_address(0x21, 0x1E), 5))
        .add(dt1(1, card_base(1), std::span(&five, 1)));
    syx.add(Bytes{0xF0, 0x41, 0xF8, 0x10, 0xF7, 0xFE});
    out.push_back(syx.bytes);
    out.push_back(Seed().u8(0).add(dt1(0, 0x180, Bytes(64, 3))).bytes);
    out.push_back(Seed().u8(0).add(Bytes{0xF0, 0x01, 0x90, 0xF7}).bytes);
    const std::string name = "017 Bell.p00";
    out.push_back(Seed().u8(1).u8(name.size()).add(name).add(testing::patch_file()).bytes);
    out.push_back(Seed().u8(2).u8(name.size()).add(name).bytes);
    out.push_back(Seed().u8(2).u8(8).add("Bell.p00").u16(2).u8(4).add("SVD1").bytes);
    out.push_back(Seed().u8(3).add("  012 Warm Pad.p00  ").bytes);
    out.push_back(Seed()
                      .u8(3)
                      .add("\xE3\x80\x80"
                           "043 Wide\xC2\xA0\xE3\x80\x80")
                      .bytes);
    out.push_back(Seed().u8(3).add("001_:_Lead.P00").bytes);
    return out;
}

bool write(const std::filesystem::path& folder, const std::vector<Bytes>& seeds) {
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream f(folder / ("seed" + std::to_string(i)), std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
        if (!f) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const bool ok = write(root / "engine_parser_fuzz", parser_seeds()) &&
                    write(root / "engine_messages_fuzz", messages_seeds()) &&
                    write(root / "engine_memory_fuzz", memory_seeds()) &&
                    write(root / "engine_files_fuzz", files_seeds());
    if (!ok) std::fprintf(stderr, "could not write the seeds into %s\n", argv[1]);
    return ok ? 0 : 1;
}
