// machine-run: boots a flash image on the emulated board, runs it for a number
// of cycles and prints what scripts need to check the result.
//
//   machine-run [--nq] [--cycles N] [--peek ADDR:COUNT]... [--trace-io] FLASH_IMAGE
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kwo/error.h"
#include "machine/machine.h"

namespace {

struct Peek {
    uint32_t address;
    uint32_t count;
};

struct Options {
    machine::Model model = machine::Model::Base;
    uint64_t cycles = 240000000;
    std::vector<Peek> peeks;
    bool trace_io = false;
    std::string image;
};

const char* const USAGE =
    "usage: machine-run [--nq] [--cycles N] [--peek ADDR:COUNT]... [--trace-io] FLASH_IMAGE";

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

kwo::Result<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> kwo::Result<std::string> {
            if (i + 1 >= argc) return kwo::fail("%s needs a value", name);
            return std::string(argv[++i]);
        };
        if (a == "--nq") {
            o.model = machine::Model::Nq;
        } else if (a == "--trace-io") {
            o.trace_io = true;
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
        } else if (a.starts_with("--")) {
            return kwo::fail("unknown option %s", a.c_str());
        } else if (o.image.empty()) {
            o.image = a;
        } else {
            return kwo::fail("more than one flash image given");
        }
    }
    if (o.image.empty()) return kwo::fail("no flash image given");
    return o;
}

kwo::Result<std::vector<uint8_t>> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return kwo::fail("cannot open %s: %s", path.c_str(), std::strerror(errno));
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return kwo::fail("cannot read %s", path.c_str());
    return bytes;
}

int run(const Options& o) {
    auto image = read_file(o.image);
    if (!image) {
        std::fprintf(stderr, "machine-run: %s\n", image.error().display().c_str());
        return 1;
    }
    if (auto ok = machine::Board::check_images(image->size(), o.model, std::nullopt); !ok) {
        std::fprintf(stderr, "machine-run: %s: %s\n", o.image.c_str(), ok.error().display().c_str());
        return 1;
    }
    machine::Machine m(std::move(*image), o.model, std::nullopt);
    for (const Peek& p : o.peeks) {
        for (uint64_t i = 0; i < p.count; ++i) {
            if (!m.board.ram_value(uint32_t(p.address + 4 * i), 4)) {
                std::fprintf(stderr, "machine-run: peek %08x:%u reaches beyond RAM\n", p.address, p.count);
                return 2;
            }
        }
    }
    m.board.trace_io = o.trace_io;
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
