#pragma once
// The portable engine's view of the shared record encoding: a writer that
// appends to a byte vector or only counts, a reader over a byte slice, and the
// decode failure in the terms the engine reports. The encoding itself (the
// integer forms, booleans, counts) is the shared encoder's.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kwo/record.h"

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

    // The same failure as the shared reader reports it.
    static DecodeError from(const kwo::record::DecodeError& e);

    std::string display() const;
    bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// Writes into a byte vector, or only counts the bytes when built without one.
class Writer {
  public:
    explicit Writer(std::vector<uint8_t>& out) : w_(std::in_place_type<kwo::record::VecWriter>, out) {}
    Writer() : w_(std::in_place_type<kwo::record::Counter>) {}  // size counter

    // Runs f on the shared writer underneath (a visitor's direction is its `writing`).
    template <class F>
    void with(F&& f) {
        std::visit(f, w_);
    }
    void boolean(bool v) { with([&](auto& w) { w.boolean(v); }); }
    void u8(uint8_t v) { with([&](auto& w) { w.u8(v); }); }
    void varint(uint64_t v) { with([&](auto& w) { w.varint(v); }); }
    void i32(int32_t v) { with([&](auto& w) { w.i32(v); }); }
    void count(uint64_t n) { with([&](auto& w) { w.count(n); }); }
    uint64_t size() const {
        return std::visit([](const auto& w) { return w.written(); }, w_);
    }

    static constexpr uint32_t zigzag(int32_t v) { return kwo::record::zigzag(v); }

  private:
    std::variant<kwo::record::VecWriter, kwo::record::Counter> w_;
};

class Reader {
  public:
    explicit Reader(std::span<const uint8_t> bytes) : r_(bytes) {}

    Decoded<bool> boolean() { return read<bool>([](auto& r, bool& v) { r.boolean(v); }); }
    Decoded<uint8_t> u8() { return read<uint8_t>([](auto& r, uint8_t& v) { r.u8(v); }); }
    Decoded<uint16_t> u16() { return read<uint16_t>([](auto& r, uint16_t& v) { r.u16(v); }); }
    Decoded<uint32_t> u32() { return read<uint32_t>([](auto& r, uint32_t& v) { r.u32(v); }); }
    Decoded<uint64_t> u64() { return read<uint64_t>([](auto& r, uint64_t& v) { r.u64(v); }); }
    Decoded<int32_t> i32() { return read<int32_t>([](auto& r, int32_t& v) { r.i32(v); }); }
    Decoded<uint64_t> count() { return u64(); }
    size_t position() const { return r_.position(); }
    size_t remaining() const { return r_.remaining(); }

    // The shared reader underneath, for record visitors; its first failure is
    // what `status` reports.
    kwo::record::SliceReader& shared() { return r_; }
    std::expected<void, DecodeError> status() const {
        if (r_.ok()) return {};
        return std::unexpected(DecodeError::from(*r_.error()));
    }

    static constexpr int32_t unzigzag(uint32_t u) { return kwo::record::unzigzag(u); }

  private:
    template <class T, class F>
    Decoded<T> read(F f) {
        T v{};
        f(r_, v);
        if (auto s = status(); !s) return std::unexpected(s.error());
        return v;
    }
    kwo::record::SliceReader r_;
};

}  // namespace zoa_dsp::payload
