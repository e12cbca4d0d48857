/*
 * Builds everything a worker thread and its owner share, starts the thread, and gives the owner a
 * handle to it. Commands travel through two channels, audio frames and timed MIDI through three
 * rings, and results come back through Shared, mostly copied out under one lock per item. The
 * handle owns the thread: destroying or overwriting it raises the stop flag and waits for the body
 * to return, so a body has to poll that flag. A synthetic body that needs no emulated machine
 * exercises the same rings, counters and flags.
 */
#include "engine/engine.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <numbers>
#include <system_error>

#include "engine/worker.h"
#include "kwo/log.h"

namespace kwo_engine {

namespace {

constexpr const char* LOG_TARGET = "kwo_engine::engine";

// "the engine worker failed: " and the exception's text, as the final status.
void worker_failed(Shared& shared, const char* what) {
    // Runs on the worker thread once the body has unwound, so the body can no longer replace this
    // status.
    KWO_ERROR(LOG_TARGET, "the engine worker failed: %s", what);
    shared.set_status(Failed{std::string("the engine worker failed: ") + what});
}

// Takes every waiting panel message and lowers the counters its send raised.
[[gnu::noinline]] void drop_panel_input(Receiver<PanelInput>& panel, Shared& shared) {
    // Mirrors the senders: a MidiRaw was counted as one by send_midi_raw, a SysexFile as its
    // number of messages by send_sysex_file. Other kinds were never counted and are dropped
    // without touching a counter.
    for (;;) {
        auto input = panel.try_recv();
        if (!input.has_value()) return;
        // The parameter is named panel too, but a name before :: is looked up among namespaces and
        // types only, so panel::MidiRaw still reaches the namespace.
        if (std::holds_alternative<panel::MidiRaw>(input.value()))
            shared.pending_midi.fetch_sub(1, std::memory_order_relaxed);
        else if (auto* file = std::get_if<panel::SysexFile>(&input.value()))
            shared.pending_file.fetch_sub(file->messages.size(), std::memory_order_relaxed);
    }
}

}  // namespace

// ---- start and stop ----

kwo::Result<EngineHandle> Engine::start(engine::Config config) {
    return engine::detail::start_with(std::move(config), engine::detail::worker_body());
}

kwo::Result<EngineHandle> engine::detail::start_with(Config config, WorkerBody body) {
    // Shared, the capacity, the card mode and the worker flag are all read from config before the
    // start record moves it away; a new use of config belongs above that move.
    auto shared = std::make_shared<Shared>(config);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const uint64_t capacity = ring_capacity(config);
    // The worker produces output and the audio port consumes it; the input and MIDI rings run the
    // other way. Both audio rings get the same capacity.
    auto output = make_spsc_ring<StereoFrame>(static_cast<size_t>(capacity));
    auto input = make_spsc_ring<StereoFrame>(static_cast<size_t>(capacity));
    auto midi = make_spsc_ring<TimedMidi>(TIMED_MIDI_CAPACITY);
    auto panel = make_channel<PanelInput>();
    auto requests = make_channel<StateRequest>();
    const CardMode card = config.card;
    const bool interactive_worker = config.interactive_worker;

    WorkerStart start{std::move(panel.receiver),
                      std::move(requests.receiver),
                      std::move(config),
                      std::move(input.consumer),
                      std::move(midi.consumer),
                      shared,
                      stop,
                      std::move(output.producer),
                      capacity,
                      interactive_worker};
    // Declared outside the try block because the handle takes the thread over after a successful
    // start.
    std::thread worker;
    try {
        // The closure owns the start record, so the worker's ends of the rings and channels live
        // on its thread. It is mutable because the record is moved on into the body.
        worker = std::thread([start = std::move(start), body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), "kwo-engine");
            // Keeps a reference of its own: the body takes the whole record, and the handlers
            // below still need Shared afterwards. They have to catch everything, since an
            // exception leaving a thread function ends the process.
            auto shared = start.shared;
            try {
                body(std::move(start));
            } catch (const std::exception& e) {
                worker_failed(*shared, e.what());
            } catch (...) {
                worker_failed(*shared, "an unknown exception");
            }
        });
    } catch (const std::system_error& e) {
        // The closure and everything it held are gone with the failed start.
        return std::unexpected(kwo::Error(e.what()));
    }
    // The port gets shared as an lvalue because the handle still needs it; the next statement is
    // its last use and moves it.
    AudioPort port(std::move(output.consumer), std::move(input.producer), std::move(midi.producer), shared);
    return EngineHandle(std::move(panel.sender), std::move(requests.sender), std::move(shared),
                        std::move(stop), std::move(worker), std::move(port), card);
}

