/*
 * Presents one plug-in instance to a VST3 host as audio processor, edit controller, MIDI mapping
 * and unit list in a single reference-counted object, so the controller side reads the processor's
 * own values. The host calls setupProcessing before setActive, which passes on the stored rate and
 * block size; process then merges parameter queues and notes into one time-sorted list and hands
 * it to the instance with the output buffers and the transport. A latency change only raises a
 * flag: restart_if_changed turns it into a restart request, reached from host calls or from an
 * open view that a watcher thread wakes. host_lock_ guards the host's pointers, watch_lock_ the
 * watcher.
 */
#include "plugin/vst3/component.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "pluginterfaces/base/ibstream.h"
#include "pluginterfaces/vst/ivstevents.h"
#include "pluginterfaces/vst/ivstparameterchanges.h"
#include "pluginterfaces/vst/ivstprocesscontext.h"
#include "pluginterfaces/vst/vstspeaker.h"

#include "kwo/log.h"
#include "plugin/vst3/param_map.h"
#include "plugin/vst3/view.h"

namespace kwo_plugin::vst3 {

using namespace Steinberg;
using namespace Steinberg::Vst;

namespace {

constexpr const char* LOG_TARGET = "kwo_plugin::vst3";
// How often the latency watcher looks at the latency cell while a view's run
// loop serves it.
constexpr auto LATENCY_POLL = std::chrono::milliseconds(5);

// An ASCII or UTF-8 text into a host string; characters beyond ASCII become
// '?', the text is cut to fit.
void to_string128(std::string_view text, String128 out) {
    // One of the 128 units is kept for the terminating zero.
    size_t n = std::min<size_t>(text.size(), 127);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        out[i] = c < 0x80 ? char16_t(c) : char16_t('?');
    }
    out[n] = 0;
}

// A host string (UTF-16, zero-terminated, at most `limit` units) as UTF-8.
std::string from_tchar(const TChar* text, size_t limit = 128) {
    std::string out;
    if (text == nullptr) return out;
    for (size_t i = 0; i < limit && text[i] != 0; ++i) {
        uint32_t c = uint16_t(text[i]);
        // The bound is tested before the next unit is read, so a high surrogate in the last place
        // never reads past `limit`. A pair such as D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
        // = 0x1F600.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < limit && uint16_t(text[i + 1]) >= 0xDC00 &&
            uint16_t(text[i + 1]) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(text[i + 1]) - 0xDC00);
            // The low half is used up here; otherwise the next turn would take it for an unpaired
            // one.
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            // A surrogate without its partner has no UTF-8 form, so the replacement character
            // stands in for it.
            c = 0xFFFD;
        }
        // One to four bytes by size: the lead byte holds the top bits and each following byte six
        // more. 0x20AC takes the three-byte branch and gives E2 82 AC.
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Everything the stream holds from its position on, however few bytes each
// read moves. A read that fails ends it: what came so far is the text, and
// the document parser refuses it if it is cut.
std::string read_all(IBStream* stream) {
    std::string out;
    char chunk[4096];
    for (;;) {
        int32 got = 0;
        tresult result = stream->read(chunk, int32(sizeof chunk), &got);
        // Bytes that arrive together with an error are still kept. The count comes from the host,
        // so it is capped at the chunk's size before it is used as a length.
        if (got > 0) out.append(chunk, size_t(std::min<int32>(got, int32(sizeof chunk))));
        // A short read is not the end; only an error or a read that moves nothing stops the loop.
        if (result != kResultOk || got <= 0) return out;
    }
}

// The whole text into the stream, in as many writes as it takes.
bool write_all(IBStream* stream, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        // Capped at 1 GiB a turn, so that the length fits the stream's signed 32-bit count.
        int32 want = int32(std::min<size_t>(text.size() - done, size_t(1) << 30));
        int32 wrote = 0;
        // A write that reports success but moves nothing counts as a failure, or the loop would
        // never end. The stream may by then hold part of the text.
        if (stream->write(const_cast<char*>(text.data() + done), want, &wrote) != kResultOk || wrote <= 0)
            return false;
        done += size_t(wrote);
    }
    return true;
}

// The plain value a parameter shows for `normalized`, in double precision.
double plain_value(const framework::ParamRef& param, double normalized) {
    // A step count above 0 marks a stepped range, and plain_of is told so by its last argument.
    Range r = range_of(param);
    return plain_of(r.min, r.max, normalized, r.steps > 0);
}

double normalized_value(const framework::ParamRef& param, double plain) {
    Range r = range_of(param);
    return normalized_of(r.min, r.max, plain);
}

