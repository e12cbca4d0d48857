// The VST3 checks, and the checks across both formats.
#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <poll.h>
#include <xcb/xcb.h>

#include "plugin/tests/support/gl_libraries.h"
#include "plugin/tests/support/xvfb.h"
#include "plugin/tools/testhost/vst3_host.h"
#include "pluginterfaces/gui/iplugview.h"
#include "pluginterfaces/vst/ivstmessage.h"
#include "pluginterfaces/vst/ivstmidicontrollers.h"
#include "pluginterfaces/vst/ivstnoteexpression.h"
#include "pluginterfaces/vst/ivstunits.h"
#include "pluginterfaces/vst/vstspeaker.h"

namespace testhost {
namespace {

using namespace Steinberg;
using vst3::Block;
using vst3::ByteStream;
using vst3::Instance;
using vst3::Module;

// The fold expression streams the parts in order, so a message may mix strings, numbers and
// characters as long as each has an output operator. With no parts the result is an empty string.
template <class... Parts>
std::string say(const Parts&... parts) {
    std::ostringstream out;
    // 17 significant digits are enough to tell two different doubles apart, so a value that misses
    // -7.25 by one rounding step shows up in the message instead of printing as -7.25.
    out.precision(17);
    (out << ... << parts);
    return out.str();
}

// This expands to a bare `if` with a `return`, so it leaves the innermost function or lambda,
// whose return type must be constructible from a string. The message parts are evaluated only on
// failure, which lets callers pass dlerror() there. Nothing but destructors runs on the way out:
// code that holds raw references, threads or X windows has to release them first or collect its
// findings in a string.
#define EXPECT_OR(condition, ...) \
    if (!(condition)) return say(__VA_ARGS__)

// The hidden MIDI controllers: 128 control changes, channel pressure and
// pitch bend on each of 16 channels.
constexpr int MIDI_CONTROLLERS = 130;

// Members are destroyed in reverse order, so the instance goes before this reference to the
// module. Swapping the two would drop the module reference while the plug-in object still needs
// the library's code.
struct Opened {
    std::shared_ptr<Module> module;
    std::unique_ptr<Instance> instance;
};

// The bundle opened and one instance made, or the reason.
std::optional<std::string> open_instance(const CheckContext& context, Opened& out) {
    std::string error;
    out.module = Module::open(context.vst3_path, error);
    if (!out.module) return error;
    // On failure here `out.module` stays set, and the caller's Opened gives it back when it goes
    // out of scope.
    out.instance = Instance::create(out.module, error);
    if (!out.instance) return error;
    return std::nullopt;
}

// Needs a variable named `context` in scope and declares two more, the one named by the argument
// and the reference `in`, which is valid as long as that first one lives. It is several
// statements, so it cannot stand under an `if` without braces, nor twice in one scope. The cast to
// void keeps a check that does not use `in` free of warnings.
#define OPEN_OR_FAIL(opened)                                                   \
    Opened opened;                                                             \
    if (auto why = open_instance(context, opened)) return *why;                \
    Instance& in = *opened.instance;                                           \
    (void)in

// No NaN, infinity or subnormal sample.
bool finite_block(const std::vector<float>& samples) {
    // Zero needs its own test because it lies below min(), the smallest normal float of about
    // 1.18e-38. So 0 and -0 pass, 1e-40 fails as subnormal, and an empty vector passes.
    return std::all_of(samples.begin(), samples.end(), [](float v) {
        return std::isfinite(v) && (v == 0 || std::fabs(v) >= std::numeric_limits<float>::min());
    });
}

// Block changes carry normalized values, so checks that think in plain ones convert here first.
// The controller is asked on the main thread, and the result is read after on_main has run the
// lambda, through a variable the lambda captured by reference.
Vst::ParamValue to_normalized(Instance& in, Vst::ParamID id, double plain) {
    Vst::ParamValue n = 0;
    in.on_main([&] { n = in.controller()->plainParamToNormalized(id, plain); });
    return n;
}

// ---- the library and its factory ----

CheckResult exports(const CheckContext& context) {
    auto so = vst3::bundle_binary(context.vst3_path);
    EXPECT_OR(so, "no Contents/x86_64-linux/*.so in ", context.vst3_path);
    // The path goes between single quotes into a shell command further down, where a quote of its
    // own would end the quoting early.
    EXPECT_OR(so->find('\'') == std::string::npos, "a quote in the path");
    // RTLD_NOW resolves function symbols at once, so an unresolved one fails here and not at a
    // later call. RTLD_LOCAL keeps the library's symbols from being used to resolve those of
    // libraries loaded afterwards.
    void* handle = dlopen(so->c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_OR(handle, "dlopen: ", dlerror());
    // The missing names are gathered first and judged after dlclose, so one run reports them
    // together and the handle is given back on failure too.
    std::string missing;
    for (const char* name : vst3::EXPORTS)
        if (dlsym(handle, name) == nullptr) missing += say(" ", name);
    dlclose(handle);
    EXPECT_OR(missing.empty(), "not exported:", missing);

    // The dlsym pass proves that the wanted names are there; the symbol table read here proves
    // that nothing else is. The option -D picks the dynamic table, which is what a host's loader
    // sees, and --defined-only leaves out the imports.
    std::string command = "nm -D --defined-only '" + *so + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_OR(pipe, "cannot run nm");
    std::set<std::string> defined;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        // A defined symbol prints as address, type and name. Lines with fewer than three fields
        // are skipped.
        if (!(fields >> address >> type >> name)) continue;
        if (type == "A") continue;  // version nodes
        // nm may append a version to a name. "GetPluginFactory@@V1" is cut to "GetPluginFactory";
        // without an '@', find gives npos and substr keeps the whole name.
        defined.insert(name.substr(0, name.find('@')));
    }
    int status = pclose(pipe);
    // An empty listing counts as a failure of nm, because the comparison below would otherwise
    // find no surplus name and pass without having looked at one.
    EXPECT_OR(status == 0 && !defined.empty(), "nm failed on ", *so);
    std::set<std::string> wanted(std::begin(vst3::EXPORTS), std::end(vst3::EXPORTS));
    std::string extra;
    for (const auto& name : defined)
        if (!wanted.contains(name)) extra += " " + name;
    // The list is cut at 400 characters, since a library built with default visibility can export
    // a great many symbols.
    EXPECT_OR(extra.empty(), "exported besides the four entry points:", extra.substr(0, 400));
    return std::nullopt;
}

CheckResult factory(const CheckContext& context) {
    std::string error;
    auto module = Module::open(context.vst3_path, error);
    EXPECT_OR(module, error);
    auto get_factory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(module->handle, "GetPluginFactory"));
    // The module already holds the factory it got when it was opened, so this is a further call.
    // It has to give a distinct object with a count of its own: 2 after addRef, then 1, then 0.
    // After the last release `second` is gone, and the rest of the check works on the module's
    // factory.
    IPluginFactory* second = get_factory();
    EXPECT_OR(second && second != module->factory, "GetPluginFactory gave the same object twice");
    EXPECT_OR(second->addRef() == 2, "a new factory's reference count is not 1");
    EXPECT_OR(second->release() == 1, "release after addRef does not give 1");
    EXPECT_OR(second->release() == 0, "the last release does not give 0");

    IPluginFactory* f = module->factory;
    PFactoryInfo info{};
    EXPECT_OR(f->getFactoryInfo(&info) == kResultOk, "getFactoryInfo failed");
    EXPECT_OR(std::string(info.vendor) == "KWO Emulator contributors", "vendor \"", info.vendor, "\"");
    EXPECT_OR(std::string(info.url).empty() && std::string(info.email).empty(), "URL or e-mail not empty");
    EXPECT_OR(f->countClasses() == 1, "countClasses ", f->countClasses());

    PClassInfo c{};
    EXPECT_OR(f->getClassInfo(0, &c) == kResultOk, "getClassInfo(0) failed");
    // The class id is 16 raw bytes without a terminating zero, so it is compared with memcmp and
    // not as a string.
    EXPECT_OR(std::memcmp(c.cid, "KWOEmulatorNQ001", 16) == 0, "the class id is not \"KWOEmulatorNQ001\"");
    EXPECT_OR(std::string(c.category) == kVstAudioEffectClass, "category \"", c.category, "\"");
    EXPECT_OR(std::string(c.name) == "KWO Emulator", "class name \"", c.name, "\"");
    // With one class, index 1 is the first one out of range, and -1 catches a test that checks the
    // upper end alone. The exact code kInvalidArgument is required, not just some failure.
    for (int32 index : {1, -1, 2}) {
        tresult r = f->getClassInfo(index, &c);
        EXPECT_OR(r == kInvalidArgument, "getClassInfo(", index, ") answered ", r);
    }

    void* obj = nullptr;
    EXPECT_OR(f->queryInterface(IPluginFactory2::iid, &obj) == kResultOk && obj, "no IPluginFactory2");
    auto* f2 = static_cast<IPluginFactory2*>(obj);
    PClassInfo2 c2{};
    tresult r2 = f2->getClassInfo2(0, &c2);
    // The texts are copied before getClassInfo2(1) is handed the same structure and might
    // overwrite it. The interface is released before the first EXPECT_OR of this part, so a
    // failing comparison leaves no reference behind.
    std::string sub = c2.subCategories, vendor = c2.vendor, version = c2.version, sdk = c2.sdkVersion;
    tresult r2bad = f2->getClassInfo2(1, &c2);
    f2->release();
    EXPECT_OR(r2 == kResultOk, "getClassInfo2(0) failed");
    EXPECT_OR(r2bad == kInvalidArgument, "getClassInfo2(1) answered ", r2bad);
    EXPECT_OR(sub == "Instrument|Synth", "subcategories \"", sub, "\"");
    EXPECT_OR(vendor == "KWO Emulator contributors", "class vendor \"", vendor, "\"");
    // The version is written out here, so a change of the plug-in's version has to change this
    // line as well.
    EXPECT_OR(version == "0.1.10", "version \"", version, "\"");
    EXPECT_OR(sdk == kVstVersionString, "SDK version \"", sdk, "\"");

