/*
 * Runs an immediate-mode interface on ImGui, one frame at a time. Context::run_frame takes the
 * process-wide lock, turns raw window input into frame input, rebuilds the font atlas if sizes
 * were asked for, decides hover, click and drag, and then gives the body a Ui to draw with.
 * Drawing calls go to ImGui's background draw list and also leave a Shape record. Two things lag a
 * frame behind: pointer hits are tested against the areas the previous frame registered, and a
 * font size first used in one frame is baked at the start of the next.
 */
#include "plugin/ui.h"

#include <imgui/imgui.h>
#include <imgui/imgui_freetype.h>
#include <imgui/imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "kwo/fatal.h"
#include "kwo/strfmt.h"

namespace kwo_plugin::ui {

namespace {

// ImGui's current context is process-wide; every use of ImGui holds this.
std::mutex FRAME_LOCK;

// clang-format off
constexpr ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin, Latin-1 Supplement
    0x0100, 0x017F,  // Latin Extended-A
    0x0391, 0x03C9,  // Greek letters (π, θ, Σ)
    0x2000, 0x206F,  // General Punctuation
    0x2190, 0x21FF,  // Arrows
    0x2200, 0x22FF,  // mathematical operators (−, √, ≠, ≤, ≥)
    0x25A0, 0x25FF,  // geometric shapes (triangles, squares, circles)
    0xFFFD, 0xFFFD,  // replacement character
    0,
};
// clang-format on

ImU32 im_color(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }
ImVec2 im(Vec2 v) { return {v.x, v.y}; }

// Sets `ctx` current for the scope, and none afterwards.
struct Current {
    explicit Current(ImGuiContext* ctx) { ImGui::SetCurrentContext(ctx); }
    ~Current() { ImGui::SetCurrentContext(nullptr); }
};

// Fonts are rasterised at their size in pixels, but at most four times their
// size in points.
float raster_pixels(float size, float ppp) { return std::min(size * ppp, 4 * size); }

float distance(Vec2 a, Vec2 b) { return std::hypot(a.x - b.x, a.y - b.y); }

// ImGui takes one radius per rectangle, so the largest of the four is used and the corners above
// zero are flagged. The array runs clockwise from the top left: {4, 0, 0, 4} gives radius 4 with
// both left corners round.
ImDrawFlags corner_flags(const std::array<float, 4>& c, float& radius) {
    radius = std::max({c[0], c[1], c[2], c[3]});
    // ImGui reads flags of 0 as all corners round, so square corners have to be asked for by name.
    if (radius <= 0) return ImDrawFlags_RoundCornersNone;
    ImDrawFlags f = 0;
    if (c[0] > 0) f |= ImDrawFlags_RoundCornersTopLeft;
    if (c[1] > 0) f |= ImDrawFlags_RoundCornersTopRight;
    if (c[2] > 0) f |= ImDrawFlags_RoundCornersBottomRight;
    if (c[3] > 0) f |= ImDrawFlags_RoundCornersBottomLeft;
    return f;
}

}  // namespace

// The span holds first and last code points in pairs and includes the closing 0 that ImGui needs
// to find the end.
std::span<const uint16_t> glyph_ranges() {
    // The cast below is valid only while ImGui is built with 16-bit characters; a 32-bit build
    // stops here.
    static_assert(sizeof(ImWchar) == sizeof(uint16_t));
    return {reinterpret_cast<const uint16_t*>(GLYPH_RANGES), std::size(GLYPH_RANGES)};
}

// The parent seeds the hash, so the same name under two parents gives different ids. An empty name
// still yields an id other than the parent's, because the seed is mixed first.
Id combine(Id parent, std::string_view name) {
    uint64_t h = parent ^ 0x9E3779B97F4A7C15ull;
    // Unsigned, so that a UTF-8 byte of 0x80 or more changes the low eight bits only and isn't
    // sign-extended over the whole hash.
    for (unsigned char c : name) {
        h ^= c;
        h *= 0x100000001B3ull;
    }
    return h;
}

// ---- textures ----

TextureHandle RecordingTextures::create(std::string name, const Image& image, TextureOptions options) {
    // The name is no key: creating twice under one name makes two entries with their own ids.
    const TextureHandle t{next_++};
    entries_[t.id] = Entry{std::move(name), image, options, 1};
    ++total_uploads_;
    return t;
}

