// kwo-editor-frames: KwoParams, a Hub and the editor state as the plug-in
// makes them, editor::build, then headless frames of editor::update on the
// real clock, driven by a script on standard input (one command a line):
//
//   frames N                      N frames, 15 ms apart
//   wait STATUS SECONDS           frames until the engine's status is STATUS
//                                 (none, starting, booting, loading, running,
//                                 failed); exit 1 on time-out
//   pick-package PATH             a finished dialog answer in that slot (the
//   pick-syx PATH                 rest of the line after one blank, bytes as
//   pick-p00 PATH                 given; consecutive pick-p00 lines make one
//                                 answer)
//   cancel-dialog package|syx|p00 a finished answer that nothing was chosen
//   click X Y                     press in one frame, release in the next
//   drag X0 Y0 X1 Y1              press, ten moves over ten frames, release
//   scroll X Y NOTCHES            wheel notches (positive up)
//   dump                          "name value" lines of the editor's state
//                                 (speed and cpu are numbers or null,
//                                 file_message a JSON string or null, adc.N
//                                 the 32 analog values)
//
// Positions are logical window pixels. Options, applied in order before the
// state is made: --field KEY=TEXT (a persisted field, TEXT the plain value),
// --size W,H (the editor-size record), --package PATH (starts an engine as
// activation does).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/editor.h"
#include "plugin/state_codec.h"
#include "plugin/update.h"

namespace {

using namespace kwo_plugin;
namespace fs = std::filesystem;

// Drives the plug-in's editor without a window or a host, from a script. The options change the
// parameters and the hub first; a Runner then builds the editor on both, and run_script turns each
// line into frames, dialog answers or a dump. Commands that move the pointer or wait go through
// Runner::frame, which runs one update and sleeps, so time passes for the engine only as real time
// does. The hub outlives the Runner and is stopped last. A time-out exits with 1, a bad line or
// option with 2.
int usage() {
    std::fprintf(stderr,
                 "usage: kwo-editor-frames [--field KEY=TEXT]... [--size W,H] [--package PATH] < script\n");
    return 2;
}

// Stands in for the host that would receive parameter gestures. The calls are dropped, so a value
// the editor sends this way does not come back to it as a host's would.
struct NoHost : editor::ParamSetter {
    void begin(std::string_view) override {}
    void set_normalized(std::string_view, float) override {}
    void end(std::string_view) override {}
};

std::string status_word(const std::optional<kwo_engine::Status>& s) {
    if (!s) return "none";
    // Indexed by the variant's alternative, so the words must stay in the order in which Status
    // lists its types, with one word for each. wait compares against these same words.
    static constexpr const char* WORDS[] = {"starting", "booting", "loading", "running", "failed"};
    return WORDS[s->index()];
}

// Absent text is a bare null, while a text that happens to read null is printed as a JSON string,
// so a reader can tell them apart.
std::string json_or_null(const std::optional<std::string>& text) {
    return text ? state::json_string(*text) : std::string("null");
}

// Fixed to three decimals: 0.98765 prints as 0.988.
std::string number_or_null(const std::optional<double>& v) {
    return v ? kwo::strfmt("%.3f", *v) : std::string("null");
}

class Runner {
  public:
    // The later initialisers use the members, not the parameters, because hub and params have been
    // moved from by then.
    Runner(std::shared_ptr<hub::Hub> hub, std::shared_ptr<KwoParams> params)
        : hub_(std::move(hub)),
          params_(std::move(params)),
          clock_(native_ui::steady_clock()),
          ctx_(ui::Context::headless(clock_)),
          state_(std::make_shared<editor::SharedHub>(hub_, clock_), params_, clock_) {
        editor::build(*ctx_, state_);
    }

    void frame(ui::RawInput input = {}) {
        // Read anew for each frame, so a size the editor stored during one update is the window
        // size of the next.
        const auto [w, h] = params_->editor_state.size();
        input.physical_size = {float(w), float(h)};
        // One pixel to a point makes the script's logical positions equal to physical pixels.
        input.pixels_per_point = 1;
        // An input without a position keeps the last one: after "click 10 20", "frames 3" leaves
        // the pointer resting at (10, 20). Until the first pointer command there is none.
        if (!input.pointer) input.pointer = pointer_;
        pointer_ = input.pointer;
        ctx_->run_frame(input, [&](ui::Ui& ui) { editor::update(ui, setter_, state_); });
        // A real sleep, because the editor's clock and the engine run on real time; "frames 100"
        // therefore takes at least 1.5 s.
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }

    bool wait(const std::string& status, double seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // Looked at before the deadline, so a status that is already there succeeds even with
            // 0 seconds and without running a frame. A misspelt status matches nothing and runs
            // into the time-out.
            if (status_word(hub_->snapshot().status) == status) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            frame();
        }
    }

    void click(ui::Vec2 at) {
        frame(press(at, true));
        frame(press(at, false));
    }

