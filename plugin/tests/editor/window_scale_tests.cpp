// The zoom that follows the window's size, and the resize grip in the
// corner of the central area: what it asks the host for, its cursor and its
// strokes.
#include <gtest/gtest.h>

#include "plugin/editor/window_scale.h"
#include "plugin/tests/editor/editor_fixture.h"

namespace editor_test {
namespace {

namespace ws = kwo_plugin::window_scale;

TEST(Zoom, FollowsTheWindowSize) {
    struct Case {
        uint32_t w, h;
        bool panel;
        float zoom;
    };
    // clang-format off
    const Case cases[] = {
        {800, 600, false, 1.25f},
        {1280, 960, false, 2.0f},
        {640, 480, false, 1.0f},
        {1040, 381, true, float((1040.0f / 1560 + 381.0f / 572) * 0.5)},  // 0.66638, not 2/3
        {2000, 600, false, 1.25f},    // axes apart: the content fits inside
        {600, 2000, false, 0.9375f},
        {0, 0, false, 0.1f},
        {0, 600, false, 0.1f},
        {3000, 2250, false, 4.6875f},  // above 2.505 nothing clamps
        {320, 240, false, 0.5f},      // below 0.595 no 0.6 floor
        {382, 287, false, 0.6f},      // mean 0.597
        {1602, 1201, false, 2.5f},    // mean 2.503
        {1604, 1203, false, 1604.0f / 640},  // mean 2.5065: past the clamp's range
        {3900, 1430, true, 2.5f},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_FLOAT_EQ(ws::zoom_for(c.w, c.h, c.panel), c.zoom) << c.w << "x" << c.h;
    EXPECT_NEAR(ws::zoom_for(1040, 381, true), 0.66638f, 0.00001f);
}

TEST(Zoom, WritesOnlyWhenItMovesMoreThanAHairsbreadth) {
    kwo_plugin::framework::EditorState record;
    record.set_size(800, 600);
    float zoom = 1;
    EXPECT_TRUE(ws::apply_zoom(zoom, record, false));
    EXPECT_EQ(zoom, 1.25f);
    zoom = 1.25005f;
    EXPECT_FALSE(ws::apply_zoom(zoom, record, false));
    EXPECT_EQ(zoom, 1.25005f);
    EXPECT_TRUE(ws::apply_zoom(zoom, record, true));  // the panel's base
    EXPECT_EQ(zoom, 800.0f / 1560);                   // axes apart: the smaller ratio
}

TEST(Zoom, GripSizesHaveTheBaseAspect) {
    EXPECT_EQ(ws::default_size(false), (std::pair<uint32_t, uint32_t>{800, 600}));
    EXPECT_EQ(ws::default_size(true), (std::pair<uint32_t, uint32_t>{1040, 381}));
    EXPECT_EQ(ws::size_at(0.6, false), (std::pair<uint32_t, uint32_t>{384, 288}));
    EXPECT_EQ(ws::size_at(2.5, true), (std::pair<uint32_t, uint32_t>{3900, 1430}));
    EXPECT_EQ(ws::size_at(-1, false), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(ws::size_at(1e12, false), (std::pair<uint32_t, uint32_t>{UINT32_MAX, UINT32_MAX}));
}

TEST(Zoom, HostSizesFitTheAspectWithinTheGivenOne) {
    struct Case {
        uint32_t w, h;
        bool panel;
        double scale;
        std::pair<uint32_t, uint32_t> fit;
    };
    // clang-format off
    const Case cases[] = {
        {800, 600, false, 1, {800, 600}},
        {2000, 600, false, 1, {800, 600}},     // the narrower axis decides
        {801, 2000, false, 1, {801, 600}},     // 600.75 floored
        {100, 100, false, 1, {384, 288}},      // not below 0.6 × the base
        {9000, 9000, false, 1, {1600, 1200}},  // nor above 2.5 ×
        {9000, 9000, false, 2, {3200, 2400}},  // physical pixels at the scale
        {2000, 2000, true, 1, {2000, 733}},
        {800, 600, false, 0, {800, 600}},      // no usable scale: 1
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(ws::fit_size(c.w, c.h, c.panel, c.scale), c.fit) << c.w << "x" << c.h << " at " << c.scale;
}

// Frames of the whole editor at the record's size, the zoom its own.
class GripTest : public EditorTest {
  protected:
    void SetUp() override {
        params->editor_state.set_size(800, 600);
        make();
    }
    // One frame with the pointer at `at` (points) and the given button
    // changes, at native scale `native`.
    void at(ui::Vec2 p, std::vector<ui::RawInput::Button> buttons = {}, float native = 1) {
        const auto [w, h] = params->editor_state.size();
        const float zoom = ws::zoom_for(w, h, state->skin == editor::SkinMode::Lcd);
        ui::RawInput in;
        in.native_scale = native;
        const float n = native > 0 ? native : 1;
        in.pixels_per_point = zoom * n;
        in.physical_size = {float(w) * n, float(h) * n};
        in.pointer = p;
        in.buttons = std::move(buttons);
        frame(in);
    }
    // Each gesture starts with a frame that only hovers: a press lands on
    // the areas of the frame before it.
    void double_click(ui::Vec2 p) {
        at(p);
        at(p, {{0, true}});
        at(p, {{0, false}});
        at(p, {{0, true}});
        at(p, {{0, false}});
    }
    void drag(ui::Vec2 from, ui::Vec2 to, float native = 1) {
        at(from, {}, native);
        at(from, {{0, true}}, native);
        at({(from.x + to.x) / 2, (from.y + to.y) / 2}, {}, native);
        at(to, {}, native);
    }
    std::vector<ui::Shape> strokes() {
        std::vector<ui::Shape> out;
        for (const ui::Shape& s : ctx->shapes())
            if (s.kind == ui::Shape::Line) out.push_back(s);
        return out;
    }
    std::optional<std::pair<uint32_t, uint32_t>> request() { return params->editor_state.take_request(); }
    // The grip's corner at 800 × 600: the canvas is 640 × 480 points.
    static constexpr ui::Vec2 GRIP{632, 472};
};

TEST_F(GripTest, StrokesAndCursorFollowTheHover) {
    at({100, 100});
    std::vector<ui::Shape> lines = strokes();
    ASSERT_GE(lines.size(), 3u);
    lines.erase(lines.begin(), lines.end() - 3);  // drawn last
    const std::vector<ui::Vec2> expected = {{633, 477}, {637, 473}, {629, 477},
                                            {637, 469}, {625, 477}, {637, 465}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i].points, (std::vector<ui::Vec2>{expected[2 * i], expected[2 * i + 1]})) << i;
        EXPECT_EQ(lines[i].color, (ui::Color{255, 255, 255, 70}));
        EXPECT_EQ(lines[i].width, 1);
    }
    EXPECT_EQ(ctx->cursor(), ui::CursorIcon::Default);
    at(GRIP);
    at(GRIP);
    EXPECT_EQ(strokes().back().color, (ui::Color{255, 255, 255, 150}));
    EXPECT_EQ(ctx->cursor(), ui::CursorIcon::ResizeNwSe);
    EXPECT_FALSE(request());
}

TEST_F(GripTest, DoubleClickAsksForTheSkinsDefaultSizeUnlessItIsThere) {
    params->editor_state.set_size(640, 480);
    double_click({624, 472});
    EXPECT_EQ(request(), (std::pair<uint32_t, uint32_t>{800, 600}));
    params->editor_state.set_size(800, 600);
    double_click(GRIP);
    EXPECT_FALSE(request());

    state->skin = editor::SkinMode::Lcd;
    params->editor_state.set_size(1040, 381);
    const ui::Vec2 corner{1040 / ws::zoom_for(1040, 381, true) - 4, 381 / ws::zoom_for(1040, 381, true) - 4};
    double_click(corner);
    EXPECT_FALSE(request()) << "the window has that size";
    params->editor_state.set_size(1560, 572);
    double_click({1556, 568});
    EXPECT_EQ(request(), (std::pair<uint32_t, uint32_t>{1040, 381}));
}

TEST_F(GripTest, DraggingFollowsTheMeanOfBothAxesWithinItsLimits) {
    struct Case {
        ui::Vec2 to;  // points at zoom 1.25
        float native;
        std::pair<uint32_t, uint32_t> size;
    };
    // clang-format off
    const Case cases[] = {
        {{512, 384}, 1, {640, 480}},      // logical (640, 480): zoom 1
        {{512, 384}, 2, {640, 480}},      // the native scale does not change logical pixels
        {{512, 384}, 0, {640, 480}},      // no native scale: divisor 1
        {{600, 384}, 1, {695, 521}},      // mean of 1.171875 and 1
        {{5, 5}, 1, {384, 288}},          // stops at 0.6 × base
        {{5000, 5000}, 1, {1600, 1200}},  // and at 2.5 × base
    };
    // clang-format on
    for (const Case& c : cases) {
        params->editor_state.set_size(800, 600);
        drag(GRIP, c.to, c.native);
        EXPECT_EQ(request(), c.size) << c.to.x << "," << c.to.y << " native " << c.native;
        at(c.to, {{0, false}}, c.native);
        clock->advance(std::chrono::seconds(1));
    }
}

TEST_F(GripTest, PanelDragStopsAtTwoAndAHalfTimesItsBase) {
    state->skin = editor::SkinMode::Lcd;
    params->editor_state.set_size(1040, 381);
    const float z = ws::zoom_for(1040, 381, true);
    drag({1040 / z - 4, 381 / z - 4}, {20000, 20000});
    EXPECT_EQ(request(), (std::pair<uint32_t, uint32_t>{3900, 1430}));
}

}  // namespace
}  // namespace editor_test
