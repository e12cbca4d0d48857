// The PATCHES row of the setup window and the file loads it starts: a .syx
// file sent to the instrument's MIDI input message by message, or .p00 patch
// files written into its user-patch memory. The frame runs the steps below
// in their order; every outcome ends as the file message under the row.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "engine/syx.h"
#include "kwo/strfmt.h"
#include "plugin/editor.h"
#include "plugin/native_ui/kit.h"
#include "plugin/state_codec.h"

namespace kwo_plugin::editor {

namespace {

namespace fs = std::filesystem;
namespace kit = native_ui::kit;
using kwo_engine::Bytes;

// How soon another frame is asked for while a transfer or an answer is pending, so that the steps
// keep running without user input.
constexpr auto REPAINT = std::chrono::milliseconds(100);
// How long refresh_catalog goes on comparing the hub's catalog with the shown one after a load.
constexpr auto CATALOG_WINDOW = std::chrono::seconds(5);
// After this long without an answer a patch load is given up, which also lets LOAD .P00 be used
// again.
constexpr auto PATCH_ANSWER_LIMIT = std::chrono::seconds(15);

void set_message(State& state, std::string text, bool is_error) {
    state.file_message = FileMessage{std::move(text), is_error};
}

// File names are plain bytes and may not be UTF-8; the cleaned name goes to p00::parse and into
// the failure text.
std::string lossy_name(const fs::path& path) { return state::sanitize_utf8(path.filename().native()); }

// Folds A to Z only; other bytes, such as those of accented letters in UTF-8, must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The project's own samples: .wav files in "Wave" beside a "patch" folder.
uint64_t project_samples(const fs::path& first) {
    // For "/song/Patch/a.p00" the folder is "/song/Patch" and the files are counted in
    // "/song/Wave". The relative "patch/a.p00" has no parent folder to look in and gives 0.
    const fs::path folder = first.parent_path();
    if (!ascii_iequals(folder.filename().native(), "patch") || !folder.has_parent_path() ||
        folder.parent_path() == folder)
        return 0;
    std::error_code ec;
    // A folder that is missing or cannot be opened gives 0, since the count only adds a note to
    // the success message.
    fs::directory_iterator it(folder.parent_path() / "Wave", ec);
    if (ec) return 0;
    uint64_t n = 0;
    for (const fs::directory_entry& e : it) {
        std::error_code tc;
        if (!e.is_regular_file(tc)) continue;
        const std::string ext = e.path().extension().native();
        if (ascii_iequals(ext, ".wav")) ++n;
    }
    return n;
}

// Pads to three digits, so 7 becomes "007". Callers pass the slot plus one.
std::string patch_number(uint16_t n) { return kwo::strfmt("%03u", unsigned(n)); }

}  // namespace

// Reads a whole regular file of at most limit bytes; an empty file gives an empty vector. TooLarge
// carries no text, so the callers put in wording that suits their file type.
std::expected<std::vector<uint8_t>, ReadFailure> read_picked(const fs::path& path, size_t limit) {
    // O_NONBLOCK keeps a named pipe without a writer from blocking the editor here, before fstat
    // can refuse it. O_NOCTTY keeps a terminal device from becoming the controlling one, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile, such as xdg-open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::unexpected(ReadFailure{ReadFailure::System, std::strerror(errno)});
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor and not the path, so the type and size belong to the very file that
    // is read.
    if (::fstat(fd, &st) != 0) return std::unexpected(ReadFailure{ReadFailure::System, std::strerror(errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{ReadFailure::NotRegular, NOT_REGULAR});
    if (st.st_size < 0 || uint64_t(st.st_size) > limit)
        return std::unexpected(ReadFailure{ReadFailure::TooLarge, ""});
    // The size may have changed since: read at most one byte beyond the limit.
    std::vector<uint8_t> bytes(size_t(st.st_size) + 1 <= limit ? size_t(st.st_size) + 1 : limit + 1);
    // The buffer has a byte to spare over the reported size: for a file of 40 bytes it holds 41,
    // so the read that meets the end returns 0 without any growth.
    size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit) return std::unexpected(ReadFailure{ReadFailure::TooLarge, ""});
            // The new size is above got, so read is never asked for 0 bytes, which would look like
            // the end of the file. It stops at limit + 1: with a limit of 100, a buffer of 41
            // grows to 83 and then to 101.
            bytes.resize(std::min(limit + 1, got * 2 + 1));
        }
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{ReadFailure::System, std::strerror(errno)});
        }
        if (n == 0) break;
        got += size_t(n);
    }
    if (got > limit) return std::unexpected(ReadFailure{ReadFailure::TooLarge, ""});
    bytes.resize(got);
    return bytes;
}

