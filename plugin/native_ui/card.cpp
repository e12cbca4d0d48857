#include "plugin/native_ui/card.h"

#include <utility>

namespace kwo_plugin::native_ui::card {

namespace {
// Image lengths of MD-1 and MD-2.
constexpr size_t IMAGE_LENGTH[2] = {448, 654};
}  // namespace

std::optional<uint8_t> kind_of_mode(uint8_t card_mode) {
    if (card_mode == 1) return uint8_t{0};
    if (card_mode == 2) return uint8_t{1};
    return std::nullopt;
}

CardUiState::CardUiState() : CardUiState(steady_clock()) {}

CardUiState::CardUiState(std::shared_ptr<const Clock> clock) : clock(std::move(clock)) {}

void CardUiState::reset() {
    kind = 2;
    image.clear();
    complete = false;
    generation = 0;
    edit_stamp.reset();
    last_message.clear();
    names.reset();
    names_generation = 0;
    renew_mute_pending = false;
    undo_image.reset();
}

void CardUiState::sync_from_engine(std::optional<kwo_engine::CardImage> offered, bool pointer_down) {
    if (!offered || offered->kind > 1) return;
    const auto& img = *offered;
    const bool quiet = !pointer_down && (!edit_stamp || clock->now() - *edit_stamp > EDIT_HOLD);
    if (!(img.kind != kind || !complete || quiet)) return;
    const size_t length = IMAGE_LENGTH[img.kind];
    image.assign(length, 0);
    for (size_t i = 0; i < length && i < img.bytes.size(); ++i)
        if (i < img.known.size() && img.known[i] == 1) image[i] = img.bytes[i];
    kind = img.kind;
    complete = img.is_complete();
    generation = img.generation;
    last_message.clear();
}

}  // namespace kwo_plugin::native_ui::card
