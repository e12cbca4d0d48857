/*
 * Sends each data access down one of two routes chosen by its address. External addresses go
 * straight to the bus with their top three bits cleared; the rest take the slow path, which tries
 * the on-chip registers first and falls back to the bus. The 16- and 32-bit entry points refuse
 * misaligned addresses before any routing, so an access that faults touches neither memory nor
 * counters. The stack forms check alignment themselves and then share the routed 32-bit helpers.
 */
#pragma once
// Data access paths: alignment, the external / P4 split and the on-chip route.
#include "sh4/cpu.h"

namespace sh4::cpu {

// External memory (P0-P3 below the P4 alias): the bus at the physical address.
constexpr bool is_external(uint32_t a) { return a < 0xE0000000 && (a & 0x1FFFFFFF) < 0x1F000000; }
// The P4 address an access reaches once it is not external.
constexpr uint32_t p4_address(uint32_t a) { return a | 0xE0000000; }

template <Bus B, class T>
Read<T> Cpu::read_slow(B& bus, uint32_t a) {
    // Both spellings of an on-chip address merge here: 0x1F000010 and 0xFF000010 become
    // 0xFF000010.
    a = p4_address(a);
    const uint32_t w = a & ~3u;
    // Counted before the lookup, so a read inside the block counts even if internal_read has no
    // word for it.
    if (ccn_index(w).in_block) ++ccn_reads;
    if (const auto word = internal_read(w)) {
        // On-chip registers are read as whole words and narrowed in little-endian order: a byte at
        // offset 2 is bits 23-16.
        if constexpr (sizeof(T) == 1)
            return static_cast<T>(*word >> ((a & 3) * 8));
        else if constexpr (sizeof(T) == 2)
            return static_cast<T>(*word >> ((a & 2) * 8));
        else
            return *word;
    }
    // The bus gets the P4 address here, not the 29-bit physical one of the fast path.
    if constexpr (sizeof(T) == 1)
        return bus.read8(a);
    else if constexpr (sizeof(T) == 2)
        return bus.read16(a);
    else
        return bus.read32(a);
}

template <Bus B>
inline Read<uint8_t> Cpu::read8(B& bus, uint32_t a) {
    // The mask folds the mirrors together: 0x8C000010 and 0xAC000010 both reach 0x0C000010.
    if (is_external(a)) [[likely]]
        return bus.read8(a & 0x1FFFFFFF);
    return read_slow<B, uint8_t>(bus, a);
}

template <Bus B>
inline Read<uint16_t> Cpu::read16(B& bus, uint32_t a) {
    if (a & 1) [[unlikely]]
        return std::unexpected(Exception::read_error(a));
    if (is_external(a)) [[likely]]
        return bus.read16(a & 0x1FFFFFFF);
    return read_slow<B, uint16_t>(bus, a);
}

template <Bus B>
inline Read<uint32_t> Cpu::read32(B& bus, uint32_t a) {
    if (a & 3) [[unlikely]]
        return std::unexpected(Exception::read_error(a));
    return read32_routed(bus, a);
}

// A 32-bit read at an aligned address, through the address classes.
template <Bus B>
inline Read<uint32_t> Cpu::read32_routed(B& bus, uint32_t a) {
    // No alignment check here; callers must have made it.
    if (is_external(a)) [[likely]]
        return bus.read32(a & 0x1FFFFFFF);
    return read_slow<B, uint32_t>(bus, a);
}

template <Bus B, class T>
void Cpu::write_slow(B& bus, uint32_t a, T v) {
    a = p4_address(a);
    ++p4_writes;
    if constexpr (sizeof(T) == 4) {
        if (!internal_write(a, v)) bus.write32(a, v);
    } else {
        const uint32_t w = a & ~3u;
        const uint32_t shift = sizeof(T) == 1 ? (a & 3) * 8 : (a & 2) * 8;
        const uint32_t mask = sizeof(T) == 1 ? 0xFFu : 0xFFFFu;
        if (const auto old = internal_read(w)) {
            // A narrow write merges into the current word, since internal_write takes whole words:
            // a byte at offset 2 has shift 16 and replaces bits 23-16 only.
            internal_write(w, (*old & ~(mask << shift)) | (static_cast<uint32_t>(v) << shift));
        } else if constexpr (sizeof(T) == 1) {
            bus.write8(a, v);
        } else {
            bus.write16(a, v);
        }
    }
}

template <Bus B>
inline void Cpu::write8(B& bus, uint32_t a, uint8_t v) {
    if (is_external(a)) [[likely]]
        return bus.write8(a & 0x1FFFFFFF, v);
    write_slow<B, uint8_t>(bus, a, v);
}

template <Bus B>
inline Written Cpu::write16(B& bus, uint32_t a, uint16_t v) {
    if (a & 1) [[unlikely]]
        return std::unexpected(Exception::write_error(a));
    if (is_external(a)) [[likely]]
        bus.write16(a & 0x1FFFFFFF, v);
    else
        write_slow<B, uint16_t>(bus, a, v);
    return {};
}

template <Bus B>
inline Written Cpu::write32(B& bus, uint32_t a, uint32_t v) {
    if (a & 3) [[unlikely]]
        return std::unexpected(Exception::write_error(a));
    write32_routed(bus, a, v);
    return {};
}

template <Bus B>
inline void Cpu::write32_routed(B& bus, uint32_t a, uint32_t v) {
    if (is_external(a)) [[likely]]
        bus.write32(a & 0x1FFFFFFF, v);
    else
        write_slow<B, uint32_t>(bus, a, v);
}

template <Bus B>
inline Written Cpu::push32(B& bus, unsigned n, uint32_t v) {
    const uint32_t addr = r[n] - 4;
    // Subtracting 4 keeps the alignment, so testing r[n] also covers addr. The fault reports the
    // decremented address and leaves r[n] unchanged.
    if (r[n] & 3) [[unlikely]]
        return std::unexpected(Exception::write_error(addr));
    write32_routed(bus, addr, v);
    r[n] = addr;
    return {};
}

template <Bus B>
inline Read<uint32_t> Cpu::pop32(B& bus, unsigned n) {
    const uint32_t addr = r[n];
    if (addr & 3) [[unlikely]]
        return std::unexpected(Exception::read_error(addr));
    const uint32_t v = *read32_routed(bus, addr);
    r[n] = addr + 4;
    return v;
}

template <Bus B>
void Cpu::store_queue_flush(B& bus, uint32_t a) {
    // Addresses outside 0xE0000000-0xE3FFFFFF are ignored and not counted.
    if ((a & 0xFC000000) != 0xE0000000) return;
    // Bit 5 selects the queue and also stays in the target address. With a = 0xE2000060 and qacr1
    // = 0x10, queue 1 (sq[8] to sq[15]) goes to 0x12000060.
    const unsigned q = (a >> 5) & 1;
    ++p4_writes;
    const uint32_t qacr = q ? ccn.qacr1 : ccn.qacr0;
    // QACR bits 4-2 give physical bits 28-26; the burst is 32-byte aligned.
    const uint32_t base = ((qacr & 0x1C) << 24) | (a & 0x03FFFFE0);
    for (unsigned i = 0; i < 8; ++i) bus.write32(base + 4 * i, sq[q * 8 + i]);
}

}  // namespace sh4::cpu