    void drag(ui::Vec2 from, ui::Vec2 to) {
        frame(press(from, true));
        for (int i = 1; i <= 10; ++i) {
            ui::RawInput in;
            // Step i lies i tenths of the way along: from x 0 to 50 the moves are 5, 10 and so on
            // up to 50. The last one is already at the target, so the release adds no movement.
            // These frames carry no button entry, since the list holds changes and the press still
            // stands.
            in.pointer =
                ui::Vec2{from.x + (to.x - from.x) * float(i) / 10, from.y + (to.y - from.y) * float(i) / 10};
            frame(in);
        }
        frame(press(to, false));
    }

    void scroll(ui::Vec2 at, float notches) {
        ui::RawInput in;
        in.pointer = at;
        // The whole turn arrives in a single frame, however many notches it has.
        in.wheel_notches_y = notches;
        frame(in);
    }

    // The slot stays owned by the editor's state, so the pointer is good only while the Runner
    // lives. An unknown name gives null, which a caller passing text from the script has to check.
    editor::DialogSlot* slot(const std::string& name) {
        if (name == "package") return state_.package_dialog.get();
        if (name == "syx") return state_.syx_dialog.get();
        if (name == "p00") return state_.p00_dialog.get();
        return nullptr;
    }

    void dump() {
        // Taken once, so that the status and start_error lines describe the same moment even if
        // the engine changes during the dump.
        const hub::Snapshot snap = hub_->snapshot();
        const auto [w, h] = params_->editor_state.size();
        std::printf("skin %s\n", state_.skin == editor::SkinMode::Lcd ? "lcd" : "hd");
        std::printf("backlight %u\n", unsigned(state_.backlight));
        std::printf("card %u\n", unsigned(state_.card));
        std::printf("setup_open %s\n", state_.setup_open ? "true" : "false");
        std::printf("engine_starts_seen %llu\n", static_cast<unsigned long long>(state_.engine_starts_seen));
        std::printf("synced %s\n", state_.page_state.synced ? "true" : "false");
        std::printf("patch %u\n", unsigned(state_.page_state.synth.patch_number));
        std::printf("status %s\n", status_word(snap.status).c_str());
        std::printf("start_error %s\n", json_or_null(snap.error).c_str());
        std::printf("window %u %u\n", w, h);
        std::printf("dial_position %d\n", int(state_.dial_position));
        std::printf("pressed_key %u\n", unsigned(state_.pressed_key));
        for (size_t i = 0; i < state_.knob_levels.size(); ++i)
            std::printf("knob.%zu %u\n", i, unsigned(state_.knob_levels[i]));
        std::printf("touch_down %s\n", state_.touch_down ? "true" : "false");
        std::printf("speed %s\n", number_or_null(state_.speed).c_str());
        std::printf("cpu %s\n", number_or_null(state_.cpu).c_str());
        std::printf(
            "file_message %s\n",
            json_or_null(state_.file_message ? std::optional(state_.file_message->text) : std::nullopt)
                .c_str());
        // False both when there is no message and when the message is not an error; the line above
        // tells the two apart.
        std::printf("file_error %s\n",
                    state_.file_message && state_.file_message->is_error ? "true" : "false");
        std::printf("sysex_running %s\n", state_.sysex_running ? "true" : "false");
        std::printf("sysex_sent %llu\n", static_cast<unsigned long long>(state_.sysex_sent));
        std::printf("sysex_total %llu\n", static_cast<unsigned long long>(state_.sysex_total));
        std::printf("pending_patch_load %s\n", state_.pending_patch_load ? "true" : "false");
        for (size_t i = 0; i < state_.adc_values.size(); ++i)
            std::printf("adc.%zu %u\n", i, unsigned(state_.adc_values[i]));
        const std::pair<const char*, TextField*> fields[] = {{"package-path", &params_->package_path},
                                                             {"backlight", &params_->backlight},
                                                             {"skin", &params_->skin},
                                                             {"card", &params_->card.field},
                                                             {"daw-sync", &params_->daw_sync},
                                                             {"buffer", &params_->buffer.field}};
        for (const auto& [name, field] : fields)
            std::printf("field.%s %s\n", name, json_or_null(field->get()).c_str());
        // Standard output to a pipe is buffered in blocks; without the flush a program reading
        // along would not see the dump while later commands run.
        std::fflush(stdout);
    }

  private:
    static ui::RawInput press(ui::Vec2 at, bool down) {
        ui::RawInput in;
        in.pointer = at;
        // A single change of button 0, down or up; click and drag pair a true with a later false.
        in.buttons = {{0, down}};
        return in;
    }

    // Members are built in this order, not in that of the initialiser list: the context and the
    // state both take clock_, which must come before them. Destruction runs backwards, so the
    // state goes before the context it was built on.
    std::shared_ptr<hub::Hub> hub_;
    std::shared_ptr<KwoParams> params_;
    std::shared_ptr<const native_ui::Clock> clock_;
    std::unique_ptr<ui::Context> ctx_;
    editor::State state_;
    NoHost setter_;
    std::optional<ui::Vec2> pointer_;
};

