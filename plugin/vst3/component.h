#pragma once
// The VST3 form of one plug-in instance: a single object that is component,
// audio processor and edit controller at once, over a framework::Instance.
//
// Threads, as VST3 hosts call them: the UI thread initialises, activates,
// loads and saves state and asks about parameters; the audio thread calls
// process and setProcessing. The component handler is called on the UI
// thread only. A latency change the audio thread finds is kept in the
// latency cell and told to the host from the UI thread: while an editor view
// is attached to a host run loop, a watcher thread polls the cell every few
// milliseconds and posts a wake to the view's event handler, which the run
// loop calls on the UI thread; otherwise at the host's next call on the UI
// thread (the thread that initialised the component). The audio thread
// never signals anything.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "pluginterfaces/vst/ivsteditcontroller.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstnoteexpression.h"
#include "pluginterfaces/vst/ivstunits.h"

#include "plugin/editor/editor_window.h"
#include "plugin/instance.h"
#include "plugin/midi.h"
#include "plugin/vst3/view.h"

namespace kwo_plugin::vst3 {

// Whether the identifier a host asks for is b's.
inline bool same_iid(const Steinberg::TUID a, const Steinberg::FUID& b) {
    return Steinberg::FUnknownPrivate::iidEqual(a, b.toTUID());
}

// IComponent and IEditController both have getState and setState of one
// signature, so that one object cannot tell them apart by overriding; these
// two give each its own name.
struct ComponentSide : Steinberg::Vst::IComponent {
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) final { return set_document(state); }
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) final { return get_document(state); }
    virtual Steinberg::tresult set_document(Steinberg::IBStream* state) = 0;
    virtual Steinberg::tresult get_document(Steinberg::IBStream* state) = 0;
};
struct ControllerSide : Steinberg::Vst::IEditController {
    Steinberg::tresult PLUGIN_API setState(Steinberg::IBStream* state) final { return set_controller_state(state); }
    Steinberg::tresult PLUGIN_API getState(Steinberg::IBStream* state) final { return get_controller_state(state); }
    virtual Steinberg::tresult set_controller_state(Steinberg::IBStream* state) = 0;
    virtual Steinberg::tresult get_controller_state(Steinberg::IBStream* state) = 0;
};

// Room for the events of one block: note events, and the changes of the
// hidden MIDI parameters; further ones are dropped.
inline constexpr size_t EVENT_CAPACITY = 16'384;

