#pragma once
// The expansion-card pages' state as the editor shell uses it: the card image
// taken from the engine, the card's patch names, and what the editor writes
// into it each frame. The card pages themselves come later; `draw` draws
// nothing yet.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/card_sysex.h"
#include "plugin/native_ui.h"

namespace kwo_plugin::native_ui::card {

// The card kind of a card mode (0 for MD-1, 1 for MD-2), or none for no card.
std::optional<uint8_t> kind_of_mode(uint8_t card_mode);

struct CardUiState {
    CardUiState();
    explicit CardUiState(std::shared_ptr<const Clock> clock);

    std::shared_ptr<const Clock> clock;

    std::optional<Bytes> undo_image;
    float amount = 0.25f;
    bool end_mute_pending = false;
    bool renew_mute_pending = false;
    Bytes image;
    Bytes last_message;
    // The engine information the system keys show, written every frame.
    EngineInfo system_keys;
    std::optional<std::vector<std::optional<std::string>>> names;
    std::optional<Instant> edit_stamp;
    uint64_t generation = 0;
    uint64_t names_generation = 0;
    uint64_t sysex_queued = 0;
    bool complete = false;
    bool output_muted = false;
    uint8_t kind = 2;  // 0 MD-1, 1 MD-2, 2 none

    // Forgets the card.
    void reset();
    // Offers an engine image (already of the selected card's kind).
    void sync_from_engine(std::optional<kwo_engine::CardImage> image, bool pointer_down);
};

// The card pages (none yet): draws nothing and returns no actions.
Actions draw(ui::Ui& ui, const ui::Rect& rect, CardUiState& state);

}  // namespace kwo_plugin::native_ui::card
