// The HD draw capture over an NQ machine whose SDRAM holds the guest's
// canvases, fonts, strings and bitmaps: the memory readers, each hook's
// command, the full-screen rule, the return watches and the list bounds.
#include "machine/hd_gfx.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "jit/lib.h"
#include "machine/machine.h"
#include "machine/snapshot.h"
#include "machine/tests/hd_gfx_print.h"

namespace machine::hd_gfx {
namespace {

// Guest addresses (P1 views of SDRAM).
constexpr uint32_t SCREEN = 0x8C001000;  // a 320 x 240 descriptor
// Not the size of the screen, so drawing on a canvas that targets it must leave no trace in the
// recorder.
constexpr uint32_t SMALL = 0x8C001020;   // a 160 x 120 descriptor
constexpr uint32_t CANVAS = 0x8C002000;
constexpr uint32_t SMALL_CANVAS = 0x8C002100;
// Scratch slot for the rectangle whose address the fill, frame and box hooks receive in R5.
constexpr uint32_t RECT = 0x8C003000;
constexpr uint32_t STRING = 0x8C004000;
constexpr uint32_t FONT = 0x8C005000;
constexpr uint32_t GLYPHS = 0x8C005100;
constexpr uint32_t DESCRIPTOR = 0x8C006000;
constexpr uint32_t PIXELS = 0x8C006100;
constexpr uint32_t STACK = 0x8C007000;
constexpr uint32_t CALLER = 0x8C0F0010;  // PR at every hook

// A top byte of zero makes a colour word a direct 0x00RRGGBB value, so this pen resolves to
// PEN_RGB without the palette.
constexpr uint32_t PEN = 0x00112233;
constexpr uint32_t BACKGROUND = 0x00445566;
constexpr Rgb PEN_RGB{0x11, 0x22, 0x33};
// Corners are inclusive: 319 and 239 are the last column and row of the 320 x 240 screen.
constexpr Rect FULL_CLIP{0, 0, 319, 239};

// Fixture that writes guest structures straight into SDRAM and then plays the guest's part by
// setting registers. hook() hands a call to the recorder directly, while observe_at() goes through
// the machine's observation step, which also notices returns.
class HdGfxTest : public testing::Test {
  protected:
    HdGfxTest() : m(flash(), Model::Nq, std::nullopt) {
        m.board.trace_io = false;
        // The recorder is optional and has to be attached before anything is drawn, and before
        // enable_jit(), which takes its hook addresses as stops.
        m.hd_recorder.emplace();
        descriptor(SCREEN, 0, 320, 240, 0, 0);
        descriptor(SMALL, 0, 160, 120, 0, 0);
        canvas(CANVAS, SCREEN);
        canvas(SMALL_CANVAS, SMALL);
    }
    // The image is 0x10000 bytes long, so a read at 0x12345 wraps to 0x2345, and the i * 7 + 1
    // pattern tells which offset was read.
    static std::vector<uint8_t> flash() {
        std::vector<uint8_t> image(0x10000);
        for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 1);
        return image;
    }
    // Masking strips the segment bits, so 0x8C001000 becomes 0x0C001000 before SDRAM_BASE is taken
    // off. There is no range check: the address must lie in SDRAM.
    void put8(uint32_t a, uint8_t v) { m.board.sdram[(a & 0x1FFFFFFF) - SDRAM_BASE] = v; }
    // Guest memory is little-endian, so the low byte goes to the lower address.
    void put16(uint32_t a, uint16_t v) {
        put8(a, uint8_t(v));
        put8(a + 1, uint8_t(v >> 8));
    }
    void put32(uint32_t a, uint32_t v) {
        put16(a, uint16_t(v));
        put16(a + 2, uint16_t(v >> 16));
    }
    void bytes(uint32_t a, std::initializer_list<uint8_t> list) {
        for (uint8_t b : list) put8(a++, b);
    }
    // Four signed 16-bit values in the order left, top, right, bottom. They are stored as given,
    // so a test can pass reversed corners.
    void rect(uint32_t a, int16_t x0, int16_t y0, int16_t x1, int16_t y1) {
        put16(a, uint16_t(x0));
        put16(a + 2, uint16_t(y0));
        put16(a + 4, uint16_t(x1));
        put16(a + 6, uint16_t(y1));
    }
    // Layout the recorder reads: pixel address at 0, width at 4, height at 6, stride at 8 and
    // depth at 10. A data address of 0 means no pixels, and a stride of 0 means rows are packed at
    // their natural byte width.
    void descriptor(uint32_t a, uint32_t data, uint16_t w, uint16_t h, uint16_t stride, uint8_t depth) {
        put32(a, data);
        put16(a + 4, w);
        put16(a + 6, h);
        put16(a + 8, stride);
        put8(a + 10, depth);
    }
    // Layout of a canvas: target descriptor at 0, clip rectangle at 4, two words that text
    // commands carry along at 12 and 16, font at 20, pen at 28 and background at 32. The byte at
    // 36 is the palette index used when the pen is not a direct colour. The font starts as 0,
    // meaning none.
    void canvas(uint32_t a, uint32_t target) {
        put32(a, target);
        rect(a + 4, 0, 0, 319, 239);
        put32(a + 12, 0xAAAA0001);
        put32(a + 16, 0xBBBB0002);
        put32(a + 20, 0);
        put32(a + 28, PEN);
        put32(a + 32, BACKGROUND);
        put8(a + 36, 3);
        put8(a + 37, 4);
    }
    // Entries are three consecutive bytes in the order red, green, blue.
    void palette(uint8_t index, uint8_t r, uint8_t g, uint8_t b) {
        m.board.video.palette[3 * index] = r;
        m.board.video.palette[3 * index + 1] = g;
        m.board.video.palette[3 * index + 2] = b;
    }
    // A font of codes first..last with the given advances, default code `fallback`.
    void font(uint16_t first, uint16_t last, uint16_t fallback, uint8_t w, uint8_t h,
              std::initializer_list<uint16_t> advances, uint32_t glyphs = GLYPHS) {
        put16(FONT + 6, first);
        put16(FONT + 8, last);
        put16(FONT + 10, fallback);
        put8(FONT + 12, w);
        put8(FONT + 13, h);
        put32(FONT + 16, glyphs);
        // A glyph entry takes 12 bytes with its advance at byte 4. The entries are written to
        // GLYPHS even when `glyphs` is 0, so the case without a table differs in the pointer
        // alone.
        uint32_t at = GLYPHS + 4;
        for (uint16_t a : advances) {
            put16(at, a);
            at += 12;
        }
        // Selects the font on CANVAS as well, so text hooks after this call use it; calling
        // canvas() again would clear it.
        put32(CANVAS + 20, FONT);
    }

