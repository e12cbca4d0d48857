#pragma once
// The MD-1 card's memory as its pages read and write it: seven 64-byte
// blocks (four partials, two tone commons, the patch), every parameter a page
// touches, the value-name lists, the structure table and the name fields.
// Partial and common descriptions carry offsets within their block.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "plugin/native_ui/card.h"

namespace kwo_plugin::native_ui::card::md1::params {

// Block bases for tone t (0 upper, 1 lower) and partial p (0, 1).
constexpr size_t tone_base(unsigned t) { return 192 * size_t(t); }
constexpr size_t partial_base(unsigned t, unsigned p) { return tone_base(t) + 64 * size_t(p); }
constexpr size_t common_base(unsigned t) { return tone_base(t) + 128; }
inline constexpr size_t PATCH_BASE = 384;
inline constexpr size_t PATCH_NAME = 384;
inline constexpr size_t PATCH_NAME_LENGTH = 18;
inline constexpr size_t TONE_NAME_LENGTH = 10;

// Value-name lists, in stored-value order.
extern const std::array<const char*, 9> KEY_MODES;
extern const std::array<const char*, 17> PITCH_KEYFOLLOW;
// The first 15 of the pitch key-follow list.
extern const std::span<const char* const> FILTER_KEYFOLLOW;
extern const std::array<const char*, 6> LFO_SELECT;
extern const std::array<const char*, 16> LOW_FREQUENCIES;
extern const std::array<const char*, 22> HIGH_FREQUENCIES;
extern const std::array<const char*, 9> HIGH_Q;

// The partial block, offsets 0 to 53 in order.
extern const std::array<Labelled, 54> PARTIAL;
// The common block's parameters, offsets 10 to 46 in order.
extern const std::array<Labelled, 37> COMMON;
// The patch block's parameters, absolute offsets.
extern const std::array<Labelled, 21> PATCH;

// Common block offsets the pages name.
inline constexpr size_t STRUCTURE = 10;
inline constexpr size_t PARTIAL_SWITCH = 46;

// How a structure builds a tone from its two partials.
struct Structure {
    char partial1;  // 'S' synthesizer, 'P' PCM
    bool ring;      // ring modulation ("x") instead of a mix ("+")
    char partial2;
};
// Structures 1 to 7 (stored 0 to 6).
extern const std::array<Structure, 7> STRUCTURES;

// The description of a block parameter at `base`: the partial or common
// block's own entry with its offset moved into the image.
Labelled at(const Labelled& entry, size_t base);
// The partial block's entry at block offset 0..53, the common block's at
// 10..46, the patch block's at its absolute offset; a missing one is a
// programming error.
const Labelled& partial(size_t offset);
const Labelled& common(size_t offset);
const Labelled& patch(size_t offset);

// The entries at `offsets` of the partial or common block at `base`, or of
// the patch block, in the order given.
std::vector<Labelled> partial_entries(size_t base, std::initializer_list<size_t> offsets);
std::vector<Labelled> common_entries(size_t base, std::initializer_list<size_t> offsets);
std::vector<Labelled> patch_entries(std::initializer_list<size_t> offsets);

// The bias-point text of a stored value: "<A1" .. "<C7" below 64, ">A1" ..
// ">C7" from 64.
std::string bias_text(int32_t v);

// The patch name (18 codes at 384) and tone t's name (10 codes at the common
// base), decoded; fewer codes when the image is shorter.
std::string patch_name(std::span<const uint8_t> image);
std::string tone_name(std::span<const uint8_t> image, unsigned tone);

}  // namespace kwo_plugin::native_ui::card::md1::params
