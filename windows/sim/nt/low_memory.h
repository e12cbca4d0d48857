// Memory below 4 GiB for tests: what the 98/ME multimedia path hands the kernel
// by 32-bit flat address (a DirectSound sound buffer, the wave rings) must
// lie where such an address reaches in the 64-bit Linux build too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace winsim {

// Bytes below 4 GiB, each with its 32-bit flat address.
class FlatBytes {
  public:
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    // The flat address of a byte of the area.
    uint32_t address(size_t offset = 0) const {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data_) + offset);
    }

  protected:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

class LowMemory : public FlatBytes {
  public:
    // A zero-filled area of at least the given size (whole pages) below 4 GiB;
    // ends the process with a message when the system has no room there.
    explicit LowMemory(size_t bytes);
    ~LowMemory();
    LowMemory(const LowMemory&) = delete;
    LowMemory& operator=(const LowMemory&) = delete;
};

// Memory of a simulated process below 4 GiB: exactly the given bytes (at least
// one), ending at a page end, with an inaccessible page right after it, so
// that a read or write past its end faults.
class GuardedArea : public FlatBytes {
  public:
    // Placed at *next when that room is free (then *next moves past the
    // area), so that a kernel's processes get the same addresses run after
    // run; anywhere below 4 GiB otherwise.
    explicit GuardedArea(size_t bytes, uintptr_t* next = nullptr);
    ~GuardedArea();
    GuardedArea(const GuardedArea&) = delete;
    GuardedArea& operator=(const GuardedArea&) = delete;
    // Whether [address, address + length) lies inside the area.
    bool holds(const void* address, size_t length) const {
        auto at = reinterpret_cast<uintptr_t>(address);
        auto start = reinterpret_cast<uintptr_t>(data_);
        return at >= start && at - start <= size_ && length <= size_ - (at - start);
    }

  private:
    void* mapping_ = nullptr;
    size_t mapped_ = 0;
};

}  // namespace winsim
