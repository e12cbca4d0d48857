#pragma once
// The engine-neutral ZOA state image: fixed-width little-endian fields, the
// same layout for either engine, followed by the logged DINT edges.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "zoa-dsp/runtime.h"

namespace zoa_dsp::image {

inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kCoreBlockBytes = 2122;
inline constexpr size_t kEramBlockBytes = 100;
// Fixed part of an image; each logged DINT edge adds 4 bytes.
inline constexpr size_t kFixedBytes = 3'160'407;
inline constexpr size_t kEdgeCountOffset = kFixedBytes - 4;

struct ImageError {
    enum class Kind : uint8_t {
        Truncated,  // value: offset of the field that does not fit
        Version,    // value: the version word
        EramSize,   // value: the external-RAM address bits
        Trailing,   // value: bytes left after the last edge
        Range,      // value: offset of a field whose value the engine cannot hold
    };
    Kind kind;
    uint64_t value;

    std::string display() const;
    bool operator==(const ImageError&) const = default;
};

class Out {
  public:
    explicit Out(size_t capacity) { bytes_.reserve(capacity); }
    void u8(uint8_t v) { bytes_.push_back(v); }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void flag(bool v) { bytes_.push_back(v ? 1 : 0); }
    void bytes(std::span<const uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    // A run of 16- or 32-bit words, each little-endian, appended in one step.
    template <class T>
    requires(sizeof(T) == 2 || sizeof(T) == 4) void words(std::span<const T> values) {
        const size_t at = bytes_.size();
        bytes_.resize(at + values.size() * sizeof(T));
        uint8_t* p = bytes_.data() + at;
        for (T v : values) {
            const auto u = static_cast<std::make_unsigned_t<T>>(v);
            p[0] = static_cast<uint8_t>(u);
            p[1] = static_cast<uint8_t>(u >> 8);
            if constexpr (sizeof(T) == 4) {
                p[2] = static_cast<uint8_t>(u >> 16);
                p[3] = static_cast<uint8_t>(u >> 24);
            }
            p += sizeof(T);
        }
    }
    size_t size() const { return bytes_.size(); }
    std::vector<uint8_t> take() { return std::move(bytes_); }

  private:
    void put(uint64_t v, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    std::vector<uint8_t> bytes_;
};

class In {
  public:
    explicit In(std::span<const uint8_t> b) : bytes_(b) {}
    std::expected<uint8_t, ImageError> u8() { return get<uint8_t>(1); }
    std::expected<uint16_t, ImageError> u16() { return get<uint16_t>(2); }
    std::expected<uint32_t, ImageError> u32() { return get<uint32_t>(4); }
    std::expected<uint64_t, ImageError> u64() { return get<uint64_t>(8); }
    std::expected<int32_t, ImageError> i32() {
        auto v = u32();
        if (!v) return std::unexpected(v.error());
        return static_cast<int32_t>(*v);
    }
    std::expected<bool, ImageError> flag() {
        auto v = u8();
        if (!v) return std::unexpected(v.error());
        return *v != 0;
    }
    // A run of 16- or 32-bit little-endian words filling `out`; on a short image nothing is read.
    template <class T>
    requires(sizeof(T) == 2 || sizeof(T) == 4) std::expected<void, ImageError> words(std::span<T> out) {
        if (out.size() > remaining() / sizeof(T)) return std::unexpected(truncated_at_word(sizeof(T)));
        const uint8_t* p = bytes_.data() + pos_;
        for (T& v : out) {
            uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8;
            if constexpr (sizeof(T) == 4) u |= uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
            v = static_cast<T>(u);
            p += sizeof(T);
        }
        pos_ += out.size() * sizeof(T);
        return {};
    }
    // A raw run of n bytes
    std::expected<std::span<const uint8_t>, ImageError> block(size_t n) {
        if (n > remaining()) return std::unexpected(truncated());
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }

  private:
    ImageError truncated() const { return {ImageError::Kind::Truncated, pos_}; }
    // The offset of the first word of a run that does not fit whole.
    ImageError truncated_at_word(size_t width) const {
        return {ImageError::Kind::Truncated, pos_ + remaining() / width * width};
    }
    template <class T>
    std::expected<T, ImageError> get(size_t width) {
        if (width > remaining()) return std::unexpected(truncated());
        uint64_t v = 0;
        for (size_t i = 0; i < width; ++i) v |= uint64_t{bytes_[pos_ + i]} << (8 * i);
        pos_ += width;
        return static_cast<T>(v);
    }
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

}  // namespace zoa_dsp::image