// Replaces the image and options but keeps the name and the handle, so whoever holds the handle
// sees the new content.
void RecordingTextures::update(TextureHandle texture, const Image& image, TextureOptions options) {
    auto it = entries_.find(texture.id);
    if (it == entries_.end()) kwo::fatal("a texture was updated that was never created");
    it->second.image = image;
    it->second.options = options;
    ++it->second.uploads;
    ++total_uploads_;
}

const RecordingTextures::Entry* RecordingTextures::find(TextureHandle texture) const {
    auto it = entries_.find(texture.id);
    return it == entries_.end() ? nullptr : &it->second;
}

// Searches linearly and, where names repeat, returns the first match in the container's order;
// null if there is none.
const RecordingTextures::Entry* RecordingTextures::find(std::string_view name) const {
    for (const auto& [id, e] : entries_)
        if (e.name == name) return &e;
    return nullptr;
}

// ---- the context ----

Context::Context(std::shared_ptr<const Clock> clock, std::unique_ptr<TextureStore> textures)
    : clock_(std::move(clock)), textures_(std::move(textures)) {
    std::lock_guard lock(FRAME_LOCK);
    imgui_ = ImGui::CreateContext();
    Current current(imgui_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.FontAllowUserScaling = false;
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    io.Fonts->FontBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting;
    // The clipboard is the window's: a copy is handed to it after the frame,
    // and a paste takes the text the window fetched before.
    io.ClipboardUserData = this;
    // ImGui passes ClipboardUserData back as `self`, so the Context must stay at one address for
    // as long as its ImGui context lives.
    io.SetClipboardTextFn = [](void* self, const char* text) { static_cast<Context*>(self)->copied_ = text; };
    io.GetClipboardTextFn = [](void* self) { return static_cast<Context*>(self)->paste_.c_str(); };
    // Starts the time here, so the first frame's step is counted from construction and not from
    // the clock's epoch.
    last_time_ = std::chrono::duration<double>(clock_->now()).count();
}

std::unique_ptr<Context> Context::headless(std::shared_ptr<const Clock> clock) {
    auto store = std::make_unique<RecordingTextures>();
    // Taken before the store is moved into the context. The context owns the store; recording_ is
    // a second, typed view of the same object.
    RecordingTextures* recording = store.get();
    std::unique_ptr<Context> ctx(new Context(std::move(clock), std::move(store)));
    ctx->recording_ = recording;
    return ctx;
}

std::unique_ptr<Context> Context::create(std::shared_ptr<const Clock> clock,
                                         std::unique_ptr<TextureStore> textures) {
    return std::unique_ptr<Context>(new Context(std::move(clock), std::move(textures)));
}

Context::~Context() {
    std::lock_guard lock(FRAME_LOCK);
    ImGui::DestroyContext(imgui_);
    ImGui::SetCurrentContext(nullptr);
}

// Bakes nothing: the data is read when rebuild_atlas_if_needed next has a wanted size to add.
void Context::add_font(std::string family, std::span<const uint8_t> data) {
    fonts_.emplace_back(std::move(family), data);
}

std::vector<std::string> Context::families() const {
    std::vector<std::string> out;
    for (const auto& [name, data] : fonts_) out.push_back(name);
    return out;
}

// The two built-in kinds count as known even if no font was added under their names; font_for then
// falls back to the first font added.
bool Context::knows(const Family& family) const {
    if (family.kind != Family::Named) return true;
    for (const auto& [name, data] : fonts_)
        if (name == family.name) return true;
    return false;
}

std::string Context::family_name(const Family& family) const {
    switch (family.kind) {
        case Family::Proportional:
            return "Geist";
        case Family::Monospace:
            return "Geist Mono";
        case Family::Named:
            return family.name;
    }
    return "Geist";
}

// Sizes are in pixels, so entries can repeat: 12 points at scale 2 and 24 points at scale 1 are
// separate keys, and both give 24.
std::vector<std::pair<std::string, float>> Context::baked() const {
    std::vector<std::pair<std::string, float>> out;
    for (const auto& [key, font] : baked_) out.emplace_back(key.family, raster_pixels(key.size, key.ppp));
    return out;
}

// Looks at baked fonts only, so a family that no frame has used yet answers false. The lookup
// skips ImGui's fallback glyph, which would make any code point seem present.
bool Context::has_glyph(const Family& family, char32_t codepoint) {
    std::lock_guard lock(FRAME_LOCK);
    const std::string name = family_name(family);
    for (const auto& [key, font] : baked_)
        if (key.family == name && font->FindGlyphNoFallback(ImWchar(codepoint)) != nullptr) return true;
    return false;
}

// Returns the best font available right now and queues the exact one for the next rebuild, because
// the atlas can't change in the middle of a frame. `scale_to_size` receives the size in points to
// draw at, whatever pixel size the returned font was rasterised at.
ImFont* Context::font_for(const FontId& font, float& scale_to_size) {
    std::string name = family_name(font.family);
    bool known = false;
    for (const auto& [n, data] : fonts_) known = known || n == name;
    if (!known) {
        // Leaves `scale_to_size` unwritten; the callers preset it to the font's size.
        if (fonts_.empty()) return nullptr;
        name = fonts_.front().first;
    }
    const FontKey key{name, font.size, input_.pixels_per_point};
    scale_to_size = font.size;
    const auto exact = baked_.find(key);
    if (exact != baked_.end()) return exact->second;
    // The same size may be asked for many times in a frame, and a key queued twice would be baked
    // twice.
    if (std::find(wanted_.begin(), wanted_.end(), key) == wanted_.end()) wanted_.push_back(key);
    ImFont* best = nullptr;
    float best_diff = 0;
    // Picks the nearest pixel size within the family. For 20 points at scale 2, that is 40 pixels,
    // a font baked at 26 (off by 14) beats one at 64 (off by 24).
    for (const auto& [k, f] : baked_) {
        if (k.family != name) continue;
        const float diff =
            std::fabs(raster_pixels(k.size, k.ppp) - raster_pixels(font.size, input_.pixels_per_point));
        if (!best || diff < best_diff) best = f, best_diff = diff;
    }
    // With nothing baked for this family, another family stands in until the rebuild.
    if (!best && !baked_.empty()) best = baked_.begin()->second;
    scale_to_size = font.size;
    return best;
}

// Must run between frames with the context current: clearing the atlas destroys every ImFont, so
// pointers from font_for don't outlive the frame.
void Context::rebuild_atlas_if_needed() {
    if (atlas_built_ && wanted_.empty()) return;
    // ImGui can't start a frame without a built atlas, so the first one gets a default size even
    // though nothing has been asked for.
    if (!atlas_built_ && wanted_.empty())
        wanted_.push_back({family_name(Family{}), 13, input_.pixels_per_point});
    ImGuiIO& io = ImGui::GetIO();
    // The keys are gathered before baked_ is cleared, since the atlas is built afresh and earlier
    // sizes have to be added again. The two lists don't overlap: font_for queues only keys that
    // baked_ lacks.
    std::vector<FontKey> keys;
    for (const auto& [k, f] : baked_) keys.push_back(k);
    for (const auto& k : wanted_) keys.push_back(k);
    wanted_.clear();
    io.Fonts->Clear();
    baked_.clear();
    for (const auto& key : keys) {
        // Stays empty if no font has this name, which selects ImGui's built-in font below. If a
        // family was added twice, the later data wins.
        std::span<const uint8_t> data;
        for (const auto& [n, d] : fonts_)
            if (n == key.family) data = d;
        ImFontConfig config;
        // Otherwise the atlas would free font bytes it did not allocate.
        config.FontDataOwnedByAtlas = false;
        config.OversampleH = 1;
        config.OversampleV = 1;
        // The cap shows at high scales: 13 points give 26 pixels at scale 2, but 52 rather than 65
        // at scale 5.
        const float px = raster_pixels(key.size, key.ppp);
        ImFont* f = nullptr;
        if (!data.empty()) {
            f = io.Fonts->AddFontFromMemoryTTF(const_cast<uint8_t*>(data.data()), int(data.size()), px,
                                               &config, GLYPH_RANGES);
        } else {
            config.SizePixels = px;
            f = io.Fonts->AddFontDefault(&config);
        }
        baked_[key] = f;
    }
    if (!io.Fonts->Build()) kwo::fatal("the font atlas could not be built");
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // Four bytes a pixel. The pixels belong to the atlas, which frees them at the next Clear, so
    // the image takes its own copy.
    Image atlas{uint32_t(w), uint32_t(h), std::vector<uint8_t>(pixels, pixels + size_t(w) * size_t(h) * 4)};
    const TextureOptions linear{false, true, false};
    // Id 0 means no texture yet. Later rebuilds update the same handle, so it stays valid while
    // the atlas changes size.
    if (atlas_texture_.id == 0)
        atlas_texture_ = textures_->create("font-atlas", atlas, linear);
    else
        textures_->update(atlas_texture_, atlas, linear);
    io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(uintptr_t(atlas_texture_.id)));
    atlas_built_ = true;
}