class Component final : public ComponentSide,
                        public Steinberg::Vst::IAudioProcessor,
                        public ControllerSide,
                        public Steinberg::Vst::IMidiMapping,
                        public Steinberg::Vst::INoteExpressionController,
                        public Steinberg::Vst::IProcessContextRequirements,
                        public Steinberg::Vst::IUnitInfo {
  public:
    // A new instance, reference count 1.
    Component();
    Component(const Component&) = delete;
    Component& operator=(const Component&) = delete;

    // ---- FUnknown ----
    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID iid, void** obj) override;
    Steinberg::uint32 PLUGIN_API addRef() override;
    Steinberg::uint32 PLUGIN_API release() override;

    // ---- IPluginBase (of the component and the controller alike) ----
    Steinberg::tresult PLUGIN_API initialize(Steinberg::FUnknown* context) override;
    Steinberg::tresult PLUGIN_API terminate() override;

    // ---- IComponent ----
    Steinberg::tresult PLUGIN_API getControllerClassId(Steinberg::TUID class_id) override;
    Steinberg::tresult PLUGIN_API setIoMode(Steinberg::Vst::IoMode mode) override;
    Steinberg::int32 PLUGIN_API getBusCount(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir) override;
    Steinberg::tresult PLUGIN_API getBusInfo(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                             Steinberg::int32 index, Steinberg::Vst::BusInfo& bus) override;
    Steinberg::tresult PLUGIN_API getRoutingInfo(Steinberg::Vst::RoutingInfo& in,
                                                 Steinberg::Vst::RoutingInfo& out) override;
    Steinberg::tresult PLUGIN_API activateBus(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                              Steinberg::int32 index, Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API setActive(Steinberg::TBool state) override;
    // The state document (IComponent's setState and getState), from the UI
    // thread.
    Steinberg::tresult set_document(Steinberg::IBStream* state) override;
    Steinberg::tresult get_document(Steinberg::IBStream* state) override;

    // ---- IAudioProcessor ----
    Steinberg::tresult PLUGIN_API setBusArrangements(Steinberg::Vst::SpeakerArrangement* inputs,
                                                     Steinberg::int32 num_ins,
                                                     Steinberg::Vst::SpeakerArrangement* outputs,
                                                     Steinberg::int32 num_outs) override;
    Steinberg::tresult PLUGIN_API getBusArrangement(Steinberg::Vst::BusDirection dir, Steinberg::int32 index,
                                                    Steinberg::Vst::SpeakerArrangement& arr) override;
    Steinberg::tresult PLUGIN_API canProcessSampleSize(Steinberg::int32 size) override;
    Steinberg::uint32 PLUGIN_API getLatencySamples() override;
    Steinberg::tresult PLUGIN_API setupProcessing(Steinberg::Vst::ProcessSetup& setup) override;
    Steinberg::tresult PLUGIN_API setProcessing(Steinberg::TBool state) override;
    Steinberg::tresult PLUGIN_API process(Steinberg::Vst::ProcessData& data) override;
    Steinberg::uint32 PLUGIN_API getTailSamples() override;

    // ---- IEditController ----
    Steinberg::tresult PLUGIN_API setComponentState(Steinberg::IBStream* state) override;
    // The controller's own state (IEditController's setState and getState),
    // which is empty.
    Steinberg::tresult set_controller_state(Steinberg::IBStream* state) override;
    Steinberg::tresult get_controller_state(Steinberg::IBStream* state) override;
    Steinberg::int32 PLUGIN_API getParameterCount() override;
    Steinberg::tresult PLUGIN_API getParameterInfo(Steinberg::int32 index,
                                                   Steinberg::Vst::ParameterInfo& info) override;
    Steinberg::tresult PLUGIN_API getParamStringByValue(Steinberg::Vst::ParamID id, Steinberg::Vst::ParamValue value,
                                                        Steinberg::Vst::String128 string) override;
    Steinberg::tresult PLUGIN_API getParamValueByString(Steinberg::Vst::ParamID id, Steinberg::Vst::TChar* string,
                                                        Steinberg::Vst::ParamValue& value) override;
    Steinberg::Vst::ParamValue PLUGIN_API normalizedParamToPlain(Steinberg::Vst::ParamID id,
                                                                 Steinberg::Vst::ParamValue value) override;
    Steinberg::Vst::ParamValue PLUGIN_API plainParamToNormalized(Steinberg::Vst::ParamID id,
                                                                 Steinberg::Vst::ParamValue plain) override;
    Steinberg::Vst::ParamValue PLUGIN_API getParamNormalized(Steinberg::Vst::ParamID id) override;
    Steinberg::tresult PLUGIN_API setParamNormalized(Steinberg::Vst::ParamID id,
                                                     Steinberg::Vst::ParamValue value) override;
    Steinberg::tresult PLUGIN_API setComponentHandler(Steinberg::Vst::IComponentHandler* handler) override;
    Steinberg::IPlugView* PLUGIN_API createView(Steinberg::FIDString name) override;

    // ---- IMidiMapping ----
    Steinberg::tresult PLUGIN_API getMidiControllerAssignment(Steinberg::int32 bus, Steinberg::int16 channel,
                                                              Steinberg::Vst::CtrlNumber controller,
                                                              Steinberg::Vst::ParamID& id) override;

    // ---- INoteExpressionController: none offered ----
    Steinberg::int32 PLUGIN_API getNoteExpressionCount(Steinberg::int32 bus, Steinberg::int16 channel) override;
    Steinberg::tresult PLUGIN_API getNoteExpressionInfo(Steinberg::int32 bus, Steinberg::int16 channel,
                                                        Steinberg::int32 index,
                                                        Steinberg::Vst::NoteExpressionTypeInfo& info) override;
    Steinberg::tresult PLUGIN_API getNoteExpressionStringByValue(Steinberg::int32 bus, Steinberg::int16 channel,
                                                                 Steinberg::Vst::NoteExpressionTypeID id,
                                                                 Steinberg::Vst::NoteExpressionValue value,
                                                                 Steinberg::Vst::String128 string) override;
    Steinberg::tresult PLUGIN_API getNoteExpressionValueByString(Steinberg::int32 bus, Steinberg::int16 channel,
                                                                 Steinberg::Vst::NoteExpressionTypeID id,
                                                                 const Steinberg::Vst::TChar* string,
                                                                 Steinberg::Vst::NoteExpressionValue& value) override;

    // ---- IProcessContextRequirements ----
    Steinberg::uint32 PLUGIN_API getProcessContextRequirements() override;

    // ---- IUnitInfo: the root unit only ----
    Steinberg::int32 PLUGIN_API getUnitCount() override;
    Steinberg::tresult PLUGIN_API getUnitInfo(Steinberg::int32 index, Steinberg::Vst::UnitInfo& info) override;
    Steinberg::int32 PLUGIN_API getProgramListCount() override;
    Steinberg::tresult PLUGIN_API getProgramListInfo(Steinberg::int32 index,
                                                     Steinberg::Vst::ProgramListInfo& info) override;
    Steinberg::tresult PLUGIN_API getProgramName(Steinberg::Vst::ProgramListID list, Steinberg::int32 index,
                                                 Steinberg::Vst::String128 name) override;
    Steinberg::tresult PLUGIN_API getProgramInfo(Steinberg::Vst::ProgramListID list, Steinberg::int32 index,
                                                 Steinberg::Vst::CString attribute,
                                                 Steinberg::Vst::String128 value) override;
    Steinberg::tresult PLUGIN_API hasProgramPitchNames(Steinberg::Vst::ProgramListID list,
                                                       Steinberg::int32 index) override;
    Steinberg::tresult PLUGIN_API getProgramPitchName(Steinberg::Vst::ProgramListID list, Steinberg::int32 index,
                                                      Steinberg::int16 pitch, Steinberg::Vst::String128 name) override;
    Steinberg::Vst::UnitID PLUGIN_API getSelectedUnit() override;
    Steinberg::tresult PLUGIN_API selectUnit(Steinberg::Vst::UnitID id) override;
    Steinberg::tresult PLUGIN_API getUnitByBus(Steinberg::Vst::MediaType type, Steinberg::Vst::BusDirection dir,
                                               Steinberg::int32 bus, Steinberg::int32 channel,
                                               Steinberg::Vst::UnitID& unit) override;
    Steinberg::tresult PLUGIN_API setUnitProgramData(Steinberg::int32 list_or_unit, Steinberg::int32 index,
                                                     Steinberg::IBStream* data) override;

  private:
    ~Component();

    // This object as the first of `Interfaces` whose id is `iid`, or null.
    template <class... Interfaces>
    void* offered(const Steinberg::TUID iid);

    // Asks the host to re-read the latency (UI thread).
    void restart_for_latency();
    // On the UI thread: a latency change kept for the host, told now.
    void restart_if_changed();
    // At the start of a host call: the same, when the call came on the UI thread.
    void ui_turn();
    // A view's queue that the host's run loop serves (null: none any more).
    void serve_view(std::shared_ptr<Posted> posted);
    void stop_latency_thread();
    void watch_latency(Posted& posted);
    // The block's note events and hidden-parameter changes, in time order,
    // into events_; the seven parameters take their last values.
    void gather(Steinberg::Vst::ProcessData& data, uint32_t frames);

    std::atomic<uint32_t> refs_{1};
    framework::Instance instance_;

    std::mutex host_lock_;  // guards the two host objects
    Steinberg::FUnknown* host_context_ = nullptr;
    Steinberg::Vst::IComponentHandler* handler_ = nullptr;
    // The editor: asked for once, kept for the instance's life.
    std::unique_ptr<editor::Monitor> monitor_;

    Steinberg::Vst::ProcessSetup setup_{Steinberg::Vst::kRealtime, Steinberg::Vst::kSample32, 512, 44'100.0};

    // The thread that initialised the component: the host's UI thread.
    std::atomic<std::thread::id> ui_thread_{};
    bool restarting_ = false;  // inside the host's restart handler (UI thread)
    // The watcher, while a view's run loop serves its posts.
    std::mutex watch_lock_;
    std::condition_variable watch_wake_;
    bool watch_stop_ = false;
    std::thread watcher_;
    std::atomic<bool> wake_posted_{false};  // a wake waits for the UI thread

    // The hidden MIDI parameters' last values, normalised (never saved).
    std::unique_ptr<std::atomic<double>[]> midi_values_;

    // The audio thread's event buffers, reserved by setupProcessing.
    struct Timed {
        midi::NoteEvent event;
        uint32_t order = 0;
    };
    std::vector<Timed> timed_;
    std::vector<midi::NoteEvent> events_;
};

}  // namespace kwo_plugin::vst3
