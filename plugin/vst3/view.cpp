/*
 * Embeds the editor in the host's X11 window and relays between the two. A gesture sets the
 * parameter in ViewSetter, then joins the Posted queue, whose eventfd wakes the host's run loop
 * into onFDIsSet; run_posted replays the items as handler and frame calls. setFrame ties the queue
 * to the run loop and drop_frame unties it, while attached opens the window and removed closes it
 * and replays what is left. The host's sizes are physical pixels, converted from and to the
 * editor's logical ones.
 */
#include "plugin/vst3/view.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <shared_mutex>

#include "plugin/editor/window_scale.h"

namespace kwo_plugin::vst3 {

using namespace Steinberg;

void Posted::post(Item item) {
    {
        std::lock_guard guard(lock);
        items.push_back(item);
    }
    // Written after the item is queued, so a woken reader finds it. Without an eventfd the item
    // waits for the next take.
    if (fd >= 0) {
        const uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
    }
}

std::vector<Posted::Item> Posted::take() {
    std::lock_guard guard(lock);
    // Swapping the whole batch out keeps the lock short: run_posted calls the host without holding
    // it, and a post made during those calls joins the next batch.
    return std::exchange(items, {});
}

namespace {

// The editor's gestures: the plug-in takes the value at once; the host
// hears of it on its UI thread.
class ViewSetter final : public editor::ParamSetter {
  public:
    ViewSetter(std::shared_ptr<Posted> posted, std::shared_ptr<KwoParams> params)
        : posted_(std::move(posted)), params_(std::move(params)) {}
    void begin(std::string_view id) override { push(id, Posted::Begin, std::nullopt); }
    void set_normalized(std::string_view id, float value) override { push(id, Posted::Perform, value); }
    void end(std::string_view id) override { push(id, Posted::End, std::nullopt); }

