#pragma once
// The VST3 host side of kwo-testhost, as its checks see it: the module
// (the bundle's shared object, its entry points and factory), the host
// objects handed to the plug-in, and one hosted instance with raw access to
// the plug-in's interfaces next to the format-neutral `Hosted` calls.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivsthostapplication.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "plugin/tools/testhost/common.h"
#include "plugin/tools/testhost/host.h"

namespace testhost::vst3 {

using namespace Steinberg;

// UTF-16 text of the interfaces to UTF-8 and back (the plug-in's texts are
// ASCII, anything else is kept as '?').
std::string narrow(const Vst::TChar* text, size_t max = 128);
void widen(const std::string& text, Vst::TChar* out, size_t max = 128);

// The opened bundle: the shared object with its entry points called, and the
// factory GetPluginFactory gave. Closing calls ModuleExit and dlclose.
struct Module {
    ~Module();
    void* handle = nullptr;
    IPluginFactory* factory = nullptr;
    std::string so_path;
    TUID class_id{};
    // Opens the bundle folder (or the .so itself); none with `error` set.
    static std::shared_ptr<Module> open(const std::string& path, std::string& error);
};

// The .so inside a bundle folder (the first one under Contents/x86_64-linux);
// a path that is a file is taken as it is.
std::optional<std::string> bundle_binary(const std::string& path);

// Host objects are owned by the host: their references are counted, so that
// a check can see the plug-in hand back what it took, but never delete them.
template <class Interface>
class HostObject : public Interface {
  public:
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) || FUnknownPrivate::iidEqual(iid, Interface::iid)) {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return uint32(++refs_); }
    uint32 PLUGIN_API release() override { return uint32(--refs_); }
    int32_t refs() const { return refs_; }

  private:
    std::atomic<int32_t> refs_{1};
};

class HostApplication : public HostObject<Vst::IHostApplication> {
  public:
    tresult PLUGIN_API getName(Vst::String128 name) override;
    tresult PLUGIN_API createInstance(TUID cid, TUID iid, void** obj) override;
};

class ComponentHandler : public HostObject<Vst::IComponentHandler> {
  public:
    tresult PLUGIN_API beginEdit(Vst::ParamID) override;
    tresult PLUGIN_API performEdit(Vst::ParamID id, Vst::ParamValue value) override;
    tresult PLUGIN_API endEdit(Vst::ParamID) override;
    tresult PLUGIN_API restartComponent(int32 flags) override;

    // Waits at most `timeout_ms` for restart flags and takes them (0: none).
    int32 take_restart(int timeout_ms);
    // Every restart request so far, with the thread it came on.
    struct Restart {
        int32 flags;
        std::thread::id thread;
        bool during_process;
    };
    std::vector<Restart> restarts();
    // Every call of the handler so far (edits and restarts), by name, with
    // the thread it came on.
    struct Call {
        const char* name;
        std::thread::id thread;
    };
    std::vector<Call> calls();
    int edits() const { return edits_; }
    // Set by the host around its process calls.
    std::atomic<bool> in_process{false};

  private:
    std::atomic<int> edits_{0};
    std::mutex lock_;
    std::condition_variable wake_;
    void record(const char* name);
    int32 pending_ = 0;
    std::vector<Restart> restarts_;
    std::vector<Call> calls_;
};

// The changes of one parameter within a block.
class ParamQueue : public HostObject<Vst::IParamValueQueue> {
  public:
    Vst::ParamID PLUGIN_API getParameterId() override { return id; }
    int32 PLUGIN_API getPointCount() override { return int32(count); }
    tresult PLUGIN_API getPoint(int32 index, int32& offset, Vst::ParamValue& value) override;
    tresult PLUGIN_API addPoint(int32 offset, Vst::ParamValue value, int32& index) override;

    static constexpr size_t CAPACITY = 64;
    Vst::ParamID id = 0;
    size_t count = 0;
    int32 offsets[CAPACITY]{};
    Vst::ParamValue values[CAPACITY]{};
};

// A block's parameter changes, of fixed capacity so that filling it on the
// audio thread allocates nothing.
class ParamChanges : public HostObject<Vst::IParameterChanges> {
  public:
    int32 PLUGIN_API getParameterCount() override { return int32(count); }
    Vst::IParamValueQueue* PLUGIN_API getParameterData(int32 index) override;
    Vst::IParamValueQueue* PLUGIN_API addParameterData(const Vst::ParamID& id, int32& index) override;

