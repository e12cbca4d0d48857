// g++ 12 takes a panel message moved out of the channel's queue for
// uninitialised (a false -Wmaybe-uninitialized inside the queue's template,
// which the warning's location puts before any pragma further down).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "engine/worker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>
#include <thread>

#include "engine/cache.h"
#include "engine/catalog.h"
#include "engine/compiler.h"
#include "engine/machine_view.h"
#include "engine/param_table.h"
#include "engine/qos.h"
#include "engine/setup.h"
#include "engine/state.h"
#include "engine/synth_dt1.h"
#include "engine/warm.h"
#include "machine/device_time.h"
#include "kwo/log.h"
#include "qforma-pkg/package.h"

namespace kwo_engine::worker {

namespace fs = std::filesystem;

namespace {

// What a boot or card-switch step produced is not heard, and what the OS sent
// on MIDI meanwhile is nobody's answer.
void discard_output(machine::Machine& m) {
    m.board.dsp.capture_pairs.clear();
    m.board.sh7750.sci_tx_log.clear();
}

void run_discarding(machine::Machine& m, uint64_t target) {
    m.run_cycles(target);
    discard_output(m);
}

float percent(uint64_t done, uint64_t total, double ceiling) {
    const double p = double(done) / double(std::max<uint64_t>(total, 1)) * 100.0;
    return float(std::min(p, ceiling));
}

machine::Model machine_model(qforma_pkg::Model m) {
    return m == qforma_pkg::Model::QFormaNq ? machine::Model::Nq : machine::Model::Base;
}

const char* card_name(CardMode card) { return card.value == CardMode::MD2 ? "MD-2" : "MD-1"; }

// The machine of a loadable snapshot, or none (the caller boots instead).
MachinePtr try_load(const fs::path& path) {
    auto loaded = machine::Machine::load_state(path.string());
    if (!loaded) {
        KWO_INFO("kwo_engine::worker", "snapshot %s not loaded: %s", path.c_str(),
                 loaded.error().display().c_str());
        return nullptr;
    }
    return std::move(*loaded);
}

}  // namespace

// ---- start-up

kwo::Status prepare_options(machine::Machine& m, BootContext& ctx) {
    const engine::Config& c = ctx.config;
    m.idle_skip = c.idle_skip;
    m.loop_profile = false;
    if (c.jit) {
        if (!ctx.door.present(m))
            if (auto ok = ctx.door.enable(m); !ok)
                return kwo::fail("enabling the JIT: %s", ok.error().display().c_str());
        if (auto ok = ctx.door.set_async(m, c.jit_async); !ok)
            return kwo::fail("the JIT compile thread: %s", ok.error().display().c_str());
        ctx.door.set_block_timing(m, c.block_timing);
    }
    m.board.audio_enabled = true;
    if (auto ok = m.board.dsp.set_engine(c.dsp_portable); !ok) return ok;
    m.board.dsp.capture_pairs_limit = UINT64_MAX;
    return {};
}

kwo::Status prepare(machine::Machine& m, BootContext& ctx) {
    m.board.trace_io = false;
    if (auto ok = prepare_options(m, ctx); !ok) return ok;
    m.board.irl_sources.clear();
    machine::IrlSource source{};
    source.level = IRL_LEVEL;
    source.period = ctx.config.irl_period;
    m.board.irl_sources.push_back(source);
    m.board.sh7750.dmac.end_delay = ctx.config.irl_period;
    m.board.sh7750.dmac.enabled = true;
    m.board.new_epoch();
    return {};
}

Booted boot(BootContext& ctx, const fs::path& snapshot) {
    const engine::Config& c = ctx.config;
    std::error_code ec;
    auto members =
        fs::is_directory(c.package, ec) ? qforma_pkg::load_dir(c.package) : qforma_pkg::load_zip(c.package);
    if (!members) return kwo::fail_with(members.error().to_error(), "loading %s", c.package.c_str());
    auto package = qforma_pkg::from_parts(members->first, members->second);
    if (!package) return kwo::fail_with(package.error().to_error(), "loading %s", c.package.c_str());
    members = {};

    auto nand = setup::nand_image(*package);
    if (!nand) return std::unexpected(nand.error());
    const machine::Model model = machine_model(package->model);
    std::optional<std::vector<uint8_t>> disk;
    if (model == machine::Model::Nq) disk = std::move(nand->raw);
    nand = {};
    std::optional<size_t> disk_size;
    if (disk) disk_size = disk->size();
    if (auto ok = machine::Board::check_images(package->flash.size(), model, disk_size); !ok)
        return kwo::fail_with(ok.error(), "loading %s", c.package.c_str());
    auto m = std::make_unique<machine::Machine>(std::move(package->flash), model, std::move(disk));
    package = {};

    // prepare turns the board's report of first device accesses off.
    if (auto ok = prepare(*m, ctx); !ok) return std::unexpected(ok.error());
    ctx.door.set_block_timing(*m, false);

    const uint64_t target = c.boot_cycles;
    while (m->cycles < target) {
        if (ctx.stopping()) return MachinePtr{};
        run_discarding(*m, std::min(m->cycles + BOOT_STEP, target));
        ctx.shared.set_status(Booting{percent(m->cycles, target, 100.0)});
    }

    if (auto ok = cache::write_snapshot(*m, snapshot); !ok) return std::unexpected(ok.error());
    ctx.door.set_block_timing(*m, c.block_timing && c.jit);
    return m;
}

Booted boot_card(BootContext& ctx, const fs::path& plain, const fs::path& card_path) {
    const engine::Config& c = ctx.config;
    if (c.card.value == CardMode::NONE) return boot(ctx, card_path);

    MachinePtr m;
    std::error_code ec;
    if (fs::is_regular_file(plain, ec)) {
        ctx.shared.set_status(Loading{});
        m = try_load(plain);
    }
    if (!m) {
        auto booted = boot(ctx, plain);
        if (!booted || !*booted) return booted;
        m = std::move(*booted);
    }
    if (auto ok = prepare(*m, ctx); !ok) return std::unexpected(ok.error());
    ctx.door.set_block_timing(*m, false);
    if (m->board.model != machine::Model::Nq)
        return kwo::fail("MD-1 and MD-2 cards are only built into Q-Forma NQ OS packages");

    // The card key, then the card's box on the touch screen.
    m->tap_switch(machine::panel::Switch(0));
    run_discarding(*m, m->cycles + CARD_KEY_RUN);
    if (ctx.stopping()) return MachinePtr{};
    const double x = c.card.value == CardMode::MD2 ? 263.0 : 160.0;
    m->board.panel.set_touch(m->cycles, true, x, CARD_TOUCH_Y);
    run_discarding(*m, m->cycles + CARD_TOUCH_RUN);
    m->board.panel.set_touch(m->cycles, false, x, CARD_TOUCH_Y);

    // The card OS comes up; MD-2 may end the wait early once its page is up
    // and steady: ready word 2, the panel link busy, the screen still.
    const bool md2 = c.card.value == CardMode::MD2;
    const uint64_t wait = md2 ? MD2_WAIT : MD1_WAIT;
    const uint64_t start = m->cycles;
    uint64_t last_sent = m->board.sh7750.scif_tx_log.size();
    uint64_t last_writes = m->board.video.writes;
    int settled = 0;
    while (m->cycles - start < wait) {
        if (ctx.stopping()) return MachinePtr{};
        const uint64_t elapsed = m->cycles - start;
        run_discarding(*m, start + std::min(elapsed + BOOT_STEP, wait));
        const uint64_t now_elapsed = m->cycles - start;
        ctx.shared.set_status(Booting{percent(now_elapsed, wait, 99.0)});
        if (md2 && now_elapsed > MD2_SETTLE_AFTER) {
            const uint64_t sent = m->board.sh7750.scif_tx_log.size();
            const uint64_t writes = m->board.video.writes;
            const uint64_t growth = sent > last_sent ? sent - last_sent : 0;
            const bool ready = m->board.ram_value(MD2_READY_ADDRESS, 4) == std::optional<uint32_t>(2);
            settled = ready && growth >= MD2_SETTLE_GROWTH && writes == last_writes ? settled + 1 : 0;
            last_sent = sent;
            last_writes = writes;
            if (settled >= MD2_SETTLED_CHECKS) break;
        }
    }

    if (os_signature_matches(MachineView(*m)))
        return kwo::fail(
            "%s did not start: the Q-Forma OS is still running after the card switch "
            "(the Ruze Rovodorur tap may have missed)",
            card_name(c.card));
    if (auto ok = cache::write_snapshot(*m, card_path); !ok) return std::unexpected(ok.error());
    ctx.door.set_block_timing(*m, c.block_timing && c.jit);
    return m;
}

// ---- the play loop's parts

uint64_t cycle_of(uint64_t base, uint64_t time) {
    uint64_t product;
    if (__builtin_mul_overflow(time, CPU_HZ, &product)) product = UINT64_MAX;
    const uint64_t offset = product / ENGINE_RATE;
    uint64_t cycle;
    if (__builtin_add_overflow(base, offset, &cycle)) cycle = UINT64_MAX;
    return cycle;
}

void schedule_insert(Schedule& schedule, const Scheduled& s) {
    auto at = std::upper_bound(schedule.begin(), schedule.end(), s.cycle,
                               [](uint64_t cycle, const Scheduled& e) { return cycle < e.cycle; });
    schedule.insert(at, s);
}

void take_midi(SpscConsumer<TimedMidi>& midi, Schedule& schedule, uint64_t base, CardSync& sync,
               Shared& shared) {
    while (auto entry = midi.pop()) {
        const uint8_t status = entry->bytes[0];
        if (status >= 0xC0 && status <= 0xCF && !sync.card) {
            sync.outbox.clear_sysex_except(sync.setup_sent);
            sync.publish_outbox(shared);
        }
        schedule_insert(schedule, Scheduled{*entry, cycle_of(base, entry->time)});
    }
}

namespace {

void deliver_due(machine::Machine& m, Schedule& schedule) {
    while (!schedule.empty() && schedule.front().cycle <= m.cycles) {
        const TimedMidi& t = schedule.front().midi;
        m.board.sh7750.serial_rx_push(1, std::span<const uint8_t>(t.bytes, t.len));
        schedule.pop_front();
    }
}

}  // namespace

void run_chunk(machine::Machine& m, uint64_t target, Schedule& schedule, bool hold) {
    if (m.cycles < target) {
        if (hold) {
            while (m.cycles < target) m.run_cycles(target);
            return;
        }
        while (m.cycles < target) {
            deliver_due(m, schedule);
            // Every message still queued lies ahead of the machine.
            m.run_cycles(schedule.empty() ? target : std::min(schedule.front().cycle, target));
        }
    }
    if (!hold) deliver_due(m, schedule);
}

FillAdapter::FillAdapter(uint64_t fill, uint64_t fill_limit, uint64_t missing_now, Instant now)
    : cap(std::max(fill, fill_limit)),
      setting(std::min(fill, cap)),
      target(setting),
      last_missing(missing_now),
      last_raise(now),
      last_miss(now) {}

uint64_t FillAdapter::step(uint64_t fill_setting, uint64_t missing_frames, bool ready, Instant now) {
    const uint64_t wanted = std::min(fill_setting, cap);
    if (wanted != setting) {
        target = wanted > setting ? std::max(target, wanted) : wanted;
        setting = wanted;
    }
    if (missing_frames > last_missing) last_miss = now;
    const uint64_t fresh = ready && missing_frames > last_missing ? missing_frames - last_missing : 0;
    last_missing = missing_frames;
    pending_misses += fresh;
    if (pending_misses > 0) {
        if (now - last_raise >= RAISE_SPACING) {
            const uint64_t blocks = (pending_misses + RAISE_BLOCK - 1) / RAISE_BLOCK;
            target = std::min(target + blocks * RAISE_BLOCK, cap);
            last_raise = last_miss = now;
            pending_misses = 0;
        }
    } else if (target > setting && now - last_miss >= LOWER_AFTER) {
        target = std::max(target > LOWER_STEP ? target - LOWER_STEP : 0, setting);
        last_miss = now;
    }
    return target;
}

std::optional<Instant> RestPlan::timed_until(Instant now) const {
    if (period.count() == 0 || !due) return std::nullopt;
    const Instant until = *due + AFTER;
    if (until <= now) return std::nullopt;
    return until;
}

void RestPlan::after_pop_rest(Instant now, uint64_t taken, bool below) {
    if (!below) {
        // No block came while the rest lasted.
        due.reset();
        return;
    }
    block = taken;
    if (last_block && now - *last_block > LONGEST_BLOCK) {
        // After a pause the blocks may come otherwise.
        period = std::chrono::nanoseconds(0);
    } else if (last_pop) {
        // The blocks since the last pop that ended a rest: the timed rests'
        // ones and this one.
        const std::chrono::nanoseconds measured = (now - *last_pop) / int64_t(timed_blocks + 1);
        const bool near = period.count() != 0 && 16 * (measured - period).count() < period.count() &&
                          16 * (period - measured).count() < period.count();
        period = near ? (3 * period + measured) / 4 : measured;
    }
    last_pop = now;
    last_block = now;
    timed_blocks = 0;
    if (period.count() != 0) due = now + period - SHORTEN;
}

void RestPlan::after_timed_rest(Instant now, uint64_t taken, bool below) {
    if (!below) {
        // Still before the block (the rest ended early): keep waiting for it;
        // past it, the block is late.
        if (due && now < *due + AFTER) return;
        due.reset();
        return;
    }
    // More than a block taken: the blocks come faster than timed.
    if (block != 0 && 2 * taken > 3 * block) {
        due.reset();
        period = std::chrono::nanoseconds(0);
        last_pop.reset();
        return;
    }
    ++timed_blocks;
    last_block = now;
    if (due) *due += period - SHORTEN;
}

void convert_display(const machine::Machine& m, const Display& d, std::vector<uint32_t>& out) {
    const auto& video = m.board.video;
    // The palette converted once, then one lookup a pixel; past the end of
    // video memory every pixel is index 0.
    std::array<uint32_t, 256> colours;
    for (unsigned i = 0; i < 256; ++i)
        colours[i] = uint32_t(machine::video::widen(video.palette[3 * i])) << 16 |
                     uint32_t(machine::video::widen(video.palette[3 * i + 1])) << 8 |
                     machine::video::widen(video.palette[3 * i + 2]);
    out.resize(d.width * d.height, 0);
    const uint64_t size = video.vram.size();
    for (uint64_t y = 0; y < d.height; ++y) {
        const uint64_t row = d.vram_offset + y * d.stride;
        uint32_t* line = out.data() + y * d.width;
        const uint64_t inside = row >= size ? 0 : std::min<uint64_t>(d.width, size - row);
        const uint8_t* src = video.vram.data() + (inside ? row : 0);
        for (uint64_t x = 0; x < inside; ++x) line[x] = colours[src[x]];
        std::fill(line + inside, line + d.width, colours[0]);
    }
}

void publish_display(const machine::Machine& m, Shared& shared, const Display& d, SynthSync& synth,
                     std::optional<Instant>& last_publish, Instant now) {
    if (!shared.framebuffer_enabled.load(std::memory_order_relaxed)) return;
    if (last_publish && now - *last_publish < std::chrono::milliseconds(16)) return;
    last_publish = now;
    const bool read = synth.publish_synth(m, shared);
    if (read && shared.hd_enabled.load(std::memory_order_relaxed)) return;
    std::lock_guard g(shared.framebuffer_lock);
    convert_display(m, d, shared.framebuffer);
}

PatchLoad load_patches(machine::Machine& m, const std::vector<p00::PatchFile>& files, CardSync& sync,
                       SynthSync& synth, Shared& shared) {
    const MachineView view(m);
    if (!user_slot_names(view)) {
        const bool running = m.board.model == machine::Model::Nq &&
                             m.board.area2_ram.size() >= AREA2_MIN_BYTES && os_signature_matches(view);
        return PatchLoad{running ? PatchLoad::UnknownLayout : PatchLoad::NotRunning, 0};
    }
    uint64_t written = 0;
    uint16_t lowest = UINT16_MAX;
    for (const auto& f : files) {
        lowest = std::min(lowest, f.slot);
        if (f.slot >= USER_SLOTS || f.data.size() != USER_PATCH_BYTES) continue;
        const uint64_t at = USER_PATCHES_OFFSET + uint64_t(f.slot) * USER_PATCH_BYTES;
        if (at + USER_PATCH_BYTES > m.board.area2_ram.size()) continue;
        std::copy(f.data.begin(), f.data.end(), m.board.area2_ram.data() + at);
        ++written;
    }
    if (files.empty()) return PatchLoad{PatchLoad::Loaded, 0};
    sync.midi_raw(m, midi_select_patch(std::min<uint16_t>(lowest, USER_SLOTS - 1)));
    synth.refresh_catalog(m, shared);
    return PatchLoad{PatchLoad::Loaded, written};
}

// ---- the worker

namespace {

[[gnu::noinline]] std::optional<PanelInput> next_panel(Receiver<PanelInput>& panel) {
    auto got = panel.try_recv();
    if (!got) return std::nullopt;
    return std::move(*got);
}

struct Loop {
    machine::Machine& m;
    const engine::Config& config;
    Shared& shared;
    engine::WorkerStart& io;
    SynthSync& synth;
    CardSync& sync;
    compiler::Door& door;
    state::ServeContext serving;
    warm::Learner* learner;

