/*
 * Turns event text or the bytes of a standard MIDI file into a vector of Event, and events back
 * into text. For text, parse() cuts lines into words and parse_line() finds the word's row in
 * KINDS, whose function builds the action. File names are only recorded at that point, so
 * load_files() has to run before the SysEx messages, patches or save path of an event are used.
 * For MIDI, read_midi() has clean_file() check and rewrite the bytes before libsmf loads them,
 * then walks libsmf's events. Failures travel up as kwo::Result and gain context, such as the kind
 * and line, on the way.
 */
#include "engine/tools/engine_run_events.h"

// glib first: smf.h includes it inside its extern "C" block.
#include <glib.h>
#include <smf.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include "engine/syx.h"
#include "kwo/strfmt.h"

namespace kwo_engine::engine_run {

namespace {

// The carriage return counts as a blank, so lines ending in CR LF split like lines ending in LF.
// The newline is absent because parse() has already cut the text there.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The blank-separated tokens of one line; a token that starts with a double
// quote runs to the next one and may hold blanks.
kwo::Result<std::vector<std::string>> tokens_of(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && is_blank(line[i])) ++i;
        // Blanks are skipped before this test, so trailing blanks add no empty word and a blank
        // line gives an empty vector.
        if (i == line.size()) return out;
        if (line[i] == '"') {
            // There is no escape character: the next quote closes the name. Two quotes in a row
            // give an empty word, the only way one can arise.
            const size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) return kwo::fail("a quoted name is not closed");
            if (close + 1 < line.size() && !is_blank(line[close + 1]))
                return kwo::fail("a quoted name runs into the next word");
            out.emplace_back(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            // A quote inside a bare word is an ordinary character here; it opens a name only at
            // the start of a word.
            const size_t start = i;
            while (i < line.size() && !is_blank(line[i])) ++i;
            out.emplace_back(line.substr(start, i - start));
        }
    }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "D+[.D*]" with at most 9 integer and 9 fraction digits, in nanoseconds.
kwo::Result<uint64_t> parse_time(const std::string& text) {
    size_t i = 0;
    uint64_t whole = 0;
    while (i < text.size() && is_digit(text[i])) {
        // The limit is tested before the tenth digit is added, and leading zeros count as digits.
        // The whole part is thus at most 999,999,999, which keeps the result within MAX_TIME_NS
        // and well inside 64 bits.
        if (i == 9) return kwo::fail("the time '%s' has more than 9 digits before the point", text.c_str());
        whole = whole * 10 + static_cast<uint64_t>(text[i++] - '0');
    }
    // At least one digit must stand before the point, so "0.5" passes and ".5" does not; a minus
    // sign also ends here.
    if (i == 0) return kwo::fail("'%s' is not a time in seconds", text.c_str());
    uint64_t fraction = 0;
    // The weight of the next fraction digit, times ten. For "1.05" it drops to 10^8 for the 0 and
    // to 10^7 for the 5, giving 1,050,000,000 ns without any floating-point rounding.
    uint64_t scale = NS_PER_SECOND;
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && is_digit(text[i]); ++i) {
            // A weight of 1 means nine digits are used up; dividing again would give 0 and
            // silently lose the tenth digit.
            if (scale == 1)
                return kwo::fail("the time '%s' has more than 9 digits after the point", text.c_str());
            scale /= 10;
            fraction += static_cast<uint64_t>(text[i] - '0') * scale;
        }
    }
    // Whatever is left over, as in "1.5s" or "1e3", makes the whole word invalid.
    if (i != text.size()) return kwo::fail("'%s' is not a time in seconds", text.c_str());
    return whole * NS_PER_SECOND + fraction;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

kwo::Result<Bytes> parse_bytes(std::span<const std::string> words) {
    Bytes out;
    out.reserve(words.size());
    for (const std::string& w : words) {
        // An empty word gets -1 and is refused below. A single digit leaves `lo` at 0 so that it
        // passes: "a" is 10, "F0" is 15 * 16 + 0 = 240, and "0x90" fails on its length.
        const int hi = w.empty() ? -1 : hex_digit(w[0]);
        const int lo = w.size() == 2 ? hex_digit(w[1]) : 0;
        if (w.size() > 2 || hi < 0 || lo < 0) return kwo::fail("'%s' is not a hexadecimal byte", w.c_str());
        out.push_back(static_cast<uint8_t>(w.size() == 2 ? hi * 16 + lo : hi));
    }
    return out;
}

