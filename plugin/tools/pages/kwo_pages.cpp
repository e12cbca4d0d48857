// kwo-pages (test tooling): the HD pages in the page rig, driven by a script.
//
//   kwo-pages script FILE              one command a line, events on stdout
//   kwo-pages env A D S R              the envelope's polyline and nodes
//   kwo-pages env-drag A D S R NODE X Y  the envelope after a node drag
//   kwo-pages table                    the randomiser's entries
//   kwo-pages write T|U INDEX ZONE VALUE  an entry's message and read-back
//   kwo-pages splitmix SEED N          the generator's first N outputs
//   kwo-pages roll SEED AMOUNT [CATALOG]  the entries a patch roll changes
//   kwo-pages coalesce zero|empty      DT1 lines on stdin, sorted and merged
//
// Events are printed as "<frame> <ms> <event>". A bad line exits 2. Only
// `script` makes a toolkit context; the tool logs to standard error.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/fixture.h"
#include "kwo/strfmt.h"
#include "plugin/native_ui/kit.h"
#include "plugin/native_ui/page_filter.h"
#include "plugin/native_ui/page_matrix.h"
#include "plugin/native_ui/page_osc.h"
#include "plugin/native_ui/random.h"
#include "plugin/tests/pages/rig.h"
#include "plugin/tests/support/golden.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using kwo_plugin::ControllerEdit;
using kwo_plugin::native_ui::Actions;
using kwo_plugin::native_ui::Bytes;
using kwo_plugin::native_ui::NativeAction;
namespace kit = kwo_plugin::native_ui::kit;
namespace page_osc = kwo_plugin::native_ui::page_osc;
namespace random = kwo_plugin::native_ui::random;
namespace random_run = kwo_plugin::native_ui::random_run;
using kwo_plugin::native_ui::NativeUiState;
using kwo_plugin::native_ui::SynthState;
namespace ui = pages_rig::ui;

// Thrown for any input the tool can't accept. run_script catches it to add the line number, main
// catches it for the other commands, and both exit with 2.
struct Bad {
    std::string what;
};

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// std::stod stops at the first character it can't use, so used is compared with the length to
// refuse "12x". It also accepts "inf" and "nan", which the isfinite test turns away. The catch
// covers text that is no number and values too large for a double.
double number(const std::string& w) {
    size_t used = 0;
    double v = 0;
    try {
        v = std::stod(w, &used);
    } catch (...) {
        throw Bad{"not a number: " + w};
    }
    if (used != w.size() || !std::isfinite(v)) throw Bad{"not a number: " + w};
    return v;
}

// Goes through a double, so "1e3" is accepted as 1000 and "1.5" is refused. The range is tested on
// the double, before the cast, because casting an out-of-range value is undefined. Both bounds are
// included.
long integer(const std::string& w, long lo, long hi) {
    const double v = number(w);
    if (v != std::floor(v) || v < double(lo) || v > double(hi)) throw Bad{"out of range: " + w};
    return long(v);
}

