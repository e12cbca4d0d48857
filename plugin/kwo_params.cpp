// The plug-in's persisted fields and the state document the host keeps.
#include "plugin/kwo_params.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "kwo/log.h"
#include "plugin/config.h"
#include "plugin/hub.h"
#include "plugin/state_codec.h"

namespace kwo_plugin {

namespace {

constexpr const char* LOG_TARGET = "kwo_plugin::state";

// The encoding of a text field: a JSON string of its text.
std::string encoded(TextField& field) { return state::json_string(field.get()); }

// A size of the editor: an unsigned integer that fits 32 bits.
std::optional<uint32_t> size_value(const nlohmann::json& j) {
    // Negative numbers and numbers written with a fraction fail here, so 800 is accepted but 800.0
    // is not.
    if (!j.is_number_unsigned()) return std::nullopt;
    const uint64_t v = j.get<uint64_t>();
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return uint32_t(v);
}

// The stored editor state: {"size":[w,h]} (other members ignored) or [w,h].
std::optional<std::pair<uint32_t, uint32_t>> read_editor_size(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value. That is neither an object nor
    // an array, so it ends in the array check below as no size.
    const auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    const nlohmann::json* size = &j;
    if (j.is_object()) {
        const auto it = j.find("size");
        if (it == j.end()) return std::nullopt;
        size = &*it;
    }
    if (!size->is_array() || size->size() != 2) return std::nullopt;
    const auto w = size_value((*size)[0]), h = size_value((*size)[1]);
    if (!w || !h) return std::nullopt;
    return std::pair{*w, *h};
}

// Half away from zero, held within the range of u32.
uint32_t round_size(double v) {
    const double r = std::round(v);
    // Written as a negation so that NaN gives 0 as well. Both range checks must come before the
    // cast, since converting a double that does not fit the integer type is undefined.
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return uint32_t(r);
}

}  // namespace

// ---- TextField ----

std::string TextField::get() {
    std::lock_guard guard(lock);
    return text;
}

void TextField::set(std::string_view value) {
    // Cleaned before the lock is taken, so that the mutex is held only for the move and a thread
    // that merely tries it seldom finds it taken.
    std::string clean = state::sanitize_utf8(value);
    std::lock_guard guard(lock);
    text = std::move(clean);
}

// ---- buffer ----

namespace buffer {

std::optional<Buffer> from_name(std::string_view text) {
    text = config::trim(text);
    // Only the host's text is folded to lower case, so the names passed in must be lower case
    // already. " LOW " is trimmed and folded to "low" and matches; "lowe" already fails on its
    // length.
    auto is = [&](std::string_view name) {
        if (text.size() != name.size()) return false;
        for (size_t i = 0; i < name.size(); ++i) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != name[i]) return false;
        }
        return true;
    };
    if (is("normal")) return Buffer::Normal;
    if (is("low")) return Buffer::Low;
    if (is("lowest")) return Buffer::Lowest;
    return std::nullopt;
}

const char* name(Buffer buffer) { return mode_name(uint8_t(buffer)); }

const char* mode_name(uint8_t buffer_mode) {
    constexpr const char* NAMES[] = {"normal", "low", "lowest"};
    return buffer_mode < std::size(NAMES) ? NAMES[buffer_mode] : "normal";
}

void BufferField::set(std::string_view text) {
    hub->buffer_mode.store(uint8_t(from_name(text).value_or(Buffer::Normal)));
    field.set(text);
}

void BufferField::choose(Buffer buffer) {
    field.set(name(buffer));
    hub->buffer_mode.store(uint8_t(buffer));
}

std::string BufferField::saved_text() {
    std::string text = field.get();
    if (text.empty()) text = mode_name(hub->buffer_mode.load());
    return text;
}

}  // namespace buffer

// ---- card and machine state ----

