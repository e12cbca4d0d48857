#pragma once
// An emulated machine for the data-model tests: area-2 RAM laid out the way
// the readers expect (descriptor entries with the signature, bit-packed
// values, patch records, the wave table) and an optional NAND image.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/machine_memory.h"
#include "engine/param_table.h"

namespace kwo_engine::testing {

// Large enough for every table the readers touch, the wave table last.
inline constexpr uint32_t FIXTURE_RAM_SIZE = 0x1C80000;

class FakeMachine : public MachineMemory {
  public:
    explicit FakeMachine(uint32_t ram_size = FIXTURE_RAM_SIZE, Model model = Model::QFormaNq)
        : ram(ram_size, 0), model_(model) {}

    Model model() const override { return model_; }
    std::span<const uint8_t> area2_ram() const override { return ram; }
    std::optional<std::span<const uint8_t>> nand_image() const override {
        if (!nand) return std::nullopt;
        return std::span<const uint8_t>(*nand);
    }

    std::vector<uint8_t> ram;
    std::optional<std::vector<uint8_t>> nand;

  private:
    Model model_;
};

// Writes descriptor entry k (12 bytes, little-endian).
void put_descriptor(std::vector<uint8_t>& ram, uint32_t k, const Descriptor& d);
void put_continuation(std::vector<uint8_t>& ram, uint32_t k);
// Writes `raw` into `width` bits whose most significant bit is `bit_offset`
// bits past the most significant bit of ram[offset].
void put_bits(std::vector<uint8_t>& ram, uint32_t offset, uint32_t bit_offset, uint32_t width, uint32_t raw);

// Writes the raw field of the entry that the lookup finds for `param`,
// against a block at area-2 offset `block_offset` / P1 address `block_base`.
void set_raw_at(std::vector<uint8_t>& ram, uint32_t block_offset, uint32_t param, uint32_t raw);
void set_raw(std::vector<uint8_t>& ram, uint32_t block_base, uint32_t param, uint32_t raw);
// raw = v + the entry's bias.
void set_value(std::vector<uint8_t>& ram, uint32_t block_base, uint32_t param, int32_t v);

// Stores a synth data-set message into the parameter fields of the RAM, the
// exact inverse of `image_entry`: data byte i, while offset a3 + i lies inside
// block a2 (0x08 being the arpeggiator block at ARP_BASE, parameters
// 1067..), goes to that block's parameter first + a3 + i. Anything that is
// not a synth data-set message is ignored.
void apply_dt1_to_ram(std::vector<uint8_t>& ram, std::span<const uint8_t> message);

// Descriptors for every parameter the readers and the image use, packed bit
// by bit in each block as the OS packs them (name characters as the
// signature entries say, values of several addresses split into nibbles).
void lay_out_os(std::vector<uint8_t>& ram);

// A name written into the twelve name characters of the record at an area-2 offset.
void set_name_at(std::vector<uint8_t>& ram, uint32_t record_offset, const std::string& name);

// Random bytes over the patch's parameter blocks and the system block, so
// that a field read from the wrong place shows.
void poison_patch(std::vector<uint8_t>& ram, uint32_t seed = 1);

// A machine whose RAM holds the standard layout, all values zero.
FakeMachine running_machine();

// FAT directory entries for NAND pages: a short-name entry (attributes 0x20
// unless given), and a long-name entry holding up to 13 code units, the rest
// 0x0000 then 0xFFFF.
std::array<uint8_t, 32> short_entry(const std::string& base, const std::string& ext, uint8_t attr = 0x20);
std::array<uint8_t, 32> long_entry(uint8_t seq, const std::vector<uint16_t>& units);

// A well-formed 5,402-byte .p00 file: the magics, then a body with a pattern.
std::vector<uint8_t> patch_file();

}  // namespace kwo_engine::testing
