// machine-run's machine settings and its payload CRC: the tool's line must be
// the CRC-32 of the payload of a machine set up and run as the options say,
// computed here by an independent table-driven CRC.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "kwo/strfmt.h"
#include "machine/machine.h"
#include "machine/tests/corpus_board.h"

namespace machine::test {
namespace {

#if defined(KWO_MACHINE_GUEST_DIR) && defined(KWO_MACHINE_RUN)
constexpr bool HAVE_TOOL = true;
const char* const GUEST_DIR = KWO_MACHINE_GUEST_DIR;
const char* const TOOL = KWO_MACHINE_RUN;
#else
constexpr bool HAVE_TOOL = false;
const char* const GUEST_DIR = "";
const char* const TOOL = "";
#endif

// The reflected CRC-32 of zlib and PNG (polynomial 0xEDB88320, all ones in
// and out).
uint32_t reference_crc32(const std::vector<uint8_t>& bytes) {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

struct Case {
    const char* options;
    Model model;
    bool audio;
    bool block_timing;
};

// clang-format off
const Case CASES[] = {
    {"",                          Model::Base, true,  false},
    {"--no-audio",                Model::Base, false, false},
    {"--nq",                      Model::Nq,   true,  false},
    {"--nq --no-audio",           Model::Nq,   false, false},
    {"--block-timing --no-audio", Model::Base, false, true},
};
// clang-format on

constexpr uint64_t CYCLES = 300000;

TEST(MachineRunTool, PayloadCrcIsThatOfTheMachineTheOptionsDescribe) {
    if (!HAVE_TOOL) GTEST_SKIP() << "no SH-4 cross toolchain: guest images were not built";
    const std::string path = std::string(GUEST_DIR) + "/tmu_count.bin";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    ASSERT_TRUE(Board::check_images(image.size(), Model::Base, std::nullopt));

    const std::regex line("(^|\n)payload-crc32 ([0-9a-f]{8})\n$");
    std::vector<uint8_t> payload;
    std::vector<uint32_t> seen;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.options);
        const std::string out = run_command(std::string(TOOL) + " " +
                                            kwo::strfmt("--cycles %llu --payload-crc %s %s",
                                                        (unsigned long long)CYCLES, c.options, path.c_str()))
                                    .out;
        std::smatch match;
        ASSERT_TRUE(std::regex_search(out, match, line)) << out;

        Machine m(image, c.model, std::nullopt);
        m.board.trace_io = false;
        m.board.sh7750.dmac.enabled = true;
        m.board.audio_enabled = c.audio;
        m.block_timing = c.block_timing;
        m.run_cycles(CYCLES);
        m.payload_into(payload);
        const uint32_t want = reference_crc32(payload);
        EXPECT_EQ(match[2].str(), kwo::strfmt("%08x", want));
        seen.push_back(want);
    }
    // The audio setting shows in the payload, so the comparisons above tell
    // whether --no-audio reached the machine.
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[2], seen[3]);
}

}  // namespace
}  // namespace machine::test
