#pragma once
// What the three fuzz targets share: the machine their seeds are made from,
// the seeds written into an empty corpus folder, and the exercise that every
// machine a fuzzed input decodes to must survive without a fault.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/snapshot.h"

namespace fuzz {

using Bytes = std::vector<uint8_t>;
using machine::Machine;

// An NQ machine with a NAND disk, a little device state and a short run behind it.
inline std::unique_ptr<Machine> seed_machine() {
    Bytes flash(0x1000);
    for (size_t i = 0; i < flash.size(); i += 2) flash[i] = 0x09;  // NOP
    auto m = std::make_unique<Machine>(flash, machine::Model::Nq, Bytes(32 * machine::nand::PAGE_BYTES, 0xA5));
    m->board.trace_io = false;
    m->board.sh7750.dmac.enabled = true;
    m->board.irl_sources.push_back({13, 5442, 0});
    m->board.latch[0x14000000] = 3;
    m->board.write8(machine::NAND_LATCH, 0x06);
    m->board.write8(machine::NAND_DATA, 0x00);  // read command
    m->board.write8(machine::UART_BASE + 3, 0x80);
    m->board.write8(machine::VIDEO_BASE + 0x1FFE0 + 21, 7);
    m->board.dsp.push_input(0x100);
    m->tap_switch(machine::panel::Switch::S1);
    m->run_cycles(40'000);
    return m;
}

inline Bytes payload_of(const Machine& m) {
    Bytes out;
    m.payload_into(out);
    return out;
}

// Writes the seeds into the working corpus folder (the first argument not
// starting with '-'; the committed seeds follow it) when it is empty: the
// large ones that are made here rather than kept in the repository.
inline void write_seeds(int argc, char** argv, const std::vector<Bytes>& seeds) {
    std::string folder;
    for (int i = 1; i < argc && folder.empty(); ++i)
        if (argv[i][0] != '-') folder = argv[i];
    if (folder.empty()) return;
    std::filesystem::create_directories(folder);
    if (!std::filesystem::is_empty(folder)) return;
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream out(folder + "/seed" + std::to_string(i), std::ios::binary);
        out.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
    }
}

// A payload whose small records can be overwritten by fuzzed bytes. A patch
// is a 4-byte offset, a region byte (0: the records before the SDRAM's bytes,
// 1: those after the area-2 RAM, the DSP device included), then the bytes
// written there; `undo` puts the payload back as it was.
class Patchable {
  public:
    explicit Patchable(Bytes payload) : bytes(std::move(payload)) {
        // The SDRAM's count (marker 0xFC, then 67108864) stands right before its bytes.
        const uint8_t marker[] = {0xFC, 0x00, 0x00, 0x00, 0x04};
        auto at = std::search(bytes.begin(), bytes.end(), std::begin(marker), std::end(marker));
        head_ = size_t(at - bytes.begin()) + sizeof marker;
        tail_ = head_ + 2 * size_t(machine::SDRAM_SIZE) + sizeof marker;
    }
    bool patch(const uint8_t* data, size_t size) {
        if (size < 5) return false;
        const uint32_t selector = uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                                  uint32_t(data[3]) << 24;
        const bool tail = data[4] & 1;
        const size_t begin = tail ? tail_ : 0, end = tail ? bytes.size() : head_;
        offset_ = begin + selector % (end - begin);
        const size_t n = std::min(size - 5, bytes.size() - offset_);
        saved_.assign(bytes.begin() + ptrdiff_t(offset_), bytes.begin() + ptrdiff_t(offset_ + n));
        std::copy(data + 5, data + 5 + n, bytes.begin() + ptrdiff_t(offset_));
        return true;
    }
    void undo() { std::copy(saved_.begin(), saved_.end(), bytes.begin() + ptrdiff_t(offset_)); }
    static std::vector<Bytes> seeds() {
        std::vector<Bytes> out;
        for (uint8_t region : {0, 1})
            for (uint32_t offset : {0u, 40u, 300u, 1000u})
                out.push_back({uint8_t(offset), uint8_t(offset >> 8), 0, 0, region, 0xFB, 0x10, 0x02, 0x01});
        return out;
    }
    Bytes bytes;

  private:
    size_t head_ = 0, tail_ = 0, offset_ = 0;
    Bytes saved_;
};

// Seeds of a target that takes two forms of input: each raw input behind the
// byte 0, each payload patch behind the byte 1.
inline std::vector<Bytes> two_form_seeds(const std::vector<Bytes>& raw) {
    std::vector<Bytes> out;
    for (const Bytes& r : raw) {
        out.push_back({0});
        out.back().insert(out.back().end(), r.begin(), r.end());
    }
    for (Bytes s : Patchable::seeds()) {
        s.insert(s.begin(), 1);
        out.push_back(std::move(s));
    }
    return out;
}

// Touches every device of a decoded machine and runs it for a few audio frames.
inline void exercise(Machine& m) {
    machine::Board& b = m.board;
    for (uint32_t a = 0; a < 8; ++a) b.read8(machine::UART_BASE + a);
    for (uint8_t latch : {uint8_t(0x02), uint8_t(0x06), uint8_t(0x03)}) {
        b.write8(machine::NAND_LATCH, latch);
        b.read32(machine::NAND_DATA);
        b.write8(machine::NAND_DATA, 0x00);
    }
    b.read32(machine::VIDEO_BASE + 0x1FFE0 + 20);
    b.write8(machine::VIDEO_BASE + 0x1FFE0 + 23, 1);
    b.read32(machine::DSP_OUTPUT_WINDOW);
    b.read32(0xFFE8001C);
    m.tap_switch(machine::panel::Switch::S2);
    m.run_cycles(m.cycles + 12'000);
}

}  // namespace fuzz
