// machine-run: boots a flash image on the emulated board, runs it for a number
// of cycles and prints what scripts need to check the result.
//
//   machine-run [--nq] [--cycles N] [--idle-skip] [--peek ADDR:COUNT]... [--trace-io]
//               [--midi-in HEX] [--midi-at CYCLE:HEX]... [--uart-in HEX] [--tap SWITCH]...
//               [--nand IMAGE] [--pixel X,Y]... [--wav FILE] [--block-timing] [--no-audio]
//               [--payload-crc] [--jit] [--jit-async] [--hd-gfx] FLASH_IMAGE
//
// --idle-skip skips the guest's proven idle loops. --midi-in feeds bytes to
// the SCI receiver at start, --midi-at when the run reaches CYCLE (each a
// batch of its own, in cycle order); --uart-in queues bytes
// for the UART's receiver, one per character time; --tap taps a front-panel
// switch (0-25) at start. The SCI, SCIF (to the panel) and UART transmit logs
// print as "sci-tx", "scif-tx" and "uart-tx" lines of hexadecimal bytes when
// they hold bytes or their input option was given. --pixel prints the colour
// (0xRRGGBB, palette widened) of a pixel of the 320-pixel-wide screen. --wav
// writes every audio frame's output pair, scaled by 2^-31, as a 44,100 Hz
// stereo 32-bit float WAV file and prints "wav FRAMES". --block-timing sets
// the machine's block timing (it takes effect once compiled code runs).
// --no-audio switches the audio frames off. --payload-crc prints the CRC-32
// of the machine payload after the run as "payload-crc32 XXXXXXXX". --jit
// runs the guest with the synchronous SH-4 compiler and prints its counters
// ("jit-block-runs N" and the like) after the other lines; --jit-async
// compiles on background workers instead (SH4_JIT_WORKERS of them) and adds
// the "jit-async-" and "jit-pending-hits" counters. --hd-gfx installs
// the HD draw recorder (before the compiler) and prints, last,
// "hd frames=F pushed=P full_clears=C" and one "hd-cmd committed KIND
// name=value..." line per committed command, then "hd-cmd current ..." lines.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kwo/error.h"
#include "jit/lib.h"
#include "machine/machine.h"
#include "machine/tools/wav.h"