// The parameter's current value, normalised in double precision.
double current_normalized(const framework::ParamRef& param) {
    // Both kinds of parameter are widened to double first, so float and integer values go through
    // the same mapping.
    double plain = std::visit([](auto* p) { return double(p->value()); }, param);
    return normalized_value(param, plain);
}

void set_from_normalized(const framework::ParamRef& param, double normalized) {
    // Host values reach a parameter through its plain value, both from the audio call in gather
    // and from setParamNormalized.
    double plain = plain_value(param, normalized);
    if (auto* f = std::get_if<framework::FloatParam*>(&param))
        (*f)->set_value(float(plain));
    else
        std::get<framework::IntParam*>(param)->set_value(int64_t(plain));
}

// A host note event as the block routine takes it (time left at 0); none
// for other kinds and for channels or keys out of range.
std::optional<midi::NoteEvent> note_event(const Event& e) {
    auto make = [](midi::EventKind kind, int32 channel, int32 pitch, float value) -> std::optional<midi::NoteEvent> {
        // Checked while still signed 32-bit: after the narrowing below, a channel of -1 would read
        // as 255 and a pitch of 256 as 0.
        if (channel < 0 || channel > 15 || pitch < 0 || pitch > 127) return std::nullopt;
        midi::NoteEvent note;
        note.kind = kind;
        note.channel = uint8_t(channel);
        note.key = uint8_t(pitch);
        // A NaN velocity or pressure is taken as 0, so it does not travel on into the instance.
        note.value = std::isnan(value) ? 0.0 : double(value);
        return note;
    };
    switch (e.type) {
        case Event::kNoteOnEvent:
            return make(midi::EventKind::NoteOn, e.noteOn.channel, e.noteOn.pitch, e.noteOn.velocity);
        case Event::kNoteOffEvent:
            return make(midi::EventKind::NoteOff, e.noteOff.channel, e.noteOff.pitch, e.noteOff.velocity);
        case Event::kPolyPressureEvent:
            return make(midi::EventKind::PolyPressure, e.polyPressure.channel, e.polyPressure.pitch,
                        e.polyPressure.pressure);
        default:
            return std::nullopt;
    }
}

}  // namespace

// The MIDI values start at the defaults that getParameterInfo reports, so getParamNormalized
// agrees with them before the host has sent anything. The lookup is dereferenced unchecked: each
// id from MIDI_PARAM_BASE up to MIDI_PARAM_COUNT - 1 above it must map to a controller.
Component::Component() : midi_values_(new std::atomic<double>[MIDI_PARAM_COUNT]) {
    for (uint32_t i = 0; i < MIDI_PARAM_COUNT; ++i)
        midi_values_[i].store(midi_default(*midi_controller_of(MIDI_PARAM_BASE + i)), std::memory_order_relaxed);
}

Component::~Component() {
    // The watcher goes first, since it reads members of this object. After a terminate both host
    // pointers are null, so nothing is released twice.
    stop_latency_thread();
    std::lock_guard guard(host_lock_);
    if (handler_ != nullptr) handler_->release();
    if (host_context_ != nullptr) host_context_->release();
}

// ---- FUnknown ----

tresult PLUGIN_API Component::queryInterface(const TUID iid, void** obj) {
    // FUnknown and IPluginBase are bases of more than one interface here, so a direct cast would
    // be ambiguous. Going through IComponent settles it and gives the same FUnknown pointer on
    // each query, which hosts may compare to tell objects apart.
    if (obj == nullptr) return kInvalidArgument;
    void* found = nullptr;
    if (same_iid(iid, FUnknown::iid) || same_iid(iid, IPluginBase::iid))
        found = static_cast<IComponent*>(this);
    else
        found = offered<IComponent, IAudioProcessor, IEditController, IMidiMapping, INoteExpressionController,
                        IProcessContextRequirements, IUnitInfo>(iid);
    *obj = found;
    // The result is already null on this path, and a reference is taken only on success; the
    // caller then owns it.
    if (found == nullptr) return kNoInterface;
    addRef();
    return kResultOk;
}

// Walks the listed interfaces in order and keeps the first match. The cast to the matching
// interface must happen before the pointer becomes void*, because each base may sit at a different
// address within the object.
template <class... Interfaces>
void* Component::offered(const TUID iid) {
    void* found = nullptr;
    ((found = found != nullptr || !same_iid(iid, Interfaces::iid) ? found : static_cast<Interfaces*>(this)), ...);
    return found;
}

// Relaxed order is enough to add a reference, as the caller already holds one that keeps the
// object alive.
uint32 PLUGIN_API Component::addRef() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 PLUGIN_API Component::release() {
    // Acquire-release order makes what other threads did before dropping their references visible
    // to the one that deletes. The count is returned from the local copy, as the members may be
    // gone.
    uint32 left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
}

