// The test OS's screen and front panel: every element at its place and in its
// colour after boot, and each kind of panel message changing its element; the
// base model, which has no screen, draws nothing. Every test on the NQ edition
// leaves a picture of the screen in screens/ of the test's working folder (the
// build folder).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/controllers.h"
#include "engine/testos/tests/testos_machine.h"

// The guest's own font, to read text back off the screen.
extern "C" {
#include "engine/testos/guest/font.c"
}

namespace testos {
namespace {

constexpr uint32_t WIDTH = 320;
constexpr uint32_t HEIGHT = 240;
// The colours as the board shows them: each palette byte's upper four bits, widened.
constexpr uint32_t BLACK = 0x000000;
constexpr uint32_t WHITE = 0xFFFFFF;
constexpr uint32_t GREEN = 0x00FF00;
constexpr uint32_t RED = 0xFF0000;
constexpr uint32_t BLUE = 0x0000FF;
constexpr uint32_t YELLOW = 0xFFFF00;
constexpr uint32_t GREY = 0x777777;

constexpr uint64_t MS = CYCLES_PER_SECOND / 1000;

struct Rect {
    uint32_t x0, y0, x1, y1;  // inclusive
    bool holds(uint32_t x, uint32_t y) const { return x >= x0 && x <= x1 && y >= y0 && y <= y1; }
};

Rect knob_bar(unsigned k) { return {8, 64 + 6 * k, 135, 67 + 6 * k}; }
Rect analog_bar(unsigned a) { return {8, 116 + 6 * a, 135, 119 + 6 * a}; }
Rect controller_bar(unsigned c) { return {8, 144 + 6 * c, 135, 147 + 6 * c}; }
Rect voice_lamp(unsigned v) { return {8 + 24 * v, 40, 23 + 24 * v, 55}; }
Rect switch_lamp(unsigned i) { return {8 + 12 * i, 184, 15 + 12 * i, 191}; }
constexpr Rect CLOCK_LAMP = {300, 4, 315, 19};
constexpr Rect TRANSPORT_LAMP = {280, 4, 295, 19};
constexpr Rect DIAL_ROWS = {0, 200, 319, 207};
constexpr Rect MD1_BOX = {130, 115, 190, 155};
constexpr Rect MD2_BOX = {233, 115, 293, 155};

// The frame as a PNG (RGB, stored deflate blocks), twice the size for the eye.
void save_screen(const TestOs& os, const std::string& name) {
    constexpr uint32_t SCALE = 2, W = WIDTH * SCALE, H = HEIGHT * SCALE, ROW = 1 + 3 * W;
    std::vector<uint8_t> raw;
    raw.reserve(size_t(ROW) * H);
    for (uint32_t y = 0; y < H; ++y) {
        raw.push_back(0);
        for (uint32_t x = 0; x < W; ++x) {
            const uint32_t c = os.pixel(x / SCALE, y / SCALE);
            raw.insert(raw.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
        }
    }
    std::array<uint32_t, 256> crc_table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
    };
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
        be32(png, uint32_t(data.size()));
        const size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        uint32_t crc = 0xFFFFFFFFu;
        for (size_t i = start; i < png.size(); ++i) crc = crc_table[(crc ^ png[i]) & 0xFF] ^ (crc >> 8);
        be32(png, ~crc);
    };
    std::vector<uint8_t> header;
    be32(header, W);
    be32(header, H);
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB
    std::vector<uint8_t> z = {0x78, 0x01};
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    for (size_t at = 0; at < raw.size();) {
        const size_t n = std::min<size_t>(65535, raw.size() - at);
        z.push_back(at + n == raw.size() ? 1 : 0);
        z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
        at += n;
    }
    be32(z, b << 16 | a);
    chunk("IHDR", header);
    chunk("IDAT", z);
    chunk("IEND", {});
    std::filesystem::create_directories("screens");
    std::ofstream("screens/" + name + ".png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
}

// The characters of the text line at (x, y) in the guest's font, `colour` on
// `background`; '?' for a cell that holds no glyph.
std::string text_at(const TestOs& os, uint32_t x, uint32_t y, unsigned length, uint32_t colour = WHITE,
                    uint32_t background = BLACK) {
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        std::array<uint8_t, 8> cell{};
        bool other = false;
        for (uint32_t row = 0; row < 8; ++row)
            for (uint32_t col = 0; col < 8; ++col) {
                const uint32_t c = os.pixel(x + 8 * i + col, y + row);
                if (c == colour) cell[row] |= uint8_t(0x80 >> col);
                other |= c != colour && c != background;
            }
        char found = '?';
        for (char ch = ' '; ch <= '~' && !other; ++ch)
            if (!(ch >= 'a' && ch <= 'z') && std::equal(cell.begin(), cell.end(), font_glyph(ch))) found = ch;
        text += found;
    }
    return text;
}

// Pixels of `r` that are not `colour`, with the first of them for the message.
::testing::AssertionResult filled(const TestOs& os, Rect r, uint32_t colour) {
    unsigned wrong = 0;
    std::string first;
    for (uint32_t y = r.y0; y <= r.y1; ++y)
        for (uint32_t x = r.x0; x <= r.x1; ++x)
            if (os.pixel(x, y) != colour && wrong++ == 0)
                first = kwo::strfmt("(%u, %u) is %06X", x, y, os.pixel(x, y));
    if (wrong == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << wrong << " pixels of (" << r.x0 << ".." << r.x1 << ", " << r.y0 << ".." << r.y1 << ") are not "
           << kwo::strfmt("%06X", colour) << "; " << first;
}

// A lamp: its rectangle in one colour and a black ring around it.
::testing::AssertionResult lamp(const TestOs& os, Rect r, uint32_t colour) {
    if (auto inside = filled(os, r, colour); !inside) return inside;
    const Rect ring[] = {{r.x0 - 1, r.y0 - 1, r.x1 + 1, r.y0 - 1},
                         {r.x0 - 1, r.y1 + 1, r.x1 + 1, r.y1 + 1},
                         {r.x0 - 1, r.y0, r.x0 - 1, r.y1},
                         {r.x1 + 1, r.y0, r.x1 + 1, r.y1}};
    for (const Rect& side : ring)
        if (auto edge = filled(os, side, BLACK); !edge) return edge << " (the ring around the lamp)";
    return ::testing::AssertionSuccess();
}

// A bar: `colour` from x = 8 for `length` pixels, black after it to x = 135.
::testing::AssertionResult bar(const TestOs& os, Rect r, uint32_t length, uint32_t colour) {
    if (length > 0)
        if (auto on = filled(os, {8, r.y0, 7 + length, r.y1}, colour); !on) return on;
    return filled(os, {8 + length, r.y0, 135, r.y1}, BLACK);
}

// The 5 x 5 pixels around (x, y), clipped to the screen.
std::vector<uint32_t> around(const TestOs& os, int x, int y) {
    std::vector<uint32_t> pixels;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            pixels.push_back(os.pixel(uint32_t(std::clamp(x + dx, 0, int(WIDTH) - 1)),
                                      uint32_t(std::clamp(y + dy, 0, int(HEIGHT) - 1))));
    return pixels;
}

// The whole frame, to compare what a page leaves behind.
std::vector<uint32_t> frame(const TestOs& os) {
    std::vector<uint32_t> pixels;
    for (uint32_t y = 0; y < HEIGHT; ++y)
        for (uint32_t x = 0; x < WIDTH; ++x) pixels.push_back(os.pixel(x, y));
    return pixels;
}

class ScreenPanel : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!have_package("nq")) GTEST_SKIP() << "the test OS packages were not built";
        boot();
    }
    // A fresh machine of a standard package, ready, with the panel's state
    // report drawn; `before` sees it before it runs.
    void boot(const std::string& name = "nq", const std::function<void(TestOs&)>& before = nullptr) {
        const bool nq = name != "base";
        auto booted = boot_images(flash_file(name), nq ? std::optional(nand_file(name)) : std::nullopt,
                                  nq ? machine::Model::Nq : machine::Model::Base);
        ASSERT_TRUE(booted) << booted.error().display();
        os = std::move(*booted);
        if (before) before(*os);
        ASSERT_TRUE(os->run_until_ready());
        // The panel's answer to the state request arrives at the next poll.
        os->run_for(10 * MS);
    }
    void TearDown() override {
        if (os && os->is_nq())
            save_screen(*os, ::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    // Applies the input queued at the current cycle and lets the OS draw it.
    void settle(uint64_t cycles = 10 * MS) { os->run_for(cycles); }
    uint64_t now() const { return os->cycles(); }
    uint32_t panel_messages() const { return os->status() ? os->status()->panel_messages : 0; }

    std::unique_ptr<TestOs> os;
};

TEST_F(ScreenPanel, BootShowsEveryElementInPlace) {
    // The palette as written: the board keeps the upper four bits of each byte.
    const std::array<uint8_t, 21> palette = {0x00, 0x00, 0x00, 0xF0, 0xF0, 0xF0, 0x00, 0xF0, 0x00, 0xF0, 0x00,
                                             0x00, 0x00, 0x00, 0xF0, 0xF0, 0xF0, 0x00, 0x70, 0x70, 0x70};
    const auto& kept = os->board().video.palette;
    EXPECT_TRUE(std::equal(palette.begin(), palette.end(), kept.begin()));

    EXPECT_EQ(text_at(*os, 8, 4, 11), "KWO TEST OS");
    EXPECT_EQ(text_at(*os, 8, 20, 16), "001 TEST 001    ");
    EXPECT_TRUE(lamp(*os, CLOCK_LAMP, GREY));
    EXPECT_TRUE(lamp(*os, TRANSPORT_LAMP, GREY));
    for (unsigned v = 0; v < 4; ++v) EXPECT_TRUE(lamp(*os, voice_lamp(v), GREY)) << "voice " << v;
    for (unsigned k = 0; k < 8; ++k) EXPECT_TRUE(bar(*os, knob_bar(k), 0, YELLOW)) << "knob " << k;
    // The panel's state report: every analog control at 512 of 1023.
    for (unsigned a = 0; a < 4; ++a) EXPECT_TRUE(bar(*os, analog_bar(a), 64, GREEN)) << "analog " << a;
    for (unsigned c = 0; c < 5; ++c) EXPECT_TRUE(bar(*os, controller_bar(c), 0, BLUE)) << "controller " << c;
    for (unsigned i = 0; i < 26; ++i) EXPECT_TRUE(lamp(*os, switch_lamp(i), GREY)) << "switch " << i;
    EXPECT_TRUE(filled(*os, {160, 200, 160, 207}, WHITE));
    EXPECT_TRUE(filled(*os, {0, 200, 159, 207}, BLACK));
    EXPECT_TRUE(filled(*os, {161, 200, 319, 207}, BLACK));

    // Nothing anywhere else.
    std::vector<Rect> drawn = {
        {8, 4, 95, 11}, {8, 20, 135, 27}, CLOCK_LAMP, TRANSPORT_LAMP, {8, 116, 135, 137}};
    for (unsigned v = 0; v < 4; ++v) drawn.push_back(voice_lamp(v));
    for (unsigned i = 0; i < 26; ++i) drawn.push_back(switch_lamp(i));
    drawn.push_back({160, 200, 160, 207});
    unsigned stray = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y)
        for (uint32_t x = 0; x < WIDTH; ++x)
            if (std::none_of(drawn.begin(), drawn.end(), [&](const Rect& r) { return r.holds(x, y); }) &&
                os->pixel(x, y) != BLACK)
                ++stray;
    EXPECT_EQ(stray, 0u);

    // The full state report: 32 analog and 8 switch-bank messages.
    EXPECT_EQ(panel_messages(), 40u);
}

