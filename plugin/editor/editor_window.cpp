/*
 * Puts the plug-in's editor on screen: it opens a window inside the host's, turns window events
 * into UI input and draws with OpenGL. KwoEmulator::editor builds one Monitor over a shared editor
 * state, and each spawn opens a window whose WindowGlue works on that state, so the state outlives
 * the window. Events gather between frames; a frame then sizes the window from the shared record,
 * runs the editor under the state's lock, draws without it and passes size requests to the host.
 * The record's size must be pinned before a window opens, because the opening size is read from
 * it. Closing goes from gestures and held keys to the renderer, then the UI context.
 */
#include "plugin/editor/editor_window.h"

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <imgui/backends/imgui_impl_opengl3.h>
#include <imgui/imgui.h>

#include <map>

#include "kwo/log.h"
#include "plugin/editor/panels_nq.h"
#include "plugin/editor/window_scale.h"
#include "plugin/emulator.h"
#include "plugin/skin/nq_caps.h"
#include "plugin/skin/nq_chassis.h"

namespace kwo_plugin {

namespace framework {

namespace {

constexpr const char* TARGET = "kwo_plugin::framework";

// Textures in the window's GL context: RGBA8, filtered, clamped and
// mipmapped as each asks.
class GlTextures final : public ui::TextureStore {
  public:
    // Deletes exactly the names in made_. glDeleteTextures acts on the current GL context, so the
    // store has to go while the window's context is still current.
    ~GlTextures() override {
        for (const auto& [id, options] : made_) {
            const GLuint name = GLuint(id);
            glDeleteTextures(1, &name);
        }
    }
    // The GL name doubles as the handle's id, so update() can go straight from a handle to its
    // texture. glGenTextures never returns 0, so a handle with id 0 is never one of this store's.
    ui::TextureHandle create(std::string, const ui::Image& image, ui::TextureOptions options) override {
        GLuint name = 0;
        glGenTextures(1, &name);
        made_[name] = options;
        upload(name, image, options);
        return {name};
    }
    // Loads the whole image again under the same GL name, so handles given out earlier stay valid,
    // even when the new image has another size. An id this store did not make is ignored.
    void update(ui::TextureHandle texture, const ui::Image& image, ui::TextureOptions options) override {
        if (!made_.contains(texture.id)) return;
        made_[texture.id] = options;
        upload(GLuint(texture.id), image, options);
    }

  private:
    static void upload(GLuint name, const ui::Image& image, ui::TextureOptions options) {
        glBindTexture(GL_TEXTURE_2D, name);
        const GLint filter = options.nearest ? GL_NEAREST : GL_LINEAR;
        // Only the minifying filter has mipmap variants. With nearest and mipmaps set, magnifying
        // uses GL_NEAREST and minifying GL_NEAREST_MIPMAP_NEAREST. Without mipmaps it must be a
        // plain filter: GL's default expects mipmap levels, and a texture lacking them is
        // incomplete and does not sample its image.
        const GLint min_filter = options.mipmaps
                                     ? (options.nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR)
                                     : filter;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
        const GLint wrap = options.clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
        // Unpack settings belong to the whole GL context, so values left by other drawing code
        // would apply here. The rows are read as tightly packed: at width 3 a row is 12 bytes, but
        // an alignment of 8 would make GL step 16 and skew the picture.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(image.width), GLsizei(image.height), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.rgba.data());
        // Has to follow the upload, since the smaller levels are computed from level 0. An update
        // replaces level 0 alone, so they are rebuilt then too.
        if (options.mipmaps) glGenerateMipmap(GL_TEXTURE_2D);
    }
    // The textures this store owns, keyed by GL name.
    std::map<uint64_t, ui::TextureOptions> made_;
};

// X11 keysym values. All lie above 0x7F, so the control-letter switch in event() never takes them
// for a letter.
constexpr uint32_t KEY_BACKSPACE = 0xFF08, KEY_RETURN = 0xFF0D, KEY_KP_ENTER = 0xFF8D;

// The toolkit's glue on the window thread: window events become the next
// frame's input; each frame takes the record's size and zoom, runs
// editor::update under the state's write lock and draws.
class WindowGlue final : public window::Handler {
  public:
    WindowGlue(window::Window& window, std::shared_ptr<SharedState> shared, std::shared_ptr<KwoParams> params,
               WindowHost host)
        : window_(window), shared_(std::move(shared)), params_(std::move(params)), host_(std::move(host)) {}