EngineHandle::EngineHandle(Sender<PanelInput> panel, Sender<StateRequest> requests,
                           std::shared_ptr<Shared> shared, std::shared_ptr<std::atomic<bool>> stop,
                           std::thread worker, AudioPort port, CardMode card)
    : panel_(std::move(panel)),
      requests_(std::move(requests)),
      started_(std::chrono::steady_clock::now()),
      shared_(std::move(shared)),
      stop_(std::move(stop)),
      worker_(std::move(worker)),
      port_(std::move(port)),
      card_(card) {}

// A moved-from optional stays engaged, so the thread and the port are exchanged for nullopt. The
// moved shared pointers become null, and the old handle's shut_down then finds nothing to stop or
// join.
EngineHandle::EngineHandle(EngineHandle&& o) noexcept
    : panel_(std::move(o.panel_)),
      requests_(std::move(o.requests_)),
      started_(o.started_),
      shared_(std::move(o.shared_)),
      stop_(std::move(o.stop_)),
      worker_(std::exchange(o.worker_, std::nullopt)),
      port_(std::exchange(o.port_, std::nullopt)),
      card_(o.card_) {}

EngineHandle& EngineHandle::operator=(EngineHandle&& o) noexcept {
    if (this != &o) {
        // The old worker has to be joined first: assigning over a joinable std::thread terminates
        // the process. The assignment therefore blocks until the old worker has returned.
        shut_down();
        panel_ = std::move(o.panel_);
        requests_ = std::move(o.requests_);
        started_ = o.started_;
        shared_ = std::move(o.shared_);
        stop_ = std::move(o.stop_);
        worker_ = std::exchange(o.worker_, std::nullopt);
        port_ = std::exchange(o.port_, std::nullopt);
        card_ = o.card_;
    }
    return *this;
}

EngineHandle::~EngineHandle() { shut_down(); }

// Can run on a handle that is already empty, as after a move: each step tests for its object or
// resets something harmlessly. The flag goes up before the join, which would otherwise wait for a
// body that was never told to end.
void EngineHandle::shut_down() {
    if (stop_) stop_->store(true, std::memory_order_release);
    if (worker_) {
        if (worker_->joinable()) worker_->join();
        worker_.reset();
    }
    if (shared_) {
        std::vector<DeltaThread> threads;
        {
            // The list is closed and emptied under the lock but joined after its release, so a
            // delta thread that needs this lock to finish cannot deadlock with the join.
            std::lock_guard g(shared_->delta_threads_lock);
            shared_->delta_threads.closed = true;
            threads.swap(shared_->delta_threads.threads);
        }
        for (auto& t : threads)
            if (t.thread.joinable()) t.thread.join();
    }
    port_.reset();
    panel_ = Sender<PanelInput>();
    requests_ = Sender<StateRequest>();
    stop_.reset();
    shared_.reset();
}

// ---- reads ----

Status EngineHandle::status() const {
    // The return value is built before the guard unlocks, so the caller gets a consistent copy.
    // Like the other reads it dereferences shared_ untested and must not be called on a moved-from
    // handle.
    std::lock_guard g(shared_->status_lock);
    return shared_->status;
}

Stats EngineHandle::stats() const { return shared_->stats.copy(); }

std::optional<std::vector<uint32_t>> EngineHandle::framebuffer() const {
    // While the framebuffer is switched off the caller gets nullopt without taking the lock, even
    // if an older picture is still stored.
    if (!shared_->framebuffer_enabled.load(std::memory_order_relaxed)) return std::nullopt;
    std::lock_guard g(shared_->framebuffer_lock);
    return shared_->framebuffer;
}

std::optional<std::pair<SynthState, uint64_t>> EngineHandle::synth_state(uint64_t since) const {
    std::lock_guard g(shared_->synth_lock);
    const auto& p = shared_->synth;
    // The generation is tested before anything is copied, so polling without news costs only the
    // lock. The generation returned with the state lets a caller ask later for what is newer.
    if (!p || !is_news(p->generation, since)) return std::nullopt;
    return std::pair{*p, p->generation};
}

