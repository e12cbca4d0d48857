#pragma once
// The owning handle of one native ZOA chip, as the board's DSP device holds it.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "zoa-native/zoa_native.h"

namespace zoa_native {

class Error {
  public:
    enum class Kind : u8 { UnsupportedEram, BadImage };

    static Error unsupportedEram(i32 bits) { return Error(Kind::UnsupportedEram, bits); }
    static Error badImage(i32 code) { return Error(Kind::BadImage, code); }

    Kind kind() const { return kind_; }
    i32 value() const { return value_; }
    // "UnsupportedEram(16)", "BadImage(4)".
    std::string debug() const;
    bool operator==(const Error&) const = default;

  private:
    Error(Kind kind, i32 value) : kind_(kind), value_(value) {}
    Kind kind_;
    i32 value_;
};

// One logged DINT change: clock position, previous state, new state.
using DintEdge = std::tuple<u32, u8, u8>;

class NativeZoa {
  public:
    // bits: external-RAM address bits (0, 17, 18, 19); enable: the fast-path gate;
    // async: compile on a worker thread (0: on the caller's thread).
    static std::expected<NativeZoa, Error> create(int bits, int enable, int async);

    NativeZoa(NativeZoa&& other) noexcept;
    NativeZoa& operator=(NativeZoa&& other) noexcept;
    NativeZoa(const NativeZoa&) = delete;
    NativeZoa& operator=(const NativeZoa&) = delete;
    ~NativeZoa();

    int eram_bits() const { return eramBits; }

    void host_write(u32 address, u8 value) { zoa_native_host_write(chip, address, value); }
    u8 host_read(u32 address) const { return zoa_native_host_read(chip, address); }
    void write_gram(i32 value, u8 slot) { zoa_native_write_gram(chip, value, slot); }
    i32 read_gram(u8 slot) const { return zoa_native_read_gram(chip, slot); }
    void read_gram_run(u8 first, u8 step, u32 n, i32* out) const {
        zoa_native_read_gram_run(chip, first, step, n, out);
    }
    void write_gram_run(const i32* values, u8 first, u8 step, u32 n) {
        zoa_native_write_gram_run(chip, values, first, step, n);
    }
    void run_program(u32 clocks) { zoa_native_run_program(chip, clocks); }
    void sync() { zoa_native_sync(chip); }
    void set_external_clock(bool on) { zoa_native_set_external_clock(chip, on ? 1 : 0); }
    // Interpreted frames, compiled-kernel frames, compile requests, compiles
    // with a kernel, compiles without one.
    std::array<u64, 5> statistics() const;
    // The logged DINT edges, oldest first; the log is left as it is.
    std::vector<DintEdge> dint_edges() const;
    // The logged edges, then the log emptied.
    std::vector<DintEdge> drain_dint_edges();
    std::vector<u8> export_image() const;
    std::expected<void, Error> import_image(std::span<const u8> bytes);
    std::string gate_report() const;

  private:
    NativeZoa(ChipBase* c, int bits) : chip(c), eramBits(bits) {}
    ChipBase* chip = nullptr;
    int eramBits = 0;
};

}  // namespace zoa_native
