/*
 * Plays the Hub's side of the editor's HubLink interface, so that a test drives the editor by
 * setting plain fields and running frames. Queries hand out copies of those fields, and those that
 * take a `since` stamp do so only while kwo_engine::is_news accepts the stored stamp. Commands
 * append a text to `calls`, and those with a payload worth checking also keep it in a typed
 * vector. FakeDialogs plays the file pickers through an answer shared between the test and the
 * pending dialog. Nothing here moves by itself: a test sets the answers, runs a frame and then
 * reads the records.
 */
#pragma once
// A scripted Hub for the editor's tests: answers come from its fields, and
// every call is recorded in order.
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/editor.h"

namespace editor_test {

using namespace kwo_plugin;

struct FakeLink : editor::HubLink {
    // Answers.
    uint64_t starts = 0;
    // Two separate answers, so a test can let the running engine's card differ from the one chosen
    // for the slot; set_card moves both together.
    kwo_engine::CardMode slot{};
    kwo_engine::CardMode running{};
    hub::Snapshot snap;
    // Unset means no screen. Once set, the same words are handed out on each call, so a test can
    // tell a fetch from an upload.
    std::optional<std::vector<uint32_t>> fb;
    // The second member is the stamp compared with `since`. The state carries a generation of its
    // own, and the fixture's synth() gives both the same number.
    std::optional<std::pair<kwo_engine::SynthState, uint64_t>> synth;
    std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> catalog;
    // The image, its map of known bytes, the stamp compared with `since`, and the card's kind.
    std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> card;
    std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>> names;
    uint64_t queued = 0;
    bool silent = false;
    // Stands still until a test changes it. The mute calls record the time they are given, so it
    // can be found again in their texts.
    uint64_t now = 1'000;
    float latency = 0;
    bool accept_files = true;  // send_sysex_file and load_patches accept
    uint64_t remaining = 0;    // sysex_file_remaining
    std::optional<kwo_engine::PatchLoad> patch_load;
    std::optional<std::string> note;

    // Calls, in order, as short texts.
    std::vector<std::string> calls;
    std::vector<kwo_engine::PanelInput> inputs;
    std::vector<kwo_engine::Bytes> midi;
    // The stamp of each poll, kept whether or not there was news: it shows which generation the
    // editor held when it asked.
    std::vector<uint64_t> synth_since, card_since, names_since;
    std::vector<std::vector<kwo_engine::Bytes>> sysex_files;
    std::vector<std::vector<kwo_engine::p00::PatchFile>> patch_sets;
    uint64_t framebuffer_calls = 0;

