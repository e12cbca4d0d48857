// card-run: the card pages' messages, rolls and runs from the command line.
//
//   card-run dt1 md1|md2 OFFSET:HEX...
//   card-run roll md1|md2 AMOUNT SEED IMAGE
//   card-run simulate md1|md2 IMAGE TARGET [--undo] [--card nominal|silent|alter-type]
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "plugin/native_ui/card.h"
#include "plugin/native_ui/card/random.h"
#include "plugin/tests/cards/support/card_support.h"
#include "plugin/tests/cards/support/fake_card_link.h"

namespace {

using namespace card_test;
namespace card = kwo_plugin::native_ui::card;

// Runs one of three commands on a card image and prints the result as hex text. main settles the
// kind and passes on the remaining arguments; the commands build their CardUiState through
// holding, which takes a manual clock. dt1 edits a zeroed image, roll asks for one randomised
// image, and simulate plays a whole run between the state and a fake card on the same clock. Bad
// arguments exit with 2, an unusable image or a run that does not end with 1.
int usage() {
    std::fprintf(
        stderr,
        "usage: card-run dt1 md1|md2 OFFSET:HEX...\n"
        "       card-run roll md1|md2 AMOUNT SEED IMAGE\n"
        "       card-run simulate md1|md2 IMAGE TARGET [--undo] [--card nominal|silent|alter-type]\n");
    return 2;
}

std::optional<uint8_t> kind_of(std::string_view name) {
    if (name == "md1") return card::KIND_MD1;
    if (name == "md2") return card::KIND_MD2;
    return std::nullopt;
}

std::optional<uint64_t> decimal(const char* text) {
    // strtoull itself would take leading blanks and a sign, and turn "-1" into
    // 18446744073709551615, so the first character must be a digit.
    if (!*text || *text < '0' || *text > '9') return std::nullopt;
    // strtoull sets errno on overflow but does not clear it on success; a stale value would make a
    // good number fail.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end) return std::nullopt;
    return v;
}

// A file of exactly the kind's image length.
std::optional<Bytes> read_image(const char* path, uint8_t kind) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "card-run: cannot read %s\n", path);
        return std::nullopt;
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != card::image_length(kind)) {
        std::fprintf(stderr, "card-run: %s holds %zu bytes, not %zu\n", path, bytes.size(),
                     card::image_length(kind));
        return std::nullopt;
    }
    return bytes;
}

// The clock is shared, so a caller that keeps its own pointer moves the time this state sees.
CardUiState holding(uint8_t kind, const Bytes& image, std::shared_ptr<ManualClock> clock) {
    CardUiState s(std::move(clock));
    s.sync_from_engine(complete_image(kind, image, 1), false);
    return s;
}

// One state serves the whole argument list, so each edit is made on the image the earlier ones
// left. Messages are printed as the list is worked through: when the third argument is malformed,
// those of the first two are already out.
int dt1(uint8_t kind, int argc, char** argv) {
    auto clock = std::make_shared<ManualClock>();
    CardUiState s = holding(kind, Bytes(card::image_length(kind), 0), clock);
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const size_t colon = arg.find(':');
        const std::string offset_text(arg.substr(0, colon));
        // Without a colon, substr above took the whole argument; the npos test here makes the
        // offset empty, so the text after the colon is not parsed.
        const auto offset = colon == std::string_view::npos ? std::nullopt : decimal(offset_text.c_str());
        const auto bytes = offset ? parse_hex(arg.substr(colon + 1)) : std::nullopt;
        // A blank inside the hex is refused here whatever parse_hex makes of it: "16:4142" is the
        // form, "16:41 42" an error.
        if (!bytes || arg.substr(colon + 1).find(' ') != std::string_view::npos) {
            std::fprintf(stderr, "card-run: not OFFSET:HEX: %s\n", argv[i]);
            return 2;
        }
        Actions actions;
        s.set_bytes(actions, size_t(*offset), *bytes);
        for (const Bytes& m : messages(actions)) std::printf("%s\n", hex_message(m).c_str());
    }
    return 0;
}