    HdDrawRecorder& rec() { return *m.hd_recorder; }
    // Sets up a call as the SH-4 convention has it: four arguments in R4 to R7, the fifth at the
    // stack pointer in R15, and the return address in PR. The recorder is called directly, so this
    // neither advances the instruction count nor looks for a return.
    void hook(uint32_t pc, uint32_t r4, uint32_t r5 = 0, uint32_t r6 = 0, uint32_t r7 = 0, uint32_t fifth = 0,
              uint32_t sp = STACK) {
        m.cpu.r[4] = r4;
        m.cpu.r[5] = r5;
        m.cpu.r[6] = r6;
        m.cpu.r[7] = r7;
        m.cpu.r[15] = sp;
        m.cpu.pr = CALLER;
        put32(sp, fifth);
        rec().handle_hook(pc, m.cpu, m);
    }
    // The guest at `pc` with stack `sp`, one instruction later.
    void observe_at(uint32_t pc, uint32_t sp = STACK) {
        m.cpu.pc = pc;
        m.cpu.r[15] = sp;
        // An observation at an instruction count already seen is ignored, so without this step a
        // second call would do nothing. The argument registers and PR keep their earlier values.
        m.instructions += 1;
        m.observe_hd_gfx();
    }
    // R5 and R7 are the ends of the line and R6 its row. Tests use the row as a serial number to
    // see which commands survive; -1 goes in as 0xFFFF and is recorded as -1 again.
    void hline(int16_t y) { hook(HOOK_HLINE, CANVAS, 1, uint16_t(y), 5); }

