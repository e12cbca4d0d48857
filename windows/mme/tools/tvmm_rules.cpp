// tvmm-rules: the multimedia driver's pure rules and the setup-file clean-up's
// search, one subcommand a run:
//   snap RATE                          the snapped rate
//   accept TAG CH RATE BITS BA [query] the open's (or query's) answer
//   kind TAG BITS CH                   the sample kind
//   mmtime TYPE BA RATE POS            wType and the first word of u (TYPE a
//                                      number or bytes|samples|ms|smpte|midi|ticks)
//   hwid                               the hardware id of product 0x0084
//   midiin                             a MIDI-in script on standard input
//   infscan FILE                       utf16, ansi or none for product 0x0084
// Numbers are decimal or 0x-hex. Exits 2 on a bad command, 1 when a file
// cannot be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "windows/kernel/usb_ids.h"
#include "windows/mme/tools/client_format.h"
#include "windows/mme/tools/midi_in_script.h"
#include "windows/mme/wave_rules.h"
#include "windows/setup/inf_cleaner.h"

namespace {

// Hands back the exit code 2 with the usage text on standard error, so that main can end with it
// directly.
int Usage() {
    std::fprintf(stderr,
                 "usage: tvmm-rules snap RATE | accept TAG CH RATE BITS BA [query] | kind TAG BITS CH |\n"
                 "       mmtime TYPE BA RATE POS | hwid | midiin | infscan FILE\n");
    return 2;
}

// Base 0 lets the prefix choose the radix, so 0x84 gives 132 and 84 gives 84. Empty text is
// refused here because strtoull would read it as 0, and a leading minus because strtoull would
// wrap it, -1 becoming the largest 64-bit value.
bool Number(const char* text, uint64_t& value) {
    if (!*text || *text == '-') {
        return false;
    }
    char* end = nullptr;
    value = std::strtoull(text, &end, 0);
    // The parse must have reached the terminator, so 48k is refused though its digits are valid.
    return *end == 0;
}

// Reads args[0] to args[count - 1] without a bound of its own, so callers check the argument count
// first. On a bad number, the values before it are already written.
bool Numbers(char** args, int count, uint64_t* values) {
    for (int i = 0; i < count; ++i) {
        if (!Number(args[i], values[i])) {
            return false;
        }
    }
    return true;
}

// The names are tried before the number, and `type` is left as it was on failure.
bool TimeType(const char* text, uint32_t& type) {
    // clang-format off
    const struct { const char* name; uint32_t type; } names[] = {
        {"ms", mme::kTimeMs}, {"samples", mme::kTimeSamples}, {"bytes", mme::kTimeBytes},
        {"smpte", mme::kTimeSmpte}, {"midi", mme::kTimeMidi}, {"ticks", mme::kTimeTicks},
    };
    // clang-format on
    for (const auto& n : names) {
        if (std::strcmp(text, n.name) == 0) {
            type = n.type;
            return true;
        }
    }
    uint64_t value = 0;
    // The bound keeps the cast below from losing bits: 0x100000000 would otherwise turn into type
    // 0.
    if (!Number(text, value) || value > 0xFFFFFFFFu) {
        return false;
    }
    type = static_cast<uint32_t>(value);
    return true;
}

// Takes its arguments in the command line's order, bits before align, while ClientFormat wants
// align before bits. Going through the client's bytes gives the rules a block made by
// BuildWaveFormatBlock, as the driver's own open does.
WaveFormatBlock Format(uint64_t tag, uint64_t channels, uint64_t rate, uint64_t bits, uint64_t align) {
    const mme::ClientFormat client(static_cast<uint32_t>(tag), static_cast<uint32_t>(channels),
                                   static_cast<uint32_t>(rate), static_cast<uint32_t>(align),
                                   static_cast<uint32_t>(bits));
    return mme::BuildWaveFormatBlock(client.bytes);
}

class FileReader : public setup::WindowReader {
  public:
    // Keeps only a reference, so the stream must outlive the reader.
    explicit FileReader(std::ifstream& file) : file_(file) {}
    // Measures by seeking to the end, then puts the read position back so that a scan under way is
    // not disturbed.
    int64_t size() override {
        const auto at = file_.tellg();
        file_.seekg(0, std::ios::end);
        const int64_t length = file_.tellg();
        file_.seekg(at);
        return length;
    }
    // The state is cleared first because seekg does nothing on a stream whose fail bit is set.
    bool rewind() override {
        file_.clear();
        file_.seekg(0);
        return static_cast<bool>(file_);
    }
    // A read that meets the end sets the fail bit, yet gcount still tells what arrived. With 10
    // bytes left and 64 asked for, this returns 10 and the next call 0. Clearing the state keeps
    // later seeks and tellg working.
    int read(uint8_t* into, int count) override {
        file_.read(reinterpret_cast<char*>(into), count);
        const int got = static_cast<int>(file_.gcount());
        file_.clear();
        return got;
    }

