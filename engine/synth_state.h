#pragma once
// The current patch of the emulated instrument, read straight out of its RAM
// through the OS's own parameter descriptor table, as one plain record.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/catalog.h"
#include "engine/machine_memory.h"
#include "engine/param_table.h"
#include "engine/synth_dt1.h"
#include "engine/synth_readers.h"
#include "engine/sysex_image.h"

namespace kwo_engine {

struct MatrixSlot {
    uint8_t source = 0;
    uint8_t destination_1 = 0;
    int8_t depth_1 = 0;
    uint8_t destination_2 = 0;
    int8_t depth_2 = 0;
    bool operator==(const MatrixSlot&) const = default;
};

struct ZoneState {
    uint8_t structure = 0;  // "1 SERIES", "2 DUAL", "3 PARALLEL"
    bool mod_on = false;
    uint8_t mod_type = 0;  // "Mix", "Ring + Orig", "FM + Orig", "Env Ring", "OSC Sync"
    uint8_t orig_level = 0;
    uint8_t mod_env_attack = 0;
    uint8_t mod_env_release = 0;
    bool tva_on = false;
    uint8_t level = 0;
    int8_t lfo_level_depth = 0;
    uint8_t pan = 0;
    int8_t param_671 = 0;
    uint8_t mfx_send = 0;
    uint8_t chorus_send = 0;
    uint8_t reverb_send = 0;
    EnvState tva_envelope;
    LfoState lfo;
    std::array<OscState, 2> osc{};
    std::array<ZylaState, 2> zyla{};
    bool operator==(const ZoneState&) const = default;
};

inline constexpr std::array<const char*, 16> CATEGORY_NAMES = {
    "No Assign", "Keyboard",   "Organ",         "Guitar",      "Bass",      "Strings",
    "Brass",     "Wind",       "Vox / Choir",   "Synth Lead",  "Synth Pad", "Synth Poly",
    "Synth Seq", "Perc / Hit", "Rhythm / Loop", "SFX / Motion"};
// The name of a category value; "Patch" for any value without one.
const char* category_name(uint8_t category);

inline constexpr std::array<const char*, 3> STRUCTURE_NAMES = {"1 SERIES", "2 DUAL", "3 PARALLEL"};
inline constexpr std::array<const char*, 5> MOD_TYPE_NAMES = {"Mix", "Ring + Orig", "FM + Orig", "Env Ring",
                                                              "OSC Sync"};

// Every decoded field of the patch; compared field by field.
struct SynthParams {
    std::string name;
    uint16_t patch_number = 0;  // bank * 128 + number, 0..511
    uint16_t tempo = 200;       // tenths of a beat per minute, 200..2500
    uint8_t category = 0;
    int8_t coarse = 0;
    int8_t fine = 0;
    int8_t octave = 0;
    bool poly = false;
    bool legato = false;
    bool portamento = false;
    uint8_t porta_time = 0;
    uint8_t bend_up = 0;
    uint8_t bend_down = 0;
    bool mfx_on = false;
    bool chorus_on = false;
    bool reverb_on = false;
    std::array<uint8_t, 15> common_values{};  // parameters 292..306
    std::array<MatrixSlot, 8> matrix{};
    uint8_t mfx_type = 0;
    uint8_t mfx_level = 0;
    uint8_t mfx_chorus_send = 0;
    uint8_t mfx_reverb_send = 0;
    std::array<int16_t, 16> mfx_params{};
    uint8_t chorus_type = 0;
    uint8_t chorus_level = 0;
    uint8_t chorus_reverb_send = 0;
    std::array<int16_t, 8> chorus_params{};
    uint8_t reverb_type = 0;
    uint8_t reverb_level = 0;
    std::array<int16_t, 8> reverb_params{};
    bool param_1069 = false;
    bool arp_on = false;
    bool arp_hold = false;
    std::array<ZoneState, ZONES> zones{};
    bool operator==(const SynthParams&) const = default;
};

struct SynthState : SynthParams {
    // The patch's parameter image, shared read-only by every copy.
    std::shared_ptr<const SysexImage> sysex;
    uint64_t generation = 0;

    // The current patch, or nothing while the OS is not recognisably running
    // (base model, RAM too short, signature entries not the supported OS's).
    static std::optional<SynthState> read_from_machine(const MachineMemory& machine);
    // Equal in every field but the generation; images compare by content.
    static bool same_params(const SynthState& a, const SynthState& b);

    bool operator==(const SynthState& o) const { return generation == o.generation && same_params(*this, o); }
};

// The module's names, spelled with the module path.
namespace synth_state {
using kwo_engine::dt1_biased;
using kwo_engine::dt1_nib2;
using kwo_engine::dt1_nib4_biased;
using kwo_engine::dt1_nib4_u16;
using kwo_engine::dt1_u7;
using kwo_engine::EnvState;
using kwo_engine::last_nibble;
using kwo_engine::LfoState;
using kwo_engine::MatrixSlot;
using kwo_engine::midi_select_patch;
using kwo_engine::OscState;
using kwo_engine::parse_patch_filename;
using kwo_engine::PatchEntry;
using kwo_engine::read_catalog;
using kwo_engine::read_env;
using kwo_engine::read_lfo;
using kwo_engine::read_osc;
using kwo_engine::read_zyla;
using kwo_engine::SynthCatalog;
using kwo_engine::SynthState;
using kwo_engine::sysex_dt1;
using kwo_engine::SysexImage;
using kwo_engine::user_slot_names;
using kwo_engine::WaveEntry;
using kwo_engine::ZoneState;
using kwo_engine::ZylaState;
}  // namespace synth_state

}  // namespace kwo_engine
