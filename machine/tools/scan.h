#pragma once
// jit-scan's pieces: its command line, the board it builds, and the text it
// prints for one start, so that scripts can compare discovery and region
// growth with an outside model.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "jit/key.h"
#include "kwo/error.h"
#include "machine/board.h"

namespace sh4_jit::scan {

struct RamFile {
    std::string path;
    std::uint32_t address = 0;  // physical, 29 bits
};

struct Options {
    bool nq = false;
    bool region = false;
    std::vector<RamFile> rams;
    std::vector<std::uint32_t> stops;
    std::string flash;
    std::vector<At> starts;
};

inline constexpr const char* USAGE =
    "usage: jit-scan [--nq] [--ram FILE@ADDR]... [--stop ADDR]... [--region] FLASH_IMAGE ADDR:KEY...";

// A hexadecimal number of at most eight digits, without prefix.
std::optional<std::uint32_t> parse_hex(std::string_view text);
kwo::Result<Options> parse_args(std::span<const std::string> args);

// The board of the options' model from the flash image, with each RAM file
// copied in at its physical address.
kwo::Result<std::unique_ptr<machine::Board>> make_board(
    const std::vector<std::uint8_t>& flash, bool nq,
    std::span<const std::pair<std::uint32_t, std::vector<std::uint8_t>>> rams);

// What jit-scan prints for one start: the unit discovered there, or with
// `region` the region grown from it.
std::string scan(machine::Board& board, std::uint32_t address, Key key, std::span<const std::uint32_t> stops,
                 bool region);

}  // namespace sh4_jit::scan