  private:
    void push(std::string_view id, Posted::Kind kind, std::optional<float> normalized) {
        // An unknown id is dropped without a post. Begin and End carry no value, so they leave the
        // parameter alone and post 0.
        const std::optional<framework::ParamRef> param = params_->params.find(id);
        if (!param) return;
        uint32_t host_id = 0;
        std::visit(
            [&](auto* p) {
                if (normalized) p->set_normalized(*normalized);
                host_id = p->host_id();
            },
            *param);
        posted_->post({kind, host_id, normalized.value_or(0)});
    }
    std::shared_ptr<Posted> posted_;
    std::shared_ptr<KwoParams> params_;
};

}  // namespace

EditorView::EditorView(FUnknown* owner, editor::Monitor& monitor, ViewOwner calls)
    : owner_(owner), monitor_(monitor), calls_(std::move(calls)) {
    owner_->addRef();
    // The eventfd is a counter, so posts merge: three before the loop wakes make one read of 3 and
    // one batch of three items.
    posted_->fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

EditorView::~EditorView() {
    // The window goes first because its teardown can still post. The handler is unregistered
    // before its descriptor is closed, and the owner is released last because drop_frame calls
    // into the component.
    window_.reset();
    drop_frame();
    if (posted_->fd >= 0) ::close(posted_->fd);
    // The queue is shared and may outlive the view; with -1 a late post does not write to a closed
    // or reused descriptor.
    posted_->fd = -1;
    owner_->release();
}

tresult PLUGIN_API EditorView::queryInterface(const TUID iid, void** obj) {
    if (obj == nullptr) return kInvalidArgument;
    // Each base has its own subobject, so the pointer must be cast to the interface asked for.
    // FUnknown goes through IPlugView, which keeps the object's identity the same for each query.
    if (FUnknownPrivate::iidEqual(iid, IPlugView::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
        *obj = static_cast<IPlugView*>(this);
    } else if (FUnknownPrivate::iidEqual(iid, IPlugViewContentScaleSupport::iid)) {
        *obj = static_cast<IPlugViewContentScaleSupport*>(this);
    } else if (FUnknownPrivate::iidEqual(iid, Linux::IEventHandler::iid)) {
        *obj = static_cast<Linux::IEventHandler*>(this);
    } else {
        *obj = nullptr;
        return kNoInterface;
    }
    addRef();
    return kResultOk;
}

uint32 PLUGIN_API EditorView::addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 PLUGIN_API EditorView::release() {
    const uint32 left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

tresult PLUGIN_API EditorView::isPlatformTypeSupported(FIDString type) {
    return type != nullptr && std::strcmp(type, kPlatformTypeX11EmbedWindowID) == 0 ? kResultTrue
                                                                                    : kResultFalse;
}

tresult PLUGIN_API EditorView::attached(void* parent, FIDString type) {
    if (parent == nullptr || isPlatformTypeSupported(type) != kResultTrue) return kResultFalse;
    window_.reset();
    framework::WindowHost host;
    host.setter = std::make_shared<ViewSetter>(posted_, monitor_.shared_params());
    std::weak_ptr<Posted> posted = posted_;
    host.request_resize = [posted](window::Size size) {
        // A resize travels in the gesture fields: 800 × 600 is posted as id 800 and value 600.0,
        // and run_posted turns them back into a rectangle.
        if (auto p = posted.lock()) p->post({Posted::Resize, size.width, double(size.height)});
    };
    auto open = monitor_.spawn(uint32_t(reinterpret_cast<uintptr_t>(parent)), std::move(host));
    if (!open->opened()) return kResultFalse;
    window_ = std::move(open);
    return kResultOk;
}

tresult PLUGIN_API EditorView::removed() {
    window_.reset();
    // The window's teardown ends a gesture still open; the host hears it
    // now, on its UI thread, since the run loop may be gone before it fires.
    run_posted(false);
    return kResultOk;
}

tresult PLUGIN_API EditorView::getSize(ViewRect* size) {
    if (size == nullptr) return kInvalidArgument;
    const window::Size s = window::physical_size(monitor_.size(), monitor_.host_scale());
    *size = ViewRect(0, 0, int32(s.width), int32(s.height));
    return kResultOk;
}

tresult PLUGIN_API EditorView::onSize(ViewRect* size) {
    if (size == nullptr) return kInvalidArgument;
    // Clamped before the cast, since a negative side would wrap to a huge unsigned one. At scale
    // 1.5 a 1200 × 900 rectangle is stored as 800 × 600.
    const window::Size physical{uint32_t(std::max(size->getWidth(), 1)),
                                uint32_t(std::max(size->getHeight(), 1))};
    const window::Size logical = window::logical_size(physical, monitor_.host_scale());
    monitor_.params().editor_state.set_size(logical.width, logical.height);
    return kResultOk;
}

bool EditorView::panel_skin() {
    framework::SharedState& shared = *monitor_.editor().state();
    std::shared_lock guard(shared.lock);
    return shared.state.skin == editor::SkinMode::Lcd;
}

tresult PLUGIN_API EditorView::checkSizeConstraint(ViewRect* rect) {
    if (rect == nullptr) return kInvalidArgument;
    const auto [w, h] =
        window_scale::fit_size(uint32_t(std::max(rect->getWidth(), 0)),
                               uint32_t(std::max(rect->getHeight(), 0)), panel_skin(), monitor_.host_scale());
    // The top-left corner stays put; the fitted size moves the right and bottom edges.
    rect->right = rect->left + int32(w);
    rect->bottom = rect->top + int32(h);
    return kResultTrue;
}

void EditorView::drop_frame() {
    // The component is told first that the queue is no longer served, then the handler is
    // unregistered while the run loop is still referenced. Cleared fields make a second call
    // harmless.
    if (served_) {
        served_ = false;
        if (calls_.serve) calls_.serve(nullptr);
    }
    if (run_loop_ != nullptr) {
        run_loop_->unregisterEventHandler(this);
        run_loop_->release();
        run_loop_ = nullptr;
    }
    if (frame_ != nullptr) {
        frame_->release();
        frame_ = nullptr;
    }
}

tresult PLUGIN_API EditorView::setFrame(IPlugFrame* frame) {
    drop_frame();
    if (frame == nullptr) return kResultOk;
    frame->addRef();
    frame_ = frame;
    void* loop = nullptr;
    if (frame->queryInterface(Linux::IRunLoop::iid, &loop) == kResultOk && loop != nullptr) {
        // The query already returned a reference, which drop_frame releases, so unlike the frame
        // the loop gets no addRef.
        run_loop_ = static_cast<Linux::IRunLoop*>(loop);
        if (posted_->fd >= 0 && run_loop_->registerEventHandler(this, posted_->fd) == kResultOk && calls_.serve) {
            served_ = true;
            calls_.serve(posted_);
        }
    }
    return kResultOk;
}

tresult PLUGIN_API EditorView::setContentScaleFactor(ScaleFactor factor) {
    // Written as a negation so that not-a-number is refused too.
    if (!(factor > 0)) return kResultFalse;
    return monitor_.set_scale_factor(factor) ? kResultOk : kResultFalse;
}

void PLUGIN_API EditorView::onFDIsSet(Linux::FileDescriptor) {
    // Reading resets the counter; otherwise the descriptor would stay readable and the loop would
    // call again without end. It comes before the take, so a post landing in between wakes the
    // loop once more, at worst for an empty batch.
    uint64_t count;
    (void)::read(posted_->fd, &count, sizeof count);
    run_posted(true);
}

void EditorView::run_posted(bool resize) {
    // Held while it runs: a host may drop the view from inside resizeView.
    addRef();
    Vst::IComponentHandler* handler = calls_.handler ? calls_.handler() : nullptr;
    for (const Posted::Item& item : posted_->take()) {
        switch (item.kind) {
            case Posted::Begin:
                if (handler) handler->beginEdit(item.id);
                break;
            case Posted::Perform:
                if (handler) handler->performEdit(item.id, item.value);
                break;
            case Posted::End:
                if (handler) handler->endEdit(item.id);
                break;
            case Posted::Resize:
                // The frame is checked for each item, since an earlier host call may have replaced
                // or cleared it. After removed, resize requests are taken and dropped.
                if (resize && frame_ != nullptr) {
                    ViewRect r(0, 0, int32(item.id), int32(item.value));
                    frame_->resizeView(this, &r);
                }
                break;
            case Posted::Latency:  // a wake for the turn below
                break;
        }
    }
    if (handler) handler->release();
    // Runs even for an empty batch or a null handler; a Latency item relies on this call alone.
    if (calls_.ui_turn) calls_.ui_turn();
    // May delete the view, so no member may be touched after it.
    release();
}

}  // namespace kwo_plugin::vst3
