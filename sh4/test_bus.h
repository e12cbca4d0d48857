#pragma once
// Two small buses for tests and tools: flat RAM, and a recorder that notes
// every access it forwards. Both satisfy sh4::Bus.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sh4/cpu.h"

namespace sh4 {

// Flat little-endian RAM of a power-of-two size; every address is masked into it.
class RamBus {
  public:
    explicit RamBus(uint32_t size = 1u << 20) : mem_(size), mask_(size - 1) {}

    uint8_t read8(uint32_t a) { return mem_[a & mask_]; }
    uint16_t read16(uint32_t a) { return load<uint16_t>(a); }
    uint32_t read32(uint32_t a) { return load<uint32_t>(a); }
    void write8(uint32_t a, uint8_t v) { mem_[a & mask_] = v; }
    void write16(uint32_t a, uint16_t v) { store(a, v); }
    void write32(uint32_t a, uint32_t v) { store(a, v); }
    void acknowledge_interrupt(uint32_t code) { acknowledged.push_back(code); }
    void mark_code_page(uint32_t) {}
    bool is_plain_memory(uint32_t, bool) { return true; }

    // Stores opcode words from a (physical) address on.
    void put_code(uint32_t a, std::initializer_list<uint16_t> words) {
        for (uint16_t w : words) {
            write16(a, w);
            a += 2;
        }
    }
    uint8_t* data() { return mem_.data(); }
    uint32_t size() const { return mask_ + 1; }

    std::vector<uint32_t> acknowledged;

  private:
    template <class T>
    T load(uint32_t a) {
        T v;
        std::memcpy(&v, &mem_[a & mask_ & ~uint32_t{sizeof(T) - 1}], sizeof(T));
        return v;
    }
    template <class T>
    void store(uint32_t a, T v) {
        std::memcpy(&mem_[a & mask_ & ~uint32_t{sizeof(T) - 1}], &v, sizeof(T));
    }
    std::vector<uint8_t> mem_;
    uint32_t mask_;
};

// Forwards to a RamBus and records every access with the address the core passed.
class RecordingBus {
  public:
    struct Access {
        bool write;
        uint8_t width;  // bytes
        uint32_t address;
        uint32_t value;
        bool operator==(const Access&) const = default;
    };

    explicit RecordingBus(uint32_t size = 1u << 20) : ram(size) {}

    uint8_t read8(uint32_t a) { return note(false, 1, a, ram.read8(a)); }
    uint16_t read16(uint32_t a) { return note(false, 2, a, ram.read16(a)); }
    uint32_t read32(uint32_t a) { return note(false, 4, a, ram.read32(a)); }
    void write8(uint32_t a, uint8_t v) { note(true, 1, a, v), ram.write8(a, v); }
    void write16(uint32_t a, uint16_t v) { note(true, 2, a, v), ram.write16(a, v); }
    void write32(uint32_t a, uint32_t v) { note(true, 4, a, v), ram.write32(a, v); }
    void acknowledge_interrupt(uint32_t code) { ram.acknowledge_interrupt(code); }
    void mark_code_page(uint32_t) {}
    bool is_plain_memory(uint32_t, bool) { return false; }

    RamBus ram;
    std::vector<Access> log;

  private:
    template <class T>
    T note(bool write, uint8_t width, uint32_t a, T v) {
        log.push_back({write, width, a, v});
        return v;
    }
};

static_assert(Bus<RamBus>);
static_assert(Bus<RecordingBus>);

// One step of the callers' protocol: runs the instruction at cpu.pc (and its
// delay slot), moves PC and enters any exception. Returns the exception
// entered, if any, so tests can see it.
template <Bus B>
std::optional<Exception> step(Cpu& cpu, B& bus) {
    const uint32_t pc = cpu.pc;
    const Outcome r = cpu.exec_one(bus, pc, false);
    if (!r) {
        cpu.raise(r.error(), pc, false, 0);
        return r.error();
    }
    switch (r->kind) {
        case Flow::Kind::Next:
            cpu.pc = pc + 2;
            break;
        case Flow::Kind::Branch:
            cpu.pc = r->target;
            break;
        case Flow::Kind::Delayed: {
            const Outcome slot = cpu.exec_one(bus, pc + 2, true);
            if (!slot) {
                cpu.raise(slot.error(), pc + 2, true, pc);
                return slot.error();
            }
            cpu.pc = r->target;
            break;
        }
    }
    return std::nullopt;
}

}  // namespace sh4