// ---- IPluginBase ----

tresult PLUGIN_API Component::initialize(FUnknown* context) {
    std::lock_guard guard(host_lock_);
    // Hosts initialise on their UI thread: its later calls are where a
    // latency change kept for the host is told.
    if (ui_thread_.load(std::memory_order_relaxed) == std::thread::id())
        ui_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // The host may initialise the object once as component and once as
    // controller: the first context stays.
    if (host_context_ == nullptr && context != nullptr) {
        // Referenced because the pointer is kept until terminate or the destructor gives it back.
        context->addRef();
        host_context_ = context;
    }
    return kResultOk;
}

tresult PLUGIN_API Component::terminate() {
    // Stopped before host_lock_ is taken, so that the join does not hold up other users of the
    // lock. The pointers are set to null after release, which lets a second terminate or the
    // destructor run without releasing again.
    stop_latency_thread();
    std::lock_guard guard(host_lock_);
    if (handler_ != nullptr) handler_->release();
    handler_ = nullptr;
    if (host_context_ != nullptr) host_context_->release();
    host_context_ = nullptr;
    return kResultOk;
}

// ---- IComponent ----

tresult PLUGIN_API Component::getControllerClassId(TUID) { return kResultFalse; }

tresult PLUGIN_API Component::setIoMode(IoMode) { return kNotImplemented; }

// One audio bus each way and one event input; an event output does not exist. getBusInfo,
// activateBus and getUnitByBus check their arguments against this count.
int32 PLUGIN_API Component::getBusCount(MediaType type, BusDirection dir) {
    if (type == kAudio) return 1;
    if (type == kEvent && dir == kInput) return 1;
    return 0;
}

tresult PLUGIN_API Component::getBusInfo(MediaType type, BusDirection dir, int32 index, BusInfo& bus) {
    if (index != 0 || getBusCount(type, dir) == 0) return kInvalidArgument;
    bus = BusInfo{};
    bus.mediaType = type;
    bus.direction = dir;
    bus.busType = kMain;
    bus.flags = BusInfo::kDefaultActive;
    if (type == kAudio) {
        bus.channelCount = 2;
        to_string128(dir == kInput ? "Input" : "Output", bus.name);
    } else {
        // For an event bus this is the number of MIDI channels, not of audio channels.
        bus.channelCount = int32(MIDI_CHANNELS);
        to_string128("MIDI Input", bus.name);
    }
    return kResultOk;
}

tresult PLUGIN_API Component::getRoutingInfo(RoutingInfo&, RoutingInfo&) { return kNotImplemented; }

tresult PLUGIN_API Component::activateBus(MediaType type, BusDirection dir, int32 index, TBool) {
    ui_turn();
    return index == 0 && getBusCount(type, dir) > 0 ? kResultOk : kInvalidArgument;
}

tresult PLUGIN_API Component::setActive(TBool state) {
    if (!state) {
        instance_.deactivate();
        return kResultOk;
    }
    // Uses what setupProcessing stored, so that call has to come first. Activating may change the
    // latency, hence the check right after it, which is made on whichever thread the host uses
    // here.
    const bool ok = instance_.activate(setup_.sampleRate, uint32_t(setup_.maxSamplesPerBlock));
    restart_if_changed();
    return ok ? kResultOk : kResultFalse;
}

tresult Component::set_document(IBStream* state) {
    if (state == nullptr) return kInvalidArgument;
    std::string text = read_all(state);
    const kwo::Status loaded = instance_.load_state(text);
    // Comes before the result is looked at, so a latency change is told to the host even when the
    // document is refused.
    restart_if_changed();
    if (!loaded) {
        KWO_WARN(LOG_TARGET, "the host's state was not loaded: %s", loaded.error().display().c_str());
        return kResultFalse;
    }
    return kResultOk;
}

tresult Component::get_document(IBStream* state) {
    ui_turn();
    if (state == nullptr) return kInvalidArgument;
    return write_all(state, instance_.save_state()) ? kResultOk : kResultFalse;
}

// ---- IAudioProcessor ----

tresult PLUGIN_API Component::setBusArrangements(SpeakerArrangement* inputs, int32 num_ins,
                                                 SpeakerArrangement* outputs, int32 num_outs) {
    // Stereo in and stereo out is the one arrangement taken. Nothing is stored, as
    // getBusArrangement gives stereo for either direction anyway; a mono request gets
    // kResultFalse.
    if (num_ins != 1 || num_outs != 1 || inputs == nullptr || outputs == nullptr) return kResultFalse;
    return inputs[0] == SpeakerArr::kStereo && outputs[0] == SpeakerArr::kStereo ? kResultOk : kResultFalse;
}