TEST_F(ScreenPanel, KnobsDrawYellowBars) {
    struct Case {
        uint8_t knob, value;
        uint32_t length;
    };
    // In order: a later case on the same knob shortens its bar.
    const Case cases[] = {{0, 1, 1}, {3, 40, 40}, {7, 127, 127}, {5, 255, 127}, {3, 2, 2}, {7, 0, 0}};
    std::array<uint32_t, 8> lengths{};
    uint32_t messages = panel_messages();
    for (const Case& c : cases) {
        SCOPED_TRACE(kwo::strfmt("knob %u value %u", c.knob, c.value));
        os->knob_at(now(), c.knob, c.value);
        settle();
        lengths[c.knob] = c.length;
        for (unsigned k = 0; k < 8; ++k)
            EXPECT_TRUE(bar(*os, knob_bar(k), lengths[k], YELLOW)) << "knob " << k;
        EXPECT_EQ(panel_messages(), ++messages);
    }
}

TEST_F(ScreenPanel, AnalogControlsDrawGreenBarsOfAnEighth) {
    struct Case {
        uint8_t index;
        uint16_t value;
        uint32_t length;
    };
    const Case cases[] = {{0, 1023, 127}, {1, 0, 0}, {2, 7, 0}, {3, 8, 1}, {2, 600, 75}};
    std::array<uint32_t, 4> lengths = {64, 64, 64, 64};
    for (const Case& c : cases) {
        SCOPED_TRACE(kwo::strfmt("analog %u value %u", c.index, c.value));
        os->analog_at(now(), c.index, c.value);
        settle();
        lengths[c.index] = c.length;
        for (unsigned a = 0; a < 4; ++a)
            EXPECT_TRUE(bar(*os, analog_bar(a), lengths[a], GREEN)) << "analog " << a;
    }
    // Controls past the fourth have no bar: the report is counted, nothing drawn.
    const uint32_t messages = panel_messages();
    const uint64_t writes = os->board().video.writes;
    os->analog_at(now(), 4, 1023);
    os->analog_at(now(), 31, 1023);
    settle();
    EXPECT_EQ(panel_messages(), messages + 2);
    EXPECT_EQ(os->board().video.writes, writes);
}

