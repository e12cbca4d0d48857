#include "zoa-dsp/image.h"

#include "kwo/strfmt.h"
#include "zoa-dsp/zoa.h"

namespace zoa_dsp::image {

std::string ImageError::display() const {
    const auto v = static_cast<unsigned long long>(value);
    switch (kind) {
        case Kind::Truncated:
            return kwo::strfmt("state image truncated at byte %llu", v);
        case Kind::Version:
            return kwo::strfmt("state image version %llu is not %u", v, kVersion);
        case Kind::EramSize:
            return kwo::strfmt("state image has %llu external-RAM address bits, not %u", v,
                               runtime::kEramBits);
        case Kind::Trailing:
            return kwo::strfmt("state image has %llu trailing bytes", v);
        case Kind::Range:
            return kwo::strfmt("state image field at byte %llu is out of range", v);
    }
    return "state image error";
}

void write_accumulator(Out& out, const runtime::Accumulator& a) {
    out.i32(a.acc);
    for (int32_t h : a.hist) out.i32(h);
    out.u32(static_cast<uint32_t>(a.head));
    out.flag(a.oc);
}

void write_core(Out& out, const runtime::CoreRuntime& core) {
    for (int32_t w : core.iram) out.i32(w);
    out.u32(core.pos);
    write_accumulator(out, core.acc_a);
    write_accumulator(out, core.acc_b);
    out.u32(core.pc);
    out.i32(core.jat);
    out.i32(core.jto);
    out.i32(core.lmi);
    out.u8(core.lct);
    out.flag(core.lm30);
    out.u16(core.skP);
    out.u16(core.skN);
    out.u8(core.prR);
    out.u8(core.prV);
    out.flag(core.cmpP);
    out.flag(core.cmpN);
    out.u8(core.dint);
    out.flag(core.irq1);
}

namespace {

// Reads one field into `field`, returning the failure from the enclosing function.
#define ZOA_READ(field, expr)                                                \
    do {                                                                     \
        auto zoa_read_value = (expr);                                        \
        if (!zoa_read_value) return std::unexpected(zoa_read_value.error()); \
        field = *zoa_read_value;                                             \
    } while (0)

// Reads a field and checks it against an invariant the engine relies on.
#define ZOA_READ_CHECKED(field, expr, ok)                                               \
    do {                                                                                \
        const uint64_t zoa_at = in.position();                                          \
        ZOA_READ(field, expr);                                                          \
        if (!(ok)) return std::unexpected(ImageError{ImageError::Kind::Range, zoa_at}); \
    } while (0)

std::expected<runtime::Accumulator, ImageError> read_accumulator(In& in) {
    runtime::Accumulator a;
    ZOA_READ(a.acc, in.i32());
    for (auto& h : a.hist) ZOA_READ(h, in.i32());
    ZOA_READ_CHECKED(a.head, in.u32(), a.head <= 2);
    ZOA_READ(a.oc, in.flag());
    return a;
}

template <size_t N>
std::expected<void, ImageError> read_raw(In& in, std::array<uint8_t, N>& out) {
    auto b = in.block(N);
    if (!b) return std::unexpected(b.error());
    std::copy(b->begin(), b->end(), out.begin());
    return {};
}

}  // namespace

std::expected<runtime::CoreRuntime, ImageError> read_core(In& in) {
    runtime::CoreRuntime core;
    for (auto& w : core.iram) ZOA_READ(w, in.i32());
    ZOA_READ_CHECKED(core.pos, in.u32(), core.pos <= 255);
    ZOA_READ(core.acc_a, read_accumulator(in));
    ZOA_READ(core.acc_b, read_accumulator(in));
    // pc reaches 1024 when a branch to slot 1023 has executed that slot.
    ZOA_READ_CHECKED(core.pc, in.u32(), core.pc <= zoa::kSlots);
    ZOA_READ(core.jat, in.i32());
    // A pending jump needs a target slot of the core's program.
    ZOA_READ_CHECKED(core.jto, in.i32(),
                     core.jto >= -1 && core.jto <= 1023 && (core.jat < 0 || core.jto >= 0));
    ZOA_READ(core.lmi, in.i32());
    ZOA_READ(core.lct, in.u8());
    ZOA_READ(core.lm30, in.flag());
    ZOA_READ(core.skP, in.u16());
    ZOA_READ(core.skN, in.u16());
    ZOA_READ(core.prR, in.u8());
    ZOA_READ(core.prV, in.u8());
    ZOA_READ(core.cmpP, in.flag());
    ZOA_READ(core.cmpN, in.flag());
    ZOA_READ(core.dint, in.u8());
    ZOA_READ(core.irq1, in.flag());
    return core;
}

}  // namespace zoa_dsp::image

