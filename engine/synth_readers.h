#pragma once
// Readers of the records that repeat inside a zone: envelopes, LFOs, the two
// oscillators and the two ZYLA modelling sections. Each field is one OS
// parameter decoded through the descriptor table against its block's base
// address; an unreadable parameter gives 0 or false, never a failure.
#include <array>
#include <cstdint>
#include <span>

namespace kwo_engine {

// P1 base addresses of the patch's parameter blocks.
inline constexpr uint32_t PATCH_COMMON_BASE = 0x89C1D585;  // block 0x00, parameters 259..
inline constexpr uint32_t MFX_BASE = 0x89C1D5D9;           // block 0x02, 375..
inline constexpr uint32_t CHORUS_BASE = 0x89C1D61D;        // block 0x04, 508..
inline constexpr uint32_t REVERB_BASE = 0x89C1D639;        // block 0x06, 560..
inline constexpr uint32_t ARP_BASE = 0x89C1E80B;           // block 0x08, 1067..
inline constexpr uint32_t SYSTEM_BASE = 0x89979CD0;        // current patch number
inline constexpr int ZONES = 16;

constexpr uint32_t zone_base(int z) { return 0x89C1D66B + 82 * static_cast<uint32_t>(z); }       // 0x10 + z
constexpr uint32_t zone_env_base(int z) { return 0x89C1DB8B + 112 * static_cast<uint32_t>(z); }  // 0x20 + 2z
constexpr uint32_t zone_lfo_base(int z) { return 0x89C1E28B + 20 * static_cast<uint32_t>(z); }   // 0x40 + z
constexpr uint32_t zyla_base(int z, int section) {  // 0x50/0x60 + z
    return (section == 0 ? 0x89C1E3CB : 0x89C1E5EB) + 34 * static_cast<uint32_t>(z);
}

struct EnvState {
    uint8_t attack = 0;
    uint8_t decay = 0;
    uint8_t sustain = 0;
    uint8_t release = 0;
    bool operator==(const EnvState&) const = default;
};

struct LfoState {
    bool key_sync = false;
    uint8_t wave = 0;  // "TRI", "SIN", "SAW", "SQR", "TRP", "S&H", "RND", "CHS"
    uint8_t rate = 0;
    uint8_t delay = 0;
    bool operator==(const LfoState&) const = default;
};

struct OscState {
    LfoState lfo;
    uint16_t pcm_wave = 0;
    EnvState pitch_envelope;
    EnvState amp_envelope;
    bool on = false;
    bool tempo_sync = false;
    bool robot_voice = false;
    bool elastitone = false;
    uint8_t osc_type = 0;  // "ANALOG", "PCM", "EXT IN"
    int8_t pitch = 0;
    int8_t pitch_lfo_depth = 0;
    int8_t pitch_env_depth = 0;
    int8_t coarse = 0;
    int8_t fine = 0;
    uint8_t level = 0;
    int8_t param_688 = 0;
    uint8_t analog_wave = 0;
    uint8_t impact = 0;
    int8_t pw = 0;
    int8_t pw_lfo_depth = 0;
    int8_t pw_env_depth = 0;
    uint8_t fat = 0;
    int8_t param_697 = 0;
    int8_t param_698 = 0;
    int8_t detune = 0;
    uint8_t sub_octave = 0;
    uint8_t sub_level = 0;
    int8_t time = 0;
    int8_t time_lfo_depth = 0;
    int8_t time_env_depth = 0;
    int8_t formant = 0;
    int8_t formant_lfo_depth = 0;
    int8_t formant_env_depth = 0;
    uint8_t param_722 = 0;
    uint8_t param_723 = 0;
    bool operator==(const OscState&) const = default;
};

struct ZylaState {
    LfoState lfo;
    std::array<int16_t, 16> params{};
    EnvState envelope;
    bool on = false;
    uint8_t kind = 0;
    bool operator==(const ZylaState&) const = default;
};

// Display names of the enumerated fields.
inline constexpr std::array<const char*, 8> LFO_WAVE_NAMES = {"TRI", "SIN", "SAW", "SQR",
                                                              "TRP", "S&H", "RND", "CHS"};
inline constexpr std::array<const char*, 3> OSC_TYPE_NAMES = {"ANALOG", "PCM", "EXT IN"};
inline constexpr std::array<const char*, 14> ANALOG_WAVE_NAMES = {
    "SAW",       "SQUARE", "TRIANGLE", "SINE",      "RAMP",      "KOVO",         "HQ-SAW",
    "HQ-SQUARE", "NOISE",  "QX-SAW",   "QX-SQUARE", "SUPER-SAW", "FEEDBACK-OSC", "X-MOD-OSC"};
inline constexpr std::array<const char*, 17> ZYLA_KIND_NAMES = {
    "Through",         "Overdrive / Dist", "Wave Shape",   "Amp Simulator",   "Speaker Sim", "Resonator",
    "1st SideBandFlt", "2nd SideBandFlt",  "Comb Filter",  "Dual Filter",     "TVF",         "Dynamic TVF",
    "Compressor",      "Limiter",          "Freq Shifter", "Lo-Fi Processor", "KL Filter"};

// Envelope at offset e of block 0x20 + 2z (parameters 788 + e ..).
EnvState read_env(std::span<const uint8_t> ram, uint32_t env_block, uint32_t e);
// LFO at offset f of block 0x40 + z (parameters 958 + f ..).
LfoState read_lfo(std::span<const uint8_t> ram, uint32_t lfo_block, uint32_t f);
// Oscillator k (0 or 1) of the zone whose blocks 0x10 + z, 0x20 + 2z and 0x40 + z are given.
OscState read_osc(std::span<const uint8_t> ram, uint32_t zone_block, uint32_t env_block, uint32_t lfo_block,
                  int k);
// A ZYLA section: its own block, then its envelope and LFO with their offsets.
ZylaState read_zyla(std::span<const uint8_t> ram, uint32_t section_block, uint32_t env_block,
                    uint32_t env_offset, uint32_t lfo_block, uint32_t lfo_offset);

}  // namespace kwo_engine