// ---- .syx ----

void load_syx_file(State& state, const fs::path& path) {
    // The checks all come before the send, so a refused file leaves its message and changes
    // nothing else in state.
    auto bytes = read_picked(path, kwo_engine::syx::MAX_FILE);
    if (!bytes) {
        const ReadFailure& f = bytes.error();
        set_message(state,
                    f.kind == ReadFailure::TooLarge
                        ? kwo_engine::syx::message(kwo_engine::syx::SyxError::TooLarge)
                        : f.text,
                    true);
        return;
    }
    auto messages = kwo_engine::syx::split(*bytes);
    if (!messages) {
        set_message(state, kwo_engine::syx::message(messages.error()), true);
        return;
    }
    struct Device {
        uint8_t target, card;
        const char *name, *option;
    };
    static constexpr Device DEVICES[] = {
        {kwo_engine::syx::TARGET_SYNTH, 0, "Q-Forma", "Q-Forma 2.0"},
        {kwo_engine::syx::TARGET_MD1, 1, "K-44", "MD-1 (K-44)"},
        {kwo_engine::syx::TARGET_MD2, 2, "MD-2", "MD-2 (Cantrix)"},
    };
    // The file's target must fit the selected card: data for TARGET_MD1 needs card 1, and with
    // card 0 it is refused with the "K-44" text.
    const uint8_t target = kwo_engine::syx::target(*messages);
    for (const Device& d : DEVICES)
        if (d.target == target && state.card != d.card) {
            set_message(
                state,
                kwo::strfmt("This file holds %s data. Switch M-DECK to %s to load it.", d.name, d.option),
                true);
            return;
        }
    // Counted now because the send below moves the messages away.
    const uint64_t total = messages->size();
    // Read before the send: if the engine is replaced right after it, follow_transfer sees another
    // number and reports an interruption, not a completed load.
    const uint64_t starts = state.hub->engine_starts();
    if (!state.hub->send_sysex_file(std::move(*messages))) {
        set_message(state, "The synth is not running.", true);
        return;
    }
    // The old message and a catalog refresh still under way belong to an earlier load.
    state.file_message.reset();
    state.catalog_refresh_until.reset();
    state.sysex_total = total;
    state.sysex_sent = 0;
    state.sysex_running = true;
    state.sysex_cancelled = false;
    state.sysex_engine_starts = starts;
}

void take_syx_choice(ui::Ui& ui, State& state) {
    // A dialog that is still open or ended without a choice changes nothing here. One file is
    // loaded, the first.
    auto paths = state.syx_dialog->poll(ui);
    if (paths && !paths->empty()) load_syx_file(state, paths->front());
}

void follow_transfer(ui::Ui& ui, State& state) {
    if (!state.sysex_running) return;
    HubLink& hub = *state.hub;
    // A replaced or stopped engine delivers nothing more, and its count of
    // messages remaining reads 0.
    if (hub.engine_starts() != state.sysex_engine_starts || !hub.snapshot().status) {
        state.sysex_running = false;
        state.sysex_cancelled = false;
        set_message(state,
                    kwo::strfmt("Interrupted after %llu of %llu: the synth stopped.",
                                static_cast<unsigned long long>(state.sysex_sent),
                                static_cast<unsigned long long>(state.sysex_total)),
                    true);
        return;
    }
    const uint64_t remaining = hub.sysex_file_remaining();
    if (remaining > 0) {
        // With 120 in total and 45 remaining, 75 are sent. A remaining count above the total gives
        // 0 instead of wrapping the unsigned difference.
        state.sysex_sent = state.sysex_total > remaining ? state.sysex_total - remaining : 0;
        ui.request_repaint_after(REPAINT);
        return;
    }
    state.sysex_running = false;
    // A cancelled transfer ends here too, once the count reads 0. sysex_sent keeps its last value,
    // which gives for example "Cancelled after 75 of 120."
    if (state.sysex_cancelled) {
        set_message(
            state,
            kwo::strfmt("Cancelled after %llu of %llu.", static_cast<unsigned long long>(state.sysex_sent),
                        static_cast<unsigned long long>(state.sysex_total)),
            false);
    } else {
        state.sysex_sent = state.sysex_total;
        set_message(state,
                    kwo::strfmt("Sent %llu messages.", static_cast<unsigned long long>(state.sysex_total)),
                    false);
    }
    state.sysex_cancelled = false;
    // Done after a cancel as well, since part of the file has been delivered by then.
    if (state.card == 0) state.catalog_refresh_until = state.clock->now() + CATALOG_WINDOW;
}

