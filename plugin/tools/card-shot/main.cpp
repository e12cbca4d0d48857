// card-shot (test tooling): the card pages in the card rig, for scripts.
//
//   card-shot md1|md2 IMAGE [--page N] [--tone N] [--partial N] [--tab N]
//             [--carrier N] [--program N] [--no-names] [--click X,Y]...
//             [--wheel X,Y,NOTCHES]... [--out PNG]
//
// IMAGE (the kind's 448 or 654 bytes) is shown as a complete engine image;
// the names are "PATCH 1" to "PATCH 64" unless --no-names. Inputs run in the
// order given, each followed by 0.5 s of idle frames, and 0.5 s more at the
// end. Prints each MIDI message sent ("midi F0 41 ..."), then the page state.
// --out renders the last frame to a PNG through an X server of its own.
#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kwo/strfmt.h"
#include "plugin/tests/cards/support/card_rig.h"
#include "plugin/tests/support/offscreen.h"

namespace {

using kwo_plugin::native_ui::NativeAction;
namespace card = kwo_plugin::native_ui::card;
namespace ui = kwo_plugin::ui;

// Loads a card image into a rig, replays pointer input against it and reports what the page sent
// and where it ended up. State options take effect while the command line is parsed, but clicks
// and wheel turns are queued and played after it, so an option that follows a --click still
// applies before that click. Messages and state are printed before the optional picture is drawn,
// so they are out even if drawing fails. Bad arguments or an unusable image exit with 2, a failed
// picture with 1.
int usage() {
    std::fprintf(
        stderr,
        "usage: card-shot md1|md2 IMAGE [--page N] [--tone N] [--partial N] [--tab N] [--carrier N]\n"
        "                 [--program N] [--no-names] [--click X,Y]... [--wheel X,Y,NOTCHES]...\n"
        "                 [--out PNG]\n");
    return 2;
}

std::optional<double> number(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // strtod needs a terminated string, and the view may be a slice from the middle of "A,B,C".
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // Refuses trailing text such as "12px", and also "nan" and "inf", which strtod accepts.
    if (*end || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::optional<unsigned> index(std::string_view text, unsigned max) {
    const std::optional<double> v = number(text);
    // The range is checked before the cast, because converting a double that does not fit an
    // unsigned is undefined. "3.0" and "1e1" pass as 3 and 10; "3.5" and "-1" do not.
    if (!v || *v < 0 || *v > max || *v != std::floor(*v)) return std::nullopt;
    return unsigned(*v);
}

// "A,B" or "A,B,C".
std::optional<std::vector<double>> numbers(std::string_view text, size_t n) {
    std::vector<double> out;
    while (true) {
        const size_t comma = text.find(',');
        // With no comma left, substr takes the rest of the text. "10,20,-3" gives 10, then 20,
        // then -3 and stops; "10," leaves an empty last item, which number refuses.
        const std::optional<double> v = number(text.substr(0, comma));
        if (!v) return std::nullopt;
        out.push_back(*v);
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (out.size() != n) return std::nullopt;
    return out;
}

// One queued pointer action; notches has a meaning only when wheel is set.
struct Input {
    bool wheel = false;
    ui::Vec2 at;
    float notches = 0;
};

bool write_png(const std::string& path, const kwo_test::Rgba& image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_RGBA;
    // The zero stride tells libpng that the rows are packed without padding, so the pixels must
    // hold width times height times 4 bytes. The other zero is for 16-bit input and has no bearing
    // on this format.
    return png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const std::string_view kind_name = argv[1];
    if (kind_name != "md1" && kind_name != "md2") return usage();
    const uint8_t kind = kind_name == "md1" ? card::KIND_MD1 : card::KIND_MD2;

    std::ifstream file(argv[2], std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "card-shot: cannot read %s\n", argv[2]);
        return 2;
    }
    const card_rig::Bytes image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (image.size() != card::image_length(kind)) {
        std::fprintf(stderr, "card-shot: %s holds %zu bytes, not %zu\n", argv[2], image.size(),
                     card::image_length(kind));
        return 2;
    }

    card_rig::Rig rig;
    // Comes before the options, so that a --page or --program value is set over whatever load
    // leaves in the state.
    rig.load(kind, image);
    bool names = true;
    std::vector<Input> inputs;
    std::optional<std::string> out;
    for (int i = 3; i < argc; ++i) {
        const std::string_view opt = argv[i];
        // The one option without a value; it has to be handled before the next word is consumed as
        // one.
        if (opt == "--no-names") {
            names = false;
            continue;
        }
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[++i];
        // Writes the target only when the value is a whole number from 0 to max, so a refused
        // value leaves the state as it was.
        const auto field = [&](unsigned& f, unsigned max) {
            const std::optional<unsigned> v = index(value, max);
            if (v) f = *v;
            return v.has_value();
        };
        unsigned program = 0;
        bool ok = true;
        if (opt == "--page") {
            // --page and --program go to the fields of the kind on show, while --tone, --partial,
            // --tab and --carrier set their field whichever kind was given.
            ok = kind == card::KIND_MD1 ? field(rig.state.md1_page, 255) : field(rig.state.md2_page, 255);
        } else if (opt == "--tone") {
            ok = field(rig.state.md1_tone, 255);
        } else if (opt == "--partial") {
            ok = field(rig.state.md1_partial, 255);
        } else if (opt == "--tab") {
            ok = field(rig.state.md1_tone_tab, 255);
        } else if (opt == "--carrier") {
            ok = field(rig.state.md2_carrier, 255);
        } else if (opt == "--program") {
            // Parsed into a local, since field writes an unsigned and the program is stored in 8
            // bits; the limit of 255 keeps the cast below from losing anything.
            ok = field(program, 255);
            (kind == card::KIND_MD1 ? rig.state.md1_program : rig.state.md2_program) = uint8_t(program);
        } else if (opt == "--click" || opt == "--wheel") {
            const bool wheel = opt == "--wheel";
            const std::optional<std::vector<double>> v = numbers(value, wheel ? 3 : 2);
            ok = v.has_value();
            if (ok) inputs.push_back({wheel, {float((*v)[0]), float((*v)[1])}, wheel ? float((*v)[2]) : 0});
        } else if (opt == "--out") {
            out = std::string(value);
        } else {
            ok = false;
        }
        // An unknown option lands here too, so it is reported together with the word that was
        // taken as its value.
        if (!ok) {
            std::fprintf(stderr, "card-shot: bad %.*s %.*s\n", int(opt.size()), opt.data(), int(value.size()),
                         value.data());
            return usage();
        }
    }
    // Waits for the end of parsing so that --no-names works in any position, and comes before the
    // first input so that the pages respond with the names in place.
    if (names) rig.name_patches();

    for (const Input& in : inputs) {
        if (in.wheel)
            rig.wheel(in.at, in.notches);
        else
            rig.click(in.at);
        rig.idle_for(0.5);
    }
    rig.idle_for(0.5);

    // Collected once, after the last idle time; actions of other kinds than raw MIDI are passed
    // over.
    for (const NativeAction& a : rig.take())
        if (const auto* m = std::get_if<NativeAction::MidiRaw>(&a.value)) {
            std::string line = "midi";
            for (const uint8_t b : m->bytes) line += kwo::strfmt(" %02X", b);
            std::printf("%s\n", line.c_str());
        }
    const card_rig::CardUiState& s = rig.state;
    std::printf(
        "state md1_page=%u md1_tone=%u md1_partial=%u md1_tone_tab=%u md1_program=%u md2_page=%u "
        "md2_carrier=%u md2_program=%u\n",
        s.md1_page, s.md1_tone, s.md1_partial, s.md1_tone_tab, unsigned(s.md1_program), s.md2_page,
        s.md2_carrier, unsigned(s.md2_program));

    if (out) {
        kwo_test::Offscreen gl;
        // An offscreen context that is not ready and a render that gave no picture both end as
        // nullopt, and so in the same message.
        const std::optional<kwo_test::Rgba> shot =
            gl.ready() ? gl.render(*rig.ctx, 640, 480, 0x0A0A0A) : std::nullopt;
        if (!shot) {
            std::fprintf(stderr, "card-shot: --out needs Xvfb with GLX\n");
            return 1;
        }
        if (!write_png(*out, *shot)) {
            std::fprintf(stderr, "card-shot: cannot write %s\n", out->c_str());
            return 1;
        }
    }
    return 0;
}
