// The portable engine against the native chip: the same programs, host-port
// traffic and frame steps on both, and their state images compared byte for
// byte after every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kwo/strfmt.h"
#include "zoa-dsp/image.h"
#include "zoa-dsp/zoa.h"
#include "zoa-native/lib.h"

namespace {

using zoa_dsp::zoa::Zoa;
using zoa_native::NativeZoa;

// ---------------------------------------------------------------------------
// Naming a byte of the image: the layout as a list of named fields.

struct Field {
    std::string name;
    size_t width;  // bytes per element
    size_t count;  // elements
};

void add_accumulator(std::vector<Field>& f, const std::string& p) {
    f.push_back({p + ".acc", 4, 1});
    f.push_back({p + ".hist", 4, 3});
    f.push_back({p + ".head", 4, 1});
    f.push_back({p + ".oc", 1, 1});
}

void add_core(std::vector<Field>& f, const std::string& p) {
    f.push_back({p + ".iram", 4, 512});
    f.push_back({p + ".pos", 4, 1});
    add_accumulator(f, p + ".a");
    add_accumulator(f, p + ".b");
    for (const char* n : {"pc", "jat", "jto", "lmi"}) f.push_back({p + "." + n, 4, 1});
    f.push_back({p + ".lct", 1, 1});
    f.push_back({p + ".lm30", 1, 1});
    f.push_back({p + ".skP", 2, 1});
    f.push_back({p + ".skN", 2, 1});
    for (const char* n : {"prR", "prV", "cmpP", "cmpN", "dint", "irq1"}) f.push_back({p + "." + n, 1, 1});
}

std::vector<Field> image_layout() {
    std::vector<Field> f;
    f.push_back({"version", 4, 1});
    f.push_back({"eram_bits", 4, 1});
    add_core(f, "core0");
    add_core(f, "core1");
    f.push_back({"gram", 4, 512});
    f.push_back({"mul", 4, 8});
    f.push_back({"mbox", 1, 4});
    f.push_back({"eram.words", 4, zoa_dsp::runtime::kEramWords});
    f.push_back({"eram.companion", 2, zoa_dsp::runtime::kEramWords});
    for (const char* n : {"rl", "wl", "vo"}) f.push_back({std::string("eram.") + n, 4, 1});
    for (const char* n : {"rp", "rpn", "wpn"}) f.push_back({std::string("eram.") + n, 2, 1});
    for (const char* n : {"pos", "ea", "ioan", "ho", "von", "wln"}) f.push_back({std::string("eram.") + n, 4, 1});
    for (const char* n : {"cyc", "cyccommit", "csn", "csc", "ncc"}) f.push_back({std::string("eram.") + n, 8, 1});
    for (const char* n : {"mc", "mn", "ac", "an", "sc", "sn"}) f.push_back({std::string("eram.") + n, 1, 1});
    f.push_back({"eram.lea", 4, 1});
    f.push_back({"eram.rrn", 4, 1});
    for (const char* n : {"dc", "mm", "cmp", "sb"}) f.push_back({std::string("eram.") + n, 1, 1});
    for (const char* n : {"irq_sample", "irq_changed", "dint_state"}) f.push_back({n, 1, 1});
    f.push_back({"sync_clocks", 4, 1});
    f.push_back({"frame_latch", 1, 1});
    f.push_back({"program0", 4, 1024});
    f.push_back({"program1", 4, 1024});
    f.push_back({"config", 1, 8});
    f.push_back({"host_mode", 1, 1});
    f.push_back({"host_word", 1, 4});
    f.push_back({"host_slot0", 4, 1});
    f.push_back({"host_slot1", 4, 1});
    for (const char* n : {"external_clock", "core_inhibit", "wide_operand", "dint_select", "irq_select"})
        f.push_back({n, 1, 1});
    f.push_back({"dint_frame_cycles", 4, 1});
    f.push_back({"inhibit_fast_path", 1, 1});
    f.push_back({"inhibited_frames", 8, 1});
    f.push_back({"dint_log_count", 4, 1});
    return f;
}

size_t field_offset(const std::string& name) {
    size_t at = 0;
    for (const Field& f : image_layout()) {
        if (f.name == name) return at;
        at += f.width * f.count;
    }
    return at;
}

uint64_t read_le(const std::vector<uint8_t>& b, size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width && at + i < b.size(); ++i) v |= uint64_t{b[at + i]} << (8 * i);
    return v;
}

