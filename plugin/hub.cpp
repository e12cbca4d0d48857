// The Hub: engine starts and replacements, the audio-port hand-off, park and
// stop, the engine accessors and the output mute of one plug-in instance
// (its saved-state refresh is hub_refresh.cpp).
#include "plugin/hub.h"

#include <algorithm>
#include <string_view>

#include "engine/state.h"
#include "plugin/config.h"
#include "plugin/state_codec.h"

namespace kwo_plugin::hub {

namespace {

using std::chrono::nanoseconds;

}  // namespace

// ---- free functions ----

kwo_engine::engine::Config engine_config(const std::filesystem::path& package, CardMode card,
                                         const std::filesystem::path& settings_dir, uint64_t fill,
                                         std::optional<kwo_engine::Bytes> saved_state) {
    kwo_engine::engine::Config config;
    config.package = package;
    config.cache_dir = settings_dir / "cache";
    config.saved_state = std::move(saved_state);
    config.fill = fill;
    config.card = card;
    config.interactive_worker = true;
    return config;
}

uint64_t buffer_frames(uint8_t buffer_mode) {
    switch (buffer_mode) {
        case 1:
            return 2'048;
        case 2:
            return 1'024;
        default:
            return 4'096;
    }
}

namespace {

// The components of a path: "/" for a root, then every non-empty name
// between separators; "." counts only as the first name of a relative path.
std::vector<std::string_view> components(const std::string& text) {
    // The views point into `text`, which must outlive them. "/a//b/./c/" gives "/", "a", "b", "c";
    // "./a" keeps its "." and gives ".", "a"; an empty string gives nothing.
    std::vector<std::string_view> out;
    const std::string_view s(text);
    const bool rooted = !s.empty() && s.front() == '/';
    if (rooted) out.push_back("/");
    size_t at = 0;
    bool first = true;
    while (at <= s.size()) {
        size_t end = s.find('/', at);
        if (end == std::string_view::npos) end = s.size();
        const std::string_view name = s.substr(at, end - at);
        if (!name.empty()) {
            if (name != "." || (first && !rooted)) out.push_back(name);
            first = false;
        }
        at = end + 1;
    }
    return out;
}

}  // namespace

bool same_package(const std::filesystem::path& a, const std::filesystem::path& b) {
    // Compares text alone, without touching the file system: "/x/kit/" equals "/x//kit", but
    // "/x/../kit" differs from "/kit", and "./kit" from "kit".
    return components(a.native()) == components(b.native());
}

// ---- Hub ----

std::shared_ptr<Hub> Hub::create() { return std::make_shared<Hub>(); }

Hub::Hub() : starter_([](kwo_engine::engine::Config config) { return kwo_engine::Engine::start(std::move(config)); }) {
    (void)state::epoch();
}

Hub::~Hub() {
    // The last reference can go on a helper thread, as when "kwo-park" holds it; stop then runs
    // there, and close_and_join detaches that thread instead of joining it.
    if (!saved.stopped.load()) stop();
}

namespace {

// Runs `call` on the slot's engine under the slot lock, or gives `none`.
template <class R, class F>
R with_engine(std::mutex& lock, std::optional<EngineHandle>& engine, R none, F&& call) {
    // Held for the whole call, so the engine cannot be swapped out under it; `call` must not reach
    // for slot_lock again, as the mutex is not recursive.
    std::lock_guard g(lock);
    if (!engine) return none;
    return call(*engine);
}

}  // namespace

std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> Hub::card_image(uint64_t since) {
    return with_engine(slot_lock, slot.engine, decltype(card_image(0)){},
                       [&](EngineHandle& e) { return e.card_image(since); });
}

std::optional<std::vector<uint32_t>> Hub::framebuffer() {
    return with_engine(slot_lock, slot.engine, std::optional<std::vector<uint32_t>>{},
                       [](EngineHandle& e) { return e.framebuffer(); });
}

bool Hub::panel_input(kwo_engine::PanelInput input) {
    saved.note_input();
    return with_engine(slot_lock, slot.engine, false,
                       [&](EngineHandle& e) { return e.send_panel_input(std::move(input)); });
}

std::optional<std::pair<kwo_engine::SynthState, uint64_t>> Hub::synth_state(uint64_t since) {
    return with_engine(slot_lock, slot.engine, std::optional<std::pair<kwo_engine::SynthState, uint64_t>>{},
                       [&](EngineHandle& e) { return e.synth_state(since); });
}

bool Hub::load_patches(std::vector<kwo_engine::p00::PatchFile> files) {
    saved.note_input();
    return with_engine(slot_lock, slot.engine, false,
                       [&](EngineHandle& e) { return e.load_patches(std::move(files)); });
}

uint64_t Hub::sysex_queued() {
    return with_engine(slot_lock, slot.engine, uint64_t{0}, [](EngineHandle& e) { return e.sysex_queued(); });
}

bool Hub::send_midi_raw(kwo_engine::Bytes message) {
    saved.note_input();
    return with_engine(slot_lock, slot.engine, false,
                       [&](EngineHandle& e) { return e.send_midi_raw(std::move(message)); });
}

void Hub::set_hd_wanted(bool on) {
    // The flag outlives the engine: set_package_and_card reads it for an engine it starts later.
    hd_wanted.store(on);
    std::lock_guard g(slot_lock);
    if (slot.engine) slot.engine->set_hd_enabled(on);
}

std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> Hub::synth_catalog() {
    return with_engine(slot_lock, slot.engine, std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>>{},
                       [](EngineHandle& e) { return e.synth_catalog(); });
}

bool Hub::send_sysex_file(std::vector<kwo_engine::Bytes> messages) {
    saved.note_input();
    return with_engine(slot_lock, slot.engine, false,
                       [&](EngineHandle& e) { return e.send_sysex_file(std::move(messages)); });
}

std::optional<kwo_engine::PatchLoad> Hub::take_patch_load() {
    return with_engine(slot_lock, slot.engine, std::optional<kwo_engine::PatchLoad>{},
                       [](EngineHandle& e) { return e.take_patch_load(); });
}

std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>> Hub::card_patch_names(
    uint64_t since) {
    return with_engine(slot_lock, slot.engine, decltype(card_patch_names(0)){},
                       [&](EngineHandle& e) { return e.card_patch_names(since); });
}

bool Hub::cancel_sysex_file() {
    return with_engine(slot_lock, slot.engine, false, [](EngineHandle& e) { return e.cancel_sysex_file(); });
}

uint64_t Hub::sysex_file_remaining() {
    return with_engine(slot_lock, slot.engine, uint64_t{0},
                       [](EngineHandle& e) { return e.sysex_file_remaining(); });
}

void Hub::set_framebuffer_wanted(bool on) {
    framebuffer_wanted.store(on);
    std::lock_guard g(slot_lock);
    if (slot.engine) slot.engine->set_framebuffer_enabled(on);
}

// ---- the engine ----

bool Hub::exchange_audio(std::optional<AudioPort>& port) {
    // The audio thread must not wait, so a busy lock counts as nothing to do, and the port can be
    // picked up on a later call.
    std::unique_lock g(handoff_lock, std::try_to_lock);
    if (!g.owns_lock()) return false;
    if (!handoff.fresh) return false;
    auto place = std::find_if(handoff.returned.begin(), handoff.returned.end(),
                              [](const std::optional<AudioPort>& p) { return !p.has_value(); });
    if (place == handoff.returned.end()) return false;
    // Swaps only: every port changes places, none is destroyed here, and a
    // caller without a port leaves the free place empty.
    place->swap(port);
    // Example: the caller holds P and Q is fresh. The swap above puts P in the free place and
    // empties `port`; this one gives `port` Q and leaves `fresh` empty.
    port.swap(handoff.fresh);
    return true;
}

// Takes the old engine out under slot_lock, starts the new one with no lock held, then installs it
// under slot_lock, so accessors keep answering during a slow start. A failed start leaves its
// reason in slot.start_error for snapshot.
void Hub::set_package_and_card(const std::filesystem::path& package, CardMode card, bool fresh) {
    if (saved.stopped.load()) return;
    parked.store(false);
    // A "kwo-park" thread still sleeping compares this count with its own number and then leaves
    // the engine alone.
    generation.fetch_add(1);

    std::optional<EngineHandle> old;
    {
        std::lock_guard g(slot_lock);
        slot.package = package;
        slot.card = card;
        slot.start_error.reset();
        old.swap(slot.engine);
    }
    engine_starts.fetch_add(1);
    drop_returned_ports();
    if (old) stop_in_background(std::move(*old));
    old.reset();

    std::optional<std::vector<uint8_t>> pending;
    {
        std::lock_guard g(saved.pending_lock);
        pending.swap(saved.pending);
    }
    {
        // Recorded even when a fresh start discards the bytes.
        std::lock_guard g(saved.applied_lock);
        // offer_restore compares against this to avoid a restart for the same bytes; without
        // pending bytes it becomes empty and matches no offer.
        saved.applied = pending ? std::optional<uint64_t>(state::fingerprint(*pending)) : std::nullopt;
    }

    // The larger of the two wins: a lead of 3,000 in mode 2 (1,024) gives 3,000, a lead of 0 in
    // mode 1 gives 2,048.
    const uint64_t fill = std::max(lead_frames.load(), buffer_frames(buffer_mode.load()));
    const auto settings = config::app_support_dir();
    if (!settings) {
        std::lock_guard g(slot_lock);
        slot.start_error = NO_SETTINGS_FOLDER;
        return;
    }

    auto started = starter_(engine_config(package, card, *settings, fill, fresh ? std::nullopt : std::move(pending)));
    if (!started) {
        std::lock_guard g(slot_lock);
        slot.start_error = kwo::strfmt("could not start the engine thread: %s", started.error().display().c_str());
        return;
    }
    EngineHandle& handle = *started;
    handle.set_framebuffer_enabled(framebuffer_wanted.load());
    handle.set_hd_enabled(hd_wanted.load());
    std::optional<AudioPort> port = handle.take_audio_port();

    std::optional<EngineHandle> previous;
    std::optional<AudioPort> untaken;
    {
        std::unique_lock g(slot_lock);
        // stop sets the flag before it empties the slot. So either the flag shows here, or stop
        // has to wait for slot_lock and then finds the engine installed below.
        if (saved.stopped.load()) {
            // The helpers may be closed by now, in which case the engine is dropped on this
            // thread; under slot_lock that would hold up the accessors.
            g.unlock();
            stop_in_background(std::move(handle));
            return;  // the port goes with this frame
        }
        // Another start may have filled the slot while this one ran without the lock.
        previous.swap(slot.engine);
        slot.engine.emplace(std::move(handle));
        slot.running_card = card;
        saved.input_since_start.store(false);
        {
            // Nested in slot_lock, so that the engine and its port appear together to a thread
            // that takes slot_lock first, as stop does.
            std::lock_guard h(handoff_lock);
            untaken.swap(handoff.fresh);
            handoff.fresh.swap(port);
        }
        untaken.reset();
    }
    if (previous) stop_in_background(std::move(*previous));
}

void Hub::ensure_package_and_card(const std::filesystem::path& package, CardMode card) {
    // Cancels a waiting park even when the engine is kept, which lets a quick reactivation go on
    // with the same engine.
    parked.store(false);
    generation.fetch_add(1);
    {
        std::lock_guard g(slot_lock);
        // The engine test is needed because package and running_card stay set after a park has
        // taken the engine away.
        if (slot.package && same_package(*slot.package, package) && card == slot.running_card && slot.engine)
            return;
    }
    set_package_and_card(package, card, false);
}

void Hub::set_card(CardMode card) {
    std::filesystem::path package;
    {
        std::lock_guard g(slot_lock);
        slot.card = card;
        if (!slot.package || (slot.engine && card == slot.running_card)) return;
        package = *slot.package;
    }
    // A card switch discards any pending restore bytes.
    set_package_and_card(package, card, true);
}

std::optional<std::filesystem::path> Hub::package() {
    std::lock_guard g(slot_lock);
    return slot.package;
}

Snapshot Hub::snapshot() {
    Snapshot s;
    // One lock covers all fields, so they describe the same moment; without an engine, status and
    // stats stay empty.
    std::lock_guard g(slot_lock);
    s.package = slot.package;
    s.error = slot.start_error;
    if (slot.engine) {
        s.status = slot.engine->status();
        s.stats = slot.engine->stats();
    }
    return s;
}

std::optional<EngineFigures> Hub::engine_figures() {
    std::lock_guard g(slot_lock);
    if (!slot.engine) return std::nullopt;
    return EngineFigures{slot.engine->stats(), slot.engine->dsp_gate()};
}

// The delay runs on a helper thread that holds only a weak reference while it sleeps, so a parked
// hub can still be destroyed; the signal is shared and stays valid without the hub.
void Hub::park(const std::shared_ptr<Hub>& hub) {
    if (hub->saved.stopped.load()) return;
    hub->parked.store(true);
    // The number of this park: from 7 the count becomes 8, and a reactivation makes it 9 or more,
    // so the thread no longer finds its 8 and keeps the engine.
    const uint64_t n = hub->generation.fetch_add(1) + 1;
    std::weak_ptr<Hub> weak = hub;
    std::shared_ptr<Signal> signal = hub->helpers.signal();
    const nanoseconds delay = hub->park_delay;
    hub->helpers.spawn("kwo-park", [weak = std::move(weak), signal = std::move(signal), n, delay] {
        if (!signal->sleep(delay)) return;
        std::shared_ptr<Hub> hub = weak.lock();
        if (!hub) return;
        if (hub->generation.load() != n || hub->saved.stopped.load()) return;
        if (hub->saved.dirty.load()) hub->run_refresh(state::Clock::now());

        std::optional<EngineHandle> taken;
        {
            std::lock_guard g(hub->slot_lock);
            // Checked again under slot_lock, because a reactivation can come during the refresh.
            // ensure_package_and_card raises the count before it locks, so it either prevents the
            // removal or finds the slot empty and starts anew.
            if (hub->generation.load() == n) {
                const std::shared_ptr<const std::string> text = hub->saved.current_text();
                auto bytes = state::decode_base64(*text);
                // The last state becomes the next start's restore bytes; text that does not
                // decode, or decodes to nothing, leaves the pending ones alone.
                if (bytes && !bytes->empty()) {
                    std::lock_guard p(hub->saved.pending_lock);
                    hub->saved.pending = std::move(*bytes);
                }
                taken.swap(hub->slot.engine);
            }
        }
        // Dropping the engine stops and joins its worker, here.
        taken.reset();
    });
}

void Hub::stop() {
    // Flag and signal come first, so that new starts are refused and sleepers wake before anything
    // is torn down.
    saved.stopped.store(true);
    helpers.signal()->close();

    // Takes out whatever engine and ports are there; the caller drops them.
    auto take_all = [this](std::optional<EngineHandle>& engine, Handoff& ports) {
        {
            std::lock_guard g(slot_lock);
            // The arguments must come in empty, or their contents would land in the hub. Swapping
            // also keeps destructors out of the locks; they run when the caller's scope ends.
            engine.swap(slot.engine);
        }
        std::lock_guard h(handoff_lock);
        ports.fresh.swap(handoff.fresh);
        for (size_t i = 0; i < ports.returned.size(); ++i) ports.returned[i].swap(handoff.returned[i]);
    };
    {
        std::optional<EngineHandle> engine;
        Handoff ports;
        take_all(engine, ports);
    }
    helpers.close_and_join();
    {
        // An engine that a start under way installed meanwhile.
        std::optional<EngineHandle> engine;
        Handoff ports;
        take_all(engine, ports);
    }
    kwo_engine::state::release_snapshot_base();
}

void Hub::stop_in_background(EngineHandle handle) {
    // std::function needs a copyable body, and a shared pointer is copyable whatever the handle
    // is.
    auto held = std::make_shared<std::optional<EngineHandle>>(std::move(handle));
    // When the thread does not start, the body, and with it the engine, is
    // dropped on this thread.
    helpers.spawn("kwo-stop", [held = std::move(held)] { held->reset(); });
}

void Hub::drop_returned_ports() {
    std::array<std::optional<AudioPort>, 2> taken;
    {
        std::lock_guard g(handoff_lock);
        // The swap leaves the places empty, which is what exchange_audio looks for.
        for (size_t i = 0; i < taken.size(); ++i) taken[i].swap(handoff.returned[i]);
    }
}

// ---- the editor's output mute ----

uint64_t Hub::since_started() const {
    const auto d = std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now() - started).count();
    return d > 0 ? static_cast<uint64_t>(d) : 0;
}