namespace state {

using kwo_engine::CardMode;

void CardField::set(std::string_view text) {
    const auto card = CardMode::from_name(text);
    // A name that reads as UNKNOWN leaves the Hub's card alone, just like a name that does not
    // read at all. The text is stored in each case. The slot lock ends with the inner block, so it
    // is not held while the field's own mutex is taken.
    if (card && card->value != CardMode::UNKNOWN) {
        std::lock_guard guard(hub->slot_lock);
        hub->slot.card = *card;
    }
    field.set(text);
}

void MachineState::set(std::string_view text, std::optional<std::filesystem::path> package) {
    auto bytes = decode_base64(text);
    if (!bytes) {
        KWO_ERROR(LOG_TARGET, "the saved state is not valid base64: %s", bytes.error().message().c_str());
        return;
    }
    if (!bytes->empty()) {
        hub->offer_restore(std::move(*bytes), std::move(package));
        return;
    }
    // Reached only with an empty state. Without a known package there is nothing to ensure.
    const auto known = hub->package();
    if (!known) return;
    // The card is copied out under the slot lock, and the Hub is called after the lock is
    // released.
    CardMode card;
    {
        std::lock_guard guard(hub->slot_lock);
        card = hub->slot.card;
    }
    hub->ensure_package_and_card(*known, card);
}

std::string MachineState::get() { return *hub->saved.current_text(); }

}  // namespace state

// ---- editor state and latency ----

namespace framework {

std::pair<uint32_t, uint32_t> EditorState::size() {
    std::lock_guard guard(lock);
    return {width, height};
}

void EditorState::set_size(uint32_t w, uint32_t h) {
    std::lock_guard guard(lock);
    width = w;
    height = h;
}

bool EditorState::is_open() {
    std::lock_guard guard(lock);
    return open;
}

void EditorState::set_open(bool on) {
    std::lock_guard guard(lock);
    open = on;
}

// A newer request replaces one that has not been taken yet, so the host side sees only the latest
// size.
void EditorState::request_size(uint32_t w, uint32_t h) {
    std::lock_guard guard(lock);
    requested = std::pair{w, h};
}

std::optional<std::pair<uint32_t, uint32_t>> EditorState::take_request() {
    std::lock_guard guard(lock);
    // Reads and clears in one step under the lock, so each request is handed out at most once.
    return std::exchange(requested, std::nullopt);
}

uint32_t LatencyCell::swap(uint32_t samples) {
    // An equal value leaves the flag untouched rather than clearing it, so a change not yet
    // reported to the host stays pending.
    const uint32_t previous = latency.exchange(samples);
    if (previous != samples) changed.store(true);
    return previous;
}

}  // namespace framework

// ---- KwoParams ----

KwoParams::KwoParams(std::shared_ptr<hub::Hub> hub) : hub(hub), buffer(hub), card(hub), machine_state(hub) {}

// Each value is itself a piece of JSON text: a buffer field holding low is stored with its quotes,
// as "low", while the editor size is stored as an object. deserialize_fields has to decode each
// key in the matching way.
std::map<std::string, std::string> KwoParams::serialize_fields() {
    std::map<std::string, std::string> out;
    out.emplace("package-path", encoded(package_path));
    out.emplace("backlight", encoded(backlight));
    out.emplace("skin", encoded(skin));
    out.emplace("buffer", state::json_string(buffer.saved_text()));
    out.emplace("daw-sync", encoded(daw_sync));
    out.emplace("card", encoded(card.field));
    const auto [w, h] = editor_state.size();
    out.emplace("editor-state-v2", "{\"size\":[" + std::to_string(w) + "," + std::to_string(h) + "]}");
    out.emplace("machine-state", state::json_string(machine_state.get()));
    return out;
}