TEST_F(ScreenPanel, SwitchesLightTheirLampsThroughTheSwitchNumbers) {
    // One switch of each bank and both ends of the table; 0 and 1 are the
    // card key and restart, which the core acts on.
    const uint8_t switches[] = {2, 3, 6, 9, 12, 15, 18, 21, 22, 25};
    for (uint8_t s : switches) {
        SCOPED_TRACE(kwo::strfmt("switch %u", s));
        os->switch_at(now(), s, true);
        settle();
        for (unsigned i = 0; i < 26; ++i) EXPECT_TRUE(lamp(*os, switch_lamp(i), i == s ? RED : GREY)) << i;
        os->switch_at(now(), s, false);
        settle();
        EXPECT_TRUE(lamp(*os, switch_lamp(s), GREY));
    }
    // Two held at once; a tap lights its lamp for the 100 ms it holds.
    os->switch_at(now(), 4, true);
    os->tap_at(now(), 20);
    settle();
    EXPECT_TRUE(lamp(*os, switch_lamp(4), RED));
    EXPECT_TRUE(lamp(*os, switch_lamp(20), RED));
    settle(100 * MS);
    EXPECT_TRUE(lamp(*os, switch_lamp(4), RED));
    EXPECT_TRUE(lamp(*os, switch_lamp(20), GREY));
}