void refresh_catalog(State& state) {
    if (!state.catalog_refresh_until) return;
    if (state.clock->now() >= *state.catalog_refresh_until) {
        state.catalog_refresh_until.reset();
        return;
    }
    // A hub without a catalog leaves the shown one in place, and an equal catalog is not assigned
    // again.
    if (auto catalog = state.hub->synth_catalog())
        if (!state.catalog || *state.catalog != *catalog) state.catalog = std::move(catalog);
}

// ---- .p00 ----

void load_p00_files(State& state, const std::vector<fs::path>& paths) {
    // Keyed by slot: of two files for one slot the later in paths wins, without counting as a
    // failure. The map's order also puts the lowest slot first and the highest last.
    std::map<uint16_t, kwo_engine::p00::PatchFile> kept;
    std::optional<std::string> first_failure;
    uint64_t failures = 0;
    for (const fs::path& path : paths) {
        const std::string name = lossy_name(path);
        // Set when this file fails, which does not stop the others. Failures are counted, but only
        // the first reason is kept for the message.
        std::optional<std::string> reason;
        auto bytes = read_picked(path, P00_READ_LIMIT);
        if (!bytes) {
            reason = bytes.error().kind == ReadFailure::TooLarge ? std::string(NOT_PATCH_SIZE)
                                                                 : bytes.error().text;
        } else if (auto file = kwo_engine::p00::parse(name, *bytes); !file) {
            reason = kwo_engine::p00::message(file.error());
        } else {
            const uint16_t slot = file->slot;
            kept.insert_or_assign(slot, std::move(*file));
        }
        if (reason) {
            ++failures;
            if (!first_failure) first_failure = name + ": " + *reason;
        }
    }
    // One good file is enough to go on; with none, the first reason becomes the whole message.
    if (kept.empty()) {
        set_message(state, first_failure.value_or(""), true);
        return;
    }
    (void)state.hub->take_patch_load();
    // The hub's answer was taken and dropped just above, so that a late one to an earlier load is
    // not mistaken for the answer to this load.
    std::vector<kwo_engine::p00::PatchFile> files;
    for (auto& [slot, file] : kept) files.push_back(std::move(file));
    // Slots count from 0 and the messages from 1: slots 4 to 6 are shown as 005 to 007. Both ends
    // are read before the files are moved away.
    const uint16_t first = uint16_t(files.front().slot + 1), last = uint16_t(files.back().slot + 1);
    if (!state.hub->load_patches(std::move(files))) {
        set_message(state, "The synth is not running.", true);
        return;
    }
    state.file_message.reset();
    // Set only once the hub has accepted the files. The time stored here starts the wait that
    // PATCH_ANSWER_LIMIT ends, and the samples are looked for beside the first chosen file.
    state.pending_patch_load = PendingPatchLoad{
        first_failure, state.clock->now(), failures, project_samples(paths.front()), first, last};
}

void take_p00_choice(ui::Ui& ui, State& state) {
    auto paths = state.p00_dialog->poll(ui);
    if (paths && !paths->empty()) load_p00_files(state, *paths);
}

