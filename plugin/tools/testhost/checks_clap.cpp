// The checks of the CLAP side: the entry and factory, the descriptor,
// instances and their extensions, parameters, activation, blocks, latency,
// state, and the threads the host's and the plug-in's calls run on.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "clap/ext/gui.h"
#include "clap_host.h"

namespace testhost {
namespace {

using clap::EventList;
using clap::Instance;
using clap::Module;

// A failed expectation: the check's reason.
struct Failed {
    std::string why;
};
// Throwing unwinds the check, so its locals (players, instances, module) are destroyed before
// guarded() hands the reason on. Call it where guarded() can catch: an exception that leaves a
// std::thread's function ends the process, which is why the checks with threads of their own note
// failures and test them after the join. The text is built even when the condition holds, so its
// expression must be valid then too.
void expect(bool condition, const std::string& why) {
    if (!condition) throw Failed{why};
}

std::string dl_error() {
    // dlerror() clears the stored error as it returns it, so it is asked once and its answer kept.
    const char* why = dlerror();
    return std::string("dlopen: ") + (why != nullptr ? why : "no reason given");
}

// An empty result is a pass. Failed is the one exception turned into a reason; any other goes on
// to the caller.
CheckResult guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (const Failed& f) {
        return f.why;
    }
    return std::nullopt;
}

// Loads the library through the host's code and fails the check with the loader's reason. Callers
// keep the module in a local declared before their instances, so the instances are destroyed
// first.
std::shared_ptr<Module> open(const CheckContext& c) {
    std::string error;
    auto module = clap::open_module(c.clap_path, error);
    expect(module != nullptr, "opening the library: " + error);
    return module;
}

// Ends the check when creation fails, so callers use the pointer without a test.
std::unique_ptr<Instance> make(const std::shared_ptr<Module>& module) {
    std::string error;
    auto instance = Instance::create(module, error);
    expect(instance != nullptr, "creating an instance: " + error);
    return instance;
}

// Activation alone, for the checks that need an instance which is active but not processing;
// expect_running adds the second step.
void expect_activates(Instance& i, double rate, uint32_t block) {
    expect(i.activate(rate, block),
           "activate(" + std::to_string(rate) + ", " + std::to_string(block) + ") failed");
}
// The order is CLAP's: start_processing is valid only on an active plug-in.
void expect_running(Instance& i, double rate, uint32_t block) {
    expect_activates(i, rate, block);
    expect(i.start_processing(), "start_processing failed");
}

// What every output must be: finite and not subnormal.
void expect_clean(const std::vector<float>& left, const std::vector<float>& right, const std::string& where) {
    // std::isnormal is false for zero, so zero is let through by its own test. A subnormal such as
    // 1e-40 is finite but still fails here.
    for (const auto* channel : {&left, &right})
        for (float v : *channel)
            expect(std::isfinite(v) && (v == 0.0f || std::isnormal(v)),
                   where + ": the output holds " + std::to_string(v));
}

// Runs one block of silence in and checks what comes out, the work most checks repeat. `frames`
// may be 0, which gives empty channels. The status goes back to the caller because anything but
// CLAP_PROCESS_ERROR passes here; a check that needs one exact status calls process_raw itself.
clap_process_status block(Instance& i, uint32_t frames, const EventList& events = {},
                          const clap_event_transport_t* transport = nullptr) {
    std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
    const clap_process_status s = i.process_raw(left, right, events, transport);
    expect(s != CLAP_PROCESS_ERROR, "a block of " + std::to_string(frames) + " answered CLAP_PROCESS_ERROR");
    expect_clean(left, right, "a block of " + std::to_string(frames));
    return s;
}

// The host gathers breaches as the calls happen, so this belongs at the end of a check and covers
// all that the instance did before.
void expect_no_violations(Instance& i) {
    auto v = i.violations();
    // The message is worked out before expect() looks at the condition, so front() must not be
    // reached on an empty list.
    expect(v.empty(), v.empty() ? "" : v.front());
}

// An empty report means that nothing was counted. The count runs on from the last rt::clear(), so
// a check clears it just before the stretch it wants to judge.
void expect_rt_clean(const std::string& where) {
    const std::string report = rt::report();
    expect(report.empty(), where + ": " + report);
}

// The process's threads: their ids and names.
std::map<std::string, std::string> threads() {
    std::map<std::string, std::string> found;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return found;
    while (dirent* e = readdir(dir)) {
        // Passes over the "." and ".." entries; the others are thread ids.
        if (e->d_name[0] == '.') continue;
        // A thread may end between readdir and this open. It then stays in the map with an empty
        // name, which adds no text to the list in threads_left.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        found[e->d_name] = name;
    }
    closedir(dir);
    return found;
}

// The names of the threads started since `before` that are still there after
// waiting up to `seconds` for them to end; empty when none is. Under the
// thread sanitizer its own helper thread, which carries the process's name,
// does not count.
std::string threads_left(const std::map<std::string, std::string>& before, double seconds) {
    // Threads are told apart by id, not by name, so a new thread that shares its name with an old
    // one still counts. A steady clock keeps the wait right when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::string left;
        for (const auto& [id, name] : threads()) {
            if (before.contains(id)) continue;
#ifdef __SANITIZE_THREAD__
            if (name == program_invocation_short_name) continue;
#endif
            left += (left.empty() ? "" : ", ") + name;
        }
        // The list is built anew on each pass, so a thread that ends during the wait drops out.
        // The deadline is tested after a look, so there is at least one look even with `seconds`
        // 0.
        if (left.empty() || std::chrono::steady_clock::now() > until) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& n : names) text += (text.empty() ? "" : ", ") + n;
    return text;
}

// The expected ids come from the host's own function and not from the plug-in, so clap_params_info
// can hold the two against each other.
uint32_t id_of(const char* text) { return host_id_of(text); }

// ---- entry, factory, descriptor ----