    Display display = Display::of(config);
    Schedule schedule;
    uint64_t base;
    uint64_t frames_per_chunk = config.chunk_cycles * ENGINE_RATE / CPU_HZ;
    FillAdapter fill;
    bool ready = false;
    std::optional<Instant> full_since;
    RestPlan rest;
    std::optional<Instant> last_stats;
    std::optional<Instant> last_publish;
    bool threads_limited = false;
    uint64_t input_batch = 0;  // the most input frames taken at once
    // Frames the host had taken from the output ring when its input last came.
    std::optional<uint64_t> input_at;
    // Frames the DSP may run on an empty input queue to raise the ring to a
    // higher goal (the goal of the last pass, from which a raise counts).
    uint64_t lead_credit = 0;
    uint64_t last_goal = 0;
    SetupSchedule setup;
    std::vector<StereoFrame> out;
    StereoFrame in[256];

    Loop(machine::Machine& machine, engine::WorkerStart& start, SynthSync& s, CardSync& c, compiler::Door& d,
         const std::string& hash, const fs::path& snapshot, warm::Learner* l)
        : m(machine),
          config(start.config),
          shared(*start.shared),
          io(start),
          synth(s),
          sync(c),
          door(d),
          serving{hash, snapshot, start.requests},
          learner(l),
          base(machine.cycles),
          fill(start.config.fill, start.config.fill_limit,
               start.shared->stats.missing_frames.load(std::memory_order_relaxed), Clock::now()),
          setup(SetupSchedule::at_start(machine)) {}