// The rest of `line` after the command and one blank.
std::string argument(const std::string& line, const std::string& command) {
    // Cut by position rather than by words, so that a path keeps its blanks: "pick-syx /tmp/a
    // b.syx" gives "/tmp/a b.syx". The count starts at the beginning of the line, so the command
    // has to stand there. A bare command gives an empty string.
    return line.size() > command.size() + 1 ? line.substr(command.size() + 1) : std::string();
}

int run_script(Runner& runner) {
    std::string line;
    // Paths of the pick-p00 lines read so far that have not yet been put in the slot as one
    // answer.
    std::vector<fs::path> p00;
    auto flush_p00 = [&] {
        if (p00.empty()) return;
        runner.slot("p00")->put(editor::finished_dialog(std::move(p00)));
        // A moved-from vector has an unspecified content; clearing it makes the next group start
        // empty.
        p00.clear();
    };
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        // Runs ahead of the empty-line test, so a blank line between two pick-p00 lines also
        // splits them into two answers. The answer is in its slot before the command that ended
        // the group runs its frames.
        if (command != "pick-p00") flush_p00();
        if (command.empty()) continue;
        if (command == "frames") {
            long n = 0;
            // The comma operator prints the message and then returns 2.
            if (!(words >> n) || n < 0) return std::fprintf(stderr, "bad line: %s\n", line.c_str()), 2;
            for (long i = 0; i < n; ++i) runner.frame();
        } else if (command == "wait") {
            std::string status;
            double seconds = 0;
            if (!(words >> status >> seconds)) return std::fprintf(stderr, "bad line: %s\n", line.c_str()), 2;
            if (!runner.wait(status, seconds)) {
                std::fprintf(stderr, "kwo-editor-frames: the status did not become %s\n", status.c_str());
                return 1;
            }
        } else if (command == "pick-package" || command == "pick-syx") {
            // Dropping the five characters of "pick-" leaves "package" or "syx", both names that
            // slot knows, so the result needs no null test.
            runner.slot(command.substr(5))
                ->put(editor::finished_dialog(std::vector<fs::path>{argument(line, command)}));
        } else if (command == "pick-p00") {
            p00.emplace_back(argument(line, command));
        } else if (command == "cancel-dialog") {
            std::string which;
            words >> which;
            editor::DialogSlot* slot = runner.slot(which);
            if (!slot) return std::fprintf(stderr, "bad line: %s\n", line.c_str()), 2;
            // No list at all stands for a cancelled dialog, unlike the lists of paths put by the
            // pick commands.
            slot->put(editor::finished_dialog(std::nullopt));
        } else if (command == "click") {
            float x = 0, y = 0;
            if (!(words >> x >> y)) return std::fprintf(stderr, "bad line: %s\n", line.c_str()), 2;
            runner.click({x, y});
        } else if (command == "drag") {
            float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
            if (!(words >> x0 >> y0 >> x1 >> y1))
                return std::fprintf(stderr, "bad line: %s\n", line.c_str()), 2;
            runner.drag({x0, y0}, {x1, y1});
        } else if (command == "scroll") {
            float x = 0, y = 0, notches = 0;
            if (!(words >> x >> y >> notches)) return std::fprintf(stderr, "bad line: %s\n", line.c_str()), 2;
            runner.scroll({x, y}, notches);
        } else if (command == "dump") {
            runner.dump();
        } else {
            std::fprintf(stderr, "kwo-editor-frames: unknown command: %s\n", line.c_str());
            return 2;
        }
    }
    // A group at the very end of the script has no following command to close it.
    flush_p00();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto hub = hub::Hub::create();
    auto params = std::make_shared<KwoParams>(hub);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so a word without a successor is an error whatever it is.
        if (i + 1 >= argc) return usage();
        const std::string value = argv[++i];
        if (arg == "--field") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos) return usage();
            // Split at the first equals sign, so the text may contain more: "skin=a=b" sets skin
            // to "a=b". The text is encoded as JSON here because the command line gives it plain.
            params->deserialize_fields({{value.substr(0, eq), state::json_string(value.substr(eq + 1))}});
        } else if (arg == "--size") {
            unsigned w = 0, h = 0;
            if (std::sscanf(value.c_str(), "%u,%u", &w, &h) != 2) return usage();
            params->editor_state.set_size(w, h);
        } else if (arg == "--package") {
            kwo_engine::CardMode card;
            {
                // The current card is read under the lock and passed back with the package. The
                // inner block ends the guard first, so ensure_package_and_card is not called with
                // slot_lock held.
                std::lock_guard g(hub->slot_lock);
                card = hub->slot.card;
            }
            hub->ensure_package_and_card(value, card);
        } else {
            return usage();
        }
    }
    // As if another editor had settled the release check already.
    update::STARTED.store(true);
    int rc = 0;
    {
        // The block destroys the Runner, and with it the editor's state and context, before the
        // hub is stopped.
        Runner runner(hub, params);
        rc = run_script(runner);
    }
    // Reached after a failed script as well, so the hub is stopped whatever the exit code.
    hub->stop();
    return rc;
}