// A decimal number in [low, high]; `what` names it in the message.
kwo::Result<int64_t> parse_number(const std::string& text, int64_t low, int64_t high, const char* what) {
    size_t i = text.starts_with('-') ? 1 : 0;
    // Refuses an empty word and a lone minus sign, which would otherwise pass as 0 because the
    // loop finds no digit to check.
    if (i == text.size() || text.size() > 20) return kwo::fail("%s '%s' is not a number", what, text.c_str());
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (!is_digit(text[i])) return kwo::fail("%s '%s' is not a number", what, text.c_str());
        // Past 2^62 it stays there: out of every range.
        constexpr int64_t LIMIT = int64_t{1} << 62;
        // The comparison comes before the multiplication, so the signed value cannot overflow.
        // Once it reaches LIMIT it stays there, and negating it below is also within range.
        value = value < LIMIT / 10 ? value * 10 + (text[i] - '0') : LIMIT;
    }
    if (text.starts_with('-')) value = -value;
    if (value < low || value > high)
        return kwo::fail("%s %s is not in %lld to %lld", what, text.c_str(), static_cast<long long>(low),
                         static_cast<long long>(high));
    return value;
}

// One kind of event line: its name, how many arguments it takes, and how it
// becomes an action. `touch` is the position of the last touch, for release.
using KindParser = kwo::Result<Action> (*)(std::span<const std::string> args, panel::Touch& touch);

struct Kind {
    const char* name;
    // Both counts cover the words after the kind. parse_line() checks them before calling `parse`,
    // which is why the parsers index `args` without testing its size.
    size_t min_args;
    size_t max_args;
    const char* args;  // for the message when the count is wrong
    KindParser parse;
};

// A decimal argument's range and its name for messages.
struct Range {
    // Both ends are allowed values.
    int64_t low;
    int64_t high;
    const char* what;
};

// The kind's first N arguments, decimal numbers each within its range.
template <size_t N>
kwo::Result<std::array<int64_t, N>> numbers(std::span<const std::string> args, const Range (&ranges)[N]) {
    // N comes from the length of the caller's range list. The loop reads args[0] to args[N - 1]
    // unchecked, so the kind's row in KINDS must demand at least N arguments.
    std::array<int64_t, N> out{};
    for (size_t i = 0; i < N; ++i) {
        auto value = parse_number(args[i], ranges[i].low, ranges[i].high, ranges[i].what);
        if (!value) return std::unexpected(value.error());
        out[i] = *value;
    }
    return out;
}

// Narrows without a check; the ranges given to numbers() must already keep the value within the
// target type.
uint8_t u8(int64_t v) { return static_cast<uint8_t>(v); }
uint16_t u16(int64_t v) { return static_cast<uint16_t>(v); }

kwo::Result<Action> midi_action(std::span<const std::string> args, panel::Touch&) {
    auto bytes = parse_bytes(args);
    if (!bytes) return std::unexpected(bytes.error());
    event::Midi m;
    m.len = static_cast<uint8_t>(bytes->size());
    // The copy fits the three-byte array only because the "midi" row in KINDS allows at most 3
    // arguments. The bytes themselves are not checked as a MIDI message.
    std::copy(bytes->begin(), bytes->end(), m.bytes.begin());
    return m;
}

kwo::Result<Action> raw_action(std::span<const std::string> args, panel::Touch&) {
    auto bytes = parse_bytes(args);
    if (!bytes) return std::unexpected(bytes.error());
    return event::Raw{std::move(*bytes)};
}

// An empty name has to be caught here, since joined to the folder it would name the folder itself.
kwo::Status check_names(std::span<const std::string> names) {
    for (const std::string& n : names)
        if (n.empty()) return kwo::fail("a file name is empty");
    return {};
}

kwo::Result<Action> syx_action(std::span<const std::string> args, panel::Touch&) {
    if (auto ok = check_names(args); !ok) return std::unexpected(ok.error());
    // The messages stay empty until load_files() reads the file, so parsing touches no disk.
    return event::Syx{args[0], {}};
}

kwo::Result<Action> save_action(std::span<const std::string> args, panel::Touch&) {
    if (auto ok = check_names(args); !ok) return std::unexpected(ok.error());
    return event::Save{args[0], {}};
}

kwo::Result<Action> patches_action(std::span<const std::string> args, panel::Touch&) {
    if (auto ok = check_names(args); !ok) return std::unexpected(ok.error());
    // The names are copied because `args` only views the word list that parse() holds for the
    // current line.
    return event::Patches{std::vector<std::string>(args.begin(), args.end()), {}};
}