tresult PLUGIN_API Component::getBusArrangement(BusDirection, int32 index, SpeakerArrangement& arr) {
    if (index != 0) return kInvalidArgument;
    arr = SpeakerArr::kStereo;
    return kResultOk;
}

tresult PLUGIN_API Component::canProcessSampleSize(int32 size) {
    return size == kSample32 ? kResultOk : kResultFalse;
}

uint32 PLUGIN_API Component::getLatencySamples() {
    // May call the host's handler, which may in turn ask for the latency again; restarting_ ends
    // that recursion in restart_if_changed.
    ui_turn();
    return instance_.latency().latency.load(std::memory_order_acquire);
}

tresult PLUGIN_API Component::setupProcessing(ProcessSetup& setup) {
    if (setup.symbolicSampleSize != kSample32) return kResultFalse;
    // Written as a negated comparison so that NaN is refused too, since NaN > 0 is false; isfinite
    // then catches infinity.
    if (setup.maxSamplesPerBlock <= 0 || !(setup.sampleRate > 0.0) || !std::isfinite(setup.sampleRate))
        return kInvalidArgument;
    setup_ = setup;
    // gather adds only up to the capacity and never grows the lists, so the room must be made
    // here, outside the audio call. With no room reserved it would drop the events.
    timed_.reserve(EVENT_CAPACITY);
    events_.reserve(EVENT_CAPACITY);
    return kResultOk;
}

tresult PLUGIN_API Component::setProcessing(TBool state) {
    if (state) instance_.try_reset();
    return kResultOk;
}

void Component::gather(ProcessData& data, uint32_t frames) {
    timed_.clear();
    events_.clear();
    uint32_t order = 0;
    // Offsets are brought into the block: with 64 frames, an offset of 80 becomes 63 and -3
    // becomes 0. With no frames the limit is 0, which keeps the clamp's bounds in order.
    const int32 last = frames > 0 ? int32(frames - 1) : 0;
    auto at = [&](int32 offset) { return uint32_t(std::clamp<int32>(offset, 0, last)); };
    // An event beyond the capacity is dropped, because growing the vector would allocate on the
    // audio thread. `order` numbers the events as they arrive, for the sort below.
    auto push = [&](const midi::NoteEvent& e) {
        if (timed_.size() < timed_.capacity()) timed_.push_back({e, order++});
    };

    if (IParameterChanges* changes = data.inputParameterChanges) {
        framework::ParamSet& params = instance_.params()->params;
        for (int32 q = 0, n = changes->getParameterCount(); q < n; ++q) {
            IParamValueQueue* queue = changes->getParameterData(q);
            if (queue == nullptr) continue;
            const int32 points = queue->getPointCount();
            if (points <= 0) continue;
            const ParamID id = queue->getParameterId();
            int32 offset = 0;
            ParamValue value = 0;
            // MIDI controllers are tried first: each of their points becomes an event at its own
            // offset. An id that belongs to neither group is ignored.
            if (auto controller = midi_controller_of(id)) {
                for (int32 p = 0; p < points; ++p) {
                    if (queue->getPoint(p, offset, value) != kResultOk) continue;
                    // Stored even when there are no frames, so the controller side shows the value
                    // after a flush although no message is sent.
                    midi_values_[id - MIDI_PARAM_BASE].store(value, std::memory_order_relaxed);
                    if (frames > 0) push(midi_event(*controller, value, at(offset)));
                }
            } else if (auto param = params.find(uint32_t(id))) {
                // The seven apply at the start of the block, with their last value.
                if (queue->getPoint(points - 1, offset, value) == kResultOk) set_from_normalized(*param, value);
            }
        }
    }
    // A flush ends here: parameter values have been applied, and the event list is not read.
    if (frames == 0) return;

    if (IEventList* list = data.inputEvents) {
        for (int32 i = 0, n = list->getEventCount(); i < n; ++i) {
            Event e{};
            if (list->getEvent(i, e) != kResultOk || e.busIndex != 0) continue;
            if (auto note = note_event(e)) {
                note->time = at(e.sampleOffset);
                push(*note);
            }
        }
    }

    // std::sort does not keep equal elements in place, so the arrival number breaks ties.
    // Controllers were gathered before notes: a controller and a note both at offset 10 come out
    // controller first, so the note sounds with the new value.
    std::sort(timed_.begin(), timed_.end(), [](const Timed& a, const Timed& b) {
        return a.event.time != b.event.time ? a.event.time < b.event.time : a.order < b.order;
    });
    for (const Timed& t : timed_)
        if (events_.size() < events_.capacity()) events_.push_back(t.event);
}

