/*
 * Rolls new values for a synth patch and turns the difference between two patch states into
 * data-set messages. A table built at compile time ties each parameter to its mirror field,
 * address, encoding and way of drawing. Rolling, comparing and writing all walk that table and
 * reach the fields through Entry::read and Entry::write. Entries run in passes, switches first,
 * then types, then values, because some value ranges depend on a type or destination settled in an
 * earlier pass. Outgoing messages come from field_writes, then sort_by_address, then coalesce,
 * which needs sorted input to find neighbours.
 */
#include "plugin/native_ui/random.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "plugin/native_ui/page_amp.h"
#include "plugin/native_ui/page_filter.h"

namespace kwo_plugin::native_ui::random {

namespace {

using kwo_engine::EnvState;
using kwo_engine::LfoState;
using kwo_engine::MatrixSlot;
using kwo_engine::OscState;
using kwo_engine::SynthParams;
using kwo_engine::ZoneState;
using kwo_engine::ZylaState;

// ---- the mirror fields ----

template <auto M>
FieldRef zone_field(SynthState& s, uint8_t z) {
    // The member is a template argument, so each instantiation is a plain function whose address
    // fits Entry::field. The member's type selects the FieldRef alternative, and a type missing
    // from that variant does not compile. The index is used as it comes, so callers must pass
    // 0..15; Entry::read and Entry::write mask it first.
    return &(s.zones[z].*M);
}
template <uint8_t O, auto M>
FieldRef osc_field(SynthState& s, uint8_t z) {
    return &(s.zones[z].osc[O].*M);
}
template <uint8_t O, auto M>
FieldRef osc_lfo(SynthState& s, uint8_t z) {
    return &(s.zones[z].osc[O].lfo.*M);
}
template <uint8_t O, auto M>
FieldRef osc_env(SynthState& s, uint8_t z) {
    return &(s.zones[z].osc[O].pitch_envelope.*M);
}
template <auto M>
FieldRef amp_lfo(SynthState& s, uint8_t z) {
    return &(s.zones[z].lfo.*M);
}
template <auto M>
FieldRef amp_env(SynthState& s, uint8_t z) {
    return &(s.zones[z].tva_envelope.*M);
}
template <uint8_t B, auto M>
FieldRef zyla_field(SynthState& s, uint8_t z) {
    return &(s.zones[z].zyla[B].*M);
}
template <uint8_t B, auto M>
FieldRef zyla_lfo(SynthState& s, uint8_t z) {
    return &(s.zones[z].zyla[B].lfo.*M);
}
template <uint8_t B, auto M>
FieldRef zyla_env(SynthState& s, uint8_t z) {
    return &(s.zones[z].zyla[B].envelope.*M);
}
template <uint8_t B, uint8_t K>
FieldRef zyla_param(SynthState& s, uint8_t z) {
    return &s.zones[z].zyla[B].params[K];
}
// The zone parameter is unnamed and unused; it is there only so that patch-wide fields share the
// function type of the per-zone ones.
template <auto M>
FieldRef common_field(SynthState& s, uint8_t) {
    return &(s.*M);
}
template <uint8_t C, auto M>
FieldRef matrix_field(SynthState& s, uint8_t) {
    return &(s.matrix[C].*M);
}
// Here the template argument names an array member and K the element, so every effect slot gets an
// accessor of its own.
template <auto A, uint8_t K>
FieldRef fx_param(SynthState& s, uint8_t) {
    return &(s.*A)[K];
}

// ---- the table ----

// Blocks: 10+z, 40+z, 20+2z, 21+2z, 50+z / 60+z, and the patch-common ones.
constexpr Address zone_at(uint8_t o) { return {0x10, 1, o}; }
constexpr Address lfo_at(uint8_t o) { return {0x40, 1, o}; }
// The two envelope blocks of a zone alternate, hence the step of 2: zone 3 uses 0x26 and 0x27, and
// zone 15 ends at 0x3F, just below the LFO blocks at 0x40.
constexpr Address env_at(uint8_t o) { return {0x20, 2, o}; }
constexpr Address env2_at(uint8_t o) { return {0x21, 2, o}; }
constexpr Address zyla_at(uint8_t b, uint8_t o) { return {uint8_t(b == 0 ? 0x50 : 0x60), 1, o}; }
constexpr Address common_at(uint8_t block, uint8_t o) { return {block, 0, o}; }

// Appends entries during constant evaluation. One entry too many indexes past the array, which a
// constant expression rejects, so the build stops; one too few is caught by the count check in
// make_table.
template <size_t N>
struct Builder {
    std::array<Entry, N> out{};
    size_t n = 0;
    constexpr void zone(uint8_t pass, EntryKind kind, FieldRef (*f)(SynthState&, uint8_t), Encoder e,
                        Address a) {
        out[n++] = Entry{kind, pass, false, f, e, a};
    }
    // Only entries given a clamp pair limit the value in Entry::write. For the others the caller
    // has to supply a value that fits the field and its encoding.
    constexpr void common(uint8_t pass, EntryKind kind, FieldRef (*f)(SynthState&, uint8_t), Encoder e,
                          Address a, std::optional<std::pair<int32_t, int32_t>> clamp = std::nullopt) {
        Entry entry{kind, pass, true, f, e, a};
        if (clamp) {
            entry.clamped = true;
            entry.clamp_min = clamp->first;
            entry.clamp_max = clamp->second;
        }
        out[n++] = entry;
    }
};
using TableBuilder = Builder<TABLE_SIZE>;

constexpr Range SIGNED_63{-63, 63};
constexpr Range FULL{0, 127};

// Rows 26..52 (OSC 1) and 53..79 (OSC 2): the oscillator's pass-2 values.
template <uint8_t O>
constexpr void osc_values(TableBuilder& t) {
    // OSC 2 repeats the OSC 1 layout 0x34 higher, so coarse moves from 0x18 to 0x4C.
    const auto at = [](uint8_t osc1) { return zone_at(uint8_t(O == 0 ? osc1 : osc1 + 0x34)); };
    // These three values lie outside the repeated layout and sit in two adjacent groups of three:
    // 0x7A..0x7C for OSC 1 and 0x7D..0x7F for OSC 2. Adding 0x34 here would run past the 7-bit
    // offset range.
    const auto sub_at = [](uint8_t osc1) { return zone_at(uint8_t(O == 0 ? osc1 : osc1 + 3)); };
    t.zone(2, Range{-48, 48}, osc_field<O, &OscState::coarse>, Encoder::Biased, at(0x18));
    t.zone(2, Range{-50, 50}, osc_field<O, &OscState::fine>, Encoder::Biased, at(0x19));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::pitch>, Encoder::Biased, at(0x14));
    t.zone(2, Range{64, 127}, osc_field<O, &OscState::level>, Encoder::U7, at(0x1B));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::pw>, Encoder::Biased, at(0x20));
    t.zone(2, FULL, osc_field<O, &OscState::fat>, Encoder::U7, at(0x24));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::detune>, Encoder::Biased, sub_at(0x7A));
    t.zone(2, Range{0, 40}, osc_field<O, &OscState::impact>, Encoder::U7, at(0x1F));
    t.zone(2, FULL, osc_field<O, &OscState::sub_level>, Encoder::U7, sub_at(0x7C));
    t.zone(2, Choice{4}, osc_field<O, &OscState::sub_octave>, Encoder::U7, sub_at(0x7B));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::time>, Encoder::Biased, at(0x34));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::formant>, Encoder::Biased, at(0x39));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::pitch_lfo_depth>, Encoder::Biased, at(0x16));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::pitch_env_depth>, Encoder::Biased, at(0x17));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::pw_lfo_depth>, Encoder::Biased, at(0x22));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::pw_env_depth>, Encoder::Biased, at(0x23));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::time_lfo_depth>, Encoder::Biased, at(0x36));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::time_env_depth>, Encoder::Biased, at(0x37));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::formant_lfo_depth>, Encoder::Biased, at(0x3B));
    t.zone(2, SIGNED_63, osc_field<O, &OscState::formant_env_depth>, Encoder::Biased, at(0x3C));
    // Each LFO takes eight addresses: wave at the base, rate from +1, delay at +4 and key sync at
    // +7. The key sync entries in pass 0 therefore use 0x07 for OSC 1 and 0x0F for OSC 2.
    const uint8_t lfo = O == 0 ? 0x00 : 0x08;
    t.zone(2, FULL, osc_lfo<O, &LfoState::rate>, Encoder::Nib2, lfo_at(uint8_t(lfo + 1)));
    t.zone(2, FULL, osc_lfo<O, &LfoState::delay>, Encoder::U7, lfo_at(uint8_t(lfo + 4)));
    t.zone(2, Choice{8}, osc_lfo<O, &LfoState::wave>, Encoder::U7, lfo_at(lfo));
    // Attack, decay and release are sent as two nibbles and take two addresses each, while sustain
    // takes one. That gives the stage offsets 0, 2, 4 and 5.
    const uint8_t env = O == 0 ? 0x00 : 0x34;
    t.zone(2, FULL, osc_env<O, &EnvState::attack>, Encoder::Nib2, env_at(env));
    t.zone(2, FULL, osc_env<O, &EnvState::decay>, Encoder::Nib2, env_at(uint8_t(env + 2)));
    t.zone(2, FULL, osc_env<O, &EnvState::sustain>, Encoder::U7, env_at(uint8_t(env + 4)));
    t.zone(2, FULL, osc_env<O, &EnvState::release>, Encoder::Nib2, env_at(uint8_t(env + 5)));
}

