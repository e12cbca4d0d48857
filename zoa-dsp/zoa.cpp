/*
 * Sets up the engine's power-on state and runs its host port and the step between audio frames.
 * Host bytes below 0x2000 gather in `host_word`; the fourth byte of a word sends them through
 * commit_word to store_word, which keeps `decoded` in step with `program` and raises
 * `program_dirty`. Writes to 0x2000-0x2007 land in `config` and refresh the flags and ERAM
 * settings copied from it. sync samples the interrupt and DINT lines, then steps the ring
 * positions and relocates GRAM to match.
 */
#include "zoa-dsp/zoa.h"

namespace zoa_dsp::zoa {

namespace {

constexpr std::array<uint8_t, 8> kPowerOnConfig{0xAA, 0x00, 0x90, 0x54, 0xC7, 0x00, 0x00, 0x00};

uint32_t le32(const std::array<uint8_t, 4>& b) {
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

std::array<uint8_t, 4> to_le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

}  // namespace

std::unique_ptr<Zoa> Zoa::create() {
    std::unique_ptr<Zoa> z(new Zoa());
    // Power-on reset: the configuration and the mirrors its bits give.
    z->config = kPowerOnConfig;
    z->host_word = {};
    z->host_slot = {-1, -1};
    // Configuration byte 3 is 0x54: its low two bits give mode 0, bit 4 gives the wide operand,
    // and bit 6 turns ERAM compression on further down.
    z->host_mode = 0;
    z->core_inhibit = 0;
    z->wide_operand = true;
    z->dint_select = false;
    z->irq_select = false;
    for (auto& core : z->runtime.cores) core.reset();
    auto& eram = z->runtime.eram;
    eram.clear_scalars();
    eram.cmp = false;
    z->runtime.sync_clocks = 0;
    z->runtime.irq_sample = false;
    z->runtime.irq_changed = false;
    z->runtime.frame_latch = false;

    // ERAM mode from configuration bytes 3 and 5 (all-zero words give all-zero companions).
    eram.mm = z->config[3] & 0x60;
    eram.cmp = (z->config[3] & 0x40) != 0;
    eram.sb = (z->config[5] & 0x10) != 0;
    eram.update_mode();
    z->program_dirty = true;
    z->inhibit_cache.reset();
    return z;
}

// Needed after `program` has been filled without store_word, which otherwise decodes each changed
// word itself. `decoded` is flat: core 1's slot i sits at 1024 + i.
void Zoa::restore_derived() {
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < kSlots; ++i) decoded[c * kSlots + i] = Instr::decode(program[c][i]);
    program_dirty = true;
    inhibit_cache.reset();
}

void Zoa::host_write(uint32_t address, uint8_t b) {
    const uint32_t p = address & 0x3FFF;
    if (p < 0x2000) {
        host_word[p & 3] = b;
        // Only offset 3 commits. The latch is not cleared afterwards, so a lone write there reuses
        // the three earlier bytes.
        if ((p & 3) == 3) commit_word(p);
        return;
    }
    if (p > 0x2007) return;
    // Sampled before `config` is overwritten, so only a 0-to-1 change of bit 6 freezes; writing
    // 0x40 again does nothing more.
    const bool freeze_was_clear = (config[1] & 0x40) == 0;
    config[p - 0x2000] = b;
    auto& eram = runtime.eram;
    switch (p) {
        case 0x2001:
            if ((b & 0x40) && freeze_was_clear) freeze();
            dint_select = (b >> 4) & 1;
            irq_select = (b >> 5) & 1;
            break;
        case 0x2003:
            host_mode = b & 3;
            wide_operand = (b >> 4) & 1;
            eram.mm = b & 0x60;
            // Companions are rebuilt from the words only when compression goes from off to on.
            if ((b & 0x40) && !eram.cmp)
                for (uint32_t i = 0; i < runtime::kEramWords; ++i)
                    eram.companion[i] = runtime::companion_encode(eram.words[i]);
            eram.cmp = (b >> 6) & 1;
            eram.update_mode();
            break;
        case 0x2005:
            core_inhibit = (b >> 5) & 3;
            for (uint32_t c = 0; c < 2; ++c) {
                const bool inhibit = (b >> (5 + c)) & 1;
                auto& core = runtime.cores[c];
                core.acc_a.oc = inhibit;
                core.acc_b.oc = inhibit;
                if (inhibit) core.iram.fill(0);
            }
            eram.sb = (b >> 4) & 1;
            eram.update_mode();
            break;
        default:
            break;
    }
}

void Zoa::commit_word(uint32_t p) {
    const uint32_t m = p >> 2;
    const uint32_t c = p >> 12;
    const uint32_t s = m & 0x3FF;
    const bool both = (config[3] & 0x08) != 0;
    host_slot[c] = static_cast<int32_t>(s);
    if (both) host_slot[1 - c] = static_cast<int32_t>(s);
    if (host_mode == 3) {
        runtime.mbox = to_le(program[c][s]);
        return;
    }
    const uint32_t n = host_mode == 0 ? 1 : host_mode == 1 ? 2 : 5;
    // A group running past the last slot of core 1 is dropped whole, though `host_slot` has
    // already moved.
    if (m + n > 2 * kSlots) return;
    const uint32_t v = le32(host_word);

    std::array<uint32_t, 5> target{}, words{};
    for (uint32_t k = 0; k < n; ++k) {
        // Below slot 768 a group sticks at 767: five words from 766 target 766, 767, 767, 767,
        // 767, and the last one stored wins. From 768 up it runs linearly and may cross from core
        // 0 into core 1.
        target[k] = s < 768 ? c * kSlots + std::min(s + k, 767u) : m + k;
        words[k] = program[target[k] >> 10][target[k] & 0x3FF];
    }
    switch (host_mode) {
        case 0:
            words[0] = v;
            break;
        case 1:
            words[0] = (words[0] & ~0x3FFu) | (v & 0x3FF);
            words[1] = (words[1] & ~0x3FFu) | ((v >> 10) & 0x3FF);
            break;
        default:
            // The five ERAM control fields of consecutive slots
            for (uint32_t k = 0; k < 5; ++k)
                words[k] = (words[k] & 0xF07FFFFF) | (((v >> (3 + 5 * k)) & 0x1F) << 23);
            break;
    }
    for (uint32_t k = 0; k < n; ++k) store_word(target[k], words[k]);
    // Flipping bit 10 of the index selects the same slot of the other core. It receives the words
    // merged above, including the bits kept from the addressed core.
    if (both)
        for (uint32_t k = 0; k < n; ++k) store_word(target[k] ^ kSlots, words[k]);
}

void Zoa::store_word(uint32_t index, uint32_t word) {
    // Masking comes before the comparison, so a difference only in bits the core does not hold
    // leaves the program unmarked.
    const uint32_t masked = program_word(index >> 10, word);
    uint32_t& stored = program[index >> 10][index & 0x3FF];
    if (masked == stored) return;
    stored = masked;
    decoded[index] = Instr::decode(masked);
    program_dirty = true;
}

void Zoa::freeze() {
    // Saved before the cores move, because relocate_ring needs both the old and the new position
    // of core 0.
    const uint32_t old_pos = runtime.cores[0].pos;
    runtime.cores[0].freeze();
    runtime.cores[1].freeze();
    runtime::relocate_ring(runtime.gram, old_pos, runtime.cores[0].pos);
    runtime.eram.freeze();
}

uint8_t Zoa::host_read(uint32_t address) const {
    uint32_t r;
    // The accumulator is readable only with a select bit set and a nonzero mode; otherwise the
    // mailbox word filled by a mode 3 commit is returned.
    if ((config[4] & 0x30) != 0 && host_mode != 0) {
        const auto& core = runtime.cores[(config[4] & 0x20) ? 1 : 0];
        r = static_cast<uint32_t>(core.acc_a.pipeline_sat24());
        if (host_mode == 1) r &= ~0x3FFu;
    } else {
        r = le32(runtime.mbox);
    }
    return static_cast<uint8_t>(r >> (8 * (address & 3)));
}

void Zoa::sync() {
    auto& rt = runtime;
    if (external_clock || (config[2] & 0x80)) {
        const bool v = rt.cores[irq_select ? 1 : 0].irq1;
        rt.irq_changed = v != rt.irq_sample;
        rt.irq_sample = v;
        // The received sample goes in at the old ring position, before the relocation below
        // carries it along.
        if (receive) {
            const uint32_t r = static_cast<uint32_t>(receive(96));
            rt.gram[rt.cores[0].pos + 95] = runtime::sext24(r);
        }
        const bool step = (config[1] & 0x40) == 0;
        const uint32_t old_pos = rt.cores[0].pos;
        rt.cores[0].sync(step);
        rt.cores[1].sync(step);
        runtime::relocate_ring(rt.gram, old_pos, rt.cores[0].pos);
        if (step) rt.eram.pos = (rt.eram.pos - 1) & runtime::kEramMask;
    }
    const uint8_t d = rt.cores[dint_select ? 1 : 0].dint | 2;
    if (d != rt.dint_state) {
        if (dint_log.size() < kDintLogLimit)
            dint_log.push_back({static_cast<uint16_t>(rt.sync_clocks), rt.dint_state, d});
        rt.dint_state = d;
    }
    rt.sync_clocks = 0;
}

}  // namespace zoa_dsp::zoa