    EXPECT_OR(f->queryInterface(IPluginFactory3::iid, &obj) == kResultOk && obj, "no IPluginFactory3");
    auto* f3 = static_cast<IPluginFactory3*>(obj);
    PClassInfoW cw{};
    tresult r3 = f3->getClassInfoUnicode(0, &cw);
    // Name and vendor are UTF-16 in this structure and are narrowed within the length of their
    // arrays; the subcategories are plain characters and need no conversion. As above, they are
    // taken before the call with the bad index reuses `cw`.
    std::string wname = vst3::narrow(cw.name, PClassInfo::kNameSize);
    std::string wvendor = vst3::narrow(cw.vendor, PClassInfo2::kVendorSize);
    std::string wsub = cw.subCategories;
    tresult r3bad = f3->getClassInfoUnicode(1, &cw);
    f3->release();
    EXPECT_OR(r3 == kResultOk, "getClassInfoUnicode(0) failed");
    EXPECT_OR(r3bad == kInvalidArgument, "getClassInfoUnicode(1) answered ", r3bad);
    EXPECT_OR(wname == "KWO Emulator" && wvendor == "KWO Emulator contributors" && wsub == "Instrument|Synth",
              "getClassInfoUnicode texts \"", wname, "\", \"", wvendor, "\", \"", wsub, "\"");
    // addRef returns the new count. A result of 2 means that the module's single reference was
    // left, so the queries for the second and third interface were balanced by their releases; one
    // forgotten reference would give 3.
    EXPECT_OR(f->addRef() == 2 && f->release() == 1, "the queried interfaces left references on the factory");
    return std::nullopt;
}

// The interfaces the single component object offers.
const std::vector<std::pair<const char*, const TUID*>>& offered() {
    // The order is part of the contract: interfaces() picks entries by position, 2 for the edit
    // controller, 4 for note expression, 5 for the context requirements and 6 for the units. Add
    // new entries at the end, or adjust those indices. The pointers refer to static ids and stay
    // valid for the life of the program.
    static const std::vector<std::pair<const char*, const TUID*>> list = {
        {"IComponent", &Vst::IComponent::iid.toTUID()},
        {"IAudioProcessor", &Vst::IAudioProcessor::iid.toTUID()},
        {"IEditController", &Vst::IEditController::iid.toTUID()},
        {"IMidiMapping", &Vst::IMidiMapping::iid.toTUID()},
        {"INoteExpressionController", &Vst::INoteExpressionController::iid.toTUID()},
        {"IProcessContextRequirements", &Vst::IProcessContextRequirements::iid.toTUID()},
        {"IUnitInfo", &Vst::IUnitInfo::iid.toTUID()},
        {"IPluginBase", &IPluginBase::iid.toTUID()},
        {"FUnknown", &FUnknown::iid.toTUID()},
    };
    return list;
}

CheckResult create_refusals(const CheckContext& context) {
    std::string error;
    auto module = Module::open(context.vst3_path, error);
    EXPECT_OR(module, error);
    IPluginFactory* f = module->factory;
    TUID wrong;
    std::memcpy(wrong, module->class_id, sizeof wrong);
    // A single flipped bit in the last byte gives the nearest wrong id there is, so a factory that
    // compares fewer than 16 bytes would be caught.
    wrong[15] ^= 1;
    TUID unknown_iid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct Case {
        const char* what;
        const char* cid;
        const char* iid;
        // False passes a null pointer in place of the address of `obj`.
        bool out;
        bool cleared;  // the out pointer must be set to null
    };
    // Clearing the out pointer is asked for in the last three rows, where the class id and the
    // pointer are good and only the interface is refused. In the first and third row the class id
    // is at fault, and in the second there is no pointer to clear.
    const Case cases[] = {
        {"a null class id", nullptr, Vst::IComponent::iid, true, false},
        {"a null out pointer", module->class_id, Vst::IComponent::iid, false, false},
        {"another class id", wrong, Vst::IComponent::iid, true, false},
        {"the editor view interface", module->class_id, IPlugView::iid, true, true},
        {"the connection point interface", module->class_id, Vst::IConnectionPoint::iid, true, true},
        {"an unknown interface", module->class_id, unknown_iid, true, true},
    };
    for (const Case& c : cases) {
        // The value 1 is a marker that is not null. Starting from null, a factory that left the
        // pointer alone could not be told from one that cleared it.
        void* obj = reinterpret_cast<void*>(uintptr_t(1));
        tresult r = f->createInstance(c.cid, c.iid, c.out ? &obj : nullptr);
        EXPECT_OR(r == kInvalidArgument, c.what, ": createInstance answered ", r);
        EXPECT_OR(!c.cleared || obj == nullptr, c.what, ": the out pointer was not set to null");
    }
    for (const auto& [name, iid] : offered()) {
        void* obj = nullptr;
        tresult r = f->createInstance(module->class_id, *iid, &obj);
        EXPECT_OR(r == kResultOk && obj, name, ": createInstance answered ", r);
        // Each interface is tried as the one asked for at creation. The single release must
        // destroy the object, so a result of 1 means that it was created with two references.
        uint32 left = static_cast<FUnknown*>(obj)->release();
        EXPECT_OR(left == 0, name, ": the new instance held ", left + 1, " references, not one");
    }
    return std::nullopt;
}

CheckResult interfaces(const CheckContext& context) {
    std::string error;
    auto module = Module::open(context.vst3_path, error);
    EXPECT_OR(module, error);
    // Both host objects live on the stack and count references from 1. The counts read at the end
    // show whether the plug-in kept one, so the two must outlive the component.
    vst3::HostApplication host;
    vst3::ComponentHandler handler;
    void* obj = nullptr;
    EXPECT_OR(module->factory->createInstance(module->class_id, Vst::IComponent::iid, &obj) == kResultOk,
              "createInstance failed");
    auto* component = static_cast<Vst::IComponent*>(obj);
    EXPECT_OR(component->initialize(&host) == kResultOk, "initialize failed");

    // Under COM rules an object is known by its FUnknown pointer: whichever interface is asked,
    // the query has to give the same address. The pointer fetched here is what the loop below
    // compares against.
    FUnknown* identity = nullptr;
    component->queryInterface(FUnknown::iid, reinterpret_cast<void**>(&identity));
    std::vector<FUnknown*> held;
    // Findings are collected, not returned at once, because references are held from here on and
    // have to be released before the check ends.
    std::string wrong;
    for (const auto& [name, iid] : offered()) {
        void* p = nullptr;
        if (component->queryInterface(*iid, &p) != kResultOk || p == nullptr) {
            wrong += say(" ", name, " not offered;");
            continue;
        }
        auto* unknown = static_cast<FUnknown*>(p);
        // The reference is kept until the end of the check, both to use the interface and to make
        // the count below meaningful.
        held.push_back(unknown);
        FUnknown* back = nullptr;
        unknown->queryInterface(FUnknown::iid, reinterpret_cast<void**>(&back));
        if (back != identity) wrong += say(" ", name, " gives another FUnknown;");
        if (back) back->release();
    }
    for (const TUID* iid : {&IPlugView::iid.toTUID(), &Vst::IConnectionPoint::iid.toTUID()}) {
        // The marker 1 shows whether a refused query sets its pointer to null, as it must.
        void* p = reinterpret_cast<void*>(uintptr_t(1));
        if (component->queryInterface(*iid, &p) == kResultOk || p != nullptr) wrong += " an unknown interface answered;";
    }
    // 1 from creation, 1 for `identity`, one per held interface.
    uint32 expected = uint32(2 + held.size());
    // addRef returns the count after adding, so 1 is taken off again. With the nine interfaces
    // held, 11 references are expected and addRef answers 12.
    uint32 count = component->addRef() - 1;
    component->release();
    if (count != expected) wrong += say(" ", count, " references held where ", expected, " were taken;");

    // The fixed indices below match the list of offered interfaces only if none was skipped, so
    // this part is left out when one is missing. The casts are valid because each pointer came
    // from a query for that very interface.
    if (held.size() == offered().size()) {
        auto* controller = static_cast<Vst::IEditController*>(held[2]);
        TUID cid;
        // kResultFalse tells the host that there is no separate controller class to create: the
        // component object is its own controller.
        if (component->getControllerClassId(cid) != kResultFalse) wrong += " getControllerClassId is not kResultFalse;";
        controller->setComponentHandler(&handler);
        // The editor's view: embedded in an X11 window only; opening it
        // stays with kwo-editor-shot, which has a display.
        if (IPlugView* view = controller->createView(Vst::ViewType::kEditor)) {
            if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultTrue)
                wrong += " the view refuses X11;";
            if (view->isPlatformTypeSupported(kPlatformTypeHWND) == kResultTrue)
                wrong += " the view takes HWND;";
            ViewRect size;
            if (view->getSize(&size) != kResultOk || size.getWidth() <= 0 || size.getHeight() <= 0)
                wrong += " the view has no size;";
            if (view->canResize() != kResultTrue) wrong += " the view cannot resize;";
            // This view was not attached and has one reference from createView, so releasing it
            // must bring the count to 0.
            if (view->release() != 0) wrong += " the view outlives its last reference;";
        } else {
            wrong += " createView(\"editor\") gave no view;";
        }
        // Only the view type "editor" may give a view. Should another type do so, the view is
        // released so that it does not distort the counts at the end.
        if (IPlugView* view = controller->createView("other")) {
            wrong += " createView gave a view of another type;";
            view->release();
        }
        auto* expression = static_cast<Vst::INoteExpressionController*>(held[4]);
        if (expression->getNoteExpressionCount(0, 0) != 0) wrong += " note expressions offered;";
        auto* requirements = static_cast<Vst::IProcessContextRequirements*>(held[5]);
        uint32 needs = requirements->getProcessContextRequirements();
        using R = Vst::IProcessContextRequirements;
        // Tested as bits: further requirements are accepted, but these three must be among them.
        for (auto [flag, name] : {std::pair{R::kNeedTempo, "tempo"}, {R::kNeedTransportState, "transport state"},
                                  {R::kNeedProjectTimeMusic, "project time in quarters"}})
            if ((needs & flag) == 0) wrong += say(" the context requirements lack ", name, ";");
        auto* units = static_cast<Vst::IUnitInfo*>(held[6]);
        Vst::UnitInfo unit{};
        if (units->getUnitCount() != 1 || units->getUnitInfo(0, unit) != kResultOk || unit.id != Vst::kRootUnitId ||
            unit.parentUnitId != Vst::kNoParentUnitId)
            wrong += " not exactly the root unit;";
        ByteStream controller_state;
        // Success with nothing written is what is asked for. The values belong to the component's
        // state.
        if (controller->getState(&controller_state) != kResultOk || !controller_state.data.empty())
            wrong += say(" the controller's getState wrote ", controller_state.data.size(), " bytes;");
        // The handler is withdrawn while the controller pointer is still held, so that its count
        // can be back at 1 when it is read below.
        controller->setComponentHandler(nullptr);
    }
    // The queried references go first and the one from creation stays, so the object is still
    // alive for terminate(). The host's count is read after terminate(), the point by which the
    // plug-in must have let go of it, and the last release must then give 0.
    for (FUnknown* p : held) p->release();
    if (identity) identity->release();
    component->terminate();
    if (host.refs() != 1) wrong += say(" the host application keeps ", host.refs() - 1, " references after terminate;");
    if (handler.refs() != 1) wrong += say(" the component handler keeps ", handler.refs() - 1, " references;");
    uint32 left = component->release();
    if (left != 0) wrong += say(" ", left, " references left after the last release;");
    // Each finding starts with a space, and substr(1) drops the first one. The emptiness test
    // comes first, as substr(1) on an empty string would throw; the message is evaluated only when
    // there is one.
    EXPECT_OR(wrong.empty(), wrong.substr(1));
    return std::nullopt;
}

