#pragma once
// The editor's GUI-toolkit layer over Dear ImGui: one context per editor
// window, a painter in points, interaction areas in which a later area lies
// in front of earlier ones, the frame's input with a smoothed scroll delta,
// per-widget temporary storage, fonts by family, textures and timed repaint
// requests.
//
// ImGui's current context is one pointer for the whole process, and two
// editor windows run on two threads: every use of ImGui (a context made or
// dropped, a frame from its start through its draw data, an atlas build)
// happens under the process-wide frame lock, with the holder's context made
// current after locking.
//
// Points are the layout unit. The window's zoom maps them to logical pixels
// and the native scale those to physical pixels; pixels per point is their
// product (ImGui's framebuffer scale; its display size is the physical size
// divided by it).
//
// Headless contexts (tests, tools) build their fonts but have no GL: textures
// go to a recording store, input is scripted and the clock is injected. The
// painter always records what a frame drew.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "plugin/ui/clock.h"

struct ImGuiContext;
struct ImFont;

namespace kwo_plugin::ui {

struct Vec2 {
    float x = 0, y = 0;
    bool operator==(const Vec2&) const = default;
};
inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }

struct Rect {
    Vec2 min, max;
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    Vec2 center() const { return {(min.x + max.x) / 2, (min.y + max.y) / 2}; }
    bool contains(Vec2 p) const { return p.x >= min.x && p.x < max.x && p.y >= min.y && p.y < max.y; }
    static Rect from_size(Vec2 at, Vec2 size) { return {at, at + size}; }
    bool operator==(const Rect&) const = default;
};

// Straight (not premultiplied) RGBA.
struct Color {
    uint8_t r = 0, g = 0, b = 0, a = 255;
    static constexpr Color hex(uint32_t rgb, uint8_t alpha = 255) {
        return {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), alpha};
    }
    bool operator==(const Color&) const = default;
};

// A font family: the toolkit's proportional or monospace default, or a
// family registered under a name.
struct Family {
    enum Kind : uint8_t { Proportional, Monospace, Named };
    Kind kind = Proportional;
    std::string name;  // for Named
    static Family named(std::string name) { return {Named, std::move(name)}; }
    bool operator==(const Family&) const = default;
};

struct FontId {
    float size = 13;
    Family family;
    bool operator==(const FontId&) const = default;
};

// Where a text's anchor point lies in its box: 0 left/top, 0.5 centre,
// 1 right/bottom.
struct Align {
    float x = 0, y = 0;
    static constexpr Align left_top() { return {0, 0}; }
    static constexpr Align center_top() { return {0.5f, 0}; }
    static constexpr Align center() { return {0.5f, 0.5f}; }
    static constexpr Align left_center() { return {0, 0.5f}; }
    static constexpr Align right_top() { return {1, 0}; }
};

struct Sense {
    bool click = false;
    bool drag = false;
    static constexpr Sense hover() { return {}; }
    static constexpr Sense clicks() { return {true, false}; }
    static constexpr Sense drags() { return {false, true}; }
    static constexpr Sense click_and_drag() { return {true, true}; }
};

using Id = uint64_t;
// The id of `name` inside `parent`.
Id combine(Id parent, std::string_view name);
inline constexpr Id ROOT_ID = 0xCBF29CE484222325ull;

struct Response {
    Id id = 0;
    Rect rect;
    bool hovered = false;
    bool pressed_on = false;
    bool clicked = false;
    bool double_clicked = false;
    bool drag_started = false;
    bool dragged = false;
    bool drag_stopped = false;
    Vec2 drag_delta;
    std::optional<Vec2> pointer;
};

struct TextureOptions {
    bool nearest = true;  // nearest-neighbour magnification and minification
    bool clamp = true;    // clamp to edge
    bool mipmaps = false;
    bool operator==(const TextureOptions&) const = default;
};

struct Image {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // straight RGBA, row by row from the top
    bool operator==(const Image&) const = default;
};

struct TextureHandle {
    uint64_t id = 0;
    bool operator==(const TextureHandle&) const = default;
};

// Where a context's textures live.
class TextureStore {
  public:
    virtual ~TextureStore() = default;
    virtual TextureHandle create(std::string name, const Image& image, TextureOptions options) = 0;
    virtual void update(TextureHandle texture, const Image& image, TextureOptions options) = 0;
};

// The headless store: keeps every texture's last contents and counts uploads.
class RecordingTextures : public TextureStore {
  public:
    struct Entry {
        std::string name;
        Image image;
        TextureOptions options;
        uint64_t uploads = 0;
    };
    TextureHandle create(std::string name, const Image& image, TextureOptions options) override;
    void update(TextureHandle texture, const Image& image, TextureOptions options) override;
    const Entry* find(TextureHandle texture) const;
    const Entry* find(std::string_view name) const;
    uint64_t total_uploads() const { return total_uploads_; }