// Rows 96..110 (ZYLA 1) and 111..125 (ZYLA 2).
template <uint8_t B, size_t... K>
constexpr void zyla_values(TableBuilder& t, std::index_sequence<K...>) {
    // The envelopes sit at offsets 104 and 130 of the zone's second block.
    const auto env = [](uint8_t stage) {
        // The first envelope still fits in the zone's first block, but the second starts at 128 +
        // 2, which a 7-bit offset cannot express, so it moves to the following block at offset 2.
        return B == 0 ? env_at(uint8_t(0x68 + stage)) : env2_at(uint8_t(0x02 + stage));
    };
    t.zone(2, FULL, zyla_env<B, &EnvState::attack>, Encoder::Nib2, env(0));
    t.zone(2, FULL, zyla_env<B, &EnvState::decay>, Encoder::Nib2, env(2));
    t.zone(2, FULL, zyla_env<B, &EnvState::sustain>, Encoder::U7, env(4));
    t.zone(2, FULL, zyla_env<B, &EnvState::release>, Encoder::Nib2, env(5));
    const uint8_t lfo = B == 0 ? 0x10 : 0x18;
    t.zone(2, Choice{8}, zyla_lfo<B, &LfoState::wave>, Encoder::U7, lfo_at(lfo));
    t.zone(2, FULL, zyla_lfo<B, &LfoState::rate>, Encoder::Nib2, lfo_at(uint8_t(lfo + 1)));
    t.zone(2, FULL, zyla_lfo<B, &LfoState::delay>, Encoder::U7, lfo_at(uint8_t(lfo + 4)));
    (t.zone(2, ZylaParam{uint8_t(K), B}, zyla_param<B, uint8_t(K)>, Encoder::Nib4Biased,
            zyla_at(B, uint8_t(2 + 4 * K))),
     ...);
}