kwo::Result<Action> cancel_action(std::span<const std::string>, panel::Touch&) {
    return panel::CancelSysexFile{};
}

kwo::Result<Action> tap_action(std::span<const std::string> args, panel::Touch&) {
    auto n = numbers(args, {{0, 255, "switch code"}});
    if (!n) return std::unexpected(n.error());
    return panel::TapSwitch{u8((*n)[0])};
}

kwo::Result<Action> switch_action(std::span<const std::string> args, panel::Touch&) {
    auto n = numbers(args, {{0, 255, "switch code"}, {0, 1, "switch state"}});
    if (!n) return std::unexpected(n.error());
    return panel::SetSwitch{u8((*n)[0]), u8((*n)[1])};
}

kwo::Result<Action> knob_action(std::span<const std::string> args, panel::Touch&) {
    auto n = numbers(args, {{0, 255, "knob"}, {0, 255, "knob value"}});
    if (!n) return std::unexpected(n.error());
    return panel::SetKnob{u8((*n)[0]), u8((*n)[1])};
}

kwo::Result<Action> dial_action(std::span<const std::string> args, panel::Touch&) {
    auto n = numbers(args, {{-128, 127, "dial steps"}});
    if (!n) return std::unexpected(n.error());
    // The range is exactly that of int8_t, so the cast keeps the value.
    return panel::TurnDial{static_cast<int8_t>((*n)[0])};
}

kwo::Result<Action> analog_action(std::span<const std::string> args, panel::Touch&) {
    auto n = numbers(args, {{0, 255, "analog input"}, {0, 1023, "analog value"}});
    if (!n) return std::unexpected(n.error());
    return panel::Analog{u8((*n)[0]), u16((*n)[1])};
}

kwo::Result<Action> touch_action(std::span<const std::string> args, panel::Touch& touch) {
    auto n = numbers(args, {{0, 65535, "touch x"}, {0, 65535, "touch y"}});
    if (!n) return std::unexpected(n.error());
    // Stored in the variable that parse() keeps across lines, so that a later release can find the
    // position.
    touch = panel::Touch{1, u16((*n)[0]), u16((*n)[1])};
    return touch;
}

kwo::Result<Action> release_action(std::span<const std::string>, panel::Touch& touch) {
    // Only the position is reused and the stored touch is left alone, so a second release repeats
    // it. After "touch 160 120" this gives {0, 160, 120}; before the first touch of the text it
    // gives position 0, 0.
    return panel::Touch{0, touch.x, touch.y};
}

kwo::Result<Action> clock_action(std::span<const std::string> args, panel::Touch&) {
    auto n = numbers(args, {{0, 1, "clock state"}});
    if (!n) return std::unexpected(n.error());
    return event::Clock{(*n)[0] == 1};
}

kwo::Result<Action> fill_action(std::span<const std::string> args, panel::Touch&) {
    auto n = numbers(args, {{0, int64_t{1} << 32, "fill"}});
    if (!n) return std::unexpected(n.error());
    return event::Fill{static_cast<uint64_t>((*n)[0])};
}

// No argument count exceeds SIZE_MAX, so the upper check in parse_line() lets every count through.
constexpr size_t ANY = SIZE_MAX;

// clang-format off
constexpr Kind KINDS[] = {
    {"midi",       1, 3,   "1 to 3 bytes",                midi_action},
    {"raw",        1, ANY, "one or more bytes",           raw_action},
    {"syx",        1, 1,   "one file name",               syx_action},
    {"cancel-syx", 0, 0,   "nothing",                     cancel_action},
    {"tap",        1, 1,   "a switch code",               tap_action},
    {"switch",     2, 2,   "a switch code and 0 or 1",    switch_action},
    {"knob",       2, 2,   "a knob and a value",          knob_action},
    {"dial",       1, 1,   "a number of steps",           dial_action},
    {"analog",     2, 2,   "an analog input and a value", analog_action},
    {"touch",      2, 2,   "x and y",                     touch_action},
    {"release",    0, 0,   "nothing",                     release_action},
    {"patches",    1, ANY, "one or more file names",      patches_action},
    {"clock",      1, 1,   "0 or 1",                      clock_action},
    {"fill",       1, 1,   "a frame count",               fill_action},
    {"save",       1, 1,   "one file name",               save_action},
};
// clang-format on