int roll(uint8_t kind, int argc, char** argv) {
    if (argc != 3) return usage();
    char* end = nullptr;
    const float amount = std::strtof(argv[0], &end);
    const auto seed = decimal(argv[1]);
    // strtof stops at the first character it cannot use, so "0.5x" leaves end on the x and is
    // refused; an empty amount is caught by the first test.
    if (!*argv[0] || *end || !seed) return usage();
    const auto image = read_image(argv[2], kind);
    if (!image) return 1;
    auto clock = std::make_shared<ManualClock>();
    const CardUiState s = holding(kind, *image, clock);
    const auto rolled = card::random::roll(kind, s.image, amount, *seed);
    // An empty result is a normal outcome, printed as a word and still exiting with 0.
    std::printf("%s\n", rolled ? hex_image(*rolled).c_str() : "unchanged");
    return 0;
}

int simulate(uint8_t kind, int argc, char** argv) {
    if (argc < 2) return usage();
    bool undo = false;
    CardBehaviour behaviour = CardBehaviour::Nominal;
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--undo") {
            // The flag also decides below whether the state is given an undo image before the run.
            undo = true;
        } else if (a == "--card" && i + 1 < argc) {
            // As the last word, --card fails the bound in the condition above and ends in the
            // usage text, so this read stays inside argv.
            const std::string_view b = argv[++i];
            if (b == "nominal")
                behaviour = CardBehaviour::Nominal;
            else if (b == "silent")
                behaviour = CardBehaviour::Silent;
            else if (b == "alter-type")
                behaviour = CardBehaviour::AlterType;
            else
                return usage();
        } else {
            return usage();
        }
    }
    const auto image = read_image(argv[0], kind);
    const auto target = read_image(argv[1], kind);
    // Tested after both reads, so that two bad files are both reported in one go.
    if (!image || !target) return 1;
    auto clock = std::make_shared<ManualClock>();
    // The fake card starts from the same bytes as the state, so the two agree until the run
    // begins.
    FakeCardLink link(clock, kind, *image, behaviour);
    CardUiState s = holding(kind, *image, clock);
    // An ordinary run starts with the old image kept for undo; an undo run is not given one here.
    // The "undo" line at the end tells whether the state still holds one.
    if (!undo) s.undo_image = *image;
    s.begin_run(kind, undo, *target, clock->now());
    random_run::Status end = random_run::Status::Idle;
    for (const Frame& f : link.run_to_end(s)) {
        // The phase index counts from zero: a pair of 0 and 3 prints as "phase 1/3".
        if (f.built) std::printf("phase %u/%u\n", unsigned(f.built->first) + 1, unsigned(f.built->second));
        for (const Bytes& m : messages(f.actions)) std::printf("msg %s\n", hex_message(m).c_str());
        // The last frame's status decides the outcome; with no frames at all it stays Idle and
        // counts as a run that did not end.
        end = f.status;
    }
    if (end == random_run::Status::Idle || end == random_run::Status::Going) {
        std::fprintf(stderr, "card-run: the run did not end\n");
        return 1;
    }
    // A run that ends without verifying still exits with 0, so a script has to read this line
    // rather than the exit code.
    std::printf("end %s\n", end == random_run::Status::Verified ? "verified" : "not-verified");
    std::printf("undo %s\n", s.undo_image ? "present" : "absent");
    std::printf("card %s\n", hex_image(link.card()).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Guarantees argv[1] and argv[2], and keeps argc - 3 from going negative below.
    if (argc < 3) return usage();
    const std::string_view command = argv[1];
    const auto kind = kind_of(argv[2]);
    if (!kind) return usage();
    // The run's warnings go to standard error as in the plug-in.
    if (command == "dt1") return dt1(*kind, argc - 3, argv + 3);
    if (command == "roll") return roll(*kind, argc - 3, argv + 3);
    if (command == "simulate") return simulate(*kind, argc - 3, argv + 3);
    return usage();
}
