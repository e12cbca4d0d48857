/*
 * Saves and restores the machine as a delta against its boot snapshot. For a save, request_timed
 * sends the worker a request with a reusable buffer, serve fills it with the full payload, and a
 * separate thread encodes the delta and hands the buffer back. A restore checks the saved header,
 * rebuilds the machine from the same kind of base and applies the engine's options again. Both
 * directions take the base from one process-wide cache.
 */
#include "engine/state.h"

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "engine/cache.h"
#include "engine/qos.h"
#include "engine/worker.h"
#include "machine/delta.h"
#include "machine/machine.h"

namespace kwo_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace state {

namespace {

// The process-wide cache of the boot snapshot's payload: every engine of the
// process shares it behind its mutex.
struct Base {
    std::mutex lock;
    std::optional<CachedBase> content;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive together.
Base& base() {
    static Base b;
    return b;
}

std::chrono::nanoseconds since(Clock::time_point t) { return Clock::now() - t; }

}  // namespace

// Reuses the cached entry only when path, length and modification time all match, so a snapshot
// rewritten in place is normally loaded again. The payload is handed out through a shared pointer:
// replacing or releasing the entry does not free it under a caller still using it.
kwo::Result<std::pair<Payload, uint32_t>> base_with_crc(const fs::path& snapshot) {
    std::error_code ec;
    const uint64_t len = fs::file_size(snapshot, ec);
    if (ec) return std::unexpected(kwo::Error(ec.message()));
    std::optional<fs::file_time_type> modified = fs::last_write_time(snapshot, ec);
    // Without a readable time the field stays empty, and two empty times compare equal; path and
    // length then decide alone.
    if (ec) modified.reset();

    Base& b = base();
    // Held through the load and the checksum, so engines that ask at the same moment load the
    // snapshot once and the later ones find the entry. The price is that they wait for that load.
    std::lock_guard g(b.lock);
    if (b.content && b.content->path == snapshot && b.content->len == len && b.content->modified == modified)
        return std::pair{b.content->payload, b.content->crc};
    auto payload = machine::delta::snapshot_payload(snapshot.string());
    if (!payload) return std::unexpected(kwo::Error(payload.error().display()));
    auto shared = std::make_shared<const std::vector<uint8_t>>(std::move(*payload));
    const uint32_t crc = machine::delta::checksum(*shared);
    b.content = CachedBase{snapshot, len, modified, shared, crc};
    return std::pair{std::move(shared), crc};
}

// Empties the cache. The entry is swapped out under the lock and destroyed after it, so freeing a
// large payload does not hold up other engines; the memory lives on while anyone else shares it.
void release_snapshot_base() {
    std::optional<CachedBase> old;
    Base& b = base();
    {
        std::lock_guard g(b.lock);
        old.swap(b.content);
    }
}

std::optional<CachedBase> cached_base() {
    Base& b = base();
    std::lock_guard g(b.lock);
    return b.content;
}

// Answers the waiting state requests from the worker's side. When it returns early the requests
// stay in the channel for a later call, and the requester's timeout keeps running.
void serve(machine::Machine& m, ServeContext& ctx) {
    // A switch release still queued is not part of the payload: a machine
    // restored from this capture would hold the switch for ever.
    if (m.board.panel.release_queued()) return;
    while (auto request = ctx.requests.try_recv()) {
        const auto begun = Clock::now();
        m.payload_into(request->buffer);
        Captured c{std::move(request->buffer), ctx.hash, ctx.snapshot, since(begun)};
        request->reply.send(std::move(c));  // a requester that has gone drops it
    }
}

// Builds 48 bytes, one three-byte MIDI control change (controller 123, value 0) for each of the 16
// channels: B0 7B 00 up to BF 7B 00.
std::vector<uint8_t> all_notes_off() {
    std::vector<uint8_t> out;
    for (uint8_t ch = 0; ch < 16; ++ch) out.insert(out.end(), {uint8_t(0xB0 + ch), 0x7B, 0x00});
    return out;
}

// Has two ways to fail. A failed boot or failed options come back as an error; a saved state that
// cannot be used comes back as a `Restore` without a machine and with a Failed report, so the
// caller can tell the two apart.
kwo::Result<Restore> restore(worker::BootContext& ctx, std::span<const uint8_t> saved,
                             const std::string& hash, const fs::path& plain, const fs::path& snapshot) {
    std::error_code ec;
    // The delta can only be applied to a boot snapshot, so a missing one is made first by booting.
    if (!fs::exists(snapshot, ec)) {
        auto booted = worker::boot_card(ctx, plain, snapshot);
        if (!booted) return std::unexpected(booted.error());
        if (!*booted) return Restore{nullptr, {}, true};
    }
    auto failed = [](std::string text) {
        return Restore{nullptr, RestoreReport{RestoreReport::Failed, std::move(text)}, false};
    };
    auto header = machine::delta::inspect(saved);
    if (!header) return failed("saved state: " + header.error().display());
    // Package and version are compared before the base is loaded, so a state that cannot fit costs
    // no snapshot read.
    if (header->package != hash) return failed("the saved state is for a different package");
    if (header->snapshot_version != cache::SNAPSHOT_VERSION)
        return failed(kwo::strfmt("the saved state is for emulator snapshot version %u, this build uses %u",
                                  header->snapshot_version, cache::SNAPSHOT_VERSION));
    auto base = base_with_crc(snapshot);
    if (!base) return failed("reading the cached boot snapshot: " + base.error().display());
    auto restored = machine::Machine::from_delta_with_base_crc(*base->first, base->second, saved, hash);
    // Drops this call's share of the base as soon as the machine is built; the cache may still
    // hold its own.
    base->first.reset();
    if (!restored) {
        if (restored.error().kind == machine::DeltaError::Kind::WrongBase)
            return failed("the saved state was made against a different boot snapshot");
        return failed("saved state: " + restored.error().display());
    }
    machine::Machine& m = **restored;
    // The restored state holds the interrupt source and the devices' set-up;
    // only the engine's options are applied again.
    if (auto ok = worker::prepare_options(m, ctx); !ok) return std::unexpected(ok.error());
    // Notes held when the state was saved may never get their note-off from the host, so they are
    // ended through the serial input.
    m.board.sh7750.serial_rx_push(1, all_notes_off());
    return Restore{std::move(*restored), RestoreReport{RestoreReport::Restored, {}}, false};
}

// Prepares the buffer that the first save will take, so that its allocation is done beforehand.
// The reserve leaves room for growth: a payload of 64 MiB gets 64 + 1 + 1 = 66 MiB.
void prime_spare_payload(const machine::Machine& m, Shared& shared) {
    const uint64_t n = m.payload_len();
    std::vector<uint8_t> buffer;
    buffer.reserve(size_t(n + n / 64 + (1u << 20)));
    m.payload_into(buffer);
    std::optional<Bytes> old;
    {
        std::lock_guard g(shared.spare_payload_lock);
        old = std::exchange(shared.spare_payload, std::move(buffer));
    }
}

}  // namespace state

// ---- the host's side of a save

namespace {

using DeltaResult = std::expected<std::pair<Bytes, std::chrono::nanoseconds>, std::string>;

// Runs on its own thread and owns its arguments, so it completes even when the requester has timed
// out. The order at the end matters: buffer back, result sent, `finished` set last.
void delta_body(Sender<DeltaResult> result, Captured captured, std::shared_ptr<Shared> shared,
                std::shared_ptr<std::atomic<bool>> finished) {
    pthread_setname_np(pthread_self(), "kwo-delta");
    qos::set_utility();
    const auto begun = Clock::now();
    DeltaResult out;
    {
        auto base = state::base_with_crc(captured.snapshot);
        if (!base) {
            out = std::unexpected("reading the cached boot snapshot: " + base.error().display());
        } else {
            Bytes delta = machine::delta::encode_delta_with_base_crc(*base->first, base->second,
                                                                     captured.payload, captured.tag);
            out = std::pair{std::move(delta), std::chrono::nanoseconds(0)};
        }
    }
    // Counts the wait for the cache lock and any snapshot load as well as the encoding.
    if (out) out->second = Clock::now() - begun;
    // The buffer goes back for the next capture whether or not anyone waits.
    {
        // Declared before the guard, so it is destroyed after the unlock and a replaced buffer is
        // freed outside the lock.
        std::optional<Bytes> old;
        std::lock_guard g(shared->spare_payload_lock);
        old = std::exchange(shared->spare_payload, std::move(captured.payload));
    }
    result.send(std::move(out));
    // Pairs with the acquire load in request_timed: once the flag is seen, joining waits only for
    // the thread to exit.
    finished->store(true, std::memory_order_release);
}

// Waits on `rx` for at most `timeout`, or without limit when `forever`.
template <class T>
std::expected<T, RecvError> wait(Receiver<T>& rx, std::chrono::nanoseconds timeout, bool forever) {
    return forever ? rx.recv() : rx.recv_timeout(timeout);
}

}  // namespace

// Waits twice: for the worker's capture, then for the delta thread with what is left until the
// deadline. If the second wait runs out, the thread goes on by itself and a later request joins
// it.
std::expected<StateDelta, std::string> StateRequester::request_timed(std::chrono::nanoseconds timeout) const {
    const auto entered = Clock::now();
    // A deadline the clock cannot hold means no limit.
    const bool unlimited = timeout >= Clock::time_point::max() - entered;
    const auto deadline = unlimited ? Clock::time_point::max() : entered + timeout;

    auto reply = make_channel<Captured>();
    Bytes buffer;
    {
        // Takes the spare buffer and leaves the slot empty; a request that finds none sends an
        // empty buffer.
        std::lock_guard g(shared->spare_payload_lock);
        if (shared->spare_payload) buffer = std::move(*shared->spare_payload);
        shared->spare_payload.reset();
    }
    const auto sent = Clock::now();
    Sender<StateRequest> to_worker = requests;
    if (!to_worker.send(StateRequest{std::move(reply.sender), std::move(buffer)}))
        return std::unexpected("the engine has stopped");
    auto captured = wait(reply.receiver, timeout, timeout >= Clock::time_point::max() - sent);
    if (!captured)
        return std::unexpected(captured.error() == RecvError::Timeout ? "the engine did not pause in time"
                                                                      : "the engine stopped");
    const auto wait_time = Clock::now() - sent;

    auto result = make_channel<DeltaResult>();
    // Read now, because `*captured` is moved into the thread below.
    const uint64_t payload_len = captured->payload.size();
    const auto capture_time = captured->capture_time;
    {
        std::lock_guard g(shared->delta_threads_lock);
        DeltaThreads& d = shared->delta_threads;
        // Checked under the lock that guards the list, so no thread is added once `closed` is set.
        if (d.closed) return std::unexpected("the engine stopped");
        std::vector<DeltaThread> running;
        // Joins the threads that have finished and keeps the others, so the list does not grow
        // with each save. Moved-from threads are no longer joinable, which lets the old list be
        // replaced without ending the process.
        for (auto& t : d.threads) {
            if (t.finished && t.finished->load(std::memory_order_acquire)) {
                if (t.thread.joinable()) t.thread.join();
            } else {
                running.push_back(std::move(t));
            }
        }
        d.threads = std::move(running);
        auto finished = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread t(delta_body, std::move(result.sender), std::move(*captured), shared, finished);
            d.threads.push_back(DeltaThread{std::move(t), std::move(finished)});
        } catch (const std::system_error& e) {
            return std::unexpected(std::string("could not start the delta thread: ") + e.what());
        }
    }

    const auto now = Clock::now();
    // With a 500 ms timeout and 120 ms already gone, 380 ms are left; a passed deadline gives
    // zero, not a negative wait.
    const auto left = deadline > now ? deadline - now : Clock::duration::zero();
    auto got = wait(result.receiver, std::chrono::duration_cast<std::chrono::nanoseconds>(left), unlimited);
    // The outer result tells whether an answer came at all, the inner one whether the encoding
    // worked.
    if (!got) return std::unexpected("computing the state delta took too long");
    if (!*got) return std::unexpected(got->error());
    StateDelta out;
    out.delta_len = (*got)->first.size();
    out.delta = std::move((*got)->first);
    out.payload_len = payload_len;
    out.encode_time = capture_time;
    out.wait_time = wait_time;
    out.delta_time = (*got)->second;
    return out;
}

}  // namespace kwo_engine
