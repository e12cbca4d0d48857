// Whole guest programs on two machines of each model, one interpreting and
// one compiling, fed the same input in the same run_cycles chunks: after
// every chunk the machine payloads are byte-equal. Built with
// JIT_ASYNC_PROGRAMS the compiling machine uses the background workers
// (SH4_JIT_WORKERS of them), whatever finished when.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/tests/jit/lockstep.h"

namespace jit_test {
namespace {

struct Program {
    std::string name;
    std::string image;  // path of the flash image
    machine::Model model;
    bool region_hot;  // SH4_JIT_REGION_HOT set for the compiled machine
};

std::vector<std::string> split(const char* list) {
    std::vector<std::string> out;
    std::stringstream s(list);
    std::string item;
    while (std::getline(s, item, ';'))
        if (!item.empty()) out.push_back(item);
    return out;
}

std::vector<Program> programs() {
    std::vector<Program> out;
    const auto add = [&](const std::string& name, const std::string& path) {
        out.push_back({name + "_base", path, machine::Model::Base, false});
        out.push_back({name + "_base_regions", path, machine::Model::Base, true});
        out.push_back({name + "_nq", path, machine::Model::Nq, false});
    };
#ifdef KWO_MACHINE_GUEST_DIR
    for (const std::string& g : split(KWO_MACHINE_GUESTS)) add(g, std::string(KWO_MACHINE_GUEST_DIR) + "/" + g + ".bin");
#endif
#ifdef KWO_SH4_CORPUS_DIR
    for (const std::string& c : split(KWO_SH4_CORPUS_NAMES)) {
        std::string name = c;
        for (char& ch : name)
            if (ch == '-') ch = '_';
        add(name, std::string(KWO_SH4_CORPUS_DIR) + "/" + c + ".board.bin");
    }
#endif
    return out;
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Two machines booted from the program's image with audio and I/O tracing
// off: the first stays interpreted, the second is the one to compile.
std::array<std::unique_ptr<machine::Machine>, 2> machine_pair(const std::vector<std::uint8_t>& image,
                                                              const Program& p) {
    std::array<std::unique_ptr<machine::Machine>, 2> m;
    for (auto& x : m) {
        x = std::make_unique<machine::Machine>(image, p.model, std::nullopt);
        x->board.trace_io = false;
        x->board.audio_enabled = false;
    }
    return m;
}

constexpr std::uint64_t CHUNK = 3'000'000;
constexpr int CHUNKS = 3;

void compare_chunks(const Program& p, bool async) {
    const std::vector<std::uint8_t> image = read_file(p.image);
    ASSERT_FALSE(image.empty()) << p.image;
    auto m = machine_pair(image, p);
    for (auto& x : m) {
        x->board.sh7750.dmac.enabled = true;
        x->idle_skip = p.name.starts_with("idle_loops");
    }
    if (p.region_hot) setenv("SH4_JIT_REGION_HOT", "4", 1);
    ASSERT_TRUE(m[1]->enable_jit());
    unsetenv("SH4_JIT_REGION_HOT");
    if (async) {
        ASSERT_TRUE(m[1]->set_jit_async(true));
    }
    // The same input for both: MIDI bytes, a panel tap and (NQ) UART bytes.
    const std::vector<std::uint8_t> midi = {0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00};
    for (auto& x : m) {
        x->board.sh7750.serial_rx_push(1, midi);
        x->tap_switch(machine::panel::Switch(3));
        if (p.model == machine::Model::Nq) {
            const char text[] = "hello";
            x->board.uart.input.assign(text, text + 5);
            x->board.uart.input_countdown = x->board.uart.character_cycles();
        }
    }
    std::vector<std::uint8_t> a, b;
    for (int chunk = 1; chunk <= CHUNKS; ++chunk) {
        for (auto& x : m) x->run_cycles(std::uint64_t(chunk) * CHUNK);
        ASSERT_EQ(machine_differences(*m[1], *m[0], false), "") << "chunk " << chunk;
        m[0]->payload_into(a);
        m[1]->payload_into(b);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_TRUE(std::memcmp(a.data(), b.data(), a.size()) == 0) << "payloads differ after chunk " << chunk;
    }
    EXPECT_EQ(m[1]->jit->blocks_failed, 0u);
    // A short program may end asleep before its first build is back.
    if (async) {
        EXPECT_GT(m[1]->jit->async_submitted, 0u) << "nothing was submitted";
    }
    else
        EXPECT_GT(m[1]->jit->block_steps, 0u) << "no compiled code ran";
}

#ifndef JIT_ASYNC_PROGRAMS

class WholeProgram : public ::testing::TestWithParam<Program> {};

TEST_P(WholeProgram, CompiledPayloadEqualsInterpretedAfterEveryChunk) { compare_chunks(GetParam(), false); }

// With block timing on, compiled code counts cycles per block, so only the
// program's results are compared: its SCI output and its exit status.
class BlockTimedProgram : public ::testing::TestWithParam<Program> {};

TEST_P(BlockTimedProgram, CompiledResultsEqualInterpreted) {
    const Program& p = GetParam();
    const std::vector<std::uint8_t> image = read_file(p.image);
    ASSERT_FALSE(image.empty()) << p.image;
    auto m = machine_pair(image, p);
    for (auto& x : m) x->set_block_timing(true);
    ASSERT_TRUE(m[1]->enable_jit());
    constexpr std::uint32_t STATUS = 0x0C00F000;  // the board build's status word
    const auto status = [](const machine::Machine& x) { return *x.board.ram_value(STATUS, 4); };
    for (auto& x : m) {
        x->run_cycles(CHUNK);
        for (int chunk = 2; chunk <= 10 && status(*x) == 0xFFFFFFFF; ++chunk) x->run_cycles(chunk * CHUNK);
    }
    // A longer program is left to the chunked comparison above.
    if (status(*m[0]) == 0xFFFFFFFFu) GTEST_SKIP() << "the program runs longer than 30,000,000 cycles";
    EXPECT_EQ(status(*m[1]), status(*m[0]));
    EXPECT_EQ(m[1]->board.sh7750.sci_tx_log, m[0]->board.sh7750.sci_tx_log);
    EXPECT_GT(m[1]->jit->block_steps, 0u);
}

std::vector<Program> corpus_programs() {
    std::vector<Program> out;
    for (const Program& p : programs())
        if (p.image.ends_with(".board.bin") && p.model == machine::Model::Base && !p.region_hot) out.push_back(p);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Corpus, BlockTimedProgram, ::testing::ValuesIn(corpus_programs()),
                         [](const ::testing::TestParamInfo<Program>& info) { return info.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(BlockTimedProgram);

INSTANTIATE_TEST_SUITE_P(Guests, WholeProgram, ::testing::ValuesIn(programs()),
                         [](const ::testing::TestParamInfo<Program>& info) { return info.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(WholeProgram);

#else

// Background builds are single blocks: the region variants add nothing.
class AsyncProgram : public ::testing::TestWithParam<Program> {};

TEST_P(AsyncProgram, CompiledPayloadEqualsInterpretedAfterEveryChunk) { compare_chunks(GetParam(), true); }

std::vector<Program> async_programs() {
    std::vector<Program> out;
    for (const Program& p : programs())
        if (!p.region_hot) out.push_back(p);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Guests, AsyncProgram, ::testing::ValuesIn(async_programs()),
                         [](const ::testing::TestParamInfo<Program>& info) { return info.param.name; });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(AsyncProgram);

#endif

}  // namespace
}  // namespace jit_test
