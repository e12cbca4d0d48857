#pragma once
// The names of the modulation matrix's sources and destinations, indexed by
// the byte the patch stores, each with its long caption and the section the
// pickers list it in; and the pickers' section lists.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace kwo_plugin::native_ui::matrix_labels {

enum class Group : uint8_t {
    Off = 0,
    MidiCc = 1,
    BendAft = 2,
    VeloKey = 3,
    Controllers = 4,
    Osc1 = 5,
    Osc2 = 6,
    Zyla1 = 7,
    Zyla2 = 8,
    Amp = 9,
    Fx = 10,
};

struct Label {
    std::string_view name;     // shown on the page: "CC01", "OSC1-PITCH"
    std::string_view caption;  // the long name; may be empty
    Group group = Group::Off;
    bool operator==(const Label&) const = default;
};

inline constexpr size_t SOURCE_COUNT = 109;
inline constexpr size_t DESTINATION_COUNT = 79;

// Entry i is the name of the stored byte i.
std::span<const Label, SOURCE_COUNT> sources();
std::span<const Label, DESTINATION_COUNT> destinations();

// One section of a picker list, in display order.
struct SectionSpec {
    Group group;
    std::string_view title;
};
inline constexpr std::array<SectionSpec, 5> SOURCE_SECTIONS = {{
    {Group::Off, "OFF"},
    {Group::MidiCc, "MIDI CC"},
    {Group::BendAft, "BEND / AFT"},
    {Group::VeloKey, "VELO / KEY"},
    {Group::Controllers, "CONTROLLERS"},
}};
inline constexpr std::array<SectionSpec, 7> DESTINATION_SECTIONS = {{
    {Group::Osc1, "OSC 1"},
    {Group::Osc2, "OSC 2"},
    {Group::Zyla1, "ZYLA 1"},
    {Group::Zyla2, "ZYLA 2"},
    {Group::Amp, "AMP"},
    {Group::Fx, "FX"},
    {Group::Off, "OFF"},
}};

}  // namespace kwo_plugin::native_ui::matrix_labels
