/*
 * Runs the audio chip through one interface, with a portable or a native engine in the slot, and
 * moves samples between it and the device's rings. For a frame, frame_program runs the chip and
 * returns its outputs, frame_inputs writes inputs, syncs and counts the frame, and frame_outputs
 * or frame_outputs_dropped then records the result. Engines are exchanged by exporting a state
 * image from one and importing it into the other. FrameClock turns measured ticks into
 * nanoseconds.
 */
#include "machine/dsp.h"

#include "kwo/fatal.h"

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace machine {

using namespace dsp;

namespace {

// Keeps the low 16 bits of the position, with the previous state from bit 32 and the next from bit
// 40, where frame_outputs_dropped looks for them. Position 5 with 1 going to 0 gives 0x100000005.
uint64_t pack_edge(uint32_t position, uint8_t previous, uint8_t next) {
    return uint64_t(position & 0xFFFF) | uint64_t(previous) << 32 | uint64_t(next) << 40;
}

}  // namespace

// ---- engine slot

Chip Chip::power_on(bool portable) {
    // If the native engine is not built in, the non-portable path returns an empty slot, whose
    // reads give 0 and whose export_image is fatal.
    Chip c;
    if (portable) {
#ifdef KWO_MACHINE_PORTABLE_ZOA
        c.portable = zoa_dsp::zoa::Zoa::create();
        c.portable->external_clock = true;
#else
        kwo::fatal("the portable ZOA engine is not part of this build");
#endif
        return c;
    }
#ifdef KWO_MACHINE_NATIVE_ZOA
    // Compiles run on the chip's own thread: frames meanwhile run core by
    // core, and a kernel is taken up at a later frame start.
    auto z = zoa_native::NativeZoa::create(19, 1, 1);
    if (!z) kwo::fatal("ERAM 2^19 is a supported size");
    c.native = std::make_unique<zoa_native::NativeZoa>(std::move(*z));
    c.native->set_external_clock(true);
#endif
    return c;
}

// Imports into a freshly powered-on engine, then sets the external clock again so that it holds
// whatever the import did to it. A refused image or an engine not built in comes back as a failure
// instead of ending the program.
kwo::Result<Chip> Chip::from_image(bool portable, std::span<const uint8_t> image) {
    Chip c;
    if (portable) {
#ifdef KWO_MACHINE_PORTABLE_ZOA
        c = power_on(true);
        if (auto r = c.portable->import_image(image); !r)
            return kwo::fail("the portable ZOA engine refused the state image: %s",
                             r.error().display().c_str());
        c.portable->external_clock = true;
        return c;
#else
        return kwo::fail("the portable ZOA engine is not part of this build");
#endif
    }
#ifdef KWO_MACHINE_NATIVE_ZOA
    c = power_on(false);
    if (auto r = c.native->import_image(image); !r)
        return kwo::fail("the native ZOA engine refused the state image: %s", r.error().debug().c_str());
    c.native->set_external_clock(true);
    return c;
#else
    return kwo::fail("the native ZOA engine is not part of this build");
#endif
}

#ifdef KWO_MACHINE_PORTABLE_ZOA
Chip Chip::from_portable(std::unique_ptr<zoa_dsp::zoa::Zoa> record) {
    Chip c;
    c.portable = std::move(record);
    return c;
}

// Copies the state of whichever engine is in use into a new portable record and leaves the slot as
// it is. An empty slot is fatal in export_image.
std::unique_ptr<zoa_dsp::zoa::Zoa> Chip::canonical() const {
    auto record = zoa_dsp::zoa::Zoa::create();
    auto image = export_image();
    if (auto r = record->import_image(image); !r)
        kwo::fatalf("chip state image of this layout: %s", r.error().display().c_str());
    return record;
}
#endif

bool Chip::is_portable() const {
#ifdef KWO_MACHINE_PORTABLE_ZOA
    return portable != nullptr;
#else
    return false;
#endif
}

// Each operation goes to whichever engine the slot holds.
#ifdef KWO_MACHINE_PORTABLE_ZOA
#define KWO_PORTABLE(...) \
    if (portable) return __VA_ARGS__
#else
// With the engine not built in, the macro expands to nothing, so a call falls through to the next
// engine or to the default at the end of the method.
#define KWO_PORTABLE(...)
#endif
#ifdef KWO_MACHINE_NATIVE_ZOA
#define KWO_NATIVE(...) \
    if (native) return __VA_ARGS__
#else
#define KWO_NATIVE(...)
#endif

void Chip::run_program() {
    KWO_PORTABLE(portable->run_program());
    KWO_NATIVE(native->run_program(FRAME_CLOCKS));
}

void Chip::sync() {
    KWO_PORTABLE(portable->sync());
    KWO_NATIVE(native->sync());
}

int32_t Chip::read_gram(unsigned slot) const {
    KWO_PORTABLE(portable->read_gram(uint8_t(slot)));
    KWO_NATIVE(native->read_gram(uint8_t(slot)));
    return 0;
}

void Chip::write_gram(int32_t value, unsigned slot) {
    KWO_PORTABLE(portable->write_gram(value, uint8_t(slot)));
    KWO_NATIVE(native->write_gram(value, uint8_t(slot)));
}

void Chip::read_gram_run(unsigned first, unsigned step, unsigned n, int32_t* out) const {
#ifdef KWO_MACHINE_NATIVE_ZOA
    if (native) return native->read_gram_run(uint8_t(first), uint8_t(step), n, out);
#endif
    for (unsigned i = 0; i < n; ++i) out[i] = read_gram(uint8_t(first + step * i));
}

void Chip::write_gram_run(const int32_t* values, unsigned first, unsigned step, unsigned n) {
#ifdef KWO_MACHINE_NATIVE_ZOA
    if (native) return native->write_gram_run(values, uint8_t(first), uint8_t(step), n);
#endif
    for (unsigned i = 0; i < n; ++i) write_gram(values[i], uint8_t(first + step * i));
}

void Chip::host_write(uint32_t address, uint8_t byte) {
    KWO_PORTABLE(portable->host_write(address, byte));
    KWO_NATIVE(native->host_write(address, byte));
}

uint8_t Chip::host_read(uint32_t address) const {
    KWO_PORTABLE(portable->host_read(address));
    KWO_NATIVE(native->host_read(address));
    return 0;
}

void Chip::set_external_clock(bool on) {
    // The assignment yields a bool, which a void function cannot return, hence the cast.
    KWO_PORTABLE(void(portable->external_clock = on));
    KWO_NATIVE(native->set_external_clock(on));
}

std::vector<uint64_t> Chip::drain_dint_edges() {
    std::vector<uint64_t> packed;
#ifdef KWO_MACHINE_PORTABLE_ZOA
    if (portable) {
        // The record's log, taken and emptied.
        for (auto e : portable->drain_dint_edges())
            packed.push_back(pack_edge(e.clock, e.prev_state, e.new_state));
        return packed;
    }
#endif
#ifdef KWO_MACHINE_NATIVE_ZOA
    if (native)
        for (auto [position, previous, next] : native->drain_dint_edges())
            packed.push_back(pack_edge(position, previous, next));
#endif
    return packed;
}

std::vector<uint8_t> Chip::export_image() const {
    KWO_PORTABLE(portable->export_image());
    KWO_NATIVE(native->export_image());
    kwo::fatal("the DSP device has no engine to export");
}

std::optional<std::array<uint64_t, 5>> Chip::native_stats() const {
    KWO_NATIVE(std::optional<std::array<uint64_t, 5>>(native->statistics()));
    return std::nullopt;
}

std::optional<std::string> Chip::gate_report() const {
    KWO_NATIVE(std::optional<std::string>(native->gate_report()));
    return std::nullopt;
}

#undef KWO_PORTABLE
#undef KWO_NATIVE

// ---- device

kwo::Status Dsp::set_engine(bool portable) {
    if (chip.is_portable() == portable) return {};
    // The current chip is replaced only after the new engine has accepted the image, so a failed
    // switch leaves the old engine and its state in place.
    auto next = Chip::from_image(portable, chip.export_image());
    if (!next)
        return kwo::fail_with(next.error(), "switching the DSP to the %s engine",
                              portable ? "portable" : "native");
    chip = std::move(*next);
    return {};
}

kwo::Status Dsp::after_load() {
    if (auto r = set_engine(false); !r) return r;
    // set_engine returns at once when the slot is not portable, so the clock setting has to be
    // made here for that case.
    chip.set_external_clock(true);
    return {};
}

DspCost Dsp::cost() const { return DspCost{chip.native_stats(), chip.gate_report(), dsp_time, frames}; }

uint64_t FrameClock::ticks() {
#if defined(__x86_64__)
    return __rdtsc();
#else
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
#endif
}

// Gathers ticks until a rate is known and returns zero meanwhile; the first conversion then covers
// the whole backlog. While runs_ is 0 a pass just sets the origin, and a later one, at least
// CLOCK_FRAMES frames on, divides elapsed nanoseconds by elapsed ticks. At 0.5 ns per tick, 1000
// pending ticks give 500 ns.
std::chrono::nanoseconds FrameClock::add(uint64_t run_ticks, uint64_t frames) {
    pending_ += run_ticks;
    if (runs_ >= next_rate_) {
        const auto now = std::chrono::steady_clock::now();
        const uint64_t t = ticks();
        // Without the second test, equal tick readings would divide by zero and a reading behind
        // the origin would wrap.
        if (runs_ != 0 && t > origin_ticks_)
            ns_per_tick_ =
                double(std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin_).count()) /
                double(t - origin_ticks_);
        origin_ = now;
        origin_ticks_ = t;
        next_rate_ = runs_ + CLOCK_FRAMES;
    }
    runs_ += frames;
    if (ns_per_tick_ == 0.0) return {};
    const auto ns = std::chrono::nanoseconds(int64_t(double(pending_) * ns_per_tick_));
    pending_ = 0;
    return ns;
}