void KwoParams::deserialize_fields(const std::map<std::string, std::string>& fields) {
    // The fields that only store their text. "buffer" and "card" are handled apart, because their
    // set also passes the setting on to the Hub.
    const std::pair<std::string_view, TextField*> plain[] = {
        {"package-path", &package_path}, {"backlight", &backlight}, {"skin", &skin}, {"daw-sync", &daw_sync}};
    for (const auto& [key, text] : fields) {
        if (key == "editor-state-v2") {
            // A size that does not read keeps the current one.
            if (const auto size = read_editor_size(text)) editor_state.set_size(size->first, size->second);
            continue;
        }
        if (key == "machine-state") continue;  // last, below
        const auto value = state::read_json_string(text);
        if (!value) continue;
        if (key == "buffer") buffer.set(*value);
        if (key == "card") card.set(*value);
        for (const auto& [name, field] : plain)
            if (key == name) field->set(*value);
    }
    // A machine state restarts a running engine, for the package that the
    // fields just restored choose.
    if (const auto it = fields.find("machine-state"); it != fields.end())
        if (const auto value = state::read_json_string(it->second)) {
            // Chosen only for a non-empty state, as an empty one makes MachineState::set ignore
            // the package. It stays unset when no source names a package.
            std::optional<std::filesystem::path> package;
            if (!value->empty())
                if (auto chosen = choose_package(*this)) package = std::move(*chosen);
            machine_state.set(*value, std::move(package));
        }
}

std::string KwoParams::save_state() {
    state::Document doc;
    doc.version = VERSION;
    doc.params = params.to_state();
    doc.fields = serialize_fields();
    return state::write_document(doc);
}

kwo::Status KwoParams::load_state(std::string_view text) {
    auto doc = state::read_document(text);
    if (!doc) return kwo::fail_with(doc.error(), "loading the plug-in state");
    params.apply(doc->params);
    deserialize_fields(doc->fields);
    return {};
}

// ---- operations on the fields ----

skin::layout::SkinMode persisted_skin(KwoParams& params) {
    // The text is read in place under the field's mutex. Calling get() here would lock the same
    // mutex a second time and deadlock.
    std::lock_guard guard(params.skin.lock);
    const auto mode = skin::layout::skin_mode_from_name(params.skin.text);
    return mode == skin::layout::SkinMode::Lcd ? skin::layout::SkinMode::Lcd : skin::layout::SkinMode::Hd;
}

// Each side is divided by the skin's base size, and the mean of the two scales is applied to both
// sides. For the panel, 1040 by 381 gives about 0.6667 and 0.6661, mean 0.6664, and comes out as
// 1040 by 381 again, so repeated calls do not make the size drift. 800 by 600 gives about 0.51 and
// 1.05 there, which is off the aspect, so the panel's default replaces it.
void pin_editor_size(framework::EditorState& state, bool panel) {
    const uint32_t base_w = panel ? 1560 : 640, base_h = panel ? 572 : 480;
    const auto [w, h] = state.size();
    const float sx = float(w) / float(base_w), sy = float(h) / float(base_h);
    const double m = (double(sx) + double(sy)) / 2.0;
    // The two scales may differ by 2% of the larger one, which leaves room for sides rounded to
    // whole pixels. The limits on the mean are slightly wider than the clamp below, so a size
    // rounded at the smallest or largest scale still counts: panel height 572 × 0.6 = 343.2 is
    // stored as 343, a scale just under 0.6. A size of zero fails the lower limit and gets the
    // default.
    const bool on_aspect =
        std::max(sx, sy) * 0.02f >= std::fabs(sx - sy) && m >= double(0.595f) && m <= double(2.505f);
    std::pair<uint32_t, uint32_t> size;
    if (on_aspect) {
        const double s = std::clamp(m, 0.6, 2.5);
        size = {round_size(base_w * s), round_size(base_h * s)};
    } else {
        size = panel ? std::pair<uint32_t, uint32_t>{1040, 381} : std::pair<uint32_t, uint32_t>{800, 600};
    }
    if (size != std::pair{w, h}) state.set_size(size.first, size.second);
}

std::optional<std::string> choose_package(KwoParams& params) {
    {
        const std::string stored = params.package_path.get();
        // A view into stored, so the result is copied into a string of its own before stored goes
        // out of scope.
        const std::string_view trimmed = config::trim(stored);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    // A variable that is set but empty counts as not set, and the search goes on to the
    // configuration file.
    if (const char* env = std::getenv("KWO_PACKAGE"); env && *env) return std::string(env);
    if (const auto dir = config::app_support_dir()) return config::read_package(*dir);
    return std::nullopt;
}

}  // namespace kwo_plugin