tresult PLUGIN_API Component::process(ProcessData& data) {
    const uint32_t frames = data.numSamples > 0 ? uint32_t(data.numSamples) : 0;
    // Runs before the checks below, so parameter changes take effect even in a call without audio
    // or with a sample size that is refused.
    gather(data, frames);
    if (frames == 0) return kResultOk;  // a parameter flush
    if (data.symbolicSampleSize != kSample32) return kResultFalse;

    AudioBuffer buffer;
    buffer.frames = frames;
    // Without a usable output bus the buffer stays without channels, but the instance still gets
    // the events and the transport.
    if (data.numOutputs > 0 && data.outputs != nullptr && data.outputs[0].channelBuffers32 != nullptr &&
        data.outputs[0].numChannels > 0) {
        AudioBusBuffers& out = data.outputs[0];
        const AudioBusBuffers* in = data.numInputs > 0 && data.inputs != nullptr &&
                                            data.inputs[0].channelBuffers32 != nullptr
                                        ? &data.inputs[0]
                                        : nullptr;
        bool usable = true;
        for (int32 c = 0; c < out.numChannels; ++c) {
            float* dst = out.channelBuffers32[c];
            // One missing channel rules out the whole bus for the instance, yet the loop goes on
            // so that the other channels still take their input.
            if (dst == nullptr) {
                usable = false;
                continue;
            }
            // An output channel without an input partner gets a null source: with mono in and
            // stereo out, that is channel 1.
            const float* src = in != nullptr && c < in->numChannels ? in->channelBuffers32[c] : nullptr;
            // The instance is handed the output channels alone and works in place, so this is
            // where the input reaches it.
            framework::take_input(dst, src, frames);
        }
        // Cleared so that the host does not take a channel for silent on the strength of an old
        // flag.
        out.silenceFlags = 0;
        if (usable) {
            buffer.channels = out.channelBuffers32;
            buffer.channel_count = uint32_t(out.numChannels);
        }
    }

    midi::Transport transport;
    if (const ProcessContext* context = data.processContext) {
        // Tempo and musical position are copied only when the host marks them valid; otherwise the
        // transport keeps its initial values. The sample position needs a finite rate above 0, as
        // it is passed on together with that rate.
        transport.playing = (context->state & ProcessContext::kPlaying) != 0;
        if (context->state & ProcessContext::kTempoValid) transport.tempo = context->tempo;
        if (context->state & ProcessContext::kProjectTimeMusicValid) transport.quarters = context->projectTimeMusic;
        if (context->sampleRate > 0.0 && std::isfinite(context->sampleRate))
            transport.samples = midi::Transport::SamplePosition{double(context->projectTimeSamples),
                                                                context->sampleRate};
    }
    instance_.process(buffer, events_, transport);
    return kResultOk;
}

// Asks the host to go on processing after the input has ended, with no fixed limit.
uint32 PLUGIN_API Component::getTailSamples() { return kInfiniteTail; }

uint32 PLUGIN_API Component::getProcessContextRequirements() {
    using R = IProcessContextRequirements;
    // These match the context fields that process reads under a state bit; a field added there
    // needs its flag here.
    return R::kNeedTempo | R::kNeedTransportState | R::kNeedProjectTimeMusic;
}

// ---- IEditController ----

tresult PLUGIN_API Component::setComponentState(IBStream* state) {
    ui_turn();
    // The controller reads the instance's own values, which the component's
    // setState has already set: the document is not applied again.
    if (state == nullptr) return kInvalidArgument;
    // Read to the end only to use up the stream; the text is dropped and a failed read is not
    // reported.
    read_all(state);
    return kResultOk;
}

tresult Component::set_controller_state(IBStream* state) {
    // The controller has no state of its own: whatever comes is read and dropped, a null stream is
    // accepted, and get_controller_state writes nothing.
    if (state != nullptr) read_all(state);
    return kResultOk;
}

tresult Component::get_controller_state(IBStream*) { return kResultOk; }

int32 PLUGIN_API Component::getParameterCount() {
    ui_turn();
    // The instance's own parameters come first and the MIDI ones after them; getParameterInfo
    // relies on the same order.
    return int32(framework::PARAM_COUNT + MIDI_PARAM_COUNT);
}

