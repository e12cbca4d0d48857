// clock RATE and latency RATE MAX_BLOCK BUFFER_NAME B1,B2,...: an instance's
// MIDI clock and reported latency, block by block, without an engine.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "plugin/emulator.h"
#include "probe.h"

namespace probe {

namespace {

// Takes the text whole or not at all: strtod has to stop at the terminator, so "48000" gives a
// value while "48000x" and "" give nothing.
std::optional<double> number(const std::string& text) {
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

// "-" is absent; anything strtod reads whole (nan and inf too) is a value.
bool optional_number(const std::string& text, std::optional<double>& out) {
    if (text == "-") {
        out.reset();
        return true;
    }
    // A text that is no number leaves `out` empty just as "-" does; the return value alone tells a
    // refusal from an absent value.
    out = number(text);
    return out.has_value();
}

}  // namespace

int clock(const Args& args) {
    // Written as !(x > 0) because number() accepts "nan", which would slip past a test for x <= 0.
    if (args.size() != 1 || !number(args[0]) || !(*number(args[0]) > 0.0)) {
        std::fprintf(stderr, "usage: kwo-shell-probe clock RATE (blocks on standard input)\n");
        return 2;
    }
    kwo_plugin::KwoEmulator plugin;
    plugin.host_rate = *number(args[0]);
    // A port of our own stands for the engine's: its shared record shows what
    // the instance told it.
    auto shared = std::make_shared<kwo_engine::Shared>(0, 0);
    // The instance gets the port half, while `shared` stays in this function's hands so that its
    // flag can be read after each block.
    auto ends = kwo_engine::make_audio_port(16, shared);
    plugin.port.emplace(std::move(ends.port));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "reset") {
            plugin.reset();
            // Echoed so that the output keeps one line for each line of input.
            std::printf("reset\n");
            continue;
        }
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.size() < 4 || words.size() > 5) {
            std::fprintf(stderr, "kwo-shell-probe clock: a block is \"B PLAYING TEMPO POS [SYNC]\": %s\n", line.c_str());
            return 2;
        }
        const auto block = number(words[0]);
        kwo_plugin::midi::Transport transport;
        if (!block || *block < 0 || (words[1] != "0" && words[1] != "1") ||
            !optional_number(words[2], transport.tempo) || !optional_number(words[3], transport.quarters)) {
            std::fprintf(stderr, "kwo-shell-probe clock: not a block: %s\n", line.c_str());
            return 2;
        }
        transport.playing = words[1] == "1";
        // Set only when the fifth word is there, so a sync choice holds for the following blocks
        // until another line names one, also across "reset".
        if (words.size() == 5) plugin.params->daw_sync.set(words[4]);

        plugin.prepare_clock(transport, static_cast<uint32_t>(*block));
        // One line per block: the flag, then each event as its time and its bytes in hex. A single
        // byte F8 at time 12 prints as " 12:F8".
        std::printf("ext=%d", shared->external_clock.load() ? 1 : 0);
        for (const auto& e : plugin.clock.events()) {
            std::printf(" %u:", e.time);
            for (uint8_t i = 0; i < e.len; ++i) std::printf("%02X", e.bytes[i]);
        }
        std::printf("\n");
    }
    return 0;
}

int latency(const Args& args) {
    std::optional<double> rate;
    std::optional<double> max_block;
    if (args.size() == 4) {
        rate = number(args[0]);
        max_block = number(args[1]);
    }
    std::vector<uint32_t> blocks;
    if (rate && max_block && *rate > 0.0 && *max_block >= 0.0) {
        std::istringstream in(args[3]);
        for (std::string b; std::getline(in, b, ',');) {
            const auto v = number(b);
            if (!v || *v < 0.0) {
                // Emptying `rate` sends a bad list entry to the same usage message as a bad rate,
                // even when earlier entries were already taken.
                rate.reset();
                break;
            }
            blocks.push_back(static_cast<uint32_t>(*v));
        }
    }
    if (!rate || !max_block || !(*rate > 0.0) || blocks.empty()) {
        std::fprintf(stderr, "usage: kwo-shell-probe latency RATE MAX_BLOCK BUFFER_NAME B1,B2,...\n");
        return 2;
    }
    kwo_plugin::KwoEmulator plugin;
    // The buffer choice goes in before initialize, so that the "activate" line already reports the
    // latency under it.
    plugin.params->buffer.set(args[2]);
    if (!plugin.initialize(*rate, static_cast<uint32_t>(*max_block))) return 1;
    std::printf("activate %u\n", plugin.latency.latency.load());

    const kwo_plugin::midi::Transport transport;
    // The same instance runs the whole list, so a change of latency shows on the line of the block
    // after which it was first seen, and later lines carry it on.
    for (uint32_t b : blocks) {
        std::vector<float> left(b), right(b);
        float* channels[2] = {left.data(), right.data()};
        kwo_plugin::AudioBuffer buffer{channels, 2, b};
        plugin.process(buffer, {}, transport);
        std::printf("block %u %u\n", b, plugin.latency.latency.load());
    }
    return 0;
}

}  // namespace probe