// Turns what the window collected into one frame's input. What can't be delivered in this frame,
// such as further button changes, key presses or wheel travel, stays queued in members for later
// frames.
void Context::update_input(const RawInput& raw) {
    const double now = std::chrono::duration<double>(clock_->now()).count();
    // ImGui requires a time step above zero, and a manual clock may not have moved since the last
    // frame.
    const double dt = std::max(now - last_time_, 1e-4);
    last_time_ = now;
    input_.time = now;
    input_.pixels_per_point = raw.pixels_per_point > 0 ? raw.pixels_per_point : 1;
    input_.native_scale = raw.native_scale;
    input_.screen_size = {raw.physical_size.x / input_.pixels_per_point,
                          raw.physical_size.y / input_.pixels_per_point};
    // Saved before the new position overwrites it; the release check below and drag_delta in
    // Ui::interact compare the two.
    previous_pointer_ = input_.pointer;
    input_.pointer = raw.pointer;
    input_.shift = raw.shift;

    // Button changes in order, one a frame: a press and a release in one
    // frame arrive over two frames. A frame that takes a change has the
    // pointer where it was at the change, when the window tells; a release
    // that comes after the pointer moved waits a frame, in which the pointer
    // has moved there with the button still down. So a press lands where it
    // was made and a drag moves before it ends, however late the frames come.
    buttons_.insert(buttons_.end(), raw.buttons.begin(), raw.buttons.end());
    input_.pressed = input_.released = false;
    while (!buttons_.empty()) {
        const RawInput::Button b = buttons_.front();
        // Drops changes to buttons beyond the third and those that change nothing, such as a
        // second press without a release between. They use up no frame.
        if (b.button > 2 || input_.down[b.button] == b.down) {
            buttons_.pop_front();
            continue;
        }
        if (b.at) input_.pointer = b.at;
        // Take a press at A and a release at B queued together. Frame one takes the press with the
        // pointer at A. Frame two puts the pointer at B, sees that it was at A and leaves the
        // release queued. Frame three finds the pointer already at B and takes the release.
        if (!b.down && b.at && previous_pointer_ != b.at) break;
        buttons_.pop_front();
        input_.down[b.button] = b.down;
        if (b.button == 0) (b.down ? input_.pressed : input_.released) = true;
        // The window's own time for the change is preferred, so a late frame doesn't stretch the
        // gap that decides a double click.
        if (b.button == 0 && !b.down) release_time_ = b.seconds.value_or(now);
        break;
    }

    // The wheel: 50 points a notch, spread over 0.1 s in whole points.
    if (raw.wheel_notches_y != 0 || raw.wheel_notches_x != 0) {
        scroll_pending_y_ += raw.wheel_notches_y * NOTCH_POINTS;
        scroll_pending_x_ += raw.wheel_notches_x * NOTCH_POINTS;
        // New travel restarts the spreading time for everything still pending, on both axes.
        scroll_last_ = now;
    }
    // Takes this frame's share of the pending travel. One notch with frames of 0.02 s: 0.02 /
    // (0.02 + 0.1) of 50 is 8.3, so 8 points go and 42 stay; the next frame takes 0.02 / (0.02 +
    // 0.08) of 42, again 8. Once the time is up, the whole rest goes at once.
    auto piece = [&](float& pending) {
        if (pending == 0) return 0.0f;
        const double left = NOTCH_SECONDS - (now - scroll_last_);
        float take = pending;
        if (left > 0) {
            take = std::trunc(pending * float(std::min(1.0, dt / (dt + left))));
            // A share below one point would truncate to zero and the scroll would stand still.
            if (take == 0) take = pending > 0 ? 1.0f : -1.0f;
        }
        pending -= take;
        return take;
    };
    input_.scroll = {piece(scroll_pending_x_), piece(scroll_pending_y_)};
    // Direct scrolling replaces this frame's wheel share, which has already been taken off the
    // pending travel.
    if (raw.scroll_direct) input_.scroll = *raw.scroll_direct;

    ImGuiIO& io = ImGui::GetIO();
    io.DeltaTime = float(dt);
    io.DisplaySize = {input_.screen_size.x, input_.screen_size.y};
    io.DisplayFramebufferScale = {input_.pixels_per_point, input_.pixels_per_point};
    // ImGui takes this position to mean that there is no mouse.
    io.MousePos = input_.pointer ? im(*input_.pointer) : ImVec2(-FLT_MAX, -FLT_MAX);
    for (int b = 0; b < 3; ++b) io.MouseDown[b] = input_.down[b];
    // ImGui counts the wheel in notches, so points are turned back: 8 points are 0.16 of a notch.
    io.MouseWheel = input_.scroll.y / NOTCH_POINTS;
    io.MouseWheelH = input_.scroll.x / NOTCH_POINTS;
    io.KeyShift = raw.shift;

    // Keys: the toolkit's own key numbers stand for themselves.
    static constexpr ImGuiKey_ EDIT_KEYS[] = {ImGuiKey_A, ImGuiKey_C, ImGuiKey_X, ImGuiKey_V};
    for (const ImGuiKey_ k : {ImGuiKey_Backspace, ImGuiKey_Enter, ImGuiKey_A, ImGuiKey_C, ImGuiKey_X, ImGuiKey_V})
        io.KeyMap[k] = k;
    typed_ += raw.typed;
    backspaces_ += raw.backspaces;
    enters_ += raw.enter ? 1 : 0;
    edits_.insert(edits_.end(), raw.edits.begin(), raw.edits.end());
    // A clipboard command goes down in a frame of its own, once the key of
    // the one before is up.
    for (const ImGuiKey_ k : EDIT_KEYS) io.KeysDown[k] = false;
    io.KeyCtrl = false;
    // ImGui notices a key when it goes from up to down, so each command is followed by a frame
    // with the key up. Two pastes queued together go down in frames one and three.
    if (edit_down_) {
        edit_down_.reset();
    } else if (!edits_.empty()) {
        RawInput::Edit e = std::move(edits_.front());
        edits_.pop_front();
        edit_down_ = e.command;
        io.KeyCtrl = true;
        // ImGui's text shortcuts expect Control without Shift.
        io.KeyShift = false;
        // Indexed by the command's value, so EDIT_KEYS has to keep the order of EditCommand.
        io.KeysDown[EDIT_KEYS[size_t(e.command)]] = true;
        // Set before the body runs, because the text field fetches the clipboard through the
        // callback while it handles the key.
        if (e.command == EditCommand::Paste) paste_ = std::move(e.text);
    }
    const bool command = io.KeyCtrl;
    // Characters typed while Control is down would be dropped.
    if (!command && !typed_.empty()) {
        io.AddInputCharactersUTF8(typed_.c_str());
        typed_.clear();
    }
    // Plays counted presses as alternating down and up frames: three backspaces are down in frames
    // one, three and five. A command frame starts no new press, since Control would alter its
    // meaning, but still lets a held key up.
    auto key = [command](bool& down, uint32_t& pending) {
        if (down) {
            down = false;
        } else if (pending > 0 && !command) {
            down = true;
            --pending;
        }
        return down;
    };
    io.KeysDown[ImGuiKey_Backspace] = key(backspace_down_, backspaces_);
    io.KeysDown[ImGuiKey_Enter] = key(enter_down_, enters_);
}