tresult PLUGIN_API Component::getParameterInfo(int32 index, ParameterInfo& info) {
    ui_turn();
    if (index < 0 || index >= int32(framework::PARAM_COUNT + MIDI_PARAM_COUNT)) return kInvalidArgument;
    info = ParameterInfo{};
    info.unitId = kRootUnitId;
    if (size_t(index) < framework::PARAM_COUNT) {
        framework::ParamRef param = instance_.params()->params.list()[size_t(index)];
        Range r = range_of(param);
        std::visit(
            [&](auto* p) {
                info.id = p->host_id();
                to_string128(p->spec().name, info.title);
                to_string128(p->spec().name, info.shortTitle);
            },
            param);
        if (auto* f = std::get_if<framework::FloatParam*>(&param)) {
            // Only float parameters carry a unit. Leading spaces separate it from the number in a
            // text, and the host wants the bare unit: " dB" becomes "dB".
            std::string_view unit = (*f)->spec().unit;
            while (!unit.empty() && unit.front() == ' ') unit.remove_prefix(1);
            to_string128(unit, info.units);
        }
        // For the host, 0 steps means a continuous parameter.
        info.stepCount = r.steps;
        info.defaultNormalizedValue = normalized_of(r.min, r.max, r.default_value);
        info.flags = ParameterInfo::kCanAutomate;
        return kResultOk;
    }
    // The offset from the base is also the index into midi_values_: index PARAM_COUNT + 5 gives id
    // MIDI_PARAM_BASE + 5 and slot 5.
    uint32_t id = MIDI_PARAM_BASE + uint32_t(index - int32(framework::PARAM_COUNT));
    MidiController c = *midi_controller_of(id);
    info.id = id;
    to_string128(midi_title(c), info.title);
    to_string128(midi_title(c), info.shortTitle);
    // Steps are one fewer than values: a maximum of 127 means 127 steps and 128 values.
    info.stepCount = int32(midi_max(c));
    info.defaultNormalizedValue = midi_default(c);
    // Hidden from the user: these parameters exist so that getMidiControllerAssignment has ids to
    // give out.
    info.flags = ParameterInfo::kIsHidden;
    return kResultOk;
}

tresult PLUGIN_API Component::getParamStringByValue(ParamID id, ParamValue value, String128 string) {
    ui_turn();
    if (auto c = midi_controller_of(id)) {
        double max = midi_max(*c);
        to_string128(std::to_string(int64_t(plain_of(0.0, max, value, true))), string);
        return kResultOk;
    }
    auto param = instance_.params()->params.find(uint32_t(id));
    if (!param) return kInvalidArgument;
    double plain = plain_value(*param, value);
    std::string text;
    if (auto* f = std::get_if<framework::FloatParam*>(&*param))
        text = (*f)->text_with_unit(float(plain));
    else
        text = std::get<framework::IntParam*>(*param)->text(int32_t(plain));
    to_string128(text, string);
    return kResultOk;
}

tresult PLUGIN_API Component::getParamValueByString(ParamID id, TChar* string, ParamValue& value) {
    ui_turn();
    std::string text = from_tchar(string);
    if (auto c = midi_controller_of(id)) {
        auto typed = framework::parse_decimal(text);
        if (!typed) return kResultFalse;
        double max = midi_max(*c);
        // Rounded to a whole controller value and then held in range, so a typed 130.7 becomes 131
        // and then 127.
        value = normalized_of(0.0, max, std::clamp<double>(std::round(*typed), 0.0, max));
        return kResultOk;
    }
    auto param = instance_.params()->params.find(uint32_t(id));
    if (!param) return kInvalidArgument;
    std::optional<double> plain;
    if (auto* f = std::get_if<framework::FloatParam*>(&*param)) {
        if (auto v = (*f)->parse(text)) plain = double(*v);
    } else if (auto v = std::get<framework::IntParam*>(*param)->parse(text)) {
        plain = double(*v);
    }
    // Text the parameter cannot parse leaves the host's value untouched.
    if (!plain) return kResultFalse;
    value = normalized_value(*param, *plain);
    return kResultOk;
}

ParamValue PLUGIN_API Component::normalizedParamToPlain(ParamID id, ParamValue value) {
    ui_turn();
    if (auto c = midi_controller_of(id)) return plain_of(0.0, midi_max(*c), value, true);
    auto param = instance_.params()->params.find(uint32_t(id));
    // An unknown id hands the value back unchanged, as does plainParamToNormalized.
    return param ? plain_value(*param, value) : value;
}

ParamValue PLUGIN_API Component::plainParamToNormalized(ParamID id, ParamValue plain) {
    ui_turn();
    if (auto c = midi_controller_of(id)) return normalized_of(0.0, midi_max(*c), plain);
    auto param = instance_.params()->params.find(uint32_t(id));
    return param ? normalized_value(*param, plain) : plain;
}

ParamValue PLUGIN_API Component::getParamNormalized(ParamID id) {
    ui_turn();
    // Already normalised: the last value from a process call or from setParamNormalized, whichever
    // came later.
    if (midi_controller_of(id)) return midi_values_[id - MIDI_PARAM_BASE].load(std::memory_order_relaxed);
    auto param = instance_.params()->params.find(uint32_t(id));
    return param ? current_normalized(*param) : 0.0;
}

