/*
 * Advances a core's predicate bits and ring position, and moves external-RAM accesses through
 * their phases one clock at a time. EramRuntime::step collects an address over several calls, then
 * promotes it to a data phase while the next address may already be arriving;
 * tick_extended_transfer replaces the normal commit when mode60_or_sb is set. Both depend on the
 * flags and latency that update_mode derives, so it must run after mm, cmp or sb changes.
 */
#include "zoa-dsp/runtime.h"

#include "kwo/fatal.h"

namespace zoa_dsp::runtime {

template <class T>
T* ZeroBuffer<T>::allocate(size_t n) {
    // calloc supplies the zeroed contents, and its memory has to be released with std::free.
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) kwo::fatal("out of memory for the ZOA external RAM");
    return static_cast<T*>(p);
}

// allocate is defined here and not in the header, so each further element type needs its own line.
template class ZeroBuffer<int32_t>;
template class ZeroBuffer<uint16_t>;

// prR and prV form a delay line. A sign entered at bit 2 by one call moves to bit 1, then bit 0,
// and reaches cmpN on the third call after it. The shifts must come before the new bits are set,
// or these would arrive a call early.
void CoreRuntime::predicate_shift() {
    skP >>= 1;
    skN >>= 1;
    if (prR & 1) cmpN = prV & 1;
    prR >>= 1;
    prV >>= 1;
    if (cmpP) {
        // The clock after a comparison captures the sign of accumulator A.
        prR |= 4;
        if (acc_a.acc < 0) prV |= 4;
        // Bits 3 and 4 of skP reach bit 0 after three and four more calls, bits 5 to 8 of skN
        // after five to eight.
        skP |= 0x18;
        skN |= 0x1E0;
    }
}

void CoreRuntime::sync(bool step) {
    pc = 0;
    if (!step) return;
    // Steps back by one and wraps from 0 to 255. The ring is relocated while pos still holds the
    // old position.
    const uint32_t next = (pos - 1) & 0xFF;
    relocate_ring(iram, pos, next);
    pos = next;
}

void CoreRuntime::freeze() {
    if (pos & 0x08) return;
    // Lowers the high nibble by one modulo 16 and keeps the low one: 0x25 becomes 0x15, and 0x05
    // becomes 0xF5.
    const uint32_t next = ((pos + 240) & 0xF0) | (pos & 0x0F);
    relocate_ring(iram, pos, next);
    pos = next;
}

// Ring word w of position p lives at index w + 256 when w < p, else at w.
void relocate_ring(Ring& ring, uint32_t old_pos, uint32_t new_pos) {
    if (new_pos == old_pos) return;
    // One step back changes the place of a single word: from 5 to 4, word 4 moves from index 260
    // to 4. The wrap from 0 to 255 below instead moves words 0 to 254 up by 256, and word 255
    // stays.
    if (new_pos + 1 == old_pos) {
        ring[new_pos] = ring[new_pos + 256];
        return;
    }
    if (old_pos == 0 && new_pos == 255) {
        std::copy(ring.begin(), ring.begin() + 255, ring.begin() + 256);
        return;
    }
    std::array<int32_t, 256> words;
    for (uint32_t w = 0; w < 256; ++w) words[w] = ring[w < old_pos ? w + 256 : w];
    for (uint32_t w = 0; w < 256; ++w) ring[w < new_pos ? w + 256 : w] = words[w];
}

// The order of the latency tests matters: mm 0x60 gives 8 whatever sb is, and sb with mode20 must
// be caught before the general sb case gives 5. With mm at 0, cmp clears mode00 and so raises the
// latency from 4 to 5.
EramModes EramModes::of(uint8_t mm, bool cmp, bool sb) {
    EramModes m;
    m.mode20 = mm == 0x20 && !cmp;
    m.mode00 = mm == 0 && !cmp;
    m.mode60_or_sb = mm == 0x60 || sb;
    if (mm == 0x60)
        m.latency = 8;
    else if (sb && m.mode20)
        m.latency = 8;
    else if (sb || !m.mode00)
        m.latency = 5;
    else
        m.latency = 4;
    return m;
}

