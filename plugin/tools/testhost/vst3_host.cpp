// The VST3 host side: the module, the host objects and the hosted instance.
#include "plugin/tools/testhost/vst3_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "public.sdk/source/common/memorystream.h"
#include "pluginterfaces/vst/vstspeaker.h"

namespace testhost::vst3 {

// Stops at a zero or after max units, whichever comes first. Each UTF-16 unit from 0x80 up becomes
// one question mark, so a character made of a surrogate pair gives two.
std::string narrow(const Vst::TChar* text, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && text[i] != 0; ++i) out += text[i] < 0x80 ? char(text[i]) : '?';
    return out;
}

// max includes the closing zero and must be at least 1, since max - 1 would wrap at 0. With a max
// of 5, "gains" is cut to "gain".
void widen(const std::string& text, Vst::TChar* out, size_t max) {
    size_t n = std::min(text.size(), max - 1);
    // Going through unsigned char stops sign extension: the byte 0xE9 becomes 0x00E9 and not
    // 0xFFE9.
    for (size_t i = 0; i < n; ++i) out[i] = Vst::TChar(static_cast<unsigned char>(text[i]));
    out[n] = 0;
}

// ---- Module ----

std::optional<std::string> bundle_binary(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    // A plain file is taken as the library itself, so a path to the .so works as well as one to
    // the bundle.
    if (fs::is_regular_file(path, error)) return path;
    fs::path folder = fs::path(path) / "Contents" / "x86_64-linux";
    std::vector<std::string> found;
    // With an error_code, a folder that cannot be opened gives an empty loop instead of an
    // exception, and found stays empty.
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().extension() == ".so") found.push_back(entry.path().string());
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified; sorting makes the choice the same on each run when there are
    // several libraries.
    std::sort(found.begin(), found.end());
    return found.front();
}

// Each early return drops the only reference to the module, so ~Module undoes the steps that were
// reached. On null, error holds the reason.
std::shared_ptr<Module> Module::open(const std::string& path, std::string& error) {
    auto so = bundle_binary(path);
    if (!so) {
        error = "no Contents/x86_64-linux/*.so in " + path;
        return nullptr;
    }
    auto module = std::make_shared<Module>();
    module->so_path = *so;
    // RTLD_NOW makes an unresolved symbol fail here with a message and not later in the middle of
    // a call. RTLD_LOCAL keeps the plug-in's symbols from serving libraries loaded after it.
    module->handle = dlopen(so->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module->handle == nullptr) {
        const char* why = dlerror();
        error = std::string("dlopen: ") + (why ? why : "failed");
        return nullptr;
    }
    using Entry = bool (*)(void*);
    using GetFactory = IPluginFactory* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(module->handle, "ModuleEntry"));
    auto get_factory = reinterpret_cast<GetFactory>(dlsym(module->handle, "GetPluginFactory"));
    if (entry == nullptr || get_factory == nullptr) {
        error = "ModuleEntry or GetPluginFactory is not exported";
        return nullptr;
    }
    // VST3 on Linux wants ModuleEntry called with the dlopen handle before the factory is asked
    // for.
    if (!entry(module->handle)) {
        error = "ModuleEntry answered false";
        return nullptr;
    }
    // This reference belongs to the module and is released in ~Module.
    module->factory = get_factory();
    if (module->factory == nullptr) {
        error = "GetPluginFactory answered null";
        return nullptr;
    }
    bool found = false;
    // Takes the first class of the audio effect category and passes over others, such as separate
    // controllers. A class whose info cannot be read is skipped.
    for (int32 i = 0; i < module->factory->countClasses() && !found; ++i) {
        PClassInfo info{};
        if (module->factory->getClassInfo(i, &info) != kResultOk) continue;
        if (std::strcmp(info.category, kVstAudioEffectClass) == 0) {
            // A TUID is an array of 16 bytes, which cannot be assigned.
            std::memcpy(module->class_id, info.cid, sizeof(TUID));
            found = true;
        }
    }
    if (!found) {
        error = "the factory has no audio effect class";
        return nullptr;
    }
    return module;
}