// Settles hover, press, drag and click once for the frame, before the body runs; Ui::interact then
// only compares ids with the result.
void Context::resolve_interaction() {
    // The body has not registered this frame's areas yet, so the last frame's serve. They are
    // searched from the back because what was registered later lies on top. Sense isn't consulted:
    // an area that takes neither clicks nor drags still covers those below it.
    previous_areas_ = std::move(areas_);
    areas_.clear();
    hovered_.reset();
    if (input_.pointer)
        for (auto it = previous_areas_.rbegin(); it != previous_areas_.rend(); ++it)
            if (it->rect.contains(*input_.pointer)) {
                hovered_ = it->id;
                break;
            }
    clicked_.reset();
    double_clicked_.reset();
    drag_started_ = false;
    released_on_.reset();
    released_dragging_ = false;
    if (input_.pressed) {
        // A press outside all areas leaves this empty, so the release that follows clicks nothing.
        active_ = hovered_;
        press_at_ = input_.pointer.value_or(Vec2{});
        dragging_ = false;
    }
    // Measured from the press and not from the last frame, so a slow drag counts too. Once set,
    // dragging_ holds until the release even if the pointer comes back.
    if (active_ && input_.down[0] && !dragging_ && input_.pointer &&
        distance(*input_.pointer, press_at_) > DRAG_THRESHOLD) {
        dragging_ = true;
        drag_started_ = true;
    }
    // The pressed area gets the release, wherever the pointer is by then. It is a click unless the
    // press had turned into a drag.
    if (input_.released && active_) {
        released_on_ = active_;
        released_dragging_ = dragging_;
        if (!dragging_) {
            clicked_ = active_;
            const Vec2 at = input_.pointer.value_or(press_at_);
            if (last_click_) {
                const auto& [id, t, p] = *last_click_;
                // The first time check rejects a release stamped earlier than the last click,
                // whose negative gap would otherwise pass the limit.
                if (id == *active_ && release_time_ >= t && release_time_ - t <= DOUBLE_CLICK_SECONDS &&
                    distance(p, at) <= DOUBLE_CLICK_DISTANCE)
                    double_clicked_ = active_;
            }
            // Forgotten after a double click, so a third quick click starts a new pair and isn't a
            // second double click.
            last_click_ =
                double_clicked_ ? std::nullopt : std::optional(std::tuple{*active_, release_time_, at});
        }
        active_.reset();
        dragging_ = false;
    }
}

