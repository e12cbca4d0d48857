// What the driver's fuzz targets share: reading their input, and the checks
// that end each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "windows/kernel/tools/sim_session.h"

namespace tvkd_fuzz {

// The fuzzer's bytes, taken from the front; zeros once they are used up.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t byte();
    uint32_t word();
    // Up to count bytes, fewer when the input ends first.
    std::string_view bytes(size_t count);
    bool empty() const { return at_ >= size_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Aborts, naming what went wrong, unless ok.
void check(bool ok, const char* what);

// Both copies of the settings have a BufSize in 0..7.
void check_settings();

// A host controller's reply that succeeded, against the buffer before it: a
// byte length within the reply's 2,048 name bytes, the first word untouched
// and nothing written past the name.
void check_host_controller_reply(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& before);

// The session's end: every unit unplugged, the driver unloaded, nothing left.
void finish(tvkd_sim::Session& session);

}  // namespace tvkd_fuzz