void clap_entry(const CheckContext& c) {
    // Loads the library directly instead of through open(), so that the raw entry is what gets
    // tested. From here on failures are gathered in `why` and not thrown, because a throw would
    // skip deinit and dlclose.
    void* handle = dlopen(c.clap_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    expect(handle != nullptr, dl_error());
    const auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
    std::string why;
    // Each branch relies on the ones before it: the entry is known to exist before its version is
    // read, and its functions are known to be set before they are called.
    if (entry == nullptr)
        why = "no clap_entry";
    else if (entry->clap_version.major != 1 || entry->clap_version.minor != 2 ||
             entry->clap_version.revision != 2)
        why = "clap_entry declares " + std::to_string(entry->clap_version.major) + "." +
              std::to_string(entry->clap_version.minor) + "." + std::to_string(entry->clap_version.revision);
    else if (!entry->init || !entry->deinit || !entry->get_factory)
        why = "an entry function is missing";
    else {
        // init and deinit twice: hosts scan, then load.
        for (int round = 0; round < 2 && why.empty(); ++round) {
            // A failed init is not followed by deinit: CLAP pairs deinit with an init that
            // succeeded. The loop also ends once `why` holds a reason.
            if (!entry->init(c.clap_path.c_str()))
                why = "init failed";
            else {
                if (entry->get_factory(CLAP_PLUGIN_FACTORY_ID) == nullptr) why = "no plug-in factory";
                // Near misses of the right id (one character more, a trailing dot, one character
                // less) catch a comparison by prefix or by length. The empty id and another
                // factory's id have to give null as well.
                for (const char* other : {"clap.plugin-factoryX", "clap.plugin-factory.",
                                          "clap.plugin-factor", "", "clap.preset-discovery-factory"})
                    if (why.empty() && entry->get_factory(other) != nullptr)
                        why = std::string("get_factory(\"") + other + "\") gave a factory";
                entry->deinit();
            }
        }
    }
    dlclose(handle);
    expect(why.empty(), why);
}

// Asks the factory for its count first, then for indexes past the end, then for the one real
// descriptor, so that no answer can depend on an earlier valid request. As in clap_entry, failures
// wait in `why` until the library is closed.
void clap_factory_ids(const CheckContext& c) {
    void* handle = dlopen(c.clap_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    expect(handle != nullptr, dl_error());
    const auto* entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
    std::string why;
    if (entry == nullptr || !entry->init(c.clap_path.c_str()))
        why = "no usable clap_entry";
    else {
        // The factory pointer comes from the entry, so it is used only between init and deinit.
        const auto* f = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        // The count comes before any descriptor was asked for.
        if (f == nullptr)
            why = "no factory";
        else if (f->get_plugin_count(f) != 1)
            why = "get_plugin_count is " + std::to_string(f->get_plugin_count(f));
        else if (f->get_plugin_descriptor(f, 1) != nullptr)
            why = "a descriptor for index 1";
        else if (f->get_plugin_descriptor(f, UINT32_MAX) != nullptr)
            why = "a descriptor for index 2^32-1";
        else {
            // Asked for twice further down and compared by address: the plug-in has to hand out
            // the same descriptor each time, not an equal copy.
            const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
            if (d == nullptr || d->id == nullptr)
                why = "no descriptor for index 0";
            else if (std::string(d->id) != "org.kwo-emulator.kwo-emulator")
                why = std::string("the id is ") + d->id;
            else if (f->get_plugin_descriptor(f, 0) != d)
                why = "the descriptor moved between calls";
        }
        // The descriptor's texts are not read after this point. `why` is a std::string with its
        // own copy of the id, so the message outlives the library.
        entry->deinit();
    }
    dlclose(handle);
    expect(why.empty(), why);
}

// Compares the descriptor text by text. The expected version is a literal that clap_state_form and
// the documents in clap_state_garbage repeat, so a new version number has to be changed in all of
// them.
void clap_descriptor(const CheckContext& c) {
    auto m = open(c);
    const clap_plugin_descriptor_t* d = m->factory->get_plugin_descriptor(m->factory, 0);
    // Turns null into a visible text, since building a std::string from a null pointer is
    // undefined; a missing field then fails with a readable reason.
    auto text = [](const char* s) { return s == nullptr ? std::string("(null)") : std::string(s); };
    expect(clap_version_is_compatible(d->clap_version), "the descriptor's CLAP version is not 1.x");
    expect(text(d->name) == "KWO Emulator", "name " + text(d->name));
    expect(text(d->vendor) == "KWO Emulator contributors", "vendor " + text(d->vendor));
    expect(text(d->version) == "0.1.10", "version " + text(d->version));
    expect(text(d->url) == "", "url " + text(d->url));
    expect(text(d->description) ==
               "Runs the user's own Q-Forma NQ OS package in an emulator. No Tavrel firmware or data is "
               "included.",
           "description " + text(d->description));
    // A null pointer and an empty text both count as no URL.
    expect(d->manual_url == nullptr || *d->manual_url == 0, "a manual URL");
    expect(d->support_url == nullptr || *d->support_url == 0, "a support URL");
    std::vector<std::string> features;
    // The list ends at a null pointer. The comparison that follows includes the order, so the same
    // features in another order fail.
    for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f) features.push_back(*f);
    expect(features == std::vector<std::string>{"instrument", "synthesizer", "stereo"},
           "features " + joined(features));
}

// Calls create_plugin directly, with a minimal host, because the ids handed over are wrong on
// purpose and must give null instead of an instance.
void clap_create_refusals(const CheckContext& c) {
    auto m = open(c);
    clap_host_t host{};
    host.clap_version = CLAP_VERSION;
    host.name = "kwo-testhost";
    host.vendor = "";
    host.url = "";
    host.version = "1";
    // Each callback is set, if only to do nothing, so a plug-in that calls its host during
    // creation finds a function there.
    host.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
    host.request_restart = [](const clap_host_t*) {};
    host.request_process = [](const clap_host_t*) {};
    host.request_callback = [](const clap_host_t*) {};
    const std::string id = m->plugin_id;
    expect(m->factory->create_plugin(m->factory, &host, nullptr) == nullptr, "a null id made an instance");
    // One character more, one less, nothing at all and a trailing space: the id has to match
    // exactly.
    for (const std::string& wrong : {id + "x", id.substr(0, id.size() - 1), std::string(), id + " "})
        expect(m->factory->create_plugin(m->factory, &host, wrong.c_str()) == nullptr,
               "id \"" + wrong + "\" made an instance");
}

void clap_create_destroy(const CheckContext& c) {
    auto m = open(c);
    {
        // Holds 64 instances alive at the same time; they are destroyed together at the end of the
        // block, before the next three are made.
        std::vector<std::unique_ptr<Instance>> many;
        for (int i = 0; i < 64; ++i) many.push_back(make(m));
    }
    // Three created, two destroyed: the one left still answers.
    auto a = make(m), b = make(m), keep = make(m);
    // The two oldest go first. If instances share anything, this shows whether it is released too
    // early, because `keep` must still list its parameters, save and run a block.
    a.reset();
    b.reset();
    expect(keep->params().size() == 7,
           "the instance left lists " + std::to_string(keep->params().size()) + " parameters");
    expect(keep->save_state().has_value(), "the instance left does not save");
    expect_running(*keep, 48'000, 256);
    block(*keep, 256);
}

void clap_extensions(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    expect(i->audio_ports_ext != nullptr, "no clap.audio-ports");
    expect(i->note_ports_ext != nullptr, "no clap.note-ports");
    expect(i->params_ext != nullptr, "no clap.params");
    expect(i->state_ext != nullptr, "no clap.state");
    expect(i->latency_ext != nullptr, "no clap.latency");
    // Ids that must give null. The empty one and the made-up one catch an answer that does not
    // depend on the id.
    for (const char* none : {"clap.tail", "clap.render", "clap.note-name", "clap.kwo", ""})
        expect(i->extension<void>(none) == nullptr, std::string("an extension \"") + none + "\"");
    // The editor: embedded in an X11 window only.
    const auto* gui = i->extension<clap_plugin_gui_t>(CLAP_EXT_GUI);
    expect(gui != nullptr, "no clap.gui");
    if (gui != nullptr) {
        // The casts to void* let functions of different types stand in one list. Only their
        // presence is tested in this loop; the calls come after it, when a missing one has already
        // ended the check.
        for (auto* f : {(void*)gui->is_api_supported, (void*)gui->get_preferred_api, (void*)gui->create,
                        (void*)gui->destroy, (void*)gui->set_scale, (void*)gui->get_size,
                        (void*)gui->can_resize, (void*)gui->get_resize_hints, (void*)gui->adjust_size,
                        (void*)gui->set_size, (void*)gui->set_parent, (void*)gui->set_transient,
                        (void*)gui->suggest_title, (void*)gui->show, (void*)gui->hide})
            expect(f != nullptr, "gui lacks a function");
        const clap_plugin_t* p = i->plugin();
        // These gui functions belong to the main thread by CLAP's rules, so they run through the
        // instance's main_thread(). Floating windows are refused twice, by is_api_supported and by
        // create, since a host might call create without asking first.
        i->main_thread().call([&] {
            expect(gui->is_api_supported(p, CLAP_WINDOW_API_X11, false), "gui refuses embedded X11");
            expect(!gui->is_api_supported(p, CLAP_WINDOW_API_X11, true), "gui takes a floating window");
            expect(!gui->is_api_supported(p, CLAP_WINDOW_API_WAYLAND, false), "gui takes Wayland");
            expect(!gui->create(p, CLAP_WINDOW_API_X11, true), "gui creates a floating window");
            return 0;
        });
    }
    const auto* ports = i->audio_ports_ext;
    for (auto* f : {(void*)ports->count, (void*)ports->get})
        expect(f != nullptr, "audio-ports lacks a function");
    const auto* p = i->params_ext;
    for (auto* f : {(void*)p->count, (void*)p->get_info, (void*)p->get_value, (void*)p->value_to_text,
                    (void*)p->text_to_value, (void*)p->flush})
        expect(f != nullptr, "params lacks a function");
    expect(i->state_ext->save && i->state_ext->load, "state lacks a function");
    expect(i->latency_ext->get != nullptr, "latency lacks get");
}

// The plug-in has a stereo input as well as a stereo output, and both sides go through the same
// tests. Port calls are main-thread calls in CLAP, hence the detour through main_thread().
void clap_audio_ports(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    const auto* ports = i->audio_ports_ext;
    const clap_plugin_t* p = i->plugin();
    for (bool input : {true, false}) {
        const char* side = input ? "input" : "output";
        const uint32_t n = i->main_thread().call([&] { return ports->count(p, input); });
        expect(n == 1, std::string(side) + " ports: " + std::to_string(n));
        clap_audio_port_info_t info{};
        expect(i->main_thread().call([&] { return ports->get(p, 0, input, &info); }),
               std::string("no ") + side + " port 0");
        expect(info.channel_count == 2,
               std::string(side) + " channels: " + std::to_string(info.channel_count));
        expect(info.port_type != nullptr && std::string(info.port_type) == CLAP_PORT_STEREO,
               std::string(side) + " port is not stereo");
        // Tested as a bit, so further flags on the port do no harm.
        expect((info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0, std::string(side) + " port is not the main one");
        expect(info.name[0] != 0, std::string(side) + " port has no name");
        clap_audio_port_info_t more{};
        // Index 1 equals the count and has to be refused, not answered with port 0 again. It gets
        // a struct of its own, so `info` stays as the tests above saw it.
        expect(!i->main_thread().call([&] { return ports->get(p, 1, input, &more); }),
               std::string("a second ") + side + " port");
    }
}

void clap_note_ports(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    const auto* ports = i->note_ports_ext;
    const clap_plugin_t* p = i->plugin();
    expect(i->main_thread().call([&] { return ports->count(p, true); }) == 1, "not one note input");
    expect(i->main_thread().call([&] { return ports->count(p, false); }) == 0, "a note output");
    clap_note_port_info_t info{};
    expect(i->main_thread().call([&] { return ports->get(p, 0, true, &info); }), "no note input 0");
    // Compared whole and not bit by bit: a further dialect such as MPE would fail here just as a
    // missing one does.
    expect(info.supported_dialects == (CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI),
           "dialects " + std::to_string(info.supported_dialects));
    expect(info.preferred_dialect == CLAP_NOTE_DIALECT_CLAP, "CLAP is not the preferred dialect");
    clap_note_port_info_t more{};
    expect(!i->main_thread().call([&] { return ports->get(p, 1, true, &more); }), "a second note input");
}

// ---- parameters ----

void clap_params_info(const CheckContext& c) {
    auto m = open(c);
    auto a = make(m), b = make(m);
    const auto list = a->params();
    // The size has to be settled first, because the loop walks the plug-in's list and uses the
    // same index in DECLARED_PARAMS.
    expect(list.size() == std::size(DECLARED_PARAMS), std::to_string(list.size()) + " parameters");
    for (size_t k = 0; k < list.size(); ++k) {
        const DeclaredParam& e = DECLARED_PARAMS[k];
        const ParamInfo& p = list[k];
        const std::string who = std::string("parameter ") + std::to_string(k) + " (" + p.name + ")";
        expect(p.name == e.name, who + ": expected " + e.name);
        expect(p.id == id_of(e.id), who + ": id " + std::to_string(p.id));
        expect(p.min == e.min && p.max == e.max, who + ": range");
        expect(p.default_value == e.default_value, who + ": default");
        expect(p.automatable, who + ": not automatable");
        expect(p.stepped == e.stepped, who + (e.stepped ? ": not stepped" : ": stepped"));
        expect(!p.hidden, who + ": hidden");
        // On an instance that nobody has touched, the current value has to equal the declared
        // default, which is a separate thing from the default that the info reports.
        expect(a->param_value(p.id) == e.default_value, who + ": its value is not the default");
    }
    const auto other = b->params();
    expect(other.size() == list.size(), "a second instance lists other parameters");
    // Hosts store automation by parameter id, so an id must not depend on the instance that was
    // asked.
    for (size_t k = 0; k < list.size(); ++k) expect(other[k].id == list[k].id, "ids differ across instances");
    clap_param_info_t info{};
    // Seven parameters make 6 the last valid index, so 7 is the first one past the end.
    expect(!a->main_thread().call([&] { return a->params_ext->get_info(a->plugin(), 7, &info); }),
           "get_info(7) answered");
    double v = 0;
    expect(!a->main_thread().call([&] { return a->params_ext->get_value(a->plugin(), 12345, &v); }),
           "get_value of an unknown id answered");
}

void clap_params_text(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    const auto* p = i->params_ext;
    const clap_plugin_t* plugin = i->plugin();
    // Gives nothing when the plug-in refuses. The buffer is filled with '#' and is one byte longer
    // than the size the plug-in is told; a terminator must lie within the told size, so an
    // unterminated text ends the check before it is read as a string. This test also covers the
    // 3-byte call at the end, whose answer is otherwise not looked at.
    auto to_text = [&](uint32_t id, double v, uint32_t size = 64) -> std::optional<std::string> {
        std::vector<char> text(size + 1, '#');
        if (!i->main_thread().call([&] { return p->value_to_text(plugin, id, v, text.data(), size); }))
            return std::nullopt;
        expect(std::find(text.begin(), text.begin() + size, '\0') != text.begin() + size,
               "value_to_text left the text unterminated");
        return std::string(text.data());
    };
    // An empty result stands for a refusal, which keeps it apart from a text that reads as 0.
    auto to_value = [&](uint32_t id, const char* text) -> std::optional<double> {
        double v = 0;
        if (!i->main_thread().call([&] { return p->text_to_value(plugin, id, text, &v); }))
            return std::nullopt;
        return v;
    };
    const uint32_t input = id_of("input");
    expect(to_text(input, 0.0) == "0.0 dB", "0 dB reads " + to_text(input, 0.0).value_or("(refused)"));
    // The unit may be left out, follow without a space or even come twice, and blanks in front are
    // skipped.
    for (const char* text : {"-3", "-3 dB", " -3dBdB "})
        expect(to_value(input, text) == -3.0, std::string("\"") + text + "\" is not -3 dB");
    // Refused are a unit with no number, a sign torn from its digits and a number followed by
    // anything but the unit.
    for (const char* text : {"garbage", "", "dB", "- 3", "3x"})
        expect(!to_value(input, text), std::string("\"") + text + "\" was taken");
    expect(!to_text(12345, 0.0), "value_to_text of an unknown id answered");
    expect(!to_value(12345, "1"), "text_to_value of an unknown id answered");
    // Every parameter's text reads back as its value.
    for (const DeclaredParam& e : DECLARED_PARAMS)
        for (double v : {e.min, e.default_value, e.max, std::round((e.min + e.max) / 3)}) {
            // Four values per parameter: both ends, the default and one in between. For a range of
            // 0 to 127 the last is 127 / 3 = 42.33, rounded to 42, so stepped parameters get a
            // whole number.
            auto text = to_text(id_of(e.id), v);
            expect(text.has_value(), std::string(e.id) + ": no text for " + std::to_string(v));
            // The text may round: "0.0 dB" shows one decimal, so a value can come back up to 0.05
            // away. The bound of 0.051 leaves a little room for floating-point error.
            auto back = to_value(id_of(e.id), text->c_str());
            expect(back && std::fabs(*back - v) < 0.051,
                   std::string(e.id) + ": \"" + *text + "\" reads back as " +
                       (back ? std::to_string(*back) : std::string("nothing")));
        }
    // A short buffer still gets a terminated text (or a refusal).
    (void)to_text(input, -7.25, 3);
}

// Changes parameters through flush on an instance that was never activated, then follows the value
// to the three places it must reach: the parameter itself, the saved document and the activated
// instance.
void clap_params_flush_inactive(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    EventList events;
    // -7.25 is exact in binary floating point, so the comparisons with == and the search for its
    // digits in the document need no tolerance.
    events.param(0, id_of("input"), -7.25);
    events.param(0, id_of("c2"), 99);
    events.param(0, 12345, 1);  // not ours: ignored
    i->flush(events);
    expect(i->param_value(id_of("input")) == -7.25, "input did not take -7.25");
    expect(i->param_value(id_of("c2")) == 99, "c2 did not take 99");
    auto saved = i->save_state();
    expect(saved && saved->find("\"input\":{\"f32\":-7.25}") != std::string::npos,
           "the document does not carry input -7.25");
    // Activation must not put the parameters back to their defaults.
    expect_activates(*i, 48'000, 128);
    expect(i->param_value(id_of("input")) == -7.25, "activation lost the value");
    expect_no_violations(*i);
}

void clap_params_bounds(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    struct Case {
        const char* id;
        double given, expected;
    };
    // Values past an end stop at that end, and the fraction on pad_x is rounded away, 64.4 to 64.
    // 1e300 lies far beyond any integer type, so limiting the value has to come before a
    // conversion to an integer.
    const Case cases[] = {{"input", 100, 12},   {"input", -100, -12}, {"output", 12.5, 12},
                          {"c1", 300, 127},     {"c1", -5, 0},        {"pad_x", 64.4, 64},
                          {"beam", 1e300, 127}, {"pad_y", -1e300, 0}};
    // The first round sets the values on the inactive instance, the second on the running one; the
    // expected results are the same for both.
    for (bool active : {false, true}) {
        if (active) {
            expect_running(*i, 44'100, 64);
        }
        for (const Case& k : cases) {
            i->set_param(id_of(k.id), k.given);
            const auto v = i->param_value(id_of(k.id));
            expect(v == k.expected, std::string(k.id) + " set to " + std::to_string(k.given) + " reads " +
                                        (v ? std::to_string(*v) : std::string("nothing")));
        }
        // Values that are not numbers change nothing.
        for (const DeclaredParam& e : DECLARED_PARAMS) {
            const auto before = i->param_value(id_of(e.id));
            // Both odd values are sent one after the other. What is asked afterwards is a value
            // that is finite and between min and max.
            i->set_param(id_of(e.id), std::nan(""));
            i->set_param(id_of(e.id), INFINITY);
            const auto after = i->param_value(id_of(e.id));
            expect(after && std::isfinite(*after) && *after >= e.min && *after <= e.max,
                   std::string(e.id) + " left its range");
            (void)before;
        }
    }
}

// ---- activation and blocks ----

void clap_activate_rates(const CheckContext& c) {
    // One instance goes through all 35 pairs of rate and block size, so anything kept from the
    // previous activation meets new settings. 44100.4 and 44100.5 lie on either side of the point
    // where rounding to a whole rate changes.
    auto m = open(c);
    auto i = make(m);
    for (double rate : {44'100.0, 44'100.4, 44'100.5, 48'000.0, 88'200.0, 96'000.0, 192'000.0})
        for (uint32_t max : {1u, 17u, 64u, 512u, 4'096u}) {
            expect_running(*i, rate, max);
            // The largest block, a single frame and a half. With a maximum of 1 the half is 0, so
            // an empty block is among them.
            for (uint32_t frames : {max, 1u, max / 2}) block(*i, frames);
            i->deactivate();
        }
    expect_no_violations(*i);
}

void clap_activate_cycles(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    for (int round = 0; round < 100; ++round) {
        // The rate alternates, so each activation after the first also changes it.
        expect_activates(*i, round % 2 ? 48'000 : 44'100, 256);
        // Every third round (0, 3, 6 and so on) is activated and deactivated without processing, a
        // path a host may take as well.
        if (round % 3 != 0) {
            expect(i->start_processing(), "start_processing failed");
            block(*i, 256);
            i->stop_processing();
        }
        i->deactivate();
    }
    expect_no_violations(*i);
}

void clap_process_silence(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    expect_running(*i, 48'000, 512);
    for (int k = 0; k < 200; ++k) {
        std::vector<float> left(512, 0.0f), right(512, 0.0f);
        // Calls process_raw because the status has to be exactly CLAP_PROCESS_CONTINUE; block()
        // would also accept the sleep and tail answers.
        const clap_process_status s = i->process_raw(left, right, {}, nullptr);
        // No tail extension: every block asks to go on.
        expect(s == CLAP_PROCESS_CONTINUE, "a block answered " + std::to_string(s));
        expect_clean(left, right, "silence");
    }
}

// Runs every block size from 0 up to the maximum and back down on a running instance, for a
// maximum that is a power of two and one that is not.
void clap_process_blocks(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    for (uint32_t max : {64u, 1'000u}) {
        expect_running(*i, 48'000, max);
        for (uint32_t frames = 0; frames <= max; ++frames) block(*i, frames);
        // The test compares and then decrements, so the body sees `max` first and 0 last. A plain
        // `frames >= 0` would hold forever with an unsigned counter.
        for (uint32_t frames = max + 1; frames-- > 0;) block(*i, frames);
        i->deactivate();
    }
}

// Sends eight lists of events, from ordinary notes to malformed ones, through a single instance.
// The pass mark for each list is a block without an error and with finite output; which notes
// sound is not examined. Notes left on by one list carry over into the next.
void clap_process_notes(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    expect_running(*i, 48'000, 256);
    std::vector<EventList> cases(8);
    // The CLAP dialect: on and off, same sample, with ids.
    cases[0].note(CLAP_EVENT_NOTE_ON, 0, 0, 60, 0.8, 7);
    cases[0].note(CLAP_EVENT_NOTE_ON, 0, 0, 64, 1.0);
    cases[0].note(CLAP_EVENT_NOTE_OFF, 0, 0, 60, 0.0, 7);
    cases[0].note(CLAP_EVENT_NOTE_OFF, 255, 15, 64, 0.5);
    // MIDI: note on/off, velocity 0, poly pressure, CC, program, channel
    // pressure, bend (case 1); system messages and stray data bytes, which
    // give nothing (case 2).
    struct Midi {
        // `list` is the index into `cases`. The rows of a list are added in the order of the
        // table, so they have to stand there in order of time.
        size_t list;
        uint32_t time;
        uint8_t bytes[3];
    };
    const Midi midi[] = {
        {1, 0, {0x90, 60, 100}},    {1, 1, {0x90, 60, 0}},      {1, 2, {0xA0, 60, 50}},
        {1, 3, {0xB0, 20, 127}},    {1, 4, {0xC0, 5, 0}},       {1, 5, {0xD0, 64, 0}},
        {1, 6, {0xE0, 0x7F, 0x7F}}, {1, 7, {0x80, 60, 64}},     {2, 0, {0xF0, 0x7E, 0x7F}},
        {2, 0, {0xF8, 0, 0}},       {2, 0, {0xFF, 0xFF, 0xFF}}, {2, 0, {0x40, 0x40, 0x40}},
    };
    for (const Midi& e : midi) cases[e.list].midi(e.time, e.bytes[0], e.bytes[1], e.bytes[2]);
    // Inconsistent: off without on, two ons, off before on at one sample.
    cases[3].note(CLAP_EVENT_NOTE_OFF, 0, 0, 61, 0.0);
    // Two identical events at one sample: the second note-on meets a key that is already down.
    cases[3].note(CLAP_EVENT_NOTE_ON, 3, 0, 62, 0.5);
    cases[3].note(CLAP_EVENT_NOTE_ON, 3, 0, 62, 0.5);
    cases[3].note(CLAP_EVENT_NOTE_OFF, 9, 0, 63, 0.0);
    cases[3].note(CLAP_EVENT_NOTE_ON, 9, 0, 63, 0.5);
    // Wildcards and out-of-range values.
    cases[4].note(CLAP_EVENT_NOTE_ON, 0, -1, 60, 0.5);
    cases[4].note(CLAP_EVENT_NOTE_ON, 0, 0, -1, 0.5);
    cases[4].note(CLAP_EVENT_NOTE_OFF, 0, -1, -1, 0.0);
    cases[4].note(CLAP_EVENT_NOTE_ON, 0, 16, 128, 2.0);
    // A velocity that is no number and one below zero, next to the 2.0 above, which is past CLAP's
    // range of 0 to 1.
    cases[4].note(CLAP_EVENT_NOTE_ON, 0, 0, 60, std::nan(""));
    cases[4].note(CLAP_EVENT_NOTE_ON, 0, 0, 60, -1.0);
    // Kinds with no MIDI form.
    cases[5].note(CLAP_EVENT_NOTE_CHOKE, 0, 0, 60, 0.0);
    cases[5].note(CLAP_EVENT_NOTE_END, 0, 0, 60, 0.0);
    {
        // Written out by hand, as CLAP wants it: the header's size covers the whole event, not
        // just the header, and the space and type say how to read the rest.
        clap_event_note_expression_t e{};
        e.header = {sizeof e, 5, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_EXPRESSION, 0};
        e.expression_id = CLAP_NOTE_EXPRESSION_TUNING;
        e.note_id = -1;
        e.port_index = 0;
        e.channel = 0;
        e.key = 60;
        e.value = 1.0;
        cases[5].add(e.header);
        // Type 1 is note-off in CLAP's core space. Here the space is another one, so a plug-in
        // that looks at the type before the space would take this for a note.
        clap_event_header_t foreign{sizeof(clap_event_header_t), 6, 0x4B57, 1, 0};  // another event space
        cases[5].add(foreign);
    }
    // Events at the last sample and on other ports.
    cases[6].note(CLAP_EVENT_NOTE_ON, 255, 0, 70, 0.7);
    cases[6].note(CLAP_EVENT_NOTE_OFF, 255, 0, 70, 0.0);
    // Parameter changes amid notes.
    cases[7].param(0, id_of("output"), -6);
    cases[7].note(CLAP_EVENT_NOTE_ON, 10, 0, 72, 0.9);
    cases[7].param(100, id_of("c1"), 10);
    cases[7].note(CLAP_EVENT_NOTE_OFF, 200, 0, 72, 0.0);
    for (size_t k = 0; k < cases.size(); ++k) {
        // The empty block that follows gives anything the events left behind a chance to show up
        // in the output.
        block(*i, 256, cases[k]);
        block(*i, 256);
    }
    // Read after all lists have run: the -6 from the start of the last list must have survived the
    // notes around it.
    expect(i->param_value(id_of("output")) == -6, "a parameter event amid notes was lost");
}

// Builds a transport for the block's start or, with `time`, as an event inside it. CLAP keeps
// beats as a fixed-point integer, so 8.5 becomes 8.5 times CLAP_BEATTIME_FACTOR. A position that
// is not finite becomes 0, since converting it to an integer is undefined.
clap_event_transport_t transport(double tempo, uint32_t flags, double beats, uint32_t time = 0) {
    clap_event_transport_t t{};
    t.header = {sizeof t, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    t.flags = flags;
    t.tempo = tempo;
    t.song_pos_beats = std::isfinite(beats) ? clap_beattime(beats * double(CLAP_BEATTIME_FACTOR)) : 0;
    t.song_pos_seconds = 0;
    t.tsig_num = 4;
    t.tsig_denom = 4;
    return t;
}

void clap_process_transport(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    expect_running(*i, 48'000, 512);
    const uint32_t playing = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                             CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_IS_PLAYING;
    block(*i, 512);  // no transport at all
    double beats = 0;
    // Unusable tempos stand between two ordinary ones, so the last round shows that the instance
    // still runs blocks at 120 after them.
    for (double tempo :
         {120.0, 0.0, std::nan(""), double(INFINITY), -double(INFINITY), -120.0, 1e-300, 1e300, 120.0}) {
        // Playing, stopped with a tempo, and nothing valid at all. Under the flags 0 the tempo
        // field still holds the odd value, which the flags tell the plug-in not to use.
        for (uint32_t flags : {playing, uint32_t(CLAP_TRANSPORT_HAS_TEMPO), 0u}) {
            const clap_event_transport_t t = transport(tempo, flags, beats);
            block(*i, 512, {}, &t);
            // A whole beat per block is a jump: 512 frames at 48 kHz and tempo 120 cover only
            // about 0.02 beats. The position therefore never agrees with the tempo here.
            beats += 1;
        }
    }
    // Transport events inside the block split it; stop and restart mid-block.
    EventList events;
    // The first event starts playback at sample 100 and the second stops it at 300, the sample on
    // which the note-on falls as well. The list is added in order of time, as CLAP requires.
    clap_event_transport_t a = transport(120, playing, 8, 100), b = transport(90, 0, 8.5, 300);
    events.add(a.header);
    events.add(b.header);
    events.note(CLAP_EVENT_NOTE_ON, 300, 0, 60, 0.5);
    events.note(CLAP_EVENT_NOTE_OFF, 400, 0, 60, 0.0);
    const clap_event_transport_t start = transport(120, playing, 7);
    block(*i, 512, events, &start);
    // The same events once more without a transport for the block's start, so that the events are
    // the block's only source of it.
    block(*i, 512, events, nullptr);
    // A position far from the start, and one going backwards.
    for (double at : {1e9, 4.0, 0.0}) {
        const clap_event_transport_t t = transport(140, playing, at);
        block(*i, 512, {}, &t);
    }
}

// Runs blocks in place, which the last argument of process_raw asks for, with a sine on the input
// in place of silence. The right channel is the left one negated, so the two sides carry different
// signals.
void clap_process_in_place(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    expect_running(*i, 44'100, 256);
    for (int k = 0; k < 50; ++k) {
        std::vector<float> left(256), right(256);
        for (size_t s = 0; s < 256; ++s) {
            left[s] = float(std::sin(double(s) * 0.05)) * 0.5f;
            right[s] = -left[s];
        }
        EventList events;
        // One note is held from block 3 to block 40, so there are in-place blocks before, during
        // and after it.
        if (k == 3) events.note(CLAP_EVENT_NOTE_ON, 0, 0, 60, 0.8);
        if (k == 40) events.note(CLAP_EVENT_NOTE_OFF, 0, 0, 60, 0.0);
        const clap_process_status s = i->process_raw(left, right, events, nullptr, true);
        expect(s != CLAP_PROCESS_ERROR, "an in-place block answered CLAP_PROCESS_ERROR");
        expect_clean(left, right, "in place");
    }
}

void clap_process_finite(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    expect_running(*i, 48'000, 128);
    // Values that are not finite, subnormals, values close to the largest float and one ordinary
    // sample to keep them company.
    const float nasty[] = {std::nanf(""), INFINITY, -INFINITY, 1e-40f, -1e-42f, 3e38f, -3e38f, 1.0f};
    for (int k = 0; k < 64; ++k) {
        std::vector<float> left(128), right(128);
        for (size_t s = 0; s < 128; ++s) {
            // The start moves on by one with each block, so each position meets all eight values
            // in turn. On the right the step is 3, which shares no factor with 8, so that side
            // sees all eight too but in another order.
            left[s] = nasty[(s + k) % std::size(nasty)];
            right[s] = nasty[(s * 3 + k) % std::size(nasty)];
        }
        EventList events;
        // Keys 48 to 55, one every eight blocks and none released, so the notes add up during the
        // run.
        if (k % 8 == 0) events.note(CLAP_EVENT_NOTE_ON, 0, 0, 48 + k / 8, 1.0);
        // 12 dB is a factor of about 4, and 3e38 times 4 is beyond the largest float, about
        // 3.4e38. Raising the level therefore makes it possible for finite input to overflow on
        // its way.
        if (k == 10) events.param(0, id_of("input"), 12);
        if (k == 20) events.param(0, id_of("output"), 12);
        const clap_process_status s = i->process_raw(left, right, events, nullptr);
        expect(s != CLAP_PROCESS_ERROR, "CLAP_PROCESS_ERROR on unclean input");
        expect_clean(left, right, "unclean input");
    }
}

// ---- latency, reset, destruction ----

void clap_latency_change(const CheckContext& c) {
    // Follows a latency change along both of its paths. `i` meets a larger block, has its requests
    // served while active and must ask for a restart. `fresh` meets the same block but is
    // deactivated before its callback is served, so the host must be told through latency_changed
    // instead.
    auto m = open(c);
    auto i = make(m);
    // The smallest buffer, so that the block sets the fill.
    auto document = i->save_state();
    // The buffer is a field of the saved document and not a parameter, so it is set by loading an
    // edited document. That happens before activation, so that `before` is the latency under this
    // setting.
    expect(document && i->load_state(with_buffer(*document, "lowest")), "setting the buffer failed");
    const double rate = 48'000;
    expect_running(*i, rate, 4'096);
    const uint32_t before = i->latency();
    block(*i, 512);
    // The counterpart to the test below: a small block must not cause a request, or the later one
    // would prove nothing.
    expect(!i->serve_requests(200), "a block within the reported lead asked for something");
    // A larger block: the plug-in asks for a callback, then a restart.
    block(*i, 4'096);
    expect(i->serve_requests(1'000), "a larger block asked for nothing");
    expect(i->calls().request_callback > 0, "no request_callback");
    expect(i->calls().request_restart > 0, "no request_restart while active");
    // Served requests are expected to have taken effect already, so the larger latency is read
    // without activating by hand.
    expect(i->latency() > before,
           "latency " + std::to_string(before) + " became " + std::to_string(i->latency()));
    const uint32_t after = i->latency();
    block(*i, 4'096);
    // Once the latency covers the block, another of the same size must stay quiet; otherwise a
    // host could be driven through one restart after another.
    expect(!i->serve_requests(200), "the same block asked again");
    expect(i->latency() == after, "the latency moved again");
    // Found while deactivated: the callback tells the host that it changed.
    i->deactivate();
    expect(i->load_state(with_buffer(*i->save_state(), "lowest")), "reloading failed");
    auto fresh = make(m);
    expect(fresh->load_state(with_buffer(*fresh->save_state(), "lowest")), "setting the buffer failed");
    expect_running(*fresh, rate, 4'096);
    const uint32_t low = fresh->latency();
    block(*fresh, 4'096);
    fresh->deactivate();
    // The count is taken after deactivation and before the callback is served, so notices from
    // earlier calls cannot pass for the one expected here.
    const int changed = fresh->calls().latency_changed;
    fresh->serve_requests(1'000);
    expect(fresh->calls().latency_changed > changed, "no latency.changed for a change found while inactive");
    // The new value is read after activating again, the point at which a host asks for it.
    expect_activates(*fresh, rate, 4'096);
    expect(fresh->latency() > low, "re-activation did not report the new latency");
    expect_no_violations(*i);
    expect_no_violations(*fresh);
}

// Resets a running instance a hundred times, each time with a block straight after it, starting
// while a note is held.
void clap_reset(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    expect_running(*i, 48'000, 256);
    EventList on;
    on.note(CLAP_EVENT_NOTE_ON, 0, 0, 60, 0.8);
    block(*i, 256, on);
    for (int k = 0; k < 100; ++k) {
        i->reset();
        // Blocks of one frame and of 256 take turns, so a reset also follows directly on a very
        // short block.
        block(*i, k % 2 ? 256 : 1);
    }
    i->stop_processing();
    i->reset();  // active, not processing
    // A reset while active but stopped must leave the instance able to start again.
    expect(i->start_processing(), "start_processing after a reset failed");
    block(*i, 256);
    expect_no_violations(*i);
}

void clap_destroy_active(const CheckContext& c) {
    auto m = open(c);
    // Taken after the library was opened, so threads that loading alone might start are not
    // counted as left behind.
    const auto before = threads();
    // Destroyed at once, while the engine boots; after some blocks; and active without processing.
    for (int blocks : {0, 20, -1}) {
        auto i = make(m);
        expect_activates(*i, 48'000, 512);
        // -1 skips start_processing and leaves the instance active only; 0 starts it but runs no
        // block.
        if (blocks >= 0) {
            expect(i->start_processing(), "start_processing failed");
            EventList on;
            on.note(CLAP_EVENT_NOTE_ON, 0, 0, 60, 0.8);
            for (int k = 0; k < blocks; ++k) block(*i, 512, k == 0 ? on : EventList());
        }
        // Set just before `i` goes out of scope. The check itself neither stops nor deactivates,
        // so the instance is destroyed from the state it is in.
        i->destroy_active = true;
    }
    // Up to 10 s are allowed, because an instance destroyed early may have work on its threads
    // that takes time to wind up.
    const std::string left = threads_left(before, 10);
    expect(left.empty(), "threads left behind: " + left);
}

// ---- state ----

// An instance with every parameter off its default.
std::unique_ptr<Instance> changed(const std::shared_ptr<Module>& m) {
    auto i = make(m);
    EventList events;
    // Matched to DECLARED_PARAMS by position, so it needs one value per row in the table's order.
    // They put input at -7.25 and beam at 127, the two values that clap_state_form looks for in
    // the document. The fractions are exact in binary.
    const double values[] = {-7.25, 3.5, 1, 2, 3, 4, 127};
    for (size_t k = 0; k < std::size(DECLARED_PARAMS); ++k)
        events.param(0, id_of(DECLARED_PARAMS[k].id), values[k]);
    i->flush(events);
    return i;
}

// Ends the check when saving fails, so callers can compare the text directly.
std::string saved(Instance& i) {
    auto document = i.save_state();
    expect(document.has_value(), "save failed");
    return *document;
}

// Compares documents byte for byte, which demands more than equal values: key order and number
// format must be stable too. The source has its parameters off their defaults, so a load that did
// nothing would be noticed.
void clap_state_roundtrip(const CheckContext& c) {
    auto m = open(c);
    auto a = changed(m);
    const std::string first = saved(*a);
    auto b = make(m);
    expect(b->load_state(first), "a fresh instance refused the saved document");
    expect(saved(*b) == first, "save, load and save differ:\n" + first + "\n" + saved(*b));
    expect(b->param_value(id_of("input")) == -7.25, "the loaded instance lost input");
    // Also across an active instance.
    auto active = make(m);
    // Activated before the load, so the document meets an instance that is already set up for a
    // rate and a block size.
    expect_activates(*active, 44'100, 128);
    expect(active->load_state(first), "an active instance refused the document");
    expect(saved(*active) == first, "an active instance saves another document");
}

void clap_state_form(const CheckContext& c) {
    auto m = open(c);
    auto i = changed(m);
    const std::string d = saved(*i);
    // The document is searched as text and not parsed, so this check also fixes the order version,
    // params, fields and the absence of blanks between them.
    expect(d.starts_with("{\"version\":\"0.1.10\",\"params\":{"), "the document begins " + d.substr(0, 40));
    expect(d.ends_with("}}"), "the document does not end with its fields");
    // Outside strings, no white space.
    bool in_string = false;
    for (size_t k = 0; k < d.size(); ++k) {
        // Flips at each quote except one that follows a backslash, which is taken as part of the
        // string.
        if (d[k] == '"' && (k == 0 || d[k - 1] != '\\')) in_string = !in_string;
        if (!in_string) expect(d[k] != ' ' && d[k] != '\n' && d[k] != '\t', "white space in the document");
    }
    // Parameters and fields sorted by key.
    auto in_order = [&](const std::vector<std::string>& keys, size_t from) {
        // Each search starts just behind the previous hit. A key that stands earlier than the list
        // says is therefore not found from there, and one search catches both a missing key and a
        // wrong order.
        size_t at = from;
        for (const std::string& key : keys) {
            const size_t next = d.find("\"" + key + "\":", at);
            expect(next != std::string::npos, "\"" + key + "\" is missing or out of order");
            at = next + 1;
        }
        return at;
    };
    const size_t params = d.find("\"params\":{");
    const size_t fields = d.find("\"fields\":{");
    expect(params != std::string::npos && fields != std::string::npos && params < fields,
           "no params or fields");
    // This is alphabetical order, not the order of DECLARED_PARAMS, and the fields below follow
    // the same rule.
    in_order({"beam", "c1", "c2", "input", "output", "pad_x", "pad_y"}, params);
    in_order({"backlight", "buffer", "card", "daw-sync", "editor-state-v2", "machine-state", "package-path",
              "skin"},
             fields);
    expect(d.find("\"input\":{\"f32\":-7.25}") != std::string::npos, "input is not {\"f32\":-7.25}");
    expect(d.find("\"beam\":{\"i32\":127}") != std::string::npos, "beam is not {\"i32\":127}");
}

// Loads `bad` into an instance holding a changed state: it must be refused
// and change nothing, or (`may_apply`) be taken in a form that saves and
// loads again to the same bytes.
void expect_refused(Instance& i, const std::string& bad, const std::string& what, bool may_apply = false) {
    // The saved text stands for the whole state: comparing it before and after shows a document
    // that was refused but partly applied.
    const std::string before = saved(i);
    const bool taken = i.load_state(bad);
    const std::string after = saved(i);
    if (!taken) {
        expect(after == before, what + ": refused, yet the next save differs");
        return;
    }
    expect(may_apply, what + ": taken");
    // A document that was taken may have been changed on the way in. What the instance saves
    // afterwards has to load again and give the same bytes.
    auto fresh_check = i.load_state(after);
    expect(fresh_check && saved(i) == after, what + ": taken in a form that does not load again");
    // Puts the earlier state back, so that a caller can go through many documents with one
    // instance and each meets the same start.
    expect(i.load_state(before), what + ": the earlier document no longer loads");
}

// A stream that ends at once must not count as a document with nothing in it, which would reset
// the parameters. Tried on an inactive and on an active instance.
void clap_state_empty(const CheckContext& c) {
    auto m = open(c);
    auto i = changed(m);
    expect_refused(*i, "", "an empty stream");
    expect_activates(*i, 48'000, 64);
    expect_refused(*i, "", "an empty stream while active");
}

void clap_state_truncated(const CheckContext& c) {
    auto m = open(c);
    auto i = changed(m);
    const std::string d = saved(*i);
    // Every proper prefix, one byte longer each time. Length 0 belongs to clap_state_empty, and
    // the full length is the valid document itself.
    for (size_t n = 1; n < d.size(); ++n)
        expect_refused(*i, d.substr(0, n), "the first " + std::to_string(n) + " bytes");
}

void clap_state_garbage(const CheckContext& c) {
    auto m = open(c);
    auto i = changed(m);
    const std::string d = saved(*i);
    // A fixed seed: the standard defines this generator's sequence, so a failure named by its
    // number comes back on the next run.
    std::mt19937 random(24);
    for (int k = 0; k < 50; ++k) {
        std::string bytes(size_t(random() % 600), '\0');
        for (char& b : bytes) b = char(random());
        expect_refused(*i, bytes, "random bytes " + std::to_string(k));
    }
    // A parser that calls itself for each level could run out of stack here. The document has to
    // be refused by an ordinary return, with the state unchanged.
    expect_refused(*i, std::string(100'000, '[') + std::string(100'000, ']'), "arrays nested 100,000 deep");
    expect_refused(*i, std::string(50'000, '{'), "unclosed objects 50,000 deep");
    // The nesting sits where the parameters belong, inside a document that is otherwise in form,
    // so the parser meets it after a valid beginning.
    std::string nested = "{\"version\":\"0.1.10\",\"params\":" + std::string(10'000, '[') +
                         std::string(10'000, ']') + ",\"fields\":{}}";
    expect_refused(*i, nested, "nested arrays in params");
    struct Case {
        const char* text;
        bool may_apply;
    };
    // Where the outer form is wrong (no object, or params or fields of another type) the document
    // must be refused. Where only the version or a single entry is wrong, refusing it and taking
    // it are both allowed, under the conditions of expect_refused.
    const Case wrong[] = {
        {"[]", false},
        {"\"text\"", false},
        {"null", false},
        {"{\"version\":1,\"params\":{},\"fields\":{}}", true},
        {"{\"version\":\"0.1.10\",\"params\":[],\"fields\":{}}", false},
        {"{\"version\":\"0.1.10\",\"params\":{},\"fields\":[]}", false},
        {"{\"version\":\"0.1.10\",\"params\":{\"input\":{\"f32\":\"x\"}},\"fields\":{}}", true},
        {"{\"version\":\"0.1.10\",\"params\":{\"input\":[1]},\"fields\":{}}", true},
        {"{\"version\":\"0.1.10\",\"params\":{},\"fields\":{\"skin\":7}}", true},
        {"{\"version\":\"0.1.10\",\"params\":{},\"fields\":{\"skin\":\"\\\"\xff\xfe\\\"\"}}", true},
        {"{\"version\":\"0.1.10\",\"params\":{},\"fields\":{\"machine-state\":\"\\\"@@@@not base64\\\"\"}}",
         true},
        {"{\"version\":\"0.1.10\",\"params\":{},\"fields\":{\"machine-state\":\"\\\"QUJD=\\\"\"}}", true},
    };
    for (const Case& k : wrong)
        expect_refused(*i, k.text, std::string("the document ") + k.text, k.may_apply);
    // Invalid UTF-8 in place of a field's text.
    std::string bad_utf8 = d;
    const size_t at = bad_utf8.find("\"skin\":\"");
    // The text searched for is 8 characters long, so at + 8 lies just behind the quote that opens
    // the value. C3 needs a continuation byte, which 28 is not, and ED A0 80 encodes a surrogate,
    // which UTF-8 forbids.
    if (at != std::string::npos) bad_utf8.insert(at + 8, "\xc3\x28\xed\xa0\x80");
    expect_refused(*i, bad_utf8, "invalid UTF-8 in a field", true);
    // Bytes after the document.
    expect_refused(*i, d + "x", "bytes after the document", true);
}

// A CLAP stream may move fewer bytes than asked, so the plug-in has to go on until all is done.
// Chunks of one byte are the hardest case; the document must not depend on how it was cut.
void clap_state_chunks(const CheckContext& c) {
    auto m = open(c);
    auto i = changed(m);
    const std::string whole = saved(*i);
    auto small = i->save_chunked(1);
    expect(small == whole, "1-byte writes save another document");
    auto j = make(m);
    expect(j->load_chunked(whole, 1), "1-byte reads refused the document");
    expect(saved(*j) == whole, "1-byte reads loaded another state");
    for (size_t chunk : {2u, 7u, 64u}) {
        auto k = make(m);
        expect(k->load_chunked(whole, chunk), "reads of " + std::to_string(chunk) + " refused the document");
        expect(saved(*k) == whole, "reads of " + std::to_string(chunk) + " loaded another state");
    }
}

// The audio thread in a loop of blocks until stopped; counted when the
// interposer is there.
class Player {
  public:
    // Counting is switched on before the thread starts, so the first block is included. The thread
    // begins in the constructor's body, when all the members it uses have been initialised. The
    // instance is held by reference and has to outlive the player.
    Player(Instance& i, uint32_t frames) : instance_(i), frames_(frames) {
        instance_.count_rt = true;
        thread_ = std::thread([this] {
            std::vector<float> left(frames_), right(frames_);
            uint64_t k = 0;
            while (!stop_) {
                // The block before left its output in these vectors, so they are set back to
                // silence.
                std::fill(left.begin(), left.end(), 0.0f);
                std::fill(right.begin(), right.end(), 0.0f);
                EventList events;
                if (k % 20 == 0) events.note(CLAP_EVENT_NOTE_ON, 0, 0, 60 + int(k % 12), 0.7);
                // The note-off comes ten blocks after its note-on, and k - 10 brings back the key:
                // on at block 20 is 60 + 8, off at block 30 is 60 + 20 % 12, again 68.
                if (k % 20 == 10) events.note(CLAP_EVENT_NOTE_OFF, 0, 0, 60 + int((k - 10) % 12), 0.0);
                const clap_process_status s = instance_.process_raw(left, right, events, nullptr);
                if (s == CLAP_PROCESS_ERROR) errors_++;
                ++k;
                // Published when the block is done, so blocks() counts finished blocks.
                blocks_ = k;
            }
        });
    }
    // Joins the thread when a failed expectation unwinds the check as well; destroying a
    // std::thread that is still joinable ends the process.
    ~Player() { stop(); }
    // Runs a second time from the destructor after a check has called it; joinable() then skips
    // the join. Counting is switched off only once the thread is gone.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        instance_.count_rt = false;
    }
    uint64_t blocks() const { return blocks_; }
    // Waits (at most 5 s) until `more` blocks have run after those so far.
    bool wait_for(uint64_t more) {
        // Waiting for two means one whole block: the first may have been under way when the wait
        // began, but the second started after it.
        const uint64_t target = blocks_ + more;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (blocks_ < target)
            if (std::chrono::steady_clock::now() > until)
                return false;
            else
                std::this_thread::yield();
        return true;
    }
    int errors() const { return errors_; }

  private:
    Instance& instance_;
    uint32_t frames_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> blocks_{0};
    std::atomic<int> errors_{0};
    std::thread thread_;
};

// Loads documents from the check's thread while a player runs blocks, and asks that each load is
// in effect as soon as it returns. The audio thread's allocations and locks are counted during
// this, so the hand-over of state must not cost it any.
void clap_state_while_processing(const CheckContext& c) {
    auto m = open(c);
    auto source = changed(m);
    const std::string changed_doc = saved(*source);
    auto i = make(m);
    const std::string plain_doc = saved(*i);
    expect_running(*i, 48'000, 128);
    // Cleared after the activation, so that only what happens from here on is in the report.
    rt::clear();
    {
        Player player(*i, 128);
        for (int k = 0; k < 20; ++k) {
            // Each load lands between blocks of a running audio thread.
            expect(player.wait_for(2), "the audio thread stopped running blocks");
            // The two documents take turns, starting with the changed one on a plain instance, so
            // each load has something to change.
            const std::string& d = k % 2 ? plain_doc : changed_doc;
            expect(i->load_state(d), "a load while processing was refused");
            expect(i->param_value(id_of("input")) == (k % 2 ? 0.0 : -7.25),
                   "a load while processing was not applied");
            expect(saved(*i) == d, "the state after a load while processing saves otherwise");
        }
        // The thread is joined before its counts are read, so they are final.
        player.stop();
        expect(player.errors() == 0, "a block answered CLAP_PROCESS_ERROR");
        expect(player.blocks() > 0, "no block ran");
    }
    // Read after the player is gone, when no block can add to the count any more.
    expect_rt_clean("the audio thread during loads");
    expect_no_violations(*i);
}

// ---- threads ----

void clap_thread_check(const CheckContext& c) {
    auto m = open(c);
    auto i = make(m);
    // Every kind of call, each on its own thread; the host records calls
    // of its own made on a thread their rule does not allow.
    const auto* thread_check =
        static_cast<const clap_host_thread_check_t*>(nullptr);  // the plug-in asks for it itself
    (void)thread_check;
    i->params();
    auto d = saved(*i);
    // The smallest buffer with a large block afterwards gives the plug-in a reason to turn to the
    // host from the audio side.
    expect(i->load_state(with_buffer(d, "lowest")), "load failed");
    EventList events;
    events.param(0, id_of("c1"), 5);
    i->flush(events);
    expect_running(*i, 48'000, 2'048);
    block(*i, 2'048);
    i->flush(events);
    i->serve_requests(500);
    i->reset();
    expect(i->load_state(d), "load while active failed");
    i->stop_processing();
    i->flush(events);
    i->deactivate();
    i->serve_requests(100);
    expect_no_violations(*i);
}

void clap_audio_rt(const CheckContext& c) {
#ifdef KWO_RT_INTERPOSER
    // Counted where the build made the interposer (not under the sanitizers),
    // and the counting itself must see an allocation and a lock.
    expect(rt::available(), "the interposer is not loaded");
    {
        // The call goes through a volatile pointer because a compiler may remove a malloc whose
        // result is only freed, and then there would be nothing to count.
        static void* (*volatile allocate)(size_t) = std::malloc;
        std::mutex lock;
        rt::clear();
        rt::enter();
        std::free(allocate(16));
        lock.lock();
        lock.unlock();
        // Counting ends before report() is called, as building its text may allocate.
        rt::leave();
        const std::string seen = rt::report();
        expect(
            seen.find("allocations") != std::string::npos && seen.find("blocking locks") != std::string::npos,
            "the interposer did not count an allocation and a lock: " + seen);
    }
#endif
    auto m = open(c);
    auto i = make(m);
    const double rate = 48'000;
    const uint32_t frames = 128;
    expect_running(*i, rate, frames);
    // Activation may allocate, so the count is cleared after it and then covers blocks alone.
    rt::clear();
    i->count_rt = true;
    Pacer pacer(rate);
    // Counted from the first block: until the instrument sounds (at most
    // 90 s), then 10 s more.
    const uint64_t counted = uint64_t(rate * 10), give_up = uint64_t(rate * 90);
    std::optional<uint64_t> sounded;
    const uint32_t playing = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                             CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING;
    uint64_t k = 0;
    float loudest = 0;
    // While nothing has sounded the loop goes on until the limit in its body ends the check; the
    // first sound fixes the end at ten seconds later.
    for (uint64_t t = 0; !sounded || t < *sounded + counted; t += frames, ++k) {
        expect(t < give_up, "no sound within 90 s of notes");
        EventList events;
        // The key changes every hundred blocks, and a note's on and off (blocks 0 and 60) fall in
        // the same hundred, so the off finds the key of its on. The keys run from 48 to 71.
        const int key = 48 + int((k / 100) % 24);
        if (k % 100 == 0) events.note(CLAP_EVENT_NOTE_ON, 5, 0, int16_t(key), 0.8);
        if (k % 100 == 60) events.note(CLAP_EVENT_NOTE_OFF, 7, 0, int16_t(key), 0.0);
        if (k % 37 == 0) events.midi(20, 0xB0, 1, uint8_t(k % 128));
        if (k % 50 == 0) events.param(0, id_of("c1"), double(k % 128));
        if (k % 70 == 0) events.param(0, id_of("output"), -double(k % 12));
        // Playback runs for 500 blocks and rests for 500, so starts and stops are counted too. The
        // position moves on at two beats per second, the pace of tempo 120.
        const bool rolling = (k / 500) % 2 == 0;
        const clap_event_transport_t tr =
            transport(120 + double(k % 3), rolling ? playing : uint32_t(CLAP_TRANSPORT_HAS_TEMPO),
                      double(t) / rate * 2.0);
        if (k % 300 == 150) {
            // At sample 64, the middle of a 128-frame block, with a tempo other than the block's
            // own.
            clap_event_transport_t mid = transport(100, playing, double(t) / rate * 2.0, 64);
            events.add(mid.header);
        }
        // The events were added kind by kind, a parameter at 0 after a controller at 20 for
        // instance, while CLAP wants them in order of time.
        events.sort();
        std::vector<float> left(frames, 0.0f), right(frames, 0.0f);
        const clap_process_status s = i->process_raw(left, right, events, &tr);
        expect(s != CLAP_PROCESS_ERROR, "CLAP_PROCESS_ERROR");
        // `loudest` never falls back, so it is enough that one sample so far has been above the
        // limit.
        for (float v : left) loudest = std::max(loudest, std::fabs(v));
        if (!sounded && loudest > 0.001f) sounded = t;
        // Holds the loop to real time. Without it the 90 s would pass in far less, and an engine
        // that is still starting up would seem silent.
        pacer.wait(t + frames);
    }
    i->count_rt = false;
    expect_rt_clean("the audio thread");
}

void clap_many_instances(const CheckContext& c) {
    auto m = open(c);
    const auto before = threads();
    {
        // 16 with a package path that names nothing, 4 with the package.
        std::vector<std::unique_ptr<Instance>> many;
        for (int k = 0; k < 20; ++k) {
            auto i = make(m);
            if (k < 16) {
                std::string d = saved(*i);
                // The field's value is itself JSON text inside a JSON string, so its quotes carry
                // backslashes. An empty path stands in the document as "\"\"".
                const std::string key = "\"package-path\":\"\\\"\\\"\"";
                const size_t at = d.find(key);
                expect(at != std::string::npos, "no empty package-path in the document");
                d.replace(at, key.size(), "\"package-path\":\"\\\"/nonexistent/kwo-testhost.zip\\\"\"");
                expect(i->load_state(d), "setting a package path failed");
            }
            expect_running(*i, k % 2 ? 44'100 : 48'000, 256);
            many.push_back(std::move(i));
        }
        std::vector<std::thread> drivers;
        // Both vectors have their full size before a thread starts, and each driver writes to its
        // own element, so they need no lock; they are read after the joins.
        std::vector<float> loudest(many.size(), 0.0f);
        std::vector<std::string> why(many.size());
        // All play until the four with the package sound (at most 90 s), and 2 s at least.
        std::atomic<int> sounding{0};
        for (size_t k = 0; k < many.size(); ++k)
            drivers.emplace_back([&, k] {
                // Everything a driver does with its instance happens on its own thread, paced to
                // that instance's own rate, so twenty instances run at the same time.
                Instance& i = *many[k];
                const double rate = k % 2 ? 44'100 : 48'000;
                Pacer pacer(rate);
                bool counted = false;
                for (uint64_t t = 0, b = 0; t < uint64_t(rate * 90); t += 256, ++b) {
                    // All drivers, also those without the package, keep playing until the four
                    // have sounded, so these have to start up beside sixteen busy neighbours. The
                    // shared counter ends the run for all of them.
                    if (t > uint64_t(rate * 2) && sounding == 4) break;
                    EventList events;
                    if (b % 200 == 0) events.note(CLAP_EVENT_NOTE_ON, 0, 0, 69, 0.8);
                    if (b % 200 == 100) events.note(CLAP_EVENT_NOTE_OFF, 0, 0, 69, 0.0);
                    std::vector<float> left(256, 0.0f), right(256, 0.0f);
                    // Noted and not thrown: an exception out of a std::thread ends the process.
                    // The check looks at the reasons after the joins.
                    if (i.process_raw(left, right, events, nullptr) == CLAP_PROCESS_ERROR)
                        why[k] = "CLAP_PROCESS_ERROR";
                    for (float v : left) {
                        if (!std::isfinite(v)) why[k] = "a non-finite sample";
                        loudest[k] = std::max(loudest[k], std::fabs(v));
                    }
                    // `counted` lets an instance add itself once; without it one loud instance
                    // would bring the counter to four on its own.
                    if (k >= 16 && !counted && loudest[k] > 0.01f) {
                        counted = true;
                        ++sounding;
                    }
                    pacer.wait(t + 256);
                }
            });
        // All threads are joined before the first expectation, since a throw with a joinable
        // thread in the vector would end the process.
        for (auto& d : drivers) d.join();
        for (size_t k = 0; k < many.size(); ++k) {
            expect(why[k].empty(), "instance " + std::to_string(k) + ": " + why[k]);
            if (k >= 16)
                expect(loudest[k] > 0.01f, "instance " + std::to_string(k) + " with the package is silent");
        }
    }
    // The inner block has ended and the instances are destroyed, so any thread that is not in
    // `before` outlived its owner.
    const std::string left = threads_left(before, 10);
    expect(left.empty(), "threads left behind: " + left);
}

void clap_unload_reload(const CheckContext& c) {
    // Taken before the library is opened, unlike in clap_destroy_active, so a thread started by
    // loading it counts as well.
    const auto before = threads();
    for (int round = 0; round < 5; ++round) {
        {
            // The inner block matters: instance and module have to be gone before the library is
            // looked for below. Locals are destroyed in reverse order, the instance before the
            // module.
            auto m = open(c);
            auto i = make(m);
            expect_running(*i, 48'000, 256);
            for (int k = 0; k < 10; ++k) block(*i, 256);
            auto d = saved(*i);
            expect(i->load_state(d), "load failed");
        }
        // RTLD_NOLOAD loads nothing and gives a handle only when the library is already in the
        // process, so null proves that it is gone.
        expect(dlopen(c.clap_path.c_str(), RTLD_NOW | RTLD_NOLOAD) == nullptr,
               "the library stays loaded after dlclose");
        const std::string left = threads_left(before, 5);
        expect(left.empty(), "threads left after dlclose: " + left);
    }
}

// A check body as the runner wants it: a failed expectation is its reason.
std::function<CheckResult(const CheckContext&)> checked(void (*body)(const CheckContext&)) {
    // The returned function holds the pointer by value, so it can be kept in the list after
    // checked() has returned.
    return [body](const CheckContext& c) { return guarded([&] { body(c); }); };
}

}  // namespace

// The check functions have internal linkage, so this list is the only way to them: a new check
// runs only once it has a row here. Each one opens the library for itself and shares no instance
// with another, so they do not build on each other's results.
std::vector<Check> clap_checks() {
    return {
        {"clap-entry", false, checked(clap_entry)},
        {"clap-factory-ids", false, checked(clap_factory_ids)},
        {"clap-descriptor", false, checked(clap_descriptor)},
        {"clap-create-refusals", false, checked(clap_create_refusals)},
        {"clap-create-destroy", false, checked(clap_create_destroy)},
        {"clap-extensions", false, checked(clap_extensions)},
        {"clap-audio-ports", false, checked(clap_audio_ports)},
        {"clap-note-ports", false, checked(clap_note_ports)},
        {"clap-params-info", false, checked(clap_params_info)},
        {"clap-params-text", false, checked(clap_params_text)},
        {"clap-params-flush-inactive", false, checked(clap_params_flush_inactive)},
        {"clap-params-bounds", false, checked(clap_params_bounds)},
        {"clap-activate-rates", false, checked(clap_activate_rates)},
        {"clap-activate-cycles", false, checked(clap_activate_cycles)},
        {"clap-process-silence", false, checked(clap_process_silence)},
        {"clap-process-blocks", false, checked(clap_process_blocks)},
        {"clap-process-notes", false, checked(clap_process_notes)},
        {"clap-process-transport", false, checked(clap_process_transport)},
        {"clap-process-in-place", false, checked(clap_process_in_place)},
        {"clap-process-finite", false, checked(clap_process_finite)},
        {"clap-latency-change", false, checked(clap_latency_change)},
        {"clap-reset", false, checked(clap_reset)},
        {"clap-destroy-active", true, checked(clap_destroy_active)},
        {"clap-state-roundtrip", false, checked(clap_state_roundtrip)},
        {"clap-state-form", false, checked(clap_state_form)},
        {"clap-state-empty", false, checked(clap_state_empty)},
        {"clap-state-truncated", false, checked(clap_state_truncated)},
        {"clap-state-garbage", false, checked(clap_state_garbage)},
        {"clap-state-chunks", false, checked(clap_state_chunks)},
        {"clap-state-while-processing", false, checked(clap_state_while_processing)},
        {"clap-thread-check", false, checked(clap_thread_check)},
        {"clap-audio-rt", true, checked(clap_audio_rt)},
        {"clap-many-instances", true, checked(clap_many_instances)},
        {"clap-unload-reload", false, checked(clap_unload_reload)},
    };
}

}  // namespace testhost