namespace zoa_dsp::zoa {

using image::ImageError;

std::vector<uint8_t> Zoa::export_image() const {
    const auto& rt = runtime;
    const auto& e = rt.eram;
    image::Out out(6 * size_t{runtime::kEramWords} + 20'480);
    out.u32(image::kVersion);
    out.u32(runtime::kEramBits);
    image::write_core(out, rt.cores[0]);
    image::write_core(out, rt.cores[1]);
    for (int32_t w : rt.gram) out.i32(w);
    for (int32_t w : rt.mul) out.i32(w);
    out.bytes(rt.mbox);
    out.words(std::span<const int32_t>(e.words.begin(), e.words.size()));
    out.words(std::span<const uint16_t>(e.companion.begin(), e.companion.size()));

    out.i32(e.rl);
    out.i32(e.wl);
    out.i32(e.vo);
    out.u16(e.rp);
    out.u16(e.rpn);
    out.u16(e.wpn);
    out.u32(e.pos);
    out.u32(e.ea);
    out.u32(e.ioan);
    out.u32(e.ho);
    out.u32(e.von);
    out.i32(e.wln);
    out.u64(e.cyc);
    out.u64(e.cyccommit);
    out.u64(e.csn);
    out.u64(e.csc);
    out.u64(e.ncc);
    out.u8(e.mc);
    out.u8(e.mn);
    out.flag(e.ac);
    out.flag(e.an);
    out.flag(e.sc);
    out.flag(e.sn);
    out.u32(e.lea);
    out.i32(e.rrn);
    out.u8(e.dc);
    out.u8(e.mm);
    out.flag(e.cmp);
    out.flag(e.sb);

    out.flag(rt.irq_sample);
    out.flag(rt.irq_changed);
    out.u8(rt.dint_state);
    out.u32(rt.sync_clocks);
    out.flag(rt.frame_latch);
    for (const auto& core_program : program)
        for (uint32_t w : core_program) out.u32(w);
    out.bytes(config);
    out.u8(host_mode);
    out.bytes(host_word);
    out.i32(host_slot[0]);
    out.i32(host_slot[1]);
    out.flag(external_clock);
    out.u8(core_inhibit);
    out.flag(wide_operand);
    out.flag(dint_select);
    out.flag(irq_select);
    out.u32(dint_frame_cycles);
    out.flag(inhibit_fast_path);
    out.u64(inhibited_frames);
    out.u32(static_cast<uint32_t>(dint_log.size()));
    for (const auto& edge : dint_log) {
        out.u16(edge.clock);
        out.u8(edge.prev_state);
        out.u8(edge.new_state);
    }
    return out.take();
}

std::expected<void, ImageError> Zoa::import_image(std::span<const uint8_t> bytes) {
    using image::read_raw;
    image::In in(bytes);
    uint32_t word = 0;
    ZOA_READ(word, in.u32());
    if (word != image::kVersion) return std::unexpected(ImageError{ImageError::Kind::Version, word});
    ZOA_READ(word, in.u32());
    if (word != runtime::kEramBits) return std::unexpected(ImageError{ImageError::Kind::EramSize, word});

    std::unique_ptr<Zoa> z = create();
    auto& rt = z->runtime;
    auto& e = rt.eram;
    ZOA_READ(rt.cores[0], image::read_core(in));
    ZOA_READ(rt.cores[1], image::read_core(in));
    for (auto& w : rt.gram) ZOA_READ(w, in.i32());
    for (auto& w : rt.mul) ZOA_READ(w, in.i32());
    if (auto r = read_raw(in, rt.mbox); !r) return std::unexpected(r.error());
    if (auto r = in.words(std::span<int32_t>(e.words.begin(), e.words.size())); !r)
        return std::unexpected(r.error());
    if (auto r = in.words(std::span<uint16_t>(e.companion.begin(), e.companion.size())); !r)
        return std::unexpected(r.error());

    ZOA_READ(e.rl, in.i32());
    ZOA_READ(e.wl, in.i32());
    ZOA_READ(e.vo, in.i32());
    ZOA_READ(e.rp, in.u16());
    ZOA_READ(e.rpn, in.u16());
    ZOA_READ(e.wpn, in.u16());
    ZOA_READ_CHECKED(e.pos, in.u32(), e.pos <= runtime::kEramMask);
    ZOA_READ(e.ea, in.u32());
    ZOA_READ(e.ioan, in.u32());
    ZOA_READ(e.ho, in.u32());
    ZOA_READ(e.von, in.u32());
    ZOA_READ(e.wln, in.i32());
    ZOA_READ(e.cyc, in.u64());
    ZOA_READ(e.cyccommit, in.u64());
    ZOA_READ(e.csn, in.u64());
    ZOA_READ(e.csc, in.u64());
    ZOA_READ(e.ncc, in.u64());
    ZOA_READ(e.mc, in.u8());
    ZOA_READ(e.mn, in.u8());
    ZOA_READ(e.ac, in.flag());
    ZOA_READ(e.an, in.flag());
    ZOA_READ(e.sc, in.flag());
    ZOA_READ(e.sn, in.flag());
    ZOA_READ(e.lea, in.u32());
    ZOA_READ(e.rrn, in.i32());
    ZOA_READ(e.dc, in.u8());
    ZOA_READ(e.mm, in.u8());
    ZOA_READ(e.cmp, in.flag());
    ZOA_READ(e.sb, in.flag());
    e.update_mode();

    ZOA_READ(rt.irq_sample, in.flag());
    ZOA_READ(rt.irq_changed, in.flag());
    ZOA_READ(rt.dint_state, in.u8());
    ZOA_READ(rt.sync_clocks, in.u32());
    ZOA_READ(rt.frame_latch, in.flag());
    // Bits beyond a core's word are dropped, as a store through the host port drops them.
    for (uint32_t c = 0; c < 2; ++c)
        for (auto& w : z->program[c]) {
            ZOA_READ(w, in.u32());
            w = zoa::program_word(c, w);
        }
    if (auto r = read_raw(in, z->config); !r) return std::unexpected(r.error());
    ZOA_READ_CHECKED(z->host_mode, in.u8(), z->host_mode <= 3);
    if (auto r = read_raw(in, z->host_word); !r) return std::unexpected(r.error());
    ZOA_READ(z->host_slot[0], in.i32());
    ZOA_READ(z->host_slot[1], in.i32());
    ZOA_READ(z->external_clock, in.flag());
    ZOA_READ(z->core_inhibit, in.u8());
    ZOA_READ(z->wide_operand, in.flag());
    ZOA_READ(z->dint_select, in.flag());
    ZOA_READ(z->irq_select, in.flag());
    ZOA_READ(z->dint_frame_cycles, in.u32());
    ZOA_READ(z->inhibit_fast_path, in.flag());
    ZOA_READ(z->inhibited_frames, in.u64());

    uint32_t edges = 0;
    ZOA_READ(edges, in.u32());
    if (in.remaining() / 4 < edges)
        return std::unexpected(ImageError{ImageError::Kind::Truncated, in.position()});
    if (edges > kDintLogLimit)
        return std::unexpected(ImageError{ImageError::Kind::Range, image::kEdgeCountOffset});
    z->dint_log.reserve(edges);
    for (uint32_t k = 0; k < edges; ++k) {
        DintEdge edge;
        ZOA_READ(edge.clock, in.u16());
        ZOA_READ(edge.prev_state, in.u8());
        ZOA_READ(edge.new_state, in.u8());
        z->dint_log.push_back(edge);
    }
    if (in.remaining() != 0) return std::unexpected(ImageError{ImageError::Kind::Trailing, in.remaining()});

    z->restore_derived();
    z->receive = std::move(receive);
    *this = std::move(*z);
    return {};
}

#undef ZOA_READ_CHECKED
#undef ZOA_READ

}  // namespace zoa_dsp::zoa