    // The steps build on each other: the renderer needs the UI context, and editor::build needs
    // both. A failure returns before the shared state is touched. The state's lock is taken after
    // with_lock has returned, so the two are not nested here.
    kwo::Status start() {
        auto clock = native_ui::steady_clock();
        ctx_ = ui::Context::create(clock, std::make_unique<GlTextures>());
        bool ok = false;
        ctx_->with_lock([&] {
            ok = ImGui_ImplOpenGL3_Init("#version 150") && ImGui_ImplOpenGL3_CreateDeviceObjects();
            backend_ = true;
        });
        if (!ok) return kwo::fail("the OpenGL renderer did not start");
        std::unique_lock guard(shared_->lock);
        editor::build(*ctx_, shared_->state);
        return {};
    }

    ~WindowGlue() override {
        // No context means start() did not get as far as creating one, so this glue ran no frame
        // and opened no gesture.
        if (!ctx_) return;
        // A knob gesture still open when the window goes would leave the
        // host's parameter touched for good.
        if (host_.setter) {
            std::unique_lock guard(shared_->lock);
            editor::end_open_gestures(*host_.setter, shared_->state);
        }
        {
            // Nor may a panel key stay held or the screen touched.
            std::unique_lock guard(shared_->lock);
            panels::nq::release(shared_->state);
        }
        // The renderer keeps its data in the ImGui context, so it must shut down before ctx_ is
        // reset.
        if (backend_) ctx_->with_lock([] { ImGui_ImplOpenGL3_Shutdown(); });
        ctx_.reset();
    }

    void event(const window::Event& event) override {
        std::visit(
            [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, window::PointerMoved>) {
                    pointer_ = ui::Vec2{e.x, e.y};
                } else if constexpr (std::is_same_v<E, window::PointerLeft>) {
                    // While a button is held the server keeps sending the
                    // pointer's motion (a drag, the grip's among them, goes
                    // on outside the window).
                    if (held_ == 0) pointer_.reset();
                } else if constexpr (std::is_same_v<E, window::Button>) {
                    // One bit per button: pressing 0 and then 1 gives 1, then 3; releasing 0
                    // leaves 2, so the pointer still counts as held. Buttons from 3 up are not
                    // tracked here but are still queued for the frame below.
                    if (e.button < 3) held_ = e.down ? held_ | (1u << e.button) : held_ & ~(1u << e.button);
                    // Its position in physical pixels until the frame turns
                    // it into points.
                    std::optional<ui::Vec2> at;
                    // Also moves the pointer, so a click without a motion event before it lands
                    // where it was made.
                    if (e.at) at = pointer_ = ui::Vec2{e.at->x, e.at->y};
                    raw_.buttons.push_back({e.button, e.down, at, e.seconds});
                } else if constexpr (std::is_same_v<E, window::Wheel>) {
                    // Adds up, since several wheel events can arrive before one frame; the frame
                    // clears the sum.
                    raw_.wheel_notches_x += e.x;
                    raw_.wheel_notches_y += e.y;
                } else if constexpr (std::is_same_v<E, window::Key>) {
                    // Read before the key-up return, so that releases refresh it too.
                    shift_ = e.modifiers.shift;
                    if (!e.down) return;
                    // Control with A, C, X or V: the text editor's clipboard
                    // commands; a paste fetches its text now, outside the
                    // frame.
                    if (e.modifiers.control && !e.modifiers.alt) {
                        // Setting bit 0x20 folds capitals onto small letters: 'A' is 0x41 and
                        // becomes 0x61, 'a'. Keysyms from 0x80 up become 0, which matches no case.
                        // The return after the switch keeps control combinations out of the typed
                        // text, while control with alt goes on to it.
                        switch (e.keysym < 0x80 ? e.keysym | 0x20 : 0) {
                            case 'a':
                                raw_.edits.push_back({ui::EditCommand::SelectAll, {}});
                                break;
                            case 'c':
                                raw_.edits.push_back({ui::EditCommand::Copy, {}});
                                break;
                            case 'x':
                                raw_.edits.push_back({ui::EditCommand::Cut, {}});
                                break;
                            case 'v':
                                if (auto text = window_.paste())
                                    raw_.edits.push_back({ui::EditCommand::Paste, std::move(*text)});
                                break;
                            default:
                                break;
                        }
                        return;
                    }
                    if (e.keysym == KEY_BACKSPACE) ++raw_.backspaces;
                    if (e.keysym == KEY_RETURN || e.keysym == KEY_KP_ENTER) raw_.enter = true;
                    raw_.typed += e.text;
                }
            },
            event);
    }