CheckResult buses(const CheckContext& context) {
    OPEN_OR_FAIL(opened);
    std::string wrong;
    // These calls belong on the host's main thread, so the whole body runs there. The lambda gives
    // back no result and therefore notes its findings in `wrong`, which is judged once on_main is
    // done.
    in.on_main([&] {
        Vst::IComponent* c = in.component();
        struct Count {
            Vst::MediaType type;
            Vst::BusDirection dir;
            int32 count;
            const char* what;
        };
        for (const Count& k : {Count{Vst::kAudio, Vst::kInput, 1, "audio inputs"},
                               Count{Vst::kAudio, Vst::kOutput, 1, "audio outputs"},
                               Count{Vst::kEvent, Vst::kInput, 1, "event inputs"},
                               Count{Vst::kEvent, Vst::kOutput, 0, "event outputs"}}) {
            int32 n = c->getBusCount(k.type, k.dir);
            if (n != k.count) wrong += say(" ", n, " ", k.what, ";");
        }
        for (auto [dir, name] : {std::pair{Vst::kInput, "input"}, {Vst::kOutput, "output"}}) {
            Vst::BusInfo info{};
            if (c->getBusInfo(Vst::kAudio, dir, 0, info) != kResultOk || info.channelCount != 2 ||
                info.busType != Vst::kMain || info.mediaType != Vst::kAudio || info.direction != dir)
                wrong += say(" the audio ", name, " is not a main stereo bus;");
            // Index 1 is the first beyond the single bus and must be refused.
            if (c->getBusInfo(Vst::kAudio, dir, 1, info) == kResultOk) wrong += say(" a second audio ", name, ";");
        }
        Vst::BusInfo events{};
        if (c->getBusInfo(Vst::kEvent, Vst::kInput, 0, events) != kResultOk || events.channelCount < 1 ||
            events.mediaType != Vst::kEvent)
            wrong += " no event input bus info;";

        Vst::IAudioProcessor* p = in.processor();
        using namespace Vst::SpeakerArr;
        struct Arrangement {
            std::vector<Vst::SpeakerArrangement> ins, outs;
            bool accepted;
        };
        // The one arrangement to be taken comes last, after the refused ones, so the read-back
        // below sees the state it leaves. The rows before it are wrong in channels on one side or
        // both, in having a second input bus, or in having none.
        const Arrangement table[] = {
            {{kMono}, {kMono}, false},     {{kStereo}, {kMono}, false},          {{kMono}, {kStereo}, false},
            {{k51}, {k51}, false},         {{kStereo, kStereo}, {kStereo}, false}, {{}, {kStereo}, false},
            {{kStereo}, {kStereo}, true},
        };
        for (const Arrangement& a : table) {
            // The interface takes pointers to non-const arrangements, so copies are passed and the
            // table stays intact for the message. An empty list is passed with a count of 0.
            auto ins = a.ins, outs = a.outs;
            tresult r = p->setBusArrangements(ins.data(), int32(ins.size()), outs.data(), int32(outs.size()));
            // Only success is told from failure here, so a refusal may use whichever error code it
            // likes. The message guards against the row with no input bus, where `a.ins[0]` does
            // not exist.
            if ((r == kResultOk) != a.accepted)
                wrong += say(" ", a.ins.size(), " in / ", a.outs.size(), " out arrangement (", a.ins.empty() ? 0 : a.ins[0],
                             ", ", a.outs[0], ") answered ", r, ";");
        }
        Vst::SpeakerArrangement now = 0;
        if (p->getBusArrangement(Vst::kOutput, 0, now) != kResultOk || now != kStereo)
            wrong += " the output arrangement is not stereo;";
        if (p->getBusArrangement(Vst::kInput, 0, now) != kResultOk || now != kStereo)
            wrong += " the input arrangement is not stereo;";
        if (p->canProcessSampleSize(Vst::kSample32) != kResultOk) wrong += " 32-bit samples refused;";
    });
    EXPECT_OR(wrong.empty(), wrong.substr(1));
    return std::nullopt;
}

// ---- parameters ----