// "core1.pc: native 0x5 portable 0x6", the first field where the images differ.
std::string first_difference(const std::vector<uint8_t>& native, const std::vector<uint8_t>& portable,
                             const char* first = "native", const char* second = "portable") {
    if (native == portable) return "";
    const size_t at = static_cast<size_t>(
        std::mismatch(native.begin(), native.end(), portable.begin(), portable.end()).first - native.begin());
    size_t base = 0;
    for (const Field& f : image_layout()) {
        const size_t bytes = f.width * f.count;
        if (at < base + bytes) {
            const size_t index = (at - base) / f.width;
            const size_t start = base + index * f.width;
            std::string name = f.name;
            if (f.count > 1) name += kwo::strfmt("[%zu]", index);
            return kwo::strfmt("%s (byte %zu): %s 0x%llx %s 0x%llx", name.c_str(), at, first,
                               static_cast<unsigned long long>(read_le(native, start, f.width)), second,
                               static_cast<unsigned long long>(read_le(portable, start, f.width)));
        }
        base += bytes;
    }
    return kwo::strfmt("dint log (byte %zu; sizes native %zu portable %zu)", at, native.size(), portable.size());
}

// ---------------------------------------------------------------------------
// The two engines driven in step.

// One step of host traffic, applied to whichever engine runs.
struct HostWrite {
    uint32_t address;
    uint8_t value;
};

struct Frame {
    std::vector<HostWrite> writes;  // before the frame's program run
    std::vector<std::pair<uint8_t, int32_t>> inputs;  // GRAM slot, value, after the run
};

// Generates a random program, a start-up configuration and per-frame traffic.
class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool chance(uint32_t percent) { return below(100) < percent; }

    // A program word: arithmetic, a control word (jumps, outputs, ERAM
    // registers, MUL loads), with ERAM control bits on core 1.
    uint32_t program_word(uint32_t core) {
        uint32_t w = static_cast<uint32_t>(rng_()) & 0x007FFFFF;
        if (chance(control_percent)) {
            const uint32_t a = chance(25) ? 0xA0 | below(16) : 0xC0 | below(64);
            w = (w & 0x3FF) | 13u << 18 | a << 10;
        } else if (((w >> 18) & 0x1F) == 13) {
            w ^= 1u << 18;
        }
        if (core == 1 && chance(eram_percent)) w |= below(32) << 23;
        if (core == 0 && chance(50)) w |= 1u << 23;  // core 0's top bit, no ERAM control there
        return w;
    }

    void word(std::vector<HostWrite>& out, uint32_t core, uint32_t slot, uint32_t w) {
        for (uint32_t k = 0; k < 4; ++k)
            out.push_back({core * 0x1000 + slot * 4 + k, static_cast<uint8_t>(w >> (8 * k))});
    }

    // Writes in host mode 0 (config byte 3 left with mode 0 and the both-cores bit clear).
    std::vector<HostWrite> program(uint32_t used_slots) {
        std::vector<HostWrite> out;
        out.push_back({0x2003, static_cast<uint8_t>(config3 & ~0x0Bu)});
        for (uint32_t core = 0; core < 2; ++core)
            for (uint32_t slot = 0; slot < used_slots; ++slot)
                if (chance(density)) word(out, core, slot, program_word(core));
        park(out);
        return out;
    }

    // Unless the shape keeps them live, the host's last written slots are
    // pointed at empty slots, so the tail clocks' read-back of them adds nothing.
    void park(std::vector<HostWrite>& out) {
        if (!park_host_slot) return;
        word(out, 0, 1000, 0);
        word(out, 1, 1000, 0);
    }

    std::vector<HostWrite> configure() {
        std::vector<HostWrite> out;
        config3 = static_cast<uint8_t>(below(256) & ~0x03u);  // mode bits set later
        out.push_back({0x2003, config3});
        // Both cores mostly running: byte 2 bits 0 and 6 and byte 4 bits 6 and 7 gate them.
        const uint8_t c2 = static_cast<uint8_t>(below(256) | 0x80);
        out.push_back({0x2002, static_cast<uint8_t>(chance(85) ? c2 & ~0x41u : c2)});
        out.push_back({0x2001, static_cast<uint8_t>(below(256) & ~0x40u)});
        const uint8_t c4 = static_cast<uint8_t>(below(256));
        out.push_back({0x2004, static_cast<uint8_t>(chance(85) ? c4 | 0xC0 : c4)});
        out.push_back({0x2005, static_cast<uint8_t>(chance(inhibit_percent) ? below(256) : below(256) & ~0x60u)});
        return out;
    }

    Frame frame(uint32_t used_slots) {
        Frame f;
        if (chance(retune_percent)) {
            // a program change during play: a few words in a random host mode
            const uint8_t mode = static_cast<uint8_t>(below(4));
            const uint8_t c3 = static_cast<uint8_t>((config3 & ~0x0Bu) | (chance(20) ? 0x08 : 0) | mode);
            f.writes.push_back({0x2003, c3});
            const uint32_t n = 1 + below(4);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t core = below(2);
                // now and then a slot past 767, reached only by a jump
                const uint32_t slot = chance(15) ? 768 + below(256) : below(used_slots);
                word(f.writes, core, slot, program_word(core));
            }
            f.writes.push_back({0x2003, static_cast<uint8_t>(config3 & ~0x0Bu)});
            park(f.writes);
        }
        if (chance(churn_percent)) {
            // any configuration register rewritten during play
            const uint32_t reg = below(8);
            const uint8_t b = static_cast<uint8_t>(below(256));
            f.writes.push_back({0x2000 + reg, b});
            if (reg == 3) config3 = static_cast<uint8_t>(b & ~0x03u);
        }
        if (chance(freeze_percent)) {
            const uint8_t c1 = static_cast<uint8_t>(below(256));
            f.writes.push_back({0x2001, c1});
        }
        const uint32_t inputs = below(8);
        for (uint32_t i = 0; i < inputs; ++i)
            f.inputs.push_back({static_cast<uint8_t>(below(96)), static_cast<int32_t>(rng_()) >> 8});
        return f;
    }

    // Shape knobs (percentages).
    uint32_t density = 60;
    uint32_t control_percent = 30;
    uint32_t eram_percent = 50;
    uint32_t inhibit_percent = 15;
    uint32_t retune_percent = 10;
    uint32_t freeze_percent = 3;
    uint32_t churn_percent = 0;
    bool park_host_slot = true;
    uint8_t config3 = 0;

  private:
    std::mt19937 rng_;
};


