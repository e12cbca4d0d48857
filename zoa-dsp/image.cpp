// Writer and reader of the ZOA state image.
#include "zoa-dsp/image.h"

#include <algorithm>
#include <array>
#include <optional>

#include "kwo/strfmt.h"
#include "zoa-dsp/zoa.h"

namespace zoa_dsp::image {

// The meaning of value depends on the kind: an offset, a word that was read, or a count of bytes.
// The return after the switch covers a kind outside the enum.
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

}  // namespace zoa_dsp::image

namespace zoa_dsp::zoa {

using image::ImageError;

namespace {

// One list of the image's fields serves the writer and the reader: IO is
// Writer (appends each field) or Reader (reads it back), Z is Zoa, const for
// the writer, so that the two cannot drift apart.

template <class IO, class Edge>
void visit_edge(IO& io, Edge& edge) {
    // These widths add up to 4 bytes. Reader::edges divides by that size to check a count, so a
    // field added here must change that divisor too.
    io.u16(edge.clock);
    io.u8(edge.prev_state);
    io.u8(edge.new_state);
}

template <class IO, class A>
void visit_accumulator(IO& io, A& a) {
    io.i32(a.acc);
    for (auto& h : a.hist) io.i32(h);
    io.u32(a.head);
    // An in_range check must directly follow the field it judges, because the reader reports the
    // offset of the last scalar it read. A head of 3 is refused with the offset of head.
    io.in_range(a.head <= 2);
    io.flag(a.oc);
}

template <class IO, class Core>
void visit_core(IO& io, Core& core) {
    for (auto& w : core.iram) io.i32(w);
    io.u32(core.pos);
    io.in_range(core.pos <= 255);
    visit_accumulator(io, core.acc_a);
    visit_accumulator(io, core.acc_b);
    // pc reaches 1024 when a branch to slot 1023 has executed that slot.
    io.u32(core.pc);
    io.in_range(core.pc <= kSlots);
    io.i32(core.jat);
    // A pending jump needs a target slot of the core's program.
    io.i32(core.jto);
    // With jat at 5 a jto of -1 is refused, while with jat at -1 it passes as no jump pending. The
    // error gives the offset of jto, even though jat is part of the condition.
    io.in_range(core.jto >= -1 && core.jto <= 1023 && (core.jat < 0 || core.jto >= 0));
    io.i32(core.lmi);
    io.u8(core.lct);
    io.flag(core.lm30);
    io.u16(core.skP);
    io.u16(core.skN);
    io.u8(core.prR);
    io.u8(core.prV);
    io.flag(core.cmpP);
    io.flag(core.cmpN);
    io.u8(core.dint);
    io.flag(core.irq1);
}

template <class IO, class Z>
void visit(IO& io, Z& z) {
    // The two constants come first, so an image of another version or RAM size stops the reader
    // before it fills any state field.
    io.expect(image::kVersion, ImageError::Kind::Version);
    io.expect(runtime::kEramBits, ImageError::Kind::EramSize);
    auto& rt = z.runtime;
    auto& e = rt.eram;
    visit_core(io, rt.cores[0]);
    visit_core(io, rt.cores[1]);
    for (auto& w : rt.gram) io.i32(w);
    for (auto& w : rt.mul) io.i32(w);
    io.bytes(rt.mbox);
    io.words(e.words);
    io.words(e.companion);

    io.i32(e.rl);
    io.i32(e.wl);
    io.i32(e.vo);
    io.u16(e.rp);
    io.u16(e.rpn);
    io.u16(e.wpn);
    io.u32(e.pos);
    io.in_range(e.pos <= runtime::kEramMask);
    io.u32(e.ea);
    io.u32(e.ioan);
    io.u32(e.ho);
    io.u32(e.von);
    io.i32(e.wln);
    io.u64(e.cyc);
    io.u64(e.cyccommit);
    io.u64(e.csn);
    io.u64(e.csc);
    io.u64(e.ncc);
    io.u8(e.mc);
    io.u8(e.mn);
    io.flag(e.ac);
    io.flag(e.an);
    io.flag(e.sc);
    io.flag(e.sn);
    io.u32(e.lea);
    io.i32(e.rrn);
    io.u8(e.dc);
    // Only mm, cmp and sb are stored. The mode flags and the latency derived from them are left
    // out, and import_image rebuilds them with update_mode.
    io.u8(e.mm);
    io.flag(e.cmp);
    io.flag(e.sb);

    io.flag(rt.irq_sample);
    io.flag(rt.irq_changed);
    io.u8(rt.dint_state);
    io.u32(rt.sync_clocks);
    io.flag(rt.frame_latch);
    for (auto& core_program : z.program)
        for (auto& w : core_program) io.u32(w);
    io.bytes(z.config);
    io.u8(z.host_mode);
    io.in_range(z.host_mode <= 3);
    io.bytes(z.host_word);
    io.i32(z.host_slot[0]);
    io.i32(z.host_slot[1]);
    io.flag(z.external_clock);
    io.u8(z.core_inhibit);
    // A failure here is reported at the offset of core_inhibit. After an earlier failure the
    // result is ignored, since the fields may not have been read.
    io.in_range(z.inhibit_consistent());
    io.flag(z.wide_operand);
    io.flag(z.dint_select);
    io.flag(z.irq_select);
    io.u32(z.dint_frame_cycles);
    io.flag(z.inhibit_fast_path);
    io.u64(z.inhibited_frames);
    // The log is the one part of variable length and must stay last: kEdgeCountOffset is fixed, so
    // a field added above also has to be counted in kFixedBytes.
    io.edges(z.dint_log);
}

// Passes each field on to Out with the width the visitor chose. The method names match those of
// Reader because visit calls either one through IO; in_range does nothing, as the checks belong to
// reading.
class Writer {
  public:
    explicit Writer(image::Out& out) : out_(out) {}

