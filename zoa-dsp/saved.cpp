#include "zoa-dsp/saved.h"

namespace zoa_dsp {

using payload::Decoded;
using payload::DecodeError;
using payload::Reader;
using payload::Writer;
using RecordError = kwo::record::DecodeError;

namespace {

constexpr const char* kArrayExpectation = "an array of the expected length";
constexpr const char* kProgramExpectation = "2048 program words";

// A count that must equal `expected`: written as it stands, read and checked
// before anything is read into the record.
template <class V>
bool exact_count(V& v, uint64_t expected, const char* expectation) {
    uint64_t n = expected;
    v.count(n);
    if constexpr (!V::writing) {
        if (!v.ok()) return false;
        if (n != expected) {
            v.fail(RecordError::invalid_length(n, expectation));
            return false;
        }
    }
    return true;
}

// The 512-value rings, as counted sequences of exactly 512.
template <class V>
void ring(V& v, runtime::Ring& r) {
    if (exact_count(v, r.size(), kArrayExpectation)) v(r);
}

template <class V>
void program_words(V& v, std::array<std::array<uint32_t, zoa::kSlots>, 2>& program) {
    if (exact_count(v, 2 * zoa::kSlots, kProgramExpectation)) v(program);
}

// Decoded results of the two helpers above, read through a scratch value.
template <class T, class F>
Decoded<T> read_with(Reader& r, F f) {
    T value{};
    f(r.shared(), value);
    if (auto s = r.status(); !s) return std::unexpected(s.error());
    return value;
}

}  // namespace

namespace runtime {

template <class V>
void fields(V& v, Accumulator& a) {
    v(a.acc, a.hist, a.head);
    v.check(a.head <= 2, a.head, "an accumulator head 0 <= h <= 2");
    v(a.oc);
}

template <class V>
void fields(V& v, CoreRuntime& c) {
    ring(v, c.iram);
    v(c.pos);
    v.check(c.pos <= 255, c.pos, "a ring position 0 <= p <= 255");
    v(c.acc_a, c.acc_b, c.pc);
    v.check(c.pc <= zoa::kSlots, c.pc, "a program counter 0 <= pc <= 1024");
    v(c.jat, c.jto);
    v.check(c.jto >= -1 && c.jto <= 1023, c.jto, "a jump target -1 <= t <= 1023");
    v.check(c.jat < 0 || c.jto >= 0, c.jto, "a jump target for the pending jump");
    v(c.lmi, c.lct, c.lm30, c.skP, c.skN, c.prR, c.prV, c.cmpP, c.cmpN, c.dint, c.irq1);
}

// The memories are read into the record's own zero-filled buffers: their
// counts must be the memory size, so nothing is reserved from a count.
template <class V>
void fields(V& v, EramRuntime& e) {
    if (!exact_count(v, kEramWords, "524288 external-RAM words")) return;
    for (int32_t& w : e.words) v(w);
    if (!exact_count(v, kEramWords, "524288 companion entries")) return;
    for (uint16_t& h : e.companion) v(h);
    v(e.rl, e.wl, e.vo, e.rp, e.rpn, e.wpn, e.pos);
    v.check(e.pos <= kEramMask, e.pos, "an external-RAM position below 524288");
    v(e.ea, e.ioan, e.ho, e.von, e.wln, e.cyc, e.cyccommit, e.csn, e.csc, e.ncc);
    v(e.mc, e.mn, e.ac, e.an, e.sc, e.sn, e.lea, e.rrn, e.dc, e.mm, e.cmp, e.sb);
    v(e.mode20, e.mode00, e.mode60_or_sb, e.latency);
    // The image carries none of these four: they must be what mm, cmp and sb
    // give, or the state would change on its way to the other engine.
    v.check(e.modes() == EramModes::of(e.mm, e.cmp, e.sb), e.latency,
            "the mode flags and latency that mm, cmp and sb give");
}

template <class V>
void fields(V& v, Runtime& rt) {
    v(rt.cores[0], rt.cores[1]);
    ring(v, rt.gram);
    v(rt.mul, rt.mbox, rt.eram, rt.irq_sample, rt.irq_changed, rt.dint_state, rt.sync_clocks, rt.frame_latch);
}

}  // namespace runtime

namespace zoa {

template <class V>
void fields(V& v, DintEdge& e) {
    v(e.clock, e.prev_state, e.new_state);
}

template <class V>
void fields(V& v, Zoa& z) {
    v(z.runtime);
    program_words(v, z.program);
    // Bits beyond a core's word are dropped, as the image import drops them.
    if constexpr (!V::writing)
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t& w : z.program[c]) w = program_word(c, w);
    v(z.config, z.host_mode);
    v.check(z.host_mode <= 3, z.host_mode, "a host mode 0 <= m <= 3");
    v(z.host_word, z.host_slot, z.external_clock, z.core_inhibit, z.wide_operand, z.dint_select, z.irq_select,
      z.dint_frame_cycles);
    v.check(z.inhibit_consistent(), z.core_inhibit, "core inhibit bits 0-3 matching the cores' output clearing");
    // The log is checked against its bound before it is read.
    uint64_t edges = z.dint_log.size();
    v.count(edges);
    if constexpr (!V::writing) {
        if (!v.ok()) return;
        if (edges > kDintLogLimit) return v.fail(RecordError::invalid_length(edges, "at most 8 DINT edges"));
        z.dint_log.resize(edges);
    }
    for (DintEdge& e : z.dint_log) v(e);
    v(z.inhibit_fast_path, z.inhibited_frames);
}

}  // namespace zoa

namespace array_codec {

void write(Writer& w, const runtime::Ring& r) {
    w.with([&](auto& rw) { ring(rw, const_cast<runtime::Ring&>(r)); });
}

Decoded<runtime::Ring> read(Reader& r) {
    return read_with<runtime::Ring>(r, [](auto& rr, runtime::Ring& v) { ring(rr, v); });
}

}  // namespace array_codec

namespace zoa {

namespace words_flat {

using Program = std::array<std::array<uint32_t, kSlots>, 2>;

void write(Writer& w, const Program& program) {
    w.with([&](auto& rw) { program_words(rw, const_cast<Program&>(program)); });
}

Decoded<Program> read(Reader& r) {
    return read_with<Program>(r, [](auto& rr, Program& v) { program_words(rr, v); });
}

}  // namespace words_flat

void write_saved(Writer& w, const Zoa& z) {
    w.with([&](auto& rw) { fields(rw, const_cast<Zoa&>(z)); });
}

Decoded<std::unique_ptr<Zoa>> read_saved(Reader& r) {
    std::unique_ptr<Zoa> z = Zoa::create();
    load(r.shared(), *z);
    if (auto s = r.status(); !s) return std::unexpected(s.error());
    return z;
}

namespace {
template <class W>
void save_with(W& w, const Zoa& z) {
    fields(w, const_cast<Zoa&>(z));
}
template <class R>
void load_with(R& r, Zoa& z) {
    fields(r, z);
    if (r.ok()) z.restore_derived();
}
}  // namespace

void save(kwo::record::VecWriter& w, const Zoa& z) { save_with(w, z); }
void save(kwo::record::Counter& w, const Zoa& z) { save_with(w, z); }
void save(kwo::record::SinkWriter& w, const Zoa& z) { save_with(w, z); }
void load(kwo::record::SliceReader& r, Zoa& z) { load_with(r, z); }
void load(kwo::record::SourceReader& r, Zoa& z) { load_with(r, z); }

}  // namespace zoa

}  // namespace zoa_dsp