std::optional<std::shared_ptr<const SynthCatalog>> EngineHandle::synth_catalog() const {
    std::lock_guard g(shared_->catalog_lock);
    return shared_->catalog;
}

std::optional<std::tuple<Bytes, Bytes, uint64_t, uint8_t>> EngineHandle::card_image(uint64_t since) const {
    std::lock_guard g(shared_->card_image_lock);
    const auto& c = shared_->card_image;
    if (!c || !is_news(c->generation, since)) return std::nullopt;
    return std::tuple{c->bytes, c->known, c->generation, c->kind};
}

std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>>
EngineHandle::card_patch_names(uint64_t since) const {
    std::lock_guard g(shared_->patch_names_lock);
    const auto& n = shared_->patch_names;
    if (!n || !is_news(n->generation, since)) return std::nullopt;
    return std::tuple{n->names, n->generation, n->kind};
}

RestoreReport EngineHandle::restore_report() const {
    std::lock_guard g(shared_->restore_report_lock);
    return shared_->restore_report;
}

std::optional<PatchLoad> EngineHandle::take_patch_load() {
    std::lock_guard g(shared_->patch_load_lock);
    // Reading consumes the result: a second call returns nullopt until another load is stored.
    return std::exchange(shared_->patch_load, std::nullopt);
}

std::string EngineHandle::dsp_gate() const {
    std::lock_guard g(shared_->dsp_gate_lock);
    return shared_->dsp_gate;
}

// A message moves from the pending count into the outbox: the worker stores
// the outbox's length before it lowers the pending count (release). Loading
// the pending count first (acquire) therefore sees the outbox holding the
// message whenever it no longer counts it as pending; in the other order a
// waiting message could read as 0.
uint64_t EngineHandle::sysex_queued() const {
    const uint64_t pending = shared_->pending_midi.load(std::memory_order_acquire);
    return pending + shared_->outbox_len.load(std::memory_order_relaxed);
}

uint64_t EngineHandle::panel_wait() const { return shared_->panel_wait.load(std::memory_order_relaxed); }

uint64_t EngineHandle::sysex_file_remaining() const {
    // Counts messages, not bytes, and loads in the same order as sysex_queued. If a file of 10
    // moves to the outbox between the loads, the sum briefly reads 20; the other order could read
    // 0 with all 10 still waiting.
    const uint64_t pending = shared_->pending_file.load(std::memory_order_acquire);
    return pending + shared_->outbox_file.load(std::memory_order_relaxed);
}

// ---- writes and sends ----

void EngineHandle::set_framebuffer_enabled(bool on) {
    shared_->framebuffer_enabled.store(on, std::memory_order_relaxed);
}

void EngineHandle::set_hd_enabled(bool on) { shared_->hd_enabled.store(on, std::memory_order_relaxed); }

bool EngineHandle::send_panel_input(PanelInput input) { return panel_.send(std::move(input)); }