tresult PLUGIN_API Component::setParamNormalized(ParamID id, ParamValue value) {
    ui_turn();
    // Refused up front because std::clamp lets NaN through: it is neither below 0 nor above 1.
    if (std::isnan(value)) return kInvalidArgument;
    if (midi_controller_of(id)) {
        // What the controller shows; only a process call sends the message.
        midi_values_[id - MIDI_PARAM_BASE].store(std::clamp(value, 0.0, 1.0), std::memory_order_relaxed);
        return kResultOk;
    }
    auto param = instance_.params()->params.find(uint32_t(id));
    if (!param) return kInvalidArgument;
    set_from_normalized(*param, value);
    return kResultOk;
}

tresult PLUGIN_API Component::setComponentHandler(IComponentHandler* handler) {
    {
        std::lock_guard guard(host_lock_);
        // Setting the same handler again changes no reference count.
        if (handler == handler_) return kResultOk;
        if (handler != nullptr) handler->addRef();
        if (handler_ != nullptr) handler_->release();
        handler_ = handler;
    }
    // Called after the lock is given up, since restart_for_latency takes host_lock_ itself.
    ui_turn();
    return kResultOk;
}

IPlugView* PLUGIN_API Component::createView(FIDString name) {
    ui_turn();
    if (name == nullptr || std::strcmp(name, Vst::ViewType::kEditor) != 0) return nullptr;
    // Made for the first view and kept, so later views share it.
    if (!monitor_) monitor_ = instance_.emulator().editor();
    // The host's handler as the view's UI-thread calls find it, referenced.
    auto handler = [this]() -> IComponentHandler* {
        // The reference is taken under the lock, so terminate or a new handler cannot release the
        // object between reading and using it. The view has to release what it gets.
        std::lock_guard guard(host_lock_);
        if (handler_ != nullptr) handler_->addRef();
        return handler_;
    };
    // The callbacks hold `this` without a reference, so they may be called only while the
    // component lives.
    ViewOwner owner;
    owner.handler = std::move(handler);
    owner.ui_turn = [this] { restart_if_changed(); };
    owner.serve = [this](std::shared_ptr<Posted> posted) { serve_view(std::move(posted)); };
    // The new view goes to the host with its first reference, which the host releases.
    return new EditorView(static_cast<ComponentSide*>(this), *monitor_, std::move(owner));
}

// ---- IMidiMapping ----

tresult PLUGIN_API Component::getMidiControllerAssignment(int32 bus, int16 channel, CtrlNumber controller,
                                                          ParamID& id) {
    // The host later sends the mapped controller as changes of the returned parameter, and gather
    // turns them back into MIDI events. Without a mapping `id` stays as it was.
    if (bus != 0) return kResultFalse;
    auto mapped = midi_param_id(channel, controller);
    if (!mapped) return kResultFalse;
    id = *mapped;
    return kResultTrue;
}

// ---- INoteExpressionController ----

int32 PLUGIN_API Component::getNoteExpressionCount(int32, int16) { return 0; }

// The count is 0, so no index or type id can be valid in these three calls.
tresult PLUGIN_API Component::getNoteExpressionInfo(int32, int16, int32, NoteExpressionTypeInfo&) {
    return kInvalidArgument;
}

tresult PLUGIN_API Component::getNoteExpressionStringByValue(int32, int16, NoteExpressionTypeID, NoteExpressionValue,
                                                             String128) {
    return kInvalidArgument;
}

tresult PLUGIN_API Component::getNoteExpressionValueByString(int32, int16, NoteExpressionTypeID, const TChar*,
                                                             NoteExpressionValue&) {
    return kInvalidArgument;
}

// ---- IUnitInfo ----

int32 PLUGIN_API Component::getUnitCount() { return 1; }

tresult PLUGIN_API Component::getUnitInfo(int32 index, UnitInfo& info) {
    if (index != 0) return kInvalidArgument;
    info = UnitInfo{};
    info.id = kRootUnitId;
    info.parentUnitId = kNoParentUnitId;
    // The root unit has no program list, so the program calls below find nothing and refuse their
    // arguments.
    info.programListId = kNoProgramListId;
    to_string128("Root", info.name);
    return kResultOk;
}

int32 PLUGIN_API Component::getProgramListCount() { return 0; }

tresult PLUGIN_API Component::getProgramListInfo(int32, ProgramListInfo&) { return kInvalidArgument; }

tresult PLUGIN_API Component::getProgramName(ProgramListID, int32, String128) { return kInvalidArgument; }

