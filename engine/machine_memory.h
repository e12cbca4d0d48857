#pragma once
// The part of the emulated board that the data model reads: the model byte,
// the NQ edition's area-2 RAM and the raw image of the internal SmartMedia
// disk. The machine implements it; tests implement it over plain vectors.
// Every read is side-effect free; the caller guarantees that nothing runs the
// machine while a read is in progress.
#include <cstdint>
#include <optional>
#include <span>

namespace kwo_engine {

enum class Model : uint8_t { QForma, QFormaNq };

// Area-2 RAM sits at physical 0x08000000; the OS uses its cached P1 window.
inline constexpr uint32_t AREA2_P1_BASE = 0x88000000;

class MachineMemory {
  public:
    virtual ~MachineMemory() = default;

    virtual Model model() const = 0;
    // The 64 MiB of area-2 RAM, byte i being physical 0x08000000 + i; empty
    // on the base model.
    virtual std::span<const uint8_t> area2_ram() const = 0;
    // The raw NAND image of the internal disk (pages of 512 data and 16 spare
    // bytes), or nothing when the machine has no internal disk.
    virtual std::optional<std::span<const uint8_t>> nand_image() const = 0;
};

}  // namespace kwo_engine
