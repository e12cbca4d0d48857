// A ZOA core stopped at pc 1024 (a branch to slot 1023 has executed that slot)
// and the machine's saved state. The device keeps its engine's external clock
// on and syncs after every frame, so at the points where a machine is saved its
// cores are back at pc 0, even when the guest stops the clock of configuration
// byte 2. A chip state with both cores stopped at 1024, moved into the device
// through the state image as an engine switch moves it, saves, decodes and runs
// on like the machine it came from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "machine/machine.h"
#include "machine/snapshot.h"
#include "machine/tests/dsp_program.h"

#if defined(KWO_MACHINE_PORTABLE_ZOA) && defined(KWO_MACHINE_NATIVE_ZOA)

namespace machine {
namespace {

using Bytes = std::vector<uint8_t>;

// An unconditional branch; with wide program words (configuration byte 3 bit
// 4, set at power-on) its target has 10 bits.
constexpr uint32_t branch_to(uint32_t target) { return test::zoa_word(13, 0xC3) | (target & 0x3FF); }
// Adds 2 × coef to accumulator B.
constexpr uint32_t marker(uint32_t coef) { return test::zoa_word(4, 1, coef, 3); }

// Core 0 branches from slot 0 to slot 1023, core 1 from slot 10; core 1's slot
// 1023 branches again, leaving a jump pending at 1026.
void load_program(Dsp& d) {
    test::load_slot(d, 0, 0, branch_to(1023));
    test::load_slot(d, 0, 1023, marker(5));
    test::load_slot(d, 1, 10, branch_to(1023));
    test::load_slot(d, 1, 1023, branch_to(1023));
}

std::unique_ptr<Machine> nq_machine() {
    Bytes flash(0x10000);
    for (size_t i = 0; i < flash.size(); i += 2) flash[i] = 0x09;  // NOP
    auto m = std::make_unique<Machine>(flash, Model::Nq, std::nullopt);
    m->board.trace_io = false;
    return m;
}

Bytes payload_of(const Machine& m) {
    Bytes out;
    m.payload_into(out);
    return out;
}

// The DSP record that a payload holds.
std::unique_ptr<zoa_dsp::zoa::Zoa> saved_dsp(const Bytes& payload) {
    kwo::record::SliceReader r(payload);
    auto m = decode_machine_payload(r);
    EXPECT_TRUE(m) << m.error().display();
    auto d = dsp::decode_dsp_payload(r);
    EXPECT_TRUE(d) << d.error().display();
    if (!m || !d) return nullptr;
    return d->chip.canonical();
}

TEST(DspStoppedCore, TheMachineSavesItsCoresBackAtPcZero) {
    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "native");
        auto m = nq_machine();
        ASSERT_TRUE(m->board.dsp.set_engine(portable));
        load_program(m->board.dsp);
        m->board.dsp.host_write(test::HOST_PORT + 0x2002, 0x10);  // the guest stops the clock of byte 2
        m->run_cycles(60'000);
        ASSERT_GT(m->board.dsp.frames, 5u);
        auto record = saved_dsp(payload_of(*m));
        ASSERT_TRUE(record);
        const auto& cores = record->runtime.cores;
        EXPECT_EQ(cores[0].pc, 0u);
        EXPECT_EQ(cores[1].pc, 0u);
        EXPECT_EQ(cores[1].jat, 1026);  // the frames did run into slot 1023
        EXPECT_NE(cores[0].acc_b.acc, 0);
    }
}

std::string temp_path(const char* name) {
    return testing::TempDir() + "kwo_dsp_stopped_core_" + std::to_string(::getpid()) + "_" + name;
}

TEST(DspStoppedCore, AStateStoppedAtPc1024SavesAndRunsOnLikeTheOriginal) {
    // A native chip with its clock off (no external clock, byte 2 bit 7 cleared
    // after one frame): the frame sync leaves both cores at 1024.
    auto chip = dsp::Chip::power_on(false);
    chip.set_external_clock(false);
    Dsp staging = Dsp::with_chip(std::move(chip), 0, {}, {});
    load_program(staging);
    staging.chip.run_program();
    staging.host_write(test::HOST_PORT + 0x2002, 0x10);
    staging.chip.sync();
    const Bytes image = staging.chip.export_image();

    for (bool portable : {false, true}) {
        SCOPED_TRACE(portable ? "portable" : "native");
        auto m = nq_machine();
        m->run_cycles(20'000);
        auto moved = dsp::Chip::from_image(portable, image);
        ASSERT_TRUE(moved) << moved.error().display();
        m->board.dsp.chip = std::move(*moved);

        const Bytes p1 = payload_of(*m);
        auto record = saved_dsp(p1);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->runtime.cores[0].pc, 1024u);
        EXPECT_EQ(record->runtime.cores[1].pc, 1024u);

        // The payload decodes to the same bytes, a snapshot file loads, and a
        // fork copies; each runs the native engine from the same DSP state.
        kwo::record::SliceReader r(p1);
        auto decoded = decode_machine_payload(r);
        ASSERT_TRUE(decoded) << decoded.error().display();
        auto device = dsp::decode_dsp_payload(r);
        ASSERT_TRUE(device) << device.error().display();
        ASSERT_TRUE(device->after_load());
        (*decoded)->board.dsp = std::move(*device);
        ASSERT_TRUE(payload_of(**decoded) == p1);
        const std::string path = temp_path(portable ? "portable.snap" : "native.snap");
        ASSERT_TRUE(m->save_state(path));
        auto loaded = Machine::load_state(path);
        std::remove(path.c_str());
        ASSERT_TRUE(loaded) << loaded.error().display();
        ASSERT_TRUE(payload_of(**loaded) == p1);
        auto fork = m->fork();
        ASSERT_TRUE(fork) << fork.error().display();
        for (Machine* x : {decoded->get(), loaded->get(), fork->get()})
            EXPECT_EQ(x->board.dsp.chip.export_image(), m->board.dsp.chip.export_image());

        for (Machine* x : {m.get(), decoded->get(), loaded->get(), fork->get()}) x->run_cycles(80'000);
        const Bytes p2 = payload_of(*m);
        EXPECT_TRUE(payload_of(**decoded) == p2);
        EXPECT_TRUE(payload_of(**loaded) == p2);
        EXPECT_TRUE(payload_of(**fork) == p2);
        // The cores ran again after the first sync.
        auto later = saved_dsp(p2);
        ASSERT_TRUE(later);
        EXPECT_EQ(later->runtime.cores[0].pc, 0u);
        EXPECT_NE(later->runtime.cores[0].acc_b.acc, record->runtime.cores[0].acc_b.acc);
    }
}

}  // namespace
}  // namespace machine

#endif
