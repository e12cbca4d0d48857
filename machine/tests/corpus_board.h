#pragma once
// Booting the board builds of the guest corpus (sh4/corpus/board) on the
// machine: the addresses their start-up code uses, the argument block a test
// may write before the first instruction, and a run to the program's exit.
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace machine::test {

// As sh4/corpus/board/layout.h has them.
inline constexpr uint32_t CORPUS_ARGS = 0x0C00E000;
inline constexpr uint32_t CORPUS_ARGS_MAX = 64;
inline constexpr uint32_t CORPUS_STATUS = 0x0C00F000;
inline constexpr uint32_t CORPUS_RUNNING = 0xFFFFFFFF;
inline constexpr uint32_t CORPUS_FAULT = 0x80000000;
inline constexpr uint32_t CORPUS_PROGRAM = 0x0C010000;
inline constexpr uint32_t CORPUS_STACK_TOP = 0x10000000;

#ifdef KWO_SH4_CORPUS_DIR
inline constexpr bool HAVE_CORPUS_BOARD = true;
inline const char* const CORPUS_DIR = KWO_SH4_CORPUS_DIR;
#else
inline constexpr bool HAVE_CORPUS_BOARD = false;
inline const char* const CORPUS_DIR = "";
#endif

// The flash image of a board build, e.g. "crc-O2"; empty when it is missing.
inline std::vector<uint8_t> corpus_image(const std::string& name) {
    std::ifstream in(std::string(CORPUS_DIR) + "/" + name + ".board.bin", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The argument block: argc, then the strings one after the other.
inline std::vector<uint8_t> corpus_args(const std::vector<std::string>& argv) {
    std::vector<uint8_t> block(4);
    const uint32_t argc = uint32_t(argv.size());
    for (int i = 0; i < 4; ++i) block[i] = uint8_t(argc >> (8 * i));
    for (const std::string& s : argv) {
        block.insert(block.end(), s.begin(), s.end());
        block.push_back(0);
    }
    return block;
}

// Writes the block into SDRAM; before the first run only.
inline void write_corpus_args(Machine& m, const std::vector<uint8_t>& block) {
    for (size_t i = 0; i < block.size(); ++i) m.board.write(uint32_t(CORPUS_ARGS + i), 1, block[i]);
}

inline uint32_t corpus_status(const Machine& m) { return *m.board.ram_value(CORPUS_STATUS, 4); }

// The program has ended (exit or fault): the processor sleeps with SR.BL set
// and the status word holds the outcome.
inline bool corpus_done(const Machine& m) { return m.cpu.sleeping && corpus_status(m) != CORPUS_RUNNING; }

// Runs in chunks until the program has ended or `limit` cycles have passed;
// returns the status word (CORPUS_RUNNING when the limit came first).
inline uint32_t run_corpus_to_exit(Machine& m, uint64_t limit, uint64_t chunk = 1000000) {
    while (!corpus_done(m) && m.cycles < limit) m.run_cycles(std::min(m.cycles + chunk, limit));
    return corpus_done(m) ? corpus_status(m) : CORPUS_RUNNING;
}

// A shell command's standard output and exit status (-1 when it did not exit).
struct CommandResult {
    std::string out;
    int status = -1;
};

inline CommandResult run_command(const std::string& command) {
    CommandResult r;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int w = pclose(p);
    if (WIFEXITED(w)) r.status = WEXITSTATUS(w);
    return r;
}

}  // namespace machine::test