NativeZoa make_native() {
    auto z = NativeZoa::create(19, 1, 0);
    if (!z) {
        ADD_FAILURE() << z.error().debug();
        std::abort();
    }
    z->set_external_clock(true);
    return std::move(*z);
}

std::unique_ptr<Zoa> make_portable() {
    auto z = Zoa::create();
    z->external_clock = true;
    return z;
}

// Host reads over the whole port window, as the test compares them.
template <class E>
std::vector<uint8_t> port_reads(const E& e) {
    std::vector<uint8_t> r;
    for (uint32_t a : {0u, 1u, 2u, 3u}) r.push_back(e.host_read(a));
    return r;
}

// Every frame: writes, run, outputs, inputs, sync, drained edges.
struct Observed {
    std::vector<int32_t> outputs;
    std::vector<uint8_t> reads;
    std::vector<std::tuple<uint32_t, uint8_t, uint8_t>> edges;
    bool operator==(const Observed&) const = default;
};

Observed step_native(NativeZoa& z, const Frame& f) {
    Observed o;
    for (const auto& w : f.writes) z.host_write(w.address, w.value);
    z.run_program(768);
    for (uint8_t s = 96; s < 104; ++s) o.outputs.push_back(z.read_gram(s));
    o.reads = port_reads(z);
    for (const auto& [slot, v] : f.inputs) z.write_gram(v, slot);
    z.sync();
    for (const auto& e : z.drain_dint_edges()) o.edges.push_back(e);
    return o;
}

Observed step_portable(Zoa& z, const Frame& f) {
    Observed o;
    for (const auto& w : f.writes) z.host_write(w.address, w.value);
    z.run_program();
    for (uint8_t s = 96; s < 104; ++s) o.outputs.push_back(z.read_gram(s));
    o.reads = port_reads(z);
    for (const auto& [slot, v] : f.inputs) z.write_gram(v, slot);
    z.sync();
    for (const auto& e : z.drain_dint_edges()) o.edges.push_back({e.clock, e.prev_state, e.new_state});
    return o;
}

struct Shape {
    const char* name;
    uint32_t seeds;
    uint32_t frames;
    uint32_t used_slots;
    uint32_t density;
    uint32_t control_percent;
    uint32_t eram_percent;
    bool park_host_slot;
    uint32_t churn_percent = 0;  // frames that rewrite a configuration register
};

