// kwo-editor-shot's VST3 side: the bundle's binary through ModuleEntry and
// GetPluginFactory, one instance of the class "KWOEmulatorNQ001", its view
// in the parent window, and the host's frame with a run loop whose handlers
// run on the main thread.
#include <dlfcn.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "plugin/tools/editor-shot/editor_shot.h"
#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/gui/iplugviewcontentscalesupport.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"

namespace editor_shot {

namespace {

using namespace Steinberg;
namespace fs = std::filesystem;

// Reference counting that never frees: the host's objects live as long as
// the tool.
template <class... I>
class Fixed : public I... {
  public:
    // The constant 1 is not a real count: since release never deletes, a Stream can sit on the
    // stack and Frame and Handler can be plain members, whatever number of references the plug-in
    // takes or drops.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
};

// A growable in-memory stream for the plug-in's state. Reads and writes share the single position
// pos, and finish takes the saved bytes straight from data.
class Stream final : public Fixed<IBStream> {
  public:
    explicit Stream(std::string bytes = {}) : data(std::move(bytes)) {}
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, IBStream::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = static_cast<IBStream*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    tresult PLUGIN_API read(void* buffer, int32 bytes, int32* done) override {
        // Clamps the request to what is left, so a short read still succeeds and done tells how
        // much came. With 10 bytes and pos at 8, asking for 4 copies 2; at or past the end it
        // copies 0.
        const int64 n = std::clamp<int64>(int64(data.size()) - pos, 0, bytes);
        if (n > 0) std::memcpy(buffer, data.data() + pos, size_t(n));
        pos += n;
        if (done) *done = int32(n);
        return kResultOk;
    }
    tresult PLUGIN_API write(void* buffer, int32 bytes, int32* done) override {
        // Grows only when the write runs past the end, and otherwise overwrites in place. With 10
        // bytes and pos at 8, writing 4 resizes to 12, replaces the last two bytes and adds two.
        if (int64(data.size()) < pos + bytes) data.resize(size_t(pos + bytes));
        std::memcpy(data.data() + pos, buffer, size_t(bytes));
        pos += bytes;
        if (done) *done = bytes;
        return kResultOk;
    }
    tresult PLUGIN_API seek(int64 to, int32 mode, int64* result) override {
        // Any mode other than set or current counts from the end: with 100 bytes, an offset of -10
        // in that mode gives position 90.
        pos = (mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? pos : int64(data.size())) + to;
        if (result) *result = pos;
        return kResultOk;
    }
    tresult PLUGIN_API tell(int64* at) override {
        if (at) *at = pos;
        return kResultOk;
    }
    std::string data;
    int64 pos = 0;
};

// The host's frame of the view and its run loop.
class Frame final : public Fixed<IPlugFrame, Linux::IRunLoop> {
  public:
    explicit Frame(Resizes& resizes) : resizes_(resizes) {}
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid) ||
            FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = static_cast<IPlugFrame*>(this);
            return kResultOk;
        }
        if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
            *obj = static_cast<Linux::IRunLoop*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    tresult PLUGIN_API resizeView(IPlugView*, ViewRect* r) override {
        if (r == nullptr) return kInvalidArgument;
        // The view is not resized here. The size waits in Resizes until someone takes it, and a
        // newer request replaces an older one: 800x600 followed by 900x700 leaves only 900x700.
        resizes_.request(uint32_t(r->getWidth()), uint32_t(r->getHeight()));
        return kResultOk;
    }
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler,
                                            Linux::FileDescriptor fd) override {
        handlers_.push_back({handler, fd});
        return kResultOk;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override {
        // Drops each registration of this handler, whatever its descriptor; a handler that was
        // never registered changes nothing and still gets kResultOk.
        std::erase_if(handlers_, [&](const auto& h) { return h.first == handler; });
        return kResultOk;
    }
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler*, Linux::TimerInterval) override {
        // Timers are refused, so this run loop serves descriptors only.
        return kResultFalse;
    }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler*) override { return kResultFalse; }

    // Runs the handlers whose descriptors are readable.
    void run() {
        // Iterates over a copy, because a handler may register or unregister from inside
        // onFDIsSet, and changing handlers_ would invalidate the loop's iterators.
        const auto now = handlers_;
        for (const auto& [handler, fd] : now) {
            pollfd p{fd, POLLIN, 0};
            // The zero timeout keeps pump from blocking. poll also returns 1 for a hang-up or an
            // error alone, hence the separate test for POLLIN.
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) handler->onFDIsSet(fd);
        }
    }

  private:
    Resizes& resizes_;
    std::vector<std::pair<Linux::IEventHandler*, Linux::FileDescriptor>> handlers_;
};

