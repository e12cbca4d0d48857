#pragma once
// The expansion-card pages' state: the page-side mirror of the MD-1 or MD-2
// card's memory (the card image), the card data-set messages every edit
// turns into, the randomiser's undo image and run, and the pages' selections.
// Only the editor's window thread touches it; what it sends leaves as
// actions, and what it receives the editor shell hands to it each frame.
//
// Also the description of one card parameter (`Param`, `Show`) and the value
// mapping every byte widget of the pages shares.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/card_sysex.h"
#include "plugin/native_ui.h"
#include "plugin/native_ui/card/random_run.h"

namespace kwo_plugin::native_ui::card {

using kwo_engine::CardImage;
using kwo_engine::DumpRegion;
using kwo_engine::PatchNames;

inline constexpr uint8_t KIND_MD1 = 0;
inline constexpr uint8_t KIND_MD2 = 1;
inline constexpr uint8_t KIND_NONE = 2;

// The card sections of MD-1 (index 0) and MD-2 (index 1): the engine's dump
// regions, the units of the card's dump and of completeness.
inline constexpr std::array<std::span<const DumpRegion>, 2> CARD_SECTIONS = {
    std::span<const DumpRegion>(kwo_engine::MD1_REGIONS),
    std::span<const DumpRegion>(kwo_engine::MD2_REGIONS)};

// The sections of a kind; none for kind 2 (no card) or anything else.
std::span<const DumpRegion> sections(uint8_t kind);
// 448 for MD-1, 654 for MD-2, 0 otherwise.
size_t image_length(uint8_t kind);
// Whether image offset `offset` lies in a section of the kind.
bool in_section(uint8_t kind, size_t offset);

// The card kind of a card mode (0 for MD-1, 1 for MD-2), or none for no card.
std::optional<uint8_t> kind_of_mode(uint8_t card_mode);

// How a card value is shown.
struct Show {
    struct Plain {};
    struct Signed {
        int32_t bias;
    };
    struct Offset {
        int32_t bias;
    };
    struct Note {
        int32_t bias;
    };
    struct Names {
        std::span<const char* const> names;
    };
    struct Custom {
        std::string (*format)(int32_t);
    };
    std::variant<Plain, Signed, Offset, Note, Names, Custom> form = Plain{};

    // Plain: v. Signed: v - bias with "+" before a positive result. Offset:
    // v + bias. Note: the name of n = v + bias and its octave floor(n / 12) - 1
    // ("C4" for 60, "B-2" for -1). Names: the v-th name, or v when there is
    // none. Custom: the formatter's text.
    std::string text(int32_t v) const;
};

// The name and octave of note n, as Show::Note shows it.
std::string note_text(int32_t n);

// One card parameter: its byte's image offset (block-relative in the pages'
// static tables), its stored range and the value a ring's double click sets.
struct Param {
    Show show;
    size_t offset = 0;
    uint8_t min = 0;
    uint8_t max = 127;
    uint8_t default_value = 0;
};

// A description as the maps' tables spell it: offset, stored maximum, how it
// is shown, default and stored minimum.
inline Param describe(size_t offset, uint8_t max, Show show = {}, uint8_t def = 0, uint8_t min = 0) {
    return Param{show, offset, min, max, def};
}
inline Show named(std::span<const char* const> names) { return Show{Show::Names{names}}; }

// A parameter with the caption it is shown under.
struct Labelled {
    const char* label;
    Param param;
};

// The size index of a card ring: 0 large, 1 medium, 2 small.
using RingSize = uint8_t;
// Ring cell heights and ring diameters by size index.
inline constexpr std::array<float, 3> RING_CELL_HEIGHT = {80, 60, 20};
inline constexpr std::array<float, 3> RING_DIAMETER = {64, 44, 20};

struct CardUiState {
    // The default state on the process's steady clock.
    CardUiState();
    explicit CardUiState(std::shared_ptr<const Clock> clock);

    std::shared_ptr<const Clock> clock;

