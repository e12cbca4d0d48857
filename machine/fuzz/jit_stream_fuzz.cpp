// Compiled against interpreted SH-4 code over generated instruction streams:
// the input's bytes, four at a time (zeros once they run out), drive the
// stream generator of the tests; both machines run the stream from one state
// to one cycle and must end in the same state. A mismatch prints the stream,
// its start state and the differing fields, then traps.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "machine/tests/jit/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static jit_test::StreamPair pair;
    std::size_t at = 0;
    const jit_test::Source next = [&] {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i, ++at) v |= std::uint32_t(at < size ? data[at] : 0) << (8 * i);
        return v;
    };
    const jit_test::Stream s = jit_test::generate(next, nullptr, 8 + size % 24);
    const std::string d = pair.run(s);
    if (!d.empty()) {
        std::fprintf(stderr, "compiled and interpreted differ:%s\n%s", d.c_str(), jit_test::stream_listing(s).c_str());
        __builtin_trap();
    }
    return 0;
}
