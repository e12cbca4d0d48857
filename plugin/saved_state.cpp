// The saved state and its refresh: see saved_state.h and hub.h.
#include "plugin/saved_state.h"

#include "plugin/hub.h"

namespace kwo_plugin::state {

Instant epoch() {
    static const Instant origin = Clock::now();
    return origin;
}

uint64_t stamp(Instant t) {
    (void)t;
    return 0;
}

bool should_refresh(Instant now, const Quiet& quiet) {
    (void)now;
    (void)quiet;
    return false;
}

void SavedState::mark_dirty() {}
void SavedState::note_input() {}
void SavedState::note_midi(const uint8_t* bytes, size_t len) {
    (void)bytes;
    (void)len;
}
void SavedState::clear_held() {}
bool SavedState::any_held() const { return false; }
void SavedState::store(std::span<const uint8_t> bytes) { (void)bytes; }
std::shared_ptr<const std::string> SavedState::current_text() { return text; }
Quiet SavedState::quiet() { return {}; }

}  // namespace kwo_plugin::state

namespace kwo_plugin::hub {

void Hub::start_refresher(const std::shared_ptr<Hub>& hub) { (void)hub; }
Refresh Hub::run_refresh(state::Instant now) {
    (void)now;
    return Refresh::Skipped;
}
void Hub::save_soon(const std::shared_ptr<Hub>& hub) { (void)hub; }
void Hub::offer_restore(std::vector<uint8_t> bytes, std::optional<std::filesystem::path> package) {
    (void)bytes;
    (void)package;
}
std::optional<std::string> Hub::restore_note() { return std::nullopt; }

}  // namespace kwo_plugin::hub