    bool stopping() const { return io.stop->load(std::memory_order_acquire); }

    // The host's frames into the DSP's input queue. While the host takes
    // frames from a ring above its goal (after the preroll, after the fill
    // was lowered) the worker does not refill what it takes, so the input it
    // hands over meanwhile would only lengthen the input's delay: then the
    // queue is cut to a chunk and 256 frames beyond the largest batch the
    // host has handed over at once. Otherwise every frame stays, since the
    // host hands each over with a frame it takes: a block arrives whole and
    // is taken a frame per output frame over the chunks after it, and an
    // input resampler's block can come a block of the output's ahead.
    void take_input() {
        uint64_t taken = 0;
        for (size_t got; (got = io.input.pop_bulk(std::span<StereoFrame>(in, std::size(in)))) > 0;
             taken += got)
            for (size_t i = 0; i < got; ++i)
                m.board.dsp.push_ext_audio(uint64_t(uint32_t(to_sample(in[i].left))) |
                                           uint64_t(uint32_t(to_sample(in[i].right))) << 32);
        input_batch = std::max(input_batch, taken);
        if (ring_fill() > last_goal + frames_per_chunk)
            m.board.dsp.trim_ext_audio(frames_per_chunk + 256 + input_batch);
        if (taken > 0) input_at = host_taken();
    }