// clang-format off
const Shape kShapes[] = {
    {"sparse arithmetic",   6, 12,  768, 20,  0,  0, true},
    {"dense arithmetic",    4, 10,  768, 90,  0,  0, true},
    {"control words",       8, 12,  768, 50, 40,  0, true},
    {"external RAM",        8, 12,  768, 60,  0, 80, true},
    {"everything",         10, 16,  768, 70, 30, 50, true},
    {"short programs",      8, 16,   64, 80, 40, 60, true},
    {"live host slots",    10, 12,  768, 70, 20, 40, false},
    {"configuration churn", 10, 16, 768, 70, 25, 50, true, 40},
};
// clang-format on

// Random memory contents, accumulators and ERAM words (with their companions),
// so that the programs compute on something; applied to both engines through
// the state image.
std::vector<uint8_t> random_start(uint32_t seed) {
    std::mt19937 rng(seed ^ 0x5EED);
    auto sample = [&] { return zoa_dsp::runtime::sext24(static_cast<uint32_t>(rng())); };
    auto z = make_portable();
    auto& rt = z->runtime;
    for (auto& core : rt.cores) {
        for (auto& w : core.iram) w = sample();
        for (auto* a : {&core.acc_a, &core.acc_b}) {
            a->acc = sample();
            for (auto& h : a->hist) h = sample();
        }
    }
    for (auto& w : rt.gram) w = sample();
    // the DINT window follows the frame length the device gives; the fast path
    // for inhibited frames is a choice either engine must honour alike
    z->dint_frame_cycles = 384 + static_cast<uint32_t>(rng() % 1153);
    z->inhibit_fast_path = rng() % 2 == 0;
    for (auto& w : rt.mul) w = sample();
    for (size_t i = 0; i < zoa_dsp::runtime::kEramWords; ++i) {
        rt.eram.words[i] = sample();
        rt.eram.companion[i] = zoa_dsp::runtime::companion_encode(rt.eram.words[i]);
    }
    return z->export_image();
}

struct Script {
    std::vector<uint8_t> start;
    std::vector<HostWrite> setup;
    std::vector<Frame> frames;
};

Script make_script(const Shape& shape, uint32_t seed) {
    Generator g(seed);
    g.density = shape.density;
    g.control_percent = shape.control_percent;
    g.eram_percent = shape.eram_percent;
    g.park_host_slot = shape.park_host_slot;
    g.churn_percent = shape.churn_percent;
    Script s;
    s.start = random_start(seed);
    s.setup = g.configure();
    const auto program = g.program(shape.used_slots);
    s.setup.insert(s.setup.end(), program.begin(), program.end());
    for (uint32_t i = 0; i < shape.frames; ++i) s.frames.push_back(g.frame(shape.used_slots));
    return s;
}