// The host's component handler: counts the editor's gestures, which the
// view runs on the main thread.
class Handler final : public Fixed<Vst::IComponentHandler> {
  public:
    explicit Handler(Gestures& g) : g_(g) {}
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, Vst::IComponentHandler::iid) ||
            FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = static_cast<Vst::IComponentHandler*>(this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    // Only the number of calls is kept here and in the two methods below; parameter ids and values
    // are dropped.
    tresult PLUGIN_API beginEdit(Vst::ParamID) override {
        ++g_.begin;
        return kResultOk;
    }
    tresult PLUGIN_API performEdit(Vst::ParamID, Vst::ParamValue) override {
        ++g_.value;
        return kResultOk;
    }
    tresult PLUGIN_API endEdit(Vst::ParamID) override {
        ++g_.end;
        return kResultOk;
    }
    tresult PLUGIN_API restartComponent(int32) override { return kResultOk; }

  private:
    Gestures& g_;
};

// Calls must follow the order of the plug-in's life: the constructor loads and initializes, start
// activates and creates the view, then set_scale, size, open, set_size and pump may be used, close
// gives up the view and finish tears down the rest. The audio thread runs from start to finish and
// touches only processor_ and stop_; everything else stays with the calling thread.
class Vst3Side final : public Side {
  public:
    explicit Vst3Side(const std::string& bundle) : frame_(resizes), handler_(gestures) {
        const fs::path dir = fs::path(bundle) / "Contents" / "x86_64-linux";
        // The binary carries the bundle's name without its extension: Foo.vst3 leads to
        // Foo.vst3/Contents/x86_64-linux/Foo.so.
        const fs::path so = dir / (fs::path(bundle).stem().string() + ".so");
        library_ = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library_) die(std::string("cannot load ") + so.string() + ": " + dlerror());
        auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(library_, "ModuleEntry"));
        auto factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(library_, "GetPluginFactory"));
        if (!entry || !factory || !entry(library_)) die("no VST3 module entry");
        factory_ = factory();
        TUID cid;
        // The class id is these 16 characters taken as raw bytes, without the terminating zero.
        std::memcpy(cid, "KWOEmulatorNQ001", 16);
        void* made = nullptr;
        if (!factory_ || factory_->createInstance(cid, Vst::IComponent::iid, &made) != kResultOk || !made)
            die("the factory made no component");
        component_ = static_cast<Vst::IComponent*>(made);
        component_->initialize(nullptr);
        // One object must serve as component, processor and controller, so a single initialize
        // covers all three and no state has to be passed to a separate controller. Each successful
        // query holds a reference that finish releases.
        if (component_->queryInterface(Vst::IAudioProcessor::iid, reinterpret_cast<void**>(&processor_)) !=
                kResultOk ||
            component_->queryInterface(Vst::IEditController::iid, reinterpret_cast<void**>(&controller_)) !=
                kResultOk)
            die("the component is not its own processor and controller");
        controller_->setComponentHandler(&handler_);
    }

    void start(const std::optional<std::string>& state) override {
        // The state goes in before setup and activation, so the first processed block already runs
        // with it.
        if (state) {
            Stream s(*state);
            if (component_->setState(&s) != kResultOk) die("the state was refused");
        }
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, int32(BLOCK), RATE};
        if (processor_->setupProcessing(setup) != kResultOk || component_->setActive(true) != kResultOk)
            die("the plug-in did not activate");
        // Starts only after setActive succeeded, since the thread begins calling the processor at
        // once. From here on the audio runs alongside the view's creation and use.
        audio_ = std::thread([this] { process(); });
        view_ = controller_->createView(Vst::ViewType::kEditor);
        if (!view_) die("no editor view");
        // The view reaches the run loop by querying this frame for IRunLoop, so the frame is set
        // before open attaches the view.
        view_->setFrame(&frame_);
    }
    void set_scale(double factor) override {
        IPlugViewContentScaleSupport* scale = nullptr;
        // Scaling is optional: a view without this interface is left as it is. The query hands out
        // a reference, released after use.
        if (view_->queryInterface(IPlugViewContentScaleSupport::iid, reinterpret_cast<void**>(&scale)) ==
            kResultOk) {
            scale->setContentScaleFactor(float(factor));
            scale->release();
        }
    }
    std::pair<uint32_t, uint32_t> size() override {
        ViewRect r;
        if (view_->getSize(&r) != kResultOk) die("no editor size");
        return {uint32_t(r.getWidth()), uint32_t(r.getHeight())};
    }
    void open(uint32_t parent) override {
        // The X11 window id itself travels in the pointer argument; it is widened to pointer size,
        // not passed by address.
        if (view_->attached(reinterpret_cast<void*>(uintptr_t(parent)), kPlatformTypeX11EmbedWindowID) !=
            kResultOk)
            die("the editor did not open");
    }
    void set_size(uint32_t w, uint32_t h) override {
        ViewRect r(0, 0, int32(w), int32(h));
        view_->onSize(&r);
    }
    void close() override {
        // The frame stays set during removed, so the view can still unregister its handlers there.
        // After release view_ is null, and the methods that use it must not be called again.
        view_->removed();
        view_->setFrame(nullptr);
        view_->release();
        view_ = nullptr;
    }
    void pump() override { frame_.run(); }
    std::string finish() override {
        stop_ = true;
        // The join lets the thread finish its current block and call setProcessing(false) before
        // the component is deactivated.
        audio_.join();
        component_->setActive(false);
        Stream out;
        // The state is read while the component is still initialized, into memory the tool owns,
        // so it outlives the library's unloading.
        if (component_->getState(&out) != kResultOk) die("the state was not saved");
        controller_->setComponentHandler(nullptr);
        processor_->release();
        controller_->release();
        component_->terminate();
        component_->release();
        factory_->release();
        // ModuleExit is optional, unlike ModuleEntry. It runs after the last plug-in reference is
        // released and before dlclose unmaps the code.
        if (auto exit = reinterpret_cast<bool (*)()>(dlsym(library_, "ModuleExit"))) exit();
        dlclose(library_);
        return out.data;
    }

  private:
    void process() {
        processor_->setProcessing(true);
        std::vector<float> l(BLOCK), r(BLOCK), ol(BLOCK), orr(BLOCK);
        float* ins[2] = {l.data(), r.data()};
        float* outs[2] = {ol.data(), orr.data()};
        Vst::AudioBusBuffers in{}, out{};
        in.numChannels = out.numChannels = 2;
        in.channelBuffers32 = ins;
        out.channelBuffers32 = outs;
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            Vst::ProcessData data;
            data.processMode = Vst::kRealtime;
            data.symbolicSampleSize = Vst::kSample32;
            data.numSamples = int32(BLOCK);
            data.numInputs = 1;
            data.numOutputs = 1;
            data.inputs = &in;
            data.outputs = &out;
            processor_->process(data);
            // Advances an absolute deadline, so time spent in process does not add up as drift,
            // and a late block is followed at once by the next. One block lasts 256 * 1e9 / 48000
            // ns, truncated to 5,333,333 ns.
            next += std::chrono::nanoseconds(int64_t(BLOCK * 1e9 / RATE));
            std::this_thread::sleep_until(next);
        }
        processor_->setProcessing(false);
    }

    void* library_ = nullptr;
    IPluginFactory* factory_ = nullptr;
    Vst::IComponent* component_ = nullptr;
    Vst::IAudioProcessor* processor_ = nullptr;
    Vst::IEditController* controller_ = nullptr;
    // Non-null only between start and close.
    IPlugView* view_ = nullptr;
    Frame frame_;
    Handler handler_;
    std::thread audio_;
    // Set by finish and read by the audio thread once per block, hence atomic.
    std::atomic<bool> stop_{false};
};

}  // namespace

// Loading already happens in the constructor, which ends in die on failure, so the result is never
// null.
std::unique_ptr<Side> vst3_side(const std::string& path) { return std::make_unique<Vst3Side>(path); }

}  // namespace editor_shot
