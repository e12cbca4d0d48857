// The run loop's side of idle loops: back edges, recording one iteration,
// the verdict, and turning a proven loop into elapsed time.
#include <algorithm>

#include "machine/device_time.h"
#include "machine/machine.h"

namespace machine {

namespace {

// Device time after one step, as the interpreter step moves it.
void step_devices(Machine& m, uint64_t from, uint64_t to) {
    Board& b = m.board;
    if (b.lazy && b.cap_epoch == b.epoch && to < b.cap) {
        b.lag_target = to;
        return;
    }
    advance_slow(b, m.panel_cursor, from, to);
}

bool interrupt_waiting(Machine& m) {
    if (m.cpu.sr & sh4::cpu::SR_BL) return false;
    const PendingInterrupt p = m.board.pending();
    return p.present && ((m.cpu.sr & sh4::cpu::SR_IMASK) >> 4) < p.priority;
}

// A DSP sample channel with a transfer under way: DE set, TE clear, request
// source 0, count left.
bool sample_channel_armed(const Dmac& d, unsigned n) {
    return (d.channels[n].chcr & 0xF03) == dmac::CHCR_DE && d.channels[n].dmatcr != 0;
}

inline constexpr uint64_t LOOKAHEAD_FRAMES = 1024;

}  // namespace

void Machine::idle_backedge(uint32_t from_pc) {
    if (loop_profile) {
        detector.observe_profile(cpu, cpu.p4_writes, board.activity, cycles, cpu.instructions, from_pc);
        return;
    }
    if (idle::Detector::candidate(detector.slots, cpu)) observe_and_skip();
}

void Machine::step_recorded_inner(idle::Observation& observation) {
    observe_hd_gfx();
    if (profile) sample();
    board.trace_pc = cpu.pc;
    board.observer_stamp = instructions;
    idle::Recorder bus(board, observation);

    uint64_t cost = 1;
    if (interrupt_waiting(*this)) {
        cpu.accept_interrupt(bus, board.pending().code);
        observation.interrupts += 1;
    } else if (!cpu.sleeping) {
        const uint32_t pc = cpu.pc;
        sh4::Outcome r = cpu.exec_one(bus, pc, false);
        if (!r) {
            cpu.raise(r.error(), pc, false, pc);
        } else if (r->kind == sh4::Flow::Kind::Next) {
            cpu.pc = pc + 2;
        } else if (r->kind == sh4::Flow::Kind::Branch) {
            cpu.pc = r->target;
        } else {
            sh4::Outcome s = cpu.exec_one(bus, pc + 2, true);
            if (!s)
                cpu.raise(s.error(), pc + 2, true, pc);
            else
                cpu.pc = r->target;
            cost = 2;
        }
    }
    const uint64_t from = cycles;
    instructions += 1;
    cycles += cost;
    step_devices(*this, from, cycles);
}

void Machine::observe_and_skip() {
    if (instructions >= instruction_limit) return;
    const uint32_t p = cpu.pc;
    const unsigned d = idle::slot_index(p);

    // A cached proof of this loop.
    if (detector.proofs[d] && detector.proofs[d]->pc == p && !detector.proofs[d]->current(board))
        detector.proofs[d].reset();
    if (detector.proofs[d] && detector.proofs[d]->pc == p) {
        idle::CachedProof proof = std::move(*detector.proofs[d]);
        detector.proofs[d].reset();
        if (proof.applies(cpu, board) && !interrupt_waiting(*this)) {
            const uint64_t before = instructions;
            skip_proven(proof.pcs, proof.deltas, proof.footprint, proof.iteration);
            if (instructions != before) {
                for (unsigned i = 0; i < 16; ++i)
                    if (proof.written & (1u << i)) cpu.r[i] = proof.snapshot.r[i];
                detector.succeed(p);
                detector.cached_skips += 1;
                detector.proofs[d] = std::move(proof);
                return;
            }
        }
        const unsigned home = idle::slot_index(proof.pc);
        detector.proofs[home] = std::move(proof);
    }

    // Record one iteration.
    const sh4::Cpu snapshot = cpu;
    const uint64_t steps0 = instructions;
    const uint64_t cycles0 = cycles;
    const uint64_t executed0 = cpu.instructions;
    const uint64_t onchip0 = cpu.p4_writes;
    const uint64_t ccn0 = cpu.ccn_reads;
    const uint64_t exceptions0 = cpu.exceptions;
    idle::Observation& observation = detector.observation;
    std::vector<uint32_t>& pcs = detector.pcs;
    std::vector<uint64_t>& deltas = detector.deltas;
    observation.clear();
    pcs.clear();
    deltas.clear();
    bool back = false;
    while (instructions < instruction_limit && pcs.size() < idle::MAX_RECORDED_STEPS && cycles < run_target) {
        pcs.push_back(cpu.pc);
        step_recorded_inner(observation);
        deltas.push_back(cycles - cycles0);
        if (cpu.pc == p) {
            back = true;
            break;
        }
        // An iteration that took an interrupt, or sleeps away from its start
        // (only an interrupt wakes it), comes back having taken one: it can
        // no longer be proven. It fails here, as it would on its return.
        if (observation.interrupts != 0 || cpu.sleeping) {
            detector.fail(idle::VERDICT_INTERRUPT, p);
            return;
        }
    }
    if (!back) return;

    unsigned verdict;
    if (!sh4::Cpu::same_architectural_state(cpu, snapshot) || cpu.cur_pc != snapshot.cur_pc)
        verdict = idle::VERDICT_STATE;
    else if (cpu.p4_writes != onchip0)
        verdict = idle::VERDICT_WRITE;
    else {
        observation.keep_first();
        verdict = idle::check(observation, board);
    }
    if (verdict == idle::PROVEN && interrupt_waiting(*this)) verdict = idle::VERDICT_INTERRUPT;
    if (verdict != idle::PROVEN) {
        detector.fail(verdict, p);
        return;
    }

    detector.succeed(p);
    detector.attempts += 1;
    detector.proven += 1;
    idle::Footprint footprint = idle::footprint_of(observation, pcs, board);
    const idle::Iteration iteration{instructions - steps0, cycles - cycles0, cpu.instructions - executed0};
    std::optional<idle::CachedProof> proof =
        idle::CachedProof::build(snapshot, pcs, deltas, iteration, footprint, board, cpu.ccn_reads - ccn0,
                                 cpu.exceptions - exceptions0);
    if (proof) {
        skip_proven(proof->pcs, proof->deltas, proof->footprint, proof->iteration);
        const unsigned home = idle::slot_index(proof->pc);
        detector.proofs[home] = std::move(proof);
    } else {
        skip_proven(pcs, deltas, footprint, iteration);
    }
}

void Machine::skip_proven(const std::vector<uint32_t>& pcs, const std::vector<uint64_t>& deltas,
                          const idle::Footprint& footprint, const idle::Iteration& iteration) {
    const uint64_t G = cycles;
    const uint64_t S = instructions;
    board.touch_devices();
    uint64_t H = event_cap_base_at(board, panel_cursor, run_target, G, G);

    // The DSP sample DMA: the span ends before the first frame whose unit is a
    // channel's last or touches what the loop depends on.
    const Dmac& live = board.sh7750.dmac;
    if (board.audio_enabled && board.model == Model::Nq && live.enabled && (live.dmaor & dmac::DMAOR_DME) &&
        (sample_channel_armed(live, 0) || sample_channel_armed(live, 1))) {
        Dmac copy = live;
        const uint64_t f0 = board.dsp.frames;
        bool stopped = false;
        for (uint64_t k = f0 + 1; k <= f0 + LOOKAHEAD_FRAMES && !stopped; ++k) {
            const uint64_t due = frame_due(k);
            if (due >= H) {
                stopped = true;
                break;
            }
            for (unsigned n : {1u, 0u}) {
                if (!sample_channel_armed(copy, n) || !(copy.dmaor & dmac::DMAOR_DME)) continue;
                const dmac::Channel& c = copy.channels[n];
                const uint32_t unit = dmac::unit_bytes(c.chcr);
                const bool quiet =
                    n == 1 ? board.quiet_unit(unit, c.sar, dmac::source_mode(c.chcr), false, footprint)
                           : board.quiet_unit(unit, c.dar, dmac::destination_mode(c.chcr), true, footprint);
                if (c.dmatcr == 1 || !quiet) {
                    H = due;
                    stopped = true;
                    break;
                }
                copy.finish_unit(copy.unit_job(n));
            }
        }
        if (!stopped) H = std::min(H, frame_due(f0 + LOOKAHEAD_FRAMES + 1));
    }

    const uint64_t E = iteration.steps;
    const uint64_t F = iteration.cycles;
    if (F == 0 || E == 0 || H == NO_EVENT || pcs.empty()) return;
    const uint64_t by_time = H > G + 1 ? (H - G - 1) / F : 0;
    const uint64_t by_steps = instruction_limit > S ? (instruction_limit - S) / E : 0;
    const uint64_t n = std::min(by_time, by_steps);
    if (n == 0) return;

    if (profile) {
        const uint64_t end = S + E * n;
        for (uint64_t s = (S + PROFILE_INTERVAL - 1) / PROFILE_INTERVAL * PROFILE_INTERVAL; s < end;
             s += PROFILE_INTERVAL)
            (*profile)[pcs[(s - S) % E]] += 1;
    }

    // Every audio frame inside the span runs at its own cycle, with the board
    // seeing the step that would have been executing then.
    const uint64_t T = G + F * n;
    const uint64_t frames0 = board.dsp.frames;
    uint64_t now = G;
    while (board.audio_enabled) {
        const uint64_t K = frame_due(board.dsp.frames + 1);
        if (K > T) break;
        const uint64_t a = (K - G - 1) / F;
        const uint64_t r = (K - G - 1) % F + 1;
        const uint64_t m = uint64_t(std::lower_bound(deltas.begin(), deltas.end(), r) - deltas.begin());
        board.observer_stamp = S + pcs.size() * a + m;
        board.trace_pc = pcs[std::min<uint64_t>(m, pcs.size() - 1)];
        const uint64_t frames_before = board.dsp.frames;
        advance_slow(board, panel_cursor, now, K);
        now = K;
        if (board.dsp.frames == frames_before) break;
    }
    step_devices(*this, now, T);

    skipped_cycles += T - G;
    cycles = T;
    detector.invalidate_slots();
    detector.frames_skipped += board.dsp.frames - frames0;
    instructions += E * n;
    cpu.instructions += iteration.executed * n;
    detector.iterations_skipped += n;
}

}  // namespace machine