TEST_F(ScreenPanel, DialMovesItsMarker) {
    struct Case {
        int8_t steps;
        uint32_t column;
    };
    // The position goes on past the edge while the marker stays there.
    const Case cases[] = {{3, 163}, {-5, 158}, {127, 285}, {30, 310}, {-10, 305}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kwo::strfmt("%d steps", c.steps));
        os->dial_at(now(), c.steps);
        settle(std::abs(c.steps) * machine::panel::DIAL_SPACING + 10 * MS);
        EXPECT_TRUE(filled(*os, {c.column, 200, c.column, 207}, WHITE));
        EXPECT_TRUE(filled(*os, {DIAL_ROWS.x0, 200, c.column - 1, 207}, BLACK));
        EXPECT_TRUE(filled(*os, {c.column + 1, 200, DIAL_ROWS.x1, 207}, BLACK));
    }
}

TEST_F(ScreenPanel, TouchDrawsACrossAndReleaseRestoresWhatLayUnder) {
    struct Case {
        double x, y;
    };
    // The corners (but (319, 239), whose raw reading is a release), the
    // middle, and points over the title, a lamp and a bar.
    const Case cases[] = {{0, 0},  {319, 0},  {0, 239},  {318, 238}, {160, 120}, {100, 50},
                          {20, 7}, {12, 187}, {40, 118}, {283, 10},  {161, 203}};
    for (const Case& c : cases) {
        SCOPED_TRACE(kwo::strfmt("touch at (%g, %g)", c.x, c.y));
        const int x = int(c.x), y = int(c.y);
        const std::vector<uint32_t> before = around(*os, x, y);
        os->touch_at(now(), true, c.x, c.y);
        settle();
        for (int d = -2; d <= 2; ++d) {
            if (x + d >= 0 && x + d < int(WIDTH)) {
                EXPECT_EQ(os->pixel(uint32_t(x + d), uint32_t(y)), WHITE) << d;
            }
            if (y + d >= 0 && y + d < int(HEIGHT)) {
                EXPECT_EQ(os->pixel(uint32_t(x), uint32_t(y + d)), WHITE) << d;
            }
        }
        os->touch_at(now(), false, 0, 0);
        settle();
        EXPECT_EQ(around(*os, x, y), before);
    }
}