    void clear() { count = 0; }
    // Adds a point to the queue of `id` (creating it); false when full.
    bool add(Vst::ParamID id, int32 offset, Vst::ParamValue value);

    static constexpr size_t CAPACITY = 64;
    size_t count = 0;
    ParamQueue queues[CAPACITY];
};

// A block's events, of fixed capacity.
class EventList : public HostObject<Vst::IEventList> {
  public:
    int32 PLUGIN_API getEventCount() override { return int32(count); }
    tresult PLUGIN_API getEvent(int32 index, Vst::Event& e) override;
    tresult PLUGIN_API addEvent(Vst::Event& e) override;

    void clear() { count = 0; }
    static constexpr size_t CAPACITY = 512;
    size_t count = 0;
    Vst::Event events[CAPACITY]{};
};

// A stream over a byte string that moves at most `chunk` bytes per read or
// write call (0: no limit), to catch a plug-in that assumes whole transfers.
class ByteStream : public HostObject<IBStream> {
  public:
    explicit ByteStream(std::string bytes = {}, int32 chunk = 0) : data(std::move(bytes)), chunk(chunk) {}
    tresult PLUGIN_API read(void* buffer, int32 bytes, int32* done) override;
    tresult PLUGIN_API write(void* buffer, int32 bytes, int32* done) override;
    tresult PLUGIN_API seek(int64 pos, int32 mode, int64* result) override;
    tresult PLUGIN_API tell(int64* pos) override;

    std::string data;
    int32 chunk = 0;
    int64 pos = 0;
};

// What one block hands the plug-in.
struct Block {
    uint32_t frames = 0;
    std::vector<Note> notes;
    struct Change {
        Vst::ParamID id;
        int32 offset;
        Vst::ParamValue normalized;
    };
    std::vector<Change> changes;
    std::optional<Transport> transport;
    // Overrides of the transport's fields, for the odd values a check sends.
    std::optional<Vst::ProcessContext> context;
    bool in_place = false;   // the output buffers are the input ones
    bool no_buffers = false;  // no audio buses at all (a flush)
};

// One instance of the plug-in with its own main and audio threads.
class Instance : public Hosted {
  public:
    // Creates, initialises and connects the instance on its main thread;
    // none with `error` set.
    static std::unique_ptr<Instance> create(std::shared_ptr<Module> module, std::string& error);
    ~Instance() override;

    TESTHOST_HOSTED_CALLS

    // One block on the audio thread; the output lands in `left` and `right`
    // (resized to the block). The plug-in's answer.
    tresult run(const Block& block, std::vector<float>& left, std::vector<float>& right);
    // Runs `fn` on the instance's main or audio thread and waits for it.
    void on_main(const std::function<void()>& fn) { main_.run(fn); }
    void on_audio(const std::function<void()>& fn) { audio_.run(fn); }
    std::thread::id audio_thread() const { return audio_.id(); }
    std::thread::id main_thread() const { return main_.id(); }

    Vst::IComponent* component() { return component_; }
    Vst::IAudioProcessor* processor() { return processor_; }
    Vst::IEditController* controller() { return controller_; }
    ComponentHandler& handler() { return handler_; }
    HostApplication& host() { return host_; }
    bool active() const { return active_; }
    double rate() const { return rate_; }
    uint32_t max_block() const { return max_block_; }

  private:
    Instance(std::shared_ptr<Module> module) : module_(std::move(module)) {}
    tresult run_on_audio(const Block& block, std::vector<float>& left, std::vector<float>& right);

    std::shared_ptr<Module> module_;
    HostApplication host_;
    ComponentHandler handler_;
    Vst::IComponent* component_ = nullptr;
    Vst::IAudioProcessor* processor_ = nullptr;
    Vst::IEditController* controller_ = nullptr;
    bool separate_controller_ = false;
    bool active_ = false;
    bool processing_ = false;
    double rate_ = 44100;
    uint32_t max_block_ = 512;
    std::atomic<uint32_t> latency_{0};
    int64_t position_ = 0;  // samples processed since activation
    // The audio thread's buffers, sized at activation.
    std::vector<float> in_l_, in_r_, out_l_, out_r_;
    ParamChanges changes_, out_changes_;
    EventList events_;
    Worker main_;
    Worker audio_;
};

// The four exported names the library must have, and nothing else.
inline constexpr const char* EXPORTS[] = {"GetPluginFactory", "ModuleEntry", "ModuleExit", "clap_entry"};

}  // namespace testhost::vst3