// The order matters: the factory's code lives in the library, so it is released first, then
// ModuleExit runs, and dlclose comes last. Either pointer is null when open failed before setting
// it.
Module::~Module() {
    if (factory != nullptr) factory->release();
    if (handle != nullptr) {
        if (auto exit = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit"))) exit();
        dlclose(handle);
    }
}

namespace {

// Counts what the plug-in calls while it lives.
struct AudioCall {
    AudioCall() { rt::enter(); }
    ~AudioCall() { rt::leave(); }
};

}  // namespace

// ---- host objects ----

tresult PLUGIN_API HostApplication::getName(Vst::String128 name) {
    widen("kwo-testhost", name);
    return kResultOk;
}

tresult PLUGIN_API HostApplication::createInstance(TUID, TUID, void** obj) {
    *obj = nullptr;
    // This host makes no objects for the plug-in, such as messages. The out pointer is cleared as
    // well, so a caller that looks only at that sees null.
    return kResultFalse;
}

// Takes lock_ itself, so it is called before the caller's own guarded section, as restartComponent
// does. The thread is kept with the name so that checks can tell where a call came from.
void ComponentHandler::record(const char* name) {
    std::lock_guard guard(lock_);
    calls_.push_back({name, std::this_thread::get_id()});
}

tresult PLUGIN_API ComponentHandler::beginEdit(Vst::ParamID) {
    record("beginEdit");
    return kResultOk;
}
tresult PLUGIN_API ComponentHandler::performEdit(Vst::ParamID, Vst::ParamValue) {
    record("performEdit");
    ++edits_;
    return kResultOk;
}
tresult PLUGIN_API ComponentHandler::endEdit(Vst::ParamID) {
    record("endEdit");
    return kResultOk;
}

// Only notes the request, because it may arrive on any thread. The host acts on it later, when it
// calls take_restart.
tresult PLUGIN_API ComponentHandler::restartComponent(int32 flags) {
    record("restartComponent");
    {
        std::lock_guard guard(lock_);
        // Flags add up until they are taken: a latency change followed by a parameter change come
        // out of take_restart as one value with both bits set.
        pending_ |= flags;
        restarts_.push_back({flags, std::this_thread::get_id(), in_process.load()});
    }
    // Notified after the lock is released, so that the woken thread does not have to wait for it
    // straight away.
    wake_.notify_all();
    return kResultOk;
}

// Returns the gathered flags and clears them, or 0 when none came in time; a timeout of 0 is a
// plain poll. The predicate also catches a request made before the wait began and ignores spurious
// wake-ups.
int32 ComponentHandler::take_restart(int timeout_ms) {
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return pending_ != 0; });
    return std::exchange(pending_, 0);
}

std::vector<ComponentHandler::Restart> ComponentHandler::restarts() {
    std::lock_guard guard(lock_);
    // Returns a copy made under the lock, since the plug-in may add entries from another thread
    // while the caller reads.
    return restarts_;
}

std::vector<ComponentHandler::Call> ComponentHandler::calls() {
    std::lock_guard guard(lock_);
    return calls_;
}

tresult PLUGIN_API ParamQueue::getPoint(int32 index, int32& offset, Vst::ParamValue& value) {
    if (index < 0 || size_t(index) >= count) return kInvalidArgument;
    offset = offsets[index];
    value = values[index];
    return kResultOk;
}

tresult PLUGIN_API ParamQueue::addPoint(int32 offset, Vst::ParamValue value, int32& index) {
    // A full queue refuses the point and leaves count and index as they were.
    if (count == CAPACITY) return kResultFalse;
    offsets[count] = offset;
    values[count] = value;
    index = int32(count++);
    return kResultOk;
}

Vst::IParamValueQueue* PLUGIN_API ParamChanges::getParameterData(int32 index) {
    if (index < 0 || size_t(index) >= count) return nullptr;
    return &queues[index];
}

// Keeps one queue for each parameter: a second change to the same id in a block gets the existing
// queue. Null means that every slot is taken by another id.
Vst::IParamValueQueue* PLUGIN_API ParamChanges::addParameterData(const Vst::ParamID& id, int32& index) {
    for (size_t i = 0; i < count; ++i)
        if (queues[i].id == id) {
            index = int32(i);
            return &queues[i];
        }
    if (count == CAPACITY) return nullptr;
    queues[count].id = id;
    // Slots are reused from block to block, so points left from an earlier use must not be
    // counted.
    queues[count].count = 0;
    index = int32(count);
    return &queues[count++];
}