kwo::Result<Event> parse_line(std::span<const std::string> words, panel::Touch& touch) {
    // The caller must pass at least one word; parse() skips empty lines for this reason.
    auto ns = parse_time(words[0]);
    if (!ns) return std::unexpected(ns.error());
    if (words.size() < 2) return kwo::fail("an event needs a kind after its time");
    const auto kind =
        std::find_if(std::begin(KINDS), std::end(KINDS), [&](const Kind& k) { return words[1] == k.name; });
    if (kind == std::end(KINDS)) return kwo::fail("unknown kind '%s'", words[1].c_str());
    const auto args = words.subspan(2);
    // This has to precede the call to `parse`, whose functions rely on the count.
    if (args.size() < kind->min_args || args.size() > kind->max_args)
        return kwo::fail("'%s' takes %s, not %zu arguments", kind->name, kind->args, args.size());
    auto action = kind->parse(args, touch);
    if (!action) return kwo::fail_with(action.error(), "'%s'", kind->name);
    // The line number stays 0 here because only parse() knows it and fills it in.
    return Event{*ns, frame_of_ns(*ns), std::move(*action), 0};
}

// Each byte gets its own leading blank and two digits, so the bytes 90 and 05 become " 90 05", the
// form parse_bytes() reads.
std::string hex_bytes(std::span<const uint8_t> bytes) {
    std::string out;
    for (uint8_t b : bytes) out += kwo::strfmt(" %02X", b);
    return out;
}

std::string quoted_name(const std::string& name) {
    // An empty name needs quotes or its word would vanish from the line, and one with a blank
    // needs them or it would split in two.
    const bool plain =
        !name.empty() && name.front() != '"' &&
        std::none_of(name.begin(), name.end(), [](char c) { return is_blank(c) || c == '\n'; });
    return plain ? name : "\"" + name + "\"";
}

// The words after the kind, with a leading blank.
struct ArgsWriter {
    // std::visit needs a callable overload for every alternative of Action, so a new alternative
    // must get one here. `len` must not exceed 3, the size of the array.
    std::string operator()(const event::Midi& m) const { return hex_bytes(std::span(m.bytes).first(m.len)); }
    std::string operator()(const event::Raw& r) const { return hex_bytes(r.message); }
    std::string operator()(const event::Syx& s) const { return " " + quoted_name(s.file); }
    std::string operator()(const event::Save& s) const { return " " + quoted_name(s.file); }
    std::string operator()(const panel::CancelSysexFile&) const { return ""; }
    std::string operator()(const panel::TapSwitch& t) const { return kwo::strfmt(" %u", t.code); }
    std::string operator()(const panel::SetSwitch& s) const {
        // Any state other than 0 is written as 1, because the "switch" line accepts only 0 and 1.
        return kwo::strfmt(" %u %u", s.code, s.on ? 1 : 0);
    }
    std::string operator()(const panel::SetKnob& k) const { return kwo::strfmt(" %u %u", k.index, k.value); }
    std::string operator()(const panel::TurnDial& d) const { return kwo::strfmt(" %d", d.steps); }
    std::string operator()(const panel::Analog& a) const { return kwo::strfmt(" %u %u", a.index, a.value); }
    std::string operator()(const panel::Touch& t) const {
        // A release is written without its position; on reading, release_action() takes it from
        // the last touch line before it.
        return t.pressed ? kwo::strfmt(" %u %u", t.x, t.y) : std::string();
    }
    std::string operator()(const event::Patches& p) const {
        std::string out;
        for (const std::string& f : p.files) out += " " + quoted_name(f);
        return out;
    }
    std::string operator()(const event::Clock& c) const { return c.on ? " 1" : " 0"; }
    std::string operator()(const event::Fill& f) const {
        return kwo::strfmt(" %llu", static_cast<unsigned long long>(f.frames));
    }
};

// KINDS in the order of Action's alternatives, but touch and release share one.
const char* kind_name(const Action& a) {
    // Tested before the table lookup, because the variant's index cannot tell a release from a
    // touch.
    if (const auto* t = std::get_if<panel::Touch>(&a); t && !t->pressed) return "release";
    constexpr const char* NAMES[] = {"midi", "raw",    "syx",   "cancel-syx", "tap",   "switch", "knob",
                                     "dial", "analog", "touch", "patches",    "clock", "fill",   "save"};
    // Catches a missing or extra name when Action changes, but not two names in the wrong order,
    // so the order must be kept by hand.
    static_assert(std::size(NAMES) == std::variant_size_v<Action>);
    return NAMES[a.index()];
}

// A relative name from `folder`.
std::filesystem::path resolve(const std::filesystem::path& folder, const std::string& name) {
    const std::filesystem::path p(name);
    return p.is_absolute() ? p : folder / p;
}

