/*
 * Turns command-line words into options, builds a board with RAM contents preloaded, and renders
 * what block discovery or region growth finds from a start as lines of text. parse_args records
 * only the paths of RAM files, while make_board takes their bytes, so reading the files falls to
 * the caller in between. scan then handles one start on that board. Bad input comes back as an
 * error result, and nothing is printed here.
 */
#include "machine/tools/scan.h"

#include <cstring>

#include "jit/discover.h"
#include "jit/lib.h"
#include "jit/region.h"
#include "kwo/strfmt.h"

namespace sh4_jit::scan {

// The limit of eight digits means the shifts cannot push a digit out of 32 bits. Empty text is
// refused, so "ADDR:" and "FILE@" fail in parse_args.
std::optional<std::uint32_t> parse_hex(std::string_view text) {
    if (text.empty() || text.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

// Options and bare words may be mixed: the first bare word is the flash image, and later ones are
// starts. A command line without any start is accepted and leaves starts empty.
kwo::Result<Options> parse_args(std::span<const std::string> args) {
    Options o;
    bool have_flash = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--nq") {
            o.nq = true;
        } else if (a == "--region") {
            o.region = true;
        } else if (a == "--ram" || a == "--stop") {
            // The next word is taken as the value whatever it looks like, even if it begins with
            // "--".
            if (i + 1 == args.size()) return kwo::fail("%s needs a value", a.c_str());
            const std::string& v = args[++i];
            if (a == "--stop") {
                const std::optional<std::uint32_t> stop = parse_hex(v);
                if (!stop) return kwo::fail("bad stop address '%s'", v.c_str());
                o.stops.push_back(*stop);
                continue;
            }
            // The last '@' splits the value, so a path may hold one itself: "a@b@0c000000" gives
            // the path "a@b". A value without '@' yields no address and fails with the same
            // message as a bad one.
            const std::size_t at = v.rfind('@');
            const std::optional<std::uint32_t> address =
                at == std::string::npos ? std::nullopt : parse_hex(std::string_view(v).substr(at + 1));
            if (!address || at == 0) return kwo::fail("bad RAM file '%s': FILE@ADDR expected", v.c_str());
            o.rams.push_back({v.substr(0, at), *address & discover::PHYS_MASK});
        } else if (a.starts_with("--")) {
            return kwo::fail("unknown option '%s'", a.c_str());
        } else if (!have_flash) {
            o.flash = a;
            have_flash = true;
        } else {
            const std::size_t colon = a.find(':');
            const std::optional<std::uint32_t> address =
                colon == std::string::npos ? std::nullopt : parse_hex(std::string_view(a).substr(0, colon));
            const std::optional<std::uint32_t> key =
                colon == std::string::npos ? std::nullopt : parse_hex(std::string_view(a).substr(colon + 1));
            // Without a colon both optionals are empty, so this one test covers a missing
            // separator, bad digits and a key above seven bits.
            if (!address || !key || *key > 0x7F)
                return kwo::fail("bad start '%s': ADDR:KEY expected", a.c_str());
            o.starts.emplace_back(*address, static_cast<Key>(*key));
        }
    }
    if (!have_flash) return kwo::fail("no flash image given");
    return o;
}

// RAM contents are copied in the order given, so a later entry overwrites an earlier one where
// they overlap.
kwo::Result<std::unique_ptr<machine::Board>> make_board(
    const std::vector<std::uint8_t>& flash, bool nq,
    std::span<const std::pair<std::uint32_t, std::vector<std::uint8_t>>> rams) {
    const machine::Model model = nq ? machine::Model::Nq : machine::Model::Base;
    if (auto ok = machine::Board::check_images(flash.size(), model, std::nullopt); !ok)
        return kwo::fail_with(ok.error(), "flash image");
    auto board = std::make_unique<machine::Board>(flash, model, std::nullopt);
    for (const auto& [address, bytes] : rams) {
        machine::RamBytes* ram = nullptr;
        std::size_t offset = 0;
        // The base is compared first because the subtraction is unsigned and would wrap for a
        // lower address.
        if (address >= machine::SDRAM_BASE && address - machine::SDRAM_BASE < board->sdram.size()) {
            ram = &board->sdram;
            offset = address - machine::SDRAM_BASE;
        } else if (address >= machine::AREA2_BASE &&
                   address - machine::AREA2_BASE < board->area2_ram.size()) {
            ram = &board->area2_ram;
            offset = address - machine::AREA2_BASE;
        }
        // The offset is below the RAM's size here, so the subtraction cannot wrap, and no sum of
        // offset and length can overflow. An entry must fit within the one RAM it starts in.
        if (!ram || bytes.size() > ram->size() - offset)
            return kwo::fail("%zu bytes at %08x do not fit into RAM", bytes.size(), address);
        // An empty vector may have a null data pointer, which memcpy must not be given.
        if (!bytes.empty()) std::memcpy(ram->data() + offset, bytes.data(), bytes.size());
    }
    return board;
}

namespace {

// Each address brings its own leading space, so an empty list leaves the line's label bare.
std::string addresses(std::span<const std::uint32_t> list) {
    std::string s;
    for (std::uint32_t a : list) s += kwo::strfmt(" %08x", a);
    return s;
}

}  // namespace

// Without region the text holds one line per step, the exit key and the end successors, or just
// "empty" after the heading if nothing was discovered. With region it lists units, returns, end
// candidates and pages.
std::string scan(machine::Board& board, std::uint32_t address, Key key, std::span<const std::uint32_t> stops,
                 bool region) {
    std::string out = kwo::strfmt("scan %08x %02x\n", address, key);
    if (!region) {
        std::vector<discover::StepInfo> steps = discover::discover_with_stops(board, address, key, stops);
        if (steps.empty()) return out + "empty\n";
        const region::Unit unit(address, key, steps);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const discover::StepInfo& s = steps[i];
            // The dash keeps the number of fields the same for steps without a slot, which a
            // script can split by spaces.
            const std::string slot = s.has_slot ? kwo::strfmt("%04x", s.slot_opcode) : std::string("-");
            out += kwo::strfmt("step %08x %04x %s %02x\n", s.address, s.opcode, slot.c_str(), unit.keys[i]);
        }
        out += kwo::strfmt("exit %02x\n", unit.exit_key);
        return out + "end" + addresses(region::end_successors(steps)) + "\n";
    }
    region::Region grown = region::grow(board, address, key, stops);
    grown.collect_returns();
    for (const region::Unit& u : grown.units)
        out += kwo::strfmt("unit %08x %02x %zu\n", u.address, u.key, u.steps.size());
    for (const At& r : grown.returns) out += kwo::strfmt("return %08x %02x\n", r.first, r.second);
    // The number after "cand" is the unit's position among the "unit" lines above, counted from 0.
    for (std::size_t i = 0; i < grown.units.size(); ++i)
        out += kwo::strfmt("cand %zu", i) + addresses(grown.end_candidates(i)) + "\n";
    out += "pages";
    for (std::uint32_t page : region_pages(grown)) out += kwo::strfmt(" %x", page);
    return out + "\n";
}

}  // namespace sh4_jit::scan
