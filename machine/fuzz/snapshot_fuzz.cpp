// Snapshot files from fuzzed bytes: each either fails to load with an error or
// loads a machine that runs. An input starting with 0 is the file itself (the
// header and zlib paths); any other is a patch of a payload, compressed into
// a well-formed file (the decoder behind the stream).
#include <zlib.h>

#include <cstdlib>

#include "machine/fuzz/fuzz_common.h"

namespace {
std::string* path = nullptr;
fuzz::Patchable* base = nullptr;

void write(const uint8_t* data, size_t size) {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
}

fuzz::Bytes snapshot_file(const fuzz::Bytes& payload) {
    fuzz::Bytes out{'Q', 'F', 'E', 'M', 'S', 'N', 'A', 'P', 7, 0, 0, 0};
    uLongf len = compressBound(uLong(payload.size()));
    out.resize(12 + len);
    compress2(out.data() + 12, &len, payload.data(), uLong(payload.size()), 1);
    out.resize(12 + len);
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const char* tmp = std::getenv("TMPDIR");
    path = new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/kwo_snapshot_fuzz_" +
                           std::to_string(::getpid()) + ".snap");
    std::atexit([] { std::filesystem::remove(*path); });
    base = new fuzz::Patchable(fuzz::payload_of(*fuzz::seed_machine()));
    const fuzz::Bytes file = snapshot_file(base->bytes);
    fuzz::write_seeds(*argc, *argv, fuzz::two_form_seeds({file, fuzz::Bytes(file.begin(), file.begin() + 39)}));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    if (data[0] == 0) {
        write(data + 1, size - 1);
    } else {
        if (!base->patch(data + 1, size - 1)) return 0;
        const fuzz::Bytes file = snapshot_file(base->bytes);
        base->undo();
        write(file.data(), file.size());
    }
    auto m = machine::Machine::load_state(*path);
    if (m) fuzz::exercise(**m);
    if (data[0] == 0) (void)machine::delta::snapshot_payload(*path);
    return 0;
}
