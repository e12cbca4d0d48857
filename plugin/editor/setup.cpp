// The Setup window: a floating window over either skin with a status line,
// the saved-state note and a scrolled column of labelled rows (PACKAGE,
// M-DECK, PATCHES, SKIN, BACKLIGHT, DAW SYNC, UPDATES, BUFFER, ENGINE) and
// the collapsible ANALOG CHANNELS section.
//
// The toolkit layer draws everything with the painter, so the window is
// drawn here: its shadow from a blurred rounded rectangle made once per
// context and stretched as nine slices, its frame, and a scroll area whose
// height follows what its contents took in the previous frame.
#include <algorithm>
#include <cmath>

#include "kwo/strfmt.h"
#include "plugin/editor.h"
#include "plugin/native_ui/kit.h"
#include "plugin/state_codec.h"

namespace kwo_plugin::editor {

namespace {

namespace kit = native_ui::kit;
using kwo_engine::CardMode;

constexpr float CONTENT_WIDTH = 420;
constexpr float MARGIN = 18;
constexpr float TOP = 48;
// A row's content starts 110 to the right of its label (see row), so 420 - 110 leaves 310 for it.
// Changing CONTENT_WIDTH or that label column means changing this too.
constexpr float ROW_WIDTH = 310;
constexpr ui::Color FILL = ui::Color::hex(0x121212);
constexpr ui::Color ERROR_RED = ui::Color::hex(0xE0362A);
constexpr ui::Color WAIT_AMBER = ui::Color::hex(0xE09A2A);
constexpr ui::Color READY_GREEN = ui::Color::hex(0x5AA42F);

// The shadow: offset (0, 8), blur 24, black at alpha 160. Its texture is a
// rounded rectangle of radius 6 blurred by a Gaussian of sigma 12, with
// SHADOW_EDGE pixels of margin; the corner slices are SHADOW_SLICE wide.
constexpr int SHADOW_EDGE = 30;
// The 30 pixels of empty margin plus the 36 the blur kernel reaches make 66, so the fade and the
// rounded corner sit inside the corner slice. The whole texture is 134 pixels wide, and its two
// middle columns and rows are the part that gets stretched.
constexpr int SHADOW_SLICE = 66;
constexpr int SHADOW_SIZE = 2 * SHADOW_SLICE + 2;

// Builds the shadow in three steps: an antialiased coverage mask of the rounded rectangle, a
// Gaussian blur run as one horizontal and one vertical pass, and a copy of the result into the
// alpha channel of an otherwise black image.
ui::Image shadow_image() {
    const int n = SHADOW_SIZE;
    std::vector<float> cover(size_t(n) * n, 0), tmp(size_t(n) * n, 0);
    const float lo = SHADOW_EDGE, hi = float(n - SHADOW_EDGE), r = 6;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const float px = float(x) + 0.5f, py = float(y) + 0.5f;
            // (cx, cy) is the nearest point of the rectangle shrunk by the radius, so the distance
            // to it minus r is negative inside the shape and positive outside. Adding 0.5 and
            // clamping turns that into a one-pixel edge: on a straight left side, the pixel
            // centred at 30.5 has d = -0.5 and is covered fully, while the one at 29.5 has d = 0.5
            // and gets 0.
            const float cx = std::clamp(px, lo + r, hi - r), cy = std::clamp(py, lo + r, hi - r);
            const float d = std::hypot(px - cx, py - cy) - r;
            cover[size_t(y) * n + x] = std::clamp(0.5f - d, 0.0f, 1.0f);
        }
    // Three sigmas to each side, which gives 73 taps.
    constexpr int K = 36;
    std::array<float, 2 * K + 1> kernel{};
    float sum = 0;
    for (int i = -K; i <= K; ++i)
        sum += kernel[size_t(i + K)] = std::exp(-float(i * i) / (2 * 12.0f * 12.0f));
    // With the weights summing to 1, areas well inside the shape keep their full coverage after
    // both passes.
    for (float& k : kernel) k /= sum;
    auto blur = [&](const std::vector<float>& in, std::vector<float>& out, bool horizontal) {
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                float acc = 0;
                for (int i = -K; i <= K; ++i) {
                    const int sx = horizontal ? x + i : x, sy = horizontal ? y : y + i;
                    // Samples beyond the texture count as zero and the weights are not rescaled,
                    // which is right because the mask is empty out there.
                    if (sx >= 0 && sx < n && sy >= 0 && sy < n)
                        acc += kernel[size_t(i + K)] * in[size_t(sy) * n + sx];
                }
                out[size_t(y) * n + x] = acc;
            }
    };
    // Each pass reads neighbours that it would already have overwritten if it ran in place, so the
    // passes alternate between the two buffers and the result ends up back in cover.
    blur(cover, tmp, true);
    blur(tmp, cover, false);
    ui::Image image{uint32_t(n), uint32_t(n), std::vector<uint8_t>(size_t(n) * n * 4, 0)};
    for (size_t i = 0; i < cover.size(); ++i) image.rgba[i * 4 + 3] = uint8_t(std::lround(cover[i] * 160));
    return image;
}