    void expect(uint32_t word, ImageError::Kind) { out_.u32(word); }
    void u8(uint8_t v) { out_.u8(v); }
    void u16(uint16_t v) { out_.u16(v); }
    void u32(uint32_t v) { out_.u32(v); }
    void u64(uint64_t v) { out_.u64(v); }
    void i32(int32_t v) { out_.i32(v); }
    void flag(bool v) { out_.flag(v); }
    template <size_t N>
    void bytes(const std::array<uint8_t, N>& b) {
        out_.bytes(b);
    }
    template <class T>
    void words(const runtime::ZeroBuffer<T>& b) {
        out_.words(std::span<const T>(b.begin(), b.size()));
    }
    void in_range(bool) {}
    void edges(const std::vector<DintEdge>& log) {
        out_.u32(static_cast<uint32_t>(log.size()));
        for (const DintEdge& edge : log) visit_edge(*this, edge);
    }

  private:
    image::Out& out_;
};

// Reads each field into its place; after the first failure it reads nothing
// more and keeps that failure.
class Reader {
  public:
    explicit Reader(image::In& in) : in_(in) {}

    // A word the image must hold: a different one is an error of `kind`.
    void expect(uint32_t word, ImageError::Kind kind) {
        uint32_t v = 0;
        u32(v);
        // A failed read leaves v at 0, so testing error_ first keeps a truncation from being
        // replaced by a mismatch.
        if (!error_ && v != word) error_ = ImageError{kind, v};
    }
    template <class T>
    void u8(T& field) {
        read(field, [&] { return in_.u8(); });
    }
    template <class T>
    void u16(T& field) {
        read(field, [&] { return in_.u16(); });
    }
    template <class T>
    void u32(T& field) {
        read(field, [&] { return in_.u32(); });
    }
    template <class T>
    void u64(T& field) {
        read(field, [&] { return in_.u64(); });
    }
    template <class T>
    void i32(T& field) {
        read(field, [&] { return in_.i32(); });
    }
    template <class T>
    void flag(T& field) {
        read(field, [&] { return in_.flag(); });
    }
    template <size_t N>
    void bytes(std::array<uint8_t, N>& b) {
        if (error_) return;
        // The whole block is taken or nothing, so b is never half filled. at_ is not updated here,
        // so in_range must not follow this call.
        auto block = in_.block(N);
        if (!block) {
            error_ = block.error();
            return;
        }
        std::copy(block->begin(), block->end(), b.begin());
    }
    template <class T>
    void words(runtime::ZeroBuffer<T>& b) {
        if (error_) return;
        if (auto r = in_.words(std::span<T>(b.begin(), b.size())); !r) error_ = r.error();
    }
    // The field just read holds a value the engine can hold when `ok`.
    void in_range(bool ok) {
        if (!error_ && !ok) error_ = ImageError{ImageError::Kind::Range, at_};
    }
    // The count is held against the bytes left before it is held against the limit: 3 edges with
    // 11 bytes left give 11 / 4 = 2 and fail as truncated. Dividing avoids the overflow that
    // multiplying a 32-bit count by 4 could cause. Edges are appended, so log must be empty on
    // entry.
    void edges(std::vector<DintEdge>& log) {
        uint32_t count = 0;
        u32(count);
        if (error_) return;
        // Each edge is 4 bytes.
        if (in_.remaining() / 4 < count) {
            error_ = ImageError{ImageError::Kind::Truncated, in_.position()};
            return;
        }
        if (count > kDintLogLimit) {
            error_ = ImageError{ImageError::Kind::Range, image::kEdgeCountOffset};
            return;
        }
        log.reserve(count);
        for (uint32_t k = 0; k < count; ++k) {
            DintEdge edge;
            visit_edge(*this, edge);
            log.push_back(edge);
        }
    }

