#pragma once
// The instrument's single-patch file (.p00): a 32-byte header and one
// user-patch record of 5,370 bytes.
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "engine/synth_dt1.h"
#include "kwo/error.h"

namespace kwo_engine::p00 {

inline constexpr size_t FILE_SIZE = 5'402;
inline constexpr size_t BODY_OFFSET = 32;

struct PatchFile {
    Bytes data;         // the 5,370-byte patch record
    uint16_t slot = 0;  // user slot 0..511, from the file name
    bool operator==(const PatchFile&) const = default;
};

enum class P00Error { WrongSize, BadMagic, BadName };

const char* message(P00Error e);
inline kwo::Error to_error(P00Error e) { return kwo::Error(message(e)); }

// Checks the size, then the magics, then the patch number in the file name.
std::expected<PatchFile, P00Error> parse(std::string_view file_name, std::span<const uint8_t> bytes);

}  // namespace kwo_engine::p00
