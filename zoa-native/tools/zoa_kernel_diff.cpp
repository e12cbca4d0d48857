// zoa-kernel-diff: compiled frame kernels against the interpreter stepping
// every clock, over seeded programs.
//   zoa-kernel-diff --seed S --programs N [--width W] [--frames F]
// Program i drives core 1's external RAM in mode combination i mod 16 (mm,
// compression, sb) and runs at width W, by default (17, 18, 19, 0) by
// floor(i / 16) mod 4, so that 16 programs at one width cover every
// combination and 64 cover them at every width. F frames are run at each
// clock count (default 3). Every program runs the counts 1, 754-757, 767 and
// 768, and 4 to 32 more dealt from a shuffled list of all counts, enough that
// a run of 24 programs or more covers every count 1..768. The last line ends
// with "modes C": the fewest combinations, over the widths N > 0 run, in
// which compiled frames ran at that width. Each kernel is laid out anew
// after its first frame, the reads that saturated there clamping in line.
// Exit status 0 only without mismatches, with compiled frames, with some run
// by kernels laid out anew, with a compiled frame at each of the counts every
// program runs, and with C = 16 when every width N > 0 run has 16 programs
// or more.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <string>

#include "zoa-native/tests/kernel_diff.h"

namespace {

using zoa::u32;
using zoa::u64;

bool parse(const char* text, u32& out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (!text[0] || *end || v > 0xFFFFFFFFul) return false;
    out = static_cast<u32>(v);
    return true;
}

int usage() {
    std::fputs("usage: zoa-kernel-diff --seed S --programs N [--width 0|17|18|19] [--frames F]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    u32 seed = 0, programs = 0, frames = 3;
    int width = -1;
    bool haveSeed = false, havePrograms = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        u32 v = 0;
        if (i + 1 >= argc || !parse(argv[i + 1], v)) return usage();
        ++i;
        if (a == "--seed") {
            seed = v;
            haveSeed = true;
        } else if (a == "--programs") {
            programs = v;
            havePrograms = true;
        } else if (a == "--width" && (v == 0 || v == 17 || v == 18 || v == 19)) {
            width = static_cast<int>(v);
        } else if (a == "--frames" && v > 0) {
            frames = v;
        } else {
            return usage();
        }
    }
    if (!haveSeed || !havePrograms) return usage();

    std::vector<u32> deck(768);
    std::iota(deck.begin(), deck.end(), 1u);
    std::shuffle(deck.begin(), deck.end(), std::mt19937(seed));
    const u32 extraCounts = programs == 0 ? 4 : std::clamp((768 + programs - 1) / programs, 4u, 32u);
    zoa::test::DiffReport report;
    u32 clean = 0;
    u32 programsAt[20] = {};
    for (u32 i = 0; i < programs; ++i) {
        const zoa::test::KernelProgram p =
            zoa::test::makeKernelProgram(seed * 1000003u + i, static_cast<zoa::i32>(i % 16));
        std::vector<u32> extra;
        for (u32 k = 0; k < extraCounts; ++k) extra.push_back(deck[(extraCounts * i + k) % deck.size()]);
        const std::vector<u32> counts = zoa::test::clockSchedule(extra);
        constexpr int WIDTHS[4] = {17, 18, 19, 0};
        const int w = width >= 0 ? width : WIDTHS[(i / 16) % 4];
        ++programsAt[w];
        const u64 before = report.mismatches;
        switch (w) {
            case 0:
                zoa::test::diffProgram<0>(seed, i, p, counts, frames, report, true);
                break;
            case 17:
                zoa::test::diffProgram<17>(seed, i, p, counts, frames, report, true);
                break;
            case 18:
                zoa::test::diffProgram<18>(seed, i, p, counts, frames, report, true);
                break;
            default:
                zoa::test::diffProgram<19>(seed, i, p, counts, frames, report, true);
                break;
        }
        clean += report.mismatches == before;
        // Progress of a long run, so that one stopped early still tells how
        // far it got.
        if ((i + 1) % 100 == 0)
            std::fprintf(stderr, "checked %u programs, %u clean\n", i + 1, clean);
    }
    bool covered = true;
    for (const u32 c : {1u, 754u, 755u, 756u, 757u, 767u, 768u}) {
        if (!report.countsRan[c]) {
            std::printf("no compiled frame at %u clocks\n", c);
            covered = false;
        }
    }
    u32 countsCovered = 0;
    for (u32 c = 1; c <= 768; ++c) countsCovered += report.countsRan[c];
    std::printf("clean programs %u, clock counts with compiled frames %u of 768, compiles %llu (without a kernel %llu)\n",
                clean, countsCovered, static_cast<unsigned long long>(report.compiles),
                static_cast<unsigned long long>(report.kernelless));
    std::printf("kernels laid out anew %llu, compiled frames they ran %llu\n",
                static_cast<unsigned long long>(report.relayouts),
                static_cast<unsigned long long>(report.relaidFrames));
    u32 modes = 16;
    bool modesDue = true;
    bool anyWidth = false;
    for (const u32 n : {17u, 18u, 19u}) {
        if (!programsAt[n]) continue;
        anyWidth = true;
        u32 ran = 0;
        for (u32 m = 0; m < 16; ++m) ran += report.modesRan[n][m];
        modes = std::min(modes, ran);
        if (programsAt[n] < 16) modesDue = false;
    }
    if (!anyWidth) modes = 0;
    std::printf("programs %u frames %llu kernel-frames %llu mismatches %llu modes %u\n", programs,
                static_cast<unsigned long long>(report.frames), static_cast<unsigned long long>(report.kernelFrames),
                static_cast<unsigned long long>(report.mismatches), modes);
    const bool modesCovered = !anyWidth || !modesDue || modes == 16;
    return report.mismatches == 0 && report.kernelFrames > 0 && report.relaidFrames > 0 && covered && modesCovered
               ? 0
               : 1;
}