void EramRuntime::update_mode() {
    const EramModes m = EramModes::of(mm, cmp, sb);
    mode20 = m.mode20;
    mode00 = m.mode00;
    mode60_or_sb = m.mode60_or_sb;
    latency = m.latency;
}

// mode00 stores the whole word and ignores high. The other modes replace one half and keep the
// rest: 0xABCDEF written high without cmp sets 0xABC000 and leaves the low 12 bits. With cmp the
// companion is changed first and the word is expanded from it.
void EramRuntime::write_phase(uint32_t address, bool high, int32_t v) {
    const uint32_t i = address & kEramMask;
    if (mode00) {
        words[i] = sext24(static_cast<uint32_t>(v));
    } else if (cmp) {
        const uint16_t mask = high ? 0xFF00 : 0x00FF;
        companion[i] = static_cast<uint16_t>((companion_encode(v) & mask) | (companion[i] & ~mask));
        words[i] = companion_expand(companion[i]);
    } else {
        const uint32_t mask = high ? 0xFFF000 : 0x000FFF;
        words[i] = sext24((static_cast<uint32_t>(v) & mask) | (static_cast<uint32_t>(words[i]) & ~mask));
    }
}

namespace {

constexpr uint32_t merge(uint32_t source, uint32_t target, uint32_t mask) {
    return (source & mask) | (target & ~mask);
}

constexpr uint16_t with_low_byte(uint16_t v, uint16_t from) {
    return static_cast<uint16_t>((v & 0xFF00) | (from & 0x00FF));
}

constexpr uint16_t with_high_byte(uint16_t v, uint16_t from) {
    return static_cast<uint16_t>((from & 0xFF00) | (v & 0x00FF));
}

}  // namespace

// k counts clocks since the request of the access now in its data phase, and selects which slice
// moves. Slices change only rl and rp; the RAM itself is not written here. With enable false a
// slice is lost, but the access still ends on time.
void EramRuntime::tick_extended_transfer(uint64_t c, bool enable) {
    const uint32_t k = static_cast<uint32_t>(c) - static_cast<uint32_t>(csc);
    const bool write = (mc & 0x18) == 0x10;
    bool slice = false;
    uint32_t width = 0, offset = 0, end = 0;
    if (!sb) {
        // Nibble transfers
        const uint32_t p = k - (write ? 1 : 0) - 5;
        // Reads move nibbles at k = 5, 6, 8 and 9 to bit offsets 0, 4, 8 and 12; writes run one
        // clock later. For a smaller k, p wraps to a huge value and matches nothing.
        if (p == 0 || p == 1 || p == 3 || p == 4) {
            slice = true;
            width = 4;
            offset = p < 2 ? 4 * p : 4 * (p - 1);
        }
        end = 9 + (write ? 1 : 0);
    } else if (mode00) {
        slice = k == 6;
        width = 24;
        end = 6;
    } else {
        width = cmp ? 8 : 12;
        if (k == 6 || k == 10) {
            slice = true;
            offset = k == 6 ? 0 : width;
        }
        end = 10;
    }
    if (slice && enable) {
        const uint32_t mask = ((1u << width) - 1) << offset;
        if (write) {
            const uint32_t source = cmp ? companion_encode(wl) : static_cast<uint32_t>(wl);
            if (sb && (mode00 || mm == 0x60)) {
                // nothing moves
            } else if (cmp) {
                rp = static_cast<uint16_t>(merge(source, rp, mask));
                rl = companion_expand(rp);
            } else {
                rl = sext24(merge(source, static_cast<uint32_t>(rl), mask));
            }
        } else if (sb) {
            if (cmp) rl = companion_expand(rp);
        } else {
            const uint32_t i = ea & kEramMask;
            if (cmp) {
                rp = static_cast<uint16_t>(merge(companion[i], rp, mask));
                rl = companion_expand(rp);
            } else {
                rl = sext24(merge(companion_encode(words[i]), static_cast<uint32_t>(rl), mask));
            }
        }
    }
    if (k >= end) ac = false;
}

