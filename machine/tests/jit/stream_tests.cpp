// Generated instruction streams, compiled and interpreted from one state to
// one cycle: a fixed seed and count (./dev fuzz runs a libFuzzer target over
// the same generator).
#include <gtest/gtest.h>

#include "machine/tests/jit/stream.h"

namespace jit_test {
namespace {

TEST(Streams, GeneratedStreamsMatchTheInterpreter) {
    StreamPair pair;
    Coverage coverage;
    std::mt19937 rng(20261217);
    const Source next = [&] { return std::uint32_t(rng()); };
    int failures = 0;
    std::uint64_t compiled_steps = 0;
    for (int i = 0; i < 1500; ++i) {
        const Stream s = generate(next, &coverage);
        const std::uint64_t before = pair.comp->jit->block_steps;
        const std::string d = pair.run(s);
        compiled_steps += pair.comp->jit->block_steps - before;
        if (!d.empty() && failures++ < 5) ADD_FAILURE() << "stream " << i << ":" << d << "\n" << stream_listing(s);
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(compiled_steps, 100000u);
    std::size_t covered = 0;
    for (std::uint32_t c : coverage.counts) covered += c != 0;
    EXPECT_GT(covered, 3000u) << "(operation, mode) pairs generated inline";
}

}  // namespace
}  // namespace jit_test
