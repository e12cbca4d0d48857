#pragma once
// The schedule probe: runs one frame clock by clock while recording every
// access of either core to a shared resource, then tells whether running
// core 1's whole frame before core 0's would have given the same result.
//
// Shared resources: 0..511 GRAM words, 512..519 coefficient registers,
// 520 the external-RAM offset register vo, 521 the mailbox.
#include <vector>

#include "zoa-native/zoa.h"

namespace zoa {

inline constexpr u32 SHARED_RESOURCES = 522;
inline constexpr u16 RESOURCE_VO = 520;
inline constexpr u16 RESOURCE_MBOX = 521;

// The register that coefficient index i (bits 5..7 of a slot's coefficient) reads.
constexpr u16 coefficientResource(u32 index) {
    return static_cast<u16>(index == 6 ? RESOURCE_VO : (index == 7 ? 517 : 512 + index));
}

template <int N>
class ScheduleProbe {
  public:
    struct Access {
        u32 key = 0;  // 8 * clock + position: 0/1 MUL write of core 0/1, 3/4 slot of core 0/1
        u16 resource = 0;
        u8 core = 0;
        u8 write = 0;
        bool operator==(const Access&) const = default;
    };
    static_assert(sizeof(Access) == 8);

    struct Trace {
        std::vector<Access> accesses;
        u32 publications = 0;
        u32 executions = 0;
        u32 mismatches = 0;
    };

    struct Verdict {
        bool holds = true;
        bool finalState = false;
        u32 key = 0;
        u16 resource = 0;
        u8 core = 0;
        bool operator==(const Verdict&) const = default;
    };

    static void frame(Interpreter<N>& interpreter, u32 clocks, Trace& trace);
    static void record(const Interpreter<N>& interpreter, u32 clock, const bool steps[2], Trace& trace,
                       u32 executed[2]);
    static void coefRead(Trace& trace, u32 key, u8 core, u32 index);
    static Verdict equivalent(const Trace& trace);
};

}  // namespace zoa
