#pragma once
// Chips made through the flat interface, and a scoped ZOA_NATIVE_GATE.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "zoa-native/chip.h"

namespace zoa_native::test {

struct Destroy {
    void operator()(ChipBase* chip) const { zoa_native_destroy(chip); }
};
using ChipPtr = std::unique_ptr<ChipBase, Destroy>;

// Sets (or, with nullopt, removes) ZOA_NATIVE_GATE until destroyed.
class GateEnv {
  public:
    explicit GateEnv(std::optional<std::string> value) {
        if (const char* old = std::getenv("ZOA_NATIVE_GATE")) saved_ = old;
        if (value)
            setenv("ZOA_NATIVE_GATE", value->c_str(), 1);
        else
            unsetenv("ZOA_NATIVE_GATE");
    }
    ~GateEnv() {
        if (saved_)
            setenv("ZOA_NATIVE_GATE", saved_->c_str(), 1);
        else
            unsetenv("ZOA_NATIVE_GATE");
    }

  private:
    std::optional<std::string> saved_;
};

// A chip of width N with the gate on, compiles on this thread, the clock running.
template <int N = 17>
ChipPtr makeChip(std::optional<std::string> gate = std::nullopt, int enable = 1, int async = 0) {
    GateEnv env(std::move(gate));
    ChipPtr chip(zoa_native_create(N, enable, async));
    chip->setExternalClock(true);
    return chip;
}

template <int N = 17>
Chip<N>& chipOf(const ChipPtr& p) {
    return *static_cast<Chip<N>*>(p.get());
}

inline u64 interpretedFrames(const ChipPtr& p) {
    u64 s[5];
    p->stats(s);
    return s[0];
}

}  // namespace zoa_native::test