    // Frames the host has taken from the output ring.
    uint64_t host_taken() {
        return shared.stats.frames_produced.load(std::memory_order_relaxed) - ring_fill();
    }

    // Once the host's input is on, each DSP frame takes the oldest frame the
    // host handed over. The host hands its input over with its pulls, so
    // the DSP may run only as many frames as are queued: a chunk that ran
    // further (a chunk reaches up to 36 frames past what the host took, and
    // at another rate the output resampler takes its block before the input
    // resampler delivers the matching one) would take silence where the
    // host's next frames belong. The frames the DSP may run next, or none
    // when they are not limited: before the engine is ready, while the
    // input is off, and once the host has taken more than two of its
    // largest batches and a chunk without handing any input over (no input
    // comes then: a mono bus, no buffers). Frames that raise the ring to a
    // higher goal come on top: the host has handed nothing over for them,
    // and the input's delay grows by as many frames of silence.
    std::optional<uint64_t> input_frames_allowed(uint64_t goal) {
        if (!ready || !m.board.dsp.ext_audio_on || !m.board.audio_enabled) return std::nullopt;
        if (!input_at || host_taken() - *input_at > 2 * input_batch + frames_per_chunk) return std::nullopt;
        const uint64_t fill = ring_fill();
        return m.board.dsp.ext_audio.size() + std::min(lead_credit, goal > fill ? goal - fill : 0);
    }

