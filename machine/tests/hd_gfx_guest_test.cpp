// The guest program hd_gfx on the NQ edition: it puts routines at the
// graphics entry points and calls them from a loop, composites calling others
// inside. The interpreter's command lists are checked against the program,
// and compiled code must give the same lists: it returns to the run loop at
// every entry point and at every watched return address.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "jit/lib.h"
#include "kwo/strfmt.h"
#include "machine/hd_gfx.h"
#include "machine/machine.h"
#include "machine/tests/corpus_board.h"
#include "machine/tests/hd_gfx_print.h"

namespace machine::hd_gfx {
namespace {

constexpr uint32_t FRAMES = 40;
constexpr uint32_t DONE = 0x48444758;

struct Capture {
    HdDrawRecorder recorder;
    uint64_t block_runs = 0;
    uint64_t block_steps = 0;
};

class HdGfxGuestTest : public testing::Test {
  protected:
    void SetUp() override {
#ifndef KWO_MACHINE_GUEST_DIR
        GTEST_SKIP() << "no SH-4 cross toolchain: guest images were not built";
#else
        std::ifstream in(std::string(KWO_MACHINE_GUEST_DIR) + "/hd_gfx.bin", std::ios::binary);
        image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_TRUE(Board::check_images(image.size(), Model::Nq, std::nullopt));
#endif
    }

    enum class Mode { Interpreter, Compiled, CompiledIdleSkip, CompiledBlockTiming, CompiledAsync };

    Capture run(Mode mode) {
        Machine m(image, Model::Nq, std::nullopt);
        m.board.trace_io = false;
        m.hd_recorder.emplace();
        if (mode != Mode::Interpreter) {
            m.idle_skip = mode == Mode::CompiledIdleSkip;
            m.set_block_timing(mode == Mode::CompiledBlockTiming);
            EXPECT_TRUE(m.enable_jit());
            if (mode == Mode::CompiledAsync) {
                EXPECT_TRUE(m.set_jit_async(true));
            }
        }
        // The program is over long before its builds come back: with workers
        // it runs in short chunks, and each waits for the builds in flight.
        const uint64_t chunk = mode == Mode::CompiledAsync ? 5'000 : 100'000;
        while (*m.board.ram_value(0x0C000100, 4) != DONE && m.cycles < 200'000'000) {
            m.run_cycles(m.cycles + chunk);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (m.jit && m.jit->in_flight != 0 && std::chrono::steady_clock::now() < give_up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                m.jit->collect(m.board);
            }
        }
        EXPECT_EQ(*m.board.ram_value(0x0C000104, 4), FRAMES);
        Capture r{std::move(*m.hd_recorder)};
        if (m.jit) {
            r.block_runs = m.jit->block_runs;
            r.block_steps = m.jit->block_steps;
            EXPECT_EQ(m.jit->blocks_failed, 0u);
        }
        return r;
    }