// ZOA_DIFF_SEEDS=n runs n times as many seeds per shape (a longer soak), and
// ZOA_DIFF_FIRST_SEED=k starts the seed numbering at k.
uint32_t env_number(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(Differential, ImagesAgreeAfterEveryFrame) {
    const uint32_t scale = std::max(1u, env_number("ZOA_DIFF_SEEDS", 1));
    const uint32_t first = env_number("ZOA_DIFF_FIRST_SEED", 0);
    for (const Shape& shape : kShapes) {
        for (uint32_t k = first; k < first + shape.seeds * scale; ++k) {
            const uint32_t seed = 1000 * k + shape.used_slots + shape.density;
            SCOPED_TRACE(kwo::strfmt("%s, seed %u", shape.name, seed));
            const Script s = make_script(shape, seed);
            auto native = make_native();
            auto portable = make_portable();
            ASSERT_TRUE(native.import_image(s.start));
            ASSERT_TRUE(portable->import_image(s.start));
            native.set_external_clock(true);
            for (const auto& w : s.setup) {
                native.host_write(w.address, w.value);
                portable->host_write(w.address, w.value);
            }
            ASSERT_EQ(first_difference(native.export_image(), portable->export_image()), "") << "after setup";
            for (size_t f = 0; f < s.frames.size(); ++f) {
                const Observed on = step_native(native, s.frames[f]);
                const Observed op = step_portable(*portable, s.frames[f]);
                const std::string d = first_difference(native.export_image(), portable->export_image());
                ASSERT_EQ(d, "") << "frame " << f;
                ASSERT_EQ(on, op) << "frame " << f;
            }
        }
    }
}

// The running engine of a device that may switch: one of the two at a time.
struct Switching {
    std::unique_ptr<Zoa> portable = make_portable();
    std::optional<NativeZoa> native;

    std::vector<uint8_t> export_image() const {
        return native ? native->export_image() : portable->export_image();
    }
    // Moves the state into the other engine through the image.
    void flip() {
        const auto image = export_image();
        if (native) {
            auto r = portable->import_image(image);
            ASSERT_TRUE(r) << r.error().display();
            native.reset();
        } else {
            native = make_native();
            auto r = native->import_image(image);
            ASSERT_TRUE(r) << r.error().debug();
            native->set_external_clock(true);
        }
    }
    Observed step(const Frame& f) { return native ? step_native(*native, f) : step_portable(*portable, f); }
};

TEST(Differential, SwitchingEnginesEqualsNeverSwitching) {
    struct Case {
        uint32_t every;  // frames between switches
        bool native_first;
        uint32_t shape;  // index into the shapes
    };
    // clang-format off
    const Case cases[] = {
        {1, true, 4}, {2, false, 4}, {3, true, 3}, {1, false, 5}, {2, true, 6}, {5, false, 2},
    };
    // clang-format on
    for (const Case& c : cases) {
        const Shape& shape = kShapes[c.shape];
        const uint32_t seed = 7000 + c.every * 10 + c.shape;
        SCOPED_TRACE(kwo::strfmt("%s, every %u frames, seed %u", shape.name, c.every, seed));
        const Script s = make_script(shape, seed);
        auto reference = make_portable();
        ASSERT_TRUE(reference->import_image(s.start));
        Switching sw;
        ASSERT_TRUE(sw.portable->import_image(s.start));
        if (c.native_first) sw.flip();
        for (const auto& w : s.setup) {
            reference->host_write(w.address, w.value);
            if (sw.native)
                sw.native->host_write(w.address, w.value);
            else
                sw.portable->host_write(w.address, w.value);
        }
        for (size_t f = 0; f < s.frames.size(); ++f) {
            if (f > 0 && f % c.every == 0) sw.flip();
            const Observed expected = step_portable(*reference, s.frames[f]);
            const Observed got = sw.step(s.frames[f]);
            ASSERT_EQ(got, expected) << "frame " << f;
            ASSERT_EQ(first_difference(sw.export_image(), reference->export_image(), "switching", "reference"), "") << "frame " << f;
        }
    }
}

// Not a check: a tool for a seed that fails above. It clears program words one
// at a time while the engines still disagree after the frame and prints what
// is left. Run with --gtest_also_run_disabled_tests and SHAPE (index into the
// shapes), SEED and FRAME set from the failure.
TEST(Differential, DISABLED_ShrinkFailingSeed) {
    const Shape& shape = kShapes[env_number("SHAPE", 0)];
    const uint32_t seed = env_number("SEED", 0);
    const uint32_t frame = env_number("FRAME", 0);
    const Script s = make_script(shape, seed);
    auto p = make_portable();
    ASSERT_TRUE(p->import_image(s.start));
    for (const auto& w : s.setup) p->host_write(w.address, w.value);
    for (uint32_t f = 0; f < frame; ++f) step_portable(*p, s.frames[f]);
    for (const auto& w : s.frames[frame].writes) p->host_write(w.address, w.value);
    Frame bare = s.frames[frame];
    bare.writes.clear();
    auto differs = [&](const std::vector<uint8_t>& img) {
        auto n = make_native();
        auto q = make_portable();
        if (!n.import_image(img) || !q->import_image(img)) return false;
        n.set_external_clock(true);
        step_native(n, bare);
        step_portable(*q, bare);
        return first_difference(n.export_image(), q->export_image()) != "";
    };
    auto img = p->export_image();
    ASSERT_TRUE(differs(img));
    const size_t prog = field_offset("program0");
    for (size_t i = 0; i < 2048; ++i) {
        const size_t at = prog + 4 * i;
        if (read_le(img, at, 4) == 0) continue;
        auto trial = img;
        for (int b = 0; b < 4; ++b) trial[at + b] = 0;
        if (differs(trial)) img = trial;
    }
    for (size_t i = 0; i < 2048; ++i) {
        const size_t at = prog + 4 * i;
        const uint32_t w = static_cast<uint32_t>(read_le(img, at, 4));
        if (w) printf("core %zu slot %zu word %08x\n", i / 1024, i % 1024, w);
    }
    auto n = make_native();
    auto q = make_portable();
    ASSERT_TRUE(n.import_image(img));
    ASSERT_TRUE(q->import_image(img));
    n.set_external_clock(true);
    printf("config %02x %02x %02x %02x %02x %02x host_slot %d %d\n", q->config[0], q->config[1], q->config[2],
           q->config[3], q->config[4], q->config[5], q->host_slot[0], q->host_slot[1]);
    step_native(n, bare);
    step_portable(*q, bare);
    printf("%s\n", first_difference(n.export_image(), q->export_image()).c_str());
}

}  // namespace