// index first receives the queue's place and then the point's; neither is needed here. False means
// that the queues or the points ran out.
bool ParamChanges::add(Vst::ParamID id, int32 offset, Vst::ParamValue value) {
    int32 index = 0;
    auto* queue = addParameterData(id, index);
    return queue != nullptr && queue->addPoint(offset, value, index) == kResultOk;
}

tresult PLUGIN_API EventList::getEvent(int32 index, Vst::Event& e) {
    if (index < 0 || size_t(index) >= count) return kInvalidArgument;
    e = events[index];
    return kResultOk;
}

tresult PLUGIN_API EventList::addEvent(Vst::Event& e) {
    if (count == CAPACITY) return kResultFalse;
    events[count++] = e;
    return kResultOk;
}

// Gives the smallest of what was asked for, what is left and, when set, chunk. With 10 bytes and
// pos at 8, a request for 4 gives 2. At the end it answers kResultOk with 0 bytes, so the reader
// has to look at done.
tresult PLUGIN_API ByteStream::read(void* buffer, int32 bytes, int32* done) {
    if (bytes < 0) return kInvalidArgument;
    // pos can lie past the end after a seek; the lower limit of 0 turns that into an empty read.
    int64 left = std::max<int64>(int64(data.size()) - pos, 0);
    int64 n = std::min<int64>(bytes, left);
    if (chunk > 0) n = std::min<int64>(n, chunk);
    if (n > 0) std::memcpy(buffer, data.data() + pos, size_t(n));
    pos += n;
    if (done != nullptr) *done = int32(n);
    return kResultOk;
}

// Overwrites from pos and grows the data only as far as needed. With a chunk of 3, a write of 10
// bytes stores 3 and reports 3, so the plug-in has to loop over the rest.
tresult PLUGIN_API ByteStream::write(void* buffer, int32 bytes, int32* done) {
    if (bytes < 0) return kInvalidArgument;
    int64 n = bytes;
    if (chunk > 0) n = std::min<int64>(n, chunk);
    // After a seek past the end, resize fills the gap with zeros.
    if (int64(data.size()) < pos + n) data.resize(size_t(pos + n));
    if (n > 0) std::memcpy(data.data() + pos, buffer, size_t(n));
    pos += n;
    if (done != nullptr) *done = int32(n);
    return kResultOk;
}

tresult PLUGIN_API ByteStream::seek(int64 to, int32 mode, int64* result) {
    // Any mode other than set or current counts from the end. With 10 bytes, an offset of -4 from
    // the end lands on 6.
    int64 base = mode == kIBSeekSet ? 0 : mode == kIBSeekCur ? pos : int64(data.size());
    // A target before the start is refused and pos stays where it was; one past the end is
    // allowed.
    if (base + to < 0) return kInvalidArgument;
    pos = base + to;
    if (result != nullptr) *result = pos;
    return kResultOk;
}

tresult PLUGIN_API ByteStream::tell(int64* at) {
    if (at == nullptr) return kInvalidArgument;
    *at = pos;
    return kResultOk;
}

// ---- Instance ----

namespace {

// Fills the SDK's stream (as hosts' own streams behave) with `bytes`, read
// from the start.
void fill(MemoryStream& stream, const std::string& bytes) {
    int32 written = 0;
    // The SDK declares the buffer of write as non-const although it only reads from it, hence the
    // cast.
    stream.write(const_cast<char*>(bytes.data()), int32(bytes.size()), &written);
    // Writing leaves the position at the end, where the plug-in would find nothing to read.
    stream.seek(0, IBStream::kIBSeekSet, nullptr);
}

}  // namespace

