#pragma once
// The VST3 editor view: the editor embedded in the host's X11 window. Its
// parameter gestures and resize requests come from the editor's window
// thread but belong to the host's UI thread: they are posted to an eventfd
// that the host's run loop (asked of the frame when it is set) watches, and
// run there in order. The component's latency watcher posts to the same
// queue, so that a latency change is told to the host on its UI thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin/editor/editor_window.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace kwo_plugin::vst3 {

// What the window thread posts for the UI thread.
struct Posted {
    enum Kind : uint8_t { Begin, Perform, End, Resize, Latency };
    struct Item {
        Kind kind;
        uint32_t id;   // parameter id, or width for Resize
        double value;  // normalised value, or height for Resize
    };
    std::mutex lock;
    std::vector<Item> items;
    int fd = -1;  // eventfd
    void post(Item item);
    std::vector<Item> take();
};

// What the view needs of its component.
struct ViewOwner {
    // The host's handler, referenced, for the gestures (or null).
    std::function<Steinberg::Vst::IComponentHandler*()> handler;
    // The component's turn on the UI thread, after the view's posts ran.
    std::function<void()> ui_turn;
    // The view's queue while a host run loop serves it, null once none does.
    std::function<void(std::shared_ptr<Posted>)> serve;
};

class EditorView final : public Steinberg::IPlugView,
                         public Steinberg::IPlugViewContentScaleSupport,
                         public Steinberg::Linux::IEventHandler {
  public:
    // `owner` is kept alive (referenced) while the view lives; `calls`
    // are its component's.
    EditorView(Steinberg::FUnknown* owner, editor::Monitor& monitor, ViewOwner calls);

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    Steinberg::tresult PLUGIN_API isPlatformTypeSupported(Steinberg::FIDString type) override;
    Steinberg::tresult PLUGIN_API attached(void* parent, Steinberg::FIDString type) override;
    Steinberg::tresult PLUGIN_API removed() override;
    Steinberg::tresult PLUGIN_API onWheel(float) override { return Steinberg::kResultFalse; }
    Steinberg::tresult PLUGIN_API onKeyDown(Steinberg::char16, Steinberg::int16, Steinberg::int16) override {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API onKeyUp(Steinberg::char16, Steinberg::int16, Steinberg::int16) override {
        return Steinberg::kResultFalse;
    }
    Steinberg::tresult PLUGIN_API getSize(Steinberg::ViewRect* size) override;
    Steinberg::tresult PLUGIN_API onSize(Steinberg::ViewRect* size) override;
    Steinberg::tresult PLUGIN_API onFocus(Steinberg::TBool) override { return Steinberg::kResultOk; }
    Steinberg::tresult PLUGIN_API setFrame(Steinberg::IPlugFrame* frame) override;
    Steinberg::tresult PLUGIN_API canResize() override { return Steinberg::kResultTrue; }
    Steinberg::tresult PLUGIN_API checkSizeConstraint(Steinberg::ViewRect* rect) override;

    Steinberg::tresult PLUGIN_API setContentScaleFactor(ScaleFactor factor) override;

    void PLUGIN_API onFDIsSet(Steinberg::Linux::FileDescriptor fd) override;

  private:
    ~EditorView();
    bool panel_skin();
    void drop_frame();
    // Runs the items the window thread posted: gestures, and resize requests
    // when `resize`.
    void run_posted(bool resize);

    std::atomic<uint32_t> refs_{1};
    Steinberg::FUnknown* owner_;
    editor::Monitor& monitor_;
    ViewOwner calls_;
    bool served_ = false;  // the run loop serves the queue
    std::shared_ptr<Posted> posted_ = std::make_shared<Posted>();
    Steinberg::IPlugFrame* frame_ = nullptr;
    Steinberg::Linux::IRunLoop* run_loop_ = nullptr;
    std::unique_ptr<editor::OpenWindow> window_;
};

}  // namespace kwo_plugin::vst3