void EramRuntime::step(uint32_t t, bool core1_enabled, uint8_t e) {
    const bool ready = cyc >= ncc && core1_enabled && t < 755;
    const bool phase = t != 757;
    const uint64_t c0 = cyc;
    // With nothing in flight and no request, only the clock has to advance.
    if (e == 0 && !ac && !an && dc == 0) {
        cyc = c0 + 1;
        return;
    }
    cyc = c0 + 1;
    uint64_t n = c0 - csn;
    const bool request = (e & 0x18) != 0;

    // Address phase: a request starts it, the next four slots supply the pieces.
    if (request && ready && !an) {
        an = true;
        sn = false;
        mn = e;
        csn = c0;
        ncc = c0 + latency;
        ioan = 0;
        von = 0;
        // n was measured from the previous request; a stale 5 would promote the new address at
        // once.
        n = 0;
    } else {
        if (an && n >= 1 && n <= 4) {
            // Calls 1 to 4 after the request fill bits 0, 5, 10 and 15 upward, and von takes the
            // same bits from vo.
            const uint32_t shift = 5 * static_cast<uint32_t>(n - 1);
            ioan += static_cast<uint32_t>(e) << shift;
            von |= (static_cast<uint32_t>(vo >> 12)) & (0x1Fu << shift) & 0x3FFFF;
        }
        // The address phase is still busy, so this request waits in dc until the promotion on the
        // next call. ready can hold this early only if ncc was set with a latency of 4.
        if (request && an && n == 4 && ready) dc = e;
    }

    if (ac && mode60_or_sb) tick_extended_transfer(c0, phase);

    // Data phase commit
    if (!mode60_or_sb && ac) {
        const bool write = (mc & 0x18) == 0x10;
        // cmp and mode20 accesses finish in two steps, the low half one clock before cyccommit and
        // the high half on it. Until then a read shows its low half in both places: 0x12 gives
        // 0x1212.
        if (cmp && c0 + 1 == cyccommit) {
            if (write) {
                if (phase && !sc) write_phase(lea, false, wln);
                rp = companion_encode(wl);
                rl = companion_expand(rp);
                wpn = with_high_byte(wpn, companion_encode(wl));
            } else {
                rp = static_cast<uint16_t>((rpn & 0xFF) * 0x101);
                rl = companion_expand(rp);
            }
        } else if (mode20 && c0 + 1 == cyccommit) {
            if (write) {
                if (phase && !sc) write_phase(lea, false, wln);
                rl = sext24(static_cast<uint32_t>(wl));
            } else {
                const uint32_t x = static_cast<uint32_t>(rrn) & 0xFFF;
                rl = sext24(x | x << 12);
            }
        } else if (mode00 && c0 == cyccommit) {
            if (write) rl = sext24(static_cast<uint32_t>(wl));
            ac = false;
        } else if (c0 == cyccommit) {
            const uint32_t i = ea & kEramMask;
            if (write && mode20) {
                if (phase) {
                    write_phase(ea, true, wl);
                    rl = sext24((static_cast<uint32_t>(wl) & 0xFFF000) | (static_cast<uint32_t>(rl) & 0xFFF));
                }
            } else if (write && !cmp) {
                write_phase(ea, false, wln);
            } else if (write) {
                if (phase) {
                    wpn = with_high_byte(wpn, companion_encode(wl));
                    write_phase(ea, true, wl);
                    rp = with_high_byte(rp, wpn);
                    rl = companion_expand(rp);
                }
            } else if (cmp) {
                if (phase) {
                    rp = with_low_byte(companion[i], rpn);
                    rl = companion_expand(rp);
                }
            } else if (mode20) {
                if (phase)
                    rl = sext24((static_cast<uint32_t>(words[i]) & 0xFFF000) |
                                (static_cast<uint32_t>(rrn) & 0xFFF));
            } else {
                rl = sext24(static_cast<uint32_t>(words[i]));
            }
            ac = false;
        }
    }

    // Promotion of the address phase into the data phase
    if (an && n == 5) {
        ac = true;
        an = false;
        mc = mn;
        sc = sn;
        const uint64_t d = csn - csc;
        csc = csn;
        cyccommit = csn + (mode00 ? 6 : 7);
        // Holds the value for the low half, so a later change of wl affects only what is taken
        // from wl at commit.
        wln = wl;
        wpn = companion_encode(wl);

        uint32_t a;
        if ((mn & 0x18) == 0x18) {
            // Offset-combining form: flagged pieces of pos are replaced by the offset
            const uint32_t m = ioan & 0x8421;
            // m keeps the lowest bit of each 5-bit group, and times 31 fills that group: 0x20
            // becomes 0x3E0, clearing bits 5 to 9 of pos.
            const uint32_t big_m = m * 31;
            a = (pos & ~big_m) + von + ((ioan >> 1) & 1);
            ho = ioan & 0x100;
        } else {
            a = (ioan & 0x3FFFF) + pos;
        }
        const uint32_t previous_ea = ea;
        ea = (ho != 0 ? a + 0x40000 : a) & kEramMask;
        lea = phase ? ea : (previous_ea & ~0x1FFu) | (a & 0x1FF);

        const bool write = (mc & 0x18) == 0x10;
        if (mode60_or_sb) {
            tick_extended_transfer(c0, phase);
        } else if (mode00) {
            if (write) {
                if (phase) {
                    write_phase(ea, false, wl);
                    rl = sext24(static_cast<uint32_t>(wl));
                }
            } else {
                if (phase) rl = sext24(static_cast<uint32_t>(words[ea]));
                ac = false;
            }
        } else if (cmp) {
            if (write) {
                rp = with_low_byte(rp, companion_encode(wl));
                rl = companion_expand(rp);
            } else {
                // The low half of a read comes from the address on the bus: at the
                // frame's last clock only its low nine bits have moved.
                const uint16_t h = companion[lea];
                // After a back-to-back request the high byte also stands in for the low one:
                // 0x1234 is latched as 0x1212.
                rpn = sn ? static_cast<uint16_t>((h & 0xFF00) | (h >> 8)) : h;
                if (sn || d > 12) {
                    rp = with_low_byte(rp, rpn);
                    rl = companion_expand(rp);
                }
            }
        } else if (mode20) {
            rrn = write ? wl : words[lea];
            rl = sext24((static_cast<uint32_t>(rl) & 0xFFF000) | (static_cast<uint32_t>(rrn) & 0xFFF));
        }

        if ((request && ready) || dc != 0) {
            // Back-to-back address phase
            an = true;
            sn = true;
            if (dc != 0) {
                mn = dc;
                ioan = e;
                von = static_cast<uint32_t>(vo >> 12) & 0x1F;
                // The waiting request came one call ago, so its clock is c0 - 1 and the current e
                // is already its first address piece. The next call then sees n = 2 and continues
                // at bit 5.
                csn = c0 - 1;
            } else {
                mn = e;
                ioan = 0;
                von = 0;
                csn = c0;
            }
            ncc = csn + latency;
            dc = 0;
        }
    }
}