// Gives the body this context outside a frame. The lock isn't recursive, so the body must not call
// run_frame, has_glyph or with_lock, nor create or destroy a Context.
void Context::with_lock(const std::function<void()>& body) {
    std::lock_guard lock(FRAME_LOCK);
    Current current(imgui_);
    body();
}

// The order matters: the input sets the scale that font keys use, and the atlas must be ready
// before NewFrame. The body runs under the lock, so the limits of with_lock hold here too.
void Context::run_frame(const RawInput& raw, const std::function<void(Ui&)>& body) {
    std::lock_guard lock(FRAME_LOCK);
    // Declared after the lock and so destroyed before it: the current context is cleared while the
    // lock is still held.
    Current current(imgui_);
    update_input(raw);
    rebuild_atlas_if_needed();
    resolve_interaction();
    // Cleared at the start and not at the end, so the records can be read until the next frame.
    shapes_.clear();
    tooltips_.clear();
    repaint_after_.reset();
    cursor_ = CursorIcon::Default;
    ImGui::NewFrame();
    {
        Ui ui(*this);
        body(ui);
        // Exactly one id must be left, so each scope the body opens has to be closed again.
        if (ui.ids_.size() != 1) kwo::fatal("an id scope was left open at the end of a frame");
    }
    ImGui::Render();
    ++frames_;
}

