#include "zoa-dsp/saved.h"

namespace zoa_dsp {

using payload::Decoded;
using payload::DecodeError;
using payload::Reader;
using payload::Writer;

// Reads one element into `field`, returning the failure from the enclosing function.
#define SAVED_READ(field, expr)                                        \
    do {                                                               \
        auto saved_value = (expr);                                     \
        if (!saved_value) return std::unexpected(saved_value.error()); \
        field = *saved_value;                                          \
    } while (0)

namespace {

constexpr const char* kArrayExpectation = "an array of the expected length";
constexpr const char* kProgramExpectation = "2048 program words";

std::unexpected<DecodeError> invalid_length(uint64_t n, const char* expectation) {
    return std::unexpected(DecodeError{DecodeError::Kind::InvalidLength, n, 0, false, expectation});
}

std::unexpected<DecodeError> invalid_value(int64_t v, bool is_signed, const char* expectation) {
    return std::unexpected(
        DecodeError{DecodeError::Kind::InvalidValue, static_cast<uint64_t>(v), 0, is_signed, expectation});
}

void write_accumulator(Writer& w, const runtime::Accumulator& a) {
    w.i32(a.acc);
    for (int32_t h : a.hist) w.i32(h);
    w.varint(a.head);
    w.boolean(a.oc);
}

Decoded<runtime::Accumulator> read_accumulator(Reader& r) {
    runtime::Accumulator a;
    SAVED_READ(a.acc, r.i32());
    for (auto& h : a.hist) SAVED_READ(h, r.i32());
    SAVED_READ(a.head, r.u64());
    if (a.head > 2)
        return invalid_value(static_cast<int64_t>(a.head), false, "an accumulator head 0 <= h <= 2");
    SAVED_READ(a.oc, r.boolean());
    return a;
}

void write_core(Writer& w, const runtime::CoreRuntime& c) {
    array_codec::write(w, c.iram);
    w.varint(c.pos);
    write_accumulator(w, c.acc_a);
    write_accumulator(w, c.acc_b);
    w.varint(c.pc);
    w.i32(c.jat);
    w.i32(c.jto);
    w.i32(c.lmi);
    w.u8(c.lct);
    w.boolean(c.lm30);
    w.varint(c.skP);
    w.varint(c.skN);
    w.u8(c.prR);
    w.u8(c.prV);
    w.boolean(c.cmpP);
    w.boolean(c.cmpN);
    w.u8(c.dint);
    w.boolean(c.irq1);
}

Decoded<runtime::CoreRuntime> read_core(Reader& r) {
    runtime::CoreRuntime c;
    SAVED_READ(c.iram, array_codec::read(r));
    SAVED_READ(c.pos, r.u32());
    if (c.pos > 255) return invalid_value(c.pos, false, "a ring position 0 <= p <= 255");
    SAVED_READ(c.acc_a, read_accumulator(r));
    SAVED_READ(c.acc_b, read_accumulator(r));
    SAVED_READ(c.pc, r.u32());
    if (c.pc > 1023) return invalid_value(c.pc, false, "a slot 0 <= pc <= 1023");
    SAVED_READ(c.jat, r.i32());
    SAVED_READ(c.jto, r.i32());
    if (c.jto < -1 || c.jto > 1023) return invalid_value(c.jto, true, "a jump target -1 <= t <= 1023");
    if (c.jat >= 0 && c.jto < 0) return invalid_value(c.jto, true, "a jump target for the pending jump");
    SAVED_READ(c.lmi, r.i32());
    SAVED_READ(c.lct, r.u8());
    SAVED_READ(c.lm30, r.boolean());
    SAVED_READ(c.skP, r.u16());
    SAVED_READ(c.skN, r.u16());
    SAVED_READ(c.prR, r.u8());
    SAVED_READ(c.prV, r.u8());
    SAVED_READ(c.cmpP, r.boolean());
    SAVED_READ(c.cmpN, r.boolean());
    SAVED_READ(c.dint, r.u8());
    SAVED_READ(c.irq1, r.boolean());
    return c;
}

void write_eram(Writer& w, const runtime::EramRuntime& e) {
    w.count(e.words.size());
    for (int32_t v : e.words) w.i32(v);
    w.count(e.companion.size());
    for (uint16_t h : e.companion) w.varint(h);
    w.i32(e.rl);
    w.i32(e.wl);
    w.i32(e.vo);
    w.varint(e.rp);
    w.varint(e.rpn);
    w.varint(e.wpn);
    w.varint(e.pos);
    w.varint(e.ea);
    w.varint(e.ioan);
    w.varint(e.ho);
    w.varint(e.von);
    w.i32(e.wln);
    w.varint(e.cyc);
    w.varint(e.cyccommit);
    w.varint(e.csn);
    w.varint(e.csc);
    w.varint(e.ncc);
    w.u8(e.mc);
    w.u8(e.mn);
    w.boolean(e.ac);
    w.boolean(e.an);
    w.boolean(e.sc);
    w.boolean(e.sn);
    w.varint(e.lea);
    w.i32(e.rrn);
    w.u8(e.dc);
    w.u8(e.mm);
    w.boolean(e.cmp);
    w.boolean(e.sb);
    w.boolean(e.mode20);
    w.boolean(e.mode00);
    w.boolean(e.mode60_or_sb);
    w.varint(e.latency);
}

// Reads into the record's own zero-filled memories: the counts must be the
// memory size, so nothing is reserved from a count.
Decoded<bool> read_eram(Reader& r, runtime::EramRuntime& e) {
    uint64_t n = 0;
    SAVED_READ(n, r.count());
    if (n != runtime::kEramWords) return invalid_length(n, "524288 external-RAM words");
    for (auto& v : e.words) SAVED_READ(v, r.i32());
    SAVED_READ(n, r.count());
    if (n != runtime::kEramWords) return invalid_length(n, "524288 companion entries");
    for (auto& h : e.companion) SAVED_READ(h, r.u16());
    SAVED_READ(e.rl, r.i32());
    SAVED_READ(e.wl, r.i32());
    SAVED_READ(e.vo, r.i32());
    SAVED_READ(e.rp, r.u16());
    SAVED_READ(e.rpn, r.u16());
    SAVED_READ(e.wpn, r.u16());
    SAVED_READ(e.pos, r.u32());
    if (e.pos > runtime::kEramMask)
        return invalid_value(e.pos, false, "an external-RAM position below 524288");
    SAVED_READ(e.ea, r.u32());
    SAVED_READ(e.ioan, r.u32());
    SAVED_READ(e.ho, r.u32());
    SAVED_READ(e.von, r.u32());
    SAVED_READ(e.wln, r.i32());
    SAVED_READ(e.cyc, r.u64());
    SAVED_READ(e.cyccommit, r.u64());
    SAVED_READ(e.csn, r.u64());
    SAVED_READ(e.csc, r.u64());
    SAVED_READ(e.ncc, r.u64());
    SAVED_READ(e.mc, r.u8());
    SAVED_READ(e.mn, r.u8());
    SAVED_READ(e.ac, r.boolean());
    SAVED_READ(e.an, r.boolean());
    SAVED_READ(e.sc, r.boolean());
    SAVED_READ(e.sn, r.boolean());
    SAVED_READ(e.lea, r.u32());
    SAVED_READ(e.rrn, r.i32());
    SAVED_READ(e.dc, r.u8());
    SAVED_READ(e.mm, r.u8());
    SAVED_READ(e.cmp, r.boolean());
    SAVED_READ(e.sb, r.boolean());
    SAVED_READ(e.mode20, r.boolean());
    SAVED_READ(e.mode00, r.boolean());
    SAVED_READ(e.mode60_or_sb, r.boolean());
    SAVED_READ(e.latency, r.u32());
    return true;
}

}  // namespace

namespace array_codec {

void write(Writer& w, const runtime::Ring& ring) {
    w.count(ring.size());
    for (int32_t v : ring) w.i32(v);
}

Decoded<runtime::Ring> read(Reader& r) {
    uint64_t n = 0;
    SAVED_READ(n, r.count());
    if (n != 512) return invalid_length(n, kArrayExpectation);
    runtime::Ring ring;
    for (auto& v : ring) SAVED_READ(v, r.i32());
    return ring;
}

}  // namespace array_codec

namespace zoa {

namespace words_flat {

void write(Writer& w, const std::array<std::array<uint32_t, kSlots>, 2>& program) {
    w.count(2 * kSlots);
    for (const auto& core : program)
        for (uint32_t v : core) w.varint(v);
}

Decoded<std::array<std::array<uint32_t, kSlots>, 2>> read(Reader& r) {
    uint64_t n = 0;
    SAVED_READ(n, r.count());
    if (n != 2 * kSlots) return invalid_length(n, kProgramExpectation);
    std::array<std::array<uint32_t, kSlots>, 2> program;
    for (auto& core : program)
        for (auto& v : core) SAVED_READ(v, r.u32());
    return program;
}

}  // namespace words_flat

void write_saved(Writer& w, const Zoa& z) {
    const auto& rt = z.runtime;
    write_core(w, rt.cores[0]);
    write_core(w, rt.cores[1]);
    array_codec::write(w, rt.gram);
    for (int32_t v : rt.mul) w.i32(v);
    for (uint8_t b : rt.mbox) w.u8(b);
    write_eram(w, rt.eram);
    w.boolean(rt.irq_sample);
    w.boolean(rt.irq_changed);
    w.u8(rt.dint_state);
    w.varint(rt.sync_clocks);
    w.boolean(rt.frame_latch);

    words_flat::write(w, z.program);
    for (uint8_t b : z.config) w.u8(b);
    w.u8(z.host_mode);
    for (uint8_t b : z.host_word) w.u8(b);
    for (int32_t s : z.host_slot) w.i32(s);
    w.boolean(z.external_clock);
    w.u8(z.core_inhibit);
    w.boolean(z.wide_operand);
    w.boolean(z.dint_select);
    w.boolean(z.irq_select);
    w.varint(z.dint_frame_cycles);
    w.count(z.dint_log.size());
    for (const auto& e : z.dint_log) {
        w.varint(e.clock);
        w.u8(e.prev_state);
        w.u8(e.new_state);
    }
    w.boolean(z.inhibit_fast_path);
    w.varint(z.inhibited_frames);
}

Decoded<std::unique_ptr<Zoa>> read_saved(Reader& r) {
    std::unique_ptr<Zoa> z = Zoa::create();
    auto& rt = z->runtime;
    SAVED_READ(rt.cores[0], read_core(r));
    SAVED_READ(rt.cores[1], read_core(r));
    SAVED_READ(rt.gram, array_codec::read(r));
    for (auto& v : rt.mul) SAVED_READ(v, r.i32());
    for (auto& b : rt.mbox) SAVED_READ(b, r.u8());
    if (auto e = read_eram(r, rt.eram); !e) return std::unexpected(e.error());
    SAVED_READ(rt.irq_sample, r.boolean());
    SAVED_READ(rt.irq_changed, r.boolean());
    SAVED_READ(rt.dint_state, r.u8());
    SAVED_READ(rt.sync_clocks, r.u32());
    SAVED_READ(rt.frame_latch, r.boolean());

    SAVED_READ(z->program, words_flat::read(r));
    for (auto& b : z->config) SAVED_READ(b, r.u8());
    SAVED_READ(z->host_mode, r.u8());
    if (z->host_mode > 3) return invalid_value(z->host_mode, false, "a host mode 0 <= m <= 3");
    for (auto& b : z->host_word) SAVED_READ(b, r.u8());
    for (auto& s : z->host_slot) SAVED_READ(s, r.i32());
    SAVED_READ(z->external_clock, r.boolean());
    SAVED_READ(z->core_inhibit, r.u8());
    SAVED_READ(z->wide_operand, r.boolean());
    SAVED_READ(z->dint_select, r.boolean());
    SAVED_READ(z->irq_select, r.boolean());
    SAVED_READ(z->dint_frame_cycles, r.u32());
    uint64_t edges = 0;
    SAVED_READ(edges, r.count());
    if (edges > kMaxSavedDintEdges) return invalid_length(edges, "at most 8 DINT edges");
    for (uint64_t k = 0; k < edges; ++k) {
        DintEdge e;
        SAVED_READ(e.clock, r.u16());
        SAVED_READ(e.prev_state, r.u8());
        SAVED_READ(e.new_state, r.u8());
        z->dint_log.push_back(e);
    }
    SAVED_READ(z->inhibit_fast_path, r.boolean());
    SAVED_READ(z->inhibited_frames, r.u64());
    z->restore_derived();
    return z;
}

}  // namespace zoa

#undef SAVED_READ

}  // namespace zoa_dsp
