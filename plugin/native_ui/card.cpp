/*
 * Turns edits of expansion-card parameters into data-set messages, keeps the pages' byte image in
 * step with the engine, and drives randomiser and undo runs frame by frame. Widgets read through
 * read_value and write through write_value, which ends in set_bytes, where the image changes and
 * the message is queued. Engine images enter through sync_from_engine, which hands them to an
 * active run instead of the shown image. A run begins in begin_run and is stepped by draw through
 * advance, before the pages are drawn, so the frame shows the state the step left.
 */
#include "plugin/native_ui/card.h"

#include <algorithm>
#include <utility>

#include "kwo/fatal.h"
#include "kwo/strfmt.h"
#include "plugin/native_ui/card/md1.h"
#include "plugin/native_ui/card/md2.h"
#include "plugin/native_ui/card/random.h"
#include "plugin/ui.h"

namespace kwo_plugin::native_ui::card {

namespace {

// The card area's background.
constexpr ui::Color BACKGROUND{10, 10, 10, 255};

constexpr const char* NOTE_NAMES[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Floor division and its non-negative remainder.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string signed_text(int64_t d) { return d > 0 ? kwo::strfmt("+%lld", (long long)d) : std::to_string(d); }

// std::clamp is undefined when its lower bound exceeds the upper, so both value functions call
// this first.
void check_range(const Param& param) {
    if (param.min > param.max) kwo::fatal("a card parameter's minimum lies above its maximum");
}

}  // namespace

std::span<const DumpRegion> sections(uint8_t kind) {
    if (kind > KIND_MD2) return {};
    return CARD_SECTIONS[kind];
}

size_t image_length(uint8_t kind) { return kind > KIND_MD2 ? 0 : kwo_engine::card_image_size(kind); }

bool in_section(uint8_t kind, size_t offset) {
    for (const DumpRegion& s : sections(kind))
        if (offset >= s.offset && offset - s.offset < s.length) return true;
    // The comparison above comes before the subtraction because offsets are unsigned and would
    // wrap for an offset below the region.
    return false;
}

std::optional<uint8_t> kind_of_mode(uint8_t card_mode) {
    if (card_mode == 1) return KIND_MD1;
    if (card_mode == 2) return KIND_MD2;
    return std::nullopt;
}

// ---- values and their texts ----

std::string note_text(int32_t n) {
    // Floor division keeps the name index within 0 to 11 for negative notes: -1 gives octave -1
    // and index 11, shown as "B-2", where truncation would index the table at -1.
    const int64_t octave = floor_div(n, 12);
    const int64_t name = int64_t(n) - octave * 12;
    return std::string(NOTE_NAMES[name]) + std::to_string(octave - 1);
}

std::string Show::text(int32_t v) const {
    struct Visit {
        int32_t v;
        std::string operator()(const Plain&) const { return std::to_string(v); }
        std::string operator()(const Signed& s) const { return signed_text(int64_t(v) - s.bias); }
        std::string operator()(const Offset& o) const { return std::to_string(int64_t(v) + o.bias); }
        std::string operator()(const Note& n) const {
            // Summed in 64 bits so that an extreme value plus bias cannot overflow before the
            // clamp.
            const int64_t note = int64_t(v) + n.bias;
            return note_text(int32_t(std::clamp<int64_t>(note, INT32_MIN, INT32_MAX)));
        }
        std::string operator()(const Names& n) const {
            if (v >= 0 && size_t(v) < n.names.size()) return n.names[size_t(v)];
            return std::to_string(v);
        }
        std::string operator()(const Custom& c) const { return c.format ? c.format(v) : std::to_string(v); }
    };
    return std::visit(Visit{v}, form);
}

uint8_t read_value(const CardUiState& state, const Param& param) {
    check_range(param);
    const uint8_t byte = param.offset < state.image.size() ? state.image[param.offset] : 0;
    // Only the shown value is clamped; an out-of-range byte stays in the image until it is
    // written.
    return std::clamp(byte, param.min, param.max);
}

void write_value(CardUiState& state, Actions& actions, const Param& param, int32_t value) {
    check_range(param);
    const uint8_t byte = uint8_t(std::clamp<int32_t>(value, param.min, param.max) & 0x7F);
    state.set_bytes(actions, param.offset, std::span(&byte, 1));
}

// ---- the state ----

CardUiState::CardUiState() : CardUiState(steady_clock()) {}

CardUiState::CardUiState(std::shared_ptr<const Clock> clock) : clock(std::move(clock)) {}

void CardUiState::reset() {
    kind = KIND_NONE;
    image.clear();
    complete = false;
    generation = 0;
    edit_stamp.reset();
    last_message.clear();
    names.reset();
    names_generation = 0;
    // Only a dropped run asks for a mute end; the renewal it may have left pending is cancelled
    // below, or the next frame would renew the mute again.
    if (run) {
        end_mute_pending = true;
        run.reset();
    }
    renew_mute_pending = false;
    undo_image.reset();
}

void CardUiState::sync_from_engine(std::optional<CardImage> offered, bool pointer_down) {
    if (!offered || offered->kind > KIND_MD2) return;
    CardImage& img = *offered;
    // The image already shows the run's target, so an engine image must not overwrite it; it is
    // kept with its arrival time for the run's steps.
    if (run) {
        if (img.kind != kind) return;
        generation = img.generation;
        run->readback = std::move(img);
        run->readback_at = now();
        return;
    }
    // The comparison is strict: at exactly 350 ms after an edit the image is still held back.
    const bool quiet = !pointer_down && (!edit_stamp || now() - *edit_stamp > EDIT_HOLD);
    if (img.kind == kind && complete && !quiet) return;
    const size_t length = image_length(img.kind);
    image.assign(length, 0);
    for (size_t i = 0; i < length && i < img.bytes.size() && i < img.known.size(); ++i)
        if (img.known[i] == 1) image[i] = img.bytes[i];
    kind = img.kind;
    complete = img.is_complete();
    generation = img.generation;
    // The image may now differ from what was last sent, so an identical edit must go out again.
    last_message.clear();
}

void CardUiState::set_bytes(Actions& actions, size_t offset, std::span<const uint8_t> bytes) {
    if (kind > KIND_MD2) return;
    // offset + length written so that it cannot wrap.
    if (bytes.size() > image.size() || offset > image.size() - bytes.size()) return;
    std::copy(bytes.begin(), bytes.end(), image.begin() + std::ptrdiff_t(offset));
    // Stamped before the duplicate check, so a repeated edit queues nothing yet still prolongs the
    // hold against engine images.
    edit_stamp = now();
    const uint32_t address = kwo_engine::card_base(kind) + uint32_t(offset);
    Bytes message = kwo_engine::card_sysex::dt1(kind, address, bytes);
    if (message == last_message) return;
    last_message = message;
    actions.push_back(NativeAction::MidiRaw{std::move(message)});
}

bool CardUiState::program_change(Actions& actions, uint8_t program) {
    if (run) return false;
    undo_image.reset();
    edit_stamp.reset();
    last_message.clear();
    actions.push_back(NativeAction::MidiRaw{Bytes{0xC0, uint8_t(program & 0x7F)}});
    return true;
}

void CardUiState::begin_run(uint8_t run_kind, bool undo, Bytes target, Instant at) {
    random_run::Run r;
    r.before = image;
    r.kind = run_kind;
    r.undo = undo;
    // A second phase is needed as soon as one type byte differs, for example 3 before and 5 in the
    // target; bytes beyond either image count as 0.
    r.phases = 1;
    for (const size_t o : random::type_offsets(run_kind)) {
        const uint8_t was = o < image.size() ? image[o] : 0;
        const uint8_t will = o < target.size() ? target[o] : 0;
        if (was != will) r.phases = 2;
    }
    // Copied here, after the old image was saved in the run, because the next line moves the
    // target away.
    image = target;
    r.target_image = std::move(target);
    r.step = random_run::Run::Muting;
    r.step_start = at;
    run = std::move(r);
    renew_mute_pending = true;
}

// ---- the frame ----

random_run::Status advance(CardUiState& state, Actions& actions) {
    take_mute_actions(state.end_mute_pending, state.renew_mute_pending, actions);
    if (!state.run) return random_run::Status::Idle;
    random_run::Run run = std::move(*state.run);
    // A moved-from optional still counts as engaged, so it is emptied explicitly; the run returns
    // only if the step reports Going, and any other status ends it.
    state.run.reset();
    const random_run::Status status = random_run::step(state, run, actions);
    if (status == random_run::Status::Going) {
        actions.push_back(NativeAction::HoldMute{});
        state.run = std::move(run);
    }
    return status;
}

bool advance_run(CardUiState& state, Actions& actions) {
    return advance(state, actions) == random_run::Status::Going;
}

Actions draw(ui::Ui& ui, const ui::Rect& rect, CardUiState& state) {
    Actions actions;
    if (advance_run(state, actions)) ui.request_repaint_after(Instant(0));
    const ui::ClipScope child(ui, rect);
    const ui::LayoutScope layout(ui, rect);
    ui.rect_filled(rect, BACKGROUND);
    if (state.kind == KIND_MD1)
        md1::draw(ui, rect, state, actions);
    else if (state.kind == KIND_MD2)
        md2::draw(ui, rect, state, actions);
    return actions;
}

}  // namespace kwo_plugin::native_ui::card
