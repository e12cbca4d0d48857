// jit-scan: prints the units and regions the compiler discovers on a board
// built from a flash image and RAM files, for comparison with an outside model.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "machine/tools/scan.h"

namespace {

kwo::Result<std::vector<std::uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kwo::fail("cannot open %s", path.c_str());
    // The extra parentheses around the first iterator keep this line from being parsed as a
    // function declaration. An empty file gives an empty vector, not an error.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return kwo::fail("cannot read %s", path.c_str());
    return bytes;
}

// Returns the exit status for main to pass on, the same 2 that a bad command line gives. Messages
// go to stderr so that stdout carries only scan text.
int fail(const kwo::Error& e) {
    std::fprintf(stderr, "jit-scan: %s\n", e.display().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace sh4_jit::scan;
    const std::vector<std::string> args(argv + 1, argv + argc);
    kwo::Result<Options> options = parse_args(args);
    if (!options) {
        std::fprintf(stderr, "jit-scan: %s\n%s\n", options.error().display().c_str(), USAGE);
        return 2;
    }
    kwo::Result<std::vector<std::uint8_t>> flash = read_file(options->flash);
    if (!flash) return fail(flash.error());
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> rams;
    // Every RAM file is loaded before the board is built, so an unreadable one ends the run before
    // anything is printed.
    for (const RamFile& r : options->rams) {
        kwo::Result<std::vector<std::uint8_t>> bytes = read_file(r.path);
        if (!bytes) return fail(bytes.error());
        rams.emplace_back(r.address, std::move(*bytes));
    }
    kwo::Result<std::unique_ptr<machine::Board>> board = make_board(*flash, options->nq, rams);
    if (!board) return fail(board.error());
    // One board serves all the starts, and their texts are printed in the order given.
    for (const auto& [address, key] : options->starts) {
        const std::string text = scan(**board, address, key, options->stops, options->region);
        // Writing by length keeps the text exact, whatever characters it holds.
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    return 0;
}