CheckResult params(const CheckContext& context) {
    OPEN_OR_FAIL(opened);
    std::string wrong;
    std::vector<Vst::ParameterInfo> infos;
    in.on_main([&] {
        Vst::IEditController* c = in.controller();
        for (int32 i = 0, n = c->getParameterCount(); i < n; ++i) {
            Vst::ParameterInfo info{};
            // The return leaves the lambda only; the EXPECT_OR after it then ends the check. Going
            // on would misalign the list, since later code takes the position in `infos` for the
            // parameter index.
            if (c->getParameterInfo(i, info) != kResultOk) {
                wrong += say(" getParameterInfo(", i, ") failed;");
                return;
            }
            infos.push_back(info);
        }
        Vst::ParameterInfo beyond{};
        // The loop stored one entry for each index, so the size of `infos` is the first index past
        // the end.
        if (c->getParameterInfo(int32(infos.size()), beyond) == kResultOk) wrong += " an info beyond the count;";
    });
    EXPECT_OR(wrong.empty(), wrong.substr(1));
    // 16 channels of 130 controllers make 2,080, and with the seven declared parameters the
    // plug-in must list 2,087.
    EXPECT_OR(infos.size() == 7 + 16 * MIDI_CONTROLLERS, infos.size(), " parameters, not the seven and ",
              16 * MIDI_CONTROLLERS, " hidden MIDI ones");
    std::set<Vst::ParamID> ids;
    for (const auto& info : infos) ids.insert(info.id);
    EXPECT_OR(ids.size() == infos.size(), "parameter ids repeat");

    in.on_main([&] {
        Vst::IEditController* c = in.controller();
        for (size_t i = 0; i < 7; ++i) {
            // The declared parameters must come first and in the order of DECLARED_PARAMS; another
            // order shows as a wrong title and id.
            const DeclaredParam& e = DECLARED_PARAMS[i];
            // VST3 counts the steps between values, not the values: a range of 0 to 127 has 127
            // steps. 0 stands for a continuous parameter and selects the branches below.
            const int32 steps = e.stepped ? int32(e.max - e.min) : 0;
            const Vst::ParameterInfo& info = infos[i];
            std::string title = vst3::narrow(info.title);
            auto where = say(" ", e.id, ":");
            if (title != e.name) wrong += say(where, " title \"", title, "\";");
            if (info.id != host_id_of(e.id)) wrong += say(where, " id ", info.id, ", not ", host_id_of(e.id), ";");
            if (!(info.flags & Vst::ParameterInfo::kCanAutomate) || (info.flags & Vst::ParameterInfo::kIsHidden))
                wrong += say(where, " not visible and automatable;");
            if (info.stepCount != steps) wrong += say(where, " ", info.stepCount, " steps;");
            double lo = c->normalizedParamToPlain(info.id, 0), hi = c->normalizedParamToPlain(info.id, 1);
            double def = c->normalizedParamToPlain(info.id, info.defaultNormalizedValue);
            // The ends must match exactly, as 0 and 1 stand for them directly. The default has
            // been through a conversion to normalized and back, so a rounding error of up to 1e-9
            // is allowed.
            if (lo != e.min || hi != e.max || std::fabs(def - e.default_value) > 1e-9)
                wrong += say(where, " range ", lo, " to ", hi, " default ", def, ";");
            if (std::fabs(c->getParamNormalized(info.id) - info.defaultNormalizedValue) > 1e-12)
                wrong += say(where, " a fresh value is not the default;");
            if (steps == 0) {
                for (double plain : {-12.0, -7.25, 0.0, 3.5, 12.0}) {
                    double back = c->normalizedParamToPlain(info.id, c->plainParamToNormalized(info.id, plain));
                    if (std::fabs(back - plain) > 1e-9) wrong += say(where, " ", plain, " comes back as ", back, ";");
                }
            } else {
                for (int plain : {0, 1, 63, 64, 126, 127}) {
                    // Stepped values must come back exactly. 63/127 has no exact binary form, so
                    // the conversion back has to round to a whole step and not just multiply.
                    double back = c->normalizedParamToPlain(info.id, c->plainParamToNormalized(info.id, plain));
                    if (back != plain) wrong += say(where, " ", plain, " comes back as ", back, ";");
                }
                // For a range of 0 to 127 the middle is 63.5, which is between two steps, so the
                // answer must be one of the whole numbers beside it.
                double mid = c->normalizedParamToPlain(info.id, 0.5);
                if (mid != std::round(mid)) wrong += say(where, " a plain value between steps: ", mid, ";");
            }
            // Text both ways.
            Vst::String128 text{};
            double sample = steps == 0 ? -3.0 : 64.0;
            Vst::ParamValue n = c->plainParamToNormalized(info.id, sample);
            if (c->getParamStringByValue(info.id, n, text) != kResultOk) {
                wrong += say(where, " no text;");
                // The remaining text tests of this parameter need a text to start from, so the
                // loop moves on to the next parameter.
                continue;
            }
            std::string shown = vst3::narrow(text);
            Vst::ParamValue parsed = -1;
            if (c->getParamValueByString(info.id, text, parsed) != kResultOk ||
                std::fabs(c->normalizedParamToPlain(info.id, parsed) - sample) > 1e-6)
                wrong += say(where, " the text \"", shown, "\" does not read back as ", sample, ";");
            // rfind with position 0 tests for a prefix: "-3.0 dB" and "-3.00" both pass, "-3 dB"
            // does not.
            if (steps == 0 && shown.rfind("-3.0", 0) != 0) wrong += say(where, " -3 dB shows as \"", shown, "\";");
            if (steps != 0 && shown != "64") wrong += say(where, " 64 shows as \"", shown, "\";");
            // The empty text catches a parser that reads nothing as 0, and "1x2" one that stops at
            // the first character it cannot use and accepts the 1.
            for (const char* garbage : {"garbage", "", "1x2"}) {
                Vst::String128 typed{};
                vst3::widen(garbage, typed);
                Vst::ParamValue out = 0;
                if (c->getParamValueByString(info.id, typed, out) == kResultOk)
                    wrong += say(where, " the text \"", garbage, "\" was taken;");
            }
        }
        // Gain texts a user types.
        Vst::ParamID input = host_id_of("input");
        // No unit, a unit after a space, and a unit without one but with blanks around the whole
        // text: the three must read as the same value.
        for (const char* typed : {"-3", "-3 dB", " -3dB "}) {
            Vst::String128 t{};
            vst3::widen(typed, t);
            Vst::ParamValue out = 0;
            if (c->getParamValueByString(input, t, out) != kResultOk ||
                std::fabs(c->normalizedParamToPlain(input, out) + 3.0) > 1e-6)
                wrong += say(" input: \"", typed, "\" does not read as -3;");
        }
        for (size_t i = 7; i < infos.size(); ++i) {
            const auto& info = infos[i];
            if (!(info.flags & Vst::ParameterInfo::kIsHidden) || (info.flags & Vst::ParameterInfo::kCanAutomate)) {
                wrong += say(" parameter ", info.id, " (\"", vst3::narrow(info.title), "\") is not hidden and manual;");
                // One bad entry is enough; without the break the same fault could be reported
                // 2,080 times.
                break;
            }
        }
    });
    EXPECT_OR(wrong.empty(), wrong.substr(1));

    // Another instance numbers them alike.
    std::string error;
    // A host refers to parameters by id, in automation for example, so ids must not depend on
    // which instance was made first. The first instance is still alive here, which would expose
    // numbering that continues from one instance to the next.
    auto other = Instance::create(opened.module, error);
    EXPECT_OR(other, error);
    auto again = other->params();
    EXPECT_OR(again.size() == infos.size(), "another instance has ", again.size(), " parameters");
    for (size_t i = 0; i < again.size(); ++i)
        EXPECT_OR(again[i].id == infos[i].id, "parameter ", i, " has another id in another instance");
    return std::nullopt;
}

CheckResult midi_mapping(const CheckContext& context) {
    OPEN_OR_FAIL(opened);
    std::string wrong;
    // Filled channel by channel, so the entry of a controller is at channel * 130 + controller:
    // index 7 is controller 7 of the first channel and index 129 its pitch bend. That holds only
    // if no controller was skipped, which the test of `wrong` ensures before the list is used.
    std::vector<Vst::ParamID> mapped;
    std::set<Vst::ParamID> hidden, visible;
    // A parameter must be both hidden and not automatable to count as hidden; whatever fails one
    // of the two lands in `visible`.
    for (const ParamInfo& p : in.params()) (p.hidden && !p.automatable ? hidden : visible).insert(p.id);
    in.on_main([&] {
        void* obj = nullptr;
        if (in.component()->queryInterface(Vst::IMidiMapping::iid, &obj) != kResultOk) {
            wrong = " no IMidiMapping";
            return;
        }
        auto* mapping = static_cast<Vst::IMidiMapping*>(obj);
        for (int16 channel = 0; channel < 16; ++channel)
            for (int controller = 0; controller < MIDI_CONTROLLERS; ++controller) {
                Vst::ParamID id = 0;
                if (mapping->getMidiControllerAssignment(0, channel, Vst::CtrlNumber(controller), id) != kResultTrue) {
                    wrong += say(" channel ", channel, " controller ", controller, " is not mapped;");
                    continue;
                }
                mapped.push_back(id);
                if (!hidden.contains(id))
                    wrong += say(" channel ", channel, " controller ", controller, " maps to parameter ", id,
                                 visible.contains(id) ? ", a visible one;" : ", which is not listed hidden;");
            }
        struct Refused {
            int32 bus;
            int16 channel;
            int controller;
        };
        // One step outside each limit: a second bus, channels 16 and -1, and controller numbers
        // past the 130 that are mapped.
        for (const Refused& r : {Refused{1, 0, 7}, Refused{0, 16, 7}, Refused{0, -1, 7},
                                 Refused{0, 0, Vst::kCtrlProgramChange}, Refused{0, 0, Vst::kCountCtrlNumber}}) {
            Vst::ParamID id = 0;
            if (mapping->getMidiControllerAssignment(r.bus, r.channel, Vst::CtrlNumber(r.controller), id) ==
                kResultTrue)
                wrong += say(" bus ", r.bus, " channel ", r.channel, " controller ", r.controller, " is mapped;");
        }
        mapping->release();
    });
    // Up to 2,080 controllers could each add a finding, so the message is cut to 600 characters.
    EXPECT_OR(wrong.empty(), wrong.substr(1, 600));
    // The set drops duplicates, so it is smaller than the list exactly when two controllers share
    // an id.
    std::set<Vst::ParamID> distinct(mapped.begin(), mapped.end());
    EXPECT_OR(distinct.size() == mapped.size(), "two controllers map to one parameter");

    // They turn into messages, and are never saved.
    EXPECT_OR(in.activate(44100, 512), "setActive(true) failed");
    auto before = in.save_state();
    EXPECT_OR(before, "getState failed");
    EXPECT_OR(in.start_processing(), "setProcessing(true) failed");
    std::vector<float> l, r;
    Block block;
    block.frames = 512;
    // Steps of 53 spread the 40 changes over controllers and channels: i = 0, 1, 2, 3 picks 0, 53,
    // 106 and 159, the last being controller 29 on the second channel. The largest index is 39 *
    // 53 = 2,067, below 2,080, so no parameter is picked twice. Offsets rise from 0 to 468 within
    // the 512 samples.
    for (int i = 0; i < 40; ++i) block.changes.push_back({mapped[size_t(i) * 53 % mapped.size()], i * 12, (i % 5) / 4.0});
    block.changes.push_back({mapped[129], 500, 0.5});  // pitch bend, channel 1: the centre
    for (int round = 0; round < 4; ++round) {
        tresult result = in.run(block, l, r);
        EXPECT_OR(result == kResultOk, "a block with MIDI controller changes answered ", result);
    }
    Block flush;
    flush.no_buffers = true;
    flush.changes.push_back({mapped[7], 0, 1.0});
    EXPECT_OR(in.run(flush, l, r) == kResultOk, "a flush of a MIDI controller failed");
    auto after = in.save_state();
    // `before` is known to hold a value, so this also fails if the second getState gave none.
    EXPECT_OR(after == before, "the MIDI controllers changed the saved document");
    return std::nullopt;
}

// ---- processing ----

