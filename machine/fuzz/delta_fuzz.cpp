// State deltas from fuzzed bytes against a fixed base payload: each either
// fails with a delta error or restores a machine that runs. An input starting
// with 0 is the delta itself (the header, zlib and record paths); any other is
// a patch of a later payload, encoded as a well-formed delta (the decoder
// behind the checksums).
#include "machine/fuzz/fuzz_common.h"

namespace {
fuzz::Bytes* base = nullptr;
uint32_t base_crc = 0;
fuzz::Patchable* later = nullptr;
constexpr const char* TAG = "fuzz";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    auto m = fuzz::seed_machine();
    base = new fuzz::Bytes(fuzz::payload_of(*m));
    base_crc = machine::delta::checksum(*base);
    // A later state: memory, devices and the DSP moved on.
    m->board.write32(0x0C001000, 0x12345678);
    m->board.dsp.push_input(7);
    m->tap_switch(machine::panel::Switch::S4);
    m->run_cycles(m->cycles + 20'000);
    later = new fuzz::Patchable(fuzz::payload_of(*m));
    std::vector<fuzz::Bytes> deltas;
    for (const fuzz::Bytes* next : {base, &later->bytes})
        deltas.push_back(machine::delta::encode_delta_with_base_crc(*base, base_crc, *next, TAG));
    fuzz::write_seeds(*argc, *argv, fuzz::two_form_seeds(deltas));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    fuzz::Bytes made;
    std::span<const uint8_t> delta(data + 1, size - 1);
    if (data[0] != 0) {
        if (!later->patch(data + 1, size - 1)) return 0;
        made = machine::delta::encode_delta_with_base_crc(*base, base_crc, later->bytes, TAG);
        later->undo();
        delta = made;
    }
    auto m = machine::Machine::from_delta(*base, delta, TAG);
    if (m) fuzz::exercise(**m);
    return 0;
}