// Rows 139 + 5c .. 143 + 5c.
template <size_t... C>
constexpr void matrix_rows(TableBuilder& t, std::index_sequence<C...>) {
    // Each control takes five consecutive addresses: source, destination 1, depth 1, destination
    // 2, depth 2. Control 2 starts at 0x4A + 10 = 0x54, and the last control ends at 0x71. Sources
    // and destinations are in pass 1 and depths in pass 2, because the range of a depth follows
    // from the destination already rolled.
    const auto at = [](size_t c, uint8_t k) { return common_at(0x00, uint8_t(0x4A + 5 * c + k)); };
    ((t.common(1, MatrixSource{}, matrix_field<uint8_t(C), &MatrixSlot::source>, Encoder::U7, at(C, 0),
               std::pair{0, 108}),
      t.common(1, Choice{79}, matrix_field<uint8_t(C), &MatrixSlot::destination_1>, Encoder::U7, at(C, 1),
               std::pair{0, 78}),
      t.common(2, MatrixDepth{uint8_t(C), 0}, matrix_field<uint8_t(C), &MatrixSlot::depth_1>, Encoder::Biased,
               at(C, 2), std::pair{-63, 63}),
      t.common(1, Choice{79}, matrix_field<uint8_t(C), &MatrixSlot::destination_2>, Encoder::U7, at(C, 3),
               std::pair{0, 78}),
      t.common(2, MatrixDepth{uint8_t(C), 1}, matrix_field<uint8_t(C), &MatrixSlot::depth_2>, Encoder::Biased,
               at(C, 4), std::pair{-63, 63})),
     ...);
}