namespace {

struct Peek {
    uint32_t address;
    uint32_t count;
};

struct Pixel {
    uint32_t x, y;
};

struct TimedMidi {
    uint64_t cycle;
    std::vector<uint8_t> bytes;
};

struct Options {
    machine::Model model = machine::Model::Base;
    uint64_t cycles = 240000000;
    bool idle_skip = false;
    std::vector<TimedMidi> midi_at;
    std::optional<std::string> wav;
    std::vector<Peek> peeks;
    bool trace_io = false;
    std::optional<std::vector<uint8_t>> midi_in;
    std::optional<std::vector<uint8_t>> uart_in;
    std::vector<uint8_t> taps;
    std::optional<std::string> nand;
    std::vector<Pixel> pixels;
    bool block_timing = false;
    bool no_audio = false;
    bool payload_crc = false;
    bool jit = false;
    bool jit_async = false;
    bool hd_gfx = false;
    std::string image;
};

constexpr uint32_t SCREEN_WIDTH = 320;
constexpr uint32_t SCREEN_HEIGHT = 240;

const char* const USAGE =
    "usage: machine-run [--nq] [--cycles N] [--idle-skip] [--peek ADDR:COUNT]... [--trace-io]\n"
    "                   [--midi-in HEX] [--midi-at CYCLE:HEX]... [--uart-in HEX] [--tap SWITCH]...\n"
    "                   [--nand IMAGE] [--pixel X,Y]... [--wav FILE] [--block-timing] [--no-audio]\n"
    "                   [--payload-crc] [--jit] [--jit-async] [--hd-gfx] FLASH_IMAGE";

kwo::Result<uint64_t> parse_number(const std::string& text, int base, const char* what) {
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return kwo::fail("%s '%s' is not a number", what, text.c_str());
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0') return kwo::fail("%s '%s' is not a number", what, text.c_str());
    return v;
}

// RAM addresses are physical; P1/P2/P3 forms are reduced to their 29 bits.
kwo::Result<Peek> parse_peek(const std::string& arg) {
    auto colon = arg.find(':');
    if (colon == std::string::npos) return kwo::fail("--peek takes ADDR:COUNT, not '%s'", arg.c_str());
    auto address = parse_number(arg.substr(0, colon), 16, "peek address");
    if (!address) return std::unexpected(address.error());
    auto count = parse_number(arg.substr(colon + 1), 0, "peek count");
    if (!count) return std::unexpected(count.error());
    if (*address > 0xFFFFFFFF || *address >= machine::ONCHIP_BASE)
        return kwo::fail("peek address %s is not RAM", arg.substr(0, colon).c_str());
    if (*address % 4) return kwo::fail("peek address %s is not word-aligned", arg.substr(0, colon).c_str());
    if (*count > 0x1000000) return kwo::fail("peek count %s is too large", arg.substr(colon + 1).c_str());
    return Peek{uint32_t(*address) & 0x1FFFFFFF, uint32_t(*count)};
}

// Pairs of hexadecimal digits, e.g. "90407F".
kwo::Result<std::vector<uint8_t>> parse_hex(const std::string& text, const char* name) {
    if (text.size() % 2)
        return kwo::fail("%s takes pairs of hexadecimal digits, not '%s'", name, text.c_str());
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        if (!std::isxdigit(uint8_t(text[i])) || !std::isxdigit(uint8_t(text[i + 1])))
            return kwo::fail("%s takes pairs of hexadecimal digits, not '%s'", name, text.c_str());
        bytes.push_back(uint8_t(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

kwo::Result<TimedMidi> parse_midi_at(const std::string& arg) {
    auto colon = arg.find(':');
    if (colon == std::string::npos) return kwo::fail("--midi-at takes CYCLE:HEX, not '%s'", arg.c_str());
    auto cycle = parse_number(arg.substr(0, colon), 0, "--midi-at cycle");
    if (!cycle) return std::unexpected(cycle.error());
    auto bytes = parse_hex(arg.substr(colon + 1), "--midi-at");
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->empty()) return kwo::fail("--midi-at %s gives no bytes", arg.c_str());
    return TimedMidi{*cycle, std::move(*bytes)};
}

kwo::Result<Pixel> parse_pixel(const std::string& arg) {
    auto comma = arg.find(',');
    if (comma == std::string::npos) return kwo::fail("--pixel takes X,Y, not '%s'", arg.c_str());
    auto x = parse_number(arg.substr(0, comma), 10, "pixel x");
    if (!x) return std::unexpected(x.error());
    auto y = parse_number(arg.substr(comma + 1), 10, "pixel y");
    if (!y) return std::unexpected(y.error());
    if (*x >= SCREEN_WIDTH || *y >= SCREEN_HEIGHT)
        return kwo::fail("pixel %s is off the screen", arg.c_str());
    return Pixel{uint32_t(*x), uint32_t(*y)};
}

// The options that take no value: each sets one flag.
struct Flag {
    const char* name;
    bool Options::*field;
};
// clang-format off
constexpr Flag FLAGS[] = {
    {"--trace-io",     &Options::trace_io},
    {"--idle-skip",    &Options::idle_skip},
    {"--block-timing", &Options::block_timing},
    {"--no-audio",     &Options::no_audio},
    {"--payload-crc",  &Options::payload_crc},
    {"--jit",          &Options::jit},
    {"--jit-async",    &Options::jit_async},
    {"--hd-gfx",       &Options::hd_gfx},
};
// clang-format on

kwo::Result<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const Flag* flag =
            std::find_if(std::begin(FLAGS), std::end(FLAGS), [&](const Flag& f) { return a == f.name; });
        if (flag != std::end(FLAGS)) {
            o.*(flag->field) = true;
            continue;
        }
        auto value = [&](const char* name) -> kwo::Result<std::string> {
            if (i + 1 >= argc) return kwo::fail("%s needs a value", name);
            return std::string(argv[++i]);
        };
        if (a == "--nq") {
            o.model = machine::Model::Nq;
        } else if (a == "--midi-at") {
            auto v = value("--midi-at");
            if (!v) return std::unexpected(v.error());
            auto m = parse_midi_at(*v);
            if (!m) return std::unexpected(m.error());
            o.midi_at.push_back(std::move(*m));
        } else if (a == "--wav") {
            auto v = value("--wav");
            if (!v) return std::unexpected(v.error());
            o.wav = *v;
        } else if (a == "--cycles") {
            auto v = value("--cycles");
            if (!v) return std::unexpected(v.error());
            auto n = parse_number(*v, 0, "cycle count");
            if (!n) return std::unexpected(n.error());
            o.cycles = *n;
        } else if (a == "--peek") {
            auto v = value("--peek");
            if (!v) return std::unexpected(v.error());
            auto p = parse_peek(*v);
            if (!p) return std::unexpected(p.error());
            o.peeks.push_back(*p);
        } else if (a == "--midi-in" || a == "--uart-in") {
            auto v = value(a.c_str());
            if (!v) return std::unexpected(v.error());
            auto bytes = parse_hex(*v, a.c_str());
            if (!bytes) return std::unexpected(bytes.error());
            (a == "--midi-in" ? o.midi_in : o.uart_in) = std::move(*bytes);
        } else if (a == "--tap") {
            auto v = value("--tap");
            if (!v) return std::unexpected(v.error());
            auto n = parse_number(*v, 10, "switch");
            if (!n) return std::unexpected(n.error());
            if (*n >= machine::panel::SWITCH_NUMBERS.size())
                return kwo::fail("switch %s is not a panel switch (0-25)", v->c_str());
            o.taps.push_back(uint8_t(*n));
        } else if (a == "--nand") {
            auto v = value("--nand");
            if (!v) return std::unexpected(v.error());
            o.nand = *v;
        } else if (a == "--pixel") {
            auto v = value("--pixel");
            if (!v) return std::unexpected(v.error());
            auto p = parse_pixel(*v);
            if (!p) return std::unexpected(p.error());
            o.pixels.push_back(*p);
        } else if (a.starts_with("--")) {
            return kwo::fail("unknown option %s", a.c_str());
        } else if (o.image.empty()) {
            o.image = a;
        } else {
            return kwo::fail("more than one flash image given");
        }
    }
    if (o.image.empty()) return kwo::fail("no flash image given");
    for (const TimedMidi& m : o.midi_at) {
        if (m.cycle > o.cycles)
            return kwo::fail("--midi-at cycle %llu lies past the run's %llu cycles",
                             (unsigned long long)m.cycle, (unsigned long long)o.cycles);
    }
    std::stable_sort(o.midi_at.begin(), o.midi_at.end(),
                     [](const TimedMidi& a, const TimedMidi& b) { return a.cycle < b.cycle; });
    if (o.model != machine::Model::Nq && (o.uart_in || o.nand || !o.pixels.empty()))
        return kwo::fail("--uart-in, --nand and --pixel need --nq");
    return o;
}

kwo::Result<std::vector<uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kwo::fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return kwo::fail("cannot read %s", path.c_str());
    return bytes;
}