void take_patch_answer(ui::Ui& ui, State& state) {
    if (!state.pending_patch_load) return;
    const std::optional<kwo_engine::PatchLoad> answer = state.hub->take_patch_load();
    if (!answer) {
        // No answer yet is not an error until the limit has passed; up to then another frame is
        // requested to ask again.
        if (state.clock->now() - state.pending_patch_load->started >= PATCH_ANSWER_LIMIT) {
            state.pending_patch_load.reset();
            set_message(state, "The synth did not answer.", true);
        } else {
            ui.request_repaint_after(REPAINT);
        }
        return;
    }
    // Copied out because the reset destroys the original. Clearing it first means that each
    // outcome below leaves no load pending.
    const PendingPatchLoad load = *state.pending_patch_load;
    state.pending_patch_load.reset();
    if (answer->kind == kwo_engine::PatchLoad::NotRunning) {
        set_message(state, "Switch M-DECK to Q-Forma to load .p00 patches.", true);
        return;
    }
    if (answer->kind != kwo_engine::PatchLoad::Loaded) {
        set_message(state,
                    "This OS keeps its patches where the plugin does not expect them. Nothing was loaded.",
                    true);
        return;
    }
    // The wording depends on gaps: 005 to 007 spans 3 numbers, so a count of 3 reads "into
    // 005–007" and a count of 2 reads "between 005 and 007".
    const uint64_t n = answer->count;
    std::string text;
    if (n == 1)
        text = "Loaded patch " + patch_number(load.first) + ".";
    else if (uint64_t(load.last) - load.first + 1 == n)
        text = kwo::strfmt("Loaded %llu patches into %s\u2013%s.", static_cast<unsigned long long>(n),
                           patch_number(load.first).c_str(), patch_number(load.last).c_str());
    else
        text = kwo::strfmt("Loaded %llu patches between %s and %s.", static_cast<unsigned long long>(n),
                           patch_number(load.first).c_str(), patch_number(load.last).c_str());
    // The stored reason already starts with its file's name, so the text reads "Skipped 2: name:
    // reason" even though the other files are not named.
    if (load.failures > 0)
        text += kwo::strfmt(" Skipped %llu: %s", static_cast<unsigned long long>(load.failures),
                            load.first_failure.value_or("").c_str());
    if (load.samples > 0)
        text += kwo::strfmt(
            " This project has %llu samples of its own; patches that use them play the internal waves with "
            "the "
            "same numbers.",
            static_cast<unsigned long long>(load.samples));
    set_message(state, std::move(text), false);
    state.catalog_refresh_until = state.clock->now() + CATALOG_WINDOW;
}

// ---- the row ----

void patches_row(ui::Ui& ui, State& state) {
    const ui::FontId font = kit::proportional(ui, 12);
    // The buttons only start or cancel work, and the steps above pick up the results in later
    // frames, so drawing the row does not wait for a dialog or the synth.
    if (state.sysex_running) {
        const ui::Rect r = ui.allocate({310, 20});
        const std::string label =
            kwo::strfmt("LOADING %llu / %llu", static_cast<unsigned long long>(state.sysex_sent),
                        static_cast<unsigned long long>(state.sysex_total));
        const ui::Rect text =
            ui.text({r.min.x, r.center().y}, ui::Align::left_center(), label, font, kit::PRIMARY);
        const float x = text.max.x + 10;
        if (outline_button_at(ui, ui::Rect::from_size({x, r.min.y}, {outline_width(ui, "CANCEL"), 20}),
                              "CANCEL", true)) {
            // The count is taken before the cancel, which may bring it down to 0 and would make
            // every message look sent. sysex_running stays set, as follow_transfer ends the
            // transfer.
            const uint64_t remaining = state.hub->sysex_file_remaining();
            state.sysex_sent = state.sysex_total > remaining ? state.sysex_total - remaining : 0;
            state.sysex_cancelled = true;
            state.hub->cancel_sysex_file();
        }
    } else {
        // Takes the same space as the progress row, so what is drawn below does not move when a
        // transfer starts or ends.
        const ui::Rect r = ui.allocate({310, 20});
        float x = r.min.x;
        // While its dialog is open the button reads CHOOSING and is turned off, so a second dialog
        // of the same kind is not started.
        const bool syx_empty = !state.syx_dialog->pending();
        const std::string syx_label = syx_empty ? "LOAD .SYX" : "CHOOSING\u2026";
        const float w = outline_width(ui, syx_label);
        if (outline_button_at(ui, ui::Rect::from_size({x, r.min.y}, {w, 20}), syx_label, syx_empty))
            open_dialog<start_load_syx>(state, state.syx_dialog);
        x += w + 8;
        // Offered for card 0 only. The button also stays off while a patch load awaits its answer,
        // so that two loads never share one pending state.
        if (state.card == 0) {
            const bool p00_empty = !state.p00_dialog->pending();
            const std::string p00_label = p00_empty ? "LOAD .P00" : "CHOOSING\u2026";
            if (outline_button_at(ui, ui::Rect::from_size({x, r.min.y}, {outline_width(ui, p00_label), 20}),
                                  p00_label, p00_empty && !state.pending_patch_load))
                open_dialog<start_load_p00>(state, state.p00_dialog);
        }
    }
    // Shown under either form of the row, and kept until a later load clears or replaces it.
    if (state.file_message) {
        ui.add_space(4);
        wrapped_label(ui, state.file_message->text, kit::proportional(ui, 11),
                      state.file_message->is_error ? ui::Color::hex(0xE0362A) : kit::SECONDARY, 310);
    }
}

}  // namespace kwo_plugin::editor