// ---- the frame's handle ----

Response Ui::interact(const Rect& given, Id id, Sense sense) {
    // Only the part inside the clip can be hit, while the response reports the rectangle as given.
    Rect rect = given;
    if (!clips_.empty()) {
        const Rect& c = clips_.back();
        rect = {{std::max(rect.min.x, c.min.x), std::max(rect.min.y, c.min.y)},
                {std::min(rect.max.x, c.max.x), std::min(rect.max.y, c.max.y)}};
        // A rectangle outside the clip would come out inverted: 0 to 10 clipped to 20 to 30 gives
        // min 20 and max 10. Raising max to 20 makes it empty.
        if (rect.max.x < rect.min.x) rect.max.x = rect.min.x;
        if (rect.max.y < rect.min.y) rect.max.y = rect.min.y;
    }
    // Registered for the next frame's hit test, so a new area can't be hovered in the frame it
    // first appears.
    ctx_.areas_.push_back({id, rect, sense});
    Response r;
    r.id = id;
    r.rect = given;
    r.pointer = ctx_.input_.pointer;
    const bool active = ctx_.active_ == id;
    // While one area holds the press, no other shows as hovered.
    r.hovered = ctx_.hovered_ == id && (!ctx_.active_ || active);
    r.pressed_on = active && ctx_.input_.down[0];
    if (sense.click) {
        r.clicked = ctx_.clicked_ == id;
        r.double_clicked = ctx_.double_clicked_ == id;
    }
    if (sense.drag) {
        r.drag_started = active && ctx_.drag_started_;
        r.dragged = active && ctx_.dragging_;
        // Reads released_on_ because active_ is already cleared in the frame of the release.
        r.drag_stopped = ctx_.released_on_ == id && ctx_.released_dragging_;
        // The movement since the last frame; the distance covered before the drag threshold was
        // passed isn't made up for.
        if (r.dragged && ctx_.input_.pointer && ctx_.previous_pointer_)
            r.drag_delta = *ctx_.input_.pointer - *ctx_.previous_pointer_;
    }
    return r;
}

Vec2 Ui::text_size(std::string_view text, const FontId& font) {
    float size = font.size;
    ImFont* f = ctx_.font_for(font, size);
    if (!f) return {};
    // The end is passed explicitly because a string_view need not end in a zero byte.
    const ImVec2 s = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
    return {s.x, s.y};
}

