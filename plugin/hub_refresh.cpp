// The Hub's saved-state operations: the refresh, the restore of a project's
// state, and the threads "kwo-state" and "kwo-flush".
#include <exception>
#include <variant>

#include "engine/qos.h"
#include "engine/usage.h"
#include "kwo/log.h"
#include "kwo/strfmt.h"
#include "plugin/hub.h"
#include "plugin/perf.h"
#include "plugin/state_codec.h"

namespace kwo_plugin::hub {

namespace {

constexpr const char* TARGET = "kwo_plugin::hub";
constexpr std::chrono::milliseconds TICK{500};
constexpr std::chrono::nanoseconds REFRESH_TIMEOUT =
    std::chrono::seconds(1) + std::chrono::nanoseconds(500'000'000);
// The engine statistics are sampled every 4th tick, every 2 s.
constexpr uint64_t SAMPLE_EVERY = 4;

uint64_t usage_step(const std::optional<kwo_engine::usage::ProcessUsage>& before,
                    const std::optional<kwo_engine::usage::ProcessUsage>& after,
                    uint64_t kwo_engine::usage::ProcessUsage::*field) {
    if (!after) return 0;
    if (!before) return (*after).*field;
    return (*after).*field > (*before).*field ? (*after).*field - (*before).*field : 0;
}

perf::UsageDelta usage_delta(const std::optional<kwo_engine::usage::ProcessUsage>& before,
                             const std::optional<kwo_engine::usage::ProcessUsage>& after) {
    using kwo_engine::usage::ProcessUsage;
    return {usage_step(before, after, &ProcessUsage::minor_faults),
            usage_step(before, after, &ProcessUsage::major_faults),
            usage_step(before, after, &ProcessUsage::peak_rss_bytes)};
}

// Runs a helper thread's body; what escapes it is logged, never thrown on.
template <class F>
void guarded(const char* name, F&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        KWO_ERROR(TARGET, "the %s thread failed: %s", name, e.what());
    } catch (...) {
        KWO_ERROR(TARGET, "the %s thread failed", name);
    }
}

// "kwo-state": every 500 ms drops the ports the audio thread gave back,
// refreshes a dirty state once the instrument is quiet, and every 4th tick
// samples the engine's statistics. A parked hub only counts its ticks.
void refresher(const std::weak_ptr<Hub>& weak, const std::shared_ptr<Signal>& signal) {
    perf::EngineSampler sampler;
    uint64_t ticks = 0;
    while (signal->sleep(TICK)) {
        std::shared_ptr<Hub> hub = weak.lock();
        if (!hub || hub->saved.stopped.load()) return;
        hub->drop_returned_ports();
        const state::Instant now = state::Clock::now();
        if (hub->parked.load()) {
            ++ticks;
            sampler.forget();
            continue;
        }
        if (hub->saved.dirty.load() && state::should_refresh(now, hub->saved.quiet())) hub->run_refresh(now);
        if (++ticks % SAMPLE_EVERY == 0) sampler.sample(*hub);
    }
}

}  // namespace

void Hub::start_refresher(const std::shared_ptr<Hub>& hub) {
    if (hub->saved.stopped.load()) return;
    if (hub->saved.refresher_started.exchange(true)) return;
    // The first refresh comes as soon as an engine runs and all is quiet.
    hub->saved.mark_dirty();
    hub->helpers.spawn("kwo-state", [weak = std::weak_ptr<Hub>(hub), signal = hub->helpers.signal()] {
        kwo_engine::qos::set_utility();
        guarded("kwo-state", [&] { refresher(weak, signal); });
    });
}

Refresh Hub::run_refresh(state::Instant now) {
    std::lock_guard one_at_a_time(saved.refresh_lock);
    saved.dirty.store(false);
    const auto usage_before = kwo_engine::usage::process_usage();
    const auto t0 = std::chrono::steady_clock::now();

    std::optional<kwo_engine::StateRequester> requester;
    {
        std::lock_guard g(slot_lock);
        if (slot.engine && std::holds_alternative<kwo_engine::Running>(slot.engine->status())) {
            // A project state the engine could not use stays the project's
            // until the user plays or edits: the fresh machine would replace it.
            const bool keep_project_state =
                !saved.input_since_start.load() &&
                slot.engine->restore_report().kind == kwo_engine::RestoreReport::Failed;
            if (!keep_project_state) requester = slot.engine->state_requester();
        }
    }
    if (!requester) {
        saved.mark_dirty();
        return Refresh::Skipped;
    }

    auto got = requester->request_timed(REFRESH_TIMEOUT);
    requester.reset();
    const auto wall = std::chrono::steady_clock::now() - t0;
    const perf::UsageDelta usage = usage_delta(usage_before, kwo_engine::usage::process_usage());

    if (got)
        saved.store(got->delta);
    else
        KWO_WARN(TARGET, "no fresh state (%s); the last one is kept", got.error().c_str());
    {
        std::lock_guard g(saved.last_refresh_lock);
        saved.last_refresh = now;
    }
    if (!got) saved.mark_dirty();
    perf::note_line(perf::refresh_line(perf::wall_seconds(), got ? &*got : nullptr,
                                       std::chrono::duration_cast<std::chrono::nanoseconds>(wall), usage));
    return got ? Refresh::Ok : Refresh::Failed;
}

void Hub::save_soon(const std::shared_ptr<Hub>& hub) {
    if (!hub->saved.dirty.load() || hub->saved.stopped.load()) return;
    hub->helpers.spawn("kwo-flush", [weak = std::weak_ptr<Hub>(hub)] {
        kwo_engine::qos::set_utility();
        guarded("kwo-flush", [&] {
            std::shared_ptr<Hub> h = weak.lock();
            if (h && h->saved.dirty.load() && !h->saved.stopped.load()) h->run_refresh(state::Clock::now());
        });
    });
}

void Hub::offer_restore(std::vector<uint8_t> bytes, std::optional<std::filesystem::path> package) {
    // An empty state is no state: it leaves the pending bytes alone.
    if (bytes.empty()) return;
    saved.store(bytes);
    {
        std::lock_guard g(saved.pending_lock);
        saved.pending = bytes;
    }
    {
        std::lock_guard g(slot_lock);
        if (!slot.engine) return;  // the next start takes the bytes
    }
    {
        std::lock_guard g(saved.applied_lock);
        if (saved.applied == state::fingerprint(bytes)) return;  // the running engine started from them
    }
    if (!package) package = this->package();
    if (!package) return;
    CardMode card;
    {
        std::lock_guard g(slot_lock);
        card = slot.card;
    }
    set_package_and_card(*package, card, false);
}

std::optional<std::string> Hub::restore_note() {
    std::lock_guard g(slot_lock);
    if (!slot.engine || !std::holds_alternative<kwo_engine::Running>(slot.engine->status()))
        return std::nullopt;
    const kwo_engine::RestoreReport report = slot.engine->restore_report();
    if (report.kind != kwo_engine::RestoreReport::Failed) return std::nullopt;
    return kwo::strfmt("Saved state not used: %s. Started fresh.", report.message.c_str());
}

}  // namespace kwo_plugin::hub
