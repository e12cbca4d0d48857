/*
 * Compiles regions into host functions, either directly through build or on a pool of threads.
 * submit hands a region to one worker's own channel; the worker builds it in its own module and
 * puts the answer on a channel that the workers share, so with several workers answers can arrive
 * out of submission order and seq tells them apart. Restart messages take their turn in the same
 * queues. A failed build is an ordinary answer and leaves its thread running.
 */
#include "jit/worker.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>
#include <system_error>

#include <pthread.h>

#include "jit/ir.h"
#include "kwo/strfmt.h"

namespace sh4_jit::worker {

namespace {

std::uint64_t nanos_since(std::chrono::steady_clock::time_point start) {
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    // A negative count would become a huge number in the unsigned result, so it is clamped to 0.
    return n.count() < 0 ? 0 : static_cast<std::uint64_t>(n.count());
}

// One matching step in one unit is enough to have the whole region dumped. The variable is read
// again for each build.
bool dump_requested(const region::Region& region) {
    const std::optional<std::uint32_t> at = disasm_address(std::getenv("SH4_JIT_DISASM"));
    if (!at) return false;
    for (const region::Unit& u : region.units)
        for (const discover::StepInfo& s : u.steps)
            if (s.address == *at) return true;
    return false;
}

// One worker thread: its own module, messages from `in` until the channel
// closes or the pool stops, answers on `out`.
void serve(Channel<Msg>& in, Channel<Done>& out, const std::atomic<bool>& stop, StartHook start) {
    if (start) start();
    std::optional<std::pair<codegen::Module, codegen::StepFunc>> module;
    const auto renew = [&] {
        module.reset();  // the old module's functions go with it
        if (kwo::Result<std::pair<codegen::Module, codegen::StepFunc>> made = codegen::new_module())
            module = std::move(*made);
    };
    renew();
    std::uint64_t count = 0;
    for (;;) {
        std::optional<Msg> msg = in.recv();
        // Receiving still yields queued messages after a close, so the flag is what makes a
        // stopping worker drop its backlog. A build under way is finished first.
        if (!msg || stop.load(std::memory_order_acquire)) return;
        if (!msg->region) {
            renew();
            continue;
        }
        // The region moves into the answer before the build, so it goes back even when the build
        // fails. The result starts as an error that stands if renew got no module.
        Done done{std::move(*msg->region), kwo::fail("%s", NO_MODULE), msg->seq};
        if (module) {
            // The count runs on across restarts and failed builds, so a worker doesn't use a name
            // twice.
            ++count;
            const std::string name = kwo::strfmt("sh4_async_%llu", static_cast<unsigned long long>(count));
            try {
                done.result = build(module->first, module->second, name, done.region, false, 0, msg->profile,
                                    msg->block_timing);
            } catch (const ir::Panic&) {
                done.result = kwo::fail("%s", ir::PANICKED);
            }
        }
        if (!out.send(done)) return;
    }
}

// The thread's top level: whatever escapes the body ends the thread
// normally, after one line, and closes its channel so that later sends
// fail instead of queueing for nobody. Builds already queued are answered
// with the reason, so that none stays pending for good.
void run(std::size_t index, std::shared_ptr<Channel<Msg>> in, std::shared_ptr<Channel<Done>> out,
         std::shared_ptr<std::atomic<bool>> stop, StartHook start) {
    // Named here as well as by the spawner, so that the start hook already
    // runs under the worker's own name.
    pthread_setname_np(pthread_self(), kwo::strfmt("sh4-jit-compile-%zu", index).substr(0, 15).c_str());
    std::string reason;
    try {
        serve(*in, *out, *stop, start);
        in->close();
        return;
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (const ir::Panic& p) {
        reason = p.message;
    } catch (...) {
        reason = "unknown exception";
    }
    std::fprintf(stderr, "jit: compile worker %zu stopped: %s\n", index, reason.c_str());
    in->close();
    // The channel is closed by now and takes nothing more, so one pass until it is empty misses no
    // message.
    while (std::optional<Msg> m = in->try_recv()) {
        if (!m->region) continue;
        Done done{std::move(*m->region), kwo::fail("compile worker %zu stopped: %s", index, reason.c_str()), m->seq};
        out->send(done);
    }
}

}  // namespace

kwo::Result<Worker> Worker::spawn(std::size_t n, StartHook start) {
    Worker w;
    w.done_rx = std::make_shared<Channel<Done>>();
    w.stop = std::make_shared<std::atomic<bool>>(false);
    for (std::size_t i = 0; i < n; ++i) {
        auto in = std::make_shared<Channel<Msg>>();
        std::string name = kwo::strfmt("sh4-jit-compile-%zu", i);
        try {
            // The thread holds its own references to the channels and the flag, not to w, so the
            // Worker can be moved while it runs.
            w.threads.emplace_back(run, i, in, w.done_rx, w.stop, start);
        } catch (const std::system_error& e) {
            return kwo::fail("%s", e.what());  // w's destructor joins the others
        }
        // Linux takes at most 15 bytes.
        pthread_setname_np(w.threads.back().native_handle(), name.substr(0, 15).c_str());
        w.senders.push_back(std::move(in));
        w.names.push_back(std::move(name));
    }
    w.active = n;
    return w;
}

Worker::~Worker() {
    // Moving a Worker leaves its stop pointer null, so only the final owner joins the threads.
    if (stop) shut_down();
}

void Worker::shut_down() {
    stop->store(true, std::memory_order_release);
    for (const std::shared_ptr<Channel<Msg>>& s : senders) s->close();
    senders.clear();
    for (std::thread& t : threads) t.join();
    threads.clear();
}

bool Worker::submit(Msg msg) {
    if (senders.empty() || active == 0) return false;
    for (std::size_t tries = 0; tries < active; ++tries) {
        // With active 2 and next 5, worker 1 is tried first, then worker 0. A refused send leaves
        // msg intact for the next try.
        const std::size_t target = next % active;
        ++next;
        if (senders[target]->send(msg)) return true;
    }
    return false;
}

// Inactive workers get the message too, since set_active can bring them back into use.
void Worker::restart() {
    for (const std::shared_ptr<Channel<Msg>>& s : senders) {
        Msg m;
        s->send(m);
    }
}

void Worker::set_active(std::size_t n) {
    if (threads.empty()) return;
    // submit takes a remainder by active and indexes senders with it, so the value stays between 1
    // and the number of threads: of 3 threads, 0 gives 1 and 5 gives 3.
    active = n == 0 ? 1 : std::min(n, threads.size());
}

std::optional<std::uint32_t> disasm_address(const char* text) {
    if (!text) return std::nullopt;
    std::string_view s(text);
    if (s.starts_with("0x")) s.remove_prefix(2);
    if (s.starts_with("+")) s.remove_prefix(1);
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    // The wide v lets 100000000 parse and then fail the range check. "+0x10" is refused: without
    // its plus, parsing stops at the x.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > 0xFFFFFFFFu) return std::nullopt;
    return std::uint32_t(v);
}

kwo::Result<Built> build(codegen::Module& module, codegen::StepFunc, const std::string& name,
                         const region::Region& region, bool count_leaves, std::uint64_t region_hot, bool profile,
                         bool block_timing) {
    const auto start = std::chrono::steady_clock::now();
    if (kwo::Status s = module->declare(name); !s) return std::unexpected(s.error());
    const unsigned slack = block_timing ? 0 : 2;

    codegen::Compiled first;
    {
        ir::Function dry(*module, false);
        first = codegen::emit_region(dry, region, count_leaves, region_hot, slack, nullptr, 0, 0);
    }
    Built built;
    // The second emission gets the address of these counters, so they are sized from the first one
    // and must not be resized later. Moving the vector keeps its buffer.
    if (profile) built.exit_counts.assign(first.exit_kinds.size(), 0);

    const bool dump = dump_requested(region);
    ir::Function f(*module, dump);
    const std::uint64_t cached = first.touch.read | first.touch.wrote;
    const codegen::Compiled second =
        codegen::emit_region(f, region, count_leaves, region_hot, slack,
                             profile ? built.exit_counts.data() : nullptr, cached, first.touch.wrote);
    // The masks and the counter array came from the first emission, so code from a differing
    // second one would not match them. It is refused before it is defined.
    if (second.touch != first.touch || second.exit_kinds != first.exit_kinds)
        return kwo::fail("register accesses differ between emissions: %s and %s", first.touch.debug().c_str(),
                         second.touch.debug().c_str());
    if (dump) std::fprintf(stderr, "jit disasm: IR\n%s\n", f.text().c_str());
    kwo::Result<std::uint64_t> code = module->define(f);
    if (!code) return std::unexpected(code.error());
    if (dump) {
        const std::string listing = f.listing();
        std::fprintf(stderr, "jit disasm: host code\n%s\n", listing.empty() ? "(none)" : listing.c_str());
    }
    built.exit_kinds = std::move(first.exit_kinds);
    built.code = reinterpret_cast<Code>(*code);
    built.compile_nanos = nanos_since(start);
    return built;
}

}  // namespace sh4_jit::worker