Rect Ui::text(Vec2 at, Align align, std::string_view text, const FontId& font, Color color) {
    float size = font.size;
    ImFont* f = ctx_.font_for(font, size);
    Vec2 box{};
    if (f) {
        const ImVec2 s = f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
        box = {s.x, s.y};
    }
    // `align` is the fraction of the box left of and above `at`: a box 40 wide at x 100 starts at
    // 80 with 0.5 and at 60 with 1.
    const Vec2 top_left{at.x - box.x * align.x, at.y - box.y * align.y};
    if (f)
        ImGui::GetBackgroundDrawList()->AddText(f, size, im(top_left), im_color(color), text.data(),
                                                text.data() + text.size());
    // Recorded even without a font, then with an empty box.
    Shape s;
    s.kind = Shape::Text;
    s.rect = Rect::from_size(top_left, box);
    s.color = color;
    s.text = std::string(text);
    s.font = font;
    record(std::move(s));
    return Rect::from_size(top_left, box);
}

void Ui::rect_filled(const Rect& rect, Color color, std::array<float, 4> corners) {
    float radius = 0;
    const ImDrawFlags flags = corner_flags(corners, radius);
    ImGui::GetBackgroundDrawList()->AddRectFilled(im(rect.min), im(rect.max), im_color(color), radius, flags);
    Shape s;
    s.kind = Shape::RectFilled;
    s.rect = rect;
    s.color = color;
    s.radius = radius;
    // The record keeps the four radii as asked for, next to the single one that was drawn.
    s.corners = corners;
    record(std::move(s));
}

void Ui::rect_stroke(const Rect& rect, Color color, float width, std::array<float, 4> corners) {
    float radius = 0;
    const ImDrawFlags flags = corner_flags(corners, radius);
    ImGui::GetBackgroundDrawList()->AddRect(im(rect.min), im(rect.max), im_color(color), radius, flags,
                                            width);
    Shape s;
    s.kind = Shape::RectStroke;
    s.rect = rect;
    s.color = color;
    s.width = width;
    s.radius = radius;
    s.corners = corners;
    record(std::move(s));
}

void Ui::circle_filled(Vec2 center, float radius, Color color) {
    ImGui::GetBackgroundDrawList()->AddCircleFilled(im(center), radius, im_color(color));
    Shape s;
    s.kind = Shape::CircleFilled;
    s.rect = {{center.x - radius, center.y - radius}, {center.x + radius, center.y + radius}};
    s.color = color;
    s.radius = radius;
    record(std::move(s));
}

void Ui::circle_stroke(Vec2 center, float radius, Color color, float width) {
    // Zero segments lets ImGui choose the number from the radius.
    ImGui::GetBackgroundDrawList()->AddCircle(im(center), radius, im_color(color), 0, width);
    Shape s;
    s.kind = Shape::Circle;
    s.rect = {{center.x - radius, center.y - radius}, {center.x + radius, center.y + radius}};
    s.color = color;
    s.radius = radius;
    s.width = width;
    record(std::move(s));
}

void Ui::line(Vec2 a, Vec2 b, Color color, float width) {
    ImGui::GetBackgroundDrawList()->AddLine(im(a), im(b), im_color(color), width);
    Shape s;
    s.kind = Shape::Line;
    // A line sets no rect; its place is in the points alone.
    s.points = {a, b};
    s.color = color;
    s.width = width;
    record(std::move(s));
}

void Ui::path(std::span<const Vec2> points, bool closed, Color color, float width) {
    std::vector<ImVec2> p;
    p.reserve(points.size());
    for (Vec2 v : points) p.push_back(im(v));
    ImGui::GetBackgroundDrawList()->AddPolyline(p.data(), int(p.size()), im_color(color),
                                                closed ? ImDrawFlags_Closed : 0, width);
    Shape s;
    s.kind = Shape::Path;
    s.points.assign(points.begin(), points.end());
    s.closed = closed;
    s.color = color;
    s.width = width;
    record(std::move(s));
}

void Ui::convex_filled(std::span<const Vec2> points, Color color) {
    std::vector<ImVec2> p;
    p.reserve(points.size());
    for (Vec2 v : points) p.push_back(im(v));
    // ImGui doesn't check convexity, so the caller has to supply a convex outline.
    ImGui::GetBackgroundDrawList()->AddConvexPolyFilled(p.data(), int(p.size()), im_color(color));
    Shape s;
    s.kind = Shape::ConvexFilled;
    s.points.assign(points.begin(), points.end());
    s.closed = true;
    s.color = color;
    record(std::move(s));
}