// The shadow under `window`, nine slices of the texture.
void draw_shadow(ui::Ui& ui, State& state, const ui::Rect& window) {
    // Both blur passes are costly, so the texture is made on the first draw and kept in the state
    // for later frames.
    if (!state.shadow_texture)
        state.shadow_texture =
            ui.context().textures().create("kwo-setup-shadow", shadow_image(), {false, true, false});
    const float e = SHADOW_EDGE, s = SHADOW_SLICE;
    // The texture's own margin of 30 has to fall outside the window, so the box grows by that much
    // on each side and then moves down by 8.
    const ui::Rect box{{window.min.x - e, window.min.y + 8 - e}, {window.max.x + e, window.max.y + 8 + e}};
    const float xs[4] = {box.min.x, box.min.x + s, box.max.x - s, box.max.x};
    const float ys[4] = {box.min.y, box.min.y + s, box.max.y - s, box.max.y};
    const float t = float(SHADOW_SLICE) / SHADOW_SIZE, u = float(SHADOW_SLICE + 2) / SHADOW_SIZE;
    const float us[4] = {0, t, u, 1};
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) {
            // The middle slice is the window's size plus 60 of margin minus 132 of corners, that
            // is, the size minus 72. A window 72 high or less therefore has no middle row, and a
            // reversed rectangle must not be drawn.
            if (xs[i + 1] <= xs[i] || ys[j + 1] <= ys[j]) continue;
            ui.texture(*state.shadow_texture, {{xs[i], ys[j]}, {xs[i + 1], ys[j + 1]}}, {us[i], us[j]},
                       {us[i + 1], us[j + 1]});
        }
}

// Replaces a parameter's text while holding the field's own lock, so code that takes the same lock
// does not see a half-written string.
void write_field(TextField& field, std::string_view text) {
    std::lock_guard g(field.lock);
    field.text = std::string(text);
}

using Options = std::vector<std::pair<uint8_t, std::string>>;

// Shows the card choice and, on a real change, switches the engine to it. The option numbers serve
// as the CardMode value and as the index into NAMES, so the two tables must keep the same order.
void mdeck_row(ui::Ui& ui, State& state) {
    static const Options OPTIONS = {{0, "Q-FORMA 2.0"}, {1, "MD-1 (K-44)"}, {2, "MD-2 (CANTRIX)"}};
    static constexpr const char* NAMES[] = {"qforma", "md1", "md2"};
    const size_t current = state.card == 0 ? 0 : state.card == 1 ? 1 : 2;
    const auto picked = segment_row(ui, "card", current, OPTIONS);
    if (!picked) return;
    const uint8_t before = state.card;
    state.card = uint8_t(*picked);
    // Picking the card already in use must stop here, or the code below would throw away the pages
    // and the picture and ask the hub to switch for nothing.
    if (state.card == before) return;
    write_field(state.params->card.field, NAMES[*picked]);
    // What the editor remembers of the old card is dropped before the hub is asked to switch, so
    // that none of it is taken for the new card's state.
    state.page_state.forget_engine();
    state.card_state.reset();
    state.last_framebuffer.clear();
    state.hub->set_card(CardMode{state.card});
}

void skin_row(ui::Ui& ui, State& state) {
    static const Options OPTIONS = {{0, "HD EDITOR"}, {1, "ORIGINAL PANEL (LCD)"}};
    if (const auto picked = segment_row(ui, "skin", state.skin == SkinMode::Lcd ? 1 : 0, OPTIONS))
        set_skin_mode(state, *picked == 0 ? SkinMode::Hd : SkinMode::Lcd);
}

