#pragma once
// The plug-in's parameter set and persisted fields: the seven parameters the
// host sees, and the eight fields the host keeps in its project,
//
//   "package-path", "backlight", "skin", "buffer", "daw-sync", "card",
//   "editor-state-v2", "machine-state",
//
// with what each stored value does when it comes back, and the whole state
// document (state_codec.h) the host saves and loads. One KwoParams per
// instance, shared by the instance, the framework and the editor.
//
// Threads: each text field has its own mutex, taken briefly; the audio
// thread only ever tries the "daw-sync" one. "buffer", "card" and
// "machine-state" reach the instance's Hub, never while a field lock is held.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kwo/error.h"
#include "plugin/identity.h"
#include "plugin/params.h"
#include "plugin/skin/layout.h"

namespace kwo_plugin::hub {
class Hub;
}

namespace kwo_plugin {

// A text under its own mutex. Setting it replaces invalid UTF-8 by U+FFFD,
// so that every saved document loads again.
struct TextField {
    std::mutex lock;
    std::string text;

    std::string get();
    void set(std::string_view value);
};

namespace buffer {

// The engine's buffer setting: 0 normal (4,096 frames), 1 low (2,048),
// 2 lowest (1,024); the Hub keeps it as its buffer_mode byte.
enum class Buffer : uint8_t { Normal = 0, Low = 1, Lowest = 2 };

// Trimmed of white space, ASCII letters without case: "normal", "low",
// "lowest"; none for anything else.
std::optional<Buffer> from_name(std::string_view text);
// "normal", "low", "lowest".
const char* name(Buffer buffer);
// The name of a Hub buffer_mode: "normal" for 0 and anything above 2.
const char* mode_name(uint8_t buffer_mode);

// The "buffer" field: its stored text, mirrored into the Hub's buffer_mode.
struct BufferField {
    explicit BufferField(std::shared_ptr<hub::Hub> hub) : hub(std::move(hub)) {}
    std::shared_ptr<hub::Hub> hub;
    TextField field;

    // A restored text: the Hub gets its setting (normal when unrecognised),
    // and the text is kept unchanged.
    void set(std::string_view text);
    // The editor's choice: the canonical name, then the Hub's setting.
    void choose(Buffer buffer);
    // The text to save: the stored one, or the name of the Hub's setting
    // when it is empty.
    std::string saved_text();
};

}  // namespace buffer

namespace state {

// The "card" field: its stored text; a recognised name sets the Hub's card
// (the running engine is left alone).
struct CardField {
    explicit CardField(std::shared_ptr<hub::Hub> hub) : hub(std::move(hub)) {}
    std::shared_ptr<hub::Hub> hub;
    TextField field;

    void set(std::string_view text);
};

// The "machine-state" field: its value is the Hub's saved text.
struct MachineState {
    explicit MachineState(std::shared_ptr<hub::Hub> hub) : hub(std::move(hub)) {}
    std::shared_ptr<hub::Hub> hub;

    // A restored value: base64 bytes go to Hub::offer_restore (restarting an
    // engine for `package` when given); an empty text re-ensures the Hub's
    // package and card; invalid base64 is logged and ignored.
    void set(std::string_view text, std::optional<std::filesystem::path> package = std::nullopt);
    std::string get();
};

}  // namespace state

namespace framework {

// The editor window's state: its logical size (persisted), whether the
// window is open, and a size the editor asked the host for.
struct EditorState {
    std::mutex lock;
    uint32_t width = 800;
    uint32_t height = 600;
    bool open = false;
    std::optional<std::pair<uint32_t, uint32_t>> requested;

    std::pair<uint32_t, uint32_t> size();
    void set_size(uint32_t w, uint32_t h);
    bool is_open();
    void set_open(bool on);
    // The editor asks for a new size; the host side takes it.
    void request_size(uint32_t w, uint32_t h);
    std::optional<std::pair<uint32_t, uint32_t>> take_request();
};

// The latency the plug-in reports; the format wrapper tells the host when
// `changed` is set.
struct LatencyCell {
    std::atomic<uint32_t> latency{0};
    std::atomic<bool> changed{false};

    // Stores `samples`; returns the previous value and sets `changed` when
    // it differs.
    uint32_t swap(uint32_t samples);
};

}  // namespace framework

// The plug-in version, the state document's "version".
inline constexpr const char* VERSION = identity::VERSION;

struct KwoParams {
    explicit KwoParams(std::shared_ptr<hub::Hub> hub);
    KwoParams(const KwoParams&) = delete;
    KwoParams& operator=(const KwoParams&) = delete;

    std::shared_ptr<hub::Hub> hub;
    framework::ParamSet params;

    TextField package_path;
    TextField backlight;
    TextField skin;
    buffer::BufferField buffer;
    TextField daw_sync;
    state::CardField card;
    framework::EditorState editor_state;
    state::MachineState machine_state;

    // Key to the field's JSON text, one entry per field.
    std::map<std::string, std::string> serialize_fields();
    // Applies stored fields in key order, "machine-state" last (its restart
    // then uses the package the restored fields choose); texts that are not
    // the field's form, and unknown keys, are skipped.
    void deserialize_fields(const std::map<std::string, std::string>& fields);

    // The state document: {"version":…,"params":{…},"fields":{…}}.
    std::string save_state();
    // Applies a document (parameters, then fields); a document that does not
    // read fails whole and changes nothing.
    kwo::Status load_state(std::string_view text);
};

// The skin the "skin" field names: the panel skin only when it says so;
// an empty or unknown name gives HD.
skin::layout::SkinMode persisted_skin(KwoParams& params);
// Keeps the persisted editor size on the aspect of the chosen skin, or sets
// the skin's default size.
void pin_editor_size(framework::EditorState& state, bool panel);
// The OS package an engine start uses: the "package-path" field trimmed of
// white space, else KWO_PACKAGE (unchanged), else "package" in config.txt;
// none when all are empty.
std::optional<std::string> choose_package(KwoParams& params);

}  // namespace kwo_plugin