void print_log(const char* name, const std::vector<uint8_t>& bytes, bool asked) {
    if (bytes.empty() && !asked) return;
    std::printf("%s", name);
    for (uint8_t b : bytes) std::printf(" %02x", b);
    std::printf("\n");
}

int run(const Options& o) {
    auto image = read_file(o.image);
    if (!image) {
        std::fprintf(stderr, "machine-run: %s\n", image.error().display().c_str());
        return 1;
    }
    std::optional<std::vector<uint8_t>> nand;
    if (o.nand) {
        auto bytes = read_file(*o.nand);
        if (!bytes) {
            std::fprintf(stderr, "machine-run: %s\n", bytes.error().display().c_str());
            return 1;
        }
        nand = std::move(*bytes);
    }
    if (auto ok = machine::Board::check_images(image->size(), o.model, std::nullopt); !ok) {
        std::fprintf(stderr, "machine-run: %s: %s\n", o.image.c_str(), ok.error().display().c_str());
        return 1;
    }
    if (nand) {
        if (auto ok = machine::Board::check_images(image->size(), o.model, nand->size()); !ok) {
            std::fprintf(stderr, "machine-run: %s: %s\n", o.nand->c_str(), ok.error().display().c_str());
            return 1;
        }
    }
    machine::Machine m(std::move(*image), o.model, std::move(nand));
    for (const Peek& p : o.peeks) {
        for (uint64_t i = 0; i < p.count; ++i) {
            if (!m.board.ram_value(uint32_t(p.address + 4 * i), 4)) {
                std::fprintf(stderr, "machine-run: peek %08x:%u reaches beyond RAM\n", p.address, p.count);
                return 2;
            }
        }
    }
    m.board.trace_io = o.trace_io;
    m.board.sh7750.dmac.enabled = true;  // as the engine does before it runs the machine
    if (o.midi_in) m.board.sh7750.serial_rx_push(1, *o.midi_in);
    if (o.uart_in && !o.uart_in->empty()) {
        m.board.uart.input.assign(o.uart_in->begin(), o.uart_in->end());
        m.board.uart.input_countdown = m.board.uart.character_cycles();
    }
    for (uint8_t n : o.taps) m.tap_switch(machine::panel::Switch(n));
    m.idle_skip = o.idle_skip;
    m.set_block_timing(o.block_timing);
    // Before the compiler, so that the hook addresses become its stops.
    if (o.hd_gfx) m.hd_recorder.emplace();
    if (o.jit || o.jit_async) {
        kwo::Status ok = m.enable_jit();
        if (ok && o.jit_async) ok = m.set_jit_async(true);
        if (!ok) {
            std::fprintf(stderr, "machine-run: %s\n", ok.error().display().c_str());
            return 1;
        }
    }
    m.board.audio_enabled = !o.no_audio;
    if (o.wav) m.board.dsp.capture_pairs_limit = UINT64_MAX;
    for (const TimedMidi& t : o.midi_at) {
        m.run_cycles(t.cycle);
        m.board.sh7750.serial_rx_push(1, t.bytes);
    }
    m.run_cycles(o.cycles);
    uint64_t interrupts = 0;
    for (const auto& [code, n] : m.board.interrupt_acks) interrupts += n;
    std::printf("cycles %llu\n", (unsigned long long)m.cycles);
    std::printf("instructions %llu\n", (unsigned long long)m.instructions);
    std::printf("interrupts %llu\n", (unsigned long long)interrupts);
    for (const Peek& p : o.peeks) {
        std::printf("peek %08x", p.address);
        for (uint64_t i = 0; i < p.count; ++i)
            std::printf(" %08x", *m.board.ram_value(uint32_t(p.address + 4 * i), 4));
        std::printf("\n");
    }
    print_log("sci-tx", m.board.sh7750.sci_tx_log, o.midi_in.has_value() || !o.midi_at.empty());
    print_log("scif-tx", m.board.sh7750.scif_tx_log, !o.taps.empty());
    print_log("uart-tx", m.board.uart.output, o.uart_in.has_value());
    for (const Pixel& p : o.pixels)
        std::printf("pixel %u,%u %06x\n", p.x, p.y, m.board.video.colour_at(p.y * SCREEN_WIDTH + p.x));
    if (o.wav) {
        const auto& pairs = m.board.dsp.capture_pairs;
        if (auto ok = machine::wav::write_float_wav(*o.wav, pairs.data(), pairs.size()); !ok) {
            std::fprintf(stderr, "machine-run: %s\n", ok.error().display().c_str());
            return 1;
        }
        std::printf("wav %zu\n", m.board.dsp.capture_pairs.size());
    }
    if (o.payload_crc) {
        std::vector<uint8_t> payload;
        m.payload_into(payload);
        // zlib's crc32 takes a length of 32 bits: the payload goes in pieces.
        uLong crc = crc32(0, Z_NULL, 0);
        for (size_t done = 0; done < payload.size();) {
            const size_t n = std::min<size_t>(payload.size() - done, 1u << 30);
            crc = crc32(crc, payload.data() + done, uInt(n));
            done += n;
        }
        std::printf("payload-crc32 %08lx\n", (unsigned long)crc);
    }
    if (m.jit) {
        const sh4_jit::Jit& j = *m.jit;
        std::printf("jit-block-runs %llu\n", (unsigned long long)j.block_runs);
        std::printf("jit-block-steps %llu\n", (unsigned long long)j.block_steps);
        std::printf("jit-blocks-compiled %llu\n", (unsigned long long)j.blocks_compiled);
        std::printf("jit-regions-formed %llu\n", (unsigned long long)j.regions_formed);
        std::printf("jit-interpreted-units %llu\n", (unsigned long long)j.interpreted_units);
        std::printf("jit-blocks-failed %llu\n", (unsigned long long)j.blocks_failed);
        if (o.jit_async) {
            std::printf("jit-async-submitted %llu\n", (unsigned long long)j.async_submitted);
            std::printf("jit-async-installed %llu\n", (unsigned long long)j.async_installed);
            std::printf("jit-async-stale %llu\n", (unsigned long long)j.async_stale);
            std::printf("jit-pending-hits %llu\n", (unsigned long long)j.pending_hits);
        }
    }
    if (m.hd_recorder) {
        const machine::hd_gfx::HdDrawRecorder& r = *m.hd_recorder;
        std::printf("hd frames=%llu pushed=%llu full_clears=%llu\n", (unsigned long long)r.frame_hooks,
                    (unsigned long long)r.pushed, (unsigned long long)r.full_clears);
        for (const machine::hd_gfx::DrawCmd& c : r.committed)
            std::printf("hd-cmd committed %s\n", machine::hd_gfx::describe(c).c_str());
        for (const machine::hd_gfx::DrawCmd& c : r.current)
            std::printf("hd-cmd current %s\n", machine::hd_gfx::describe(c).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "machine-run: %s\n%s\n", options.error().display().c_str(), USAGE);
        return 2;
    }
    return run(*options);
}
