// Machine payloads with fuzzed bytes written over the small records around the
// memories: each either fails to decode or decodes to a machine that runs.
#include "machine/fuzz/fuzz_common.h"

namespace {
fuzz::Patchable* base = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    base = new fuzz::Patchable(fuzz::payload_of(*fuzz::seed_machine()));
    fuzz::write_seeds(*argc, *argv, fuzz::Patchable::seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!base->patch(data, size)) return 0;
    kwo::record::SliceReader r(base->bytes);
    auto m = machine::decode_machine_payload(r);
    std::optional<machine::Dsp> dsp;
    if (m) {
        if (auto d = machine::dsp::decode_dsp_payload(r)) dsp = std::move(*d);
    }
    base->undo();
    if (!m || !dsp || !dsp->after_load()) return 0;
    (*m)->board.dsp = std::move(*dsp);
    fuzz::exercise(**m);
    return 0;
}
