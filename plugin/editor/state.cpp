#include "plugin/editor/state.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "plugin/config.h"

namespace kwo_plugin::editor {

namespace {

using kwo_engine::CardMode;

std::string lower_trimmed(std::string_view text) {
    std::string out(config::trim(text));
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

void DialogSlot::put(std::unique_ptr<PendingDialog> pending) {
    std::lock_guard g(lock_);
    pending_ = std::move(pending);
}

bool DialogSlot::pending() {
    std::lock_guard g(lock_);
    return pending_ != nullptr;
}

std::optional<std::vector<std::filesystem::path>> DialogSlot::poll(ui::Ui& ui) {
    std::optional<DialogAnswer> answer;
    {
        std::lock_guard g(lock_);
        if (!pending_) return std::nullopt;
        answer = pending_->poll();
        if (answer) pending_.reset();
    }
    if (!answer) {
        ui.request_repaint_after(std::chrono::milliseconds(100));
        return std::nullopt;
    }
    return std::move(*answer);
}

Saved Saved::read(KwoParams& params, HubLink& hub) {
    Saved saved;
    const std::string backlight = lower_trimmed(params.backlight.get());
    saved.backlight = backlight == "amber" ? 1 : backlight == "green" ? 2 : 0;
    saved.skin = skin::layout::skin_mode_from_name(params.skin.get()).value_or(SkinMode::Hd);
    const auto card = CardMode::from_name(params.card.field.get());
    saved.card = card && card->value != CardMode::UNKNOWN ? card->value : hub.slot_card().value;
    return saved;
}

State::State(std::shared_ptr<HubLink> hub_link, std::shared_ptr<KwoParams> kwo_params,
             std::shared_ptr<const native_ui::Clock> the_clock)
    : hub(std::move(hub_link)),
      params(std::move(kwo_params)),
      clock(std::move(the_clock)),
      page_state(clock),
      card_state(clock),
#if __APPLE__
      dialogs(appkit_dialogs()),
      opener(xdg_opener()),
      main_queue(main_dispatch_queue()) {
#else
      dialogs(portal_dialogs()),
      opener(xdg_opener()) {
#endif
    const Saved saved = Saved::read(*params, *hub);
    skin = saved.skin;
    backlight = saved.backlight;
    card = saved.card;
    if (skin == SkinMode::Hd) hub->set_hd_wanted(true);
    adc_values.fill(512);
    adc_values[11] = 0;
    knob_levels.fill(64);
}

}  // namespace kwo_plugin::editor