    // A raised goal, once the input is on, may be reached on silence.
    void note_goal(uint64_t goal) {
        if (ready && m.board.dsp.ext_audio_on && goal > last_goal) lead_credit += goal - last_goal;
        last_goal = goal;
    }

    // While the DSP waits for the host's next input: until the host takes
    // frames (it hands its input over with them) or for this long, since
    // an input resampler delivers its blocks between the output's.
    static constexpr auto INPUT_WAIT = std::chrono::milliseconds(1);

    static int32_t to_sample(float v) {
        if (std::isnan(v)) return 0;
        const double c = std::clamp(double(v), -1.0, 1.0);
        return int32_t(c * 2147483520.0);
    }

    void panel_input() {
        while (auto got = next_panel(io.panel)) std::visit([this](auto& p) { act(p); }, *got);
    }

    void act(panel::Analog& a) {
        const std::vector<uint8_t> report = m.board.panel.set_analog(a.index, a.value);
        if (!report.empty()) m.board.sh7750.serial_rx_push(2, report);
    }
    void act(panel::Touch& t) { m.board.panel.set_touch(m.cycles, t.pressed != 0, double(t.x), double(t.y)); }
    void act(panel::SetSwitch& s) {
        if (s.code < SWITCH_CODES) m.set_switch(machine::panel::Switch(s.code), s.on != 0);
    }
    void act(panel::TapSwitch& s) {
        if (s.code < SWITCH_CODES) m.tap_switch(machine::panel::Switch(s.code));
    }
    void act(panel::TurnDial& d) { m.turn_dial(d.steps); }
    void act(panel::SetKnob& k) { m.set_knob(k.index, k.value); }
    void act(panel::MidiRaw& r) {
        sync.midi_raw(m, std::move(r.message));
        // The outbox's length first, then the pending count (release): see
        // EngineHandle::sysex_queued.
        sync.publish_outbox(shared);
        shared.pending_midi.fetch_sub(1, std::memory_order_release);
    }
    void act(panel::SysexFile& f) {
        const uint64_t count = f.messages.size();
        sync.names_after_file = true;
        sync.outbox.push_file(std::move(f.messages));
        sync.publish_outbox(shared);
        shared.pending_file.fetch_sub(count, std::memory_order_release);
    }
    void act(panel::CancelSysexFile&) {
        sync.outbox.clear_file();
        sync.publish_outbox(shared);
    }
    void act(panel::LoadPatches& l) {
        const PatchLoad outcome = load_patches(m, l.files, sync, synth, shared);
        std::lock_guard g(shared.patch_load_lock);
        shared.patch_load = outcome;
    }

