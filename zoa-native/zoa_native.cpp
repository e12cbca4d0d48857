// Making a chip and the flat functions over its handle.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "zoa-native/chip.h"

using namespace zoa_native;

namespace {

// Builds a chip whose ERAM size is fixed at compile time as a template argument, then exposes it
// through flat calls that forward to the ChipBase virtual methods. The runtime size is matched
// once at creation, so later calls need only the base pointer. Image export and the gate report
// copy what fits and return the full length, so a caller can ask for the size first and fetch with
// a second call.
template <int N>
ChipBase* makeChip(int enable, int async) {
    auto chip = std::make_unique<Chip<N>>();
    chip->gateEnabled = enable != 0;
    chip->dispatcher.compiledPath = enable != 0 ? 1 : 0;
    chip->dispatcher.worker.setSynchronous(async == 0);
    // Read once: the gate mode is fixed for the chip's life.
    if (const char* mode = std::getenv("ZOA_NATIVE_GATE")) {
        // An unset variable leaves both flags at their defaults, while any value other than these
        // two exact, case-sensitive words clears both.
        chip->gateOff = std::strcmp(mode, "off") == 0;
        chip->gateLockstep = std::strcmp(mode, "lockstep") == 0;
    }
    // Ownership passes to the caller here; until then the unique_ptr frees the chip if a setup
    // step throws.
    return chip.release();
}

}  // namespace

ChipBase* zoa_native_create(u32 eram_bits, int enable, int async) {
    switch (eram_bits) {
        case 0:
            return makeChip<0>(enable, async);
        case 17:
            return makeChip<17>(enable, async);
        case 18:
            return makeChip<18>(enable, async);
        case 19:
            return makeChip<19>(enable, async);
        default:
            return nullptr;
    }
}

// Deleting through the base pointer relies on ChipBase's virtual destructor; null is harmless
// here.
void zoa_native_destroy(ChipBase* chip) { delete chip; }
void zoa_native_host_write(ChipBase* chip, u32 address, u8 value) { chip->hostWrite(address, value); }
u8 zoa_native_host_read(ChipBase* chip, u32 address) { return chip->hostRead(address); }
void zoa_native_set_external_clock(ChipBase* chip, int on) { chip->setExternalClock(on != 0); }
void zoa_native_write_gram(ChipBase* chip, i32 value, u8 slot) { chip->writeGram(value, slot); }
i32 zoa_native_read_gram(ChipBase* chip, u8 slot) { return chip->readGram(slot); }
void zoa_native_read_gram_run(ChipBase* chip, u8 first, u8 step, u32 n, i32* out) {
    chip->readGramRun(first, step, n, out);
}
void zoa_native_write_gram_run(ChipBase* chip, const i32* values, u8 first, u8 step, u32 n) {
    chip->writeGramRun(values, first, step, n);
}
void zoa_native_run_program(ChipBase* chip, u32 clocks) { chip->runProgram(clocks); }
void zoa_native_sync(ChipBase* chip) { chip->sync(); }
u32 zoa_native_dint_edge_count(ChipBase* chip) { return chip->dintEdgeCount(); }
void zoa_native_dint_edge(ChipBase* chip, u32 index, u32 out[3]) { chip->dintEdge(index, out); }
void zoa_native_drain_dint_edges(ChipBase* chip) { chip->drainDintEdges(); }
void zoa_native_stats(ChipBase* chip, u64 out[5]) { chip->stats(out); }

i64 zoa_native_export_image(ChipBase* chip, u8* dst, size_t cap) {
    std::vector<u8> image;
    if (!chip->exportImage(image)) return -1;
    if (dst && cap != 0) std::memcpy(dst, image.data(), std::min(image.size(), cap));
    // A result above cap means the copy was cut short.
    return static_cast<i64>(image.size());
}

int zoa_native_import_image(ChipBase* chip, const u8* data, size_t length) {
    if (!data || length == 0) return 3;
    return chip->importImage(data, length);
}

size_t zoa_native_gate_report(ChipBase* chip, char* dst, size_t cap) {
    const std::string& report = chip->gateReport();
    const size_t len = report.size();
    if (dst && cap != 0) {
        // Leaves room for the terminator: with a length of 10, cap 10 copies 9 characters and cap
        // 11 copies all 10.
        const size_t n = cap <= len ? cap - 1 : len;
        std::memcpy(dst, report.data(), n);
        dst[n] = 0;
    }
    return len;
}