    const std::optional<ImageError>& error() const { return error_; }

  private:
    template <class T, class Get>
    void read(T& field, Get get) {
        if (error_) return;
        // Noted before the read moves the position, so at_ is the field's first byte. On failure
        // the field keeps its old value.
        at_ = in_.position();
        auto v = get();
        if (!v)
            error_ = v.error();
        else
            field = *v;
    }

    image::In& in_;
    std::optional<ImageError> error_;
    size_t at_ = 0;
};

}  // namespace

// The capacity is only a reservation: 6 bytes for each RAM word, 4 in words and 2 in companion,
// plus 20,480 for everything else. A longer image would make the vector grow, not fail.
std::vector<uint8_t> Zoa::export_image() const {
    image::Out out(6 * size_t{runtime::kEramWords} + 20'480);
    Writer writer(out);
    visit(writer, *this);
    return out.take();
}

std::expected<void, ImageError> Zoa::import_image(std::span<const uint8_t> bytes) {
    // The whole image is read and checked into a fresh record before any of it replaces this one.
    std::unique_ptr<Zoa> z = create();
    image::In in(bytes);
    Reader reader(in);
    visit(reader, *z);
    if (reader.error()) return std::unexpected(*reader.error());
    // Tested after the reader's own error, since a reader that stopped early can also leave bytes
    // behind.
    if (in.remaining() != 0) return std::unexpected(ImageError{ImageError::Kind::Trailing, in.remaining()});

    z->runtime.eram.update_mode();
    // Bits beyond a core's word are dropped, as a store through the host port drops them.
    for (uint32_t c = 0; c < 2; ++c)
        for (auto& w : z->program[c]) w = program_word(c, w);
    z->restore_derived();
    // receive is not part of the image, so it is carried over from the current record; the
    // assignment below would otherwise replace it with the fresh record's.
    z->receive = std::move(receive);
    *this = std::move(*z);
    return {};
}

}  // namespace zoa_dsp::zoa
