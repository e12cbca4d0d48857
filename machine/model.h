#pragma once
#include <cstdint>

namespace machine {

// The instrument's model: the same byte as the OS package's model.
enum class Model : uint8_t {
    Base = 0,
    Nq = 1,
};

}  // namespace machine