    void output_audio() {
        auto& pairs = m.board.dsp.capture_pairs;
        out.resize(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i)
            out[i] = {std::clamp(float(double(pairs[i].first) * 0x1p-31), -1.0f, 1.0f),
                      std::clamp(float(double(pairs[i].second) * 0x1p-31), -1.0f, 1.0f)};
        pairs.clear();
        const size_t pushed = io.output.push_bulk(std::span<const StereoFrame>(out));
        if (pushed < out.size())
            shared.stats.output_overflow.fetch_add(out.size() - pushed, std::memory_order_relaxed);
        shared.stats.frames_produced.fetch_add(pushed, std::memory_order_relaxed);
    }

    void statistics(Instant now) {
        shared.stats.cycles.store(m.cycles, std::memory_order_relaxed);
        shared.stats.slow_cycles.store(m.cycles, std::memory_order_relaxed);
        if (auto c = door.counters(m)) {
            shared.stats.jit_block_steps.store(c->block_steps, std::memory_order_relaxed);
            shared.stats.jit_interp_steps.store(c->interp_steps, std::memory_order_relaxed);
            shared.stats.jit_compiled.store(c->installed, std::memory_order_relaxed);
        }
        if (last_stats && now - *last_stats < std::chrono::milliseconds(250)) return;
        const machine::dsp::DspCost cost = m.board.dsp.cost();
        if (cost.native_stats) {
            const auto& s = *cost.native_stats;
            shared.stats.dsp_interp.store(s[0], std::memory_order_relaxed);
            shared.stats.dsp_native.store(s[1], std::memory_order_relaxed);
            shared.stats.dsp_compiles.store(s[2], std::memory_order_relaxed);
            shared.stats.dsp_failed.store(s[4], std::memory_order_relaxed);
        }
        if (cost.gate_report) {
            std::lock_guard g(shared.dsp_gate_lock);
            if (shared.dsp_gate != *cost.gate_report) shared.dsp_gate = *cost.gate_report;
        }
        last_stats = now;
    }

