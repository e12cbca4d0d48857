// A pass-through ZOA program on the NQ board: DMA feeds the input window, the
// program copies input to output, DMA takes the output back to SDRAM.
#include <gtest/gtest.h>

#include "machine/device_time.h"
#include "machine/tests/dsp_program.h"
#include "machine/tests/fixtures.h"

#if defined(KWO_MACHINE_PORTABLE_ZOA) && defined(KWO_MACHINE_NATIVE_ZOA)

namespace machine {
namespace {

constexpr uint32_t SOURCE = 0x0C100000;
constexpr uint32_t SINK = 0x0C200000;
constexpr uint32_t UNITS = 12;  // 32-byte units, one per frame

void program_channel(Board& b, unsigned n, uint32_t sar, uint32_t dar, uint32_t count, uint32_t chcr) {
    const uint32_t base = 0xFFA00000 + 16 * n;
    b.write32(base + 0, sar);
    b.write32(base + 4, dar);
    b.write32(base + 8, count);
    b.write32(base + 12, chcr);
}

uint32_t input_word(uint32_t i) { return 0x9E3779B9u * (i + 1); }

TEST(DspBoard, PassThroughProgramCopiesInputToOutput) {
    // The native engine, the portable one, and a run that switches between
    // them after every second frame.
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode == 0 ? "native" : mode == 1 ? "portable" : "switching");
        const bool portable = mode == 1;
        Board b = test::make_board(Model::Nq);
        ASSERT_TRUE(b.dsp.set_engine(portable));
        b.dsp.capture_frames_limit = UNITS + 2;
        // The program, written by the CPU through the host port, then core 0
        // enabled; the last host-written slot is parked on an empty word.
        const auto program = test::pass_through_program();
        for (uint32_t s = 0; s < program.size(); ++s) b.write32(test::HOST_PORT + 4 * s, program[s]);
        b.write32(test::HOST_PORT + 4 * 1000, 0);
        b.write8(test::HOST_PORT + 0x2004, 0x40);

        for (uint32_t i = 0; i < 8 * UNITS; ++i) b.write32(SOURCE + 4 * i, input_word(i));
        b.sh7750.dmac.enabled = true;
        b.write32(dmac::DMAOR_ADDRESS, dmac::DMAOR_DME);
        program_channel(b, 1, SOURCE, DSP_INPUT_WINDOW, UNITS, 0x1041);     // SDRAM to the input window
        program_channel(b, 0, DSP_OUTPUT_WINDOW, SINK, UNITS + 1, 0x4041);  // output window to SDRAM
        uint64_t cursor = 0;
        for (uint64_t f = 0; f <= UNITS; ++f) {
            if (mode == 2 && f % 2 == 0) {
                ASSERT_TRUE(b.dsp.set_engine(!b.dsp.chip.is_portable()));
            }
            advance_slow(b, cursor, f == 0 ? 0 : frame_due(f), frame_due(f + 1));
        }
        ASSERT_EQ(b.dsp.frames, UNITS + 1);
        EXPECT_EQ(b.dsp.underruns, 1u);  // the last frame found channel 1 finished
        EXPECT_EQ(b.dsp.unserviced_frames, 0u);

        // Words enter the DSP shifted right by 8 and leave it shifted left by
        // 8: the low byte is lost. A frame's inputs are read by the next frame.
        ASSERT_EQ(b.dsp.capture_frames.size(), UNITS + 1);
        for (uint32_t f = 0; f <= UNITS; ++f)
            for (uint32_t i = 0; i < 8; ++i) {
                const uint32_t expected = f == 0 ? 0 : input_word(8 * (f - 1) + i) & 0xFFFFFF00;
                ASSERT_EQ(uint32_t(b.dsp.capture_frames[f][i]), expected) << "frame " << f << " word " << i;
                ASSERT_EQ(b.read32(SINK + 32 * f + 4 * i), expected) << "frame " << f << " word " << i;
            }
    }
}

}  // namespace
}  // namespace machine

#endif