CheckResult process(const CheckContext& context) {
    OPEN_OR_FAIL(opened);
    EXPECT_OR(in.activate(44100, 512), "setActive(true) failed");
    uint32 tail = 0;
    in.on_main([&] { tail = in.processor()->getTailSamples(); });
    // An infinite tail tells the host not to stop calling the plug-in just because its input has
    // gone silent.
    EXPECT_OR(tail == Vst::kInfiniteTail, "getTailSamples is ", tail, ", not kInfiniteTail");

    std::vector<float> l, r;
    Vst::ParamID output = host_id_of("output"), input = host_id_of("input"), c1 = host_id_of("c1");
    // A flush while active but before processing, and while processing, with
    // and without audio buffers.
    Block flush;
    flush.no_buffers = true;
    // -7.25 and the -3.5 below are exact in a 32-bit float, so the saved document can be searched
    // for their literal text. Each way of flushing sets parameters of its own, so a missing value
    // in the document points to the call that lost it.
    flush.changes = {{output, 0, to_normalized(in, output, -7.25)}};
    EXPECT_OR(in.run(flush, l, r) == kResultOk, "a flush before setProcessing answered false");
    EXPECT_OR(in.start_processing(), "setProcessing(true) failed");
    Block empty;
    empty.frames = 0;
    empty.changes = {{input, 0, to_normalized(in, input, -3.5)}, {c1, 0, to_normalized(in, c1, 99)}};
    // Unlike the flush before it, this call has audio buffers but no samples in them; its changes
    // must still be applied.
    EXPECT_OR(in.run(empty, l, r) == kResultOk, "a 0-sample block with buffers answered false");
    auto document = in.save_state();
    EXPECT_OR(document, "getState failed");
    for (const char* member : {"\"output\":{\"f32\":-7.25}", "\"input\":{\"f32\":-3.5}", "\"c1\":{\"i32\":99}"})
        EXPECT_OR(document->find(member) != std::string::npos, "a flushed value is not saved (", member,
                  " missing from ", document->substr(0, 300), ")");
    // The values reached the plug-in through process calls. Here the controller side is asked,
    // which has to follow them as well.
    auto shown = in.param_value(output);
    EXPECT_OR(shown && std::fabs(*shown + 7.25) < 1e-9, "the controller reports output ", shown.value_or(NAN),
              " after a flush");

    // Blocks of every kind.
    std::mt19937 random(7);
    // The generator has a fixed seed, so the input is the same on each run and a failure can be
    // repeated.
    std::uniform_real_distribution<float> noise(-1, 1);
    Vst::ProcessContext bare{};
    // Builds a context whose `state` bits say which fields the plug-in may read. Bad numbers are
    // thus passed both with and without the matching claim that they are valid.
    auto odd = [&](double tempo, double quarters, uint32 state) {
        Vst::ProcessContext c{};
        c.state = state;
        c.sampleRate = 44100;
        c.tempo = tempo;
        c.projectTimeMusic = quarters;
        return c;
    };
    using PC = Vst::ProcessContext;
    // With these flags set, the plug-in cannot pass over a NaN tempo or position as unset and has
    // to cope with the number itself.
    uint32 all = PC::kPlaying | PC::kTempoValid | PC::kProjectTimeMusicValid;
    const std::vector<std::pair<const char*, std::optional<Vst::ProcessContext>>> contexts = {
        {"no context", std::nullopt},
        {"a context without valid fields", bare},
        {"tempo 0", odd(0, 0, all)},
        {"tempo NaN", odd(NAN, 1, all)},
        {"tempo infinite", odd(INFINITY, 2, all)},
        {"tempo negative", odd(-120, 3, all)},
        {"position NaN", odd(120, NAN, all)},
        {"stopped", odd(120, 4, PC::kTempoValid | PC::kProjectTimeMusicValid)},
        {"playing", odd(140, 5, all)},
    };
    // 1 and 512 are the smallest and largest block for the activation above, and 17 and 511 are no
    // multiples of a power of two that vector code might assume. Five sizes, nine contexts and two
    // buffer modes make 90 blocks.
    for (uint32_t frames : {1u, 17u, 64u, 511u, 512u})
        for (const auto& [what, ctx] : contexts)
            for (bool in_place : {false, true}) {
                Block b;
                b.frames = frames;
                b.context = ctx;
                b.in_place = in_place;
                // Covers the first and last sample of the block, the highest and lowest key, the
                // last channel, and a note-on of velocity 0 with its note-off at the same sample.
                // With one frame, `frames - 1` and `frames / 2` are both 0 and the five events
                // share one offset.
                b.notes = {{Note::On, 0, 60, 0.8, 0}, {Note::On, 15, 127, 1.0, frames - 1},
                           {Note::Off, 0, 60, 0.0, frames / 2}, {Note::On, 3, 0, 0.0, frames / 2},
                           {Note::Off, 3, 0, 0.5, frames / 2}};
                // The samples are passed both as input and for the result, so they are sized and
                // filled with fresh noise before each call.
                l.resize(frames);
                r.resize(frames);
                for (auto& v : l) v = noise(random);
                for (auto& v : r) v = noise(random);
                tresult result = in.run(b, l, r);
                EXPECT_OR(result == kResultOk, frames, "-sample block, ", what, in_place ? ", in place" : "",
                          ": process answered ", result);
                EXPECT_OR(finite_block(l) && finite_block(r), frames, "-sample block, ", what,
                          ": output not finite or subnormal");
            }
    // Null lists are allowed by the interface.
    in.on_audio([&] {
        // The call is made by hand, as ProcessData{} leaves each pointer null, the event and
        // parameter lists included.
        Vst::ProcessData data{};
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = 0;
        tresult result = in.processor()->process(data);
        // The lambda has no result, so a failure is marked by shrinking `l` to a single NaN. After
        // the loop above `l` holds 512 samples, so the mark cannot be confused with leftover
        // audio.
        if (result != kResultOk) l.assign(1, NAN);
    });
    EXPECT_OR(l.size() != 1 || !std::isnan(l[0]), "a 0-sample call without lists or buffers answered false");
    in.stop_processing();
    in.deactivate();
    return std::nullopt;
}

CheckResult latency(const CheckContext& context) {
    std::string error;
    auto module = Module::open(context.vst3_path, error);
    EXPECT_OR(module, error);
    // A new instance for each case, from the one module, so no latency or state carries over from
    // the case before.
    auto fresh = [&]() { return Instance::create(module, error); };
    auto first = fresh();
    EXPECT_OR(first, error);
    auto base = first->save_state();
    EXPECT_OR(base, "getState failed");
    std::map<std::string, std::string> documents;
    for (const char* name : {"normal", "low", "lowest"}) {
        documents[name] = with_buffer(*base, name);
        // Makes sure that the setting really got into the document; otherwise the cases below
        // would all measure the default. The value is a JSON string inside a JSON string, hence
        // the escaped quotes: "buffer":"\"low\"".
        EXPECT_OR(documents[name].find(say("\"buffer\":\"\\\"", name, "\\\"\"")) != std::string::npos,
                  "cannot set \"buffer\" in ", base->substr(0, 300));
    }
    // At activation.
    struct Case {
        const char* buffer;
        double rate;
        uint32_t max_block;
        uint32_t least, most;
    };
    // At 44.1 kHz the three settings give 4,096, 2,048 and 1,024 samples, whatever the largest
    // block. At 48 kHz the 1,024 samples last as long as 1,024 * 48,000 / 44,100 = 1,114.6,
    // rounded up to 1,115, and up to one block of 256 may come on top.
    const Case cases[] = {
        {"normal", 44100, 512, 4096, 4096}, {"low", 44100, 512, 2048, 2048},   {"lowest", 44100, 512, 1024, 1024},
        {"lowest", 44100, 4096, 1024, 1024}, {"lowest", 48000, 256, 1115, 1115 + 256},
    };
    for (const Case& c : cases) {
        auto in = fresh();
        EXPECT_OR(in, error);
        EXPECT_OR(in->load_state(documents[c.buffer]), "setState failed");
        EXPECT_OR(in->activate(c.rate, c.max_block), "setActive(true) failed");
        uint32_t l = in->latency();
        EXPECT_OR(l >= c.least && l <= c.most, c.buffer, " at ", c.rate, " Hz, blocks up to ", c.max_block,
                  ": latency ", l, ", not ", c.least, c.most != c.least ? say(" to ", c.most) : "");
    }
    // A state load while active asks for the restart there and then.
    auto in = fresh();
    EXPECT_OR(in, error);
    // Blocks of up to 4,096 are announced, so the 2,048 sent further down stays within what the
    // host promised.
    EXPECT_OR(in->activate(44100, 4096) && in->latency() == 4096, "latency ", in->latency(), " at activation");
    in->handler().take_restart(0);
    std::vector<vst3::ComponentHandler::Restart> seen;
    in->on_main([&] {
        // setState is called directly within on_main, and the restarts are read straight
        // afterwards with no wait, which shows that the request was made during the call itself.
        ByteStream stream(documents["lowest"]);
        in->component()->setState(&stream);
    });
    seen = in->handler().restarts();
    EXPECT_OR(!seen.empty() && (seen.back().flags & Vst::kLatencyChanged) && seen.back().thread == in->main_thread(),
              "a state load that changes the latency did not ask for a restart on its thread");
    // The new latency is expected after the host has answered the request, not before.
    in->serve_requests(0);
    EXPECT_OR(in->latency() == 1024, "latency ", in->latency(), " after loading \"lowest\"");
    size_t count = in->handler().restarts().size();
    EXPECT_OR(in->load_state(documents["lowest"]), "setState failed");
    // Loading the same document again changes no latency, so the number of requests must stay
    // where it was. A needless restart would interrupt the host's playback.
    EXPECT_OR(in->handler().restarts().size() == count, "a load that keeps the latency asked for a restart");

    // A larger block found by the audio thread: the restart comes from
    // another thread, outside the process call.
    EXPECT_OR(in->start_processing(), "setProcessing(true) failed");
    std::vector<float> l, r;
    Block small;
    small.frames = 512;
    for (int i = 0; i < 4; ++i) in->run(small, l, r);
    // serve_requests(0) does not wait and must find nothing: four blocks of 512 give no reason for
    // a change.
    EXPECT_OR(!in->serve_requests(0) && in->latency() == 1024, "blocks within 512 changed the latency");
    Block large;
    large.frames = 2048;
    in->run(large, l, r);
    // This request comes in its own time after the process call has returned, so the host waits
    // for it, for up to 1,000 ms.
    EXPECT_OR(in->serve_requests(1000), "a block of 2,048 samples did not lead to a restart within 1 s");
    EXPECT_OR(in->latency() == 2048 + 320, "latency ", in->latency(), " after a block of 2,048, not ", 2048 + 320);
    // Goes through the whole record, the request from the state load included, so an early one on
    // the wrong thread cannot hide behind a later good one.
    for (const auto& restart : in->handler().restarts()) {
        EXPECT_OR(restart.thread != in->audio_thread(), "restartComponent was called on the audio thread");
        EXPECT_OR(!restart.during_process, "restartComponent was called within a process call");
    }
    return std::nullopt;
}

