#include "machine/dsp.h"

#include "kwo/fatal.h"

namespace machine {

using namespace dsp;

#ifdef KWO_MACHINE_NATIVE_ZOA

Chip Chip::power_on(bool portable) {
    if (portable) kwo::fatal("the portable ZOA engine is not part of this build");
    auto z = zoa_native::NativeZoa::create(19, 1, 0);
    if (!z) kwo::fatal("ERAM 2^19 is a supported size");
    Chip c;
    c.native = std::make_unique<zoa_native::NativeZoa>(std::move(*z));
    c.native->set_external_clock(true);
    return c;
}

void Chip::run_program() { native->run_program(FRAME_CLOCKS); }
void Chip::sync() { native->sync(); }
int32_t Chip::read_gram(unsigned slot) const { return native->read_gram(uint8_t(slot)); }
void Chip::write_gram(int32_t value, unsigned slot) { native->write_gram(value, uint8_t(slot)); }
void Chip::host_write(uint32_t address, uint8_t byte) { native->host_write(address, byte); }
uint8_t Chip::host_read(uint32_t address) const { return native->host_read(address); }

std::vector<uint64_t> Chip::drain_dint_edges() {
    std::vector<uint64_t> packed;
    for (auto [position, previous, next] : native->drain_dint_edges())
        packed.push_back(uint64_t(position & 0xFFFF) | uint64_t(previous) << 32 | uint64_t(next) << 40);
    return packed;
}

#else

Chip Chip::power_on(bool portable) {
    if (portable) kwo::fatal("the portable ZOA engine is not part of this build");
    return Chip{};
}

void Chip::run_program() {}
void Chip::sync() {}
int32_t Chip::read_gram(unsigned) const { return 0; }
void Chip::write_gram(int32_t, unsigned) {}
void Chip::host_write(uint32_t, uint8_t) {}
uint8_t Chip::host_read(uint32_t) const { return 0; }
std::vector<uint64_t> Chip::drain_dint_edges() { return {}; }

#endif

FrameOutput Dsp::frame_program() {
    auto start = std::chrono::steady_clock::now();
    chip.run_program();
    dsp_time +=
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    FrameOutput out{};
    for (unsigned i = 0; i < 8; ++i) {
        out[i] = int32_t(uint32_t(chip.read_gram(160 + 2 * i)) << 8);
        out[8 + i] = int32_t(uint32_t(chip.read_gram(144 + 2 * i)) << 8);
    }
    return out;
}

void Dsp::frame_inputs() {
    if (input.size() < 8) {
        underruns += 1;
        for (unsigned i = 0; i < 8; ++i) chip.write_gram(0, 32 + 2 * i);
    } else {
        for (unsigned i = 0; i < 8; ++i) {
            chip.write_gram(input.front() >> 8, 32 + 2 * i);
            input.pop_front();
        }
    }
    if (ext_audio_on) {
        uint64_t frame = 0;
        if (!ext_audio.empty()) {
            frame = ext_audio.front();
            ext_audio.pop_front();
        }
        chip.write_gram(int32_t(uint32_t(frame)) >> 8, 16);
        chip.write_gram(int32_t(uint32_t(frame >> 32)) >> 8, 18);
    }
    chip.sync();
    frames += 1;
}

void Dsp::frame_outputs(const std::array<int32_t, 8>& first, const std::array<int32_t, 8>& last) {
    for (int32_t word : last) {
        if (output.size() >= RING_LIMIT) output.pop_front();
        output.push_back(word);
    }
    if (capture_pairs.size() < capture_pairs_limit) capture_pairs.emplace_back(first[0], first[1]);
    if (capture_frames.size() < capture_frames_limit) capture_frames.push_back(first);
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

void Dsp::trim_ext_audio(uint64_t count) {
    while (ext_audio.size() > count) ext_audio.pop_front();
}

}  // namespace machine