void Ui::texture(TextureHandle texture, const Rect& rect, Vec2 uv0, Vec2 uv1, Color tint) {
    ImGui::GetBackgroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(uintptr_t(texture.id)),
                                             im(rect.min), im(rect.max), im(uv0), im(uv1), im_color(tint));
    Shape s;
    s.kind = Shape::Texture;
    s.rect = rect;
    s.texture = texture;
    s.uv0 = uv0;
    s.uv1 = uv1;
    s.color = tint;
    record(std::move(s));
}

bool Ui::text_edit(const Rect& rect, Id id, std::string& text, const FontId& font, bool focus, Color color) {
    float size = font.size;
    ImFont* f = ctx_.font_for(font, size);
    // The id makes the window name, so ImGui finds the same editing state again each frame and two
    // fields don't share one.
    const std::string window = kwo::strfmt("##kwo_edit_%016llx", static_cast<unsigned long long>(id));
    constexpr ImGuiWindowFlags FLAGS = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                                       ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings;
    ImGui::SetNextWindowPos(im(rect.min));
    ImGui::SetNextWindowSize(im(rect.max - rect.min));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    const ImU32 clear = im_color(Color{0, 0, 0, 0});
    ImGui::PushStyleColor(ImGuiCol_FrameBg, clear);
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, clear);
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, clear);
    ImGui::PushStyleColor(ImGuiCol_Text, im_color(color));
    bool entered = false;
    if (ImGui::Begin(window.c_str(), nullptr, FLAGS)) {
        if (f) ImGui::PushFont(f);
        // ImGui would draw at the rasterised size; a font of 26 pixels shown at 13 points needs a
        // scale of 0.5.
        if (f) ImGui::SetWindowFontScale(size / f->FontSize);
        ImGui::SetNextItemWidth(-1);
        if (focus) ImGui::SetKeyboardFocusHere();
        // Returns true on Enter and not on each edit.
        entered = ImGui::InputText("##text", &text, ImGuiInputTextFlags_EnterReturnsTrue);
        if (f) ImGui::PopFont();
    }
    // ImGui wants End even when Begin returned false. The pops below must match the four colours
    // and one style variable pushed above.
    ImGui::End();
    ImGui::PopStyleColor(4);
    ImGui::PopStyleVar();
    return entered;
}

// Two stacks move together: ImGui's cuts the drawing and clips_ cuts the areas in interact. Each
// entry is already intersected with the one below, so looking at the last is enough.
void Ui::push_clip(const Rect& rect) {
    ImGui::GetBackgroundDrawList()->PushClipRect(im(rect.min), im(rect.max), true);
    Rect c = rect;
    if (!clips_.empty()) {
        const Rect& o = clips_.back();
        c = {{std::max(c.min.x, o.min.x), std::max(c.min.y, o.min.y)},
             {std::min(c.max.x, o.max.x), std::min(c.max.y, o.max.y)}};
    }
    clips_.push_back(c);
}

void Ui::pop_clip() {
    ImGui::GetBackgroundDrawList()->PopClipRect();
    if (!clips_.empty()) clips_.pop_back();
}

// Stacks rectangles downwards from the region's left edge without gaps: heights 20 and 30 from y 0
// give tops 0 and 20, and leave y at 50.
Rect Ui::allocate(Vec2 size) {
    Layout& l = layout_.back();
    const Rect r = Rect::from_size({l.region.min.x, l.y}, size);
    l.y += size.y;
    return r;
}

void Ui::tooltip(std::string_view text) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::EndTooltip();
    ctx_.tooltips_.emplace_back(text);
}

void Ui::request_repaint_after(Instant delay) {
    // The shortest delay of the frame wins: requests for 500, 100 and 300 ms leave 100.
    if (!ctx_.repaint_after_ || delay < *ctx_.repaint_after_) ctx_.repaint_after_ = delay;
}

std::optional<TempValue> Ui::temp(Id id) const {
    auto it = ctx_.temp_.find(id);
    if (it == ctx_.temp_.end()) return std::nullopt;
    return it->second;
}

// run_frame doesn't clear these values, so they last across frames until overwritten or dropped.
void Ui::set_temp(Id id, TempValue value) { ctx_.temp_[id] = std::move(value); }

void Ui::drop_temp(Id id) { ctx_.temp_.erase(id); }

}  // namespace kwo_plugin::ui