// The names written here are read back by Saved::read, which knows "amber" and "green" and takes
// anything else as red. Renaming one here without changing it there would lose the choice on the
// next load.
void backlight_row(ui::Ui& ui, State& state) {
    static const Options OPTIONS = {{0, "RED"}, {1, "AMBER"}, {2, "GREEN"}};
    static constexpr const char* NAMES[] = {"red", "amber", "green"};
    const size_t current = state.backlight == 0 ? 0 : state.backlight == 1 ? 1 : 2;
    const auto picked = segment_row(ui, "backlight", current, OPTIONS);
    if (!picked) return;
    const uint8_t before = state.backlight;
    state.backlight = uint8_t(*picked);
    if (state.backlight != before) write_field(state.params->backlight, NAMES[*picked]);
}

void daw_sync_row(ui::Ui& ui, State& state) {
    static const Options OPTIONS = {{0, "ON"}, {1, "OFF"}};
    // Any text other than "off" counts as on, an empty one included. The row keeps no copy in
    // State, so a change made elsewhere shows up in the next frame.
    const bool on = state.params->daw_sync.get() != "off";
    if (const auto picked = segment_row(ui, "daw_sync", on ? 0 : 1, OPTIONS))
        write_field(state.params->daw_sync, *picked == 0 ? "on" : "off");
}

void buffer_row(ui::Ui& ui, State& state) {
    static const Options OPTIONS = {{0, "NORMAL"}, {1, "LOW"}, {2, "LOWEST"}};
    // The mode is read from the shared atomic each frame, and a value other than 1 or 2 is shown
    // as NORMAL. The picked number is cast straight to buffer::Buffer, so the options must follow
    // that enum's numbering.
    const uint8_t mode = state.params->buffer.hub->buffer_mode.load();
    const size_t current = mode == 1 ? 1 : mode == 2 ? 2 : 0;
    if (const auto picked = segment_row(ui, "buffer", current, OPTIONS))
        state.params->buffer.choose(buffer::Buffer(*picked));
}

// The scroll area's remembered values: the offset and the height the
// contents took.
struct Scroll {
    float offset = 0;
    // Empty until a frame has measured the contents; setup_window then starts from the largest
    // height it allows.
    std::optional<float> content;
};

// Reads back the pair that setup_window stores at the end of a frame: the offset, then the content
// height. A missing entry or one of another type gives the defaults, and a negative height is
// taken as not measured.
Scroll read_scroll(ui::Ui& ui, ui::Id id) {
    Scroll s;
    if (auto t = ui.temp(id))
        if (auto* v = std::get_if<std::pair<float, double>>(&*t)) {
            s.offset = v->first;
            if (v->second >= 0) s.content = float(v->second);
        }
    return s;
}

// These ids hang off ROOT_ID instead of the current id scope, so code in different scopes reaches
// the same value. adc_section depends on this when it leaves a scroll request for setup_window.
ui::Id scroll_id() { return ui::combine(ui::ROOT_ID, "kwo_setup_scroll"); }
ui::Id scroll_to_id() { return ui::combine(ui::ROOT_ID, "kwo_setup_scroll_to"); }
ui::Id adc_open_id() { return ui::combine(ui::ROOT_ID, "kwo_adc_section_open"); }

}  // namespace

// Fills each line with as many words as fit and allocates one line of layout at a time, so the
// cursor ends below the text. A word wider than the limit is not broken but gets a line of its
// own, and empty text still takes up one line.
void wrapped_label(ui::Ui& ui, std::string_view text, const ui::FontId& font, ui::Color color, float width) {
    const float line_h = std::max(ui.text_size("Ag", font).y, font.size);
    std::string line;
    auto flush = [&] {
        const ui::Rect r = ui.allocate({width, line_h});
        ui.text(r.min, ui::Align::left_top(), line, font, color);
        line.clear();
    };
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        const std::string_view word = text.substr(i, j - i);
        const std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
        // The line in hand is emitted without the word that would overflow it, and that word opens
        // the next line. The check for an empty line keeps an overlong first word from producing a
        // blank line above it.
        if (!line.empty() && ui.text_size(candidate, font).x > width)
            flush(), line = std::string(word);
        else
            line = candidate;
        // Steps over the space. After the last word j equals the text's size, so i passes the end
        // and the loop stops.
        i = j + 1;
    }
    if (!line.empty() || text.empty()) flush();
}

// An 800-high screen gives 670 and a 200-high one gives 120, so a very small editor still has a
// usable scroll area.
float setup_scroll_max(float screen_height) { return std::max(screen_height - 130, 120.0f); }