TEST_F(ScreenPanel, TouchesAlongBothDiagonalsLandOnTheirPixels) {
    // The panel reports the raw reading nearest each pixel; the OS must turn
    // it back into that very pixel. The cross is all that changes.
    for (uint32_t x = 1; x < WIDTH; x += 9) {
        for (uint32_t y : {x * (HEIGHT - 1) / (WIDTH - 1), (WIDTH - 1 - x) * (HEIGHT - 1) / (WIDTH - 1)}) {
            SCOPED_TRACE(kwo::strfmt("touch at (%u, %u)", x, y));
            const std::vector<uint32_t> before = frame(*os);
            os->touch_at(now(), true, x, y);
            settle();
            const std::vector<uint32_t> after = frame(*os);
            unsigned wrong = 0;
            for (uint32_t py = 0; py < HEIGHT; ++py)
                for (uint32_t px = 0; px < WIDTH; ++px) {
                    const bool cross =
                        (py == y && px + 2 >= x && px <= x + 2) || (px == x && py + 2 >= y && py <= y + 2);
                    const uint32_t at = py * WIDTH + px;
                    wrong += after[at] != (cross ? WHITE : before[at]);
                }
            EXPECT_EQ(wrong, 0u);
            os->touch_at(now(), false, 0, 0);
            settle();
        }
    }
}

TEST_F(ScreenPanel, DraggedTouchMovesTheCross) {
    os->touch_at(now(), true, 200, 60);
    settle();
    os->touch_at(now(), true, 230, 80);
    settle();
    EXPECT_TRUE(filled(*os, {228, 80, 232, 80}, WHITE));
    EXPECT_TRUE(filled(*os, {230, 78, 230, 82}, WHITE));
    EXPECT_TRUE(filled(*os, {190, 50, 210, 70}, BLACK));
    // A touch held still writes nothing, though its reports go on.
    const uint64_t writes = os->board().video.writes;
    const uint32_t messages = panel_messages();
    settle(50 * MS);
    EXPECT_GT(panel_messages(), messages);
    EXPECT_EQ(os->board().video.writes, writes);
}

TEST_F(ScreenPanel, TheCoreDrivesVoicesTransportClockControllersAndThePatchLine) {
    auto midi = [&](std::vector<uint8_t> bytes) {
        os->midi_at(now(), std::move(bytes));
        settle();
    };
    auto voices = [&](std::array<bool, 4> sounding) {
        for (unsigned v = 0; v < 4; ++v)
            EXPECT_TRUE(lamp(*os, voice_lamp(v), sounding[v] ? GREEN : GREY)) << "voice " << v;
    };
    midi({0x90, 0x3C, 0x7F});
    voices({true, false, false, false});
    midi({0x90, 0x40, 0x7F});
    voices({true, true, false, false});
    midi({0x80, 0x3C, 0x00});
    voices({false, true, false, false});
    midi({0x90, 0x40, 0x00});
    voices({false, false, false, false});

    midi({0xFA});
    EXPECT_TRUE(lamp(*os, TRANSPORT_LAMP, GREEN));
    midi({0xFC});
    EXPECT_TRUE(lamp(*os, TRANSPORT_LAMP, GREY));
    midi({0xFB});
    EXPECT_TRUE(lamp(*os, TRANSPORT_LAMP, GREEN));

    midi(kwo_engine::controllers::clock_source_message(true));
    EXPECT_TRUE(lamp(*os, CLOCK_LAMP, BLUE));
    midi(kwo_engine::controllers::clock_source_message(false));
    EXPECT_TRUE(lamp(*os, CLOCK_LAMP, GREY));

    // A controller shows its last value once the set-up assigns its number.
    midi({0xB0, 21, 90});
    EXPECT_TRUE(bar(*os, controller_bar(1), 0, BLUE));
    for (const auto& message : kwo_engine::controllers::setup_messages()) midi(message);
    EXPECT_TRUE(bar(*os, controller_bar(1), 90, BLUE));
    midi({0xB0, 20, 127, 24, 5});
    const uint32_t lengths[] = {127, 90, 0, 0, 5};
    for (unsigned c = 0; c < 5; ++c)
        EXPECT_TRUE(bar(*os, controller_bar(c), lengths[c], BLUE)) << "controller " << c;

    midi({0xB0, 0x00, 0x57, 0xB0, 0x20, 0x01, 0xC0, 0x05});
    EXPECT_EQ(text_at(*os, 8, 20, 16), "134 TEST 134    ");
}