    uint64_t ring_fill() { return io.output.capacity() - io.output.free_space(); }

    // Runs chunks until the ring reaches `goal`, or for CHUNK_LOOP_CYCLES at
    // most, so that a host that takes the frames as fast as they come (or a
    // machine that cannot keep up) does not keep the pass's panel input, fill
    // adaptation and set-up schedule waiting.
    void chunk_loop(uint64_t goal) {
        const uint64_t entered = m.cycles;
        for (;;) {
            if (stopping() || m.cycles - entered >= CHUNK_LOOP_CYCLES) return;
            take_input();
            take_midi(io.midi, schedule, base, sync, shared);
            uint64_t target = m.cycles + config.chunk_cycles;
            const std::optional<uint64_t> allowed = input_frames_allowed(goal);
            const uint64_t queued = m.board.dsp.ext_audio.size(), frames_before = m.board.dsp.frames;
            if (allowed) {
                // Frame k of the DSP falls due at frame_due(k): running to
                // the allowed frame's cycle runs exactly that many.
                if (*allowed > 0) target = std::min(target, machine::frame_due(frames_before + *allowed));
                if (*allowed == 0 || target <= m.cycles) {
                    io.output.wait_below(ring_fill(), INPUT_WAIT);
                    return;
                }
            }
            const Instant begun = Clock::now();
            run_chunk(m, target, schedule, !ready);
            if (allowed) {
                const uint64_t ran = m.board.dsp.frames - frames_before;
                if (ran > queued) lead_credit -= std::min(lead_credit, ran - queued);
            }
            if (ready && !threads_limited && door.present(m) && door.pending(m) == 0) {
                door.set_compile_threads(m, 1);
                threads_limited = true;
            }
            if (learner && ready) learner->step(m, door, Clock::now());
            const Instant now = Clock::now();
            shared.stats.busy_ns.fetch_add(uint64_t(std::chrono::nanoseconds(now - begun).count()),
                                           std::memory_order_relaxed);
            state::serve(m, serving);
            sync.pump(m, shared);
            output_audio();
            statistics(now);
            publish_display(m, shared, display, synth, last_publish, now);
            full_since.reset();
            if (ring_fill() >= goal) return;
        }
    }

    // At a full ring the worker rests until the host has taken the ring
    // below the goal, or for this long at most, so that panel input, state
    // requests, the display and the traffic of a host that stopped taking
    // audio are still seen.
    static constexpr auto REST_LIMIT = std::chrono::milliseconds(20);
    static constexpr auto DISPLAY_REST = std::chrono::milliseconds(16);

    void full_ring_step(uint64_t goal) {
        if (!ready) shared.ready.store(true, std::memory_order_release);
        lead_credit = 0;
        const Instant now = Clock::now();
        if (!full_since) full_since = now;
        // A switch release still queued runs too: a save waits for it.
        if (now - *full_since >= std::chrono::milliseconds(250) &&
            (sync.traffic_pending(m.cycles) || m.board.panel.release_queued())) {
            take_input();
            const uint64_t c0 = m.cycles;
            run_chunk(m, c0 + config.chunk_cycles, schedule, false);
            m.board.dsp.capture_pairs.clear();
            base += m.cycles - c0;
            state::serve(m, serving);
            sync.pump(m, shared);
            shared.stats.cycles.store(m.cycles, std::memory_order_relaxed);
            publish_display(m, shared, display, synth, last_publish, Clock::now());
        } else {
            publish_display(m, shared, display, synth, last_publish, now);
            const bool showing = shared.framebuffer_enabled.load(std::memory_order_relaxed);
            const std::chrono::nanoseconds limit = showing ? DISPLAY_REST : REST_LIMIT;
            const uint64_t before = ring_fill();
            if (const std::optional<Instant> until = rest.timed_until(now); until && goal >= 2) {
                // The host wakes the worker only once the ring is half empty.
                const bool below = io.output.wait_below(goal, std::min(limit, *until - now), goal / 2);
                rest.after_timed_rest(Clock::now(), before - ring_fill(), below);
            } else {
                const bool below = io.output.wait_below(goal, limit);
                rest.after_pop_rest(Clock::now(), before - ring_fill(), below);
            }
        }
        ready = true;
    }