// ---- the handler's thread ----

// The host's frame of a view, with a run loop that the instance's main thread
// serves: each turn calls the handlers whose descriptors are readable.
class RunLoopFrame final : public IPlugFrame, public Linux::IRunLoop {
  public:
    // The two bases are separate subobjects, so each cast picks the address that fits the
    // interface asked for. FUnknown is answered with the IPlugFrame side, which gives the frame
    // one identity. No reference is added, since the count is fixed.
    tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
        if (FUnknownPrivate::iidEqual(iid, IPlugFrame::iid) || FUnknownPrivate::iidEqual(iid, FUnknown::iid)) {
            *obj = static_cast<IPlugFrame*>(this);
        } else if (FUnknownPrivate::iidEqual(iid, Linux::IRunLoop::iid)) {
            *obj = static_cast<Linux::IRunLoop*>(this);
        } else {
            *obj = nullptr;
            return kNoInterface;
        }
        return kResultOk;
    }
    // The frame lives on the stack of the check and is not owned by references, so the counts are
    // constant. The view must therefore let go of it before that scope ends.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }
    tresult PLUGIN_API resizeView(IPlugView*, ViewRect*) override { return kResultOk; }
    tresult PLUGIN_API registerEventHandler(Linux::IEventHandler* handler, Linux::FileDescriptor fd) override {
        // A handler may be stored several times with different descriptors; unregistering it
        // removes each of its entries.
        handlers_.push_back({handler, fd});
        return kResultOk;
    }
    tresult PLUGIN_API unregisterEventHandler(Linux::IEventHandler* handler) override {
        std::erase_if(handlers_, [&](const auto& h) { return h.first == handler; });
        return kResultOk;
    }
    // Timers are refused, so a plug-in that wants to be called by this run loop has to do it
    // through a descriptor.
    tresult PLUGIN_API registerTimer(Linux::ITimerHandler*, Linux::TimerInterval) override { return kResultFalse; }
    tresult PLUGIN_API unregisterTimer(Linux::ITimerHandler*) override { return kResultFalse; }
    // One turn of the run loop (main thread).
    void turn() {
        // A handler may register or unregister while it is being called, which would invalidate an
        // iteration over the member itself. Hence the copy.
        const auto now = handlers_;
        for (const auto& [handler, fd] : now) {
            pollfd p{fd, POLLIN, 0};
            // A timeout of 0 keeps the turn from blocking the main thread. Only readable
            // descriptors lead to a call.
            if (::poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) handler->onFDIsSet(fd);
        }
    }
    size_t handlers() const { return handlers_.size(); }

  private:
    // The pointers are borrowed and no reference is taken, so a handler has to be unregistered
    // before it is destroyed.
    std::vector<std::pair<Linux::IEventHandler*, Linux::FileDescriptor>> handlers_;
};

// Blocks within the lead activated for, then one larger: the audio thread
// finds a changed latency (1,024 at 44.1 kHz with the buffer "lowest"
// and blocks of 512; 2,368 once a block of 2,048 came).
std::optional<std::string> change_latency_on_the_audio_thread(Instance& in) {
    std::vector<float> l, r;
    Block block;
    block.frames = 512;
    // Blocks the current latency already covers, so the change can only come from the larger one
    // after them. The results of the calls are not looked at; callers judge by the restarts that
    // follow.
    for (int i = 0; i < 4; ++i) in.run(block, l, r);
    block.frames = 2048;
    in.run(block, l, r);
    return std::nullopt;
}

// Every call of the component handler comes on the host's UI thread (the
// instance's main thread), a latency change the audio thread finds among
// them: without a view it waits for the host's next call on that thread and
// comes within it; with a view attached to the host's run loop the run loop
// brings it, with no other call.
CheckResult handler_threads(const CheckContext& context) {
    std::string error;
    auto module = Module::open(context.vst3_path, error);
    EXPECT_OR(module, error);
    // Looks at the recorded calls of the instance's handler, not just the restarts. EXPECT_OR
    // returns from the lambda here, so the caller has to pass the result on.
    auto on_the_ui_thread = [](Instance& in) -> CheckResult {
        for (const auto& call : in.handler().calls())
            EXPECT_OR(call.thread == in.main_thread(), call.name, " was called on another thread than the host's UI thread");
        return std::nullopt;
    };
    // Reading the latency is itself a host call on the main thread and could bring a waiting
    // restart. Both parts below therefore copy the restarts before they use it.
    auto latency_now = [](Instance& in) {
        uint32 l = 0;
        in.on_main([&] { l = in.processor()->getLatencySamples(); });
        return l;
    };
    // The document with the small buffer is made by an instance of its own, which is gone before
    // the measured ones are created.
    std::string lowest;
    {
        auto first = Instance::create(module, error);
        EXPECT_OR(first, error);
        auto base = first->save_state();
        EXPECT_OR(base, "getState failed");
        lowest = with_buffer(*base, "lowest");
    }

    // Without a view.
    {
        auto in = Instance::create(module, error);
        EXPECT_OR(in, error);
        EXPECT_OR(in->load_state(lowest) && in->activate(44100, 4096) && in->latency() == 1024,
                  "latency ", in->latency(), " at activation, not 1024");
        EXPECT_OR(in->start_processing(), "setProcessing(true) failed");
        // Loading and activating may have left restarts of their own, so the check counts from
        // here.
        const size_t before = in->handler().restarts().size();
        change_latency_on_the_audio_thread(*in);
        // Given time to come on a thread of the plug-in's own, none comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // No on_main call may be added between the large block and this test, because it would
        // bring the restart early and defeat the test.
        EXPECT_OR(in->handler().restarts().size() == before,
                  "a restart came while the host made no call on its UI thread");
        // The call has nothing to do with latency. That it still brings the restart shows that the
        // pending change rides on ordinary host calls.
        in->on_main([&] { in->controller()->getParameterCount(); });
        const auto restarts = in->handler().restarts();
        // Exactly one more, so a change reported twice fails as well.
        EXPECT_OR(restarts.size() == before + 1 && (restarts.back().flags & Vst::kLatencyChanged),
                  "the host's next call on its UI thread brought no latency restart");
        EXPECT_OR(latency_now(*in) == 2048 + 320, "latency ", latency_now(*in), ", not ", 2048 + 320);
        if (auto bad = on_the_ui_thread(*in)) return bad;
        in->stop_processing();
        in->deactivate();
    }

    // With a view in a window of an X server of the check's own.
    kwo_test::Xvfb server;
    // The server object belongs to the function's scope, so it outlives the instance and the view
    // created in the block further down.
    EXPECT_OR(server.display(), "Xvfb did not start");
    xcb_connection_t* x = xcb_connect(server.display()->c_str(), nullptr);
    EXPECT_OR(x != nullptr && !xcb_connection_has_error(x), "cannot connect to ", *server.display());
    // The first screen of the server supplies the root window and the visual for the parent
    // window.
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const xcb_window_t parent = xcb_generate_id(x);
    xcb_create_window(x, XCB_COPY_FROM_PARENT, parent, screen->root, 0, 0, 800, 600, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(x, parent);
    // xcb buffers its requests. Without the flush the server might not know the parent window yet
    // when the view, on a connection of its own, is told to use it.
    xcb_flush(x);
    // Once the view is attached, failures go into this variable instead of returning, so that the
    // view, the window and the connection are taken down on each path from there.
    CheckResult result;
    {
        auto in = Instance::create(module, error);
        EXPECT_OR(in, error);
        EXPECT_OR(in->load_state(lowest) && in->activate(44100, 4096), "activation failed");
        RunLoopFrame frame;
        IPlugView* view = nullptr;
        in->on_main([&] {
            view = in->controller()->createView(Vst::ViewType::kEditor);
            if (view == nullptr) return;
            view->setFrame(&frame);
            // The X11 embedding type passes the window id itself in the pointer argument, not the
            // address of a variable.
            if (view->attached(reinterpret_cast<void*>(uintptr_t(parent)), kPlatformTypeX11EmbedWindowID) !=
                kResultOk) {
                // A failed attach is undone here, and the null `view` then tells the code after
                // the lambda both to report it and to skip the teardown.
                view->setFrame(nullptr);
                view->release();
                view = nullptr;
            }
        });
        if (view == nullptr) result = "the view did not attach";
        // Without a registered descriptor the run loop would have nothing to call, and the wait
        // below could only run into its time limit.
        if (!result && frame.handlers() == 0) result = "the view registered no event handler with the run loop";
        if (!result && !in->start_processing()) result = "setProcessing(true) failed";
        if (!result) {
            const size_t before = in->handler().restarts().size();
            change_latency_on_the_audio_thread(*in);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // Ends as soon as a restart is recorded, or after 10 s on a clock that does not jump
            // with the system time.
            while (in->handler().restarts().size() == before && std::chrono::steady_clock::now() < end) {
                // A turn calls the plug-in solely through descriptors that are readable, so a
                // restart that arrives here came by the run loop and not on the back of another
                // host call. The 2 ms pause keeps the loop from spinning.
                in->on_main([&] { frame.turn(); });
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const auto restarts = in->handler().restarts();
            if (restarts.size() != before + 1 || !(restarts.back().flags & Vst::kLatencyChanged))
                result = "the run loop brought no latency restart within 10 s";
            else if (latency_now(*in) != 2048 + 320)
                result = say("latency ", latency_now(*in), ", not ", 2048 + 320);
            in->stop_processing();
        }
        // The editor opened its window and GL context within attached().
        kwo_test::keep_gl_libraries_loaded();
        // Runs even if a step above failed. removed() comes while the frame is still set, so the
        // view can still reach the run loop to unregister; then the frame is taken away, and the
        // reference is given up last. The frame object itself goes at the end of this block.
        if (view != nullptr)
            in->on_main([&] {
                view->removed();
                view->setFrame(nullptr);
                view->release();
            });
        if (!result) result = on_the_ui_thread(*in);
        in->deactivate();
    }
    // Comes after the block that held the instance, so the view inside this window is gone before
    // its parent is destroyed.
    xcb_destroy_window(x, parent);
    xcb_disconnect(x);
    return result;
}

// ---- state ----

// Documents the plug-in must refuse, or may take as long as they change
// nothing.
struct BadDocument {
    const char* what;
    std::string bytes;
    // True where the plug-in is free to take or refuse the document. Even then the saved state
    // must stay the same.
    bool may_load;
};
std::vector<BadDocument> bad_documents(const std::string& good) {
    // The fixed seed keeps the 700 bytes the same on each run. They may contain zeros, which
    // std::string carries without cutting the text short.
    std::mt19937 random(11);
    std::string noise(700, '\0');
    for (char& c : noise) c = char(random());
    // The cut documents catch a loader that applies values while it is still parsing. The 100,000
    // nested brackets are well formed and catch a parser that recurses without limit and runs out
    // of stack. The last two are valid JSON whose contents do not fit, so refusing them is
    // optional.
    return {
        {"random bytes", noise, false},
        {"the first half of a document", good.substr(0, good.size() / 2), false},
        {"a document less its last byte", good.substr(0, good.size() - 1), false},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), false},
        {"a number", "5", false},
        {"null", "null", false},
        {"invalid UTF-8", "{\"params\":{\"\xff\xfe\":1},\"fields\":{\"skin\":\"\\\"\xc3\\\"\"}}", false},
        {"params of a wrong type", "{\"params\":5,\"fields\":[]}", true},
        {"invalid base64", "{\"params\":{},\"fields\":{\"machine-state\":\"\\\"@@@=\\\"\"}}", true},
    };
}