// An error in the snapshot wins over whatever status the engine last reported. Without a status,
// the presence of a package decides between "No package" and "Starting". The boot progress is
// printed unscaled, so it is expected to be a percentage already.
std::pair<std::string, ui::Color> status_line_text(const hub::Snapshot& snapshot) {
    if (snapshot.error) return {"Error: " + *snapshot.error, ERROR_RED};
    if (!snapshot.status) {
        if (!snapshot.package) return {"No package", kit::DISABLED};
        return {"Starting", WAIT_AMBER};
    }
    return std::visit(
        [](const auto& s) -> std::pair<std::string, ui::Color> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, kwo_engine::Starting>)
                return {"Starting", WAIT_AMBER};
            else if constexpr (std::is_same_v<S, kwo_engine::Booting>)
                return {kwo::strfmt("Booting %.0f%%", double(s.progress)), WAIT_AMBER};
            else if constexpr (std::is_same_v<S, kwo_engine::Running>)
                return {"Ready", READY_GREEN};
            else if constexpr (std::is_same_v<S, kwo_engine::Failed>)
                return {"Error: " + s.text, ERROR_RED};
            else
                return {"Loading snapshot", WAIT_AMBER};
        },
        *snapshot.status);
}

void status_line(ui::Ui& ui, const hub::Snapshot& snapshot) {
    const ui::Rect r = ui.allocate({ui.available_width(), 16});
    const auto [text, color] = status_line_text(snapshot);
    const float cy = r.center().y;
    ui.circle_filled({r.min.x + 3, cy}, 3, color);
    const ui::FontId font = kit::proportional(ui, 12);
    const std::string shown = kit::ellipsize(ui, font, text, r.width() - 14);
    ui.text({r.min.x + 14, cy}, ui::Align::left_center(), shown, font, kit::PRIMARY);
    const ui::Response hover = ui.interact(r, ui.id("setup_status"), ui::Sense::hover());
    // The full text is offered as a tooltip just when the shown one was shortened.
    if (shown != text && hover.hovered) ui.tooltip(text);
}