  private:
    std::ifstream& file_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    const std::string command = argv[1];
    char** args = argv + 2;
    const int count = argc - 2;
    uint64_t n[5] = {};
    // Each branch tests the name, the argument count and any numbers in one condition, so a
    // malformed command matches none and falls through to Usage at the end.
    if (command == "snap" && count == 1 && Numbers(args, 1, n) && n[0] <= 0xFFFFFFFFu) {
        std::printf("%u\n", mme::SnapSampleRate(static_cast<uint32_t>(n[0])));
        return 0;
    }
    // The sixth argument is compared only when there are six, and it must be the word query, which
    // turns into the query flag below.
    if (command == "accept" && (count == 5 || (count == 6 && std::strcmp(args[5], "query") == 0)) &&
        Numbers(args, 5, n)) {
        const WaveFormatBlock format = Format(n[0], n[1], n[2], n[3], n[4]);
        std::printf("%u\n", mme::AcceptWaveFormat(format, count == 6 ? mme::kWaveFormatQuery : 0));
        return 0;
    }
    if (command == "kind" && count == 3 && Numbers(args, 3, n)) {
        std::printf("%d\n", mme::WaveSampleKind(static_cast<uint16_t>(n[0]), static_cast<uint16_t>(n[1]),
                                                static_cast<uint16_t>(n[2])));
        return 0;
    }
    uint32_t type = 0;
    if (command == "mmtime" && count == 4 && TimeType(args[0], type) && Numbers(args + 1, 3, n)) {
        // Only the block align and the rate come from the command line, as n[0] and n[1]; the tag
        // 1, two channels and 16 bits are fixed.
        const WaveFormatBlock format = Format(1, 2, n[1], 16, n[0]);
        const mme::MmTimeValue time = mme::PositionToMmtime(format, type, static_cast<int64_t>(n[2]));
        std::printf("%u %u\n", time.type, time.value);
        return 0;
    }
    if (command == "hwid" && count == 0) {
        char text[setup::kHardwareIdChars + 1];
        setup::FormatHardwareId(TVKD_USB_PRODUCT_ID, text);
        std::printf("%s\n", text);
        return 0;
    }
    if (command == "midiin" && count == 0) {
        mme::MidiInScript script;
        for (std::string line; std::getline(std::cin, line);) {
            // The script stops at the first failing line. What it had produced by then is still
            // printed, ahead of the error and exit code 2.
            if (auto status = script.run_line(line); !status) {
                std::fputs(script.output().c_str(), stdout);
                std::fprintf(stderr, "tvmm-rules: %s\n", status.error().display().c_str());
                return 2;
            }
        }
        std::fputs(script.output().c_str(), stdout);
        return 0;
    }
    if (command == "infscan" && count == 1) {
        // Binary mode keeps the bytes and offsets as they are on disk, with no line-end
        // translation to upset a UTF-16 search.
        std::ifstream file(args[0], std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "tvmm-rules: cannot read %s\n", args[0]);
            return 1;
        }
        FileReader reader(file);
        // Indexed by FindHardwareId's result, so the order must follow its values: 0 none, 1
        // utf16, 2 ansi.
        static const char* const kAnswers[] = {"none", "utf16", "ansi"};
        std::printf("%s\n", kAnswers[setup::FindHardwareId(reader, TVKD_USB_PRODUCT_ID)]);
        return 0;
    }
    return Usage();
}
