// zoa-run: drives a ZOA chip through its host port from a small text script
// and prints text dumps.
//
// Script lines (numbers in C notation: 0x.. hex, otherwise decimal; '#' starts a comment):
//   width N              external-RAM address bits, 0, 17, 18 or 19 (first line only; default 19)
//   w ADDR VALUE         host-port byte write
//   word CORE SLOT WORD  the four byte lanes of one program word, lane 3 last (commits)
//   read ADDR            prints "READ <addr> <byte>"
//   clock 0|1            the external DSP clock
//   step RUN0 RUN1 [K]   K single clocks (default 1) with explicit run flags
//   run CLOCKS           clock-by-clock frame run, empty slots skipped
//   stepped CLOCKS       the same run with every clock stepped
//   seq CLOCKS           sequential (core-by-core) frame run
//   sync                 frame sync
//   frame [K]            K times: run 768, sync (default 1)
//   inhibit 0|1          allow the inhibited-frame path
//   drain                empty the DINT edge log
//   export FILE          write the state image
//   import FILE          read a state image, prints "IMPORT <code>"
//   dump                 text dump; its header holds the sync count and the frame clock
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "zoa-native/image.h"
#include "zoa-native/zoa.h"

namespace {

using zoa::u32;
using zoa::u8;

struct Line {
    int number;
    std::vector<std::string> words;
};

bool parseNumber(const std::string& s, u32& out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFul || s[0] == '-') return false;
    out = static_cast<u32>(v);
    return true;
}

template <int N>
int runScript(const std::vector<Line>& lines, size_t first) {
    auto chip = std::make_unique<zoa::Interpreter<N>>();
    u32 syncs = 0;
    for (size_t li = first; li < lines.size(); ++li) {
        const Line& line = lines[li];
        const std::string& op = line.words[0];
        std::vector<u32> args;
        size_t numeric = line.words.size();
        if (op == "export" || op == "import") numeric = 1;
        for (size_t i = 1; i < numeric; ++i) {
            u32 v;
            if (!parseNumber(line.words[i], v)) {
                std::fprintf(stderr, "zoa-run: line %d: bad number '%s'\n", line.number,
                             line.words[i].c_str());
                return 2;
            }
            args.push_back(v);
        }
        auto need = [&](size_t lo, size_t hi) {
            const size_t n = line.words.size() - 1;
            if (n >= lo && n <= hi) return true;
            std::fprintf(stderr, "zoa-run: line %d: '%s' takes %zu..%zu arguments\n", line.number, op.c_str(),
                         lo, hi);
            return false;
        };
        if (op == "w") {
            if (!need(2, 2)) return 2;
            chip->hostWrite(args[0], static_cast<u8>(args[1]));
        } else if (op == "word") {
            if (!need(3, 3)) return 2;
            const u32 base = ((args[0] & 1) << 12) | ((args[1] & 0x3FF) << 2);
            for (u32 lane = 0; lane < 4; ++lane)
                chip->hostWrite(base | lane, static_cast<u8>(args[2] >> (8 * lane)));
        } else if (op == "read") {
            if (!need(1, 1)) return 2;
            std::printf("READ %u %u\n", args[0], chip->hostRead(args[0]));
        } else if (op == "clock") {
            if (!need(1, 1)) return 2;
            chip->externalClock = args[0] ? 1 : 0;
        } else if (op == "step") {
            if (!need(2, 3)) return 2;
            const u32 count = args.size() > 2 ? args[2] : 1;
            for (u32 i = 0; i < count; ++i) {
                chip->stepClock(args[0] != 0, args[1] != 0);
                chip->runtime->frameCycle += 1;
            }
        } else if (op == "run" || op == "stepped" || op == "seq") {
            if (!need(1, 1)) return 2;
            if (op == "run")
                chip->runProgram(args[0]);
            else if (op == "stepped")
                chip->runProgramStepped(args[0]);
            else
                chip->runSequential(args[0]);
        } else if (op == "sync") {
            if (!need(0, 0)) return 2;
            chip->sync();
            ++syncs;
        } else if (op == "frame") {
            if (!need(0, 1)) return 2;
            const u32 count = args.empty() ? 1 : args[0];
            for (u32 i = 0; i < count; ++i) {
                chip->runProgram(768);
                chip->sync();
                ++syncs;
            }
        } else if (op == "inhibit") {
            if (!need(1, 1)) return 2;
            chip->inhibitFastPath = args[0] ? 1 : 0;
        } else if (op == "drain") {
            if (!need(0, 0)) return 2;
            chip->drainDintEdges();
        } else if (op == "export") {
            if (!need(1, 1)) return 2;
            std::vector<u8> bytes;
            zoa::StateImage<N>::write(*chip, bytes);
            std::ofstream f(line.words[1], std::ios::binary);
            f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            if (!f) {
                std::fprintf(stderr, "zoa-run: line %d: cannot write %s\n", line.number,
                             line.words[1].c_str());
                return 1;
            }
        } else if (op == "import") {
            if (!need(1, 1)) return 2;
            std::ifstream f(line.words[1], std::ios::binary);
            if (!f) {
                std::fprintf(stderr, "zoa-run: line %d: cannot read %s\n", line.number,
                             line.words[1].c_str());
                return 1;
            }
            std::vector<u8> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            std::printf("IMPORT %d\n", zoa::StateImage<N>::read(*chip, bytes.data(), bytes.size()));
        } else if (op == "dump") {
            if (!need(0, 0)) return 2;
            std::fputs(chip->dumpState(syncs, chip->runtime->frameCycle).c_str(), stdout);
        } else {
            std::fprintf(stderr, "zoa-run: line %d: unknown command '%s'\n", line.number, op.c_str());
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: zoa-run SCRIPT   (- reads standard input)\n");
        return 2;
    }
    std::string text;
    if (std::string(argv[1]) == "-") {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream f(argv[1]);
        if (!f) {
            std::fprintf(stderr, "zoa-run: cannot read %s\n", argv[1]);
            return 1;
        }
        text.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::vector<Line> lines;
    std::istringstream in(text);
    std::string raw;
    for (int number = 1; std::getline(in, raw); ++number) {
        const size_t hash = raw.find('#');
        if (hash != std::string::npos) raw.resize(hash);
        std::istringstream ws(raw);
        Line line{number, {}};
        for (std::string w; ws >> w;) line.words.push_back(w);
        if (!line.words.empty()) lines.push_back(std::move(line));
    }
    u32 width = 19;
    size_t first = 0;
    if (!lines.empty() && lines[0].words[0] == "width") {
        if (lines[0].words.size() != 2 || !parseNumber(lines[0].words[1], width)) {
            std::fprintf(stderr, "zoa-run: line %d: width takes one number\n", lines[0].number);
            return 2;
        }
        first = 1;
    }
    switch (width) {
        case 0:
            return runScript<0>(lines, first);
        case 17:
            return runScript<17>(lines, first);
        case 18:
            return runScript<18>(lines, first);
        case 19:
            return runScript<19>(lines, first);
        default:
            std::fprintf(stderr, "zoa-run: width must be 0, 17, 18 or 19\n");
            return 2;
    }
}