tresult PLUGIN_API Component::getProgramInfo(ProgramListID, int32, Vst::CString, String128) {
    return kInvalidArgument;
}

tresult PLUGIN_API Component::hasProgramPitchNames(ProgramListID, int32) { return kResultFalse; }

tresult PLUGIN_API Component::getProgramPitchName(ProgramListID, int32, int16, String128) { return kInvalidArgument; }

UnitID PLUGIN_API Component::getSelectedUnit() { return kRootUnitId; }

tresult PLUGIN_API Component::selectUnit(UnitID id) { return id == kRootUnitId ? kResultOk : kInvalidArgument; }

tresult PLUGIN_API Component::getUnitByBus(MediaType type, BusDirection dir, int32 bus, int32, UnitID& unit) {
    if (bus != 0 || getBusCount(type, dir) == 0) return kInvalidArgument;
    unit = kRootUnitId;
    return kResultOk;
}

tresult PLUGIN_API Component::setUnitProgramData(int32, int32, IBStream*) { return kNotImplemented; }

// ---- latency ----

void Component::restart_for_latency() {
    IComponentHandler* handler = nullptr;
    {
        // The handler is referenced under the lock but called without it: from inside
        // restartComponent the host may call back into methods that take host_lock_. The extra
        // reference keeps the handler alive if it is replaced meanwhile.
        std::lock_guard guard(host_lock_);
        handler = handler_;
        if (handler != nullptr) handler->addRef();
    }
    if (handler == nullptr) return;
    KWO_INFO(LOG_TARGET, "latency %u samples: the host is asked to restart",
             instance_.latency().latency.load(std::memory_order_acquire));
    handler->restartComponent(kLatencyChanged);
    handler->release();
}

void Component::restart_if_changed() {
    // Cleared ahead of the early returns. The watcher may post a wake just as another UI call
    // tells the host of the change; that wake then finds nothing to do, and if the mark stayed
    // set, no later wake would be posted.
    wake_posted_.store(false, std::memory_order_relaxed);
    // A host that reads the latency from inside its handler finds nothing
    // more to tell.
    if (restarting_) return;
    // The exchange takes the change once, so of two callers only one tells the host. A nested call
    // returned above without touching the flag, so a change made during the restart waits for a
    // later turn.
    if (!instance_.latency().changed.exchange(false, std::memory_order_acq_rel)) return;
    restarting_ = true;
    restart_for_latency();
    restarting_ = false;
}

void Component::ui_turn() {
    // The usual case ends with this one cheap load. A host may call the same methods from other
    // threads, so the thread is compared next; before initialize the stored id is empty and
    // matches no running thread.
    if (!instance_.latency().changed.load(std::memory_order_relaxed)) return;
    if (std::this_thread::get_id() != ui_thread_.load(std::memory_order_relaxed)) return;
    restart_if_changed();
}

void Component::serve_view(std::shared_ptr<Posted> posted) {
    // The previous watcher ends first, so at most one runs. A null `posted` only stops it.
    stop_latency_thread();
    if (!posted) return;
    std::lock_guard guard(watch_lock_);
    // Stopping left this set; unless it is reset before the thread starts, the new watcher would
    // end at once.
    watch_stop_ = false;
    // The thread holds its own share of `posted`, so the queue outlives the view if need be.
    watcher_ = std::thread([this, posted = std::move(posted)] { watch_latency(*posted); });
}

void Component::stop_latency_thread() {
    std::thread watcher;
    {
        std::lock_guard guard(watch_lock_);
        watch_stop_ = true;
        // Taken out under the lock but joined outside it: the watcher must get watch_lock_ back to
        // leave its wait, so joining with the lock held would never return. A second call finds an
        // empty thread and does nothing.
        watcher.swap(watcher_);
    }
    watch_wake_.notify_all();
    // The watcher never calls the host and never waits for this thread.
    if (watcher.joinable()) watcher.join();
}

void Component::watch_latency(Posted& posted) {
    pthread_setname_np(pthread_self(), "kwo-vst3-lat");
    std::unique_lock guard(watch_lock_);
    // wait_for gives up the lock while it waits and returns the predicate: false after 5 ms
    // without a stop, which runs the body, and true once a stop is asked for, which ends the loop.
    while (!watch_wake_.wait_for(guard, LATENCY_POLL, [this] { return watch_stop_; })) {
        // Only looks at the flag; clearing it is left to restart_if_changed, which tells the host.
        if (!instance_.latency().changed.load(std::memory_order_acquire)) continue;
        // One wake until the UI thread has had its turn.
        if (wake_posted_.exchange(true, std::memory_order_relaxed)) continue;
        posted.post({Posted::Latency, 0, 0});
    }
}

}  // namespace kwo_plugin::vst3
