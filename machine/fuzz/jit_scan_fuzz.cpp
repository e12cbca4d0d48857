// jit-scan's readers: its command line, and the guest code it is given, which
// discovery and region growth walk. The input's first byte chooses:
//   bit 7 set: the rest is a command line, arguments separated by NUL bytes;
//   otherwise bit 0 = NQ board, bit 1 = region, bits 2..6 = the key's low
//   bits (PR, SZ, FR, FD, RB); then a 16-bit little-endian start offset, one
//   byte n and n 16-bit stop offsets, and the rest is the code, placed at
//   0x8C010000 (and at 0x88010000 on the NQ board). Offsets count from
//   0x8C010000, or from 0x88010000 when bit 15 is set.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jit/discover.h"
#include "jit/region.h"
#include "machine/tools/scan.h"

namespace {

constexpr std::uint32_t CODE = 0x0C010000;
constexpr std::uint32_t AREA2_CODE = 0x08010000;
constexpr std::size_t MAX_CODE = 0x3000;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

machine::Board& board(bool nq) {
    // Built once each: a board costs far more than one input's walk.
    static std::unique_ptr<machine::Board> boards[2];
    auto& b = boards[nq];
    if (!b) b = std::move(*sh4_jit::scan::make_board(std::vector<std::uint8_t>(4096, 0xFF), nq, {}));
    return *b;
}

std::uint32_t address_of(std::uint16_t offset) {
    return (offset & 0x8000 ? 0x80000000u | AREA2_CODE : 0x80000000u | CODE) + (offset & 0x7FFF);
}

void fuzz_args(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> args(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            args.emplace_back();
        else
            args.back() += char(data[i]);
    }
    const auto o = sh4_jit::scan::parse_args(args);
    if (!o) {
        check(!o.error().display().empty());
        return;
    }
    check(!o->flash.empty() || std::find(args.begin(), args.end(), "") != args.end());
    for (const auto& r : o->rams) check(r.address <= 0x1FFFFFFF && !r.path.empty());
    for (const auto& s : o->starts) check(s.second <= 0x7F);
}

void fuzz_code(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return;
    const bool nq = data[0] & 1, region = data[0] & 2;
    const sh4_jit::Key key = sh4_jit::Key((data[0] >> 2) & 0x1F);
    const std::uint32_t start = address_of(std::uint16_t(data[1] | data[2] << 8));
    std::size_t at = 4;
    std::vector<std::uint32_t> stops;
    for (unsigned i = 0; i < data[3] && at + 2 <= size; ++i, at += 2)
        stops.push_back(address_of(std::uint16_t(data[at] | data[at + 1] << 8)));
    const std::size_t code = std::min(size - at, MAX_CODE);
    machine::Board& b = board(nq);
    std::memcpy(b.sdram.data() + (CODE - machine::SDRAM_BASE), data + at, code);
    if (nq) std::memcpy(b.area2_ram.data() + (AREA2_CODE - machine::AREA2_BASE), data + at, code);

    const std::string text = sh4_jit::scan::scan(b, start, key, stops, region);
    check(sh4_jit::scan::scan(b, start, key, stops, region) == text);  // the walk changes nothing
    const std::vector<sh4_jit::discover::StepInfo> steps =
        sh4_jit::discover::discover_with_stops(b, start, key, stops);
    check(steps.size() <= sh4_jit::discover::MAX_STEPS);
    for (const auto& s : steps) {
        check((s.address & ~0xFFFu) == (start & ~0xFFFu) && (s.address & 1) == 0);
        check(s.has_slot == sh4_jit::discover::is_delayed(sh4_jit::discover::op_of(s.opcode)));
    }
    if (region) {
        sh4_jit::region::Region r = sh4_jit::region::grow(b, start, key, stops);
        r.collect_returns();
        std::size_t total = 0;
        check(r.units.size() <= sh4_jit::region::MAX_UNITS && r.index.size() == r.units.size());
        for (std::size_t u = 0; u < r.units.size(); ++u) {
            total += r.units[u].steps.size();
            check(r.index.at({r.units[u].address, r.units[u].key}) == u);
            r.successors(u);
            r.end_candidates(u);
        }
        check(total <= sh4_jit::region::MAX_REGION_STEPS);
    }
    std::memset(b.sdram.data() + (CODE - machine::SDRAM_BASE), 0, code);
    if (nq) std::memset(b.area2_ram.data() + (AREA2_CODE - machine::AREA2_BASE), 0, code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] & 0x80)
        fuzz_args(data + 1, size - 1);
    else
        fuzz_code(data, size);
    return 0;
}