  private:
    std::map<uint64_t, Entry> entries_;
    uint64_t next_ = 1;
    uint64_t total_uploads_ = 0;
};

// What the painter drew, in points.
struct Shape {
    enum Kind : uint8_t {
        Text,
        RectFilled,
        RectStroke,
        Circle,
        CircleFilled,
        Line,
        Path,
        Texture,
        ConvexFilled
    };
    Kind kind = Text;
    Rect rect;                 // text box, rectangle, circle bounds, texture rectangle
    std::vector<Vec2> points;  // line and path points
    Color color;
    float width = 0;                 // stroke width
    float radius = 0;                // circles; rectangles' corner radius (the largest)
    std::array<float, 4> corners{};  // rectangles: top-left, top-right, bottom-right, bottom-left
    bool closed = false;
    std::string text;
    FontId font;
    TextureHandle texture;
    Vec2 uv0, uv1;
};

// The pointer's shape a frame asks for.
enum class CursorIcon : uint8_t { Default, ResizeNwSe, Text };

// Per-widget temporary values.
using TempValue = std::variant<float, std::pair<float, double>, TextureHandle, bool>;

// The focused text editor's clipboard commands (Control with A, C, X, V).
enum class EditCommand : uint8_t { SelectAll, Copy, Cut, Paste };

// One frame's raw input, as the window (or a script) gives it.
struct RawInput {
    Vec2 physical_size{640, 480};
    float pixels_per_point = 1;
    // The window's physical pixels per logical pixel (pixels per point is
    // this times the zoom); 0 when the window reports none.
    float native_scale = 1;
    std::optional<Vec2> pointer;  // in points
    // Button changes in order (button 0 primary, 1 secondary, 2 middle).
    struct Button {
        uint8_t button = 0;
        bool down = false;
        // Where the pointer was at the change (points) and when the change
        // happened (seconds on the window system's clock), when the window
        // tells.
        std::optional<Vec2> at = std::nullopt;
        std::optional<double> seconds = std::nullopt;
    };
    std::vector<Button> buttons;
    bool shift = false;
    float wheel_notches_y = 0;  // positive up; smoothed into points
    float wheel_notches_x = 0;
    // Sets the frame's smoothed scroll delta directly (scripts and tests).
    std::optional<Vec2> scroll_direct;
    std::string typed;  // text typed this frame
    uint32_t backspaces = 0;
    bool enter = false;
    // Clipboard commands in order; a paste inserts its `text` (what the
    // window took from the clipboard).
    struct Edit {
        EditCommand command = EditCommand::Copy;
        std::string text;
    };
    std::vector<Edit> edits;
};

// The frame's input as widgets see it.
struct Input {
    std::optional<Vec2> pointer;
    std::array<bool, 3> down{};
    bool any_down() const { return down[0] || down[1] || down[2]; }
    bool pressed = false;   // the primary button went down this frame
    bool released = false;  // and up
    bool shift = false;
    double time = 0;  // seconds on the editor's clock
    float pixels_per_point = 1;
    float native_scale = 1;
    Vec2 scroll;       // smoothed, points, positive up; consume by setting to 0
    Vec2 screen_size;  // points
};

inline constexpr float NOTCH_POINTS = 50;
inline constexpr float NOTCH_SECONDS = 0.1f;
inline constexpr float DRAG_THRESHOLD = 6;
inline constexpr double DOUBLE_CLICK_SECONDS = 0.30;
inline constexpr float DOUBLE_CLICK_DISTANCE = 6;

class Ui;

class Context {
  public:
    // A headless context: fonts built, textures recorded, no GL.
    static std::unique_ptr<Context> headless(std::shared_ptr<const Clock> clock);
    // A context whose textures live in `textures` (a window's GL context).
    static std::unique_ptr<Context> create(std::shared_ptr<const Clock> clock,
                                           std::unique_ptr<TextureStore> textures);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Registers font data under a family name (the data outlives the context).
    void add_font(std::string family, std::span<const uint8_t> data);
    // Families as registered, in order.
    std::vector<std::string> families() const;
    bool knows(const Family& family) const;

    // One frame: input, then `body`, then the frame's draw data.
    void run_frame(const RawInput& input, const std::function<void(Ui&)>& body);
    // Runs `body` with this context current, under the frame lock.
    void with_lock(const std::function<void()>& body);

