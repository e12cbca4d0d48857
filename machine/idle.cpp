/*
 * Finds guest loops whose repetition changes nothing and proves it from one recorded iteration.
 * The detector keeps a register snapshot per back-edge slot and reports a candidate when two
 * visits match, with fail and succeed feeding back how long to wait before the next report. The
 * recorder carries out memory accesses on the board while logging them, and check judges that log
 * after the iteration. A footprint of the bytes touched then lets CachedProof::build keep the
 * memory image and the registers that matter, so applies can recognise the same situation later
 * without recording again. Intervals are half-open and hold reduced addresses.
 */
#include "machine/idle.h"

#include <algorithm>
#include <cstring>

#include "sh4/decode.h"
#include "sh4/effects.h"

namespace machine::idle {

namespace {

// The general registers, the banked registers and the control words, 37 in total. The 13 must
// match the length of the control array in snapshot_of, since candidate compares exactly this many
// words after the floating-point part.
constexpr unsigned INT_WORDS = 16 + 8 + 13;

// Addresses below the on-chip area are taken modulo 512 MiB.
constexpr uint32_t reduce(uint32_t a) { return a < ONCHIP_BASE ? a & 0x1FFFFFFF : a; }

// Ranges that only touch do not overlap. The bounds are 64-bit so that a caller can pass address +
// 2 near the top of the address space without wrapping.
bool overlaps(const Ranges& ranges, uint64_t lo, uint64_t hi) {
    for (auto [start, end] : ranges)
        if (lo < end && start < hi) return true;
    return false;
}

}  // namespace

// The floating-point registers go first and the integer state follows as one block, which lets
// candidate compare the two parts separately. fpscr and fpul sit in the integer block, so a change
// there counts as an integer change.
Snapshot snapshot_of(const sh4::Cpu& c) {
    Snapshot s{};
    std::memcpy(s.data(), c.fr.data(), sizeof c.fr);
    uint32_t* p = s.data() + SNAPSHOT_FP_WORDS;
    std::memcpy(p, c.r.data(), sizeof c.r);
    std::memcpy(p + 16, c.r_bank.data(), sizeof c.r_bank);
    const uint32_t control[13] = {c.sr,   c.gbr,  c.vbr, c.ssr, c.spc,   c.sgr, c.dbr,
                                  c.mach, c.macl, c.pr,  c.pc,  c.fpscr, c.fpul};
    std::memcpy(p + 24, control, sizeof control);
    return s;
}

// ---- the back-edge table

bool Detector::candidate(std::vector<LoopSlot>& slots, const sh4::Cpu& cpu) {
    const uint32_t p = cpu.pc;
    // Different PCs can share a slot, and the later one takes it over.
    LoopSlot& slot = slots[slot_index(p)];
    const Snapshot now = snapshot_of(cpu);
    if (slot.valid && slot.pc == p &&
        std::memcmp(now.data() + SNAPSHOT_FP_WORDS, slot.snapshot.data() + SNAPSHOT_FP_WORDS,
                    INT_WORDS * 4) == 0) {
        const bool fp_same = std::memcmp(now.data(), slot.snapshot.data(), SNAPSHOT_FP_WORDS * 4) == 0;
        slot.snapshot = now;
        // Integer state repeated but floating-point state moved: the newer snapshot becomes the
        // reference, and the visit does not use up the countdown.
        if (!fp_same) return false;
        if (slot.countdown == 0) return true;
        slot.countdown -= 1;
        return false;
    }
    // A first or changed visit only stores a new reference. The failure count and countdown are
    // left alone, so the back-off outlasts a change of state.
    slot.valid = true;
    slot.pc = p;
    slot.snapshot = now;
    return false;
}

const LoopStat& Detector::observe_profile(const sh4::Cpu& cpu, uint64_t onchip_stores, uint64_t activity,
                                          uint64_t cycles, uint64_t executed, uint32_t from_pc) {
    const uint32_t p = cpu.pc;
    LoopSlot& slot = slots[slot_index(p)];
    const Snapshot now = snapshot_of(cpu);
    const bool same = slot.valid && slot.pc == p && slot.snapshot == now;
    LoopStat& stat = loop_stats[p];
    // Equal registers are not enough for a repeat: a store to an on-chip register or other counted
    // activity since the last visit also breaks it. The stored snapshot needs no update here
    // because it equals the new one.
    if (same && slot.onchip_stores == onchip_stores && slot.activity == activity) {
        if (slot.repeats != UINT32_MAX) slot.repeats += 1;
        const uint64_t spent = executed - slot.executed;
        slot.cycles = cycles;
        slot.executed = executed;
        stat.repeats += 1;
        stat.repeat_instructions += spent;
        stat.same_state_instructions += spent;
        stat.source_pc = from_pc;
        return stat;
    }
    // Registers match but a counter moved. The instructions still count as same-state, and when
    // both counters moved the visit is booked under on-chip stores alone.
    if (same) {
        stat.same_state_instructions += executed - slot.executed;
        stat.source_pc = from_pc;
        if (slot.onchip_stores != onchip_stores)
            stat.onchip_store_visits += 1;
        else
            stat.activity_visits += 1;
    } else {
        stat.changed_visits += 1;
    }
    slot.onchip_stores = onchip_stores;
    slot.activity = activity;
    slot.cycles = cycles;
    slot.executed = executed;
    slot.pc = p;
    slot.snapshot = now;
    slot.failures = slot.countdown = slot.repeats = 0;
    slot.valid = true;
    return stat;
}

// Backs off exponentially: the third failure in a row sets the countdown to (1 << 3) - 1 = 7, so
// candidate passes over seven matching visits before it reports this loop again. The cap on
// failures bounds both the shift and the wait.
void Detector::fail(unsigned verdict, uint32_t pc) {
    attempts += 1;
    verdicts[verdict] += 1;
    LoopSlot& slot = slots[slot_index(pc)];
    slot.failures = std::min(slot.failures + 1, MAX_FAILURES);
    slot.countdown = (1u << slot.failures) - 1;
}

// Ends the back-off but keeps the snapshot, so the next matching visit is reported at once.
void Detector::succeed(uint32_t pc) {
    LoopSlot& slot = slots[slot_index(pc)];
    slot.failures = slot.countdown = 0;
}

void Detector::invalidate_slots() {
    for (LoopSlot& s : slots) s.valid = false;
}

// ---- recording

Class class_of(const Board& board, uint32_t a) {
    if (a >= SDRAM_BASE && a < SDRAM_BASE + SDRAM_SIZE) return Class::Sdram;
    if (a >= AREA2_BASE && a - AREA2_BASE < board.area2_ram.size()) return Class::Area2;
    // The first match wins, so these addresses are classed as NAND ahead of the flash range below,
    // and only on a board that has NAND.
    if (board.nand && (a == NAND_LATCH || (a >= NAND_DATA && a < NAND_DATA + 4))) return Class::Nand;
    const bool nq = board.model == Model::Nq;
    if (nq && a >= UART_BASE && a < UART_BASE + 8) return Class::Uart;
    if (a < FLASH_END) return Class::Flash;
    if (a >= ONCHIP_BASE) return Class::OnChip;
    if (nq && a >= VIDEO_BASE && a < VIDEO_END) return Class::Video;
    return Class::Other;
}

// RAM is read directly; other addresses go through the board once, with whatever effect that read
// has, and the value logged is the one the guest receives.
uint32_t Recorder::read(uint32_t a, uint8_t width) {
    std::optional<uint32_t> v = board_.ram_value(a, width);
    const uint32_t value = v ? *v : board_.read(a, width);
    observation_.accesses.push_back(
        {std::nullopt, board_.trace_pc, a, value, false, uint8_t(class_of(board_, a)), width});
    return value;
}

void Recorder::write(uint32_t a, uint8_t width, uint32_t value) {
    Access access{std::nullopt, board_.trace_pc, a, value, true, uint8_t(class_of(board_, a)), width};
    // The old contents must be taken before the write reaches the board. They are kept byte by
    // byte, so a 4-byte write gives four pre-images and overlapping writes of different widths can
    // still be compared.
    if (std::optional<uint32_t> old = board_.ram_value(a, width)) {
        access.old = old;
        for (uint32_t k = 0; k < width; ++k)
            if (auto byte = board_.ram_value(a + k, 1))
                observation_.pre_images.emplace_back(a + k, uint8_t(*byte));
    }
    observation_.accesses.push_back(access);
    if (width == 1)
        board_.write8(a, uint8_t(value));
    else if (width == 2)
        board_.write16(a, uint16_t(value));
    else
        board_.write32(a, value);
}

void Observation::keep_first() {
    // The sort must be stable: among entries for one address the earliest has to stay in front,
    // because unique keeps the first. A byte going 5, 6, 5 logs pre-images 5 and 6; only the 5 may
    // survive, or check would compare the final 5 with 6 and reject the loop.
    std::stable_sort(pre_images.begin(), pre_images.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    pre_images.erase(std::unique(pre_images.begin(), pre_images.end(),
                                 [](const auto& x, const auto& y) { return x.first == y.first; }),
                     pre_images.end());
}

void Observation::clear() {
    accesses.clear();
    pre_images.clear();
    interrupts = 0;
}

// ---- the proof

unsigned check(const Observation& o, const Board& board) {
    if (o.interrupts != 0) return VERDICT_INTERRUPT;
    for (const Access& a : o.accesses) {
        const auto k = Class(a.klass);
        // Reads are accepted only from flash and RAM, as values from elsewhere can change without
        // the loop doing anything.
        if (!a.write && k != Class::Flash && k != Class::Area2 && k != Class::Sdram) return VERDICT_READ;
        // This depends on the order of the Class enumerators: a write to Nand or a later one is
        // rejected, so moving an enumerator changes the verdicts.
        if (a.write && a.klass >= uint8_t(Class::Nand)) return VERDICT_WRITE;
    }
    // Writes to RAM are allowed if they cancel out by the end of the iteration, such as a register
    // saved to the stack slot that already held the same value.
    for (auto [address, before] : o.pre_images) {
        std::optional<uint32_t> now = board.ram_value(address, 1);
        if (!now || uint8_t(*now) != before) return VERDICT_RAM;
    }
    return PROVEN;
}

Ranges coalesce(Ranges r) {
    std::sort(r.begin(), r.end());
    Ranges out;
    for (auto [start, end] : r) {
        // Touching ranges merge too: [0,4), [4,8), [10,12) becomes [0,8), [10,12). The max below
        // matters when a range lies inside the previous one, as [2,4) in [0,8).
        if (out.empty() || start > out.back().second)
            out.emplace_back(start, end);
        else
            out.back().second = std::max(out.back().second, end);
    }
    return out;
}

Ranges ranges(const Footprint& f) {
    Ranges all = f.reads;
    all.insert(all.end(), f.writes.begin(), f.writes.end());
    return coalesce(std::move(all));
}

namespace {

// Whether the instruction at a (reduced) address is a delayed branch; code
// outside RAM counts as one.
bool delayed_at(const Board& board, uint32_t a) {
    std::optional<uint32_t> op = board.ram_value(a, 2);
    if (!op) return true;
    const uint16_t opcode = uint16_t(*op);
    return sh4::effects::effects(sh4::decode::decode(opcode), opcode).delayed;
}

}  // namespace

Footprint footprint_of(const Observation& o, const std::vector<uint32_t>& pcs, const Board& board) {
    Footprint f;
    for (const Access& a : o.accesses) {
        // Reducing makes mirrored addresses coincide, for example 0x8C001000 and 0x0C001000. The
        // end is clamped so that it cannot wrap below the start.
        const uint32_t start = reduce(a.address);
        const uint32_t end = uint32_t(std::min<uint64_t>(uint64_t(start) + a.width, UINT32_MAX));
        (a.write ? f.writes : f.reads).emplace_back(start, end);
    }
    for (uint32_t pc : pcs) {
        const uint32_t start = reduce(pc);
        // A delayed branch also executes the instruction after it, so those two bytes belong to
        // the footprint as well.
        const uint32_t n = delayed_at(board, start) ? 4 : 2;
        f.reads.emplace_back(start, uint32_t(std::min<uint64_t>(uint64_t(start) + n, UINT32_MAX)));
    }
    f.reads = coalesce(std::move(f.reads));
    f.writes = coalesce(std::move(f.writes));
    return f;
}

namespace {

// The opcode at a reduced address when both its bytes are in the image, or
// in flash (which reads as the iteration read it while the proof is current).
std::optional<uint16_t> image_opcode(const CachedProof& p, const Board& board, uint32_t a) {
    if (a % 2 == 0 && a + 2 <= FLASH_END && !board.flash.data.empty()) return board.flash.read16(a);
    uint8_t b[2];
    for (unsigned k = 0; k < 2; ++k) {
        bool found = false;
        for (const auto& [start, bytes] : p.memory_image) {
            if (a + k >= start && a + k - start < bytes.size()) {
                b[k] = bytes[a + k - start];
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    }
    return uint16_t(b[0] | b[1] << 8);
}

}  // namespace

// Gives no proof when the footprint exceeds MAX_PROOF_BYTES or holds a byte that is neither RAM
// nor flash. The image is taken from memory as it stands at this call.
std::optional<CachedProof> CachedProof::build(const sh4::Cpu& snapshot, std::vector<uint32_t> pcs,
                                              std::vector<uint64_t> deltas, Iteration iteration,
                                              Footprint footprint, const Board& board, uint64_t ccn_reads,
                                              uint64_t exceptions) {
    CachedProof p;
    uint64_t total = 0;
    for (auto [start, end] : ranges(footprint)) {
        if (end <= start) return std::nullopt;
        total += end - start;
        if (total > MAX_PROOF_BYTES) return std::nullopt;
        // Flash counts towards the limit but is not copied; reads_flash and the flash_epoch stored
        // below represent it.
        if (end <= FLASH_END && !board.flash.data.empty()) {
            p.reads_flash = true;
            continue;
        }
        std::vector<uint8_t> bytes;
        bytes.reserve(end - start);
        for (uint32_t a = start; a != end; ++a) {
            std::optional<uint32_t> v = board.ram_value(a, 1);
            if (!v) return std::nullopt;
            bytes.push_back(uint8_t(*v));
        }
        p.memory_image.emplace_back(start, std::move(bytes));
    }

    bool exact = false;
    bool fpu = false;
    bool system = false;
    uint16_t live_in = 0;
    uint16_t written = 0;
    // The effects of one instruction, or nothing when it cannot be analysed.
    auto effects_at = [&](uint32_t a) -> std::optional<sh4::Effects> {
        // Code that the iteration itself writes over is not analysed, since the image may not hold
        // the opcode that was executed.
        if (overlaps(footprint.writes, a, uint64_t(a) + 2)) return std::nullopt;
        std::optional<uint16_t> opcode = image_opcode(p, board, a);
        if (!opcode) return std::nullopt;
        return sh4::effects::effects(sh4::decode::decode(*opcode), *opcode);
    };
    for (uint32_t pc : pcs) {
        const uint32_t a = reduce(pc);
        std::optional<sh4::Effects> e = effects_at(a);
        if (e && e->delayed) {
            std::optional<sh4::Effects> slot = effects_at(a + 2);
            if (!slot) {
                e.reset();
            } else {
                // The branch and its delay slot are treated as one step. A register the branch
                // writes and the slot reads therefore still counts as read from outside, which
                // errs towards comparing more.
                e->reads |= slot->reads;
                e->writes |= slot->writes;
                e->fpu |= slot->fpu;
                e->system |= slot->system;
                e->barrier |= slot->barrier;
            }
        }
        if (!e) {
            exact = true;
            break;
        }
        // The pcs must be in execution order, because only reads not preceded by a write matter.
        // If the first instruction reads 0x0002 and writes 0x0001 and the second reads 0x0001,
        // live_in stays 0x0002.
        live_in |= e->reads & ~written;
        written |= e->writes;
        fpu |= e->fpu;
        system |= e->system;
        if (e->barrier) {
            exact = true;
            break;
        }
    }
    // With an exception, an instruction that could not be analysed, a barrier or a sleeping CPU,
    // no difference in state is tolerated later.
    if (exceptions != 0 || exact || snapshot.sleeping) {
        p.ignore_mask = 0;
        p.written = 0;
    } else {
        // The cast to 16 bits comes before the widening; without it the sign of ~live_in would
        // spread into the upper bits and set the SKIP flags there.
        p.ignore_mask = uint64_t(uint16_t(~live_in));
        if (!fpu) p.ignore_mask |= sh4::cpu::SKIP_FPU;
        if (!system) {
            p.ignore_mask |= sh4::cpu::SKIP_SYSTEM;
            if (ccn_reads == 0) p.ignore_mask |= sh4::cpu::SKIP_EVENTS;
        }
        p.written = written;
    }
    p.live_in = live_in;
    // The moves wait until here because the loop and effects_at still use pcs and footprint.
    p.pcs = std::move(pcs);
    p.deltas = std::move(deltas);
    p.footprint = std::move(footprint);
    p.snapshot = snapshot;
    p.iteration = iteration;
    p.pc = snapshot.pc;
    p.flash_epoch = board.flash_epoch;
    return p;
}

bool CachedProof::applies(const sh4::Cpu& cpu, const Board& board) const {
    if (cpu.pc != pc || !current(board)) return false;
    // The address of the instruction being executed is saved state too.
    if (cpu.cur_pc != snapshot.cur_pc) return false;
    // Registers outside live_in may differ, as the iteration overwrites them before reading them
    // or never reads them.
    if (!sh4::Cpu::same_state_except(cpu, snapshot, ignore_mask)) return false;
    for (const auto& [start, bytes] : memory_image)
        for (size_t i = 0; i < bytes.size(); ++i) {
            // Memory is compared last, after the cheaper tests, and stops at the first byte that
            // differs or is no longer RAM.
            std::optional<uint32_t> v = board.ram_value(start + uint32_t(i), 1);
            if (!v || uint8_t(*v) != bytes[i]) return false;
        }
    return true;
}

}  // namespace machine::idle