// Order matters twice. Within a pass the roll consumes random numbers in table order, so moving,
// adding or removing an entry changes what a given seed produces. The pass number must also put an
// entry after those it depends on: ZYLA parameters look up the block kind, and matrix depths look
// up the destination.
constexpr std::array<Entry, TABLE_SIZE> make_table() {
    TableBuilder t;
    // Pass 0: the switches.
    t.zone(0, Switch{}, osc_field<0, &OscState::on>, Encoder::Flag, zone_at(0x11));
    t.zone(0, Switch{}, osc_field<1, &OscState::on>, Encoder::Flag, zone_at(0x45));
    t.zone(0, Switch{}, osc_lfo<0, &LfoState::key_sync>, Encoder::Flag, lfo_at(0x07));
    t.zone(0, Switch{}, osc_lfo<1, &LfoState::key_sync>, Encoder::Flag, lfo_at(0x0F));
    t.zone(0, Switch{}, osc_field<0, &OscState::elastitone>, Encoder::Flag, zone_at(0x41));
    t.zone(0, Switch{}, osc_field<0, &OscState::tempo_sync>, Encoder::Flag, zone_at(0x3D));
    t.zone(0, Switch{}, osc_field<0, &OscState::robot_voice>, Encoder::Flag, zone_at(0x3E));
    t.zone(0, Switch{}, osc_field<1, &OscState::elastitone>, Encoder::Flag, zone_at(0x75));
    t.zone(0, Switch{}, osc_field<1, &OscState::tempo_sync>, Encoder::Flag, zone_at(0x71));
    t.zone(0, Switch{}, osc_field<1, &OscState::robot_voice>, Encoder::Flag, zone_at(0x72));
    t.zone(0, Switch{}, zone_field<&ZoneState::mod_on>, Encoder::Flag, zone_at(0x01));
    t.zone(0, Switch{}, amp_lfo<&LfoState::key_sync>, Encoder::Flag, lfo_at(0x27));
    t.zone(0, Switch{}, zyla_field<0, &ZylaState::on>, Encoder::Flag, zyla_at(0, 0x00));
    t.zone(0, Switch{}, zyla_field<1, &ZylaState::on>, Encoder::Flag, zyla_at(1, 0x00));
    t.zone(0, Switch{}, zyla_lfo<0, &LfoState::key_sync>, Encoder::Flag, lfo_at(0x17));
    t.zone(0, Switch{}, zyla_lfo<1, &LfoState::key_sync>, Encoder::Flag, lfo_at(0x1F));
    // Pass 1: types, waveforms, modes.
    t.zone(1, OscType{}, osc_field<0, &OscState::osc_type>, Encoder::U7, zone_at(0x12));
    t.zone(1, OscType{}, osc_field<1, &OscState::osc_type>, Encoder::U7, zone_at(0x46));
    t.zone(1, Choice{14}, osc_field<0, &OscState::analog_wave>, Encoder::U7, zone_at(0x1E));
    t.zone(1, Choice{14}, osc_field<1, &OscState::analog_wave>, Encoder::U7, zone_at(0x52));
    // The waveform number needs 16 bits and travels as four nibbles, so the entry covers 0x28 to
    // 0x2B.
    t.zone(1, Wave{}, osc_field<0, &OscState::pcm_wave>, Encoder::Nib4U16, zone_at(0x28));
    t.zone(1, Wave{}, osc_field<1, &OscState::pcm_wave>, Encoder::Nib4U16, zone_at(0x5C));
    t.zone(1, Choice{5}, zone_field<&ZoneState::mod_type>, Encoder::U7, zone_at(0x02));
    t.zone(1, Choice{3}, zone_field<&ZoneState::structure>, Encoder::U7, zone_at(0x00));
    t.zone(1, Choice{17}, zyla_field<0, &ZylaState::kind>, Encoder::U7, zyla_at(0, 0x01));
    t.zone(1, Choice{17}, zyla_field<1, &ZylaState::kind>, Encoder::U7, zyla_at(1, 0x01));
    // Pass 2: the values.
    osc_values<0>(t);
    osc_values<1>(t);
    t.zone(2, FULL, zone_field<&ZoneState::orig_level>, Encoder::U7, zone_at(0x03));
    t.zone(2, FULL, zone_field<&ZoneState::mod_env_attack>, Encoder::U7, zone_at(0x04));
    t.zone(2, FULL, zone_field<&ZoneState::mod_env_release>, Encoder::U7, zone_at(0x05));
    // The three Amp encoders hand the whole write to the AMP page, so for these entries
    // Entry::write neither clamps nor stores anything itself.
    t.zone(2, Range{64, 127}, zone_field<&ZoneState::level>, Encoder::AmpLevel, zone_at(0x07));
    t.zone(2, FULL, zone_field<&ZoneState::pan>, Encoder::AmpPan, zone_at(0x0A));
    t.zone(2, SIGNED_63, zone_field<&ZoneState::lfo_level_depth>, Encoder::AmpLfoDepth, zone_at(0x09));
    t.zone(2, Range{0, 100}, amp_env<&EnvState::attack>, Encoder::Nib2, env2_at(0x1C));
    t.zone(2, FULL, amp_env<&EnvState::decay>, Encoder::Nib2, env2_at(0x1E));
    t.zone(2, FULL, amp_env<&EnvState::sustain>, Encoder::U7, env2_at(0x20));
    t.zone(2, FULL, amp_env<&EnvState::release>, Encoder::Nib2, env2_at(0x21));
    t.zone(2, Choice{8}, amp_lfo<&LfoState::wave>, Encoder::U7, lfo_at(0x20));
    t.zone(2, FULL, amp_lfo<&LfoState::rate>, Encoder::Nib2, lfo_at(0x21));
    t.zone(2, FULL, amp_lfo<&LfoState::delay>, Encoder::U7, lfo_at(0x24));
    t.zone(2, FULL, zone_field<&ZoneState::mfx_send>, Encoder::U7, zone_at(0x0D));
    t.zone(2, FULL, zone_field<&ZoneState::chorus_send>, Encoder::U7, zone_at(0x0E));
    t.zone(2, FULL, zone_field<&ZoneState::reverb_send>, Encoder::U7, zone_at(0x0F));
    // The index sequence supplies parameter slots 0..7. Each value travels as four nibbles, so
    // slot K sits at offset 2 + 4K; slot 3 is at 14.
    zyla_values<0>(t, std::make_index_sequence<8>{});
    zyla_values<1>(t, std::make_index_sequence<8>{});
    // The patch-common entries.
    t.common(0, Switch{}, common_field<&SynthParams::mfx_on>, Encoder::Flag, common_at(0x00, 0x1D));
    t.common(0, Switch{}, common_field<&SynthParams::chorus_on>, Encoder::Flag, common_at(0x00, 0x1E));
    t.common(0, Switch{}, common_field<&SynthParams::reverb_on>, Encoder::Flag, common_at(0x00, 0x1F));
    t.common(1, Choice{2}, common_field<&SynthParams::poly>, Encoder::U7, common_at(0x00, 0x10));
    t.common(1, Choice{42}, common_field<&SynthParams::mfx_type>, Encoder::U7, common_at(0x02, 0x00));
    t.common(1, Choice{9}, common_field<&SynthParams::chorus_type>, Encoder::U7, common_at(0x04, 0x00));
    t.common(1, Choice{10}, common_field<&SynthParams::reverb_type>, Encoder::U7, common_at(0x06, 0x00));
    t.common(2, Range{64, 127}, common_field<&SynthParams::mfx_level>, Encoder::U7, common_at(0x02, 0x01));
    t.common(2, Range{64, 127}, common_field<&SynthParams::chorus_level>, Encoder::U7, common_at(0x04, 0x01));
    t.common(2, Range{64, 127}, common_field<&SynthParams::reverb_level>, Encoder::U7, common_at(0x06, 0x01));
    t.common(2, FULL, common_field<&SynthParams::mfx_chorus_send>, Encoder::U7, common_at(0x02, 0x02));
    t.common(2, FULL, common_field<&SynthParams::mfx_reverb_send>, Encoder::U7, common_at(0x02, 0x03));
    t.common(2, FULL, common_field<&SynthParams::chorus_reverb_send>, Encoder::U7, common_at(0x04, 0x02));
    matrix_rows(t, std::make_index_sequence<8>{});
    // The table initialises a constinit object, so reaching this throw makes the build fail; it
    // cannot happen at run time.
    if (t.n != TABLE_SIZE) throw "the table has not 179 entries";
    return t.out;
}