    TextureStore& textures() { return *textures_; }
    // Null unless headless.
    RecordingTextures* recording() { return recording_; }
    const std::vector<Shape>& shapes() const { return shapes_; }
    // The tooltips the last frame showed, in order.
    const std::vector<std::string>& tooltips() const { return tooltips_; }
    // The pointer shape the last frame asked for.
    CursorIcon cursor() const { return cursor_; }
    // The interaction areas the last frame added, in order, each clipped as
    // the frame clipped it (tests find widgets by their ids).
    std::vector<std::pair<Id, Rect>> areas() const {
        std::vector<std::pair<Id, Rect>> out;
        for (const Area& a : areas_) out.emplace_back(a.id, a.rect);
        return out;
    }
    // The shortest repaint delay the last frame asked for.
    std::optional<Instant> repaint_after() const { return repaint_after_; }
    // Font sizes baked, as (family name, pixels rasterised).
    std::vector<std::pair<std::string, float>> baked() const;
    // Whether a baked font of `family` has a glyph for `codepoint`.
    bool has_glyph(const Family& family, char32_t codepoint);
    const std::shared_ptr<const Clock>& clock() const { return clock_; }
    uint64_t frame_count() const { return frames_; }
    // The text a copy or cut put on the clipboard since the last call.
    std::optional<std::string> take_copied() { return std::exchange(copied_, std::nullopt); }

    ImGuiContext* imgui() { return imgui_; }

  private:
    friend class Ui;
    Context(std::shared_ptr<const Clock> clock, std::unique_ptr<TextureStore> textures);

    struct Area {
        Id id;
        Rect rect;
        Sense sense;
    };
    struct FontKey {
        std::string family;
        float size;  // points
        float ppp;
        auto operator<=>(const FontKey&) const = default;
    };

    std::string family_name(const Family& family) const;
    ImFont* font_for(const FontId& font, float& scale_to_size);
    void rebuild_atlas_if_needed();
    void update_input(const RawInput& raw);
    void resolve_interaction();

    std::shared_ptr<const Clock> clock_;
    std::unique_ptr<TextureStore> textures_;
    RecordingTextures* recording_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    std::vector<std::pair<std::string, std::span<const uint8_t>>> fonts_;
    std::map<FontKey, ImFont*> baked_;
    std::vector<FontKey> wanted_;
    TextureHandle atlas_texture_;
    bool atlas_built_ = false;

    // Input and interaction.
    Input input_;
    // Button changes not yet delivered, one a frame.
    std::deque<RawInput::Button> buttons_;
    // Backspace and Enter presses not yet delivered: one press a frame, each
    // released in the frame after it.
    uint32_t backspaces_ = 0, enters_ = 0;
    bool backspace_down_ = false, enter_down_ = false;
    // Clipboard commands not yet delivered: each in a frame of its own with
    // Control down (typed text, Backspace and Enter wait for the next), its
    // key released in the frame after it.
    std::deque<RawInput::Edit> edits_;
    std::optional<EditCommand> edit_down_;
    std::string typed_;
    std::string paste_;                  // what the toolkit's paste takes
    std::optional<std::string> copied_;  // what its copy gave
    float scroll_pending_y_ = 0, scroll_pending_x_ = 0;
    double scroll_last_ = 0;
    double last_time_ = 0;
    std::vector<Area> areas_, previous_areas_;
    std::optional<Id> hovered_;
    std::optional<Id> active_;
    Vec2 press_at_;
    std::optional<Vec2> previous_pointer_;
    bool dragging_ = false;
    bool drag_started_ = false;
    std::optional<Id> released_on_;
    bool released_dragging_ = false;
    std::optional<Id> clicked_, double_clicked_;
    // When the last release happened: the window system's time of it, or
    // the frame's when the window gives none; a double click is judged on
    // these.
    double release_time_ = 0;
    std::optional<std::tuple<Id, double, Vec2>> last_click_;

    std::map<Id, TempValue> temp_;
    std::vector<Shape> shapes_;
    std::vector<std::string> tooltips_;
    std::optional<Instant> repaint_after_;
    CursorIcon cursor_ = CursorIcon::Default;
    uint64_t frames_ = 0;
};

// The drawing code's handle on the current frame.
class Ui {
  public:
    Context& context() { return ctx_; }
    Input& input() { return ctx_.input_; }
    const Input& input() const { return ctx_.input_; }

    // Ids: `name` inside the enclosing id.
    Id id(std::string_view name) const { return combine(ids_.back(), name); }
    void push_id(std::string_view name) { ids_.push_back(id(name)); }
    void pop_id() { ids_.pop_back(); }

