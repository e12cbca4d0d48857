#pragma once
// The expansion cards' own data-set (DT1) and data-request (RQ1) messages, the
// requests that read a card's whole memory and its 64 patch names, and the
// engine's mirrors of both. Card kind 0 is MD-1, kind 1 is MD-2.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/synth_dt1.h"

namespace kwo_engine {

inline constexpr uint8_t CARD_MD1 = 0;
inline constexpr uint8_t CARD_MD2 = 1;
inline constexpr uint8_t CMD_DT1 = 0x12;
inline constexpr uint8_t CMD_RQ1 = 0x11;
inline constexpr int CARD_NAME_SLOTS = 64;

// One region of a card's memory that the dump requests read.
struct DumpRegion {
    const char* name;
    uint32_t offset;  // from the card's image base
    uint32_t length;
};

// clang-format off
inline constexpr std::array<DumpRegion, 7> MD1_REGIONS = {{
    {"Upper Partial-1", 0x000, 64}, {"Upper Partial-2", 0x040, 64}, {"Upper Common", 0x080, 64},
    {"Lower Partial-1", 0x0C0, 64}, {"Lower Partial-2", 0x100, 64}, {"Lower Common", 0x140, 64},
    {"Patch", 0x180, 64},
}};
inline constexpr std::array<DumpRegion, 4> MD2_REGIONS = {{
    {"Common", 0x000, 331}, {"Carrier", 0x180, 67}, {"Modulator", 0x200, 15}, {"Vocoder", 0x280, 14},
}};
// clang-format on

// The dump regions of a card kind (MD-2 for any kind but 0).
std::span<const DumpRegion> dump_regions(uint8_t kind);
// Card address of image offset 0: kind << 25.
constexpr uint32_t card_base(uint8_t kind) { return uint32_t{kind} << 25; }
// 448 bytes for MD-1, 654 for MD-2.
uint32_t card_image_size(uint8_t kind);
// Number of 7-bit groups of an address or size: 3 for MD-1, 4 for MD-2.
constexpr int address_groups(uint8_t kind) { return kind == CARD_MD1 ? 3 : 4; }
// Card address and length of patch-name slot i.
uint32_t name_slot_address(uint8_t kind, int slot);
uint32_t name_length(uint8_t kind);

// F0 41 (kind << 4) model command body checksum F7, the checksum over the body.
Bytes frame(uint8_t kind, uint8_t command, std::span<const uint8_t> body);
Bytes dt1(uint8_t kind, uint32_t address, std::span<const uint8_t> data);
Bytes rq1(uint8_t kind, uint32_t address, uint32_t size);

// One RQ1 per dump region, in table order.
std::vector<Bytes> dump_requests(uint8_t kind);
// One RQ1 per name slot, slot 0 first.
std::vector<Bytes> name_requests(uint8_t kind);

// MD-1 name codes (0 space, 1-26 A-Z, 27-52 a-z, 53-61 1-9, 62 0, 63 -,
// anything else ?), trailing spaces removed.
std::string k44_name(std::span<const uint8_t> codes);
// MD-2 names: ASCII up to the first 0 byte, unprintable bytes as spaces.
std::string md2_name(std::span<const uint8_t> bytes);

// A parsed card data-set message.
struct Dt1 {
    Bytes data;
    uint32_t address = 0;
    uint8_t kind = 0;
    bool operator==(const Dt1&) const = default;
};

// old + 1, skipping 0, which means "nothing published".
constexpr uint64_t next_generation(uint64_t g) { return g + 1 == 0 ? 1 : g + 1; }

struct CardImage {
    Bytes bytes;
    Bytes known;  // 1 per received byte
    uint64_t generation = 0;
    uint8_t kind = 0;

    explicit CardImage(uint8_t kind);
    // Every byte of every dump region received; bytes between regions do not count.
    bool is_complete() const;
    // Writes the data of a message of the same kind that lies in the image;
    // returns whether anything changed (the generation then moves on once).
    bool apply(const Dt1& message);
    bool operator==(const CardImage&) const = default;
};

struct PatchNames {
    std::vector<std::optional<std::string>> names;
    uint64_t generation = 0;
    uint8_t kind = 0;

    explicit PatchNames(uint8_t kind);
    bool is_complete() const;
    // Takes every name slot wholly inside the message; returns whether a name changed.
    bool apply(const Dt1& message);
    bool operator==(const PatchNames&) const = default;
};

// The module's names, spelled with the module path.
namespace card_sysex {
using kwo_engine::CardImage;
using kwo_engine::dt1;
using kwo_engine::Dt1;
using kwo_engine::dump_requests;
using kwo_engine::frame;
using kwo_engine::k44_name;
using kwo_engine::md2_name;
using kwo_engine::name_requests;
using kwo_engine::PatchNames;
using kwo_engine::rq1;
}  // namespace card_sysex

}  // namespace kwo_engine