kwo::Status load_event_files(Event& e, const std::filesystem::path& folder) {
    // Events that name no file match none of the three branches and pass through unchanged.
    if (auto* s = std::get_if<event::Syx>(&e.action)) {
        auto bytes = read_file(resolve(folder, s->file), syx::MAX_FILE);
        if (!bytes) return std::unexpected(bytes.error());
        auto messages = syx::split(*bytes);
        if (!messages) return kwo::fail_with(syx::to_error(messages.error()), "%s", s->file.c_str());
        s->messages = std::move(*messages);
    } else if (auto* p = std::get_if<event::Patches>(&e.action)) {
        // Clearing first lets load_files() run again without adding the patches twice, and keeps
        // loaded[k] matched to files[k]. If a file fails, the ones before it remain in the list.
        p->loaded.clear();
        for (const std::string& name : p->files) {
            const std::filesystem::path path = resolve(folder, name);
            auto bytes = read_file(path, p00::FILE_SIZE);
            if (!bytes) return std::unexpected(bytes.error());
            // Only the last part of the path is passed on, without its folders, as the name from
            // which the slot is taken.
            auto file = p00::parse(path.filename().string(), *bytes);
            if (!file) return kwo::fail_with(p00::to_error(file.error()), "%s", name.c_str());
            p->loaded.push_back(std::move(*file));
        }
    } else if (auto* save = std::get_if<event::Save>(&e.action)) {
        // Only the path is worked out; the file is neither opened nor created here.
        save->path = resolve(folder, save->file);
    }
    return {};
}

// ---- standard MIDI files

uint32_t get_be32(std::span<const uint8_t> b, size_t at) {
    // The caller must make sure that four bytes exist from `at`. Each shifted byte is widened to
    // unsigned first, since shifting a promoted signed int by 24 could reach its sign bit.
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// A variable-length quantity at `at` (at most four bytes), moving past it.
std::optional<uint32_t> take_vlq(std::span<const uint8_t> b, size_t& at) {
    // Each byte adds seven bits and a set high bit announces another: 81 48 gives 1 * 128 + 72 =
    // 200. Nothing is returned if the bytes run out or the fourth still announces another; `at`
    // has moved by then, so callers must give up.
    uint32_t value = 0;
    for (int n = 0; n < 4 && at < b.size(); ++n) {
        const uint8_t c = b[at++];
        value = value << 7 | (c & 0x7F);
        if ((c & 0x80) == 0) return value;
    }
    return std::nullopt;
}

void put_vlq(Bytes& out, uint32_t n) {
    // Five groups of seven bits hold any 32-bit value. They are collected lowest first and written
    // highest first, so 200 becomes 81 48. The do-while makes 0 produce one byte rather than none.
    uint8_t groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<uint8_t>(n & 0x7F);
        n >>= 7;
    } while (n != 0);
    while (count > 1) out.push_back(groups[--count] | 0x80);
    out.push_back(groups[0]);
}

void put_be32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The length a meta event that libsmf interprets must have, or -1 for any.
int meta_length(uint8_t type) {
    switch (type) {
        case 0x2F:
            return 0;  // end of track
        case 0x51:
            return 3;  // tempo
        case 0x54:
            return 5;  // SMPTE offset
        case 0x58:
            return 4;  // time signature
        case 0x59:
            return 2;  // key signature
        default:
            return -1;
    }
}

