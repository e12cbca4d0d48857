#pragma once
// The SH7750's four-channel DMA controller. It keeps the channel registers,
// queues armed channels and books completed transfers; the board moves the data.
#include <array>
#include <cstdint>
#include <deque>
#include <optional>

#include "kwo/record.h"

namespace machine {

namespace dmac {

struct Channel {
    uint32_t sar = 0;
    uint32_t dar = 0;
    uint32_t dmatcr = 0;
    uint32_t chcr = 0;
    bool operator==(const Channel&) const = default;
};

struct ChannelStats {
    uint64_t starts = 0;
    uint64_t ends = 0;
    uint64_t bytes = 0;
    Channel last_regs;
    bool operator==(const ChannelStats&) const = default;
};

template <class V>
void fields(V& v, Channel& c) {
    v(c.sar, c.dar, c.dmatcr, c.chcr);
}

template <class V>
void fields(V& v, ChannelStats& s) {
    v(s.starts, s.ends, s.bytes, s.last_regs);
}

inline constexpr uint32_t CHCR_DE = 0x1;
inline constexpr uint32_t CHCR_TE = 0x2;
inline constexpr uint32_t CHCR_IE = 0x4;
inline constexpr uint32_t DMAOR_DME = 0x1;
inline constexpr uint32_t DMAOR_WRITABLE = 0x8307;
inline constexpr uint32_t DMAOR_ADDRESS = 0xFFA00040;

// Unit size in bytes for CHCR.TS.
constexpr uint32_t unit_bytes(uint32_t chcr) {
    switch ((chcr >> 4) & 7) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 3:
            return 4;
        case 4:
            return 32;
        default:
            return 8;
    }
}
constexpr uint8_t source_mode(uint32_t chcr) { return (chcr >> 12) & 3; }
constexpr uint8_t destination_mode(uint32_t chcr) { return (chcr >> 14) & 3; }
constexpr uint32_t resource_select(uint32_t chcr) { return (chcr >> 8) & 0xF; }
// An address stepped by `amount` in an address mode: 1 up, 2 down, 0 and 3 fixed.
constexpr uint32_t step_address(uint32_t address, uint8_t mode, uint32_t amount) {
    if (mode == 1) return address + amount;
    if (mode == 2) return address - amount;
    return address;
}

}  // namespace dmac

// One transfer description.
struct DmaJob {
    uint64_t channel = 0;
    uint32_t source = 0;
    uint32_t destination = 0;
    uint32_t count = 0;
    uint32_t unit_bytes = 0;
    uint8_t source_mode = 0;
    uint8_t destination_mode = 0;
};

class Dmac {
  public:
    bool enabled = false;
    std::array<dmac::Channel, 4> channels{};
    uint32_t dmaor = 0;
    uint64_t end_delay = 0;
    std::array<dmac::ChannelStats, 4> channel_stats{};
    std::deque<uint64_t> armed;
    std::array<std::optional<uint64_t>, 4> countdowns{};

    bool operator==(const Dmac&) const = default;

    uint32_t read(uint32_t address) const;
    void write(uint32_t address, uint32_t value);
    void arm_check(uint64_t channel);
    // The next armed job, skipping channels whose bit is set in `excluded`.
    std::optional<DmaJob> take_job_except(uint8_t excluded);
    void finish_unit(const DmaJob& job);
    // A job of one unit from the channel's live registers.
    DmaJob unit_job(uint64_t channel) const;
    // The channel may move a unit now (enabled, DME, DE set, TE clear, count left).
    bool unit_ready(uint64_t channel) const;
};

// Channel numbers index the registers and the statistics, and a channel stands in
// the queue at most once; a count wider than DMATCR's 24 bits would overflow the
// byte total of a whole job.
template <class V>
void fields(V& v, Dmac& d) {
    v(d.enabled, d.channels);
    if constexpr (!V::writing) {
        for (const dmac::Channel& c : d.channels)
            v.check(c.dmatcr <= 0xFFFFFF, c.dmatcr, "a DMA transfer count of at most 24 bits");
    }
    v(d.dmaor, d.end_delay, d.channel_stats, d.armed);
    if constexpr (!V::writing) {
        unsigned seen = 0;
        for (uint64_t n : d.armed) {
            v.check(n < 4, n, "armed DMA channel numbers below 4");
            if (n >= 4) break;
            v.check(!((seen >> n) & 1), n, "each DMA channel armed at most once");
            seen |= 1u << n;
        }
    }
    v(d.countdowns);
}

}  // namespace machine