    Machine m;
};

TEST_F(HdGfxTest, ReadersFollowTheAreasAndReadNothingElse) {
    // The last byte has its top bit set, so a sign-extending read would be noticed.
    bytes(0x8C000010, {0x01, 0x02, 0x03, 0x84});
    m.board.area2_ram[0x20] = 0x5A;
    struct Case {
        uint32_t address;
        uint8_t expected;
    };
    // clang-format off
    const Case cases[] = {
        {0x8C000013, 0x84},  // SDRAM through P1
        {0xAC000010, 0x01},  // and through P2
        {0x0C000011, 0x02},  // and its physical address
        {0x88000020, 0x5A},  // area-2 RAM
        {0xA0000005, uint8_t(5 * 7 + 1)},               // flash
        {0x00012345, uint8_t(0x2345 * 7 + 1)},          // flash, modulo its size
        {0x12000000, 0},     // NAND data: a device, never read
        {0xB8000000, 0},     // video memory
        {0x1F000000, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address);
        EXPECT_EQ(read_u8(m, c.address), c.expected);
    }
    // Little-endian: the bytes 01 02 03 84 make 0x84030201.
    EXPECT_EQ(read_u32(m, 0x8C000010), 0x84030201u);
    rect(RECT, -3, 200, 7, -32768);
    // read_rect keeps the corners as stored, here with the bottom above the top.
    EXPECT_EQ(read_rect(m, RECT), (Rect{-3, 200, 7, -32768}));
    rect(CANVAS + 4, 319, 239, 0, -5);
    // The clip reader does sort its corners: 319, 239, 0, -5 comes back as 0, -5, 319, 239.
    EXPECT_EQ(read_canvas_clip(m, CANVAS), (Rect{0, -5, 319, 239}));

    // Without area-2 RAM its addresses read as 0.
    Machine base(flash(), Model::Base, std::nullopt);
    EXPECT_EQ(read_u8(base, 0x88000020), 0);
    EXPECT_EQ(read_u8(base, 0xA0000005), uint8_t(5 * 7 + 1));
}

TEST_F(HdGfxTest, ScreenCanvasAndColours) {
    // Has the screen's width but half its height, which shows that both dimensions have to match.
    descriptor(0x8C001040, 0, 320, 120, 0, 0);
    canvas(0x8C002200, 0x8C001040);
    // A canvas with a null target is not the screen either.
    canvas(0x8C002300, 0);
    EXPECT_TRUE(is_screen_canvas(m, CANVAS));
    EXPECT_FALSE(is_screen_canvas(m, SMALL_CANVAS));
    EXPECT_FALSE(is_screen_canvas(m, 0x8C002200));
    EXPECT_FALSE(is_screen_canvas(m, 0x8C002300));

    // Palette components keep their high four bits, which are then repeated: 0x12 becomes 0x11,
    // 0x9F becomes 0x99 and 0xF0 becomes 0xFF.
    palette(9, 0x12, 0x9F, 0xF0);
    struct Case {
        uint32_t word;
        uint8_t index;
        Rgb expected;
    };
    // clang-format off
    const Case cases[] = {
        {0x00ABCDEF, 9, {0xAB, 0xCD, 0xEF}},
        {0x00FFFFFF, 9, {0xFF, 0xFF, 0xFF}},
        {0x01000000, 9, {0x11, 0x99, 0xFF}},  // palette entry, each component widened
        {0xFFFFFFFF, 9, {0x11, 0x99, 0xFF}},
        {0xFFFFFFFF, 0, {0x00, 0x00, 0x00}},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(resolve_color(m, c.word, c.index), c.expected) << std::hex << c.word;
}

// Bytes 0x20 to 0x7E and the line feed pass through unchanged. Others become the private-use
// character U+E000 plus the byte, so 0xE9 is U+E0E9, in UTF-8 EE 83 A9. Carriage returns are
// dropped but still use up the limit, which is why two of them with a limit of 2 leave no text.
// `source` keeps the guest bytes that were not dropped, one for each advance.
TEST_F(HdGfxTest, TextBytesBecomeUtf8) {
    struct Case {
        const char* name;
        std::vector<uint8_t> guest;
        uint32_t limit;
        std::string text;
        std::vector<uint8_t> source;
    };
    // clang-format off
    const Case cases[] = {
        {"private use", {0x41, 0x62, 0x0D, 0xE9, 0x00, 0x43}, 256, "Ab\xEE\x83\xA9", {0x41, 0x62, 0xE9}},
        {"line feed kept", {0x41, 0x0A, 0x42, 0x00}, 256, "A\nB", {0x41, 0x0A, 0x42}},
        {"controls and DEL", {0x1F, 0x7F, 0x20, 0x7E, 0x00}, 256, "\xEE\x80\x9F\xEE\x81\xBF ~", {0x1F, 0x7F, 0x20, 0x7E}},
        {"limit", {0x41, 0x42, 0x43, 0x00}, 2, "AB", {0x41, 0x42}},
        {"returns count", {0x0D, 0x0D, 0x41, 0x00}, 2, "", {}},
        {"only returns", {0x0D, 0x0D, 0x0D, 0x00}, 256, "", {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t at = STRING;
        for (uint8_t b : c.guest) put8(at++, b);
        const CStr s = read_cstr_bytes(m, STRING, c.limit);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(s.source, c.source);
    }
    // The text ends where SDRAM does.
    bytes(0x8FFFFFFE, {0x41, 0x42});
    // No terminator follows these two bytes and the limit is far off, so it is the end of memory
    // that stops the read.
    EXPECT_EQ(read_cstr_bytes(m, 0x8FFFFFFE, 256).text, "AB");
}

// An advance comes from the glyph's table entry if it lies in 1 to 64, otherwise from the glyph
// width, which is raised to at least 4. Codes outside the font are folded to upper case first and
// then replaced by the default code: 'z' becomes 'Z', still outside 'A' to 'D', so it takes the 7
// of 'A'. A line feed has no advance.
TEST_F(HdGfxTest, Advances) {
    struct Case {
        const char* name;
        uint8_t glyph_width;
        uint32_t glyphs;
        std::vector<uint8_t> source;
        std::vector<uint16_t> expected;
    };
    // Font of codes 'A'..'D' with advances 7, 0, 65, 64; default code 'A'.
    // clang-format off
    const Case cases[] = {
        {"from the glyphs", 8, GLYPHS, {'A', 'D'}, {7, 64}},
        {"out of 1..64", 8, GLYPHS, {'B', 'C'}, {8, 8}},
        {"lower case folds", 8, GLYPHS, {'a', 'd'}, {7, 64}},
        {"default code", 8, GLYPHS, {'z', '!'}, {7, 7}},
        {"line feed", 8, GLYPHS, {0x0A}, {0}},
        {"no glyph table", 8, 0, {'A'}, {8}},
        {"narrow default", 3, 0, {'A'}, {4}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        font('A', 'D', 'A', c.glyph_width, 12, {7, 0, 65, 64}, c.glyphs);
        EXPECT_EQ(text_advances(m, FONT, c.glyph_width, c.source), c.expected);
    }
    // A default code outside the font gives the default advance.
    font('A', 'D', 'Z', 6, 12, {7, 0, 65, 64});
    EXPECT_EQ(text_advances(m, FONT, 6, {'!'}), (std::vector<uint16_t>{6}));
    // A null font yields zeros, not the default advance, with one entry for each source byte.
    EXPECT_EQ(text_advances(m, 0, 6, {'A', 'B'}), (std::vector<uint16_t>{0, 0}));
}

TEST_F(HdGfxTest, BitmapDecoding) {
    palette(5, 0x12, 0x34, 0x56);
    // The key colour widens to AA BB CC. The 32-bit pixel A3 B9 C5 widens to the same value and
    // turns transparent, while 01 02 03 does not match and keeps its exact components.
    palette(TRANSPARENT_INDEX, 0xA0, 0xB0, 0xC0);
    // One-bit images have no colours of their own: set bits take this pen and clear bits are
    // transparent.
    constexpr Rgb PENC{9, 8, 7};
    const std::vector<uint8_t> T{0, 0, 0, 0};
    auto px = [](uint8_t r, uint8_t g, uint8_t b) { return std::vector<uint8_t>{r, g, b, 255}; };
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        uint16_t width, height, stride;
        uint8_t depth;
        std::vector<uint8_t> expected;
    };
    const auto P = px(9, 8, 7);
    // Pixels are packed from the top bit down: 0x1B is 00 01 10 11, giving the greys 0, 85, 170
    // and 255. With stride 3 the second row starts at the fourth byte, and the 0xFF padding before
    // it must not show. Depths 0, 3, 4 and 16 are not decoded and give transparent pixels of the
    // right count.
    const Case cases[] = {
        {"8 bit", {124, 5, 124}, 3, 1, 0, 8, cat({T, px(0x11, 0x33, 0x55), T})},
        // Width 10, stride 0: rows 2 bytes apart; pixels 0, 2 and 9 of row 0 and 1 of row 1.
        {"1 bit, stride 0", {0xA0, 0x40, 0x40, 0x00}, 10, 2, 0, 1, cat({P, T, P, T, T, T, T, T, T, P,
                                                                        T, P, T, T, T, T, T, T, T, T})},
        {"1 bit, stride 3", {0x80, 0xFF, 0xFF, 0x80}, 2, 2, 3, 1, cat({P, T, P, T})},
        {"2 bit",
         {0x1B},
         4,
         1,
         0,
         2,
         cat({px(0, 0, 0), px(85, 85, 85), px(170, 170, 170), px(255, 255, 255)})},
        // Blue, green, red, ignored; the key colour after widening is transparent.
        {"32 bit", {0x03, 0x02, 0x01, 0xEE, 0xC5, 0xB9, 0xA3, 0x00}, 2, 1, 0, 32, cat({px(1, 2, 3), T})},
        {"depth 4", {0xFF}, 2, 1, 0, 4, cat({T, T})},
        {"depth 16", {0xFF, 0xFF}, 1, 1, 0, 16, T},
        {"depth 0", {0xFF}, 1, 1, 0, 0, T},
        {"depth 3", {0xFF}, 1, 1, 0, 3, T},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t at = PIXELS;
        for (uint8_t b : c.data) put8(at++, b);
        EXPECT_EQ(decode_bitmap_rgba(m, PIXELS, c.width, c.height, c.stride, c.depth, PENC), c.expected);
    }
}

TEST_F(HdGfxTest, EachHookRecordsItsCommand) {
    palette(3, 0xF0, 0x00, 0x80);
    // The registers carry the hook's arguments after the canvas. Coordinates and sizes use the low
    // 16 bits as signed values, so 0x1FFFF is -1 and 0x20007 is 7, while a box size of 0x10000 is
    // 0 and becomes 1.
    struct Case {
        const char* name;
        uint32_t pc;
        Rect rect;  // at R5 for the rectangle hooks
        uint32_t r5, r6, r7, fifth;
        DrawCmd expected;
    };
    // The expected rectangle in sorted order. Some cases store its corners reversed, because the
    // recorder normalises them; the lines likewise come out with the smaller end first.
    const Rect R{10, 20, 30, 40};
    // clang-format off
    const Case cases[] = {
        {"fill", HOOK_FILL_RECT, {30, 40, 10, 20}, RECT, 0, 0, 0, FillRect{R, FULL_CLIP, PEN, PEN_RGB}},
        {"frame", HOOK_FRAME_RECT, {10, 40, 30, 20}, RECT, 0, 0, 0, FrameRect{R, FULL_CLIP, PEN, PEN_RGB}},
        {"box", HOOK_BOX, {10, 20, 30, 40}, RECT, 3, 1, 0, Box{R, 3, true, PEN_RGB, FULL_CLIP}},
        {"box of size 0", HOOK_BOX, {10, 20, 30, 40}, RECT, 0x10000, 0, 0, Box{R, 1, false, PEN_RGB, FULL_CLIP}},
        {"styled, direct", HOOK_STYLED_BOX, {10, 20, 30, 40}, RECT, 2, 0, 0x00123456,
         StyledBox{R, 2, false, 0x00123456, true, {0x12, 0x34, 0x56}, PEN_RGB, FULL_CLIP}},
        {"styled, grey 0", HOOK_STYLED_BOX, R, RECT, 2, 0, 0x1000000, StyledBox{R, 2, false, 0x1000000, true, {0xFF, 0xFF, 0xFF}, PEN_RGB, FULL_CLIP}},
        {"styled, grey 1", HOOK_STYLED_BOX, R, RECT, 2, 0, 0x1000001, StyledBox{R, 2, false, 0x1000001, true, {0, 0, 0}, PEN_RGB, FULL_CLIP}},
        {"styled, grey 2", HOOK_STYLED_BOX, R, RECT, 2, 0, 0x1000002, StyledBox{R, 2, false, 0x1000002, true, {0x55, 0x55, 0x55}, PEN_RGB, FULL_CLIP}},
        {"styled, grey 3", HOOK_STYLED_BOX, R, RECT, 2, 0, 0x1000003, StyledBox{R, 2, false, 0x1000003, true, {0xBB, 0xBB, 0xBB}, PEN_RGB, FULL_CLIP}},
        {"styled, past the greys", HOOK_STYLED_BOX, R, RECT, 2, 0, 0x1000004, StyledBox{R, 2, false, 0x1000004, true, PEN_RGB, PEN_RGB, FULL_CLIP}},
        {"styled, bit 31", HOOK_STYLED_BOX, R, RECT, 2, 7, 0x80000000, StyledBox{R, 2, true, 0x80000000, false, PEN_RGB, PEN_RGB, FULL_CLIP}},
        {"hline", HOOK_HLINE, {}, 0x1FFFF, 0x20007, 0xFFFFFFFE, 0, HLine{-2, 7, -1, FULL_CLIP, PEN, PEN_RGB}},
        {"vline", HOOK_VLINE, {}, 5, 90, 12, 0, VLine{5, 12, 90, FULL_CLIP, PEN, PEN_RGB}},
        {"pixel", HOOK_PIXEL, {}, 0xFFFF, 3, 0, 0, Pixel{-1, 3, FULL_CLIP, PEN_RGB}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A composite leaves its return watch armed, which would silence the next case, so every
        // case starts with a new recorder.
        rec() = HdDrawRecorder{};
        rect(RECT, c.rect.left, c.rect.top, c.rect.right, c.rect.bottom);
        hook(c.pc, CANVAS, c.r5, c.r6, c.r7, c.fifth);
        ASSERT_EQ(rec().current.size(), 1u);
        EXPECT_EQ(rec().current[0], c.expected);
        EXPECT_EQ(rec().pushed, 1u);
        EXPECT_EQ(rec().full_clears, 0u);
        // These routines draw by calling other hooked ones. The watch holds the caller's PR and
        // stack pointer so that the inner calls are not recorded a second time.
        const bool composite = c.pc == HOOK_FRAME_RECT || c.pc == HOOK_BOX || c.pc == HOOK_STYLED_BOX;
        EXPECT_EQ(rec().busy.armed, composite);
        if (composite) {
            EXPECT_EQ(rec().busy.return_pc, CALLER);
            EXPECT_EQ(rec().busy.return_sp, STACK);
        }
    }

    // A palette pen resolves through the canvas's index byte.
    rec() = HdDrawRecorder{};
    // The canvas holds index 3 at byte 36, and entry 3 (F0, 00, 80) widens to FF 00 88.
    put32(CANVAS + 28, 0x80000000);
    hook(HOOK_PIXEL, CANVAS, 1, 2);
    EXPECT_EQ(rec().current.at(0), (DrawCmd{Pixel{1, 2, FULL_CLIP, {0xFF, 0x00, 0x88}}}));
}

TEST_F(HdGfxTest, TextCommand) {
    bytes(STRING, {0x41, 0x62, 0x0D, 0xE9, 0x00});
    // R5 is x, with 0xFFF6 meaning -10, R6 is y, R7 the string and the fifth argument the byte
    // limit. A limit of 0 does not mean no text: the string is read to its terminator.
    hook(HOOK_TEXT, CANVAS, 0xFFF6, 30, STRING, 0);
    ASSERT_EQ(rec().current.size(), 1u);
    Text expected;
    expected.text = "Ab\xEE\x83\xA9";
    expected.advances = {0, 0, 0};  // no font
    expected.x = -10;
    expected.y = 30;
    expected.clip = FULL_CLIP;
    expected.word_a = 0xAAAA0001;
    expected.word_b = 0xBBBB0002;
    expected.pen = PEN;
    expected.background_word = BACKGROUND;
    // Without a font the glyph size falls back to 6 x 10.
    expected.glyph_width = 6;
    expected.glyph_height = 10;
    expected.colour = PEN_RGB;
    expected.background_colour = {0x44, 0x55, 0x66};
    EXPECT_EQ(rec().current[0], DrawCmd{expected});
    EXPECT_TRUE(rec().busy.armed);

    // With a font: its glyph size and advances; the fifth argument limits the bytes read.
    rec() = HdDrawRecorder{};
    font('A', 'Z', 'A', 9, 14, {5});
    hook(HOOK_TEXT, CANVAS, 0, 0, STRING, 2);
    const Text& t = std::get<Text>(rec().current.at(0));
    EXPECT_EQ(t.text, "Ab");
    // 'A' has its own advance of 5. 'b' folds to 'B', whose entry was given no advance, so the
    // glyph width of 9 stands in.
    EXPECT_EQ(t.advances, (std::vector<uint16_t>{5, 9}));
    EXPECT_EQ(t.glyph_width, 9);
    EXPECT_EQ(t.glyph_height, 14);

    // Only carriage returns: nothing recorded, but the routine is watched.
    rec() = HdDrawRecorder{};
    bytes(STRING, {0x0D, 0x0D, 0x00});
    hook(HOOK_TEXT, CANVAS, 0, 0, STRING, 0);
    EXPECT_TRUE(rec().current.empty());
    EXPECT_EQ(rec().pushed, 0u);
    EXPECT_TRUE(rec().busy.armed);
}

TEST_F(HdGfxTest, BitmapCommandAndContext) {
    palette(5, 0x12, 0x34, 0x56);
    bytes(PIXELS, {124, 5, 124});
    descriptor(DESCRIPTOR, PIXELS, 3, 1, 0, 8);
    // The context has a watch of its own. It marks the commands drawn inside it but does not
    // suppress them, so the bitmap that follows is still recorded.
    hook(HOOK_CONTEXT, CANVAS, 0, 0, 0x12345);
    EXPECT_TRUE(rec().context.armed);
    EXPECT_FALSE(rec().busy.armed);
    hook(HOOK_BITMAP, CANVAS, 0xFFFE, 4, DESCRIPTOR);
    ASSERT_EQ(rec().current.size(), 1u);
    Bitmap expected;
    expected.pixels = {0, 0, 0, 0, 0x11, 0x33, 0x55, 255, 0, 0, 0, 0};
    expected.x = -2;
    expected.y = 4;
    expected.width = 3;
    expected.height = 1;
    expected.depth = 8;
    expected.colour = PEN_RGB;
    expected.clip = FULL_CLIP;
    expected.in_context = true;
    // The tag is the low 16 bits of the context hook's R7: 0x12345 gives 0x2345.
    expected.context_tag = 0x2345;
    EXPECT_EQ(rec().current[0], DrawCmd{expected});
    EXPECT_TRUE(rec().busy.armed);

    // No pixel data: an empty image. Oversize: nothing, but watched.
    struct Case {
        uint32_t data;
        uint16_t width, height;
        bool recorded;
    };
    // Sizes from 1 x 1 to 320 x 240 are accepted. A null data address still gives a command, with
    // `pixels` left empty.
    const Case cases[] = {{0, 3, 1, true},         {PIXELS, 321, 1, false}, {PIXELS, 0, 1, false},
                          {PIXELS, 1, 241, false}, {PIXELS, 1, 0, false},   {PIXELS, 320, 240, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        rec() = HdDrawRecorder{};
        descriptor(DESCRIPTOR, c.data, c.width, c.height, 0, 8);
        hook(HOOK_BITMAP, CANVAS, 0, 0, DESCRIPTOR);
        EXPECT_EQ(rec().current.size(), c.recorded ? 1u : 0u);
        EXPECT_TRUE(rec().busy.armed);
        if (c.recorded) {
            const Bitmap& b = std::get<Bitmap>(rec().current[0]);
            EXPECT_EQ(b.pixels.empty(), c.data == 0);
            // The new recorder dropped the context watch from the first half of the test, so these
            // bitmaps lie outside any context.
            EXPECT_FALSE(b.in_context);
        }
    }
}

// A fill or bitmap covers the screen if the part of it inside the clip reaches from 0,0 to
// 319,239. Such a command makes everything drawn before it invisible, so the recorder drops the
// earlier commands of the frame and notes that the committed ones can go too.
TEST_F(HdGfxTest, FullScreenRule) {
    struct Case {
        const char* name;
        uint32_t pc;
        Rect rect;  // the fill rectangle, or the bitmap at (left, top) of size right x bottom
        Rect clip;
        bool covers;
    };
    // clang-format off
    const Case cases[] = {
        {"fill, reversed corners", HOOK_FILL_RECT, {319, 239, 0, 0}, {0, 0, 319, 239}, true},
        {"fill past the screen", HOOK_FILL_RECT, {-5, -5, 400, 300}, {0, 0, 319, 239}, true},
        {"fill, small clip", HOOK_FILL_RECT, {0, 0, 319, 239}, {0, 0, 100, 100}, false},
        {"fill, wide clip", HOOK_FILL_RECT, {0, 0, 318, 239}, {-10, -10, 500, 500}, false},
        {"fill, one row short", HOOK_FILL_RECT, {0, 1, 319, 239}, {0, 0, 319, 239}, false},
        {"frame rectangles never", HOOK_FRAME_RECT, {0, 0, 319, 239}, {0, 0, 319, 239}, false},
        {"bitmap of the screen", HOOK_BITMAP, {0, 0, 320, 240}, {0, 0, 319, 239}, true},
        {"bitmap one pixel right", HOOK_BITMAP, {1, 0, 320, 240}, {0, 0, 319, 239}, false},
        {"bitmap left of the screen", HOOK_BITMAP, {-1, -1, 320, 240}, {0, 0, 319, 239}, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec() = HdDrawRecorder{};
        rect(CANVAS + 4, c.clip.left, c.clip.top, c.clip.right, c.clip.bottom);
        // Two earlier lines give the cover something to remove: the list ends with 1 command if it
        // covers and 3 if not, while `pushed` counts 3 either way.
        hline(1);
        hline(2);
        if (c.pc == HOOK_BITMAP) {
            // The bitmap has no pixel data, so the rule is decided by position and size alone.
            descriptor(DESCRIPTOR, 0, uint16_t(c.rect.right), uint16_t(c.rect.bottom), 0, 8);
            hook(c.pc, CANVAS, uint16_t(c.rect.left), uint16_t(c.rect.top), DESCRIPTOR);
        } else {
            rect(RECT, c.rect.left, c.rect.top, c.rect.right, c.rect.bottom);
            hook(c.pc, CANVAS, RECT);
        }
        EXPECT_EQ(rec().current.size(), c.covers ? 1u : 3u);
        EXPECT_EQ(rec().clear_pending, c.covers);
        EXPECT_EQ(rec().full_clears, c.covers ? 1u : 0u);
        EXPECT_EQ(rec().pushed, 3u);
        // The index is the command's place in the DrawCmd variant: 0 for FillRect, 1 for FrameRect
        // and 8 for Bitmap.
        EXPECT_EQ(rec().current.back().index(), c.pc == HOOK_BITMAP ? 8u : c.pc == HOOK_FILL_RECT ? 0u : 1u);
    }
    // The normalised cover is the one command recorded.
    rec() = HdDrawRecorder{};
    // The cases above left their own clip in the canvas, so the full one has to be put back.
    rect(CANVAS + 4, 0, 0, 319, 239);
    rect(RECT, 319, 239, 0, 0);
    hook(HOOK_FILL_RECT, CANVAS, RECT);
    EXPECT_EQ(rec().current.at(0), (DrawCmd{FillRect{FULL_CLIP, FULL_CLIP, PEN, PEN_RGB}}));
}

TEST_F(HdGfxTest, FrameHookCommitsAndAppliesTheCover) {
    hline(1);
    hook(HOOK_FRAME, 0);
    hline(2);
    hook(HOOK_FRAME, 0);
    // Frames accumulate: the second frame hook appends its line to the first frame's instead of
    // replacing it.
    ASSERT_EQ(rec().committed.size(), 2u);
    EXPECT_TRUE(rec().current.empty());
    EXPECT_EQ(std::get<HLine>(rec().committed[0]).y, 1);
    EXPECT_EQ(std::get<HLine>(rec().committed[1]).y, 2);

    // A full-screen cover empties `committed` at the next frame hook only.
    rect(RECT, 0, 0, 319, 239);
    hook(HOOK_FILL_RECT, CANVAS, RECT);
    hline(3);
    // The old frames stay visible until the covering frame is complete, so a reader of `committed`
    // does not see a half-drawn screen.
    EXPECT_EQ(rec().committed.size(), 2u);
    hook(HOOK_FRAME, 0);
    ASSERT_EQ(rec().committed.size(), 2u);
    EXPECT_EQ(rec().committed[0].index(), 0u);
    EXPECT_EQ(std::get<HLine>(rec().committed[1]).y, 3);
    EXPECT_FALSE(rec().clear_pending);

    // An empty frame changes nothing but the count.
    hook(HOOK_FRAME, 0);
    EXPECT_EQ(rec().committed.size(), 2u);
    EXPECT_EQ(rec().frame_hooks, 4u);
}

TEST_F(HdGfxTest, OtherCanvasesRecordAndArmNothing) {
    // On the screen canvas this rectangle would count as a cover, so the loop also shows that an
    // off-screen fill leaves clear_pending alone.
    rect(RECT, 0, 0, 319, 239);
    bytes(STRING, {0x41, 0x00});
    descriptor(DESCRIPTOR, 0, 3, 1, 0, 8);
    for (uint32_t pc : HOOK_ADDRESSES) {
        // The frame hook is called without a canvas, and the context hook only opens a context, so
        // neither belongs among the drawing calls tested here.
        if (pc == HOOK_FRAME || pc == HOOK_CONTEXT) continue;
        SCOPED_TRACE(testing::Message() << std::hex << pc);
        // R7 is the string for text and the descriptor for bitmaps; for the other hooks a small
        // number will do.
        const uint32_t r7 = pc == HOOK_TEXT ? STRING : pc == HOOK_BITMAP ? DESCRIPTOR : 1;
        hook(pc, SMALL_CANVAS, pc == HOOK_FILL_RECT || pc == HOOK_BOX ? RECT : 1, 1, r7);
        EXPECT_TRUE(rec().current.empty());
        EXPECT_FALSE(rec().busy.armed);
        EXPECT_FALSE(rec().clear_pending);
    }
    EXPECT_EQ(rec().pushed, 0u);
}

// While a composite runs, the recorder ignores every hook but the frame hook. The routine counts
// as finished when the PC is at the saved return address and the stack pointer is within 32 bytes
// of the saved one. Both are needed: the same address can be reached from a deeper call.
TEST_F(HdGfxTest, NestedHooksWaitForTheReturn) {
    rect(RECT, 0, 0, 50, 50);
    hook(HOOK_BOX, CANVAS, RECT, 2, 0);
    ASSERT_EQ(rec().current.size(), 1u);
    // Inside the box routine: lines, other composites and the context are ignored.
    observe_at(HOOK_HLINE, STACK - 8);
    // Called directly and not through an observation, so this tests the recorder's own refusal
    // while busy.
    hook(HOOK_CONTEXT, CANVAS, 0, 0, 1);
    EXPECT_EQ(rec().current.size(), 1u);
    EXPECT_FALSE(rec().context.armed);
    // At the return address with the stack 36 bytes off: still inside.
    observe_at(CALLER, STACK - 36);
    EXPECT_TRUE(rec().busy.armed);
    // Elsewhere with the right stack: still inside.
    observe_at(CALLER + 2, STACK);
    EXPECT_TRUE(rec().busy.armed);
    // Back at the caller within 32 bytes either way: the next line records.
    observe_at(CALLER, STACK + 32);
    EXPECT_FALSE(rec().busy.armed);
    hline(9);
    EXPECT_EQ(rec().current.size(), 2u);

    // The frame hook is taken inside a routine and ends both watches.
    hook(HOOK_CONTEXT, CANVAS, 0, 0, 1);
    hook(HOOK_BOX, CANVAS, RECT, 2, 0);
    hook(HOOK_FRAME, 0);
    EXPECT_FALSE(rec().busy.armed);
    EXPECT_FALSE(rec().context.armed);
    EXPECT_EQ(rec().committed.size(), 3u);
}

// The run loop may observe the same point more than once, so the instruction count decides whether
// a hook is new. The pixel hook arms no watch, so nothing else could hold back the second command.
TEST_F(HdGfxTest, ObservationRunsHooksOncePerInstruction) {
    m.cpu.r[4] = CANVAS;
    m.cpu.r[5] = 1;
    m.cpu.r[6] = 2;
    m.cpu.pc = HOOK_PIXEL;
    m.instructions = 500;
    m.observe_hd_gfx();
    // Same instruction count as the call before, so the pixel must not be recorded again.
    m.observe_hd_gfx();
    EXPECT_EQ(rec().pushed, 1u);
    m.instructions = 501;
    m.observe_hd_gfx();
    EXPECT_EQ(rec().pushed, 2u);
    // The first observation of a fresh machine, at instruction 0, counts too.
    Machine fresh(flash(), Model::Nq, std::nullopt);
    fresh.hd_recorder.emplace();
    fresh.cpu.pc = HOOK_FRAME;
    fresh.observe_hd_gfx();
    EXPECT_EQ(fresh.hd_recorder->frame_hooks, 1u);
}

TEST_F(HdGfxTest, ListsStayBounded) {
    // A full list is still allowed in `current`; it is trimmed when one more command arrives.
    for (size_t i = 0; i < MAX_COMMANDS; ++i) hline(int16_t(i));
    EXPECT_EQ(rec().current.size(), MAX_COMMANDS);
    hline(-1);  // the 16,385th: the oldest 8,192 go first
    ASSERT_EQ(rec().current.size(), MAX_COMMANDS - 8192 + 1);
    EXPECT_EQ(std::get<HLine>(rec().current.front()).y, 8192);
    EXPECT_EQ(std::get<HLine>(rec().current.back()).y, -1);
    EXPECT_EQ(rec().pushed, MAX_COMMANDS + 1);

    // `committed` is cut to the newest 8,192 when it reaches 16,384.
    rec() = HdDrawRecorder{};
    for (size_t i = 0; i < 10000; ++i) hline(int16_t(i));
    hook(HOOK_FRAME, 0);
    EXPECT_EQ(rec().committed.size(), 10000u);
    // 10,000 + 6,384 = 16,384 exactly, enough for `committed` to be cut, whereas `current` may
    // hold that many.
    for (size_t i = 0; i < 6384; ++i) hline(int16_t(10000 + i));
    hook(HOOK_FRAME, 0);
    ASSERT_EQ(rec().committed.size(), KEEP_COMMITTED);
    // The rows run on across both frames from 0 to 16383, so the newest 8,192 begin at row 8192.
    EXPECT_EQ(std::get<HLine>(rec().committed.front()).y, 16384 - 8192);
}

TEST_F(HdGfxTest, RecorderIsNeitherSavedNorCopied) {
    hline(1);
    const std::vector<uint8_t> with = encode_machine_payload(m);
    // The same machine is encoded with and without its recorder, so a difference in the payload
    // could come from nothing else. The recorder is then put back for the fork below.
    std::optional<HdDrawRecorder> kept = std::move(m.hd_recorder);
    m.hd_recorder.reset();
    EXPECT_EQ(encode_machine_payload(m), with);
    m.hd_recorder = std::move(kept);
    auto forked = m.fork();
    ASSERT_TRUE(forked);
    // A fork or a decoded machine starts without a recorder, so whoever wants drawing commands
    // from it has to attach a new one.
    EXPECT_FALSE((*forked)->hd_recorder);
    auto decoded = decode_machine_payload(with);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE((*decoded)->hd_recorder);
    EXPECT_FALSE(Machine(flash(), Model::Nq, std::nullopt).hd_recorder);
}

// Compiled blocks could otherwise run straight through a hook or a return without an observation.
// The hook addresses are fixed stops from enable_jit() on, while the two temporary stops follow
// the recorder's watches: `temp_stop_a` the composite's return and `temp_stop_b` the context's.
TEST_F(HdGfxTest, CompilerStopsAtHooksAndWatchedReturns) {
    Machine plain(flash(), Model::Nq, std::nullopt);
    ASSERT_TRUE(plain.enable_jit());
    // Without a recorder the compiler gets no additional stops.
    EXPECT_TRUE(plain.jit->extra_stops.empty());

    ASSERT_TRUE(m.enable_jit());
    EXPECT_EQ(m.jit->extra_stops, std::vector<uint32_t>(HOOK_ADDRESSES.begin(), HOOK_ADDRESSES.end()));
    for (uint32_t a : HOOK_ADDRESSES) EXPECT_TRUE(m.jit->is_stop(a));

    // Each observation hands over the armed return addresses.
    m.cpu.r[4] = CANVAS;
    // observe_at() sets just the PC and the stack, so the hook's arguments and PR are filled in by
    // hand here.
    m.cpu.r[7] = 6;
    m.cpu.pr = 0x8C0F0100;
    m.cpu.r[15] = STACK;
    observe_at(HOOK_CONTEXT);
    EXPECT_EQ(m.jit->temp_stop_a, std::nullopt);
    EXPECT_EQ(m.jit->temp_stop_b, std::optional<uint32_t>(0x8C0F0100));
    // The box is called from inside the context and gets a return address of its own, so both
    // temporary stops are in use at once.
    m.cpu.pr = 0x8C0F0200;
    m.cpu.r[5] = RECT;
    observe_at(HOOK_BOX);
    EXPECT_EQ(m.jit->temp_stop_a, std::optional<uint32_t>(0x8C0F0200));
    EXPECT_TRUE(m.jit->is_stop(0x8C0F0200));
    observe_at(0x8C0F0200);
    // The box has returned and its stop is withdrawn, while the context's stays until the PC
    // reaches 0x8C0F0100.
    EXPECT_EQ(m.jit->temp_stop_a, std::nullopt);
    EXPECT_FALSE(m.jit->is_stop(0x8C0F0200));
    observe_at(0x8C0F0100);
    EXPECT_EQ(m.jit->temp_stop_b, std::nullopt);
}

}  // namespace
}  // namespace machine::hd_gfx