CheckResult state(const CheckContext& context) {
    OPEN_OR_FAIL(opened);
    std::string error;
    auto fresh_doc = in.save_state();
    EXPECT_OR(fresh_doc && !fresh_doc->empty(), "getState failed or wrote nothing");
    EXPECT_OR(in.activate(44100, 512), "setActive(true) failed");
    // Values are set so that the round trip carries more than defaults, which a loader doing
    // nothing would also reproduce.
    EXPECT_OR(in.set_param(host_id_of("output"), -7.25) && in.set_param(host_id_of("c2"), 17), "setting values failed");
    // Saving after deactivation also shows that the values outlast the active state.
    in.deactivate();
    auto doc = in.save_state();
    EXPECT_OR(doc && doc->find("\"output\":{\"f32\":-7.25}") != std::string::npos, "-7.25 dB does not save as -7.25");

    // Round trips, whole and through 1-byte transfers.
    for (int32 chunk : {0, 1}) {
        // A chunk of 1 moves one byte per transfer, as a host's stream is allowed to do. Code that
        // expects one read or write to handle the whole length fails in that round. Each round
        // uses a new instance, so the second cannot pass on what the first loaded.
        auto other = Instance::create(opened.module, error);
        EXPECT_OR(other, error);
        bool loaded = false;
        std::string saved;
        other->on_main([&] {
            ByteStream stream(*doc, chunk);
            loaded = other->component()->setState(&stream) == kResultOk;
            // setState has read the first stream to its end, so the controller gets one of its
            // own. The order is that of a host: first the component, then its controller.
            ByteStream again(*doc, chunk);
            other->controller()->setComponentState(&again);
            ByteStream out({}, chunk);
            // If getState fails, `saved` stays empty and the comparison below fails, as the
            // document is not empty.
            if (other->component()->getState(&out) == kResultOk) saved = out.data;
        });
        std::string how = chunk ? " in 1-byte transfers" : "";
        EXPECT_OR(loaded, "setState failed", how);
        EXPECT_OR(saved == *doc, "save, load and save again differ", how, ":\n  ", *doc, "\n  ", saved);
        auto shown = other->param_value(host_id_of("output"));
        EXPECT_OR(shown && std::fabs(*shown + 7.25) < 1e-9, "the controller reports output ", shown.value_or(NAN),
                  " after the load", how);
    }

    // setComponentState refreshes the controller only.
    EXPECT_OR(in.activate(44100, 512), "setActive(true) failed");
    // Moves the instance away from `doc`, which holds -7.25 for the same parameter, so a document
    // that was wrongly applied to the component would show.
    EXPECT_OR(in.set_param(host_id_of("output"), -1.0), "setting output failed");
    auto changed = in.save_state();
    bool refreshed = false;
    in.on_main([&] {
        ByteStream stream(*doc);
        refreshed = in.controller()->setComponentState(&stream) == kResultOk;
    });
    EXPECT_OR(refreshed, "setComponentState failed");
    // The component must still save -1.0 even though the controller was just shown a document with
    // -7.25.
    EXPECT_OR(in.save_state() == changed, "setComponentState applied the document to the component");

    // The controller's own state is empty.
    in.on_main([&] {
        ByteStream mine;
        ByteStream none;
        // The controller must also accept an empty stream, since that is what its own getState
        // writes.
        refreshed = in.controller()->getState(&mine) == kResultOk && mine.data.empty() &&
                    in.controller()->setState(&none) == kResultOk;
    });
    EXPECT_OR(refreshed, "the controller's getState wrote something or its setState refused nothing");

    // Refused documents change nothing.
    for (const BadDocument& bad : bad_documents(*changed)) {
        // The documents are loaded one after another into the same instance and compared with the
        // same reference, so even a partly applied one shows. The first test judges the answer,
        // the second the effect.
        bool taken = in.load_state(bad.bytes);
        auto now = in.save_state();
        EXPECT_OR(!taken || bad.may_load, bad.what, " was taken");
        EXPECT_OR(now == changed, bad.what, " changed the saved document");
    }

    // A load while blocks run is applied, and the blocks keep going without
    // the audio thread waiting or allocating (where the build counts).
    EXPECT_OR(in.start_processing(), "setProcessing(true) failed");
    // Resets the counters once processing has started, so that the report covers the blocks around
    // the load and nothing from the tests before.
    rt::clear();
    std::atomic<bool> stop{false};
    std::atomic<int> blocks{0}, failed{0};
    // Calls blocks back to back from a second thread, without pacing, while this thread loads. The
    // flags and counters are atomic because both threads use them.
    std::thread pump([&] {
        std::vector<float> l, r;
        Block b;
        b.frames = 512;
        while (!stop) {
            if (in.run(b, l, r) != kResultOk || !finite_block(l)) ++failed;
            ++blocks;
        }
    });
    // No EXPECT_OR may stand between the start of the thread and its join: returning with a
    // joinable std::thread ends the program. The result is kept and judged after the join.
    bool loaded = in.load_state(*doc);
    while (blocks < 20) std::this_thread::yield();
    // By now at least 20 blocks have run. The join makes sure that no block is under way while the
    // results and the saved state are read.
    stop = true;
    pump.join();
    EXPECT_OR(loaded, "a load while processing failed");
    EXPECT_OR(failed == 0, failed.load(), " blocks failed around a load");
    EXPECT_OR(in.save_state() == doc, "a load while processing was not applied");
    std::string counted = rt::report();
    EXPECT_OR(counted.empty(), "around a load the audio thread made ", counted);
    return std::nullopt;
}

// ---- real time and unloading ----

// The threads of this process by id, with their names.
std::map<std::string, std::string> threads() {
    // Linux keeps a directory per thread under /proc/self/task, named by the thread id, with the
    // thread's name in the file `comm`. If the directory cannot be opened the map is empty.
    std::map<std::string, std::string> out;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return out;
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..", which are not threads.
        if (entry->d_name[0] == '.') continue;
        std::string name;
        // A thread may end between being listed and being read. It then stays in the map with an
        // empty name.
        if (FILE* f = std::fopen(say("/proc/self/task/", entry->d_name, "/comm").c_str(), "r")) {
            char text[64] = {};
            if (std::fgets(text, sizeof text, f)) name = text;
            std::fclose(f);
        }
        while (!name.empty() && name.back() == '\n') name.pop_back();
        out[entry->d_name] = name;
    }
    closedir(dir);
    return out;
}