// A box of the card choice: `colour` all round its edge, nothing inside but
// `colour` and white, and `label` in white at its centre.
::testing::AssertionResult card_box(const TestOs& os, Rect box, uint32_t colour, const std::string& label) {
    for (uint32_t x = box.x0; x <= box.x1; ++x)
        for (uint32_t y : {box.y0, box.y1})
            if (os.pixel(x, y) != colour)
                return ::testing::AssertionFailure() << kwo::strfmt("(%u, %u)", x, y);
    if (auto left = filled(os, {box.x0, box.y0, box.x0, box.y1}, colour); !left) return left;
    if (auto right = filled(os, {box.x1, box.y0, box.x1, box.y1}, colour); !right) return right;
    unsigned white = 0, other = 0;
    for (uint32_t y = box.y0; y <= box.y1; ++y)
        for (uint32_t x = box.x0; x <= box.x1; ++x) {
            const uint32_t c = os.pixel(x, y);
            white += c == WHITE;
            other += c != WHITE && c != colour;
        }
    if (white == 0 || other != 0)
        return ::testing::AssertionFailure() << white << " white and " << other << " other pixels in the box";
    // The label, centred: a line of 8-pixel cells.
    const uint32_t x = box.x0 + (box.x1 - box.x0 + 1 - 8 * uint32_t(label.size())) / 2;
    const uint32_t y = box.y0 + (box.y1 - box.y0 + 1 - 8) / 2;
    const std::string shown = text_at(os, x, y, unsigned(label.size()), WHITE, colour);
    if (shown != label) return ::testing::AssertionFailure() << "the label reads \"" << shown << "\"";
    return ::testing::AssertionSuccess();
}

TEST_F(ScreenPanel, CardChoiceComesAndGoesWithoutTraces) {
    // Something under the boxes' left edge: an analog bar reaching x = 134.
    os->analog_at(now(), 0, 1023);
    settle();
    const std::vector<uint32_t> before = frame(*os);
    // The card key shows the choice; another tap takes it away.
    os->tap_at(now(), 0);
    settle(150 * MS);
    EXPECT_TRUE(card_box(*os, MD1_BOX, GREEN, "MD-1"));
    EXPECT_TRUE(card_box(*os, MD2_BOX, BLUE, "MD-2"));
    EXPECT_TRUE(filled(*os, {8, 116, 129, 119}, GREEN));
    save_screen(*os, "CardChoice");
    os->tap_at(now(), 0);
    settle(150 * MS);
    EXPECT_TRUE(frame(*os) == before);
    // So does a touch outside both boxes, once the cross is gone.
    os->tap_at(now(), 0);
    settle(150 * MS);
    os->touch_at(now(), true, 200, 135);
    settle();
    os->touch_at(now(), false, 0, 0);
    settle();
    EXPECT_TRUE(frame(*os) == before);
}