FrameOutput Dsp::frame_program() {
    chip.run_program();
    // The sixteen output slots in one run (reads change nothing, so their
    // order does not matter): 144 ... 158 are outputs 8-15, 160 ... 174
    // outputs 0-7.
    std::array<int32_t, 16> slots{};
    chip.read_gram_run(144, 2, 16, slots.data());
    FrameOutput out{};
    for (unsigned i = 0; i < 8; ++i) {
        // Moves the sample up to the top 24 bits of the word, the reverse of the shift in
        // frame_inputs: 1 becomes 0x100. Shifting as unsigned keeps negative samples well defined.
        out[i] = int32_t(uint32_t(slots[8 + i]) << 8);
        out[8 + i] = int32_t(uint32_t(slots[i]) << 8);
    }
    return out;
}

void Dsp::frame_inputs() {
    std::array<int32_t, 8> words{};
    // With fewer than eight words the whole frame gets zeros and the ring keeps what it holds:
    // five words stay queued and count as one underrun.
    if (input.size() < 8) {
        underruns += 1;
    } else {
        for (int32_t& word : words) {
            word = input.front() >> 8;
            input.pop_front();
        }
    }
    chip.write_gram_run(words.data(), 32, 2, 8);
    if (ext_audio_on) {
        uint64_t frame = 0;
        if (!ext_audio.empty()) {
            frame = ext_audio.front();
            ext_audio.pop_front();
        }
        // The low half goes to slot 16 and the high half to slot 18, so 0x0000020000000100 writes
        // 1 and 2. An empty queue writes zeros, which keeps the last sample from being repeated.
        const int32_t sides[2] = {int32_t(uint32_t(frame)) >> 8, int32_t(uint32_t(frame >> 32)) >> 8};
        chip.write_gram_run(sides, 16, 2, 2);
    }
    chip.sync();
    frames += 1;
}

