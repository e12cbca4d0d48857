#pragma once
// The patch randomiser: the table of the patch parameters a roll may change
// (and the effect parameters an undo restores as well), the roll of one
// entry and of the whole patch, the comparison of two states over the
// table, and the writes that carry the mirror to a target state, sorted by
// address and merged into fewer, longer data-set messages.
//
// Everything works on values it is given; nothing here talks to the engine.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "plugin/native_ui.h"

namespace kwo_plugin::native_ui::random {

using kwo_engine::SysexImage;

// How a roll draws a new value for an entry.
struct Range {  // the integers min..max, moved towards a fresh target
    int32_t min = 0, max = 0;
};
struct Choice {  // 0..n-1
    int32_t n = 0;
};
struct Switch {};       // 0, 1
struct OscType {};      // 0 ANALOG or 1 PCM (never 2)
struct Wave {};         // a PCM waveform number of the catalog's list
struct ZylaParam {      // range from the block type's parameter specifications
    uint8_t slot = 0;   // 0..7
    uint8_t block = 0;  // 0 ZYLA 1, 1 ZYLA 2
};
struct Fixed {};         // never rolled
struct MatrixSource {};  // one of the 14 sources a roll picks from
struct MatrixDepth {     // a range chosen by the control's destination
    uint8_t control = 0;
    uint8_t which = 0;  // 0 sensitivity 1, 1 sensitivity 2
};
using EntryKind =
    std::variant<Range, Choice, Switch, OscType, Wave, ZylaParam, Fixed, MatrixSource, MatrixDepth>;

// A mirror field of any of the widths the table uses.
using FieldRef = std::variant<bool*, uint8_t*, int8_t*, uint16_t*, int16_t*>;

// How the value travels: "Flag" stores and sends 1 for any non-zero value;
// the Amp encoders are the AMP page's own writes.
enum class Encoder : uint8_t { Flag, U7, Biased, Nib2, Nib4U16, Nib4Biased, AmpLevel, AmpPan, AmpLfoDepth };

// The data-set address 10 00 (block + zone_step × z) offset.
struct Address {
    uint8_t block = 0;
    uint8_t zone_step = 0;  // 0 for patch-common blocks, 1 for 10+z, 2 for 20+2z
    uint8_t offset = 0;
};

struct Entry {
    EntryKind kind;
    uint8_t pass = 0;     // the roll and the write builder do pass 0, then 1, then 2
    bool common = false;  // a patch-common entry, else one per zone
    FieldRef (*field)(SynthState& state, uint8_t zone) = nullptr;
    Encoder encoder = Encoder::U7;
    Address address;
    // Matrix writes clamp to clamp_min..clamp_max before storing.
    bool clamped = false;
    int32_t clamp_min = 0, clamp_max = 0;

    // The value in `state`, of zone `zone` (0..15) for a per-zone entry.
    int32_t read(const SynthState& state, uint8_t zone) const;
    // Stores `value` into the page state's mirror (a per-zone entry into the
    // page state's `zone`) and returns the message that sets it; queues
    // nothing.
    Bytes write(NativeUiState& state, int32_t value) const;
    // The packed address for zone `zone`.
    uint32_t packed_address(uint8_t zone) const;
};

inline constexpr size_t TABLE_SIZE = 179;
inline constexpr size_t UNDO_FX_SIZE = 32;
// The randomised parameters, in roll order within each pass.
extern const std::array<Entry, TABLE_SIZE> TABLE;
// The 32 effect parameter slots (MFX 16, chorus 8, reverb 8) an undo
// restores as well; Fixed, pass 2, patch-common.
extern const std::array<Entry, UNDO_FX_SIZE> UNDO_FX;

// The matrix sources a roll picks from.
inline constexpr std::array<uint8_t, 14> MATRIX_SOURCES = {0,   1,   96,  97,  98,  99,  100,
                                                           101, 103, 104, 105, 106, 107, 108};

// SplitMix64: advances the generator state and returns the next output.
uint64_t next(uint64_t& state);
// A probability draw in [0, 1) (24 bits).
float unit(uint64_t& state);

// The roll of one entry for zone `zone` of the scratch state: may change
// one field of its mirror through the entry's write (into the scratch
// state's current `zone`, which the caller sets to `zone`); the message is
// dropped. `amount` is 0..1; `waves` the catalog's PCM waveform numbers.
void roll_entry(NativeUiState& scratch, const Entry& entry, uint8_t zone, uint64_t& generator,
                std::span<const uint16_t> waves, float amount);

// The whole patch rolled from `mirror`: per zone the zone entries pass by
// pass (then OSC 1 switched on when neither oscillator would sound), then
// the patch-common entries. `amount` is the randomiser's AMOUNT (the roll
// uses at most 1); not above 0 gives `mirror` unchanged. The catalog's
// waves are the PCM waveforms a roll may choose.
SynthState roll_patch(const SynthState& mirror, uint64_t seed, float amount, const SynthCatalog* catalog);

// Whether the entry reads the same in both states (every zone of a
// per-zone entry).
bool same_field(const Entry& entry, const SynthState& a, const SynthState& b);
// Whether both states agree on every table entry and every UNDO_FX entry.
bool same_on_undo_table(const SynthState& a, const SynthState& b);
// Whether both states agree on every table entry.
bool same_on_table(const SynthState& a, const SynthState& b);

// One pending data-set write: the whole message and the zone it writes
// (none for patch-common parameters).
struct Write {
    Bytes message;
    std::optional<uint8_t> zone;
    bool operator==(const Write&) const = default;
};

// The writes that carry the page state's mirror to `target`, storing each
// value into the mirror as it goes: zones 0..15 pass by pass, then the
// patch-common entries (with the UNDO_FX entries when asked). With
// `changed_only` an entry the mirror already holds is skipped. The page
// state's `zone` is restored.
std::vector<Write> field_writes(NativeUiState& state, const SynthState& target, bool with_undo_fx,
                                bool changed_only);
// The message's four address bytes (bytes 6 to 9).
std::array<uint8_t, 4> dt1_address(const Write& write);
// Stable sort by the address read as an unsigned big-endian number.
void sort_by_address(std::vector<Write>& writes);
// Sorted writes merged with the element before them where they lie in the
// same block, start at or after its end, stay within 128 bytes of its start
// and leave a gap of at most 11 addresses all known in `image`, whose
// values fill the gap. Each element keeps its first write's zone.
std::vector<Write> coalesce(std::vector<Write> sorted, const SysexImage& image);

}  // namespace kwo_plugin::native_ui::random
