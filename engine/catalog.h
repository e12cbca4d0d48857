#pragma once
// The patch catalog: the names of the 512 user patches and of the waves in
// the OS's wave table, read from the running OS, with a fallback that takes
// the patch names from the .p00 files on the internal disk.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/machine_memory.h"

namespace kwo_engine {

inline constexpr int USER_SLOTS = 512;
inline constexpr uint32_t PATCH_RECORD_SIZE = 5'370;
inline constexpr uint32_t USER_PATCHES_OFFSET = 0x1979F30;  // area-2 offset of slot 0
inline constexpr uint32_t WAVE_TABLE_OFFSET = 0x1C39AC0;    // area-2 offset of wave record 1
inline constexpr uint32_t WAVE_RECORD_SIZE = 528;
inline constexpr uint32_t WAVE_NAME_SIZE = 16;
inline constexpr uint16_t LAST_WAVE = 511;

struct PatchEntry {
    std::string name;
    uint16_t number = 0;  // slot 0..511, shown as 001..512
    bool operator==(const PatchEntry&) const = default;
};

struct WaveEntry {
    std::string name;
    uint16_t number = 0;  // wave index 1..511
    bool operator==(const WaveEntry&) const = default;
};

struct SynthCatalog {
    std::vector<PatchEntry> patches;
    std::vector<WaveEntry> waves;
    bool operator==(const SynthCatalog&) const = default;
};

// The 512 user-patch names from the OS's patch memory, or nothing when the OS
// is not recognised or any name character is not printable ASCII. Nothing
// also means the patch memory is not where loaded patches may be written.
std::optional<std::vector<std::string>> user_slot_names(const MachineMemory& machine);

// Never fails: unknown names become "Patch NNN", an unknown OS an empty wave list.
SynthCatalog read_catalog(const MachineMemory& machine);

// "012 Warm Pad.p00" gives slot 11 and "Warm Pad"; nothing without a leading
// patch number 001..512.
std::optional<std::pair<uint16_t, std::string>> parse_patch_filename(std::string_view text);

}  // namespace kwo_engine
