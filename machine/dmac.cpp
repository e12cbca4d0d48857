/*
 * Decodes accesses to the DMA registers, queues channels that become ready and hands out transfer
 * descriptions. Whole jobs leave through take_job_except and the caller books their end; single
 * units go through unit_job and then finish_unit, which books them here.
 */
#include "machine/dmac.h"

#include <algorithm>

namespace machine {

using namespace dmac;

uint32_t Dmac::read(uint32_t address) const {
    if (address == DMAOR_ADDRESS) return dmaor;
    // An address below the base wraps to a large offset and reads as 0. 0xFFA0001C gives offset
    // 0x1C: channel 1, register 0xC, which is chcr.
    uint32_t offset = address - 0xFFA00000;
    if (offset >= 0x40 || (offset & 3)) return 0;
    const Channel& c = channels[offset >> 4];
    switch (offset & 0xC) {
        case 0x0:
            return c.sar;
        case 0x4:
            return c.dar;
        case 0x8:
            return c.dmatcr;
        default:
            return c.chcr;
    }
}

void Dmac::write(uint32_t address, uint32_t value) {
    if (address == DMAOR_ADDRESS) {
        dmaor = value & DMAOR_WRITABLE;
        // Setting DME can make channels ready that were set up earlier, so all four are checked,
        // lowest first.
        for (uint64_t n = 0; n < 4; ++n) arm_check(n);
        return;
    }
    uint32_t offset = address - 0xFFA00000;
    if (offset >= 0x40 || (offset & 3)) return;
    uint64_t n = offset >> 4;
    Channel& c = channels[n];
    switch (offset & 0xC) {
        case 0x0:
            c.sar = value;
            break;
        case 0x4:
            c.dar = value;
            break;
        case 0x8:
            c.dmatcr = value & 0xFFFFFF;
            arm_check(n);
            break;
        // Writing 0x3 over 0x1 stores 0x1, since TE survives just when it is set in both the old
        // and the written value.
        default:
            // TE can only be cleared by software.
            c.chcr = (value & ~CHCR_TE) | (value & c.chcr & CHCR_TE);
            arm_check(n);
            break;
    }
}

bool Dmac::unit_ready(uint64_t n) const {
    const Channel& c = channels[n];
    return enabled && (dmaor & DMAOR_DME) && (c.chcr & 3) == CHCR_DE && c.dmatcr != 0;
}

void Dmac::arm_check(uint64_t n) {
    if (!unit_ready(n)) return;
    if (std::find(armed.begin(), armed.end(), n) != armed.end()) return;
    armed.push_back(n);
}

std::optional<DmaJob> Dmac::take_job_except(uint8_t excluded) {
    if (armed.empty()) return std::nullopt;
    if (!(dmaor & DMAOR_DME)) {
        armed.clear();
        return std::nullopt;
    }
    while (!armed.empty()) {
        uint64_t n = armed.front();
        armed.pop_front();
        // An excluded channel loses its place in the queue too. The registers are tested again
        // below because they may have changed since arming.
        if (n > 3 || (excluded >> n) & 1) continue;
        const Channel& c = channels[n];
        if (c.dmatcr == 0 || (c.chcr & 3) != CHCR_DE) continue;
        channel_stats[n].starts += 1;
        channel_stats[n].last_regs = c;
        return DmaJob{
            n, c.sar, c.dar, c.dmatcr, unit_bytes(c.chcr), source_mode(c.chcr), destination_mode(c.chcr)};
    }
    return std::nullopt;
}

DmaJob Dmac::unit_job(uint64_t n) const {
    const Channel& c = channels[n];
    return DmaJob{n, c.sar, c.dar, 1, unit_bytes(c.chcr), source_mode(c.chcr), destination_mode(c.chcr)};
}

void Dmac::finish_unit(const DmaJob& job) {
    uint64_t n = job.channel & 3;
    Channel& c = channels[n];
    Channel before = c;
    uint32_t u = job.unit_bytes;
    c.sar = step_address(c.sar, job.source_mode, u);
    c.dar = step_address(c.dar, job.destination_mode, u);
    c.dmatcr = c.dmatcr == 0 ? 0 : c.dmatcr - 1;
    ChannelStats& s = channel_stats[n];
    s.starts += 1;
    s.bytes += u;
    s.last_regs = before;
    // The count before the unit decides: 1 goes to 0 and sets TE at once, without end_delay.
    if (before.dmatcr <= 1) {
        c.chcr |= CHCR_TE;
        s.ends += 1;
    }
}

}  // namespace machine