void row(ui::Ui& ui, std::string_view label, const std::function<void()>& content) {
    const ui::Vec2 at = ui.cursor();
    const float width = ui.available_width();
    float height = 0;
    {
        // The content gets a layout of its own with practically unlimited height, so how far its
        // cursor moved is the height it needed. The maximum with 110 keeps the width from turning
        // negative in a narrow parent.
        ui::LayoutScope scope(ui, {{at.x + 110, at.y}, {at.x + std::max(width, 110.0f), at.y + 100'000}});
        content();
        height = ui.cursor().y - at.y;
    }
    // Moves the outer cursor past the content. The label below is drawn at fixed coordinates and
    // takes no layout space, so the content alone sets the row's height.
    ui.add_space(height);
    kit::spaced_label(ui, ui::Align::left_top(), label, kit::DISABLED, at.x, at.y + 5, 9, 1.2f);
}

bool outline_button_at(ui::Ui& ui, const ui::Rect& rect, std::string_view label, bool enabled) {
    // The id is derived from the label, so two buttons with the same text in one id scope would
    // share their interaction state. A disabled button senses hover alone and the function returns
    // false for it.
    const ui::Response r = ui.interact(rect, ui::combine(ui.id("outline_button"), label),
                                       enabled ? ui::Sense::clicks() : ui::Sense::hover());
    const bool lit = enabled && r.hovered;
    kit::stroke_inside(ui, rect, lit ? kit::SECONDARY : kit::OUTLINE, 1.0f, {10, 10, 10, 10});
    const ui::Color color = !enabled ? kit::DISABLED : r.hovered ? kit::PRIMARY : kit::SECONDARY;
    const ui::Vec2 c = rect.center();
    kit::spaced_label(ui, ui::Align::center(), label, color, c.x, c.y, 9, 1.0f);
    return enabled && kit::clicked(r);
}

// ---- PACKAGE, UPDATES, ENGINE ----

void package_section(ui::Ui& ui, State& state, const hub::Snapshot& snapshot) {
    const ui::Rect r = ui.allocate({ROW_WIDTH, 20});
    // While a chooser is open the button changes its text and is disabled, so a second click
    // cannot start another dialog in the same slot.
    const bool pending = state.package_dialog->pending();
    const std::string label = pending ? "CHOOSING\u2026" : "CHOOSE\u2026";
    std::string name = "No package chosen";
    if (snapshot.package && snapshot.package->has_filename())
        name = state::sanitize_utf8(snapshot.package->filename().native());
    const ui::FontId font = kit::proportional(ui, 12);
    const float button_w = outline_width(ui, label);
    // The name gets what the button and a gap of 10 leave of the row, so a long file name is
    // shortened and does not push the button out.
    const std::string shown = kit::ellipsize(ui, font, name, ROW_WIDTH - button_w - 10);
    const float w = kit::text_width(ui, font, shown);
    const ui::Rect name_rect = ui::Rect::from_size(r.min, {w, 20});
    ui.text({r.min.x, r.center().y}, ui::Align::left_center(), shown, font, kit::PRIMARY);
    if (snapshot.package && ui.interact(name_rect, ui.id("package_name"), ui::Sense::hover()).hovered)
        ui.tooltip(state::sanitize_utf8(snapshot.package->native()));
    if (outline_button_at(ui, ui::Rect::from_size({name_rect.max.x + 10, r.min.y}, {button_w, 20}), label,
                          !pending))
        open_dialog<start_choose_package>(state, state.package_dialog);
}

void update_section(ui::Ui& ui, State& state, const update::Status& status) {
    static const Options OPTIONS = {{0, "DAILY"}, {1, "OFF"}};
    const bool off = std::holds_alternative<update::Disabled>(status);
    if (const auto picked = segment_row(ui, "updates", off ? 1 : 0, OPTIONS)) {
        update::Record record;
        {
            // Reading, changing and writing happen under one lock, so an update written by other
            // code that takes it is not lost between the steps. The record is read afresh so that
            // its other fields survive the change of this one.
            std::lock_guard g(update::FILE_LOCK);
            record = update::read_record();
            record.enabled = *picked == 0;
            update::write_record(record);
        }
        // The status passed in was fetched before the click, so the text below still describes the
        // old setting in this frame.
        update::settle(record);
    }
    ui.add_space(4);
    const ui::FontId font = kit::proportional(ui, 12);
    if (const auto* newer = std::get_if<update::Newer>(&status)) {
        const ui::Rect r = ui.allocate({ROW_WIDTH, 20});
        const std::string text = newer->tag + " is out (you have v" + update::RUNNING_VERSION + ")";
        const ui::Rect t =
            ui.text({r.min.x, r.center().y}, ui::Align::left_center(), text, font, kit::ACCENT);
        if (outline_button_at(
                ui, ui::Rect::from_size({t.max.x + 8, r.min.y}, {outline_width(ui, "DOWNLOAD"), 20}),
                "DOWNLOAD", true))
            state.opener->open(newer->url);
        return;
    }
    std::string text;
    ui::Color color = kit::SECONDARY;
    if (std::holds_alternative<update::NotChecked>(status))
        text = "Not checked yet";
    else if (off)
        text = "Off";
    else if (std::holds_alternative<update::Checking>(status))
        text = "Checking\u2026";
    else if (std::holds_alternative<update::UpToDate>(status))
        text = std::string("Up to date (v") + update::RUNNING_VERSION + ")";
    else
        text = "Couldn't reach GitHub", color = kit::PRIMARY;
    const ui::Rect r = ui.allocate({ROW_WIDTH, 16});
    ui.text(r.min, ui::Align::left_top(), text, font, color);
}

// Speed and CPU load mean something just while the engine runs, so otherwise they show a dash. The
// CPU value is a fraction: 0.37 becomes "37%". Without stats the dropout counters read 0.
EngineTexts engine_texts(State& state, const hub::Snapshot& snapshot) {
    EngineTexts t;
    const bool running = snapshot.status && std::holds_alternative<kwo_engine::Running>(*snapshot.status);
    t.speed = running && state.speed ? kwo::strfmt("%.2f\u00D7", *state.speed) : std::string(kit::DASH);
    t.cpu = running && state.cpu ? kwo::strfmt("%.0f%%", *state.cpu * 100) : std::string(kit::DASH);
    const uint64_t underruns = snapshot.stats ? snapshot.stats->underruns : 0;
    const uint64_t missing = snapshot.stats ? snapshot.stats->missing_frames : 0;
    t.dropouts = kwo::strfmt("%llu", static_cast<unsigned long long>(underruns));
    t.dropouts_hover = kwo::strfmt("%llu frames", static_cast<unsigned long long>(missing));
    t.latency = kwo::strfmt("%.1f ms", double(state.hub->latency_ms()));
    return t;
}

void engine_section(ui::Ui& ui, const EngineTexts& texts) {
    constexpr float SPACING = 8;
    const ui::Vec2 at = ui.cursor();
    // Four cells with three gaps of 8 in 310 give 71.5 each, so they start at 0, 79.5, 159 and
    // 238.5.
    const float w = (ROW_WIDTH - 3 * SPACING) / 4;
    const std::pair<const char*, const std::string*> cells[4] = {{"SPEED", &texts.speed},
                                                                 {"CPU", &texts.cpu},
                                                                 {"DROPOUTS", &texts.dropouts},
                                                                 {"LATENCY", &texts.latency}};
    float height = 0;
    for (int i = 0; i < 4; ++i) {
        const float x = at.x + float(i) * (w + SPACING);
        ui::LayoutScope scope(ui, {{x, at.y}, {x + w, at.y + 100'000}});
        if (i == 2)
            readout(ui, cells[i].first, *cells[i].second, std::string_view(texts.dropouts_hover));
        else
            readout(ui, cells[i].first, *cells[i].second);
        // The cells lie side by side in separate layouts, so the section moves on by the tallest
        // of them.
        height = std::max(height, ui.cursor().y - at.y);
    }
    ui.add_space(height);
}

// ---- ANALOG CHANNELS ----

void adc_section(ui::Ui& ui, State& state) {
    const ui::Id open_id = adc_open_id();
    bool open = false;
    if (auto t = ui.temp(open_id))
        if (auto* b = std::get_if<bool>(&*t)) open = *b;
    const ui::Rect header = ui.allocate({CONTENT_WIDTH, 22});
    const ui::Response r = ui.interact(header, ui.id("adc_header"), ui::Sense::clicks());
    if (kit::clicked(r)) {
        open = !open;
        ui.set_temp(open_id, open);
        // Leaves the header's top and bottom, in this frame's screen coordinates, for setup_window
        // to pick up after the contents are laid out. The type must be exactly pair<float,
        // double>, since the reader ignores any other.
        if (open) ui.set_temp(scroll_to_id(), std::pair<float, double>{header.min.y, header.max.y});
    }
    const ui::Color color = r.hovered ? kit::PRIMARY : kit::SECONDARY;
    const float cy = header.center().y;
    kit::spaced_label(ui, ui::Align::left_center(), "ANALOG CHANNELS (RAW 10-BIT ADC)", color, header.min.x,
                      cy, 9, 1.2f);
    kit::draw_chevron(ui, open ? 0 : 1, color, header.max.x - 8, cy, 6);
    if (!open) return;
    ui.add_space(8);
    wrapped_label(
        ui,
        "Values the panel model reports to the system OS. The function of each channel is not mapped yet.",
        kit::proportional(ui, 10), kit::SECONDARY, CONTENT_WIDTH);
    ui.add_space(8);
    constexpr float COLUMN_SPACING = 10, ROW_SPACING = 6, RAIL = 32, CELL_H = 12, HANDLE = 5;
    const float cell_w = (CONTENT_WIDTH - 3 * COLUMN_SPACING) / 4;
    const ui::FontId mono = kit::mono(ui, 9);
    for (int row_i = 0; row_i < 8; ++row_i) {
        const ui::Rect line = ui.allocate({CONTENT_WIDTH, CELL_H});
        for (int col = 0; col < 4; ++col) {
            // Channels run left to right, then down, 32 in all: row 2, column 3 is channel 11, the
            // boot channel that the State constructor sets to 0.
            const uint8_t ch = uint8_t(row_i * 4 + col);
            const bool boot = ch == 11;
            const float x = line.min.x + float(col) * (cell_w + COLUMN_SPACING);
            const float rail_cy = line.center().y;
            const ui::Rect rail{{x, rail_cy - 1.5f}, {x + RAIL, rail_cy + 1.5f}};
            // The pointer area has the full 12 of the cell's height, because the rail itself is
            // just 3 high and hard to hit.
            const ui::Rect area{{x, line.min.y}, {x + RAIL, line.max.y}};
            // The sliders share the id "slider", so without a scope per channel dragging one would
            // affect the others.
            ui::IdScope scope(ui, kwo::strfmt("adc_%u", unsigned(ch)));
            const ui::Response s =
                ui.interact(area, ui.id("slider"), boot ? ui::Sense::hover() : ui::Sense::click_and_drag());
            uint16_t& v = state.adc_values[ch];
            if (!boot && s.pressed_on && s.pointer) {
                // The handle's centre travels the rail inside its radius.
                const float f =
                    std::clamp((s.pointer->x - rail.min.x - HANDLE) / (RAIL - 2 * HANDLE), 0.0f, 1.0f);
                // The handle's centre has 32 - 10 = 22 of travel. A pointer 16 from the rail's
                // left edge gives (16 - 5) / 22 = 0.5, which rounds to 512; positions past either
                // end are clamped to 0 or 1023.
                const uint16_t next = uint16_t(std::lround(f * 1023));
                // This runs in each frame while the button is held, so the hub is told just when
                // the value has moved.
                if (next != v) {
                    v = next;
                    state.hub->panel_input(kwo_engine::panel::Analog{ch, v});
                }
            }
            const ui::Color fill = boot ? kit::DISABLED : kit::PRIMARY;
            // The inverse of the mapping above, so the handle stays under the pointer to within
            // rounding: 512 puts it 16 from the left edge.
            const float hx = rail.min.x + HANDLE + (RAIL - 2 * HANDLE) * float(v) / 1023;
            ui.rect_filled(rail, fill, {1.5f, 1.5f, 1.5f, 1.5f});
            if (hx > rail.min.x)
                ui.rect_filled({rail.min, {hx, rail.max.y}}, kit::ACCENT, {1.5f, 0, 0, 1.5f});
            ui.circle_filled({hx, rail_cy}, HANDLE, fill);
            ui.text({rail.max.x + 8, rail_cy}, ui::Align::left_center(),
                    kwo::strfmt("ch %02u %4u", unsigned(ch), unsigned(v)), mono, kit::SECONDARY);
            if (boot && s.hovered) ui.tooltip("Boot channel: the system OS waits for it, so it stays at 0.");
        }
        if (row_i < 7) ui.add_space(ROW_SPACING);
    }
}

// ---- the window ----

void setup_contents(ui::Ui& ui, const hub::Snapshot& snapshot, State& state) {
    status_line(ui, snapshot);
    if (auto note = state.hub->restore_note()) {
        ui.add_space(6);
        wrapped_label(ui, *note, kit::proportional(ui, 11), kit::SECONDARY, CONTENT_WIDTH);
    }
    rule(ui);
    row(ui, "PACKAGE", [&] { package_section(ui, state, snapshot); });
    rule(ui);
    row(ui, "M-DECK", [&] { mdeck_row(ui, state); });
    ui.add_space(10);
    row(ui, "PATCHES", [&] { patches_row(ui, state); });
    ui.add_space(10);
    row(ui, "SKIN", [&] { skin_row(ui, state); });
    ui.add_space(10);
    row(ui, "BACKLIGHT", [&] { backlight_row(ui, state); });
    ui.add_space(10);
    row(ui, "DAW SYNC", [&] { daw_sync_row(ui, state); });
    ui.add_space(10);
    // Fetched once, so the row works from a single status even if a check finishes while the
    // window is being drawn.
    const update::Status status = update::status();
    row(ui, "UPDATES", [&] { update_section(ui, state, status); });
    rule(ui);
    row(ui, "BUFFER", [&] { buffer_row(ui, state); });
    ui.add_space(10);
    const EngineTexts texts = engine_texts(state, snapshot);
    row(ui, "ENGINE", [&] { engine_section(ui, texts); });
    rule(ui);
    adc_section(ui, state);
}

void setup_window(ui::Ui& ui, State& state, const hub::Snapshot& snapshot) {
    popover_style(ui);
    // Closing takes effect in the next frame; the rest of this one is still laid out and drawn.
    if (popover_header(ui, "SETUP")) state.setup_open = false;
    rule(ui);
    // The scroll area: as tall as its contents were in the previous frame,
    // at most max(screen height - 130, 120).
    const ui::Id id = scroll_id();
    Scroll scroll = read_scroll(ui, id);
    const float screen_h = ui.input().screen_size.y;
    const float limit = setup_scroll_max(screen_h);
    const ui::Vec2 at = ui.cursor();
    // With a limit of 670, contents of 900 show 670 and can scroll by 230, while contents of 400
    // show in full and do not scroll. Before the first measurement the limit itself is used.
    const float visible = std::max(64.0f, std::min(scroll.content.value_or(limit), limit));
    const ui::Rect area = ui::Rect::from_size(at, {CONTENT_WIDTH, visible});
    const float most = std::max(0.0f, scroll.content.value_or(0) - visible);
    if (ui.input().pointer && area.contains(*ui.input().pointer) && ui.input().scroll.y != 0) {
        scroll.offset -= ui.input().scroll.y;
        // The wheel movement is used up here, so code that runs later in the frame does not scroll
        // with it as well.
        ui.input().scroll.y = 0;
    }
    scroll.offset = std::clamp(scroll.offset, 0.0f, most);
    float content_h = 0;
    {
        ui::ClipScope clip(ui, {{area.min.x - MARGIN, area.min.y}, {area.max.x + MARGIN, area.max.y}});
        // Scrolling is done by starting the layout higher up by the offset, and the clip above
        // hides what falls outside the area.
        ui::LayoutScope scope(
            ui, {{at.x, at.y - scroll.offset}, {at.x + CONTENT_WIDTH, at.y - scroll.offset + 100'000}});
        setup_contents(ui, snapshot, state);
        // Measured from the shifted start, so the height does not depend on the scroll position.
        content_h = ui.cursor().y - (at.y - scroll.offset);
    }
    // A request to bring a rectangle into view (screen coordinates of this
    // frame) moves the offset for the next frame.
    if (auto t = ui.temp(scroll_to_id())) {
        // Dropped before it is used, so a request moves the view once and does not fight the
        // user's scrolling afterwards.
        ui.drop_temp(scroll_to_id());
        if (auto* v = std::get_if<std::pair<float, double>>(&*t)) {
            // Subtracting the shifted start turns screen positions into positions within the
            // contents. With the area at 100, offset 50 and 500 visible, a header at 590 to 612
            // becomes 540 to 562. Its bottom lies past 550, so the offset becomes 62.
            const float top = v->first - (at.y - scroll.offset),
                        bottom = float(v->second) - (at.y - scroll.offset);
            if (bottom > scroll.offset + visible) scroll.offset = bottom - visible;
            // Tested after the bottom, so a rectangle taller than the area ends up showing its
            // top.
            if (top < scroll.offset) scroll.offset = top;
        }
    }
    if (content_h > visible) {
        // The bar is to the area as the area is to the contents: 670 of 900 gives about 499, and
        // never less than 16 so that it stays visible.
        const float bar_h = std::max(16.0f, visible * visible / content_h);
        const float y =
            area.min.y + (visible - bar_h) * (scroll.offset / std::max(1.0f, content_h - visible));
        ui.rect_filled({{area.max.x + 6, y}, {area.max.x + 10, y + bar_h}}, kit::OUTLINE, {2, 2, 2, 2});
    }
    // Clamped again with the height just measured, since a section may have opened or closed
    // during this frame and the earlier clamp used the old height.
    ui.set_temp(id,
                std::pair<float, double>{std::clamp(scroll.offset, 0.0f, std::max(0.0f, content_h - visible)),
                                         double(content_h)});
    // The outer layout moves on by the visible part, not the full contents, so the height
    // setup_popover measures is that of the window.
    ui.allocate({CONTENT_WIDTH, visible});
}

void setup_popover(ui::Ui& ui, State& state, const hub::Snapshot& snapshot) {
    if (!state.setup_open) return;
    const ui::Vec2 screen = ui.input().screen_size;
    const float width = CONTENT_WIDTH + 2 * MARGIN;
    // The height the contents took in the previous frame.
    const ui::Id id = ui::combine(ui::ROOT_ID, "kwo_setup_window_height");
    float height = 0;
    if (auto t = ui.temp(id))
        if (auto* h = std::get_if<float>(&*t)) height = *h;
    // At most the screen's height below TOP, capped before the window is
    // placed: contents taller than that scroll inside a window that still
    // opens at TOP.
    if (height <= 0) height = std::max(0.0f, screen.y - TOP);
    // On a 600-high screen the window gets at most 552, which still lets it open at 48. The first
    // frame has no measured height and takes this whole allowance.
    height = std::min(height, std::max(0.0f, screen.y - TOP));
    const float x = std::max(0.0f, std::floor((screen.x - width) / 2));
    const float y = std::max(0.0f, std::min(TOP, screen.y - height));
    const ui::Rect window = ui::Rect::from_size({x, y}, {width, height});
    // Painted from back to front: shadow, fill, outline, then the contents.
    draw_shadow(ui, state, window);
    ui.rect_filled(window, FILL, {6, 6, 6, 6});
    ui.rect_stroke(window, kit::OUTLINE, 1, {6, 6, 6, 6});
    // The window takes the pointer from what lies behind it.
    ui.interact(window, ui.id("setup_window"), ui::Sense::hover());
    float used = 0;
    {
        ui::ClipScope clip(ui, window);
        ui::LayoutScope scope(ui, {{x + MARGIN, y + MARGIN}, {x + MARGIN + CONTENT_WIDTH, y + 100'000}});
        ui::IdScope ids(ui, "Setup");
        setup_window(ui, state, snapshot);
        // The cursor started MARGIN below the window's top, so adding one more MARGIN gives equal
        // space above and below the contents. The value sizes the next frame's window, and until
        // then the clip hides anything that has outgrown this one.
        used = ui.cursor().y - y + MARGIN;
    }
    ui.set_temp(id, used);
}

}  // namespace kwo_plugin::editor