// One or two digits, so "7" and "07" are the same byte. The character test comes first, so stoul
// never sees a sign, a "0x" prefix or anything it would throw on.
uint8_t hex_byte(const std::string& w) {
    if (w.empty() || w.size() > 2 || w.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw Bad{"not a hex byte: " + w};
    return uint8_t(std::stoul(w, nullptr, 16));
}

// Two upper-case digits for each byte with single blanks between; an empty message gives an empty
// string.
std::string hex(const Bytes& b) {
    std::string out;
    for (uint8_t x : b) out += kwo::strfmt(out.empty() ? "%02X" : " %02X", x);
    return out;
}

// A line of hex bytes, spaced or not.
Bytes hex_line(const std::string& line) {
    std::string digits;
    // The cast matters: isspace is undefined for a negative char, which a byte above 0x7F can be.
    for (const char c : line)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    // With the blanks gone the digits are read in pairs, so "F041 10" gives F0 41 10. An odd count
    // would leave half a byte at the end.
    if (digits.size() % 2 != 0) throw Bad{"odd number of hex digits: " + line};
    Bytes out;
    for (size_t i = 0; i < digits.size(); i += 2) out.push_back(hex_byte(digits.substr(i, 2)));
    return out;
}

// Kept apart from integer(), whose double can't hold every value above 2^53. The digit test also
// refuses "-1", which strtoull would accept and wrap around to a huge value.
uint64_t u64(const std::string& w) {
    if (w.empty() || w.find_first_not_of("0123456789") != std::string::npos || w.size() > 20)
        throw Bad{"not a u64: " + w};
    // strtoull sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number. The largest value has 20 digits, and a larger one of the same length is caught here.
    errno = 0;
    const unsigned long long v = std::strtoull(w.c_str(), nullptr, 10);
    if (errno == ERANGE) throw Bad{"not a u64: " + w};
    return v;
}

// FNV-1a 64 over the little-endian i32 of the mirror's reads: the zone
// entries for zones 0..15 (zone by zone, in table order), then the common
// entries, then the UNDO_FX entries.
uint64_t digest(const SynthState& s) {
    uint64_t h = 0xCBF29CE484222325ull;
    // Feeds one value, lowest byte first, so 1 goes in as 01 00 00 00 whatever the byte order of
    // the machine. The cast to unsigned comes before the shift so that negative values give their
    // two's complement bytes.
    const auto add = [&](int32_t v) {
        for (int i = 0; i < 4; ++i) {
            h ^= uint8_t(uint32_t(v) >> (8 * i));
            h *= 0x100000001B3ull;
        }
    };
    // The hash depends on order. Moving an entry in the table or swapping these loops changes the
    // digest of the same state, and digests stored by tests would no longer match.
    for (uint8_t z = 0; z < 16; ++z)
        for (const random::Entry& e : random::TABLE)
            if (!e.common) add(e.read(s, z));
    for (const random::Entry& e : random::TABLE)
        if (e.common) add(e.read(s, 0));
    for (const random::Entry& e : random::UNDO_FX) add(e.read(s, 0));
    return h;
}

// "P name" and "W number name" lines.
pages_rig::SynthCatalog read_catalog(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw Bad{"cannot read " + path};
    pages_rig::SynthCatalog c;
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("P ")) {
            // A patch's number is its position among the P lines, starting from 0, because size()
            // is read before the element is added. Waves carry their own number instead.
            c.patches.push_back({line.substr(2), uint16_t(c.patches.size())});
        } else if (line.starts_with("W ")) {
            // Searching from position 2 finds the blank after the number. In "W 12 Saw Pad" sp is
            // 4, the number is "12" and the name is "Saw Pad", blanks included.
            const size_t sp = line.find(' ', 2);
            if (sp == std::string::npos) throw Bad{"bad wave line: " + line};
            c.waves.push_back({line.substr(sp + 1), uint16_t(integer(line.substr(2, sp - 2), 0, 65535))});
        } else if (!line.empty()) {
            throw Bad{"bad catalog line: " + line};
        }
    }
    return c;
}

// Runs script commands against one rig. Engine choice, fixture flag and page state last from line
// to line, so the order of commands matters. Output comes from two sources: commands that print
// directly, and the rig's callback, which reports actions and the progress of a roll run.
class Script {
  public:
    Script() {
        // The callback holds this, so a Script must stay where it was built; a copy or a move
        // would leave the callback pointing at the old object. Actions are printed before the
        // run's own events.
        rig_.on_actions = [this](const Actions& a) {
            print_actions(a);
            run_events();
        };
    }