    std::optional<random_run::Run> run;
    std::optional<Bytes> undo_image;
    float amount = 0.25f;
    bool end_mute_pending = false;
    bool renew_mute_pending = false;
    Bytes image;
    Bytes last_message;
    // The engine information the system keys show, written every frame.
    EngineInfo system_keys;
    std::optional<PatchNames> names;
    std::optional<Instant> edit_stamp;
    uint64_t generation = 0;
    unsigned md1_page = 0;
    unsigned md1_tone = 0;
    unsigned md1_partial = 0;
    unsigned md1_tone_tab = 0;
    uint8_t md1_program = 0;
    unsigned md2_page = 0;
    unsigned md2_carrier = 0;
    uint8_t md2_program = 0;
    uint64_t names_generation = 0;
    uint64_t sysex_queued = 0;
    bool complete = false;
    bool output_muted = false;
    uint8_t kind = KIND_NONE;

    Instant now() const { return clock->now(); }

    // Forgets the card; a run in progress is dropped and its mute ends at the
    // next frame.
    void reset();
    // Offers an engine image (already of the selected card's kind). During a
    // run it becomes the run's readback; otherwise it is taken unless a
    // complete image of this card is shown and an edit is at most 350 ms old
    // or a pointer button is held.
    void sync_from_engine(std::optional<CardImage> image, bool pointer_down);
    // Writes `bytes` into the image at `offset` and queues one data-set
    // message for them, unless it equals the last one. Nothing without a card
    // or when the bytes do not fit in the image.
    void set_bytes(Actions& actions, size_t offset, std::span<const uint8_t> bytes);
    // Program change `program` on MIDI channel 1; refused (false) during a run.
    bool program_change(Actions& actions, uint8_t program);
    // Starts a run of card kind `kind` towards `target`; the image shows the
    // target at once.
    void begin_run(uint8_t kind, bool undo, Bytes target, Instant now);
};

// The value a byte widget shows: the byte at the parameter's offset (0 beyond
// the image) clamped to its range. A parameter whose minimum lies above its
// maximum is a programming error and stops the program.
uint8_t read_value(const CardUiState& state, const Param& param);
// A byte widget's change: the value clamped to the range and masked with 0x7F,
// written as one byte through set_bytes.
void write_value(CardUiState& state, Actions& actions, const Param& param, int32_t value);

// One frame of the run: the pending mute actions, then one run step and, while
// the run goes on, HoldMute. The status says how the step left the run.
random_run::Status advance(CardUiState& state, Actions& actions);
// As advance; true while the run goes on (the caller asks for another frame).
bool advance_run(CardUiState& state, Actions& actions);

// The card pages' entry, once a frame: the pending mute actions and the
// run's step (asking for the next frame at once while the run goes on), the
// background over `rect`, then the pages of the card kind shown. The actions
// go to the editor shell, which executes them in order after the frame.
Actions draw(ui::Ui& ui, const ui::Rect& rect, CardUiState& state);

// ---- the card widgets, each bound to one image byte ----

// A ring knob in `cell` showing the parameter's value (its byte clamped to
// its range, 0 beyond the image) as `Param::show` spells it; a change is
// written as one byte.
void ring(ui::Ui& ui, std::string_view id, const ui::Rect& cell, RingSize size, std::string_view label,
          CardUiState& state, Actions& actions, const Param& param);
// The entries as rings left to right in equal cells of `row`, each cell as
// high as the size's ring cell; entry i has the id `id` + "_" + i.
void ring_row(ui::Ui& ui, std::string_view id, const ui::Rect& row, RingSize size, CardUiState& state,
              Actions& actions, std::span<const Labelled> entries);
// A segmented selector over a parameter shown by names, the names from
// `Param::min` to `Param::max` (as far as there are names), left at x and
// centred on y; its width. Draws nothing and gives 0 for any other `Show`.
float words(ui::Ui& ui, std::string_view id, CardUiState& state, Actions& actions, const Param& param,
            float x, float y, float size);

// The randomiser row from `left` to `right`, centred on `y`: AMOUNT, the roll
// button with the run's progress, MUTED and UNDO. A roll (seeded from the
// wall clock) or an undo starts a run; the run's messages leave from the next
// frame on.
void random_row(ui::Ui& ui, std::string_view id, CardUiState& state, float left, float right, float y);

}  // namespace kwo_plugin::native_ui::card