bool EngineHandle::send_midi_raw(Bytes message) {
    // Counted before the send, because the worker may take the message at once and its decrement
    // would otherwise come first and pass below zero. A refused send takes the count back.
    shared_->pending_midi.fetch_add(1, std::memory_order_relaxed);
    if (panel_.send(panel::MidiRaw{std::move(message)})) return true;
    shared_->pending_midi.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

bool EngineHandle::send_sysex_file(std::vector<Bytes> messages) {
    // Taken before the vector is moved, since the undo after a refused send needs the same number.
    const uint64_t count = messages.size();
    shared_->pending_file.fetch_add(count, std::memory_order_relaxed);
    if (panel_.send(panel::SysexFile{std::move(messages)})) return true;
    shared_->pending_file.fetch_sub(count, std::memory_order_relaxed);
    return false;
}

bool EngineHandle::cancel_sysex_file() { return panel_.send(panel::CancelSysexFile{}); }

bool EngineHandle::load_patches(std::vector<p00::PatchFile> files) {
    return panel_.send(panel::LoadPatches{std::move(files)});
}

StateRequester EngineHandle::state_requester() const { return {requests_, shared_}; }

// Nothing refills port_, so only the first call gets the port. One never taken is destroyed by
// shut_down.
std::optional<AudioPort> EngineHandle::take_audio_port() { return std::exchange(port_, std::nullopt); }

// ---- the worker ----

engine::WorkerBody engine::detail::worker_body() {
    return [](WorkerStart start) { worker::run(std::move(start)); };
}

// The tally may be null, which skips the counting only. Otherwise it has to outlive the thread,
// which writes to it until it is joined.
void engine::detail::synthetic_worker(WorkerStart start, SyntheticTally* tally) {
    const auto begun = std::chrono::steady_clock::now();
    Shared& shared = *start.shared;
    constexpr size_t CHUNK = 256;
    StereoFrame chunk[CHUNK];
    TimedMidi midi[64];
    uint64_t produced = 0;     // frames made, the left value of the next one
    uint64_t input_taken = 0;  // input frames taken, the expected left value of the next one
    uint64_t last_midi_time = 0;
    bool running = false;
    const double step = 2.0 * std::numbers::pi * 441.0 / static_cast<double>(ENGINE_RATE);
    const size_t capacity = start.output.capacity();

    while (!start.stop->load(std::memory_order_acquire)) {
        const uint64_t setting = shared.fill_setting.load(std::memory_order_relaxed);
        shared.target_fill.store(setting, std::memory_order_relaxed);
        // Limited to what the ring can hold: with a setting of 5000 and a capacity of 4096 the
        // goal is 4096. An unreachable goal would keep the worker from ever reporting ready.
        const uint64_t goal = std::min<uint64_t>(setting, capacity);

        // The reader can only drain the ring meanwhile, so the real fill may be lower than this
        // count; the next pass makes up the difference. From empty, a goal of 600 is filled in
        // chunks of 256, 256 and 88.
        uint64_t fill = capacity - start.output.free_space();
        while (fill < goal) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, goal - fill));
            for (size_t i = 0; i < n; ++i) {
                const uint64_t k = produced + i;
                // The remainder keeps the sine's argument small however long the worker runs. It
                // is seamless where 100 frames make one period, as 441 Hz does at 44100 frames a
                // second.
                chunk[i] = {static_cast<float>(k),
                            static_cast<float>(0.5 * std::sin(step * static_cast<double>(k % 100)))};
            }
            const size_t pushed = start.output.push_bulk(std::span<const StereoFrame>(chunk, n));
            // Advances by the frames the ring accepted, so refused ones are made again with the
            // same numbers and the left channel has no gap.
            produced += pushed;
            fill += pushed;
            shared.stats.frames_produced.fetch_add(pushed, std::memory_order_relaxed);
            if (pushed < n) break;
        }
        // Happens once, at the first full goal; a later drained ring does not undo it. A goal of 0
        // is met in the first pass.
        if (!running && fill >= goal) {
            shared.ready.store(true, std::memory_order_release);
            shared.set_status(Running{false, std::chrono::steady_clock::now() - begun});
            running = true;
        }

        for (size_t got; (got = start.input.pop_bulk(std::span<StereoFrame>(chunk, CHUNK))) > 0;) {
            if (tally) {
                uint64_t wrong = 0;
                for (size_t i = 0; i < got; ++i)
                    if (chunk[i].left != static_cast<float>(input_taken + i)) ++wrong;
                tally->input_out_of_order.fetch_add(wrong, std::memory_order_relaxed);
                tally->input_frames.fetch_add(got, std::memory_order_relaxed);
            }
            input_taken += got;
        }
        for (size_t got; (got = start.midi.pop_bulk(std::span<TimedMidi>(midi, 64))) > 0;) {
            uint64_t wrong = 0;
            for (size_t i = 0; i < got; ++i) {
                // Compared with the message just before, not the latest time seen: 10, 5, 7 counts
                // one. Equal times are in order.
                if (midi[i].time < last_midi_time) ++wrong;
                last_midi_time = midi[i].time;
            }
            if (tally) {
                tally->midi_out_of_order.fetch_add(wrong, std::memory_order_relaxed);
                tally->midi_messages.fetch_add(got, std::memory_order_relaxed);
            }
        }
        // Panel input and state requests are taken and dropped, lowering what the sends counted.
        drop_panel_input(start.panel, shared);
        while (start.requests.try_recv()) {
        }
        // Raised at the end of a pass, so a rise means one has finished, though it may have begun
        // before the observer's last send.
        if (tally) tally->passes.fetch_add(1, std::memory_order_relaxed);
        // Paces the polling, and delays the notice of a stop by about this long.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace kwo_engine