// One track's events up to its end-of-track event, as libsmf may be given
// them. libsmf loads a track whose events do not parse as far as they go
// and ends it there, and it stops on an assertion for some events, so a cut
// or garbled track is refused here and escaped events (F7, which the tool
// does not play) become sequencer-specific meta events.
kwo::Result<Bytes> clean_track(std::span<const uint8_t> body, unsigned number) {
    Bytes out;
    // The channel status in force, or 0 for none; real status bytes are 0x80 or more, so 0 is free
    // for this.
    uint8_t running = 0;
    for (size_t at = 0; at < body.size();) {
        // Marks where the event's time begins, so its bytes can be copied unchanged instead of
        // being encoded again.
        const size_t start = at;
        const bool delta = take_vlq(body, at).has_value();
        if (!delta || at >= body.size()) return kwo::fail("track %u ends inside an event's time", number);
        out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(start),
                   body.begin() + static_cast<std::ptrdiff_t>(at));
        const uint8_t status = body[at];
        if (status == 0xFF || status == 0xF0 || status == 0xF7) {
            // Skips the status and, for a meta event, its type byte. If FF is the track's last
            // byte, `at` now lies one past the end, which the next two lines have to allow for.
            at += status == 0xFF ? 2 : 1;
            const uint8_t type = status == 0xFF && at - 1 < body.size() ? body[at - 1] : 0;
            const auto length = at <= body.size() ? take_vlq(body, at) : std::nullopt;
            // A successful read leaves `at` within the body, so the unsigned subtraction cannot
            // wrap; without a length it is not evaluated.
            if (!length || *length > body.size() - at)
                return kwo::fail("track %u ends inside a %s event", number,
                                 status == 0xFF ? "meta" : "SysEx");
            const auto data = body.subspan(at, *length);
            at += *length;
            running = 0;  // SysEx and meta events end running status
            if (status == 0xFF && meta_length(type) >= 0 && data.size() != size_t(meta_length(type)))
                return kwo::fail("track %u holds a meta event %02X of %zu bytes, not %d", number, type,
                                 data.size(), meta_length(type));
            // The data excludes the leading F0 but must include the closing F7, as in F0 03 41 10
            // F7. A message spread over several events is therefore refused. The empty test comes
            // first because back() and end() - 1 need at least one byte.
            if (status == 0xF0 &&
                (data.empty() || data.back() != 0xF7 ||
                 std::any_of(data.begin(), data.end() - 1, [](uint8_t b) { return b >= 0x80; })))
                return kwo::fail("track %u holds a SysEx event that is not one whole message", number);
            // An escaped event F7 01 FE becomes FF 7F 01 FE. Replacing it rather than dropping it
            // keeps its time in the track; otherwise every later event would move earlier.
            // read_midi() then skips it as metadata.
            out.push_back(status == 0xF7 ? 0xFF : status);
            if (status == 0xF7) out.push_back(0x7F);
            if (status == 0xFF) out.push_back(type);
            put_vlq(out, *length);
            out.insert(out.end(), data.begin(), data.end());
            // The only successful way out; bytes after the end-of-track event are left out of the
            // result.
            if (status == 0xFF && type == 0x2F) return out;
            continue;
        }
        // F0, F7 and FF were handled above, so this refuses the remaining system bytes, F1 to F6
        // and F8 to FE.
        if (status >= 0xF0)
            return kwo::fail("track %u holds the status byte %02X outside a SysEx event", number, status);
        // A byte without the high bit is already the first data byte under running status. It is
        // not consumed here, and the output keeps the shortened form.
        if (status & 0x80) {
            running = status;
            out.push_back(body[at++]);
        } else if (running == 0) {
            return kwo::fail("track %u holds data bytes without a status", number);
        }
        // The mask joins C0 to CF with D0 to DF: C5 & E0 is C0, so one data byte, while 95 & E0 is
        // 80, so two.
        const size_t data = (running & 0xE0) == 0xC0 ? 1 : 2;  // program change and channel pressure: 1
        for (size_t k = 0; k < data; ++k, ++at) {
            if (at >= body.size() || body[at] >= 0x80)
                return kwo::fail("track %u holds a channel message cut short", number);
            out.push_back(body[at]);
        }
    }
    // Reached when the body runs out between two events, and for an empty track chunk.
    return kwo::fail("track %u has no end-of-track event", number);
}