// Resets registers and any access in flight, but keeps the RAM contents, mm, cmp, sb and the flags
// derived from them.
void EramRuntime::clear_scalars() {
    rl = wl = vo = 0;
    rp = rpn = wpn = 0;
    pos = ea = ioan = ho = von = 0;
    wln = 0;
    cyc = cyccommit = csn = csc = ncc = 0;
    mc = mn = 0;
    ac = an = sc = sn = false;
    lea = 0;
    rrn = 0;
    dc = 0;
}

// Each group above the low nibble drops by one when the top bit of the group below it is clear,
// without borrowing between groups: 0 becomes 0x7FFF0, and 0x18 becomes 0x7FF18. The tests read
// the old position, so the order of the four calls does not matter.
void EramRuntime::freeze() {
    const uint32_t old = pos;
    uint32_t next = old & 0x0000F;
    auto nibble_back = [&](uint32_t shift, uint32_t width_mask, uint32_t test_bit) {
        uint32_t v = (old >> shift) & width_mask;
        if (!(old & test_bit)) v = (v - 1) & width_mask;
        next |= v << shift;
    };
    nibble_back(4, 0xF, 1u << 3);
    nibble_back(8, 0xF, 1u << 7);
    nibble_back(12, 0xF, 1u << 11);
    nibble_back(16, 0x7, 1u << 15);
    pos = next;
}

}  // namespace zoa_dsp::runtime
