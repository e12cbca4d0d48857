// The Hub: engine starts and replacements, the audio-port hand-off, park and
// stop, and the helper threads of one plug-in instance.
#include "plugin/hub.h"

namespace kwo_plugin::hub {

bool Signal::sleep(std::chrono::nanoseconds) { return !closed(); }
void Signal::close() {
    std::lock_guard g(lock_);
    closed_ = true;
    wake_.notify_all();
}
bool Signal::closed() {
    std::lock_guard g(lock_);
    return closed_;
}

bool Helpers::spawn(const char*, std::function<void()>) { return false; }
void Helpers::close_and_join() { signal_->close(); }
size_t Helpers::count() { return 0; }

kwo_engine::engine::Config engine_config(const std::filesystem::path& package, CardMode card,
                                         const std::filesystem::path& settings_dir, uint64_t fill,
                                         std::optional<kwo_engine::Bytes> saved_state) {
    kwo_engine::engine::Config c;
    c.package = package;
    c.cache_dir = settings_dir / "cache";
    c.saved_state = std::move(saved_state);
    c.fill = fill;
    c.card = card;
    return c;
}
uint64_t buffer_frames(uint8_t) { return 4096; }
bool same_package(const std::filesystem::path& a, const std::filesystem::path& b) { return a == b; }

std::shared_ptr<Hub> Hub::create() { return std::make_shared<Hub>(); }
Hub::Hub() {}
Hub::~Hub() {}

std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> Hub::card_image(uint64_t) {
    return std::nullopt;
}
std::optional<std::vector<uint32_t>> Hub::framebuffer() { return std::nullopt; }
bool Hub::panel_input(kwo_engine::PanelInput) { return false; }
std::optional<std::pair<kwo_engine::SynthState, uint64_t>> Hub::synth_state(uint64_t) { return std::nullopt; }
bool Hub::load_patches(std::vector<kwo_engine::p00::PatchFile>) { return false; }
uint64_t Hub::sysex_queued() { return 0; }
bool Hub::send_midi_raw(kwo_engine::Bytes) { return false; }
void Hub::set_hd_wanted(bool on) { hd_wanted = on; }
std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> Hub::synth_catalog() { return std::nullopt; }
bool Hub::send_sysex_file(std::vector<kwo_engine::Bytes>) { return false; }
std::optional<kwo_engine::PatchLoad> Hub::take_patch_load() { return std::nullopt; }
std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>> Hub::card_patch_names(
    uint64_t) {
    return std::nullopt;
}
bool Hub::cancel_sysex_file() { return false; }
uint64_t Hub::sysex_file_remaining() { return 0; }
void Hub::set_framebuffer_wanted(bool on) { framebuffer_wanted = on; }

bool Hub::exchange_audio(std::optional<AudioPort>&) { return false; }
void Hub::set_package_and_card(const std::filesystem::path&, CardMode, bool) {}
void Hub::ensure_package_and_card(const std::filesystem::path&, CardMode) {}
void Hub::set_card(CardMode) {}
std::optional<std::filesystem::path> Hub::package() { return std::nullopt; }
Snapshot Hub::snapshot() { return {}; }
void Hub::park(const std::shared_ptr<Hub>&) {}
void Hub::stop() {}
void Hub::stop_in_background(EngineHandle) {}
void Hub::drop_returned_ports() {}

uint64_t Hub::since_started() const { return 0; }
void Hub::hold_mute() {}
void Hub::renew_mute() {}
void Hub::end_mute() {}

}  // namespace kwo_plugin::hub