// The file as libsmf may be given it: its header and its tracks cleaned,
// once the chunks are as the header declares them (libsmf would load a file
// with missing tracks without them). Chunks of other kinds are left out.
kwo::Result<Bytes> clean_file(std::span<const uint8_t> bytes) {
    // The size test comes first so that the reads after it stay in bounds: 4 bytes of name, 4 of
    // length and 6 of data make 14.
    if (bytes.size() < 14 || !std::equal(bytes.begin(), bytes.begin() + 4, "MThd") || get_be32(bytes, 4) != 6)
        return kwo::fail("this is not a standard MIDI file: it does not start with a header chunk");
    const unsigned format = unsigned{bytes[8]} << 8 | bytes[9];
    const unsigned declared = unsigned{bytes[10]} << 8 | bytes[11];
    if (format > 1) return kwo::fail("the MIDI file is of format %u, not 0 or 1", format);
    if (declared == 0 || (format == 0 && declared != 1))
        return kwo::fail("the MIDI file of format %u declares %u tracks", format, declared);
    const unsigned division = unsigned{bytes[12]} << 8 | bytes[13];
    if (division & 0x8000)
        return kwo::fail("the MIDI file counts time in SMPTE frames, not ticks per quarter note");
    // The division later becomes a divisor in frame_of_tick(), so 0 must not get through.
    if (division == 0) return kwo::fail("the MIDI file counts 0 ticks per quarter note");
    // The header is copied as it stands; its track count still fits the output because of the
    // final comparison with `declared`.
    Bytes out(bytes.begin(), bytes.begin() + 14);
    unsigned chunks = 0, tracks = 0;
    for (size_t at = 14; at < bytes.size();) {
        ++chunks;
        if (bytes.size() - at < 8)
            return kwo::fail("the MIDI file ends inside the header of chunk %u", chunks);
        const size_t length = get_be32(bytes, at + 4);
        // Written as a subtraction so that a huge length cannot overflow a sum; the check above
        // ensures that at least 8 bytes remain.
        if (length > bytes.size() - at - 8) return kwo::fail("the MIDI file ends inside chunk %u", chunks);
        if (std::equal(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), "MTrk")) {
            // Tracks are numbered from 1 and counted apart from `chunks`, which also includes
            // chunks of other kinds.
            auto track = clean_track(bytes.subspan(at + 8, length), ++tracks);
            if (!track) return kwo::fail_with(track.error(), "the MIDI file");
            out.insert(out.end(), {'M', 'T', 'r', 'k'});
            // The length is written anew because cleaning can change it: bytes after the end of
            // the track go away, and each escaped event grows by one byte.
            put_be32(out, static_cast<uint32_t>(track->size()));
            out.insert(out.end(), track->begin(), track->end());
        }
        at += 8 + length;
    }
    if (tracks != declared)
        return kwo::fail("the MIDI file declares %u tracks but holds %u", declared, tracks);
    return out;
}

// Lets the unique_ptr in read_midi() free the song, with its tracks and events, on every return
// path.
struct SmfDeleter {
    void operator()(smf_t* s) const { smf_delete(s); }
};

// The frame of a tick: the tempo map's segments up to it, each its ticks ×
// its microseconds per quarter note, then × 44,100 / (ticks per quarter × 10^6),
// in integers so that the frame is exact.
uint64_t frame_of_tick(const smf_t* smf, int tick) {
    // Wide enough to hold the sum and its product with the sample rate, so the only division, and
    // the only rounding, comes at the end.
    unsigned __int128 us_ticks = 0;  // microseconds × ticks per quarter note
    for (int n = 0;; ++n) {
        const smf_tempo_t* tempo = smf_get_tempo_by_number(smf, n);
        // A tempo that starts exactly at the tick adds nothing, so tick 0 gives frame 0.
        if (tempo == nullptr || tempo->time_pulses >= tick) break;
        const smf_tempo_t* next = smf_get_tempo_by_number(smf, n + 1);
        const int end = next == nullptr ? tick : std::min(tick, next->time_pulses);
        // With 480 ticks per quarter note, 500,000 µs from tick 0 and 250,000 µs from tick 480,
        // tick 960 sums to 480 * 500,000 + 480 * 250,000 = 360,000,000. Times 44,100 and divided
        // by 480,000,000 that is frame 33,075, or 0.75 s.
        us_ticks += static_cast<unsigned __int128>(end - tempo->time_pulses) *
                    static_cast<uint64_t>(tempo->microseconds_per_quarter_note);
    }
    const unsigned __int128 den = static_cast<unsigned __int128>(smf->ppqn) * 1'000'000;
    return static_cast<uint64_t>(us_ticks * ENGINE_RATE / den);
}

}  // namespace

uint64_t frame_of_ns(uint64_t ns) {
    // The product needs 128 bits: the latest time, about 10^18 ns, times 44,100 exceeds 64. An
    // event at 1.5 s lands on frame 66,150.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * ENGINE_RATE / NS_PER_SECOND);
}

kwo::Result<std::vector<Event>> parse(std::string_view text) {
    std::vector<Event> out;
    // Lives for the whole call, so a release can follow its touch many lines later, while separate
    // calls share nothing.
    panel::Touch touch{};
    uint32_t line_number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // Removes the newline along with the line; a last line without one takes the rest of the
        // text and ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Counted before any line is skipped, so blank and comment lines keep the numbers equal to
        // those of the text.
        ++line_number;
        auto words = tokens_of(line);
        if (!words) return kwo::fail_with(words.error(), "line %u", line_number);
        if (words->empty() || words->front().starts_with('#')) continue;
        auto e = parse_line(*words, touch);
        if (!e) return kwo::fail_with(e.error(), "line %u", line_number);
        e->line = line_number;
        // Events stay in the order of their lines; their times are neither compared nor sorted.
        out.push_back(std::move(*e));
    }
    return out;
}

