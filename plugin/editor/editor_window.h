#pragma once
// The editor as the plug-in formats open it: the framework's toolkit editor
// (the editor state behind a read-write lock, run on the window thread with
// editor::build and editor::update), and the editor object and open-window
// handle the formats hold (editor::Monitor, editor::OpenWindow).
//
// Sizes to and from the host are physical pixels; the editor-size record
// holds logical ones. A size the host sets goes into the record, and the
// window thread resizes its X window at its next frame when record and
// window differ. The grip's requests go to the host through the format's
// resize callback, from the window thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "plugin/editor.h"
#include "plugin/hub.h"
#include "plugin/kwo_params.h"
#include "plugin/window.h"

namespace kwo_plugin {

namespace framework {

// What the format gives an open window: the parameter setter that carries
// the editor's gestures to the host, and the request of a new physical
// size. Both are called on the window thread.
struct WindowHost {
    std::shared_ptr<editor::ParamSetter> setter;
    std::function<void(window::Size physical)> request_resize;
};

// The editor state and its lock, shared by the toolkit editor and its
// window thread.
struct SharedState {
    std::shared_mutex lock;
    editor::State state;
    SharedState(std::shared_ptr<editor::HubLink> hub, std::shared_ptr<KwoParams> params,
                std::shared_ptr<const native_ui::Clock> clock)
        : state(std::move(hub), std::move(params), std::move(clock)) {}
};

// An open toolkit window: dropping it marks the record closed, then closes
// the window (waiting at most 2 s).
class ToolkitWindow {
  public:
    ToolkitWindow(window::EditorWindowHandle handle, std::shared_ptr<KwoParams> params)
        : handle_(std::move(handle)), params_(std::move(params)) {}
    ~ToolkitWindow();
    ToolkitWindow(const ToolkitWindow&) = delete;
    ToolkitWindow& operator=(const ToolkitWindow&) = delete;
    window::EditorWindowHandle& handle() { return handle_; }
    bool opened() const { return handle_.window_id().has_value(); }

  private:
    window::EditorWindowHandle handle_;
    std::shared_ptr<KwoParams> params_;
};

class ToolkitEditor {
  public:
    ToolkitEditor(std::shared_ptr<SharedState> state, std::shared_ptr<KwoParams> params)
        : state_(std::move(state)), params_(std::move(params)) {}

    // The logical size of the record.
    window::Size logical_size();
    // The host's factor, once it gave one.
    std::optional<double> scale_factor();
    bool set_scale_factor(double factor);
    // The scale the last window opened with (the host's factor or the
    // screen's own), none before the first.
    std::optional<double> window_scale();
    // Opens the window in the X window `parent` on its own thread.
    std::unique_ptr<ToolkitWindow> open(uint32_t parent, WindowHost host);

    const std::shared_ptr<SharedState>& state() const { return state_; }

  private:
    std::shared_ptr<SharedState> state_;
    std::shared_ptr<KwoParams> params_;
    std::mutex lock_;
    std::optional<double> scale_;
    std::shared_ptr<std::atomic<double>> window_scale_ = std::make_shared<std::atomic<double>>(0.0);
};

}  // namespace framework

namespace editor {

// A window that is open: dropping it stops the framebuffer, asks for a state
// save, closes the window and lets the Hub go.
class OpenWindow {
  public:
    OpenWindow(std::unique_ptr<framework::ToolkitWindow> window, std::shared_ptr<hub::Hub> hub)
        : window_(std::move(window)), hub_(std::move(hub)) {}
    ~OpenWindow();
    OpenWindow(const OpenWindow&) = delete;
    OpenWindow& operator=(const OpenWindow&) = delete;
    // Whether a window opened (a failed start has none).
    bool opened() const { return window_ && window_->opened(); }
    framework::ToolkitWindow& window() { return *window_; }

  private:
    std::unique_ptr<framework::ToolkitWindow> window_;
    std::shared_ptr<hub::Hub> hub_;
};

// The editor object the formats keep for the life of the instance: one
// editor state across every opening of the window.
class Monitor {
  public:
    Monitor(std::unique_ptr<framework::ToolkitEditor> editor, std::shared_ptr<hub::Hub> hub,
            std::shared_ptr<KwoParams> params)
        : editor_(std::move(editor)), hub_(std::move(hub)), params_(std::move(params)) {}

    // The logical size; pinned to the persisted skin first while closed.
    window::Size size();
    std::unique_ptr<OpenWindow> spawn(uint32_t parent, framework::WindowHost host);
    bool set_scale_factor(double factor) { return editor_->set_scale_factor(factor); }
    std::optional<double> scale_factor() { return editor_->scale_factor(); }
    // The scale between the host's physical pixels and the record's
    // logical ones: the host's factor, else the one the window last opened
    // with, else 1.
    double host_scale() { return scale_factor().value_or(editor_->window_scale().value_or(1.0)); }
    // Parameter changes reach the editor through the shared parameters on
    // its next frame: nothing to pass on.
    void param_value_changed(uint32_t, float) {}
    void param_values_changed() {}
    void param_modulation_changed(uint32_t, float) {}

    framework::ToolkitEditor& editor() { return *editor_; }
    KwoParams& params() { return *params_; }
    const std::shared_ptr<KwoParams>& shared_params() const { return params_; }

  private:
    std::unique_ptr<framework::ToolkitEditor> editor_;
    std::shared_ptr<hub::Hub> hub_;
    std::shared_ptr<KwoParams> params_;
};

}  // namespace editor

}  // namespace kwo_plugin