// Builds the instance on its main thread. The error text is also the sign of failure, so it must
// be empty on entry. On failure self is destroyed, and ~Instance gives back whatever had been
// created.
std::unique_ptr<Instance> Instance::create(std::shared_ptr<Module> module, std::string& error) {
    std::unique_ptr<Instance> self(new Instance(std::move(module)));
    Instance* in = self.get();
    in->on_main([&] {
        Module& m = *in->module_;
        void* obj = nullptr;
        if (m.factory->createInstance(m.class_id, Vst::IComponent::iid, &obj) != kResultOk || obj == nullptr) {
            error = "createInstance of the component failed";
            return;
        }
        // Stored before initialize is tried, so that ~Instance releases the component even if that
        // fails.
        in->component_ = static_cast<Vst::IComponent*>(obj);
        if (in->component_->initialize(&in->host_) != kResultOk) {
            error = "IComponent::initialize failed";
            return;
        }
        if (in->component_->queryInterface(Vst::IAudioProcessor::iid, &obj) != kResultOk) {
            error = "no IAudioProcessor";
            return;
        }
        in->processor_ = static_cast<Vst::IAudioProcessor*>(obj);
        // A plug-in may be component and controller in one object, and this query finds that case.
        // Otherwise the controller's class id is asked for and a second object is created.
        if (in->component_->queryInterface(Vst::IEditController::iid, &obj) == kResultOk) {
            in->controller_ = static_cast<Vst::IEditController*>(obj);
        } else {
            TUID cid{};
            if (in->component_->getControllerClassId(cid) != kResultOk ||
                m.factory->createInstance(cid, Vst::IEditController::iid, &obj) != kResultOk) {
                error = "no edit controller";
                return;
            }
            in->controller_ = static_cast<Vst::IEditController*>(obj);
            in->separate_controller_ = true;
            // Only a separate controller is initialized here; a combined object already was, as
            // the component.
            in->controller_->initialize(&in->host_);
        }
        in->controller_->setComponentHandler(&in->handler_);
        // As hosts do: the controller learns the component's state.
        ByteStream state;
        if (in->component_->getState(&state) == kResultOk) {
            // getState left the position at the end, so the controller needs the stream rewound.
            state.pos = 0;
            in->controller_->setComponentState(&state);
        }
    });
    // The returns above leave only the lambda, so the text is what tells this function that a step
    // failed.
    if (!error.empty()) return nullptr;
    return self;
}

// Undoes the set-up in reverse: processing off on the audio thread, then inactive, then the
// objects released. Each pointer is tested because create may have stopped part of the way.
Instance::~Instance() {
    on_main([&] {
        if (processing_) on_audio([&] { processor_->setProcessing(false); });
        if (active_) component_->setActive(false);
        if (controller_ != nullptr) {
            // handler_ is a member of this instance, so the plug-in must let go of it before it is
            // destroyed.
            controller_->setComponentHandler(nullptr);
            // A combined object is terminated once, through the component below. The release still
            // has to happen in both cases, to match the reference that was obtained.
            if (separate_controller_) controller_->terminate();
            controller_->release();
        }
        if (processor_ != nullptr) processor_->release();
        if (component_ != nullptr) {
            component_->terminate();
            component_->release();
        }
    });
}

// The sequence follows the VST3 life cycle: arrangements and setup while inactive, then the buses,
// then setActive. False means that the plug-in refused stereo in and out, the setup or the
// activation.
bool Instance::activate(double rate, uint32_t max_block) {
    bool ok = false;
    on_main([&] {
        Vst::SpeakerArrangement in = Vst::SpeakerArr::kStereo, out = Vst::SpeakerArr::kStereo;
        if (processor_->setBusArrangements(&in, 1, &out, 1) != kResultOk) return;
        Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, int32(max_block), rate};
        if (processor_->setupProcessing(setup) != kResultOk) return;
        component_->activateBus(Vst::kAudio, Vst::kInput, 0, true);
        component_->activateBus(Vst::kAudio, Vst::kOutput, 0, true);
        component_->activateBus(Vst::kEvent, Vst::kInput, 0, true);
        rate_ = rate;
        max_block_ = max_block;
        // Sized here so that run_on_audio only writes into them and needs no allocation for its
        // input and output. A later activate with another maximum sizes them anew.
        in_l_.assign(max_block, 0.0f);
        in_r_.assign(max_block, 0.0f);
        out_l_.assign(max_block, 0.0f);
        out_r_.assign(max_block, 0.0f);
        position_ = 0;
        if (component_->setActive(true) != kResultOk) return;
        // Set only after the plug-in agreed, because deactivate and the destructor call
        // setActive(false) by this flag.
        active_ = true;
        latency_ = processor_->getLatencySamples();
        handler_.take_restart(0);  // read just now
        ok = true;
    });
    return ok;
}