std::string write(std::span<const Event> events) {
    std::string out;
    for (const Event& e : events) {
        // The fraction is padded to nine digits because its place matters: 50,000,000 ns must be
        // written .050000000, as .50000000 would read back as half a second.
        out += kwo::strfmt("%llu.%09llu %s", static_cast<unsigned long long>(e.time_ns / NS_PER_SECOND),
                           static_cast<unsigned long long>(e.time_ns % NS_PER_SECOND), kind_name(e.action));
        out += std::visit(ArgsWriter{}, e.action);
        out += '\n';
    }
    return out;
}

kwo::Status load_files(std::vector<Event>& events, const std::filesystem::path& folder) {
    for (Event& e : events) {
        // Events are changed in place and the first failure stops the loop, so earlier events stay
        // loaded and later ones are untouched.
        auto ok = load_event_files(e, folder);
        if (!ok) return kwo::fail_with(ok.error(), "line %u", e.line);
    }
    return {};
}

kwo::Result<std::vector<Event>> read_midi(std::span<const uint8_t> bytes) {
    if (bytes.size() > static_cast<size_t>(INT32_MAX)) return kwo::fail("the MIDI file is larger than 2 GB");
    const auto clean = clean_file(bytes);
    if (!clean) return std::unexpected(clean.error());
    std::unique_ptr<smf_t, SmfDeleter> smf(
        smf_load_from_memory(clean->data(), static_cast<int>(clean->size())));
    if (!smf) return kwo::fail("this is not a standard MIDI file that libsmf reads");
    if (smf->ppqn <= 0)
        return kwo::fail("the MIDI file counts time in SMPTE frames, not ticks per quarter note");
    std::vector<Event> out;
    // Puts libsmf's read position at the start; from there it hands out the events of all tracks
    // merged by time.
    smf_rewind(smf.get());
    for (smf_event_t* e; (e = smf_get_next_event(smf.get())) != nullptr;) {
        // Tempo changes are dropped as events but still count through the tempo map that
        // frame_of_tick() reads. The length test protects the look at message[0] below.
        if (smf_event_is_metadata(e) || e->midi_buffer_length < 1) continue;
        // Only a view of memory that libsmf owns, so both kinds of action copy the bytes before
        // `smf` is freed.
        const std::span<const uint8_t> message(e->midi_buffer, static_cast<size_t>(e->midi_buffer_length));
        Action action;
        if (message[0] == 0xF0) {
            action = event::Raw{Bytes(message.begin(), message.end())};
        } else if (message[0] >= 0x80 && message[0] < 0xF0 && message.size() <= 3) {
            event::Midi m;
            m.len = static_cast<uint8_t>(message.size());
            std::copy(message.begin(), message.end(), m.bytes.begin());
            action = m;
        } else {
            continue;  // system common and real-time messages of escape events
        }
        // Taken from the tick rather than from the nanoseconds, which are cut to whole numbers:
        // frame 1 falls at about 22,675.7 ns, and frame_of_ns(22,675) would give 0.
        const uint64_t frame = frame_of_tick(smf.get(), e->time_pulses);
        const double seconds = std::max(0.0, e->time_seconds);
        // The cap keeps the seconds to nine digits, the most that parse_time() accepts when the
        // text from write() is read back.
        const uint64_t ns = std::min<uint64_t>(static_cast<uint64_t>(seconds * 1e9), MAX_TIME_NS);
        out.push_back(Event{ns, frame, std::move(action), 0});
    }
    return out;
}

kwo::Result<Bytes> read_file(const std::filesystem::path& path, size_t limit) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!file) return kwo::fail("reading %s: %s", path.c_str(), std::strerror(errno));
    Bytes out;
    uint8_t buffer[65536];
    while (out.size() <= limit) {
        // With a limit of 100 and a file of 5,000 bytes this asks for 101, and the loop then ends
        // with one byte over the limit.
        const size_t want = std::min(sizeof buffer, limit + 1 - out.size());
        const size_t got = std::fread(buffer, 1, want, file.get());
        out.insert(out.end(), buffer, buffer + got);
        // A short read means either the end of the file or an error; ferror() below tells them
        // apart, and on an error the bytes read so far are discarded.
        if (got < want) break;
    }
    if (std::ferror(file.get())) return kwo::fail("reading %s: %s", path.c_str(), std::strerror(errno));
    return out;
}

}  // namespace kwo_engine::engine_run