void Dsp::frame_outputs(const std::array<int32_t, 8>& first, const std::array<int32_t, 8>& last) {
    // A full ring gives up its oldest word for each new one, so it keeps the latest RING_LIMIT
    // words.
    for (int32_t word : last) {
        if (output.size() >= RING_LIMIT) output.pop_front();
        output.push_back(word);
    }
    frame_outputs_dropped(first);
}

void Dsp::frame_outputs_dropped(const std::array<int32_t, 8>& first) {
    if (capture_pairs.size() < capture_pairs_limit) capture_pairs.emplace_back(first[0], first[1]);
    if (capture_frames.size() < capture_frames_limit) capture_frames.push_back(first);
    // The log is drained on both output paths, so edges are counted for dropped frames as well. A
    // falling edge has bit 32 set and bit 40 clear.
    for (uint64_t edge : chip.drain_dint_edges()) {
        dint_edges += 1;
        bool was = (edge >> 32) & 1;
        bool now = (edge >> 40) & 1;
        if (was && !now) dint_falling_edges += 1;
    }
}

void Dsp::push_input(int32_t word) {
    if (input.size() >= RING_LIMIT) input.pop_front();
    input.push_back(word);
}

void Dsp::push_ext_audio(uint64_t frame) {
    if (ext_audio.size() >= EXT_AUDIO_LIMIT) ext_audio.pop_front();
    ext_audio.push_back(frame);
    ext_audio_on = true;
}

// Drops the oldest frames and keeps the newest `count`; ext_audio_on stays set even when the queue
// becomes empty.
void Dsp::trim_ext_audio(uint64_t count) {
    while (ext_audio.size() > count) ext_audio.pop_front();
}

}  // namespace machine
