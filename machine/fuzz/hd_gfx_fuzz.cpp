// The HD draw capture's readers of guest memory: fuzzed registers and SDRAM
// bytes go through a sequence of hooks and observations. Every command must
// hold what its kind promises, and the lists stay within their bounds.
//
// Input: R4, R5, R6, R7, R15 and PR (6 little-endian u32; a value 0x01xxxxxx
// stands for 0x8C000000 + xxxxxx, a place in the bytes below), 8 hook selectors (each
// modulo 12: the 11 hooks, or 11 for an observation at the return address),
// then the bytes written to SDRAM from 0x8C000000.
#include <cstdlib>

#include "machine/fuzz/fuzz_common.h"
#include "machine/hd_gfx.h"

namespace {

using fuzz::Bytes;
using machine::Machine;
namespace hd = machine::hd_gfx;

constexpr size_t HEADER = 6 * 4 + 8;
constexpr uint32_t WINDOW = 0x8C000000;

Machine* m = nullptr;

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_normalised(const hd::Rect& r) { return r.left <= r.right && r.top <= r.bottom; }

void check_command(const hd::DrawCmd& cmd) {
    std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            check(is_normalised(c.clip));
            if constexpr (requires { c.rect; }) check(is_normalised(c.rect));
            if constexpr (std::is_same_v<T, hd::HLine>) check(c.left <= c.right);
            if constexpr (std::is_same_v<T, hd::VLine>) check(c.top <= c.bottom);
            if constexpr (std::is_same_v<T, hd::Box> || std::is_same_v<T, hd::StyledBox>) check(c.size != 0);
            if constexpr (std::is_same_v<T, hd::Text>) {
                check(!c.text.empty() && c.advances.size() <= 256 && !c.advances.empty());
            }
            if constexpr (std::is_same_v<T, hd::Bitmap>) {
                check(c.width >= 1 && c.width <= 320 && c.height >= 1 && c.height <= 240);
                check(c.pixels.empty() || c.pixels.size() == size_t(c.width) * c.height * 4);
            }
        },
        cmd);
    check(!hd::describe(cmd).empty());
}

uint32_t word(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Seeds: a screen canvas in the window and one input per hook.
std::vector<Bytes> seeds() {
    Bytes window(0x700, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        window[at] = uint8_t(v);
        window[at + 1] = uint8_t(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, uint16_t(v));
        put16(at + 2, uint16_t(v >> 16));
    };
    put32(0x100, WINDOW + 0x200);  // canvas: target, clip, pen
    put16(0x104 + 4, 319);
    put16(0x104 + 6, 239);
    put32(0x100 + 20, WINDOW + 0x680);  // font
    put32(0x100 + 28, 0x00FF8000);
    put16(0x200 + 4, 320);  // the screen's descriptor
    put16(0x200 + 6, 240);
    put16(0x300 + 4, 319);  // a rectangle
    put16(0x300 + 6, 239);
    const char text[] = "Ab\r\xE9z";
    for (size_t i = 0; i < sizeof text; ++i) window[0x400 + i] = uint8_t(text[i]);
    put32(0x500, WINDOW + 0x600);  // a 3 x 2 bitmap of depth 8
    put16(0x500 + 4, 3);
    put16(0x500 + 6, 2);
    window[0x500 + 10] = 8;
    put16(0x680 + 6, 'A');  // font: 'A'..'Z', glyphs at 0x6A0
    put16(0x680 + 8, 'Z');
    put16(0x680 + 10, 'A');
    window[0x680 + 12] = 6;
    put32(0x680 + 16, WINDOW + 0x6A0);
    std::vector<Bytes> out;
    for (uint8_t hook = 0; hook < 11; ++hook) {
        constexpr uint32_t IN = 0x01000000;  // a place in the window
        const uint32_t r7 = hook == 9 ? IN + 0x400 : hook == 1 ? IN + 0x500 : 5;
        const uint32_t regs[6] = {IN + 0x100, hook == 1 || hook == 9 ? 10u : IN + 0x300, 3, r7, IN + 0x6F0,
                                  0x10};
        Bytes in;
        for (uint32_t r : regs)
            for (int k = 0; k < 4; ++k) in.push_back(uint8_t(r >> (8 * k)));
        for (uint8_t s :
             {hook, uint8_t(4), uint8_t(11), uint8_t(3), hook, uint8_t(0), uint8_t(6), uint8_t(10)})
            in.push_back(s);
        in.insert(in.end(), window.begin(), window.end());
        out.push_back(std::move(in));
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    m = new Machine(Bytes(0x1000, 0x09), machine::Model::Nq, std::nullopt);
    m->board.trace_io = false;
    fuzz::write_seeds(*argc, *argv, seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HEADER) return 0;
    const size_t n = std::min(size - HEADER, size_t(0x10000));
    std::copy(data + HEADER, data + HEADER + n, m->board.sdram.begin());
    m->hd_recorder.emplace();
    m->instructions = 0;
    m->hd_observed = machine::NO_LIMIT;
    uint32_t regs[6];
    for (int i = 0; i < 6; ++i) {
        const uint32_t v = word(data + 4 * i);
        regs[i] = (v >> 24) == 1 ? WINDOW + (v & 0xFFFFFF) : v;
    }
    for (int i = 0; i < 4; ++i) m->cpu.r[4 + i] = regs[i];
    m->cpu.r[15] = regs[4];
    m->cpu.pr = regs[5];
    for (int k = 0; k < 8; ++k) {
        const unsigned pick = data[24 + k] % 12;
        m->cpu.pc = pick < 11 ? hd::HOOK_ADDRESSES[pick] : regs[5];
        m->instructions += 1;
        m->observe_hd_gfx();
    }
    const hd::HdDrawRecorder& r = *m->hd_recorder;
    check(r.current.size() <= hd::MAX_COMMANDS && r.committed.size() < hd::MAX_COMMANDS);
    check(r.pushed <= 8 && r.current.size() + r.committed.size() <= r.pushed);
    for (const hd::DrawCmd& c : r.committed) check_command(c);
    for (const hd::DrawCmd& c : r.current) check_command(c);
    std::fill(m->board.sdram.begin(), m->board.sdram.begin() + ptrdiff_t(n), 0);
    return 0;
}