    void play() {
        if (sync.card) sync.start_card_mode(m);
        while (!stopping()) {
            setup.step(m, sync, shared);
            const bool hd = shared.hd_enabled.load(std::memory_order_relaxed);
            if (hd != synth.hd) {
                synth.hd = hd;
                last_publish.reset();
            }
            take_input();
            take_midi(io.midi, schedule, base, sync, shared);
            panel_input();
            if (sync.catalog_refresh_at && m.cycles >= *sync.catalog_refresh_at) {
                sync.catalog_refresh_at.reset();
                synth.refresh_catalog(m, shared);
            }
            sync.pump(m, shared);
            state::serve(m, serving);
            const uint64_t target =
                fill.step(shared.fill_setting.load(std::memory_order_relaxed),
                          shared.stats.missing_frames.load(std::memory_order_relaxed), ready, Clock::now());
            shared.target_fill.store(target, std::memory_order_relaxed);
            const uint64_t goal = ready ? target : std::max(target, config.preroll_frames);
            note_goal(goal);
            if (ring_fill() >= goal) {
                full_ring_step(goal);
            } else {
                chunk_loop(goal);
                publish_display(m, shared, display, synth, last_publish, Clock::now());
            }
        }
    }
};

void fail(Shared& shared, const kwo::Error& e) { shared.set_status(Failed{e.display()}); }

}  // namespace

void run(engine::WorkerStart start) {
    if (start.interactive_worker) qos::set_user_interactive();
    const Instant begun = Clock::now();
    const engine::Config& config = start.config;
    Shared& shared = *start.shared;
    BootContext ctx{config, shared, *start.stop};

    auto hash = cache::hash_file(config.package);
    if (!hash) return fail(shared, hash.error());
    std::error_code ec;
    fs::create_directories(config.cache_dir, ec);
    if (ec)
        return fail(
            shared,
            kwo::fail_with(kwo::Error(ec.message()), "creating %s", config.cache_dir.c_str()).error());
    const fs::path plain = cache::snapshot_path_for(config.cache_dir, *hash, CardMode{});
    const fs::path snapshot = cache::snapshot_path_for(config.cache_dir, *hash, config.card);

    MachinePtr m;
    bool from_snapshot = false;
    RestoreReport report;
    if (config.saved_state) {
        auto restored = state::restore(ctx, *config.saved_state, *hash, plain, snapshot);
        if (!restored) return fail(shared, restored.error());
        if (restored->stopped) return;
        report = std::move(restored->report);
        m = std::move(restored->machine);
        from_snapshot = m != nullptr;
    }
    if (!m) {
        if (fs::is_regular_file(snapshot, ec)) {
            shared.set_status(Loading{});
            m = try_load(snapshot);
            from_snapshot = m != nullptr;
        }
        if (!m) {
            auto booted = boot_card(ctx, plain, snapshot);
            if (!booted) return fail(shared, booted.error());
            if (!*booted) return;
            m = std::move(*booted);
        }
        if (auto ok = prepare(*m, ctx); !ok) return fail(shared, ok.error());
    }
    if (ctx.stopping()) return;

    // The compiler's warm-up and the learner, only without a card.
    std::optional<warm::Learner> learner;
    if (config.card.value == CardMode::NONE) {
        warm::warm_up(*m, ctx.door, config.hot_after, config.warm, config.cache_dir, *hash, ctx.stop);
        if (ctx.stopping()) return;
        if (config.warm) {
            const auto counts = ctx.door.counters(*m);
            learner.emplace(warm::learned_path(config.cache_dir, *hash), Clock::now(),
                            counts ? counts->installed : 0);
        }
    }

    SynthSync synth;
    synth.refresh_catalog(*m, shared);
    {
        std::lock_guard g(shared.framebuffer_lock);
        convert_display(*m, Display::of(config), shared.framebuffer);
    }
    synth.hd = shared.hd_enabled.load(std::memory_order_relaxed);
    synth.publish_synth(*m, shared);
    CardSync sync(config.card);
    state::prime_spare_payload(*m, shared);
    {
        std::lock_guard g(shared.restore_report_lock);
        shared.restore_report = std::move(report);
    }
    shared.set_status(
        Running{from_snapshot, std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begun)});

    Loop loop(*m, start, synth, sync, ctx.door, *hash, snapshot, learner ? &*learner : nullptr);
    loop.play();
    if (learner) learner->finish(*m, ctx.door);
}

}  // namespace kwo_engine::worker