void Instance::deactivate() {
    on_main([&] {
        // Processing has to end before the component goes inactive. This call goes to the audio
        // thread and the main thread waits for it.
        if (processing_) stop_processing();
        if (active_) component_->setActive(false);
        active_ = false;
    });
}

std::optional<std::string> Instance::save_state() {
    std::optional<std::string> out;
    on_main([&] {
        MemoryStream stream;
        // Built with an explicit size, because a state may contain zero bytes.
        if (component_->getState(&stream) == kResultOk) out = std::string(stream.getData(), size_t(stream.getSize()));
    });
    return out;
}

bool Instance::load_state(const std::string& document) {
    bool ok = false;
    on_main([&] {
        MemoryStream stream;
        fill(stream, document);
        ok = component_->setState(&stream) == kResultOk;
        if (ok) {
            // A second stream, because setState has moved the position of the first.
            MemoryStream again;
            fill(again, document);
            controller_->setComponentState(&again);
        }
        // A changed latency is asked for within setState; the host reads it.
        if (handler_.take_restart(0) & Vst::kLatencyChanged) latency_ = processor_->getLatencySamples();
    });
    return ok;
}

std::vector<ParamInfo> Instance::params() {
    std::vector<ParamInfo> out;
    on_main([&] {
        int32 count = controller_->getParameterCount();
        for (int32 i = 0; i < count; ++i) {
            Vst::ParameterInfo info{};
            if (controller_->getParameterInfo(i, info) != kResultOk) continue;
            ParamInfo p;
            p.id = info.id;
            p.name = narrow(info.title);
            // VST3 parameters run from 0 to 1, so the plain range is found by converting the two
            // ends. The default goes through the same conversion.
            p.min = controller_->normalizedParamToPlain(info.id, 0.0);
            p.max = controller_->normalizedParamToPlain(info.id, 1.0);
            p.default_value = controller_->normalizedParamToPlain(info.id, info.defaultNormalizedValue);
            // A step count of 0 marks a continuous parameter, and 1 a switch with two values.
            p.stepped = info.stepCount > 0;
            p.automatable = (info.flags & Vst::ParameterInfo::kCanAutomate) != 0;
            p.hidden = (info.flags & Vst::ParameterInfo::kIsHidden) != 0;
            out.push_back(std::move(p));
        }
    });
    return out;
}

// Looks the id up in the parameter list first, because getParamNormalized returns a bare number
// and cannot say that an id is unknown.
std::optional<double> Instance::param_value(uint32_t id) {
    std::optional<double> out;
    on_main([&] {
        Vst::ParameterInfo info{};
        bool known = false;
        for (int32 i = 0, n = controller_->getParameterCount(); i < n && !known; ++i)
            known = controller_->getParameterInfo(i, info) == kResultOk && info.id == id;
        if (known) out = controller_->normalizedParamToPlain(id, controller_->getParamNormalized(id));
    });
    return out;
}

// Takes a plain value, converts it through the controller and then tells both halves of the
// plug-in: the processor through a process call while active, and the controller in any case.
bool Instance::set_param(uint32_t id, double plain) {
    Vst::ParamValue normalized = 0;
    on_main([&] { normalized = controller_->plainParamToNormalized(id, plain); });
    // Stops NaN and infinity before either half sees them.
    if (!std::isfinite(normalized)) return false;
    tresult result = kResultOk;
    if (active_) {
        Block flush;
        flush.changes.push_back({id, 0, normalized});
        // A process call without buses is VST3's way to flush parameters: no sound is made, and l
        // and r stay empty.
        flush.no_buffers = true;
        std::vector<float> l, r;
        result = run(flush, l, r);
    }
    // The controller learns it from the host, as from an automation lane.
    on_main([&] {
        // Only a failure is written to result, so a refusal by the processor is not covered up
        // when the controller accepts.
        if (controller_->setParamNormalized(id, normalized) != kResultOk) result = kResultFalse;
    });
    return result == kResultOk;
}

