#pragma once
// The compact record encoding of saved states, as far as the portable engine's
// saved form needs it: booleans, raw bytes, variable-length unsigned integers,
// zig-zag signed 32-bit integers and counted sequences. No self-description:
// a reader must know the exact field sequence.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace zoa_dsp::payload {

struct DecodeError {
    enum class Kind : uint8_t {
        EndOfData,      // a: further bytes needed
        IntegerWidth,   // a: field bits, b: announced bits (255: reserved marker), is_signed
        InvalidBool,    // a: the byte
        InvalidLength,  // a: count read; expectation
        InvalidValue,   // a: value read (a signed one as its 64-bit pattern, is_signed); expectation
    };
    Kind kind;
    uint64_t a = 0;
    uint64_t b = 0;
    bool is_signed = false;
    std::string expectation;

    std::string display() const;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Writes into a byte vector, or only counts the bytes when built without one.
class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : out_(&out) {}
    Writer() = default;  // size counter

    void boolean(bool v) { byte(v ? 1 : 0); }
    void u8(uint8_t v) { byte(v); }
    void varint(uint64_t v);
    void i32(int32_t v) { varint(zigzag(v)); }
    void count(uint64_t n) { varint(n); }
    uint64_t size() const { return size_; }

    static constexpr uint32_t zigzag(int32_t v) {
        return (static_cast<uint32_t>(v) << 1) ^ static_cast<uint32_t>(v >> 31);
    }

  private:
    void byte(uint8_t v) {
        if (out_) out_->push_back(v);
        ++size_;
    }
    std::vector<uint8_t>* out_ = nullptr;
    uint64_t size_ = 0;
};

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    Decoded<bool> boolean();
    Decoded<uint8_t> u8();
    Decoded<uint16_t> u16() { return unsigned_field<uint16_t>(16); }
    Decoded<uint32_t> u32() { return unsigned_field<uint32_t>(32); }
    Decoded<uint64_t> u64() { return unsigned_field<uint64_t>(64); }
    Decoded<int32_t> i32();
    Decoded<uint64_t> count() { return u64(); }
    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }

    static constexpr int32_t unzigzag(uint32_t u) { return static_cast<int32_t>((u >> 1) ^ (0u - (u & 1))); }

  private:
    Decoded<uint64_t> varint(uint32_t width, bool is_signed);
    template <class T>
    Decoded<T> unsigned_field(uint32_t width) {
        auto v = varint(width, false);
        if (!v) return std::unexpected(v.error());
        return static_cast<T>(*v);
    }
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

}  // namespace zoa_dsp::payload