    std::vector<uint8_t> image;
};

std::vector<size_t> kinds(const std::vector<DrawCmd>& list) {
    std::vector<size_t> out;
    for (const DrawCmd& c : list) out.push_back(c.index());
    return out;
}

TEST_F(HdGfxGuestTest, InterpreterRecordsWhatTheProgramDraws) {
    const Capture r = run(Mode::Interpreter);
    const HdDrawRecorder& rec = r.recorder;
    EXPECT_EQ(rec.frame_hooks, FRAMES);
    EXPECT_EQ(rec.full_clears, FRAMES / 10);
    // Per frame: hline, vline, pixel, box, hline, styled box, hline, frame
    // rectangle, text (not in the frames whose text is only returns), the
    // context's bitmap and the sprite; a fill in every tenth frame.
    const uint64_t texts = FRAMES - FRAMES / 4;
    EXPECT_EQ(rec.pushed, FRAMES * 10 + texts + FRAMES / 10);
    EXPECT_TRUE(rec.current.empty());
    // The last cover was in frame 30: frames 30 to 39 are committed.
    ASSERT_EQ(rec.committed.size(), 1 + 10 * 10 + 7);
    // Frame 30 draws with palette pen 0x80000000 | 30, index 6 (black).
    EXPECT_EQ(rec.committed[0],
              (DrawCmd{FillRect{{0, 0, 319, 239}, {0, 0, 319, 239}, 0x80000000 | 30, {0, 0, 0}}}));
    // Frame 31: the font, palette pen 0x80000000 | 31 with index 7 (black), text "cab\nA" limited to 1 byte.
    const std::vector<size_t> all = kinds(rec.committed);
    EXPECT_EQ(std::vector<size_t>(all.begin() + 11, all.begin() + 22),
              (std::vector<size_t>{4, 5, 6, 3, 4, 2, 4, 1, 7, 8, 8}));
    const std::vector<DrawCmd> f31(rec.committed.begin() + 11, rec.committed.begin() + 22);
    EXPECT_EQ(f31[0], (DrawCmd{HLine{31, 31, 69, {0, 0, 319, 239}, 0x80000000 | 31, {0, 0, 0}}}));
    EXPECT_EQ(f31[1], (DrawCmd{VLine{31, 93, 200, {0, 0, 319, 239}, 0x80000000 | 31, {0, 0, 0}}}));
    EXPECT_EQ(f31[2], (DrawCmd{Pixel{-31, 31, {0, 0, 319, 239}, {0, 0, 0}}}));
    EXPECT_EQ(f31[3], (DrawCmd{Box{{9, 20, 31, 91}, 3, true, {0, 0, 0}, {0, 0, 319, 239}}}));
    // The line right after the box: the box's return was seen.
    EXPECT_EQ(f31[4], (DrawCmd{HLine{2, 1, 31, {0, 0, 319, 239}, 0x80000000 | 31, {0, 0, 0}}}));
    EXPECT_EQ(f31[6], (DrawCmd{HLine{4, 3, 31, {0, 0, 319, 239}, 0x80000000 | 31, {0, 0, 0}}}));
    const StyledBox& styled = std::get<StyledBox>(f31[5]);
    EXPECT_EQ(styled.argument, 0x1000003u);
    EXPECT_EQ(styled.second_colour, (Rgb{0xBB, 0xBB, 0xBB}));
    const Text& text = std::get<Text>(f31[8]);
    EXPECT_EQ(text.text, "c");
    EXPECT_EQ(text.advances, (std::vector<uint16_t>{9}));
    EXPECT_EQ(text.glyph_width, 8);
    EXPECT_EQ(text.background_colour, (Rgb{0x11, 0x33, 0x55}));
    const Bitmap& inside = std::get<Bitmap>(f31[9]);
    EXPECT_TRUE(inside.in_context);
    EXPECT_EQ(inside.context_tag, 0x100 + 31);
    EXPECT_EQ(inside.depth, 1);
    EXPECT_EQ(inside.pixels.size(), 10u * 2 * 4);
    const Bitmap& sprite = std::get<Bitmap>(f31[10]);
    EXPECT_FALSE(sprite.in_context);
    EXPECT_EQ(sprite.pixels, (std::vector<uint8_t>{0, 0, 0, 0, 0x11, 0x33, 0x55, 255, 0, 0, 0, 0}));
}

TEST_F(HdGfxGuestTest, CompiledCodeGivesTheInterpretersLists) {
    const Capture expected = run(Mode::Interpreter);
    // With background workers the blocks come back while the loop runs, and
    // are installed at later dispatches.
    for (Mode mode : {Mode::Compiled, Mode::CompiledIdleSkip, Mode::CompiledBlockTiming, Mode::CompiledAsync}) {
        SCOPED_TRACE(int(mode));
        const Capture r = run(mode);
        EXPECT_GT(r.block_steps, 10'000u);  // the drawing loop ran compiled
        EXPECT_EQ(r.recorder.pushed, expected.recorder.pushed);
        EXPECT_EQ(r.recorder.frame_hooks, expected.recorder.frame_hooks);
        EXPECT_EQ(r.recorder.full_clears, expected.recorder.full_clears);
        EXPECT_EQ(r.recorder.committed, expected.recorder.committed);
        EXPECT_EQ(r.recorder.current, expected.recorder.current);
    }
}

// machine-run --hd-gfx prints the recorder's counts and both lists last,
// with and without the compiler.
TEST_F(HdGfxGuestTest, ToolPrintsTheLists) {
#ifndef KWO_MACHINE_RUN
    GTEST_SKIP() << "machine-run is not built";
#else
    const Capture api = run(Mode::Interpreter);
    std::string expected = kwo::strfmt(
        "hd frames=%llu pushed=%llu full_clears=%llu\n", (unsigned long long)api.recorder.frame_hooks,
        (unsigned long long)api.recorder.pushed, (unsigned long long)api.recorder.full_clears);
    for (const DrawCmd& c : api.recorder.committed) expected += "hd-cmd committed " + describe(c) + "\n";
    for (const DrawCmd& c : api.recorder.current) expected += "hd-cmd current " + describe(c) + "\n";
    for (const char* options : {"", "--jit", "--jit-async"}) {
        SCOPED_TRACE(options);
        const std::string out =
            test::run_command(std::string(KWO_MACHINE_RUN) + " --nq --hd-gfx --cycles 3000000 " + options +
                              " " + KWO_MACHINE_GUEST_DIR + "/hd_gfx.bin")
                .out;
        const size_t at = out.find("hd frames=");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at), expected);
        EXPECT_EQ(out.find("jit-block-runs") < at, options[0] != 0);
        for (const char* line : {"jit-async-submitted ", "jit-async-installed ", "jit-async-stale ", "jit-pending-hits "})
            EXPECT_EQ(out.find(line) < at, std::string(options) == "--jit-async") << line;
    }
#endif
}

}  // namespace
}  // namespace machine::hd_gfx
