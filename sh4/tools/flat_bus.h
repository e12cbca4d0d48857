#pragma once
// A flat-RAM bus covering the whole 29-bit physical space, for running Linux
// user programs. The core only passes physical addresses below 0x20000000 or
// on-chip addresses (0xE0000000 and above) that it did not take itself; a user
// program has no business there, so such an access is remembered as a fault
// (reads give 0, writes are dropped) and the runner stops on it.
#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "sh4/cpu.h"

namespace sh4::tools {

class FlatBus {
  public:
    static constexpr uint32_t SIZE = 0x20000000;  // all 29 physical address bits

    FlatBus() {
        void* p =
            mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        mem_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~FlatBus() {
        if (mem_ != nullptr) munmap(mem_, SIZE);
    }
    FlatBus(const FlatBus&) = delete;
    FlatBus& operator=(const FlatBus&) = delete;

    // False when the address space could not be reserved.
    bool ok() const { return mem_ != nullptr; }

    uint8_t read8(uint32_t a) { return load<uint8_t>(a); }
    uint16_t read16(uint32_t a) { return load<uint16_t>(a); }
    uint32_t read32(uint32_t a) { return load<uint32_t>(a); }
    void write8(uint32_t a, uint8_t v) { store(a, v); }
    void write16(uint32_t a, uint16_t v) { store(a, v); }
    void write32(uint32_t a, uint32_t v) { store(a, v); }
    void acknowledge_interrupt(uint32_t) {}
    void mark_code_page(uint32_t) {}
    bool is_plain_memory(uint32_t a, bool) { return a < SIZE; }

    // Direct access for the loader and the system calls; physical addresses.
    uint8_t* data() { return mem_; }

    // The first access outside RAM since the last clear, if any.
    bool faulted() const { return faulted_; }
    uint32_t fault_address() const { return fault_address_; }
    bool fault_was_write() const { return fault_write_; }
    void clear_fault() { faulted_ = false; }

  private:
    template <class T>
    T load(uint32_t a) {
        if (a < SIZE) [[likely]] {
            T v;
            std::memcpy(&v, mem_ + a, sizeof(T));
            return v;
        }
        note_fault(a, false);
        return 0;
    }
    template <class T>
    void store(uint32_t a, T v) {
        if (a < SIZE) [[likely]] {
            std::memcpy(mem_ + a, &v, sizeof(T));
            return;
        }
        note_fault(a, true);
    }
    void note_fault(uint32_t a, bool write) {
        if (faulted_) return;
        faulted_ = true;
        fault_address_ = a;
        fault_write_ = write;
    }

    uint8_t* mem_ = nullptr;
    bool faulted_ = false;
    bool fault_write_ = false;
    uint32_t fault_address_ = 0;
};

static_assert(Bus<FlatBus>);

}  // namespace sh4::tools