    // Runs one frame. The scale is read once at the top, so layout, pointer positions and the size
    // request at the end agree on it.
    void frame() override {
        framework::EditorState& record = params_->editor_state;
        const double scale = window_.scale();
        const auto [w, h] = record.size();
        // A size the host set reaches the X window here.
        const window::Size wanted = window::physical_size({w, h}, scale);
        if (wanted != window_.physical_size()) window_.resize(wanted);
        // Read again after the resize, so the layout and the viewport use the size the window
        // reports, not the one asked for.
        const window::Size physical = window_.physical_size();

        // Exclusive, because editor::update changes the state. Held from the zoom through the
        // layout, so both see the same skin.
        std::unique_lock guard(shared_->lock);
        editor::State& state = shared_->state;
        // The zoom of the window's size, before the frame starts: no frame
        // is laid out at an old zoom.
        window_scale::apply_zoom(zoom_, record, state.skin == editor::SkinMode::Lcd);
        raw_.physical_size = {float(physical.width), float(physical.height)};
        raw_.native_scale = float(scale);
        // Physical pixels per UI point. With zoom 1.5 and scale 2 it is 3, so a pointer at pixel
        // 300 is at point 100.
        raw_.pixels_per_point = zoom_ * float(scale);
        // The panel's pictures are rendered once per process and scale; the
        // first rendering happens here, outside the frame lock, so that it
        // never stalls another editor window's frames.
        if (state.skin == editor::SkinMode::Lcd) {
            const uint32_t images = panels::nq::scale_for(raw_.pixels_per_point);
            (void)skin::nq_chassis::image_for(images);
            (void)skin::nq_caps::image_for(images);
        }
        // Shift and the pointer live outside raw_, which is emptied after each frame, because they
        // hold until an event changes them.
        raw_.shift = shift_;
        if (pointer_)
            raw_.pointer = ui::Vec2{pointer_->x / raw_.pixels_per_point, pointer_->y / raw_.pixels_per_point};
        else
            raw_.pointer.reset();
        // Converted here and not in event(), since the zoom that applies is known only now.
        for (ui::RawInput::Button& b : raw_.buttons)
            if (b.at) b.at = ui::Vec2{b.at->x / raw_.pixels_per_point, b.at->y / raw_.pixels_per_point};
        ctx_->run_frame(raw_, [&](ui::Ui& ui) { editor::update(ui, *host_.setter, state); });
        // Drawing needs just the finished draw data, so the state is free for others during
        // rendering and the buffer swap.
        guard.unlock();
        // Clicks, wheel steps, typed text and edits count for one frame; left in place they would
        // be repeated in the next.
        raw_ = {};

        ctx_->with_lock([&] {
            glViewport(0, 0, GLsizei(physical.width), GLsizei(physical.height));
            glClearColor(0x17 / 255.0f, 0x19 / 255.0f, 0x1D / 255.0f, 1);
            glClear(GL_COLOR_BUFFER_BIT);
            // ImGui's draw data stays valid until its next frame begins, so it is drawn before
            // anything can start one.
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        });
        window_.swap_buffers();
        if (auto copied = ctx_->take_copied()) window_.copy(std::move(*copied));
        switch (ctx_->cursor()) {
            case ui::CursorIcon::Default:
                window_.set_cursor(window::Window::Cursor::Arrow);
                break;
            case ui::CursorIcon::ResizeNwSe:
                window_.set_cursor(window::Window::Cursor::ResizeDiagonal);
                break;
            case ui::CursorIcon::Text:
                window_.set_cursor(window::Window::Cursor::Text);
                break;
        }
        // The request is in logical units and the host takes physical ones. The window is not
        // resized here: a size the host grants comes back through the record, and a later frame
        // applies it. Taking the request clears it even when the host gave no callback.
        if (const auto r = record.take_request(); r && host_.request_resize)
            host_.request_resize(window::physical_size({r->first, r->second}, scale));
    }