// Returns whether any request came in, not only one about latency. With a timeout of 0 it makes
// one call, polls once and leaves.
bool Instance::serve_requests(int timeout_ms) {
    // As a host's UI thread does while it idles: it calls the plug-in now
    // and then (here for the parameter count), which is when a plug-in
    // without a view tells it of a changed latency, and takes the requests.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int32 flags = 0;
    for (;;) {
        on_main([&] { controller_->getParameterCount(); });
        // Waits at most 5 ms at a time, so that the idle call above is repeated while the time
        // runs. A timeout of 1000 gives up to about 200 rounds.
        flags = handler_.take_restart(std::min(timeout_ms, 5));
        if (flags != 0 || std::chrono::steady_clock::now() >= end) break;
    }
    if (flags == 0) return false;
    // A latency change is the only request acted on; other flags are taken and need nothing more
    // here.
    if (flags & Vst::kLatencyChanged) on_main([&] { latency_ = processor_->getLatencySamples(); });
    return true;
}

bool Instance::start_processing() {
    bool ok = false;
    on_audio([&] {
        AudioCall counted;
        // Switched on the audio thread, the same one that later calls process.
        ok = processor_->setProcessing(true) == kResultOk;
    });
    processing_ = ok;
    return ok;
}

void Instance::stop_processing() {
    on_audio([&] {
        AudioCall counted;
        processor_->setProcessing(false);
    });
    processing_ = false;
}

void Instance::process(std::vector<float>& left, std::vector<float>& right, const std::vector<Note>& notes,
                       const std::optional<Transport>& transport) {
    Block block;
    block.frames = uint32_t(std::min(left.size(), right.size()));
    block.notes = notes;
    block.transport = transport;
    // The input is what the buffers hold now.
    std::vector<float> l = left, r = right;
    // run uses the two vectors as input and output. If it refuses the block it leaves them alone,
    // and the caller gets its own samples back.
    run(block, l, r);
    left = std::move(l);
    right = std::move(r);
}

// Hands the block to the audio thread and waits, so the references captured here stay valid for
// the whole call.
tresult Instance::run(const Block& block, std::vector<float>& left, std::vector<float>& right) {
    tresult result = kResultFalse;
    on_audio([&] { result = run_on_audio(block, left, right); });
    return result;
}