// The two index packs expand to 16 MFX slots and to 8 each for chorus and reverb, 32 in total. The
// slots are four addresses apart because each value is sent as four nibbles; the starting offsets
// differ per effect, after its type, level and sends.
template <size_t... M, size_t... K>
constexpr std::array<Entry, UNDO_FX_SIZE> make_undo_fx(std::index_sequence<M...>, std::index_sequence<K...>) {
    constexpr auto row = [](FieldRef (*f)(SynthState&, uint8_t), uint8_t block, size_t offset) {
        return Entry{Fixed{}, 2, true, f, Encoder::Nib4Biased, common_at(block, uint8_t(offset))};
    };
    return {row(fx_param<&SynthParams::mfx_params, uint8_t(M)>, 0x02, 0x04 + 4 * M)...,
            row(fx_param<&SynthParams::chorus_params, uint8_t(K)>, 0x04, 0x03 + 4 * K)...,
            row(fx_param<&SynthParams::reverb_params, uint8_t(K)>, 0x06, 0x02 + 4 * K)...};
}

// Converts to the field's own width. A value outside that width is cut down without notice, so
// ranges and clamps have to keep it inside beforehand. Booleans take a separate branch that treats
// every non-zero value as true.
template <class T>
void store(T* field, int32_t v) {
    if constexpr (std::is_same_v<T, bool>)
        *field = v != 0;
    else
        *field = T(v);
}

}  // namespace

// constinit forces evaluation at compile time, so other static initialisers can read the table
// without depending on initialisation order.
constinit const std::array<Entry, TABLE_SIZE> TABLE = make_table();
constinit const std::array<Entry, UNDO_FX_SIZE> UNDO_FX =
    make_undo_fx(std::make_index_sequence<16>{}, std::make_index_sequence<8>{});

// A per-zone block moves by its step for each zone, while a common entry ignores the argument.
// With block 0x20 and step 2, zone 5 gives 0x2A. Only the low four bits of the zone count.
uint32_t Entry::packed_address(uint8_t zone) const {
    const uint8_t block = uint8_t(address.block + (common ? 0 : address.zone_step * (zone & 15)));
    return kwo_engine::synth_address(block, address.offset);
}

// Widens whatever type the field has to int32_t, so callers can compare and roll signed, unsigned
// and boolean fields alike.
int32_t Entry::read(const SynthState& state, uint8_t zone) const {
    // `field` only forms a pointer; nothing is written through it here.
    const FieldRef ref = field(const_cast<SynthState&>(state), zone & 15);
    return std::visit([](const auto* p) { return int32_t(*p); }, ref);
}

// Updates the mirror and builds the message from the same value, so the two cannot disagree on the
// path below. The zone comes from the page state and not from an argument, so callers walking the
// zones must set state.zone before each call.
Bytes Entry::write(NativeUiState& state, int32_t value) const {
    switch (encoder) {
        case Encoder::AmpLevel:
            return page_amp::level_write(state, value);
        case Encoder::AmpPan:
            return page_amp::pan_write(state, value);
        case Encoder::AmpLfoDepth:
            return page_amp::lvl_lfo_write(state, value);
        default:
            break;
    }
    const uint8_t zone = state.zone & 15;
    // Clamping comes before both the store and the encoding. A matrix depth of 80 is stored and
    // sent as 63.
    int32_t v = clamped ? std::clamp(value, clamp_min, clamp_max) : value;
    if (encoder == Encoder::Flag) v = v != 0 ? 1 : 0;
    std::visit([v](auto* p) { store(p, v); }, field(state.synth, zone));
    const uint32_t a = packed_address(zone);
    switch (encoder) {
        case Encoder::Biased:
            // Signed values are sent with a bias of 64, so -63..63 becomes 1..127 and stays within
            // seven bits.
            return kwo_engine::dt1_biased(a, v, 64);
        case Encoder::Nib2:
            return kwo_engine::dt1_nib2(a, uint8_t(v));
        case Encoder::Nib4U16:
            return kwo_engine::dt1_nib4_u16(a, uint16_t(v));
        case Encoder::Nib4Biased:
            return kwo_engine::dt1_nib4_biased(a, v);
        default:
            // Flag and U7 end up here; a flag has already been reduced to 0 or 1 above.
            return kwo_engine::dt1_u7(a, v);
    }
}

// ---- the roll ----