  private:
    // A reference, so the glue must not outlive the window.
    window::Window& window_;
    std::shared_ptr<SharedState> shared_;
    std::shared_ptr<KwoParams> params_;
    WindowHost host_;
    std::unique_ptr<ui::Context> ctx_;
    bool backend_ = false;
    ui::RawInput raw_;
    std::optional<ui::Vec2> pointer_;  // physical pixels
    uint32_t held_ = 0;                // buttons down, bit per button
    bool shift_ = false;
    float zoom_ = 1;
};

}  // namespace

// Runs as well for a window that failed to open, where open() has already marked the record
// closed.
ToolkitWindow::~ToolkitWindow() {
    params_->editor_state.set_open(false);
    handle_.close();
}

window::Size ToolkitEditor::logical_size() {
    const auto [w, h] = params_->editor_state.size();
    return {w, h};
}

// The lock keeps the value and its has-value flag together when another thread sets the factor.
std::optional<double> ToolkitEditor::scale_factor() {
    std::lock_guard guard(lock_);
    return scale_;
}

// Kept for the next open() and for Monitor::host_scale.
bool ToolkitEditor::set_scale_factor(double factor) {
    std::lock_guard guard(lock_);
    scale_ = factor;
    return true;
}

// 0 stands for no window so far. The acquire load pairs with the release store made on the window
// thread.
std::optional<double> ToolkitEditor::window_scale() {
    const double s = window_scale_->load(std::memory_order_acquire);
    return s > 0 ? std::optional(s) : std::nullopt;
}

// Always returns an object, even when no window came up; callers check opened().
std::unique_ptr<ToolkitWindow> ToolkitEditor::open(uint32_t parent, WindowHost host) {
    window::WindowOptions options{logical_size(), scale_factor()};
    params_->editor_state.set_open(true);
    // Runs on the window's thread. It captures shared pointers and not this, so neither it nor the
    // glue depends on the ToolkitEditor staying alive.
    auto build = [shared = state_, params = params_, host = std::move(host),
                  scale = window_scale_](window::Window& w) -> kwo::Result<std::unique_ptr<window::Handler>> {
        scale->store(w.scale(), std::memory_order_release);
        auto glue = std::make_unique<WindowGlue>(w, shared, params, host);
        if (auto s = glue->start(); !s) {
            KWO_ERROR(TARGET, "%s", s.error().display().c_str());
            return std::unexpected(s.error());
        }
        return glue;
    };
    auto handle = window::EditorWindow::open_parented(parent, options, std::move(build));
    // Takes back the mark set above, or Monitor::size would treat the editor as open and stop
    // pinning its size.
    if (!handle.window_id()) params_->editor_state.set_open(false);
    return std::make_unique<ToolkitWindow>(std::move(handle), params_);
}

}  // namespace framework

namespace editor {

// The explicit resets fix the order: members are destroyed in reverse, which would let hub_ go
// before the window had closed.
OpenWindow::~OpenWindow() {
    hub_->set_framebuffer_wanted(false);
    hub::Hub::save_soon(hub_);
    window_.reset();
    hub_.reset();
}

// An open window keeps the size in the record, which the host or the grip may have changed.
window::Size Monitor::size() {
    if (!params_->editor_state.is_open())
        pin_editor_size(params_->editor_state, persisted_skin(*params_) == SkinMode::Lcd);
    return editor_->logical_size();
}

// Pinning comes first because open() reads the record for the window's first size. The framebuffer
// stays wanted until the OpenWindow is dropped.
std::unique_ptr<OpenWindow> Monitor::spawn(uint32_t parent, framework::WindowHost host) {
    pin_editor_size(params_->editor_state, persisted_skin(*params_) == SkinMode::Lcd);
    auto window = editor_->open(parent, std::move(host));
    hub_->set_framebuffer_wanted(true);
    return std::make_unique<OpenWindow>(std::move(window), hub_);
}

}  // namespace editor

// Wires one params object through the state, the toolkit editor and the Monitor, so all of them
// see the same size record. Pinning here gives the record the persisted skin's size before any
// window exists.
std::unique_ptr<editor::Monitor> KwoEmulator::editor() {
    pin_editor_size(params->editor_state, persisted_skin(*params) == editor::SkinMode::Lcd);
    auto clock = native_ui::steady_clock();
    auto link = std::make_shared<editor::SharedHub>(hub, clock);
    auto shared = std::make_shared<framework::SharedState>(link, params, clock);
    auto toolkit = std::make_unique<framework::ToolkitEditor>(std::move(shared), params);
    return std::make_unique<editor::Monitor>(std::move(toolkit), hub, params);
}

}  // namespace kwo_plugin
