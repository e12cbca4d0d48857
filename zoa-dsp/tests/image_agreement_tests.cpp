// What one engine writes the other reads and runs on alike: a chip that a
// branch to slot 1023 left at pc 1024, with its clock stopped at the frame
// sync, through the state image and the saved form; images taken inside the
// tail and between frames run without a sync; and one table of crafted images
// that the native import, the portable import and the portable saved-form
// reader all accept or all refuse.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zoa-dsp/payload.h"
#include "zoa-dsp/saved.h"
#include "zoa-dsp/tests/helpers.h"
#include "zoa-dsp/zoa.h"
#include "zoa-native/lib.h"

namespace {

using zoa_dsp::zoa::Zoa;
using zoa_native::NativeZoa;
using Bytes = std::vector<uint8_t>;
using zoa_dsp::test::word;
using zoa_dsp::test::write_port_word;

// Offsets of the image layout (external-RAM address bits 19).
constexpr size_t kCore0 = 8;
constexpr size_t kCore1 = 2130;
constexpr size_t kIramPos = 2048;  // within a core record
constexpr size_t kAccA = 2052;
constexpr size_t kAccB = 2073;
constexpr size_t kHead = 16;  // within an accumulator
constexpr size_t kOc = 20;
constexpr size_t kPc = 2094;
constexpr size_t kJat = 2098;
constexpr size_t kJto = 2102;
constexpr size_t kLmi = 2106;
constexpr size_t kTail = 3'152'064;  // after the external-RAM arrays
constexpr size_t kEramPos = kTail + 18;
constexpr size_t kHostMode = kTail + 8308;
constexpr size_t kCoreInhibit = kTail + 8322;
constexpr size_t kEdgeCount = kTail + 8339;
constexpr size_t kProgram0 = kTail + 108;
constexpr size_t kProgram1 = kTail + 4204;

// An unconditional branch; with wideProgram its target has 10 bits.
constexpr uint32_t branch_to(uint32_t target) { return 13u << 18 | 0xC3u << 10 | (target & 0x3FF); }
// Adds 2 × coef to accumulator B.
constexpr uint32_t marker(uint32_t coef) { return word(4, 1, coef, 3); }

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get32(const Bytes& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

NativeZoa make_native() {
    auto z = NativeZoa::create(19, 1, 0);
    if (!z) {
        ADD_FAILURE() << z.error().debug();
        std::abort();
    }
    return std::move(*z);
}

// The DSP clock of a chip without the external clock: bit 7 of configuration byte 2.
template <class E>
void set_clock(E& e, bool on) {
    e.host_write(0x2002, on ? 0x90 : 0x10);
}

void frame(NativeZoa& z) {
    z.run_program(768);
    z.sync();
}
void frame(Zoa& z) {
    z.run_program();
    z.sync();
}

// A native chip driven through its host port into the state that the frame
// sync leaves when the clock has stopped after a frame in which both cores
// ran a branch to slot 1023: both at pc 1024, core 1 with a jump pending at
// 1026 (its slot 1023 branches again) that no later frame reaches.
NativeZoa chip_at_pc_1024() {
    NativeZoa z = make_native();
    write_port_word(z, 0, 0, branch_to(1023));
    write_port_word(z, 0, 1, marker(3));
    write_port_word(z, 0, 1023, marker(5));
    write_port_word(z, 1, 10, branch_to(1023));
    write_port_word(z, 1, 12, marker(7));
    write_port_word(z, 1, 1023, branch_to(1023));
    write_port_word(z, 1, 700, marker(1));  // skipped over by the branch
    frame(z);
    z.run_program(768);
    set_clock(z, false);
    z.sync();
    return z;
}

Bytes save(const Zoa& z) {
    Bytes out;
    zoa_dsp::payload::Writer w(out);
    zoa_dsp::zoa::write_saved(w, z);
    return out;
}

zoa_dsp::payload::Decoded<std::unique_ptr<Zoa>> load(const Bytes& b) {
    zoa_dsp::payload::Reader r(b);
    return zoa_dsp::zoa::read_saved(r);
}

TEST(ImageAgreement, ChipStoppedAtPc1024MovesToEitherEngineAndRunsOnAlike) {
    NativeZoa chip = chip_at_pc_1024();
    const Bytes image = chip.export_image();
    ASSERT_EQ(get32(image, kCore0 + kPc), 1024u);
    ASSERT_EQ(get32(image, kCore1 + kPc), 1024u);
    ASSERT_EQ(static_cast<int32_t>(get32(image, kCore1 + kJat)), 1026);
    ASSERT_EQ(get32(image, kCore1 + kJto), 1023u);

    NativeZoa native = make_native();
    auto imported = native.import_image(image);
    ASSERT_TRUE(imported) << imported.error().debug();
    auto portable = Zoa::create();
    auto read = portable->import_image(image);
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(portable->export_image(), image);
    // The portable record's saved form reads back to the same state.
    auto restored = load(save(*portable));
    ASSERT_TRUE(restored) << restored.error().display();
    Zoa& saved = **restored;
    ASSERT_EQ(saved.export_image(), image);

    // Stopped frames keep the cores where they are; the first clocked frame
    // leaves them stopped until its sync; the next one runs the program again
    // into the same branch.
    const bool clocked[] = {false, false, true, true, true, false, true};
    for (size_t f = 0; f < std::size(clocked); ++f) {
        SCOPED_TRACE(f);
        set_clock(chip, clocked[f]);
        set_clock(native, clocked[f]);
        set_clock(*portable, clocked[f]);
        set_clock(saved, clocked[f]);
        frame(chip);
        frame(native);
        frame(*portable);
        frame(saved);
        const Bytes expected = chip.export_image();
        ASSERT_EQ(native.export_image(), expected);
        ASSERT_EQ(portable->export_image(), expected);
        ASSERT_EQ(saved.export_image(), expected);
        chip.drain_dint_edges();
        native.drain_dint_edges();
        portable->drain_dint_edges();
        saved.drain_dint_edges();
    }
    // The last frame ran the program: stopped again at 1024 until the next sync.
    chip.run_program(768);
    portable->run_program();
    const Bytes after = chip.export_image();
    EXPECT_EQ(get32(after, kCore0 + kPc), 1024u);
    EXPECT_EQ(portable->export_image(), after);
}

TEST(ImageAgreement, ImageTakenInsideTheTailRunsOnAlike) {
    // A frame run in parts, the clock off for two of its tail clocks: the last
    // multiplier input is still the wide GRAM word that slot 755 loaded when
    // the tail's read-back of the host's last slot (slot 0, coefficient 127)
    // multiplies it, in 32 bits.
    NativeZoa chip = make_native();
    chip.write_gram(0x7FFFFFFF, 40);
    write_port_word(chip, 0, 755, word(8, 40));     // load GRAM slot 40
    write_port_word(chip, 0, 0, word(4, 1, 0x7F));  // the host's last slot
    chip.run_program(756);
    set_clock(chip, false);
    chip.run_program(2);
    set_clock(chip, true);
    const Bytes image = chip.export_image();
    ASSERT_EQ(static_cast<int32_t>(get32(image, kCore0 + kLmi)), 0x7FFFFFFF);

    auto portable = Zoa::create();
    ASSERT_TRUE(portable->import_image(image));
    for (int f = 0; f < 2; ++f) {
        chip.run_program(768);
        chip.sync();
        frame(*portable);
        ASSERT_EQ(portable->export_image(), chip.export_image()) << "frame " << f;
    }
}

TEST(ImageAgreement, FramesWithoutASyncRunOnAlike) {
    // Core 0 branches back from slot 700 to slot 0, so its pc is still below
    // 768 when the frame ends; the next frame, run without a sync, counts on
    // past clock 767 with tail clocks only, which take no read-back of the
    // host's last slot (slot 5, coefficient 64) with the multiplier input of
    // the tail (512).
    NativeZoa chip = make_native();
    write_port_word(chip, 0, 0, word(0, 2, 0x40));  // A += 512
    write_port_word(chip, 0, 4, word(22, 0));       // IRAM words 0 and 255 := A's output,
    write_port_word(chip, 0, 6, word(22, 0xFF));    // the tail's first two inputs
    write_port_word(chip, 0, 700, branch_to(0));
    write_port_word(chip, 0, 20, word(4, 1, 0x40));  // where a read-back past the tail would reach
    write_port_word(chip, 0, 5, word(4, 1, 0x40));
    chip.run_program(768);
    chip.sync();
    chip.run_program(768);
    const Bytes image = chip.export_image();
    auto portable = Zoa::create();
    ASSERT_TRUE(portable->import_image(image));
    ASSERT_LT(portable->runtime.cores[0].pc, 768u);
    for (int f = 0; f < 2; ++f) {
        chip.run_program(768);
        portable->run_program();
        ASSERT_EQ(portable->export_image(), chip.export_image()) << "frame " << f;
    }
}

// ---------------------------------------------------------------------------
// One table of crafted images through the three readers.

struct Poke {
    size_t at;
    uint32_t value;
};

struct Row {
    const char* name;
    std::function<void(Bytes&)> image;
    // The same state as a saved record: a change to the record the in-range
    // image imports to, or to the saved bytes; none for the image's own framing.
    std::function<void(Zoa&)> record;
    std::function<void(Bytes&)> saved;
    bool accepted;
    // What the readers keep of an accepted image, when not the image as given.
    std::function<void(Bytes&)> kept = nullptr;
};

Row field(const char* name, std::vector<Poke> pokes, std::function<void(Zoa&)> record, bool accepted) {
    return {name,
            [pokes](Bytes& b) {
                for (const Poke& p : pokes) put32(b, p.at, p.value);
            },
            std::move(record), nullptr, accepted};
}

Bytes with_edges(Bytes b, uint32_t count, uint32_t present) {
    put32(b, kEdgeCount, count);
    for (uint32_t k = 0; k < present; ++k) b.insert(b.end(), {static_cast<uint8_t>(k), 0, 2, 3});
    return b;
}

std::vector<zoa_dsp::zoa::DintEdge> edges(uint32_t n) {
    std::vector<zoa_dsp::zoa::DintEdge> out;
    for (uint32_t k = 0; k < n; ++k) out.push_back({static_cast<uint16_t>(k), 2, 3});
    return out;
}

// The inhibit bits and the four output-clearing flags (core 0's A and B, then core 1's).
Row inhibit(const char* name, uint8_t bits, std::array<bool, 4> clear, bool accepted) {
    return {name,
            [=](Bytes& b) {
                b[kCoreInhibit] = bits;
                for (size_t k = 0; k < 4; ++k) b[(k < 2 ? kCore0 : kCore1) + (k % 2 ? kAccB : kAccA) + kOc] = clear[k];
            },
            [=](Zoa& z) {
                z.core_inhibit = bits;
                for (size_t k = 0; k < 4; ++k) {
                    auto& core = z.runtime.cores[k / 2];
                    (k % 2 ? core.acc_b : core.acc_a).oc = clear[k];
                }
            },
            nullptr, accepted};
}

// The saved form's external-RAM word count (524288 in its 5-byte form) set to n.
void eram_count(Bytes& b, uint32_t n) {
    const uint8_t count[] = {0xFC, 0x00, 0x00, 0x08, 0x00};
    auto at = std::search(b.begin(), b.end(), std::begin(count), std::end(count));
    ASSERT_NE(at, b.end());
    for (int i = 0; i < 4; ++i) at[1 + i] = static_cast<uint8_t>(n >> (8 * i));
}

// A saved record's last DINT edge (clock 2, states 2 and 3: three bytes before
// the fast-path flag and a zero frame count) taken out, its count left at 3.
void drop_last_saved_edge(Bytes& b) {
    ASSERT_EQ(Bytes(b.end() - 5, b.end()), (Bytes{2, 2, 3, 1, 0}));
    b.erase(b.end() - 5, b.end() - 2);
}

std::vector<Row> rows() {
    using zoa_dsp::zoa::Zoa;
    const uint32_t minus1 = 0xFFFFFFFF, minus2 = 0xFFFFFFFE;
    // clang-format off
    return {
        field("as exported", {}, [](Zoa&) {}, true),
        field("iramPos 255", {{kCore0 + kIramPos, 255}}, [](Zoa& z) { z.runtime.cores[0].pos = 255; }, true),
        field("iramPos 256", {{kCore0 + kIramPos, 256}}, [](Zoa& z) { z.runtime.cores[0].pos = 256; }, false),
        field("head 2", {{kCore1 + kAccA + kHead, 2}}, [](Zoa& z) { z.runtime.cores[1].acc_a.head = 2; }, true),
        field("head 3", {{kCore1 + kAccA + kHead, 3}}, [](Zoa& z) { z.runtime.cores[1].acc_a.head = 3; }, false),
        field("head 3 of B", {{kCore0 + kAccB + kHead, 3}}, [](Zoa& z) { z.runtime.cores[0].acc_b.head = 3; }, false),
        field("pc 1024", {{kCore1 + kPc, 1024}}, [](Zoa& z) { z.runtime.cores[1].pc = 1024; }, true),
        field("pc 1025", {{kCore1 + kPc, 1025}}, [](Zoa& z) { z.runtime.cores[1].pc = 1025; }, false),
        field("jto 1023", {{kCore0 + kJto, 1023}}, [](Zoa& z) { z.runtime.cores[0].jto = 1023; }, true),
        field("jto 1024", {{kCore0 + kJto, 1024}}, [](Zoa& z) { z.runtime.cores[0].jto = 1024; }, false),
        field("no jump, jto -1", {{kCore0 + kJat, minus1}, {kCore0 + kJto, minus1}},
              [](Zoa& z) { z.runtime.cores[0].jat = z.runtime.cores[0].jto = -1; }, true),
        field("jto -2", {{kCore0 + kJto, minus2}}, [](Zoa& z) { z.runtime.cores[0].jto = -2; }, false),
        field("pending jump to slot 0", {{kCore0 + kJat, 5}, {kCore0 + kJto, 0}},
              [](Zoa& z) { z.runtime.cores[0].jat = 5; z.runtime.cores[0].jto = 0; }, true),
        field("pending jump without a target", {{kCore0 + kJat, 5}, {kCore0 + kJto, minus1}},
              [](Zoa& z) { z.runtime.cores[0].jat = 5; z.runtime.cores[0].jto = -1; }, false),
        field("external-RAM position 2^19 - 1", {{kEramPos, 0x7FFFF}}, [](Zoa& z) { z.runtime.eram.pos = 0x7FFFF; }, true),
        field("external-RAM position 2^19", {{kEramPos, 0x80000}}, [](Zoa& z) { z.runtime.eram.pos = 0x80000; }, false),
        {"host mode 3", [](Bytes& b) { b[kHostMode] = 3; }, [](Zoa& z) { z.host_mode = 3; }, nullptr, true},
        {"host mode 4", [](Bytes& b) { b[kHostMode] = 4; }, [](Zoa& z) { z.host_mode = 4; }, nullptr, false},
        // the host write that sets a core's inhibit bit sets its output clearing with it
        inhibit("both cores inhibited, outputs cleared", 3, {true, true, true, true}, true),
        inhibit("core 1 inhibited, its outputs cleared", 2, {false, false, true, true}, true),
        inhibit("core 0 inhibited, outputs not cleared", 1, {false, false, false, false}, false),
        inhibit("core 1 inhibited, its B output not cleared", 2, {false, false, true, false}, false),
        inhibit("outputs cleared, no core inhibited", 0, {true, true, false, false}, false),
        inhibit("inhibit bits 255", 255, {true, true, true, true}, false),
        // bits beyond a core's program word (24 bits, 28 in core 1) are dropped as a host store drops them
        {"program words wider than their core",
         [](Bytes& b) {
             put32(b, kProgram0 + 4 * 5, 0xFF100705);
             put32(b, kProgram1 + 4 * 7, 0xF8100705);
         },
         [](Zoa& z) {
             z.program[0][5] = 0xFF100705;
             z.program[1][7] = 0xF8100705;
         },
         nullptr, true,
         [](Bytes& b) {
             put32(b, kProgram0 + 4 * 5, 0x100705);
             put32(b, kProgram1 + 4 * 7, 0x08100705);
         }},
        {"eight edges", [](Bytes& b) { b = with_edges(b, 8, 8); }, [](Zoa& z) { z.dint_log = edges(8); }, nullptr, true},
        {"nine edges", [](Bytes& b) { b = with_edges(b, 9, 9); }, [](Zoa& z) { z.dint_log = edges(9); }, nullptr, false},
        {"edge count 3 with two edges", [](Bytes& b) { b = with_edges(b, 3, 2); },
         [](Zoa& z) { z.dint_log = edges(3); }, drop_last_saved_edge, false},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, nullptr, [](Bytes& b) { b.pop_back(); }, false},
        {"one trailing byte", [](Bytes& b) { b.push_back(0); }, nullptr, nullptr, false},
        {"seven bytes", [](Bytes& b) { b.resize(7); }, nullptr, [](Bytes& b) { b.resize(7); }, false},
        {"version 2", [](Bytes& b) { put32(b, 0, 2); }, nullptr, nullptr, false},
        {"18 address bits", [](Bytes& b) { put32(b, 4, 18); }, nullptr,
         [](Bytes& b) { eram_count(b, 1u << 18); }, false},
    };
    // clang-format on
}

// A chip and a record with something of their own, to see a refusal leave them alone.
NativeZoa busy_native() {
    NativeZoa z = make_native();
    write_port_word(z, 1, 3, marker(9));
    frame(z);
    return z;
}
std::unique_ptr<Zoa> busy_portable() {
    auto z = Zoa::create();
    write_port_word(*z, 1, 3, marker(9));
    frame(*z);
    return z;
}

TEST(ImageAgreement, EveryReaderAcceptsAndRefusesTheSameImages) {
    const Bytes base = chip_at_pc_1024().export_image();
    auto base_record = Zoa::create();
    ASSERT_TRUE(base_record->import_image(base));
    const Bytes base_saved = save(*base_record);
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        Bytes image = base;
        row.image(image);

        NativeZoa native = busy_native();
        const Bytes native_before = native.export_image();
        auto n = native.import_image(image);
        EXPECT_EQ(bool(n), row.accepted) << (n ? "accepted" : n.error().debug());

        auto portable = busy_portable();
        const Bytes portable_before = portable->export_image();
        auto p = portable->import_image(image);
        EXPECT_EQ(bool(p), row.accepted) << (p ? "accepted" : p.error().display());

        std::optional<zoa_dsp::payload::Decoded<std::unique_ptr<Zoa>>> s;
        if (row.record || row.saved) {
            Bytes saved = base_saved;
            if (row.record) {
                auto record = Zoa::create();
                ASSERT_TRUE(record->import_image(base));
                row.record(*record);
                saved = save(*record);
            }
            if (row.saved) row.saved(saved);
            s = load(saved);
            EXPECT_EQ(bool(*s), row.accepted) << (*s ? "accepted" : s->error().display());
        }

        if (!row.accepted) {
            if (!n) {
                EXPECT_EQ(native.export_image(), native_before);
            }
            if (!p) {
                EXPECT_EQ(portable->export_image(), portable_before);
            }
            continue;
        }
        if (!n || !p) continue;
        // The same state in every reader, and the same frames from it.
        Bytes kept = image;
        if (row.kept) row.kept(kept);
        ASSERT_EQ(native.export_image(), kept);
        ASSERT_EQ(portable->export_image(), kept);
        Zoa* from_saved = s && *s ? s->value().get() : nullptr;
        if (from_saved) {
            ASSERT_EQ(from_saved->export_image(), kept);
        }
        for (int f = 0; f < 2; ++f) {
            set_clock(native, true);
            set_clock(*portable, true);
            frame(native);
            frame(*portable);
            const Bytes expected = native.export_image();
            ASSERT_EQ(portable->export_image(), expected) << "frame " << f;
            if (from_saved) {
                set_clock(*from_saved, true);
                frame(*from_saved);
                ASSERT_EQ(from_saved->export_image(), expected) << "frame " << f;
            }
        }
    }
}

}  // namespace
