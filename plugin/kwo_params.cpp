// The plug-in's persisted fields and the state document.
#include "plugin/kwo_params.h"

#include "plugin/hub.h"

namespace kwo_plugin {

std::string TextField::get() { return {}; }
void TextField::set(std::string_view) {}

namespace buffer {
std::optional<Buffer> from_name(std::string_view) { return std::nullopt; }
const char* name(Buffer) { return "normal"; }
const char* mode_name(uint8_t) { return "normal"; }
void BufferField::set(std::string_view) {}
void BufferField::choose(Buffer) {}
std::string BufferField::saved_text() { return {}; }
}  // namespace buffer

namespace state {
void CardField::set(std::string_view) {}
void MachineState::set(std::string_view, std::optional<std::filesystem::path>) {}
std::string MachineState::get() { return {}; }
}  // namespace state

namespace framework {
std::pair<uint32_t, uint32_t> EditorState::size() { return {width, height}; }
void EditorState::set_size(uint32_t, uint32_t) {}
uint32_t LatencyCell::swap(uint32_t) { return 0; }
}  // namespace framework

KwoParams::KwoParams(std::shared_ptr<hub::Hub> hub)
    : hub(hub), buffer(hub), card(hub), machine_state(hub) {}

std::map<std::string, std::string> KwoParams::serialize_fields() { return {}; }
void KwoParams::deserialize_fields(const std::map<std::string, std::string>&) {}
std::string KwoParams::save_state() { return {}; }
kwo::Status KwoParams::load_state(std::string_view) { return {}; }

skin::layout::SkinMode persisted_skin(KwoParams&) { return skin::layout::SkinMode::Hd; }
void pin_editor_size(framework::EditorState&, bool) {}
std::optional<std::string> choose_package(KwoParams&) { return std::nullopt; }

}  // namespace kwo_plugin