namespace {
// The test subtracts instead of adding, so it cannot wrap itself: UINT64_MAX - 2 plus 5 gives
// UINT64_MAX.
constexpr uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
}  // namespace

// A first hold at 1 s starts the window there and ends it at 1.5 s. A second at 1.4 s moves the
// end to 1.9 s and keeps the start.
void Hub::hold_mute_at(uint64_t now) {
    constexpr uint64_t AT_LEAST = 500'000'000;
    constexpr uint64_t AT_MOST = 30'000'000'000;
    // A new window starts only when none is open; an open one keeps its start,
    // so that holding every frame still ends 30 s after the first hold.
    if (mute_until.load() <= now) {
        mute_since.store(now);
        output_silent.store(false);
    }
    // The cap is applied last and wins: in a window opened at 1 s and still open at 30.8 s, a hold
    // asks for 31.3 s and gets 31 s.
    const uint64_t until = std::min(std::max(mute_until.load(), saturating_add(now, AT_LEAST)),
                                    saturating_add(mute_since.load(), AT_MOST));
    mute_until.store(until);
}

void Hub::renew_mute_at(uint64_t now) {
    // Moves the start, not the end: a window opened at 1 s and renewed at 20 s while open can be
    // held up to 50 s. A closed window stays closed.
    if (mute_until.load() > now) mute_since.store(now);
}

// An end equal to `now` already counts as over, since an open window needs an end later than
// `now`.
void Hub::end_mute_at(uint64_t now) { mute_until.store(now); }

void Hub::hold_mute() { hold_mute_at(since_started()); }
void Hub::renew_mute() { renew_mute_at(since_started()); }
void Hub::end_mute() { end_mute_at(since_started()); }

}  // namespace kwo_plugin::hub