    // Expects at least one word, which run_script ensures by skipping empty lines. A bad command
    // throws Bad, and that ends the script.
    void run(const std::vector<std::string>& w) {
        const std::string& c = w[0];
        // n counts the arguments without the command word itself.
        const auto args = [&](size_t n) {
            if (w.size() != n + 1) throw Bad{"'" + c + "' takes " + std::to_string(n) + " arguments"};
        };
        if (c == "start") {
            args(1);
            if (w[1] != "default" && w[1] != "fixture") throw Bad{"start default|fixture"};
            // Set before restart(), which reads it. The engine kind chosen by an earlier "engine"
            // line is kept.
            fixture_ = w[1] == "fixture";
            restart(true);
        } else if (c == "catalog") {
            args(1);
            if (w[1] == "none")
                rig_.set_catalog(std::nullopt);
            else if (w[1] == "fixture")
                rig_.set_catalog(pages_rig::fixture_catalog());
            else
                rig_.set_catalog(read_catalog(w[1]));
        } else if (c == "engine") {
            if (w.size() < 2 || w.size() > 3) throw Bad{"engine none|echo [drain=N]|stuck"};
            // Cleared first, so a plain "engine echo" drops the limit of an earlier "drain=N".
            drain_.reset();
            if (w.size() == 3) {
                if (w[1] != "echo" || !w[2].starts_with("drain=")) throw Bad{"engine echo drain=N"};
                drain_ = size_t(integer(w[2].substr(6), 0, 1'000'000));
            }
            if (w[1] != "none" && w[1] != "echo" && w[1] != "stuck") throw Bad{"engine none|echo|stuck"};
            engine_ = w[1];
            // Passing false keeps the page state, so a script can swap the engine under a page
            // that is already in use.
            restart(false);
        } else if (c == "set") {
            if (w.size() < 2) throw Bad{"set FIELD=VALUE..."};
            // Fields are applied from left to right.
            for (size_t i = 1; i < w.size(); ++i) set(w[i]);
        } else if (c == "mute") {
            args(1);
            if (w[1] != "settled" && w[1] != "unsettled") throw Bad{"mute settled|unsettled"};
            rig_.mute_settled = w[1] == "settled";
        } else if (c == "dt") {
            args(1);
            rig_.dt_ms = float(number(w[1]));
            if (rig_.dt_ms < 0) throw Bad{"dt must not be negative"};
        } else if (c == "shift") {
            args(1);
            if (w[1] != "on" && w[1] != "off") throw Bad{"shift on|off"};
            rig_.shift = w[1] == "on";
        } else if (c == "move") {
            args(2);
            rig_.move(point(w[1], w[2]));
        } else if (c == "down") {
            args(0);
            rig_.down();
        } else if (c == "up") {
            args(0);
            rig_.up();
        } else if (c == "wheel") {
            args(1);
            rig_.wheel(float(number(w[1])));
        } else if (c == "type") {
            if (w.size() < 2) throw Bad{"type TEXT"};
            std::string text = w[1];
            // The line was already split into words, so they are joined with single blanks: "type
            // a   b" types "a b".
            for (size_t i = 2; i < w.size(); ++i) text += " " + w[i];
            rig_.type(text);
        } else if (c == "frames") {
            args(1);
            // The count is parsed once, in the loop's initialiser; 0 runs no frame.
            for (long n = integer(w[1], 0, 100'000); n > 0; --n) rig_.idle();
        } else if (c == "click") {
            args(2);
            rig_.click(point(w[1], w[2]));
        } else if (c == "dblclick") {
            args(2);
            rig_.dblclick(point(w[1], w[2]));
        } else if (c == "drag") {
            args(5);
            // The last word is the number of steps and has to be at least 1.
            rig_.drag(point(w[1], w[2]), point(w[3], w[4]), int(integer(w[5], 1, 10'000)));
        } else if (c == "inject") {
            if (w.size() < 2) throw Bad{"inject HEX..."};
            Bytes m;
            for (size_t i = 1; i < w.size(); ++i) m.push_back(hex_byte(w[i]));
            // echo() throws unless the echo engine is in place, so the script has to select it
            // first.
            echo("inject").inject(m);
        } else if (c == "peek") {
            args(4);
            const uint8_t a[4] = {hex_byte(w[1]), hex_byte(w[2]), hex_byte(w[3]), hex_byte(w[4])};
            const std::optional<uint8_t> v = echo("peek").peek(a[0], a[1], a[2], a[3]);
            // The temporary string behind c_str() lives until the end of this full expression,
            // which is long enough for event() to print it.
            event(kwo::strfmt("peek %02X %02X %02X %02X = %s", a[0], a[1], a[2], a[3],
                              v ? kwo::strfmt("%02X", *v).c_str() : "unknown"));
        } else if (c == "print") {
            args(0);
            const auto& s = rig_.state;
            // Puts the selections and the roll run on one line and folds the whole synth mirror
            // into a digest, so two states can be compared by one number.
            event(kwo::strfmt(
                "state page=%u zone=%u picker=%s osc_sel=%u filter_sel=%u synced=%d patch=%u run=%s "
                "digest=%016llx",
                s.page, s.zone,
                s.picker ? kwo::strfmt("%u/%u", s.picker->kind, s.picker->payload).c_str() : "none",
                s.osc_sel, s.filter_sel, s.synced ? 1 : 0, unsigned(s.synth.patch_number),
                s.run ? kwo::strfmt("%u", unsigned(s.run->phase)).c_str() : "none",
                static_cast<unsigned long long>(digest(s.synth))));
        } else if (c == "run") {
            // Test tooling: a roll run straight from the randomiser.
            args(1);
            // Uses the random amount from the state, so "set amount=..." has to come before this
            // command.
            random_run::start(
                rig_.state,
                random::roll_patch(rig_.state.synth, u64(w[1]), rig_.state.random_amount, rig_.catalog()),
                false);
            // Called here as well, so the new run is reported at once and not after the next
            // frame.
            run_events();
        } else if (c == "shot") {
            args(1);
            shot(w[1]);
        } else {
            throw Bad{"unknown command " + c};
        }
    }

  private:
    ui::Vec2 point(const std::string& x, const std::string& y) {
        return {float(number(x)), float(number(y))};
    }

    pages_rig::EchoEngine& echo(const char* what) {
        // The cast gives null for the "none" and "stuck" engines. The reference it returns holds
        // until the next "start" or "engine" line replaces the engine.
        auto* e = dynamic_cast<pages_rig::EchoEngine*>(&rig_.engine());
        if (!e) throw Bad{std::string(what) + " needs the echo engine"};
        return *e;
    }

    // A new engine as `start` and `engine` say; `start` also begins with a
    // new page state (holding the fixture patch for `start fixture`).
    void restart(bool new_state) {
        // The new state shares the rig's clock, so time goes on across a restart.
        if (new_state) rig_.state = kwo_plugin::native_ui::NativeUiState(rig_.clock);
        if (engine_ == "echo") {
            // fixture_ also applies to "engine echo" after "start fixture": the new engine holds
            // the fixture patch while the page state stays as it was.
            auto e = std::make_unique<pages_rig::EchoEngine>(fixture_, drain_);
            if (fixture_ && new_state) {
                // The state is filled from the engine while e still owns it; after the move below
                // e is null.
                rig_.state.sync_from_engine(e->synth_state(rig_.state.seen_generation), false);
                rig_.state.synced = true;
            }
            rig_.set_engine(std::move(e));
        } else {
            rig_.set_engine(engine_ == "stuck" ? pages_rig::stuck_engine() : pages_rig::no_engine());
            if (fixture_ && new_state) {
                // These engines aren't asked for a patch, so the fixture goes straight into the
                // mirror, and synced is set just as in the echo case.
                rig_.state.synth = pages_rig::fixture_patch();
                rig_.state.synced = true;
            }
        }
    }

    void set(const std::string& kv) {
        // Splits at the first "=", so "zone=3" gives "zone" and "3". In "zone=1=2" the value is
        // "1=2", which integer() refuses.
        const size_t eq = kv.find('=');
        if (eq == std::string::npos) throw Bad{"set FIELD=VALUE: " + kv};
        const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        auto& s = rig_.state;
        if (k == "page")
            s.page = uint8_t(integer(v, 0, 6));
        else if (k == "zone")
            s.zone = uint8_t(integer(v, 0, 15));
        else if (k == "osc_sel")
            s.osc_sel = uint8_t(integer(v, 0, 255));
        else if (k == "filter_sel")
            s.filter_sel = uint8_t(integer(v, 0, 255));
        else if (k == "amount")
            s.random_amount = float(number(v));
        else if (k == "synced")
            s.synced = integer(v, 0, 1) == 1;
        else
            throw Bad{"unknown field " + k};
    }

    void event(const std::string& text) {
        // The clock's count is divided by 1'000'000 and cut, not rounded: a difference of
        // 16'700'000 prints as 16.
        const long long ms = (rig_.clock->now().count() - start_ns_) / 1'000'000;
        std::printf("%llu %lld %s\n", static_cast<unsigned long long>(rig_.frames), ms, text.c_str());
    }

    // The run's phase changes, its end and its cancelling, after each frame.
    void run_events() {
        const auto& run = rig_.state.run;
        // Reports a run that is new, has changed phase or has a new phase start. The last test
        // catches a phase that begins again, or another run that took over in the same phase. Such
        // a takeover prints this line and no "run-cancel".
        if (run && (!last_run_ || last_run_->phase != run->phase || run->phase_start != last_run_->start))
            event(kwo::strfmt("run phase=%u", unsigned(run->phase)));
        if (!run && last_run_) {
            // A finished run and a cancelled one both just disappear from the state. It counts as
            // ended when it was last seen settling and that phase had begun at least 150 ms ago:
            // gone after 160 ms prints "run-end", gone after 100 ms prints "run-cancel".
            const bool ended = last_run_->phase == random_run::Phase::Settling &&
                               rig_.clock->now() - last_run_->start >= std::chrono::milliseconds(150);
            event(ended ? kwo::strfmt("run-end verified=%d undo=%d", last_run_->verified ? 1 : 0,
                                      last_run_->undo ? 1 : 0)
                        : std::string("run-cancel"));
        }
        // Takes a new snapshot for the next call. It has to come last, since the tests above
        // compare the run with the previous one.
        last_run_.reset();
        if (run) last_run_ = RunSeen{run->phase, run->phase_start, run->verified, run->is_undo};
    }

    void print_actions(const Actions& actions) {
        for (const NativeAction& a : actions) {
            // Picks the output by the action's type at compile time. An action whose type has no
            // branch here prints nothing.
            std::visit(
                [&](const auto& v) {
                    using T = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<T, NativeAction::MidiRaw>) {
                        event("midi " + hex(v.bytes));
                    } else if constexpr (std::is_same_v<T, NativeAction::ControllerGesture> ||
                                         std::is_same_v<T, NativeAction::GainGesture>) {
                        // Both gesture types carry the same kind of edit, so one branch serves
                        // them and the prefix tells them apart.
                        const char* prefix =
                            std::is_same_v<T, NativeAction::GainGesture> ? "gain" : "gesture";
                        const ControllerEdit& e = v.edit;
                        if (e.kind == ControllerEdit::Begin)
                            event(kwo::strfmt("%s begin %u", prefix, e.index));
                        else if (e.kind == ControllerEdit::Set)
                            event(kwo::strfmt("%s set %u %.6f", prefix, e.index, double(e.value)));
                        else
                            event(kwo::strfmt("%s end %u", prefix, e.index));
                    } else if constexpr (std::is_same_v<T, NativeAction::RenewMute>) {
                        event("mute renew");
                    } else if constexpr (std::is_same_v<T, NativeAction::HoldMute>) {
                        event("mute hold");
                    } else if constexpr (std::is_same_v<T, NativeAction::EndMute>) {
                        event("mute end");
                    } else if constexpr (std::is_same_v<T, NativeAction::ShowLcd>) {
                        event("lcd");
                    } else if constexpr (std::is_same_v<T, NativeAction::ToggleSetup>) {
                        event("setup");
                    } else if constexpr (std::is_same_v<T, NativeAction::Panic>) {
                        event("panic");
                    }
                },
                a.value);
        }
    }

    void shot(const std::string& path) {
        // Created at the first "shot" and kept for later ones, so scripts without a shot need no X
        // server.
        if (!gl_) gl_ = std::make_unique<kwo_test::Offscreen>();
        const std::optional<kwo_test::Rgba> image =
            gl_->ready() ? gl_->render(*rig_.ctx, 640, 480) : std::nullopt;
        if (!image) throw Bad{"shot needs an X server with GLX"};
        kwo_test::write_rgb_png(path, image->width, image->height, image->pixels);
    }

    // Copies of the run's fields. When a run ends the state no longer holds it, so "run-end" has
    // to report the flags from the last look.
    struct RunSeen {
        random_run::Phase phase;
        random_run::Instant start;
        bool verified, undo;
    };
    // Empty as long as no run was present at the last check.
    std::optional<RunSeen> last_run_;
    pages_rig::Rig rig_;
    // Declared after rig_ because members are initialised in order and this one reads the rig's
    // clock. It is set once, so event times keep counting through later "start" lines.
    int64_t start_ns_ = rig_.clock->now().count();
    bool fixture_ = false;
    std::string engine_ = "none";
    // Passed to each new echo engine; empty when the "engine" line gave no "drain=N".
    std::optional<size_t> drain_;
    // Declared last and so destroyed first, while the rig whose context it rendered still exists.
    std::unique_ptr<kwo_test::Offscreen> gl_;
};

int run_script(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "kwo-pages: cannot read %s\n", path);
        return 2;
    }
    Script script;
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        // Counts blank and comment lines too, so that the reported number matches the file.
        ++n;
        const std::vector<std::string> w = words(line);
        if (w.empty() || w[0].starts_with("#")) continue;
        try {
            script.run(w);
        } catch (const Bad& bad) {
            // Pushes out the buffered events first, so they come before the error message when
            // both streams go to the same place. The script stops at its first bad line.
            std::fflush(stdout);
            std::fprintf(stderr, "kwo-pages: line %zu: %s\n", n, bad.what.c_str());
            return 2;
        }
    }
    return 0;
}

// Packs A into the lowest byte and R into the highest, so 1 2 3 4 becomes 0x04030201. It reads
// four arguments, and the caller has to have checked that they are there.
uint32_t envelope(char** argv) {
    uint32_t env = 0;
    for (int i = 0; i < 4; ++i) env |= uint32_t(integer(argv[i], 0, 255)) << (8 * i);
    return env;
}

// The source or the destination table, by the word naming it.
std::span<const kwo_plugin::native_ui::matrix_labels::Label> matrix_table(const std::string& which) {
    namespace labels = kwo_plugin::native_ui::matrix_labels;
    if (which == "sources") return labels::sources();
    if (which == "destinations") return labels::destinations();
    throw Bad{"sources|destinations: " + which};
}

void print_labels(const std::string& which) {
    // Names and captions are printed with an explicit length because a view need not end in a zero
    // byte. The first column is the position in the table.
    const auto table = matrix_table(which);
    for (size_t i = 0; i < table.size(); ++i)
        std::printf("%zu\t%.*s\t%.*s\t%u\n", i, int(table[i].name.size()), table[i].name.data(),
                    int(table[i].caption.size()), table[i].caption.data(), unsigned(table[i].group));
}

void print_sections(const std::string& which, const std::string& query) {
    namespace labels = kwo_plugin::native_ui::matrix_labels;
    namespace page_matrix = kwo_plugin::native_ui::page_matrix;
    // matrix_table() throws for any word but the two it knows, so a false value here always means
    // destinations by the time something is printed. The flag keeps table, section list and
    // caption function in step.
    const bool sources = which == "sources";
    const auto list = page_matrix::sections(
        matrix_table(which), sources ? std::span<const labels::SectionSpec>(labels::SOURCE_SECTIONS)
                                     : std::span<const labels::SectionSpec>(labels::DESTINATION_SECTIONS),
        query, sources ? page_matrix::source_caption : page_matrix::dest_caption);
    for (const page_matrix::Section& s : list) {
        // A section without a title prints "-", so its start still shows in the output.
        if (s.title)
            std::printf("# %.*s\n", int(s.title->size()), s.title->data());
        else
            std::printf("-\n");
        for (const auto& [index, text] : s.items) std::printf("%u\t%s\n", unsigned(index), text.c_str());
    }
}

// The text is built in the caller's buffer and the result points into it, so it holds until buf
// changes again. The last branch takes whatever kind is left and reads control and which; a new
// kind without those fields won't compile until it gets its own branch.
const char* kind_text(const random::Entry& e, std::string& buf) {
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, random::Range>)
                buf = kwo::strfmt("Range %d %d", k.min, k.max);
            else if constexpr (std::is_same_v<K, random::Choice>)
                buf = kwo::strfmt("Choice %d", k.n);
            else if constexpr (std::is_same_v<K, random::Switch>)
                buf = "Switch";
            else if constexpr (std::is_same_v<K, random::OscType>)
                buf = "OscType";
            else if constexpr (std::is_same_v<K, random::Wave>)
                buf = "Wave";
            else if constexpr (std::is_same_v<K, random::ZylaParam>)
                buf = kwo::strfmt("ZylaParam %u %u", k.slot, k.block);
            else if constexpr (std::is_same_v<K, random::Fixed>)
                buf = "Fixed";
            else if constexpr (std::is_same_v<K, random::MatrixSource>)
                buf = "MatrixSource";
            else
                buf = kwo::strfmt("MatrixDepth %u %u", k.control, k.which);
        },
        e.kind);
    return buf.c_str();
}