uint64_t next(uint64_t& state) {
    // The increment is odd, so the state passes through all 2^64 values before it repeats. Every
    // starting state is usable, zero included.
    state += 0x9E3779B97F4A7C15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The top 24 bits fit a float's significand exactly, so nothing rounds up to 1. The largest result
// is (2^24 - 1) / 2^24, and 0 can occur.
float unit(uint64_t& state) { return float(next(state) >> 40) * 0x1p-24f; }

namespace {

// round(g + a × (target − g)) in single precision, halves away from zero,
// saturating, NaN as 0, then clamped.
int32_t spread(uint64_t& gen, int32_t g, int32_t min, int32_t max, float a) {
    // Computed in 64 bits so that extreme int32_t bounds do not overflow. The range must satisfy
    // min <= max: with max one below min the span would be 0 and the modulo below would divide by
    // zero.
    const uint64_t span = uint64_t(int64_t(max) - int64_t(min) + 1);
    const int64_t target = int64_t(min) + int64_t(next(gen) % span);
    // The value moves the fraction a of the way to the target: from 10 towards 50 with a = 0.5
    // gives 30, and a small a may round back to the old value. An old value outside the range is
    // pulled in by the final clamp whatever a is; for 64..127, going from 0 a quarter of the way
    // to 100 gives 25, which becomes 64.
    const float r = std::round(float(g) + a * (float(target) - float(g)));
    int32_t n = 0;
    if (std::isnan(r))
        n = 0;
    else if (r >= 2147483648.0f)
        n = std::numeric_limits<int32_t>::max();
    else if (r < -2147483648.0f)
        n = std::numeric_limits<int32_t>::min();
    else
        n = int32_t(r);
    return std::clamp(n, min, max);
}

// Choice over 0..r-1: a valid value stays unless the chance draw says.
std::optional<int32_t> choose(uint64_t& gen, int32_t g, int32_t r, float p) {
    // Keeps the modulo below from dividing by zero when the count is 0 or negative.
    r = std::max(r, 1);
    const float u = unit(gen);
    // No result means the field stays as it is. A value outside 0..r-1 is replaced even when the
    // chance draw would have kept it; 9 with r = 8 always gets a new one. The new draw may equal
    // the old value, so with r = 2 and p = 0.5 only about a quarter of rolls change anything.
    if (g >= 0 && g < r && u >= p) return std::nullopt;
    return int32_t(next(gen) % uint64_t(r));
}

// Reads the block kind from the scratch state, which already holds the kind rolled in pass 1, so
// the range belongs to the new kind and not to the one in the original patch. No result leaves the
// parameter alone; that happens when the kind has no specification for the slot or its label
// starts with "PARAM ".
std::optional<int32_t> roll_zyla(const NativeUiState& scratch, const Entry& entry, const ZylaParam& k,
                                 uint8_t zone, uint64_t& gen, float a, float p) {
    const uint8_t type = scratch.synth.zones[zone].zyla[k.block & 1].kind;
    const auto& specs = page_filter::specs(type);
    const page_filter::ParamSpec* spec = nullptr;
    if (k.slot == 0) {
        // Slot 0 takes the first specification without looking at its slot number, and the search
        // for the other slots starts at index 1. The list for a kind must therefore not be empty.
        spec = &specs[0];
    } else {
        for (size_t i = 1; i < specs.size() && !spec; ++i)
            if (specs[i].slot == k.slot) spec = &specs[i];
    }
    if (!spec) return std::nullopt;
    const std::string_view label = spec->label;
    const int32_t g = entry.read(scratch.synth, zone);
    if (label.size() >= 6 && label.starts_with("PARAM ")) return std::nullopt;
    if (label.find("MODE") != std::string_view::npos || label == "AMP TYPE")
        return choose(gen, g, spec->max + 1, p);
    // The adjustments below only narrow the specified range, and several may apply to one
    // parameter. Since spread clamps its result, an old cutoff of 5 comes out as at least 20 even
    // for a tiny amount.
    int32_t min = spec->min, max = spec->max;
    if ((type == 10 || type == 11) && k.slot == 1) max = std::min(max, 100);
    if ((type == 10 || type == 11) && k.slot == 4) min = std::max(min, 20);
    if (type == 16 && k.slot == 1) max = std::min(max, 100);
    if (type == 16 && k.slot == 0) min = std::max(min, 20);
    if (label == "FLT1 CUT" || label == "FLT2 CUT") min = std::max(min, 20);
    if (label == "LEVEL") min = std::max(min, 64);
    return spread(gen, g, min, max, a);
}

}  // namespace

// Dispatches on the kind of draw, leaves v empty when the field is to stay, and writes only when
// the result differs. The old value is read from `zone` but the write goes to scratch.zone, so the
// two must agree for per-zone entries.
void roll_entry(NativeUiState& scratch, const Entry& entry, uint8_t zone, uint64_t& gen,
                std::span<const uint16_t> waves, float a) {
    zone &= 15;
    // Discrete values are redrawn with at most half probability, even at full amount, while ranges
    // use the full amount as the distance to move.
    const float p = a * 0.5f;
    const SynthState& s = scratch.synth;
    const int32_t g = entry.read(s, zone);
    std::optional<int32_t> v;
    if (std::holds_alternative<Fixed>(entry.kind)) {
        return;
    } else if (std::holds_alternative<Switch>(entry.kind)) {
        // The chance draw only allows a redraw, and the redraw is a fair bit. At full amount a
        // switch is flipped in about 0.5 × 0.5 = a quarter of rolls.
        if (p > unit(gen)) v = int32_t(next(gen) & 1);
    } else if (const auto* c = std::get_if<Choice>(&entry.kind)) {
        v = choose(gen, g, c->n, p);
    } else if (std::holds_alternative<OscType>(entry.kind)) {
        // Without waveforms the oscillator type stays too, so a roll cannot turn to PCM with
        // nothing to choose from.
        if (waves.empty()) return;
        const float u = unit(gen);
        if ((g == 0 || g == 1) && u >= p) return;
        v = int32_t(next(gen) & 1);
    } else if (std::holds_alternative<Wave>(entry.kind)) {
        if (waves.empty()) return;
        // The bounds check comes before the cast to uint16_t; otherwise a value outside 16 bits
        // could wrap onto a listed waveform. A waveform missing from the list is always replaced.
        const bool known =
            g >= 0 && g <= 65535 && std::find(waves.begin(), waves.end(), uint16_t(g)) != waves.end();
        const float u = unit(gen);
        if (known && u >= p) return;
        v = int32_t(waves[next(gen) % waves.size()]);
    } else if (std::holds_alternative<MatrixSource>(entry.kind)) {
        // A current source outside the list is kept unless the chance draw replaces it, unlike the
        // out-of-range values in choose.
        if (p > unit(gen)) v = int32_t(MATRIX_SOURCES[next(gen) % MATRIX_SOURCES.size()]);
    } else if (const auto* r = std::get_if<Range>(&entry.kind)) {
        v = spread(gen, g, r->min, r->max, a);
    } else if (const auto* d = std::get_if<MatrixDepth>(&entry.kind)) {
        const MatrixSlot& m = s.matrix[d->control & 7];
        // Uses the destination as it stands after pass 1. If it has become 22, a depth of 40 is
        // brought to 12 or below whatever the amount, because spread clamps.
        const uint8_t dest = d->which == 0 ? m.destination_1 : m.destination_2;
        int32_t min = -63, max = 63;
        if (dest == 1 || dest == 22) min = -12, max = 12;
        if (dest == 4 || dest == 25 || dest == 65) min = -31, max = 63;
        v = spread(gen, entry.read(s, zone), min, max, a);
    } else if (const auto* k = std::get_if<ZylaParam>(&entry.kind)) {
        v = roll_zyla(scratch, entry, *k, zone, gen, a, p);
    }
    // An unchanged value skips the write, so the scratch mirror is touched only for real changes.
    if (!v || *v == entry.read(s, zone)) return;
    entry.write(scratch, *v);
}

// The seed is the generator's state and runs on through all entries, so the same patch, seed,
// amount and waveforms give the same result. How many numbers an entry uses depends on its current
// value, so a change to one early field can alter every later draw.
SynthState roll_patch(const SynthState& mirror, uint64_t seed, float amount, const SynthCatalog* catalog) {
    // Written as a negated comparison so that a NaN amount also returns the patch unchanged.
    if (!(amount > 0)) return mirror;
    const float a = std::min(amount, 1.0f);
    std::vector<uint16_t> waves;
    if (catalog)
        for (const kwo_engine::WaveEntry& w : catalog->waves) waves.push_back(w.number);
    // Entry::write works on a whole page state, so the roll runs in a private one and the caller's
    // mirror stays untouched.
    NativeUiState scratch;
    scratch.synth = mirror;
    for (uint8_t z = 0; z < 16; ++z) {
        // Must be set before the zone's entries are rolled, because Entry::write picks the zone
        // from here.
        scratch.zone = z;
        for (uint8_t pass = 0; pass < 3; ++pass)
            for (const Entry& e : TABLE)
                if (!e.common && e.pass == pass) roll_entry(scratch, e, z, seed, waves, a);
        auto& osc = scratch.synth.zones[z].osc;
        // Runs after the zone's passes, when both switches are final. It applies at any positive
        // amount and also to a zone that had both oscillators off in the original patch.
        if (!osc[0].on && !osc[1].on) osc[0].on = true;
    }
    scratch.zone = 0;
    for (uint8_t pass = 0; pass < 3; ++pass)
        for (const Entry& e : TABLE)
            if (e.common && e.pass == pass) roll_entry(scratch, e, 0, seed, waves, a);
    // A member of a local is not moved implicitly on return, so without std::move the state would
    // be copied.
    return std::move(scratch.synth);
}

// ---- comparing ----

bool same_field(const Entry& entry, const SynthState& a, const SynthState& b) {
    // A common entry ignores the zone, so one comparison is enough; a per-zone entry stops at the
    // first zone that differs.
    if (entry.common) return entry.read(a, 0) == entry.read(b, 0);
    for (uint8_t z = 0; z < 16; ++z)
        if (entry.read(a, z) != entry.read(b, z)) return false;
    return true;
}

// Effect parameters are not part of this table, so two states that differ only there count as
// equal here; same_on_undo_table tells them apart.
bool same_on_table(const SynthState& a, const SynthState& b) {
    return std::all_of(TABLE.begin(), TABLE.end(), [&](const Entry& e) { return same_field(e, a, b); });
}

bool same_on_undo_table(const SynthState& a, const SynthState& b) {
    return same_on_table(a, b) &&
           std::all_of(UNDO_FX.begin(), UNDO_FX.end(), [&](const Entry& e) { return same_field(e, a, b); });
}

// ---- the writes ----

std::vector<Write> field_writes(NativeUiState& state, const SynthState& target, bool with_undo_fx,
                                bool changed_only) {
    // Kept because the loops below overwrite state.zone to steer Entry::write; it is put back
    // before returning.
    const uint8_t zone = state.zone;
    std::vector<Write> out;
    const auto add = [&](const Entry& e, uint8_t z, std::optional<uint8_t> tag) {
        const int32_t v = e.read(target, z);
        // Compares with the mirror as it is at this moment, including what earlier writes in this
        // call have stored. A skipped entry leaves both the mirror and the list as they were.
        if (changed_only && e.read(state.synth, z) == v) return;
        out.push_back({e.write(state, v), tag});
    };
    for (uint8_t z = 0; z < 16; ++z) {
        state.zone = z;
        for (uint8_t pass = 0; pass < 3; ++pass)
            for (const Entry& e : TABLE)
                if (!e.common && e.pass == pass) add(e, z, z);
    }
    state.zone = 0;
    for (uint8_t pass = 0; pass < 3; ++pass) {
        for (const Entry& e : TABLE)
            if (e.common && e.pass == pass) add(e, 0, std::nullopt);
        // The effect slots are all pass 2, so they follow the common type entries of pass 1 and
        // the table's own values of pass 2.
        if (with_undo_fx)
            for (const Entry& e : UNDO_FX)
                if (e.pass == pass) add(e, 0, std::nullopt);
    }
    state.zone = zone;
    return out;
}

// The message must hold at least ten bytes; the length is not checked here.
std::array<uint8_t, 4> dt1_address(const Write& write) {
    const Bytes& m = write.message;
    return {m[6], m[7], m[8], m[9]};
}

// Arrays compare element by element from the first byte, which matches the numeric order of a
// big-endian address. Stability matters when two writes share an address: the later one stays
// later and still decides the final value. The pass order of field_writes is given up here.
void sort_by_address(std::vector<Write>& writes) {
    std::stable_sort(writes.begin(), writes.end(),
                     [](const Write& a, const Write& b) { return dt1_address(a) < dt1_address(b); });
}

// Walks the sorted writes once and either extends the last element or starts a new one.
// Overlapping or repeated addresses are never joined, so their order survives. The messages are
// then rebuilt from the merged data, since the old head and closing bytes no longer apply.
std::vector<Write> coalesce(std::vector<Write> sorted, const SysexImage& image) {
    struct Element {
        std::optional<uint8_t> zone;
        std::array<uint8_t, 4> address;
        Bytes data;
    };
    std::vector<Element> elements;
    for (Write& w : sorted) {
        const std::array<uint8_t, 4> a = dt1_address(w);
        // The data lies between the ten leading bytes, which end with the address, and the two
        // closing bytes.
        const auto first = w.message.begin() + 10, last = w.message.end() - 2;
        if (!elements.empty()) {
            Element& l = elements.back();
            const std::array<uint8_t, 4>& b = l.address;
            // The offset just after the last element's data. With two bytes at 0x10 it is 0x12, so
            // a write at 0x14 leaves a gap of two, at 0x12 and 0x13.
            const size_t end = size_t(b[3]) + l.data.size();
            const size_t len = size_t(last - first);
            // The test that the write starts at or after the end must precede the gap test: both
            // are unsigned, and a[3] - end would wrap to a huge number for an overlapping write.
            bool joins = a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] >= end &&
                         size_t(a[3]) + len <= size_t(b[3]) + 128 && a[3] - end <= 11;
            const auto block = joins ? image.block({a[0], a[1], a[2]}) : std::nullopt;
            // Gap bytes are sent along with the data, so each must have a known value; a guess
            // would overwrite a parameter nobody asked to change. Writes that touch directly skip
            // this loop and join even when the image has no such block.
            for (size_t g = end; joins && g < a[3]; ++g) joins = block && g < block->size() && (*block)[g];
            if (joins) {
                for (size_t g = end; g < a[3]; ++g) l.data.push_back(*(*block)[g]);
                l.data.insert(l.data.end(), first, last);
                continue;
            }
        }
        elements.push_back({w.zone, a, Bytes(first, last)});
    }
    std::vector<Write> out;
    out.reserve(elements.size());
    for (const Element& e : elements) {
        // The first address byte goes into the lowest eight bits of the packed form, the reverse
        // of the order used for sorting.
        const uint32_t packed = uint32_t(e.address[0]) | uint32_t(e.address[1]) << 8 |
                                uint32_t(e.address[2]) << 16 | uint32_t(e.address[3]) << 24;
        out.push_back({kwo_engine::sysex_dt1(packed, e.data), e.zone});
    }
    return out;
}

}  // namespace kwo_plugin::native_ui::random
