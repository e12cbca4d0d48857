/*
 * Turns the bytes of a single-patch file and its name into a patch record plus a user slot, or
 * into an error that message() puts into words. parse() returns at the first failed check, and the
 * size check has to lead because the magic comparisons read at fixed offsets.
 */
#include "engine/p00.h"

#include <algorithm>
#include <array>

#include "engine/catalog.h"

namespace kwo_engine::p00 {

namespace {

constexpr std::array<uint8_t, 4> SVD0 = {'S', 'V', 'D', '0'};
constexpr std::array<uint8_t, 8> PATAKATE = {'P', 'A', 'T', 'a', 'K', 'A', 'T', 'E'};
constexpr std::array<uint8_t, 4> PATCH_LENGTH = {0x00, 0x00, 0x14, 0xFA};  // 5,370, big-endian
static_assert(FILE_SIZE - BODY_OFFSET == PATCH_RECORD_SIZE);

// Does no bounds check of its own: the caller must have made sure that at + magic.size() lies
// within bytes.
bool has(std::span<const uint8_t> bytes, size_t at, std::span<const uint8_t> magic) {
    return std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

}  // namespace

const char* message(P00Error e) {
    switch (e) {
        case P00Error::WrongSize:
            return "The file is not the size of a Q-Forma patch.";
        case P00Error::BadMagic:
            return "This is not a Q-Forma patch (.p00) file.";
        case P00Error::BadName:
            return "The file name does not start with a patch number (001\u2013512).";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

std::expected<PatchFile, P00Error> parse(std::string_view file_name, std::span<const uint8_t> bytes) {
    if (bytes.size() != FILE_SIZE) return std::unexpected(P00Error::WrongSize);
    if (!has(bytes, 2, SVD0) || !has(bytes, 16, PATAKATE) || !has(bytes, 28, PATCH_LENGTH))
        return std::unexpected(P00Error::BadMagic);
    auto parsed = parse_patch_filename(file_name);
    if (!parsed) return std::unexpected(P00Error::BadName);
    return PatchFile{Bytes(bytes.begin() + BODY_OFFSET, bytes.end()), parsed->first};
}

}  // namespace kwo_engine::p00