int table() {
    std::string buf;
    // The letter and index printed here are the ones that "write" takes as its first two
    // arguments. One buffer serves all rows, since each row is printed before the next is built.
    const auto print = [&](char name, std::span<const random::Entry> entries) {
        for (size_t i = 0; i < entries.size(); ++i)
            std::printf("%c %zu pass=%u scope=%s kind=%s\n", name, i, entries[i].pass,
                        entries[i].common ? "common" : "zone", kind_text(entries[i], buf));
    };
    print('T', random::TABLE);
    print('U', random::UNDO_FX);
    return 0;
}

// The upper bound is the table's size less one, so a bad index throws before the table is read.
// The reference points into the table itself, not to a copy.
const random::Entry& entry_of(const std::string& table, const std::string& index) {
    if (table == "T") return random::TABLE[size_t(integer(index, 0, long(random::TABLE_SIZE) - 1))];
    if (table == "U") return random::UNDO_FX[size_t(integer(index, 0, long(random::UNDO_FX_SIZE) - 1))];
    throw Bad{"T or U: " + table};
}

int write(char** argv) {
    const random::Entry& e = entry_of(argv[0], argv[1]);
    NativeUiState state(nullptr);
    // The zone reaches write() through the state, so it has to be set before the message is built.
    state.zone = uint8_t(integer(argv[2], 0, 15));
    const auto value =
        int32_t(integer(argv[3], std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
    // Writing comes before reading: the second line shows what the mirror holds after the write,
    // which is what a test compares with VALUE.
    std::printf("midi %s\n", hex(e.write(state, value)).c_str());
    std::printf("read %d\n", e.read(state.synth, state.zone));
    return 0;
}

int splitmix(char** argv) {
    uint64_t s = u64(argv[0]);
    // Each call has to move s on in place, since the loop passes the same variable every time. A
    // count of 0 prints nothing.
    for (long n = integer(argv[1], 0, 1'000'000); n > 0; --n)
        std::printf("%llu\n", static_cast<unsigned long long>(random::next(s)));
    return 0;
}

int roll(int argc, char** argv) {
    const uint64_t seed = u64(argv[0]);
    const float amount = float(number(argv[1]));
    std::optional<pages_rig::SynthCatalog> catalog;
    // argc arrives without the program and command names, so 3 means that a catalog was given.
    // Without one, roll_patch gets a null pointer.
    if (argc == 3) catalog = read_catalog(argv[2]);
    const NativeUiState state(nullptr);
    // The roll comes back as a separate synth state and the starting one is const, so the loops
    // below can compare before and after.
    const SynthState rolled = random::roll_patch(state.synth, seed, amount, catalog ? &*catalog : nullptr);
    // Lists the zone entries zone by zone, then the common ones with "-" in place of a zone. An
    // entry that rolled its old value again isn't listed, so a missing line doesn't mean that the
    // entry was skipped.
    for (uint8_t z = 0; z < 16; ++z)
        for (size_t i = 0; i < random::TABLE.size(); ++i) {
            const random::Entry& e = random::TABLE[i];
            if (!e.common && e.read(state.synth, z) != e.read(rolled, z))
                std::printf("T %zu %u %d %d\n", i, z, e.read(state.synth, z), e.read(rolled, z));
        }
    for (size_t i = 0; i < random::TABLE.size(); ++i) {
        const random::Entry& e = random::TABLE[i];
        if (e.common && e.read(state.synth, 0) != e.read(rolled, 0))
            std::printf("T %zu - %d %d\n", i, e.read(state.synth, 0), e.read(rolled, 0));
    }
    return 0;
}

// The zone a synth block belongs to, none for the patch-common blocks.
std::optional<uint8_t> zone_of_block(uint8_t b) {
    // The first range has one block for each zone, so 0x13 is zone 3. The second has two, so 0x24
    // and 0x25 are both zone 2. The third is three rows of sixteen where the low digit is the
    // zone, so 0x5A is zone 10.
    if (b >= 0x10 && b < 0x20) return uint8_t(b - 0x10);
    if (b >= 0x20 && b < 0x40) return uint8_t((b - 0x20) / 2);
    if (b >= 0x40 && b < 0x70) return uint8_t(b & 0x0F);
    return std::nullopt;
}

int coalesce(const std::string& image_kind) {
    if (image_kind != "zero" && image_kind != "empty") throw Bad{"coalesce zero|empty"};
    // The image is what coalesce() merges against: "zero" reads it from the RAM of the test
    // fixture's machine, "empty" passes a default-built one.
    const kwo_engine::SysexImage image =
        image_kind == "zero" ? kwo_engine::SysexImage::read(kwo_engine::testing::running_machine().ram)
                             : kwo_engine::SysexImage{};
    std::vector<random::Write> writes;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        const Bytes m = hex_line(line);
        // The length test comes first so that the fixed positions, and m[8] below, exist. m[2]
        // isn't compared, so any value is accepted there.
        if (m.size() < 12 || m[0] != 0xF0 || m[1] != 0x41 || m[3] != 0x00 || m[4] != 0x53 || m[5] != 0x12 ||
            m.back() != 0xF7 || m[6] != 0x10 || m[7] != 0x00)
            throw Bad{"not a synth DT1: " + line};
        // m[8] is the block number, from which the zone shown in the output is derived.
        writes.push_back({m, zone_of_block(m[8])});
    }
    // Sorting comes before merging, so that writes to neighbouring addresses stand next to each
    // other whatever order the input had.
    random::sort_by_address(writes);
    for (const random::Write& w : random::coalesce(std::move(writes), image))
        std::printf("%s %s\n", w.zone ? std::to_string(*w.zone).c_str() : "-", hex(w.message).c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: kwo-pages script FILE | env A D S R | env-drag A D S R NODE X Y |\n"
                 "       hero analog WAVE PW FAT | hero pcm N | zyla-specs TYPE |\n"
                 "       curve MODE CUTOFF RESO | labels sources|destinations |\n"
                 "       sections sources|destinations [QUERY] | table |\n"
                 "       write T|U INDEX ZONE VALUE | splitmix SEED N |\n"
                 "       roll SEED AMOUNT [CATALOG] | coalesce zero|empty\n");
    return 2;
}

}  // namespace