tresult Instance::run_on_audio(const Block& block, std::vector<float>& left, std::vector<float>& right) {
    uint32_t frames = std::min(block.frames, max_block_);
    // A block above the activated maximum is refused, not cut: after activating with 512, one of
    // 513 frames gives kInvalidArgument, process is not called and position_ stays.
    if (block.frames > max_block_ || in_l_.size() < frames) return kInvalidArgument;
    for (uint32_t i = 0; i < frames; ++i) {
        // Missing samples become silence, so callers may pass vectors shorter than the block, even
        // empty ones.
        in_l_[i] = i < left.size() ? left[i] : 0.0f;
        in_r_[i] = i < right.size() ? right[i] : 0.0f;
    }
    // The lists are members used again for each block; without clearing, the plug-in would get the
    // previous changes and notes again.
    changes_.clear();
    out_changes_.clear();
    events_.clear();
    for (const auto& c : block.changes) changes_.add(c.id, c.offset, c.normalized);
    for (const Note& n : block.notes) {
        if (events_.count == EventList::CAPACITY) break;
        Vst::Event& e = events_.events[events_.count++];
        // The slot still holds an event from an earlier block, so it is reset before its fields
        // are set.
        e = Vst::Event{};
        e.busIndex = 0;
        e.sampleOffset = int32(n.offset);
        e.flags = Vst::Event::kIsLive;
        if (n.kind == Note::On) {
            e.type = Vst::Event::kNoteOnEvent;
            e.noteOn = {int16(n.channel), int16(n.key), 0.0f, float(n.velocity), 0, -1};
        } else {
            e.type = Vst::Event::kNoteOffEvent;
            // The field order differs from that of the note-on above: here velocity and note id
            // come before tuning. The id of -1 says that the host gives none, so notes are matched
            // by channel and key.
            e.noteOff = {int16(n.channel), int16(n.key), float(n.velocity), -1, 0.0f};
        }
    }
    Vst::ProcessContext context{};
    bool with_context = block.transport.has_value() || block.context.has_value();
    // A complete context in the block wins over the simpler transport, from which one is built
    // otherwise.
    if (block.context) {
        context = *block.context;
    } else if (block.transport) {
        // The state bits tell the plug-in which fields it may read; tempo and musical time count
        // only with theirs set.
        context.state = Vst::ProcessContext::kTempoValid | Vst::ProcessContext::kProjectTimeMusicValid |
                        Vst::ProcessContext::kContTimeValid |
                        (block.transport->playing ? uint32(Vst::ProcessContext::kPlaying) : 0u);
        context.sampleRate = rate_;
        // Counts the frames processed since activate, and goes on counting while the transport
        // stands still.
        context.projectTimeSamples = position_;
        context.continousTimeSamples = position_;
        context.tempo = block.transport->tempo;
        context.projectTimeMusic = block.transport->quarters;
        context.timeSigNumerator = 4;
        context.timeSigDenominator = 4;
    }

    float* in_ptrs[2] = {in_l_.data(), in_r_.data()};
    float* out_ptrs[2] = {out_l_.data(), out_r_.data()};
    Vst::AudioBusBuffers in{}, out{};
    in.numChannels = 2;
    in.channelBuffers32 = in_ptrs;
    out.numChannels = 2;
    // For in-place processing the output points at the input buffers, so the plug-in overwrites
    // its own input, as some hosts let it.
    out.channelBuffers32 = block.in_place ? in_ptrs : out_ptrs;

    Vst::ProcessData data{};
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = int32(frames);
    // Without buffers both the bus counts and the pointers go to zero, so that the plug-in is not
    // told of a bus it cannot reach.
    data.numInputs = block.no_buffers ? 0 : 1;
    data.numOutputs = block.no_buffers ? 0 : 1;
    data.inputs = block.no_buffers ? nullptr : &in;
    data.outputs = block.no_buffers ? nullptr : &out;
    data.inputParameterChanges = &changes_;
    data.outputParameterChanges = &out_changes_;
    data.inputEvents = &events_;
    data.outputEvents = nullptr;
    // Null when the block names neither context nor transport, which VST3 allows a host to do.
    data.processContext = with_context ? &context : nullptr;

    // Lets restartComponent note whether a request came while process was running, whichever
    // thread it came on.
    handler_.in_process = true;
    tresult result = kResultFalse;
    {
        // The scope holds nothing but the plug-in's call, so the host's own work before and after
        // it is not counted.
        AudioCall counted;
        result = processor_->process(data);
    }
    handler_.in_process = false;
    position_ += frames;

    if (!block.no_buffers) {
        // Reads the result from where the plug-in was told to put it. The copies below may
        // allocate, which is why they come after the counted scope.
        const float* l = block.in_place ? in_l_.data() : out_l_.data();
        const float* r = block.in_place ? in_r_.data() : out_r_.data();
        left.assign(l, l + frames);
        right.assign(r, r + frames);
    }
    return result;
}

// ---- the format's Library ----

namespace {

// Shares the module with every instance it creates, so the library stays loaded until this object
// and the last instance are gone.
class Vst3Library : public Library {
  public:
    explicit Vst3Library(std::shared_ptr<Module> module) : module_(std::move(module)) {}
    Format format() const override { return Format::Vst3; }
    std::unique_ptr<Hosted> create() override {
        std::string error;
        // Uses a fresh, empty error for each call, as Instance::create takes any text in it for a
        // failure.
        return Instance::create(module_, error);
    }

  private:
    std::shared_ptr<Module> module_;
};

}  // namespace

}  // namespace testhost::vst3

namespace testhost {

// On failure returns null and leaves in error the reason that Module::open gave.
std::unique_ptr<Library> open_vst3(const std::string& path, std::string& error) {
    auto module = vst3::Module::open(path, error);
    if (!module) return nullptr;
    return std::make_unique<vst3::Vst3Library>(std::move(module));
}

}  // namespace testhost
