#pragma once
// The portable engine's saved form: the record's saved fields in declared
// order in the compact record encoding. Derived fields are not saved; a record
// read back rebuilds them before it runs.
#include <memory>

#include "zoa-dsp/payload.h"
#include "zoa-dsp/zoa.h"

namespace zoa_dsp {

// The 512-value rings (GRAM, IRAM), saved as counted sequences of exactly 512.
namespace array_codec {
void write(payload::Writer& w, const runtime::Ring& ring);
payload::Decoded<runtime::Ring> read(payload::Reader& r);
}  // namespace array_codec

namespace zoa {

// Both cores' program words as one sequence of exactly 2048.
namespace words_flat {
void write(payload::Writer& w, const std::array<std::array<uint32_t, kSlots>, 2>& program);
payload::Decoded<std::array<std::array<uint32_t, kSlots>, 2>> read(payload::Reader& r);
}  // namespace words_flat

void write_saved(payload::Writer& w, const Zoa& z);
// Reads a saved record and rebuilds its derived state. Values the record's
// invariants rule out are rejected as invalid.
payload::Decoded<std::unique_ptr<Zoa>> read_saved(payload::Reader& r);

// The same saved form through each of the shared record writers and readers,
// for records that hold the engine (the board's DSP device). `load` reads into
// a fresh record and, when the read succeeds, rebuilds its derived state.
void save(kwo::record::VecWriter& w, const Zoa& z);
void save(kwo::record::Counter& w, const Zoa& z);
void save(kwo::record::SinkWriter& w, const Zoa& z);
void load(kwo::record::SliceReader& r, Zoa& z);
void load(kwo::record::SourceReader& r, Zoa& z);

}  // namespace zoa
}  // namespace zoa_dsp