CheckResult unload_reload(const CheckContext& context) {
    auto so = vst3::bundle_binary(context.vst3_path);
    EXPECT_OR(so, "no Contents/x86_64-linux/*.so in ", context.vst3_path);
    // Taken before the first load, so the threads that were there already are not blamed on the
    // library.
    auto baseline = threads();
    for (int round = 1; round <= 5; ++round) {
        {
            // The inner scope matters: the instance is destroyed first and the library after it,
            // both before the threads are listed. Later rounds load the library afresh, which
            // tests that its static state can be set up again.
            std::string error;
            auto library = open_vst3(context.vst3_path, error);
            EXPECT_OR(library, "round ", round, ": ", error);
            auto hosted = library->create();
            EXPECT_OR(hosted, "round ", round, ": no instance");
            EXPECT_OR(hosted->activate(48000, 512), "round ", round, ": setActive(true) failed");
            EXPECT_OR(hosted->start_processing(), "round ", round, ": setProcessing(true) failed");
            std::vector<float> l(512), r(512);
            // 20 blocks of 512 samples at 48 kHz are about 0.21 s, with one note in the third
            // block. The position moves on by 0.02 quarters a block, close to the 0.0213 that 120
            // beats per minute give.
            for (int i = 0; i < 20; ++i) {
                std::vector<Note> notes;
                if (i == 2) notes.push_back({Note::On, 0, 69, 0.8, 10});
                hosted->process(l, r, notes, Transport{true, 120, i * 0.02});
            }
            hosted->stop_processing();
            hosted->deactivate();
        }
        std::string left;
        for (const auto& [id, name] : threads())
            if (!baseline.contains(id)) left += say(" ", id, " \"", name, "\"");
        EXPECT_OR(left.empty(), "round ", round, ": threads outlive the closed library:", left);
        // Else the library's threads and static state were never put to the test.
        if (void* still = dlopen(so->c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(still);
            return say("round ", round, ": the library stays loaded after dlclose");
        }
    }
    return std::nullopt;
}

// Real-time blocks at 48 kHz with notes, transport changes, parameter and
// MIDI controller changes, a flush and a state load, until the instrument
// sounds and 10 s more: the plug-in's audio-thread calls allocate nothing,
// block on nothing, start or join no thread, sleep and open no file
// (counted by the preloaded interposer; the sanitizer build, which cannot
// preload it, plays the same blocks uncounted).
CheckResult audio_rt(const CheckContext& context) {
#ifdef KWO_RT_INTERPOSER
    EXPECT_OR(rt::available(), "the interposer is not preloaded (", KWO_RT_INTERPOSER, ")");
    {
        // Tests the counter before relying on it: if nothing were counted, the check would pass
        // whatever the plug-in did. The volatile pointer keeps the compiler from removing an
        // allocation that is freed at once.
        static void* (*volatile allocate)(size_t) = std::malloc;
        rt::clear();
        rt::enter();
        std::free(allocate(16));
        rt::leave();
        std::string seen = rt::report();
        EXPECT_OR(seen.find("allocations") != std::string::npos, "the interposer did not count an allocation");
    }
#endif
    OPEN_OR_FAIL(opened);
    constexpr double RATE = 48000;
    constexpr uint32_t FRAMES = 256;
    // In samples: 480,000 to be played once the instrument sounds, and 4,320,000 after which the
    // wait for a first sound is given up.
    constexpr uint64_t COUNTED = uint64_t(RATE * 10), GIVE_UP = uint64_t(RATE * 90);
    Vst::ParamID modulation = 0;
    in.on_main([&] {
        void* obj = nullptr;
        if (in.component()->queryInterface(Vst::IMidiMapping::iid, &obj) != kResultOk) return;
        auto* mapping = static_cast<Vst::IMidiMapping*>(obj);
        // If the mapping is not available `modulation` keeps the value 0, and the loop below then
        // sends no modulation changes.
        mapping->getMidiControllerAssignment(0, 0, Vst::kCtrlModWheel, modulation);
        mapping->release();
    });
    // Saved before anything is changed. The loader thread gives it back to the running instance
    // later on.
    auto document = in.save_state();
    EXPECT_OR(document, "getState failed");
    EXPECT_OR(in.activate(RATE, FRAMES), "setActive(true) failed");
    // Cleared before processing is switched on, so the counters also take in what the plug-in does
    // on the audio thread in that call.
    rt::clear();
    EXPECT_OR(in.start_processing(), "setProcessing(true) failed");

    const Vst::ParamID output = host_id_of("output"), c1 = host_id_of("c1"), pad_x = host_id_of("pad_x");
    std::vector<float> l, r;
    std::thread loader;
    int failures = 0;
    // Start of the first audible block, in samples. The end of the loop and the timing of the
    // flush and the load count from it, so a slow start does not shorten the measured stretch.
    std::optional<uint64_t> sounded;
    Pacer pacer(RATE);
    uint64_t k = 0;
    for (uint64_t t = 0; !sounded || t < *sounded + COUNTED; t += FRAMES, ++k) {
        if (t >= GIVE_UP) {
            // The thread must be joined before the function returns, as the destruction of a
            // joinable std::thread ends the program.
            if (loader.joinable()) loader.join();
            return std::string("no sound within 90 s of notes");
        }
        double seconds = double(t) / RATE;
        Block block;
        block.frames = FRAMES;
        // The key moves up by one every 50 blocks, from 48 to 71 and round again. On and off fall
        // within the same 50 blocks and so use the same key: 49 is pressed at block 50 and let go
        // at block 80.
        const uint8_t key = uint8_t(48 + (k / 50) % 24);
        if (k % 50 == 0) block.notes.push_back({Note::On, 0, key, 0.8, 5});
        if (k % 50 == 30) block.notes.push_back({Note::Off, 0, key, 0.0, 7});
        // The transport plays for 3 s of every 4; the tempo changes.
        bool playing = std::fmod(seconds, 4.0) < 3.0;
        double tempo = 120 + double(k / 400 % 3) * 10;
        // The position is worked out from the elapsed time and the current tempo, so it jumps when
        // the tempo changes. At block 400, 2.13 s in, it goes from about 4.27 to 4.62 quarters as
        // 120 becomes 130. It also moves on while the transport is stopped.
        block.transport = Transport{playing, tempo, seconds * tempo / 60};
        block.changes.push_back({output, 0, 0.4 + 0.1 * std::sin(seconds)});
        // The offset moves through the block as `k` grows, so changes do not always fall on the
        // first sample.
        if (k % 10 == 0) block.changes.push_back({c1, int32(k % FRAMES), double(k % 128) / 127.0});
        if (k % 7 == 0) block.changes.push_back({pad_x, 100, double((k * 5) % 128) / 127.0});
        if (modulation != 0 && k % 3 == 0) block.changes.push_back({modulation, 200, double(k % 100) / 99.0});
        if (in.run(block, l, r) != kResultOk || !finite_block(l) || !finite_block(r)) ++failures;
        for (float v : l)
            if (!sounded && std::fabs(v) > 0.001f) sounded = t;
        // Once sounding: a flush after 2 s, a state load from the main
        // thread after 5 s.
        if (sounded && t == *sounded + uint64_t(2 * RATE) / FRAMES * FRAMES) {
            Block flush;
            flush.changes.push_back({c1, 0, 0.5});
            if (in.run(flush, l, r) != kResultOk) ++failures;
        }
        // The load runs on a thread of its own while this loop goes on playing, and is joined
        // after it. `document` is captured by reference and outlives the thread.
        if (sounded && t == *sounded + uint64_t(5 * RATE) / FRAMES * FRAMES)
            loader = std::thread([&] { in.load_state(*document); });
        // Holds the loop to real time, so the plug-in's other threads get the time they would have
        // under a host.
        pacer.wait(t + FRAMES);
    }
    // The load has to be over before processing is stopped and the counters are read.
    if (loader.joinable()) loader.join();
    in.stop_processing();
    EXPECT_OR(failures == 0, failures, " blocks failed or gave samples that are not finite");
    std::string counted = rt::report();
    EXPECT_OR(counted.empty(), "the audio thread made ", counted);
    return std::nullopt;
}

// ---- both formats ----

CheckResult cross_format_state(const CheckContext& context) {
    std::string error;
    // Both libraries stay open side by side in this process for the length of the check.
    auto clap = open_clap(context.clap_path, error);
    EXPECT_OR(clap, "CLAP: ", error);
    auto vst3 = open_vst3(context.vst3_path, error);
    EXPECT_OR(vst3, "VST3: ", error);
    // One direction of the exchange. The pointers are borrowed from the two libraries above.
    struct Way {
        Library* from;
        Library* to;
    };
    for (Way way : {Way{clap.get(), vst3.get()}, Way{vst3.get(), clap.get()}}) {
        std::string label = say(name(way.from->format()), " to ", name(way.to->format()));
        auto source = way.from->create();
        auto target = way.to->create();
        EXPECT_OR(source && target, label, ": no instance");
        auto fresh_source = source->save_state();
        auto fresh_target = target->save_state();
        // Equal documents from untouched instances show that both formats start from the same
        // defaults and write them alike, byte for byte.
        EXPECT_OR(fresh_source && fresh_source == fresh_target, label, ": fresh instances save differently");
        EXPECT_OR(source->activate(44100, 512), label, ": activation failed");
        // Values are changed so that the document differs from what the target would save by
        // itself; a load that did nothing would then be noticed.
        EXPECT_OR(source->set_param(host_id_of("output"), -7.25) && source->set_param(host_id_of("input"), 2.5) &&
                      source->set_param(host_id_of("pad_y"), 3),
                  label, ": setting values failed");
        source->deactivate();
        auto saved = source->save_state();
        EXPECT_OR(saved, label, ": saving failed");
        // The second document differs in the buffer setting, which shows that settings other than
        // parameters also cross over. It is loaded on top of the first, so the target must replace
        // what it held.
        for (const std::string& doc : {*saved, with_buffer(*saved, "lowest")}) {
            EXPECT_OR(target->load_state(doc), label, ": loading failed");
            auto again = target->save_state();
            EXPECT_OR(again == doc, label, ": the document changed:\n  ", doc, "\n  ", again.value_or("(none)"));
        }
    }
    return std::nullopt;
}

}  // namespace

// A check is offered to the caller only if it is listed here, so a new one needs a row with its
// name, its flag and its function. The flag is true for the audio check alone.
std::vector<Check> vst3_checks() {
    return {
        {"vst3-exports", false, exports},
        {"vst3-factory", false, factory},
        {"vst3-create-refusals", false, create_refusals},
        {"vst3-interfaces", false, interfaces},
        {"vst3-buses", false, buses},
        {"vst3-params", false, params},
        {"vst3-process", false, process},
        {"vst3-latency", false, latency},
        {"vst3-handler-threads", false, handler_threads},
        {"vst3-state", false, state},
        {"vst3-midi-mapping", false, midi_mapping},
        {"vst3-audio-rt", true, audio_rt},
        {"vst3-unload-reload", false, unload_reload},
    };
}

// Listed apart from the VST3 checks because this one opens both bundles and needs both paths in
// its context.
std::vector<Check> cross_checks() { return {{"cross-format-state", false, cross_format_state}}; }

}  // namespace testhost