    // Accepts only while the snapshot has a status, that is, while an engine is in its slot. A
    // refused input is recorded all the same.
    bool panel_input(kwo_engine::PanelInput input) override {
        calls.push_back("panel_input");
        inputs.push_back(std::move(input));
        return snap.status.has_value();
    }
    bool send_midi_raw(kwo_engine::Bytes message) override {
        calls.push_back("send_midi_raw");
        midi.push_back(std::move(message));
        return true;
    }
    void set_package_and_card(const std::filesystem::path& package, kwo_engine::CardMode c,
                              bool fresh) override {
        calls.push_back(kwo::strfmt("set_package_and_card %s %u %s", package.c_str(), unsigned(c.value),
                                    fresh ? "fresh" : "keep"));
    }
    std::optional<std::shared_ptr<const kwo_engine::SynthCatalog>> synth_catalog() override {
        return catalog;
    }
    // The stored state is not used up. It is offered at each poll until the editor comes back with
    // a stamp that makes it old.
    std::optional<std::pair<kwo_engine::SynthState, uint64_t>> synth_state(uint64_t since) override {
        synth_since.push_back(since);
        if (synth && kwo_engine::is_news(synth->second, since)) return synth;
        return std::nullopt;
    }
    uint64_t sysex_queued() override { return queued; }
    std::optional<std::tuple<kwo_engine::Bytes, kwo_engine::Bytes, uint64_t, uint8_t>> card_image(
        uint64_t since) override {
        card_since.push_back(since);
        if (card && kwo_engine::is_news(std::get<2>(*card), since)) return card;
        return std::nullopt;
    }
    std::optional<std::tuple<std::vector<std::optional<std::string>>, uint64_t, uint8_t>> card_patch_names(
        uint64_t since) override {
        names_since.push_back(since);
        if (names && kwo_engine::is_news(std::get<1>(*names), since)) return names;
        return std::nullopt;
    }
    std::optional<std::vector<uint32_t>> framebuffer() override {
        ++framebuffer_calls;
        return fb;
    }
    hub::Snapshot snapshot() override { return snap; }
    void set_hd_wanted(bool on) override {
        calls.push_back(on ? "set_hd_wanted true" : "set_hd_wanted false");
    }
    uint64_t engine_starts() override { return starts; }
    kwo_engine::CardMode slot_card() override { return slot; }
    kwo_engine::CardMode running_card() override { return running; }
    bool output_silent() override { return silent; }
    void request_panic() override { calls.push_back("panic"); }
    void hold_mute(uint64_t t) override {
        calls.push_back(kwo::strfmt("hold_mute %llu", (unsigned long long)t));
    }
    void renew_mute(uint64_t t) override {
        calls.push_back(kwo::strfmt("renew_mute %llu", (unsigned long long)t));
    }
    void end_mute(uint64_t t) override {
        calls.push_back(kwo::strfmt("end_mute %llu", (unsigned long long)t));
    }
    uint64_t now_ns() override { return now; }
    float latency_ms() override { return latency; }
    // The count is recorded before the refusal, so a refused file shows in `calls` but not in
    // `sysex_files`.
    bool send_sysex_file(std::vector<kwo_engine::Bytes> messages) override {
        calls.push_back(kwo::strfmt("send_sysex_file %zu", messages.size()));
        if (!accept_files) return false;
        sysex_files.push_back(std::move(messages));
        return true;
    }
    // Does not count down: a test lowers `remaining` to play the progress of a transfer.
    uint64_t sysex_file_remaining() override { return remaining; }
    void cancel_sysex_file() override { calls.push_back("cancel_sysex_file"); }
    // The text lists the slots in the order handed over, counted from 0: files 005 to 007 read
    // "load_patches 4 5 6".
    bool load_patches(std::vector<kwo_engine::p00::PatchFile> files) override {
        std::string text = "load_patches";
        for (const auto& f : files) text += kwo::strfmt(" %u", unsigned(f.slot));
        calls.push_back(text);
        if (!accept_files) return false;
        patch_sets.push_back(std::move(files));
        return true;
    }
    // Gives an answer out once, as the exchange empties the field. The poll is recorded too, so a
    // test can count polls around a load.
    std::optional<kwo_engine::PatchLoad> take_patch_load() override {
        calls.push_back("take_patch_load");
        return std::exchange(patch_load, std::nullopt);
    }
    std::optional<std::string> restore_note() override { return note; }
    // As the Hub: the slot's card, and the running engine's once it has been
    // restarted for it (at once).
    void set_card(kwo_engine::CardMode c) override {
        calls.push_back(kwo::strfmt("set_card %u", unsigned(c.value)));
        slot = running = c;
    }

    // The calls whose text starts with `prefix`.
    std::vector<std::string> calls_of(std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.starts_with(prefix)) out.push_back(c);
        return out;
    }
};

// File dialogs that finish when the test says so.
struct FakeDialogs : editor::DialogService {
    struct Opened {
        std::string title, filter;
        std::vector<std::string> extensions;
        bool several = false;
        // Shared with the Pending given to the editor, so what the test writes here is seen at the
        // next poll, and neither side has to outlive the other.
        std::shared_ptr<std::optional<editor::DialogAnswer>> answer;
    };
    struct Pending : editor::PendingDialog {
        std::shared_ptr<std::optional<editor::DialogAnswer>> answer;
        // Copies the answer and leaves it in place, so a finished dialog gives the same answer at
        // each later poll.
        std::optional<editor::DialogAnswer> poll() override { return *answer; }
    };
    // finish() writes to the last entry, so a dialog must have been opened before it is called.
    std::vector<Opened> opened;

    std::unique_ptr<editor::PendingDialog> open(std::string title, std::string filter,
                                                std::vector<std::string> extensions, bool several) override {
        // Starts out empty, which poll() reports as a dialog still open.
        auto answer = std::make_shared<std::optional<editor::DialogAnswer>>();
        opened.push_back({std::move(title), std::move(filter), std::move(extensions), several, answer});
        auto pending = std::make_unique<Pending>();
        pending->answer = answer;
        return pending;
    }
    // The last dialog opened finishes with `answer`.
    void finish(editor::DialogAnswer answer) { *opened.back().answer = std::move(answer); }
};

}  // namespace editor_test