    // Adds an interaction area; areas added later lie in front.
    Response interact(const Rect& rect, Id id, Sense sense);
    // The area the primary button went down on, while it is held.
    std::optional<Id> pressed_area() const { return ctx_.input_.down[0] ? ctx_.active_ : std::nullopt; }

    // Painter (points).
    // Draws `text` with its box anchored at `at`; returns the box.
    Rect text(Vec2 at, Align align, std::string_view text, const FontId& font, Color color);
    Vec2 text_size(std::string_view text, const FontId& font);
    void rect_filled(const Rect& rect, Color color, std::array<float, 4> corners = {});
    void rect_stroke(const Rect& rect, Color color, float width, std::array<float, 4> corners = {});
    void circle_filled(Vec2 center, float radius, Color color);
    void circle_stroke(Vec2 center, float radius, Color color, float width);
    void line(Vec2 a, Vec2 b, Color color, float width);
    void path(std::span<const Vec2> points, bool closed, Color color, float width);
    // A filled convex polygon, no outline.
    void convex_filled(std::span<const Vec2> points, Color color);
    void texture(TextureHandle texture, const Rect& rect, Vec2 uv0 = {0, 0}, Vec2 uv1 = {1, 1},
                 Color tint = Color::hex(0xFFFFFF));
    // A single-line text editor over `rect` editing `text` (typed text,
    // Backspace and Enter); `focus` gives it the keyboard. It draws no
    // frame of its own (the caller's box lies behind it) and its text in
    // `color`. Returns true in the frame Enter is pressed in it.
    bool text_edit(const Rect& rect, Id id, std::string& text, const FontId& font, bool focus = false,
                   Color color = Color::hex(0xEDEDED));
    // Later shapes, and interaction areas, are clipped to `rect` until the
    // matching pop.
    void push_clip(const Rect& rect);
    void pop_clip();

    void set_cursor(CursorIcon cursor) { ctx_.cursor_ = cursor; }
    // Shows `text` in a tooltip at the pointer this frame.
    void tooltip(std::string_view text);

    // Layout: widgets placed one below the other in a region, from its top
    // (the whole screen unless a LayoutScope gives one).
    float available_width() const { return layout_.back().region.max.x - layout_.back().region.min.x; }
    // The next `size` at the region's left edge below what is placed; the
    // cursor moves down by its height.
    Rect allocate(Vec2 size);
    void add_space(float points) { layout_.back().y += points; }
    // Where the next allocation goes.
    Vec2 cursor() const { return {layout_.back().region.min.x, layout_.back().y}; }
    void push_layout(const Rect& region) { layout_.push_back({region, region.min.y}); }
    void pop_layout() { layout_.pop_back(); }

    // Asks for another frame after `delay` at the latest.
    void request_repaint_after(Instant delay);

    std::optional<TempValue> temp(Id id) const;
    void set_temp(Id id, TempValue value);
    void drop_temp(Id id);

  private:
    friend class Context;
    explicit Ui(Context& ctx)
        : ctx_(ctx), ids_{ROOT_ID}, layout_{{Rect{{0, 0}, ctx.input_.screen_size}, 0}} {}
    void record(Shape shape) { ctx_.shapes_.push_back(std::move(shape)); }
    struct Layout {
        Rect region;
        float y;
    };
    Context& ctx_;
    std::vector<Id> ids_;
    std::vector<Layout> layout_;
    std::vector<Rect> clips_;
};

// Scope guards that pair every push with its pop.
class IdScope {
  public:
    IdScope(Ui& ui, std::string_view name) : ui_(ui) { ui_.push_id(name); }
    ~IdScope() { ui_.pop_id(); }
    IdScope(const IdScope&) = delete;
    IdScope& operator=(const IdScope&) = delete;

  private:
    Ui& ui_;
};
class LayoutScope {
  public:
    LayoutScope(Ui& ui, const Rect& region) : ui_(ui) { ui_.push_layout(region); }
    ~LayoutScope() { ui_.pop_layout(); }
    LayoutScope(const LayoutScope&) = delete;
    LayoutScope& operator=(const LayoutScope&) = delete;

  private:
    Ui& ui_;
};
class ClipScope {
  public:
    ClipScope(Ui& ui, const Rect& rect) : ui_(ui) { ui_.push_clip(rect); }
    ~ClipScope() { ui_.pop_clip(); }
    ClipScope(const ClipScope&) = delete;
    ClipScope& operator=(const ClipScope&) = delete;

  private:
    Ui& ui_;
};

// The glyph ranges every font is baked with (ImGui's zero-terminated pairs).
std::span<const uint16_t> glyph_ranges();

}  // namespace kwo_plugin::ui
