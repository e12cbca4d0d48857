#pragma once
// Emulated RAM: a byte buffer whose storage comes zeroed from the allocator,
// so building a board does not touch every page of its 64 or 128 MiB.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "kwo/huge_pages.h"

namespace machine {

using kwo::advise_huge_pages;

// The bytes of one emulated RAM. The storage comes zeroed from calloc, so a
// board of 64 or 128 MiB is built without touching a page and without a loop
// over its bytes (a vector with a custom allocator constructs element by
// element, which only an optimiser removes).
class RamBytes {
  public:
    RamBytes() = default;
    explicit RamBytes(size_t n) : size_(n) {
        if (n == 0) return;
        bytes_.reset(static_cast<uint8_t*>(std::calloc(n, 1)));
        if (!bytes_) throw std::bad_alloc();
        if (n >= (size_t(8) << 20)) advise_huge_pages(bytes_.get(), n);
    }
    RamBytes(const RamBytes& o) : RamBytes(o.size_) {
        if (size_) std::memcpy(bytes_.get(), o.bytes_.get(), size_);
    }
    RamBytes(RamBytes&& o) noexcept : bytes_(std::move(o.bytes_)), size_(std::exchange(o.size_, 0)) {}
    RamBytes& operator=(const RamBytes& o) {
        if (this != &o) *this = RamBytes(o);
        return *this;
    }
    RamBytes& operator=(RamBytes&& o) noexcept {
        bytes_ = std::move(o.bytes_);
        size_ = std::exchange(o.size_, 0);
        return *this;
    }

    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    uint8_t* begin() { return data(); }
    uint8_t* end() { return data() + size_; }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size_; }
    uint8_t& operator[](size_t i) { return bytes_[i]; }
    const uint8_t& operator[](size_t i) const { return bytes_[i]; }
    bool operator==(const RamBytes& o) const {
        return size_ == o.size_ && (size_ == 0 || std::memcmp(data(), o.data(), size_) == 0);
    }

  private:
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<uint8_t[], Free> bytes_;
    size_t size_ = 0;
};

}  // namespace machine