TEST_F(ScreenPanel, CardPagesAndTheRestartPage) {
    struct Case {
        Rect box;
        const char* title;
    };
    const Case cases[] = {{MD1_BOX, "MD-1 TEST CARD"}, {MD2_BOX, "MD-2 TEST CARD"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        if (&c != cases) boot();
        os->tap_at(now(), 0);
        settle(150 * MS);
        os->touch_at(now(), true, (c.box.x0 + c.box.x1) / 2.0, (c.box.y0 + c.box.y1) / 2.0);
        settle();
        os->touch_at(now(), false, 0, 0);
        settle();
        EXPECT_EQ(text_at(*os, 8, 4, 14), c.title);
        // A program change shows its number; nothing else is on the page.
        os->midi_at(now(), {0xC0, 0x05});
        settle();
        EXPECT_EQ(text_at(*os, 8, 20, 3), "006");
        EXPECT_TRUE(filled(*os, {120, 0, 319, 239}, BLACK));
        EXPECT_TRUE(filled(*os, {0, 28, 119, 239}, BLACK));
        // Panel input changes nothing on a card page, but is kept for the main page.
        const uint64_t writes = os->board().video.writes;
        os->knob_at(now(), 2, 50);
        os->switch_at(now(), 7, true);
        settle();
        EXPECT_EQ(os->board().video.writes, writes);
        save_screen(*os, c.title[3] == '1' ? "CardPageMD1" : "CardPageMD2");

        // The restart key: the restart page, then the main page again.
        os->tap_at(now(), 1);
        settle(150 * MS);
        EXPECT_EQ(text_at(*os, 8, 4, 7), "RESTART");
        EXPECT_TRUE(filled(*os, {64, 0, 319, 239}, BLACK));
        EXPECT_TRUE(filled(*os, {0, 12, 63, 239}, BLACK));
        save_screen(*os, "RestartPage");
        settle(CYCLES_PER_SECOND);
        EXPECT_EQ(text_at(*os, 8, 4, 11), "KWO TEST OS");
        EXPECT_TRUE(bar(*os, knob_bar(2), 50, YELLOW));
        EXPECT_TRUE(lamp(*os, switch_lamp(7), RED));
        EXPECT_TRUE(lamp(*os, switch_lamp(6), GREY));
    }
}

TEST_F(ScreenPanel, RawPanelBytesAreAssembledIntoMessages) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t messages;
        std::array<uint32_t, 2> knobs;  // bar lengths of knobs 0 and 1 afterwards
    };
    const Case cases[] = {
        {"data bytes before a command are dropped", {0x05, 0x7F, 0xC0, 0x00, 0x20, 0x00}, 1, {32, 0}},
        {"a command byte restarts the message", {0xC0, 0x00, 0xC0, 0x01, 0x10, 0x00}, 1, {32, 16}},
        {"a message in two parts", {0xC0, 0x01}, 0, {32, 16}},
        {"... and its rest", {0x30, 0x00}, 1, {32, 48}},
        {"an unknown command is counted only", {0xA5, 0x01, 0x7F, 0x00}, 1, {32, 48}},
        {"a knob past the eighth", {0xC0, 0x08, 0x7F, 0x00}, 1, {32, 48}},
        {"a switch number off the table", {0x91, 0x07, 0x07, 0x00}, 1, {32, 48}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t messages = panel_messages();
        os->at(now(), [bytes = c.bytes](machine::Machine& m) { m.board.sh7750.serial_rx_push(2, bytes); });
        settle();
        EXPECT_EQ(panel_messages(), messages + c.messages);
        EXPECT_TRUE(bar(*os, knob_bar(0), c.knobs[0], YELLOW));
        EXPECT_TRUE(bar(*os, knob_bar(1), c.knobs[1], YELLOW));
        for (unsigned i = 0; i < 26; ++i) EXPECT_TRUE(lamp(*os, switch_lamp(i), GREY)) << "switch " << i;
    }
}

TEST_F(ScreenPanel, HeldSwitchesOfTheStateReportLightTheirLamps) {
    // Bank 2 bit 1 is switch number 0x11, switch 7; bank 7 bit 6 is 0x3E, switch 25;
    // bank 7 bit 7 (0x3F) has no switch.
    boot("nq", [](TestOs& t) {
        t.board().panel.banks[2] = 0x02;
        t.board().panel.banks[7] = 0xC0;
    });
    for (unsigned i = 0; i < 26; ++i)
        EXPECT_TRUE(lamp(*os, switch_lamp(i), i == 7 || i == 25 ? RED : GREY)) << "switch " << i;
}

TEST_F(ScreenPanel, TheBaseModelDrawsNothingButCountsPanelMessages) {
    if (!have_package("base")) GTEST_SKIP() << "the base package was not built";
    boot("base");
    os->knob_at(now(), 0, 100);
    os->tap_at(now(), 0);
    os->dial_at(now(), 2);
    os->touch_at(now(), true, 160, 135);
    settle(150 * MS);
    EXPECT_EQ(os->board().video.writes, 0u);
    // The state report, the knob, the tap's press and release, two dial steps
    // and at least one pair of touch reports.
    EXPECT_GE(panel_messages(), 40u + 1 + 2 + 2 + 2);
}

}  // namespace
}  // namespace testos