// Each command is matched together with its exact argument count, so a known command with the
// wrong number of arguments falls through to usage(). Handlers given argv + 2 find their first
// argument at index 0.
int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string cmd = argv[1];
    try {
        // run_script catches Bad for its lines itself, to name the line; the handler at the end of
        // main serves the other commands.
        if (cmd == "script" && argc == 3) return run_script(argv[2]);
        if (cmd == "table" && argc == 2) return table();
        if (cmd == "write" && argc == 6) return write(argv + 2);
        if (cmd == "splitmix" && argc == 4) return splitmix(argv + 2);
        if (cmd == "roll" && (argc == 4 || argc == 5)) return roll(argc - 2, argv + 2);
        if (cmd == "coalesce" && argc == 3) return coalesce(argv[2]);
        if (cmd == "env" && argc == 6) {
            const kit::EnvPoints p = kit::env_points(envelope(argv + 2));
            for (const ui::Vec2& q : p.polyline) std::printf("p %.7g %.7g\n", double(q.x), double(q.y));
            for (const ui::Vec2& q : p.nodes) std::printf("n %.7g %.7g\n", double(q.x), double(q.y));
            return 0;
        }
        if (cmd == "env-drag" && argc == 9) {
            // The four envelope values are followed by the node and then by x and y.
            const uint32_t env = kit::env_drag(envelope(argv + 2), size_t(integer(argv[6], 0, 255)),
                                               float(number(argv[7])), float(number(argv[8])));
            // Unpacks in the order envelope() packed, lowest byte first, so the output can be
            // passed back in as A D S R. The top byte needs no mask because the value is unsigned
            // and 32 bits wide.
            std::printf("%u %u %u %u\n", env & 0xFF, (env >> 8) & 0xFF, (env >> 16) & 0xFF, env >> 24);
            return 0;
        }
        // Both "hero" forms are told apart by their count and second word, so "hero analog" with
        // too few arguments ends in usage().
        if (cmd == "hero" && argc == 6 && std::string(argv[2]) == "analog") {
            const auto wave = uint8_t(integer(argv[3], 0, 255));
            const auto pw = int8_t(integer(argv[4], -128, 127));
            const auto fat = uint8_t(integer(argv[5], 0, 255));
            for (const float g : page_osc::analog_trace(wave, pw, fat, 0)) std::printf("%.7g\n", double(g));
            // The second trace is printed when fat calls for one. The word "ghost" on its own line
            // marks where it starts, and it differs from the first in its phase.
            if (page_osc::has_ghost(fat)) {
                std::printf("ghost\n");
                for (const float g : page_osc::analog_trace(wave, pw, fat, page_osc::ghost_phase(fat)))
                    std::printf("%.7g\n", double(g));
            }
            return 0;
        }
        if (cmd == "curve" && argc == 5) {
            // Each value may go from -1000 to 1000, so a test can also ask for values that don't
            // fit in a byte. The marker comes after all the levels.
            const auto c = kwo_plugin::native_ui::page_filter::curve(int32_t(integer(argv[2], -1000, 1000)),
                                                                     int32_t(integer(argv[3], -1000, 1000)),
                                                                     int32_t(integer(argv[4], -1000, 1000)));
            for (const float y : c.levels) std::printf("%.7g\n", double(y));
            std::printf("marker %.7g\n", double(c.marker));
            return 0;
        }
        if (cmd == "zyla-specs" && argc == 3) {
            for (const auto& p : kwo_plugin::native_ui::page_filter::specs(uint8_t(integer(argv[2], 0, 255))))
                std::printf("%.*s\t%u\t%d\t%d\t%d\n", int(p.label.size()), p.label.data(), unsigned(p.slot),
                            p.min, p.max, p.default_value);
            return 0;
        }
        if (cmd == "labels" && argc == 3) {
            print_labels(argv[2]);
            return 0;
        }
        if (cmd == "sections" && (argc == 3 || argc == 4)) {
            // Leaving out QUERY passes an empty one. The query is a single argument, so one with
            // blanks has to be quoted in the shell.
            print_sections(argv[2], argc == 4 ? argv[3] : "");
            return 0;
        }
        if (cmd == "hero" && argc == 4 && std::string(argv[2]) == "pcm") {
            // Number 0 is refused here, before pcm_bars is called.
            for (const float a : page_osc::pcm_bars(uint16_t(integer(argv[3], 1, 65535))))
                std::printf("%.7g\n", double(a));
            return 0;
        }
    } catch (const Bad& bad) {
        std::fprintf(stderr, "kwo-pages: %s\n", bad.what.c_str());
        return 2;
    }
    return usage();
}
